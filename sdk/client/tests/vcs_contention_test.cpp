// Writers that contend on one change, writes whose answer was lost and whose
// checks then fail, and writes to a service that stopped answering: a write
// resolves when the service holds it, rejects as not applied only when it is
// not, and says when the service did not confirm either.
#include "sdk/client/vcs_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/debug/display.hpp"
#include "sdk/client/tests/vcs_writes_support.hpp"
#include "sdk/client/vcs_read_types.hpp"
#include "vorn/vcs.pb.h"

namespace vorn::sdk {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using platform::debug::display_text;
using platform::rt::testing::run_awaitable;
using test::bytes_of;
using test::id_from_hex;

class ContentionTest : public test::VcsWritesTest {
 protected:
  // Another client on `change`, as an instance that switched to it.
  VcsClient joined(ChangeId change, RetryConfig retry) {
    VcsClient vcs = make_client("r1", retry, "k");
    auto read = run_awaitable(vcs.get_change(change));
    EXPECT_TRUE(read.has_value());
    if (read) vcs.last_op_id().store(read->change.last_op_id());
    return vcs;
  }

  static RetryConfig quick(std::chrono::nanoseconds budget) {
    RetryConfig r;
    r.initial_interval = 1ms;
    r.max_interval = 5ms;
    r.max_elapsed_time = budget;
    return r;
  }

  // Every path -> content of the change as it is now.
  std::map<std::string, std::string> files_of(VcsClient& vcs, ChangeId change) {
    std::map<std::string, std::string> out;
    auto snap = run_awaitable(vcs.snapshot(change, std::nullopt));
    EXPECT_TRUE(snap.has_value());
    if (!snap) return out;
    auto commit = run_awaitable(vcs.get_commit(id_from_hex<CommitId>(test::hex(snap->commit_oid().value()))));
    EXPECT_TRUE(commit.has_value());
    if (commit) collect(vcs, id_from_hex<CommitId>(test::hex(commit->tree_oid().value())), "", out);
    return out;
  }

  void collect(VcsClient& vcs, CommitId tree, const std::string& prefix, std::map<std::string, std::string>& out) {
    auto stream = vcs.list_tree(tree);
    std::vector<vcs::TreeEntry> entries;
    while (true) {
      auto item = run_awaitable(stream.next());
      if (!item) break;
      ASSERT_TRUE(*item);
      entries.push_back(**item);
    }
    for (const auto& e : entries) {
      const CommitId oid = id_from_hex<CommitId>(test::hex(e.target_oid().value()));
      if (static_cast<int>(e.kind()) == 2) {
        collect(vcs, oid, prefix + e.name() + "/", out);
        continue;
      }
      auto blob = run_awaitable(vcs.get_blob(oid, 0, 0));
      ASSERT_TRUE(blob.has_value());
      out[prefix + e.name()] = std::string(blob->begin(), blob->end());
    }
  }
};

// One writer's edits, each followed by its snapshot as the data layer does:
// new files under its own directory, then a rewrite of each.
asio::awaitable<void> writer(VcsClient vcs, ChangeId change, std::string name, int writes,
                             std::shared_ptr<std::vector<std::string>> failures) {
  for (int i = 0; i < writes; ++i) {
    const std::string path = fmt::format("{}/f{}.txt", name, i % (writes / 2));
    const std::string text = fmt::format("{} {}\n", name, i);
    auto edit = i < writes / 2 ? vcs.create_file(change, path, bytes_of(text), std::nullopt)
                               : vcs.modify_file(change, path, bytes_of(text));
    auto done = co_await std::move(edit);
    if (!done) {
      failures->push_back(fmt::format("{} write {}: {}", name, i, display_text(done.error())));
      continue;
    }
    auto snap_call = vcs.snapshot(change, std::nullopt);
    auto snap = co_await std::move(snap_call);
    if (!snap) failures->push_back(fmt::format("{} snapshot {}: {}", name, i, display_text(snap.error())));
  }
}

TEST_F(ContentionTest, WritersOnTheirOwnPathsOfOneChangeAreNeverRefused) {
  constexpr int kWrites = 40;
  for (const int n : {2, 3}) {
    SCOPED_TRACE(fmt::format("{} writers", n));
    svc_->reset();
    VcsClient first = client("r1");
    const ChangeId change = seed_change(first);
    std::vector<VcsClient> writers{first};
    for (int k = 1; k < n; ++k) writers.push_back(joined(change, quick(30s)));
    auto failures = std::make_shared<std::vector<std::string>>();
    auto all = [&]() -> asio::awaitable<void> {
      auto a = writer(writers[0], change, "w0", kWrites, failures);
      auto b = writer(writers[1], change, "w1", kWrites, failures);
      if (n == 2) {
        co_await (std::move(a) && std::move(b));
      } else {
        auto c = writer(writers[2], change, "w2", kWrites, failures);
        co_await (std::move(a) && std::move(b) && std::move(c));
      }
    };
    run_awaitable(all(), 120s);
    EXPECT_TRUE(failures->empty()) << failures->size() << " refused, first: " << failures->front();

    // Everything is stored: a client that did not write reads it all.
    VcsClient fresh = joined(change, quick(5s));
    const auto files = files_of(fresh, change);
    for (int k = 0; k < n; ++k) {
      for (int i = kWrites / 2; i < kWrites; ++i) {
        const std::string path = fmt::format("w{}/f{}.txt", k, i % (kWrites / 2));
        auto it = files.find(path);
        ASSERT_NE(it, files.end()) << path;
        EXPECT_EQ(it->second, fmt::format("w{} {}\n", k, i)) << path;
      }
    }
  }
}

// Another writer's edit elsewhere: the write goes on top once the trees on
// its path that the edit changed were read, each beside the one it replaced
// (here the two roots), not every directory down to the path in both.
TEST_F(ContentionTest, AWriteAfterAnEditElsewhereReadsOnlyTheTreesThatEditChanged) {
  VcsClient mine = client("r1");
  const ChangeId change = seed_change(mine, {{"a/b/c/f.txt", "f0\n"}, {"x/y.txt", "y0\n"}});
  ASSERT_TRUE(run_awaitable(mine.snapshot(change, std::nullopt)).has_value());
  VcsClient other = joined(change, quick(5s));
  ASSERT_TRUE(run_awaitable(other.modify_file(change, "x/y.txt", bytes_of("theirs\n"))).has_value());
  const std::size_t listed = requests("ListTree").size();

  auto done = run_awaitable(mine.modify_file(change, "a/b/c/f.txt", bytes_of("mine\n")));
  ASSERT_TRUE(done.has_value()) << display_text(done.error());
  EXPECT_EQ(requests("ListTree").size() - listed, 2u);
  const auto files = files_of(mine, change);
  EXPECT_EQ(files.at("a/b/c/f.txt"), "mine\n");
  EXPECT_EQ(files.at("x/y.txt"), "theirs\n");
}

// A real conflict is still refused as not applied, whatever the budget.
TEST_F(ContentionTest, AnotherWritersEditOfTheSamePathIsRefusedAtOnce) {
  VcsClient mine = client("r1");
  const ChangeId change = seed_change(mine);
  ASSERT_TRUE(run_awaitable(mine.snapshot(change, std::nullopt)).has_value());
  VcsClient other = joined(change, quick(5s));
  ASSERT_TRUE(run_awaitable(other.modify_file(change, "a.txt", bytes_of("theirs\n"))).has_value());

  auto refused = run_awaitable(mine.modify_file(change, "a.txt", bytes_of("mine\n")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(is_modified_elsewhere(refused.error().status())) << display_text(refused.error());
  EXPECT_FALSE(is_unconfirmed(refused.error().status()));
  EXPECT_EQ(requests("ApplyOps").size(), 2u);
  EXPECT_EQ(files_of(mine, change).at("a.txt"), "theirs\n");
}

// The service applied the write, its answer was lost, and the reads that
// would tell then fail until the call's budget is spent: the write fails
// saying the service did not confirm it, never that it was not applied. The
// counter is not left behind: the next write, elsewhere, goes through.
TEST_F(ContentionTest, ALostAnswerWhoseChecksFailIsUnconfirmed) {
  struct Case {
    const char* name;
    const char* method;  // refused after the lost answer
  };
  const Case cases[] = {
      {"the change cannot be read", "GetChange"},
      {"the change cannot be snapshotted", "SnapshotChange"},
      // A commit read is not needed once a change read named the
      // snapshot's tree: the trees under it are what must be read.
      {"the snapshot's trees cannot be read", "ListTree"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    svc_->reset();
    VcsClient vcs = make_client("r1", quick(400ms), "k");
    const ChangeId change = seed_change(vcs);
    ASSERT_TRUE(run_awaitable(vcs.snapshot(change, std::nullopt)).has_value());
    svc_->plan({{"method", "ApplyOps"}, {"lose_reply", true}});
    svc_->plan({{"method", c.method}, {"count", 100000}, {"code", 9}, {"message", "not now"}});

    auto lost = run_awaitable(vcs.modify_file(change, "a.txt", bytes_of("lost\n")));
    ASSERT_FALSE(lost.has_value());
    const Status& status = lost.error().status();
    EXPECT_TRUE(is_unconfirmed(status)) << display_text(lost.error());
    EXPECT_FALSE(is_modified_elsewhere(status)) << display_text(lost.error());
    EXPECT_EQ(status.message.find("not applied"), std::string::npos) << status.message;

    svc_->clear_plans();
    auto next = run_awaitable(vcs.create_file(change, "elsewhere.txt", bytes_of("e\n"), std::nullopt));
    ASSERT_TRUE(next.has_value()) << display_text(next.error());
    const auto files = files_of(vcs, change);
    EXPECT_EQ(files.at("a.txt"), "lost\n");
    EXPECT_EQ(files.at("elsewhere.txt"), "e\n");
  }
}

// A few refusals of the checks within the budget do not fail the write: the
// change is read again and shows the write applied.
TEST_F(ContentionTest, ALostAnswerWhoseChecksFailForAWhileResolves) {
  VcsClient vcs = client("r1");
  const ChangeId change = seed_change(vcs);
  svc_->plan({{"method", "ApplyOps"}, {"lose_reply", true}});
  svc_->plan({{"method", "SnapshotChange"}, {"count", 3}, {"code", 9}, {"message", "not now"}});
  auto lost = run_awaitable(vcs.modify_file(change, "a.txt", bytes_of("lost\n")));
  ASSERT_TRUE(lost.has_value()) << display_text(lost.error());
  EXPECT_EQ(files_of(vcs, change).at("a.txt"), "lost\n");
}

class SilentServiceTest : public ContentionTest {
 protected:
  VcsClient limited(std::chrono::nanoseconds budget) {
    CallLimits limits;
    // Long enough that a loaded machine answers the next write in time.
    limits.unary_attempt = 2000ms;
    limits.stream_idle = 2000ms;
    VornClientConfig config;
    config.vcs_url = svc_->grpc_endpoint();
    config.api_key = ApiKey("k");
    config.retry_config = quick(budget);
    config.call_limits = limits;
    auto c = VornClient::create(std::move(config));
    EXPECT_TRUE(c.has_value());
    return c->vcs_client("r1");
  }
};

// An ApplyOps the service leaves unanswered is sent once and not followed
// by reads that would wait out limits of their own: the write fails at its
// one limit, unconfirmed. The next write goes out (after a read of the
// change shows the service answers) and resolves.
TEST_F(SilentServiceTest, AnUnansweredWriteIsUnconfirmedAtItsLimitAndTheNextWriteGoesOut) {
  VcsClient vcs = limited(5s);
  const ChangeId change = seed_change(vcs);
  // Held far past the limit; then refused, so the fake's model stays as it is.
  svc_->plan({{"method", "ApplyOps"}, {"delay_ms", 60000}, {"code", 14}, {"message", "late"}});
  auto silent = run_awaitable(vcs.modify_file(change, "a.txt", bytes_of("held\n")));
  ASSERT_FALSE(silent.has_value());
  EXPECT_TRUE(is_unconfirmed(silent.error().status())) << display_text(silent.error());
  EXPECT_EQ(silent.error().status().message.rfind("no answer from the VCS service to ApplyOps within 2s", 0), 0u)
      << silent.error().status().message;
  EXPECT_EQ(methods(), (std::vector<std::string>{"ResolveRef", "CreateChange", "ApplyOps"}));

  auto next = run_awaitable(vcs.modify_file(change, "a.txt", bytes_of("next\n")));
  ASSERT_TRUE(next.has_value()) << display_text(next.error());
  EXPECT_EQ(methods(), (std::vector<std::string>{"ResolveRef", "CreateChange", "ApplyOps", "GetChange", "ApplyOps"}));
}

}  // namespace
}  // namespace vorn::sdk
