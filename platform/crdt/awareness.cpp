/*
 * Turns awareness updates into changes of the presence table. `decode` reads the whole update
 * first: a count, then client, clock and JSON text per record, with the text checked as JSON and a
 * `null` text turned into "no state". Only then does `apply_update` take `notify_mu_` and the
 * table's lock and merge the records, collecting added, updated and removed clients. Observers run
 * after the table's lock is released but while `notify_mu_` is still held, so they see changes in
 * the order they were applied. `encode_update` writes the table back in the same record form.
 */
#include "platform/crdt/awareness.hpp"

#include <algorithm>
#include <string>

#include "platform/crdt/lib0.hpp"
#include "platform/crdt/registry.hpp"

namespace vorn::platform::crdt {

namespace {

// nlohmann's tree recurses to compare and print; states nested deeper than
// this are compared by their text only.
bool nesting_within(std::string_view s, int limit) {
  // Counts bracket depth outside string literals and stops with false as soon as it exceeds
  // `limit`; for example `{"a":[1]}` reaches depth 2.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      // A backslash skips the next character, so an escaped quote does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// Whether two states differ as values (key order and number spelling
// aside), as the peers compare them.
bool same_state(const std::string& a, const std::string& b) {
  // Byte-equal texts need no parse.
  if (a == b) return true;
  // A state too deep to parse safely counts as different, so the client is reported as updated.
  if (!nesting_within(a, kMaxAnyDepth) || !nesting_within(b, kMaxAnyDepth)) return false;
  // With exceptions turned off, a failed parse returns instead of throwing. Both texts already
  // passed `accept` in `decode`.
  return nlohmann::json::parse(a, nullptr, false) == nlohmann::json::parse(b, nullptr, false);
}

bool is_null_json(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  const auto last = s.find_last_not_of(" \t\r\n");
  // Trims JSON whitespace, so " null\n" counts as null. A text made only of whitespace finds no
  // `first` and returns false.
  return first != std::string_view::npos && s.substr(first, last - first + 1) == "null";
}

struct Record {
  std::uint64_t client;
  std::uint64_t clock;
  std::optional<std::string> state;
};

Result<std::vector<Record>, CrdtError> decode(std::span<const std::uint8_t> bytes) {
  Decoder d(bytes);
  VORN_TRY(std::uint64_t n, d.read_count("awareness clients"));
  std::vector<Record> out;
  out.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    VORN_TRY(std::uint64_t client, d.read_var_uint());
    VORN_TRY(std::uint64_t clock, d.read_var_uint());
    VORN_TRY(std::string text, d.read_var_string());
    // The parser's checking pass keeps its own stack: any depth is fine.
    if (!nlohmann::json::accept(text))
      return Err(CrdtError{CrdtError::Kind::BadJson, "awareness state of client " + std::to_string(client)});
    std::optional<std::string> state;
    // Any other text is stored exactly as sent, so `encode_update` hands the peer's spelling back
    // unchanged.
    if (!is_null_json(text)) state = std::move(text);
    out.push_back({client, clock, std::move(state)});
  }
  // Nothing has touched the table yet, so rejecting the update here leaves it unchanged.
  if (!d.at_end()) return Err(CrdtError{CrdtError::Kind::TrailingBytes, "after an awareness update"});
  return out;
}

}  // namespace

Awareness::Awareness(std::shared_ptr<Doc> doc)
    : doc_(std::move(doc)), observers_(std::make_shared<Subscription::Registry>()) {}

std::map<std::uint64_t, AwarenessEntry> Awareness::states() const {
  return table_.with([](const Table& t) { return t.states; });
}

std::size_t Awareness::size() const {
  return table_.with([](const Table& t) { return t.states.size(); });
}

std::size_t Awareness::with_state() const {
  return table_.with([](const Table& t) { return t.with_state; });
}

Bytes Awareness::encode_update() const {
  return table_.with([](const Table& t) {
    Encoder e;
    e.write_var_uint(t.states.size());
    for (const auto& [client, entry] : t.states) {
      e.write_var_uint(client);
      e.write_var_uint(entry.clock);
      // A cleared entry goes out as the JSON text `null`, the form `decode` reads as "no state".
      e.write_var_string(entry.state ? *entry.state : "null");
    }
    return e.take();
  });
}

Result<void, CrdtError> Awareness::apply_update(std::span<const std::uint8_t> update) {
  VORN_TRY(std::vector<Record> records, decode(update));
  AwarenessChange change;
  // Taken before the table's lock and held until the observers have run, so a later update cannot
  // notify first.
  std::unique_lock order(notify_mu_);
  {
    auto t = table_.lock();
    for (auto& r : records) {
      auto it = t->states.find(r.client);
      bool known = it != t->states.end();
      // An unknown client counts as clock 0, so a record of a new client at clock 0 fails the test
      // below and is skipped.
      std::uint64_t current = known ? it->second.clock : 0;
      bool had_state = known && it->second.state.has_value();
      // Applies a record only when its clock is newer, or when it clears a state at the same
      // clock. With the current clock at 5 and a state held: clock 6 applies, clock 5 with null
      // applies, clock 5 with a state is skipped, and clock 4 is skipped.
      if (!(current < r.clock || (current == r.clock && !r.state && had_state))) continue;
      if (!known) {
        if (r.state) {
          change.added.push_back(r.client);
          ++t->with_state;
        }
        // A new client is stored even when its state is null, but only one that has a state counts
        // as added.
        t->states.emplace(r.client, AwarenessEntry{r.clock, std::move(r.state)});
        continue;
      }
      AwarenessEntry& e = it->second;
      if (!r.state) {
        if (had_state) change.removed.push_back(r.client);
      } else if (!had_state || !same_state(*e.state, *r.state)) {
        change.updated.push_back(r.client);
      }
      // Keeps the count in step with the entries. Going from having a state to none subtracts 1
      // and adds 0.
      t->with_state = t->with_state - (had_state ? 1 : 0) + (r.state ? 1 : 0);
      e.clock = r.clock;
      e.state = std::move(r.state);
    }
  }
  // A record that only renews the clock with the same state, or clears an entry that was already
  // empty, leaves all three lists empty, so no observer runs.
  if (change.added.empty() && change.updated.empty() && change.removed.empty()) return {};
  // The records come in wire order, so the lists are sorted to give observers ascending ids.
  for (auto& v : {&change.added, &change.updated, &change.removed}) std::sort(v->begin(), v->end());
  for (auto& fn : observers_->snapshot<AwarenessObserver>()) (*fn)(change);
  return {};
}

void Awareness::forget_all() {
  AwarenessChange change;
  std::unique_lock order(notify_mu_);
  {
    auto t = table_.lock();
    // `std::map` iterates in key order, so `removed` is already ascending and needs no sort.
    for (const auto& [client, entry] : t->states)
      if (entry.state) change.removed.push_back(client);
    t->states.clear();
    t->with_state = 0;
  }
  if (change.removed.empty()) return;
  for (auto& fn : observers_->snapshot<AwarenessObserver>()) (*fn)(change);
}

Subscription Awareness::on_change(AwarenessObserver fn) {
  return observers_->add(observers_, std::make_shared<AwarenessObserver>(std::move(fn)));
}

}  // namespace vorn::platform::crdt
