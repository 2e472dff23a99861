#include "platform/crdt/awareness.hpp"

#include <algorithm>
#include <string>

#include "platform/crdt/lib0.hpp"
#include "platform/crdt/registry.hpp"

namespace vorn::platform::crdt {

namespace {

// nlohmann's parser recurses; a state nested deeper than we read is refused
// before it is parsed.
bool nesting_within(std::string_view s, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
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

struct Record {
  std::uint64_t client;
  std::uint64_t clock;
  std::optional<nlohmann::json> state;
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
    if (!nesting_within(text, kMaxAnyDepth))
      return Err(CrdtError{CrdtError::Kind::NestingTooDeep, "awareness state of client " + std::to_string(client)});
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded())
      return Err(CrdtError{CrdtError::Kind::BadJson, "awareness state of client " + std::to_string(client)});
    std::optional<nlohmann::json> state;
    if (!j.is_null()) state = std::move(j);
    out.push_back({client, clock, std::move(state)});
  }
  if (!d.at_end()) return Err(CrdtError{CrdtError::Kind::TrailingBytes, "after an awareness update"});
  return out;
}

}  // namespace

Awareness::Awareness(std::shared_ptr<Doc> doc)
    : doc_(std::move(doc)), observers_(std::make_shared<Subscription::Registry>()) {}

std::map<std::uint64_t, AwarenessEntry> Awareness::states() const {
  std::lock_guard g(mu_);
  return states_;
}

std::size_t Awareness::size() const {
  std::lock_guard g(mu_);
  return states_.size();
}

Bytes Awareness::encode_update() const {
  std::lock_guard g(mu_);
  Encoder e;
  e.write_var_uint(states_.size());
  for (const auto& [client, entry] : states_) {
    e.write_var_uint(client);
    e.write_var_uint(entry.clock);
    e.write_var_string(entry.state ? entry.state->dump() : "null");
  }
  return e.take();
}

Result<void, CrdtError> Awareness::apply_update(std::span<const std::uint8_t> update) {
  VORN_TRY(std::vector<Record> records, decode(update));
  AwarenessChange change;
  std::unique_lock order(notify_mu_);
  {
    std::lock_guard g(mu_);
    for (auto& r : records) {
      auto it = states_.find(r.client);
      bool known = it != states_.end();
      std::uint64_t current = known ? it->second.clock : 0;
      bool had_state = known && it->second.state.has_value();
      if (!(current < r.clock || (current == r.clock && !r.state && had_state))) continue;
      if (!known) {
        if (r.state) change.added.push_back(r.client);
        states_.emplace(r.client, AwarenessEntry{r.clock, std::move(r.state)});
        continue;
      }
      AwarenessEntry& e = it->second;
      if (!r.state) {
        if (had_state) change.removed.push_back(r.client);
      } else if (!had_state || *e.state != *r.state) {
        change.updated.push_back(r.client);
      }
      e.clock = r.clock;
      e.state = std::move(r.state);
    }
  }
  if (change.added.empty() && change.updated.empty() && change.removed.empty()) return {};
  for (auto& v : {&change.added, &change.updated, &change.removed}) std::sort(v->begin(), v->end());
  for (auto& fn : observers_->snapshot<AwarenessObserver>()) (*fn)(change);
  return {};
}

Subscription Awareness::on_change(AwarenessObserver fn) {
  return observers_->add(observers_, std::make_shared<AwarenessObserver>(std::move(fn)));
}

}  // namespace vorn::platform::crdt
