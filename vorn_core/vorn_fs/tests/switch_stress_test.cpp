// Writes racing change switches, new changes, renames and removals, in
// seeded rounds against the fake service, checked at the end on a fresh
// instance switched to each change: a write that resolved is stored, whole,
// in a change current while it ran; one that rejected left its bytes nowhere
// but in the change it began in; no error is an internal fault.
#include "vorn_core/vorn_fs/vorn_fs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vorn_core/vorn_fs/tests/vorn_fs_test_support.hpp"

namespace vorn::core::testing {
namespace {

using platform::debug::display_text;
using Bytes = std::vector<std::uint8_t>;
using Outcome = Result<void, FsError>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string at(const std::string& rel) { return "/acme/site/" + rel; }

// The seed: VORN_STRESS_SEED when set (to replay a failure), else fixed.
std::uint32_t seed() {
  const char* s = std::getenv("VORN_STRESS_SEED");
  return s != nullptr ? static_cast<std::uint32_t>(std::strtoul(s, nullptr, 10)) : 20261213u;
}

class SwitchStressTest : public FsFixture {
 protected:
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return run_awaitable(std::move(task));
  }
  platform::rt::JoinHandle<Outcome> spawn(boost::asio::awaitable<Outcome> op) { return runtime_->spawn(std::move(op)); }
  Outcome join(platform::rt::JoinHandle<Outcome> task) {
    auto joined = run(std::move(task).join());
    if (!joined) return Err(FsError(FsError::InvalidArgument{"task did not finish"}));
    return std::move(*joined);
  }

  sdk::ChangeId fresh_change() {
    auto made = run(fs_->ll()->new_change("acme", "site", sdk::Rev(sdk::Rev::Bookmark{"main"}), std::nullopt));
    EXPECT_TRUE(made.has_value()) << display_text(made.error());
    return made ? *made : sdk::ChangeId();
  }
  Outcome write(const std::string& rel, const std::string& text) {
    return run(fs_->write_file(at(rel), bytes_of(text)));
  }

  // An outcome noted for the end: the error text, or "ok".
  std::string noted(const Outcome& r) {
    if (r) return "ok";
    const std::string text = display_text(r.error());
    EXPECT_EQ(text.find("internal vorn bug"), std::string::npos) << text;
    return text;
  }

  // What the end checks read: (change, path) pairs, filled by `settle`.
  using Lookup = std::function<std::optional<std::string>(const sdk::ChangeId&, const std::string&)>;
  void want(const sdk::ChangeId& change, const std::string& rel) { wanted_[change].insert(rel); }
  void check(std::string what, std::function<void(const Lookup&)> c) {
    checks_.emplace_back(std::move(what), std::move(c));
  }

  // A fresh instance on the same service reads every wanted path of every
  // change, then the checks run.
  void settle() {
    auto fresh = create(config());
    ASSERT_TRUE(fresh.has_value()) << display_text(fresh.error());
    std::map<std::pair<sdk::ChangeId, std::string>, std::optional<std::string>> seen;
    for (const auto& [change, rels] : wanted_) {
      auto switched = run((*fresh)->ll()->edit_change("acme", "site", sdk::Rev(sdk::Rev::Change{change}), false));
      ASSERT_TRUE(switched.has_value()) << display_text(switched.error());
      for (const std::string& rel : rels) {
        auto bytes = run((*fresh)->read(at(rel)));
        std::optional<std::string> content;
        if (bytes) {
          content.emplace(bytes->begin(), bytes->end());
        } else {
          EXPECT_TRUE(bytes.error().holds<FsError::PathNotFound>()) << display_text(bytes.error());
        }
        seen[{change, rel}] = std::move(content);
      }
    }
    Lookup lookup = [&seen](const sdk::ChangeId& change, const std::string& rel) {
      auto it = seen.find({change, rel});
      return it == seen.end() ? std::nullopt : it->second;
    };
    for (auto& [what, c] : checks_) {
      SCOPED_TRACE(what);
      c(lookup);
    }
  }

  std::map<sdk::ChangeId, std::set<std::string>> wanted_;
  std::vector<std::pair<std::string, std::function<void(const Lookup&)>>> checks_;
};

// Whole-file writes of distinct files race one switch: a new change, or the
// switch back to an earlier change. Every write resolves and lands, whole, in
// exactly one of the two changes; none is lost with the old buffers.
TEST_F(SwitchStressTest, WritesRacingSwitchesLandWholeInOneChange) {
  ASSERT_TRUE(start({{"base.txt", "b\n"}}));
  std::mt19937 rng(seed());
  std::vector<sdk::ChangeId> changes{fresh_change()};
  sdk::ChangeId current = changes.back();
  constexpr int kRounds = 24;
  constexpr int kWriters = 8;
  int resolved = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Half the rounds make a new change, half go back to an earlier one.
    const bool make_new = round % 2 == 0 || changes.size() < 2;
    std::vector<platform::rt::JoinHandle<Outcome>> writers;
    std::vector<std::string> rels, texts;
    for (int w = 0; w < kWriters; ++w) {
      rels.push_back("r" + std::to_string(round) + "/w" + std::to_string(w) + ".txt");
      texts.push_back(std::string(1 + rng() % 3000, static_cast<char>('a' + w)) + "#" + std::to_string(round));
      writers.push_back(spawn(fs_->write_file(at(rels.back()), bytes_of(texts.back()))));
    }
    sdk::ChangeId next;
    if (make_new) {
      next = fresh_change();
      changes.push_back(next);
    } else {
      next = changes[rng() % changes.size()];
      auto switched = run(fs_->ll()->edit_change("acme", "site", sdk::Rev(sdk::Rev::Change{next}), false));
      ASSERT_TRUE(switched.has_value()) << display_text(switched.error());
    }
    const sdk::ChangeId before = current;
    current = next;
    for (int w = 0; w < kWriters; ++w) {
      const std::string outcome = noted(join(std::move(writers[w])));
      EXPECT_EQ(outcome, "ok") << rels[w];
      if (outcome != "ok") continue;
      ++resolved;
      want(before, rels[w]);
      want(next, rels[w]);
      check(rels[w], [before, next, rel = rels[w], text = texts[w]](const Lookup& lookup) {
        const auto in_before = lookup(before, rel), in_next = lookup(next, rel);
        // Stored whole in one of them (both when the switch went back to the
        // change it came from).
        EXPECT_TRUE(in_before == text || in_next == text);
        if (before != next) {
          EXPECT_FALSE(in_before.has_value() && in_next.has_value());
        }
        for (const auto& found : {in_before, in_next}) {
          if (found) {
            EXPECT_EQ(*found, text);
          }
        }
      });
    }
  }
  settle();
  EXPECT_EQ(resolved, kRounds * kWriters);
}

// Removals racing a switch between two changes that both hold the file: a
// removal that resolved took the file from one change only; one that
// rejected took it from none.
TEST_F(SwitchStressTest, RemovalsRacingSwitchesTouchOnlyTheirChange) {
  ASSERT_TRUE(start({{"base.txt", "b\n"}}));
  const sdk::ChangeId a = fresh_change();
  const sdk::ChangeId b = fresh_change();
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    const std::string rel = "rm" + std::to_string(round) + ".txt";
    // The file in both changes; the instance ends on `from`.
    const sdk::ChangeId from = round % 2 == 0 ? a : b, to = round % 2 == 0 ? b : a;
    for (const sdk::ChangeId& c : {to, from}) {
      ASSERT_TRUE(run(fs_->ll()->edit_change("acme", "site", sdk::Rev(sdk::Rev::Change{c}), false)).has_value());
      ASSERT_TRUE(write(rel, "keep\n").has_value());
    }
    // Writes of other files keep the write slot busy, so the removal may
    // wait for it across the switch.
    std::vector<platform::rt::JoinHandle<Outcome>> fillers;
    for (int w = 0; w < 3; ++w) {
      fillers.push_back(
          spawn(fs_->write_file(at("fill" + std::to_string(round) + "_" + std::to_string(w)), bytes_of("f\n"))));
    }
    auto removal = spawn(fs_->rm(at(rel), false, false));
    ASSERT_TRUE(run(fs_->ll()->edit_change("acme", "site", sdk::Rev(sdk::Rev::Change{to}), false)).has_value());
    const std::string outcome = noted(join(std::move(removal)));
    want(a, rel);
    want(b, rel);
    check(rel, [a, b, rel, ok = outcome == "ok"](const Lookup& lookup) {
      const int left = lookup(a, rel).has_value() + lookup(b, rel).has_value();
      EXPECT_EQ(left, ok ? 1 : 2);
    });
    for (int w = 0; w < 3; ++w) {
      const std::string fill = "fill" + std::to_string(round) + "_" + std::to_string(w);
      EXPECT_EQ(noted(join(std::move(fillers[w]))), "ok");
      want(a, fill);
      want(b, fill);
      check(fill, [a, b, fill](const Lookup& lookup) {
        EXPECT_EQ(lookup(a, fill).has_value() + lookup(b, fill).has_value(), 1);
      });
    }
  }
  settle();
}

// A whole-file write racing a rename of the same file, no switch: the result
// is one of the two orders, and a write that rejected stored nothing.
TEST_F(SwitchStressTest, WritesRacingRenamesFollowOneOrder) {
  ASSERT_TRUE(start({{"base.txt", "b\n"}}));
  const sdk::ChangeId change = fresh_change();
  constexpr int kRounds = 30;
  for (int round = 0; round < kRounds; ++round) {
    const std::string from = "mv" + std::to_string(round) + ".txt", to = "moved" + std::to_string(round) + ".txt";
    const std::string fresh_text = "new " + std::to_string(round) + "\n";
    ASSERT_TRUE(write(from, "old\n").has_value());
    auto writer = spawn(fs_->write_file(at(from), bytes_of(fresh_text)));
    auto mover = spawn(fs_->rename(at(from), at(to)));
    const bool wrote = noted(join(std::move(writer))) == "ok";
    const bool moved = noted(join(std::move(mover))) == "ok";
    EXPECT_TRUE(moved);
    want(change, from);
    want(change, to);
    check(from, [=](const Lookup& lookup) {
      const auto at_from = lookup(change, from), at_to = lookup(change, to);
      if (!wrote) {
        // Nothing of the refused write anywhere.
        EXPECT_NE(at_from, fresh_text);
        EXPECT_NE(at_to, fresh_text);
      }
      if (wrote && moved) {
        const bool write_then_move = !at_from && at_to == fresh_text;
        const bool move_then_write = at_from == fresh_text && at_to == "old\n";
        EXPECT_TRUE(write_then_move || move_then_write)
            << "from: " << at_from.value_or("<none>") << " to: " << at_to.value_or("<none>");
      }
    });
  }
  settle();
}

// Whole-file writes and appends of one new path at once end as some order of
// whole operations, never a mix of their bytes.
TEST_F(SwitchStressTest, ConcurrentWholeFileWritesOfOnePathNeverMix) {
  ASSERT_TRUE(start({{"base.txt", "b\n"}}));
  const sdk::ChangeId change = fresh_change();
  const std::string longer = "ONG-LONG-" + std::string(4000, 'L') + "\n";
  for (int round = 0; round < 12; ++round) {
    const std::string rel = "one" + std::to_string(round) + ".txt";
    auto a = spawn(fs_->write_file(at(rel), bytes_of("short\n")));
    auto b = spawn(fs_->write_file(at(rel), bytes_of(longer)));
    auto c = spawn(fs_->append_file(at(rel), bytes_of("APP")));
    EXPECT_EQ(noted(join(std::move(a))), "ok");
    EXPECT_EQ(noted(join(std::move(b))), "ok");
    EXPECT_EQ(noted(join(std::move(c))), "ok");
    want(change, rel);
    check(rel, [=](const Lookup& lookup) {
      const std::set<std::string> orders{"short\n", longer, "short\nAPP", longer + "APP"};
      const auto found = lookup(change, rel);
      ASSERT_TRUE(found.has_value());
      EXPECT_TRUE(orders.contains(*found)) << found->substr(0, 40);
    });
  }
  settle();
}

// Moves across the ignore line (a local directory to a tracked name, a
// tracked directory to an ignored one, a directory made by mkdir to an
// ignored name) racing writes of the files they carry and writes elsewhere.
// Every write that resolved is found whole at the name it ends under;
// nothing the instance shows at a name in the change (tracked content keeps
// its place there under an ignored name) differs from what the service
// stored.
TEST_F(SwitchStressTest, MovesAcrossTheIgnoreLineRacingWritesLoseNothing) {
  ASSERT_TRUE(start({{".gitignore", "*~\n"}, {"base.txt", "b\n"}}));
  const sdk::ChangeId change = fresh_change();
  std::mt19937 rng(seed());
  constexpr int kRounds = 16;
  for (int round = 0; round < kRounds; ++round) {
    const std::string r = std::to_string(round);
    const std::string local = "L" + r + "~", tracked_dir = "T" + r, made = "M" + r;
    const std::string a0 = "A0-" + r + "\n", b0 = "B0-" + r + "\n", m0 = "M0-" + r + "\n";
    const std::string a1 = std::string(1 + rng() % 3000, 'a') + "#" + r,
                      b1 = std::string(1 + rng() % 3000, 'b') + "#" + r,
                      m1 = std::string(1 + rng() % 3000, 'm') + "#" + r, e1 = "E-" + r + "\n";
    ASSERT_EQ(noted(write(local + "/a.txt", a0)), "ok");
    ASSERT_EQ(noted(write(tracked_dir + "/b.txt", b0)), "ok");
    ASSERT_TRUE(run(fs_->mkdir(at(made + "/sub"), true)).has_value());
    ASSERT_EQ(noted(write(made + "/sub/c.txt", m0)), "ok");

    // Spawned in a seeded order, so each round interleaves differently.
    std::vector<std::function<platform::rt::JoinHandle<Outcome>()>> ops{
        [&] { return spawn(fs_->rename(at(local), at("L" + r))); },
        [&] { return spawn(fs_->write_file(at(local + "/a.txt"), bytes_of(a1))); },
        [&] { return spawn(fs_->rename(at(tracked_dir), at(tracked_dir + "~"))); },
        [&] { return spawn(fs_->write_file(at(tracked_dir + "/b.txt"), bytes_of(b1))); },
        [&] { return spawn(fs_->rename(at(made), at(made + "~"))); },
        [&] { return spawn(fs_->write_file(at(made + "/sub/c.txt"), bytes_of(m1))); },
        [&] { return spawn(fs_->write_file(at("e" + r + ".txt"), bytes_of(e1))); },
    };
    std::vector<std::size_t> order(ops.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<std::optional<platform::rt::JoinHandle<Outcome>>> tasks(ops.size());
    for (std::size_t i : order) tasks[i].emplace(ops[i]());
    std::vector<std::string> outcome;
    for (auto& t : tasks) outcome.push_back(noted(join(std::move(*t))));
    SCOPED_TRACE("round " + r);

    // What this instance shows now.
    const auto shown = [&](const std::string& rel) -> std::optional<std::string> {
      auto bytes = run(fs_->read(at(rel)));
      if (!bytes) return std::nullopt;
      return std::string(bytes->begin(), bytes->end());
    };
    struct Moved {
      std::string from, to, file, before, written;
      std::size_t move, write;
      bool from_local;  // the source's content lives here only
    };
    for (const Moved& m : {Moved{local, "L" + r, "/a.txt", a0, a1, 0, 1, true},
                           Moved{tracked_dir, tracked_dir + "~", "/b.txt", b0, b1, 2, 3, false},
                           Moved{made, made + "~", "/sub/c.txt", m0, m1, 4, 5, false}}) {
      SCOPED_TRACE(m.from + " -> " + m.to);
      EXPECT_EQ(outcome[m.move], "ok");
      const auto at_from = shown(m.from + m.file), at_to = shown(m.to + m.file);
      // The written bytes under one of the names, whole; the earlier ones
      // only where the write did not go.
      if (outcome[m.write] == "ok") {
        EXPECT_TRUE(at_from == m.written || at_to == m.written) << "from: " << at_from.value_or("<none>").substr(0, 20)
                                                                << " to: " << at_to.value_or("<none>").substr(0, 20);
      }
      for (const auto& found : {at_from, at_to}) {
        if (found) {
          EXPECT_TRUE(*found == m.before || *found == m.written) << found->substr(0, 20);
        }
      }
      if (outcome[m.move] == "ok") {
        EXPECT_TRUE(at_to.has_value());
      }
      // Names in the change: the service holds what this instance shows.
      // A write to a local source after the move is local.
      for (const auto& [stored_rel, here] : {std::pair{m.to + m.file, at_to}, std::pair{m.from + m.file, at_from}}) {
        if (m.from_local && stored_rel == m.from + m.file) continue;
        want(change, stored_rel);
        check(stored_rel, [=, stored_rel = stored_rel, here = here](const Lookup& lookup) {
          EXPECT_EQ(lookup(change, stored_rel).value_or("<none>").substr(0, 20), here.value_or("<none>").substr(0, 20));
          EXPECT_EQ(lookup(change, stored_rel), here);
        });
      }
    }
    EXPECT_EQ(outcome[6], "ok");
    want(change, "e" + r + ".txt");
    check("e" + r, [=](const Lookup& lookup) { EXPECT_EQ(lookup(change, "e" + r + ".txt"), e1); });
  }
  settle();
}

// A move across the ignore line racing a new change: one that resolved is in
// the change it began in, whole; one that rejected changed no change.
TEST_F(SwitchStressTest, MovesAcrossTheIgnoreLineRacingSwitchesStayInTheirChange) {
  ASSERT_TRUE(start({{".gitignore", "*~\n"}, {"base.txt", "b\n"}}));
  std::mt19937 rng(seed());
  sdk::ChangeId current = fresh_change();
  constexpr int kRounds = 16;
  for (int round = 0; round < kRounds; ++round) {
    const std::string r = std::to_string(round);
    const std::string a0 = std::string(1 + rng() % 3000, 'a') + "#" + r, b0 = "B0-" + r + "\n";
    ASSERT_EQ(noted(write("L" + r + "~/a.txt", a0)), "ok");
    ASSERT_EQ(noted(write("T" + r + "/b.txt", b0)), "ok");
    auto track = spawn(fs_->rename(at("L" + r + "~"), at("L" + r)));
    auto untrack = spawn(fs_->rename(at("T" + r), at("T" + r + "~")));
    auto elsewhere = spawn(fs_->write_file(at("e" + r + ".txt"), bytes_of("E\n")));
    const sdk::ChangeId before = current;
    if (rng() % 2 == 0) {
      current = fresh_change();
    } else {
      // Back to an earlier change: a new one first, so there is one to go back from.
      const sdk::ChangeId other = fresh_change();
      auto switched = run(fs_->ll()->edit_change("acme", "site", sdk::Rev(sdk::Rev::Change{before}), false));
      ASSERT_TRUE(switched.has_value()) << display_text(switched.error());
      current = rng() % 2 == 0 ? before : other;
      if (current == other) {
        ASSERT_TRUE(run(fs_->ll()->edit_change("acme", "site", sdk::Rev(sdk::Rev::Change{other}), false)).has_value());
      }
    }
    const sdk::ChangeId next = current;
    const bool tracked = noted(join(std::move(track))) == "ok";
    const bool untracked = noted(join(std::move(untrack))) == "ok";
    EXPECT_EQ(noted(join(std::move(elsewhere))), "ok");
    const std::string a = "L" + r + "/a.txt", b = "T" + r + "/b.txt", b_moved = "T" + r + "~/b.txt";
    for (const sdk::ChangeId& c : {before, next}) {
      want(c, a);
      want(c, b);
      want(c, b_moved);
    }
    check("round " + r, [=](const Lookup& lookup) {
      // The uploaded directory only in the change the move began in.
      EXPECT_EQ(lookup(before, a), tracked ? std::optional<std::string>(a0) : std::nullopt);
      if (next != before) {
        EXPECT_EQ(lookup(next, a), std::nullopt);
      }
      // The tracked directory moves only in the change it was in.
      EXPECT_EQ(lookup(before, b), untracked ? std::nullopt : std::optional<std::string>(b0));
      EXPECT_EQ(lookup(before, b_moved), untracked ? std::optional<std::string>(b0) : std::nullopt);
      if (next != before) {
        EXPECT_EQ(lookup(next, b), std::nullopt);
        EXPECT_EQ(lookup(next, b_moved), std::nullopt);
      }
    });
  }
  settle();
}

}  // namespace
}  // namespace vorn::core::testing
