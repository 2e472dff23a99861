// Test support for the data layer: a fake backend that counts calls, can
// fail one chosen operation and hold its replies until released; fake doors
// to the service; a fixture that builds a VornData on a loop the test drives.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/debug/display.hpp"
#include "platform/rt/broadcast.hpp"
#include "platform/rt/notify.hpp"
#include "platform/rt/watch.hpp"
#include "platform/rt/tests/loop.hpp"
#include "platform/rt/tests/run.hpp"
#include "sdk/client/vcs_read_types.hpp"
#include "sdk/status.hpp"
#include "vorn_core/vorn_data/vorn_data.hpp"

namespace vorn::core::testing {

using platform::rt::testing::Loop;
using platform::rt::testing::run_awaitable;

inline sdk::CommitId oid(std::uint8_t n) {
  sdk::CommitId::Bytes b{};
  b.fill(n);
  return sdk::CommitId(b);
}
inline sdk::ChangeId cid(std::uint8_t n) {
  sdk::ChangeId::Bytes b{};
  b.fill(n);
  return sdk::ChangeId(b);
}

inline BackendError backend_failure(std::string_view op, std::string resource, std::string message) {
  return BackendError{SdkContext{op, std::move(resource)},
                      sdk::Status{sdk::Status::Code::Internal, std::move(message)}};
}

// A gate an operation waits at while it is closed. Thread-safe: shared
// lookups run on the system runtime, not on the test's loop.
class Gate {
 public:
  void close() { closed_ = true; }
  void open() {
    closed_ = false;
    opened_.notify_waiters();
    opened_.notify_one();  // for a waiter between its check and its wait
  }
  boost::asio::awaitable<void> pass() {
    while (closed_) co_await opened_.notified();
  }

 private:
  std::atomic<bool> closed_{false};
  platform::rt::Notify opened_;
};

// Polls `loop` until `pred` holds (at most 60 s); for work that another
// thread finishes and the loop then completes.
template <class Pred>
bool poll_until(Loop& loop, Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    loop.poll();
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A repository in memory. Each operation counts its calls; `fail` makes the
// next call of one operation fail with the given error.
class FakeBackend : public Backend {
 public:
  std::map<sdk::CommitId, TreeList> trees;
  std::map<sdk::CommitId, Bytes> blobs;
  std::map<sdk::CommitId, sdk::CommitId> commit_trees;  // commit -> root tree
  std::function<std::optional<std::pair<sdk::ChangeId, sdk::CommitId>>(const sdk::Rev&)> revs;
  ChangeIds next_change{cid(0x50), oid(0x51), 77};
  sdk::CommitId next_snapshot = oid(0x60);
  std::map<std::string, std::string> xattrs;
  std::map<sdk::ChangeId, sdk::ChangeDetails> changes;
  std::vector<std::string> bookmarks{"main"};
  bool trees_cacheable = true;
  bool blobs_cacheable = true;
  bool git_ids = false;
  Gate create_gate;

  // Both are touched from the runtimes' threads: read and change them
  // through count(), fail() and the operations only.
  std::map<std::string, int> calls;                // guarded by calls_mu_
  std::map<std::string, BackendError> failures;    // guarded by calls_mu_
  std::optional<std::uint64_t> last_op_id;
  std::atomic<int> closes{0};  // close_session calls
  std::vector<std::string> deleted;

  void fail(std::string_view op, std::string message) {
    std::lock_guard lock(calls_mu_);
    failures.insert_or_assign(std::string(op), backend_failure(op, "res", std::move(message)));
  }
  int count(const std::string& op) const {
    std::lock_guard lock(calls_mu_);
    auto it = calls.find(op);
    return it == calls.end() ? 0 : it->second;
  }

  // Changes `trees`, `blobs` or `commit_trees` while the runtimes may read
  // them (a prefetch a lookup began).
  template <class Edit>
  void edit(Edit&& e) {
    std::lock_guard lock(data_mu_);
    e();
  }

  void debug_fmt(DebugWriter& w) const override { w.debug_struct("FakeBackend").finish_non_exhaustive(); }

  Op<sdk::CommitId> get_commit(sdk::CommitId commit) override {
    if (auto e = take("get_commit")) co_return Err(std::move(*e));
    std::lock_guard lock(data_mu_);
    auto it = commit_trees.find(commit);
    if (it == commit_trees.end()) co_return Err(backend_failure("get_commit", "?", "commit not found"));
    co_return it->second;
  }
  Op<std::vector<TreeItem>> list_tree(sdk::CommitId tree) override {
    if (auto e = take("list_tree")) co_return Err(std::move(*e));
    std::lock_guard lock(data_mu_);
    auto it = trees.find(tree);
    if (it == trees.end()) co_return Err(backend_failure("list_tree", "?", "tree not found"));
    co_return it->second;
  }
  Op<Bytes> get_blob(sdk::CommitId blob, std::uint64_t offset, std::uint64_t length) override {
    if (auto e = take("get_blob")) co_return Err(std::move(*e));
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(length, 0u);
    std::lock_guard lock(data_mu_);
    auto it = blobs.find(blob);
    if (it == blobs.end()) co_return Err(backend_failure("get_blob", "?", "blob not found"));
    co_return it->second;
  }
  Op<std::pair<sdk::ChangeId, sdk::CommitId>> resolve_rev(sdk::Rev rev) override {
    if (auto e = take("resolve_rev")) co_return Err(std::move(*e));
    if (revs) {
      if (auto r = revs(rev)) co_return *r;
    }
    co_return Err(backend_failure("resolve_rev", "?", "unknown revision"));
  }
  Op<std::vector<std::string>> list_refs(std::string) override { co_return std::vector<std::string>{}; }
  Op<std::vector<std::string>> list_bookmarks() override {
    if (auto e = take("list_bookmarks")) co_return Err(std::move(*e));
    co_return bookmarks;
  }
  Op<std::vector<std::pair<std::string, std::string>>> list_changes(sdk::CommitId, std::uint64_t limit) override {
    if (auto e = take("list_changes")) co_return Err(std::move(*e));
    std::vector<std::pair<std::string, std::string>> out;
    for (std::uint64_t i = 0; i < limit; ++i) out.emplace_back("c" + std::to_string(i), "k");
    co_return out;
  }
  Op<sdk::ChangeDetails> get_change(sdk::ChangeId change) override {
    if (auto e = take("get_change")) co_return Err(std::move(*e));
    auto it = changes.find(change);
    if (it == changes.end()) co_return Err(backend_failure("get_change", "?", "change not found"));
    co_return it->second;
  }
  Op<BookmarkRef> resolve_ref(std::string) override { co_return Err(backend_failure("resolve_ref", "", "no")); }
  Op<ChangeIds> create_from_commit(sdk::CommitId parent) override {
    count_call("create_from_commit");
    parents.push_back(parent);
    co_await create_gate.pass();
    if (auto e = take_only("create_from_commit")) co_return Err(std::move(*e));
    co_return next_change;
  }
  Op<ChangeIds> create_from_rev(sdk::Rev, std::optional<std::string>) override { co_return next_change; }
  Op<void> create_file(sdk::ChangeId, std::string, Bytes, std::optional<std::uint32_t>) override { co_return Ok(); }
  Op<void> modify_file(sdk::ChangeId change, std::string, Bytes) override {
    count_call("modify_file");
    written_to.push_back(change);
    co_return Ok();
  }
  Op<void> delete_path(sdk::ChangeId, std::string path) override {
    if (auto e = take("delete_path")) co_return Err(std::move(*e));
    deleted.push_back(std::move(path));
    co_return Ok();
  }
  Op<void> move_path(sdk::ChangeId, std::string, std::string) override { co_return Ok(); }
  Op<void> set_symlink(sdk::ChangeId, std::string, std::string) override { co_return Ok(); }
  Op<void> set_mode(sdk::ChangeId, std::string, std::uint32_t) override { co_return Ok(); }
  Op<sdk::CommitId> snapshot(sdk::ChangeId, std::optional<std::string> message) override {
    if (auto e = take("snapshot")) co_return Err(std::move(*e));
    EXPECT_EQ(message, std::optional<std::string>(""));
    co_return next_snapshot;
  }
  Op<std::pair<sdk::CommitId, bool>> update_change_metadata(sdk::ChangeId, std::optional<std::string>) override {
    co_return std::pair<sdk::CommitId, bool>(oid(0), true);
  }
  Op<void> create_bookmark(std::string, sdk::CommitId) override { co_return Ok(); }
  Op<void> move_bookmark(std::string, sdk::CommitId, std::uint64_t) override { co_return Ok(); }
  MetaOp<std::vector<std::string>> set_xattrs(std::string, std::vector<sdk::XattrChange> entries) override {
    count_call("set_xattrs");
    set_entries = entries.size();
    co_return std::vector<std::string>{};
  }
  MetaOp<std::map<std::string, std::string>> get_xattrs(std::string) override {
    count_call("get_xattrs");
    if (xattr_failure) co_return Err(*xattr_failure);
    co_return xattrs;
  }
  MetaOp<bool> clear_xattrs(std::string) override {
    count_call("clear_xattrs");
    if (xattr_failure) co_return Err(*xattr_failure);
    co_return true;
  }
  void set_last_op_id(std::uint64_t op_id) override { last_op_id = op_id; }
  void close_session() override { ++closes; }
  bool caches_trees() const override { return trees_cacheable; }
  bool caches_blobs() const override { return blobs_cacheable; }
  bool blobs_have_git_ids() const override { return git_ids; }
  std::optional<platform::rt::WatchReceiver<std::uint64_t>> remote_updates() const override { return std::nullopt; }
  std::optional<platform::rt::BroadcastReceiver<MpEvent>> subscribe() const override { return std::nullopt; }

  std::optional<sdk::VcsError> xattr_failure;
  std::size_t set_entries = 0;
  std::vector<sdk::CommitId> parents;       // of create_from_commit
  std::vector<sdk::ChangeId> written_to;    // of modify_file

 private:
  mutable std::mutex calls_mu_;
  std::mutex data_mu_;  // over trees, blobs and commit_trees while `edit` changes them
  static Result<void, BackendError> Ok() { return {}; }

 protected:
  // What a subclass's operations count their calls with.
  void count_call(const std::string& op) {
    std::lock_guard lock(calls_mu_);
    ++calls[op];
  }

 private:
  // Counts the call and takes its injected failure, if any.
  std::optional<BackendError> take(const std::string& op) {
    count_call(op);
    return take_only(op);
  }
  std::optional<BackendError> take_only(const std::string& op) {
    std::lock_guard lock(calls_mu_);
    auto it = failures.find(op);
    if (it == failures.end()) return std::nullopt;
    BackendError e = std::move(it->second);
    failures.erase(it);
    return e;
  }
};

inline SystemProbes quiet_probes() {
  SystemProbes p;
  p.physical_memory = []() -> std::optional<std::uint64_t> { return 16ull << 30; };
  p.stat = [](const std::string& path, struct stat* out) { return stat_path(path, out); };
  p.statvfs = [](const std::string&, struct statvfs* out) {
    *out = {};
    return 0;
  };
  return p;
}

// A VornData over fake doors: one organisation "acme" whose repositories are
// the fake backends in `repos`, opened through `open_repo` (counted, held at
// `open_gate`, failing with `open_failure` when set). A switch's change read
// waits at `change_gate_`, a session's connection at `connect_gate_`.
class DataFixture : public ::testing::Test {
 protected:
  DataFixture() : registry_(quiet_probes()) {}

  void build(AccessMode mode = AccessMode::ReadWrite) {
    VornFsConfig config = VornFsConfig::defaults();
    config.cache_memory = CacheMemoryConfig::Bytes{1 << 20};
    config.access_mode = mode;
    VornData::Options options;
    options.registry = &registry_;
    options.config_env = ConfigEnv{std::nullopt, std::nullopt, "/nonexistent"};
    options.services = services();
    options.clock = [this] { return now_; };
    auto built = run_awaitable(VornData::create(std::move(config), std::move(options)));
    ASSERT_TRUE(built.has_value()) << platform::debug::display_text(built.error());
    data_ = std::move(*built);
    auto client = sdk::VornClient::create(sdk::VornClientConfig{});
    ASSERT_TRUE(client.has_value());
    data_->add_org_sync("acme", *client, std::nullopt);
  }

  // A repository of "acme" whose every revision resolves to (change, commit).
  // REQUIRES: before build() (the opener reads the map on another thread).
  std::shared_ptr<FakeBackend> add_repo(const std::string& name, sdk::ChangeId change = cid(1),
                                        sdk::CommitId commit = oid(1)) {
    auto backend = std::make_shared<FakeBackend>();
    backend->revs = [change, commit](const sdk::Rev&) { return std::make_pair(change, commit); };
    repos_[name] = backend;
    return backend;
  }

  // Ensures the repository's state; expects success.
  void ensure(const std::string& repo) {
    auto r = run_awaitable(data_->ensure_repo_state("acme", repo, sdk::Rev::EmptyRoot{}));
    ASSERT_TRUE(r.has_value()) << platform::debug::display_text(r.error());
  }

  RepoHead head(const std::string& repo) {
    auto state = data_->repo_state("acme", repo);
    EXPECT_TRUE(state.has_value());
    auto g = state->head->try_read();
    EXPECT_TRUE(g.has_value());
    return **g;
  }

  virtual DataServices services() {
    DataServices s;
    s.open_repo = [this](sdk::VornClient client, std::string org, std::string repo)
        -> boost::asio::awaitable<Result<std::shared_ptr<Backend>, sdk::SdkError>> {
      ++opens_;
      last_client_channel_ = client.vcs_channel().get();
      co_await open_gate_.pass();
      if (open_failure_) co_return Err(*open_failure_);
      auto it = repos_.find(repo);
      if (org != "acme" || it == repos_.end()) {
        co_return Err(sdk::SdkError(sdk::RestError(sdk::RestError::ClientError{404, R"({"error":"no"})"})));
      }
      co_return std::shared_ptr<Backend>(it->second);
    };
    s.read_change = [this](std::shared_ptr<Backend> backend,
                           sdk::ChangeId change) -> boost::asio::awaitable<Result<ChangeInfo, BackendError>> {
      co_await change_gate_.pass();
      auto read = sdk_data_services().read_change;
      co_return co_await read(std::move(backend), change);
    };
    s.request_mp_session = [this](sdk::VornClient, std::string org, std::string repo, std::string change)
        -> boost::asio::awaitable<Result<MpSession, sdk::RestError>> {
      session_requests_.push_back(org + "/" + repo + "/" + change);
      if (session_failure_) co_return Err(*session_failure_);
      co_return MpSession{"wss://mp.test/s1", platform::trace::Secret<std::string>("tok")};
    };
    s.connect_mp = [this](std::string uri, platform::trace::Secret<std::string> token,
                          std::shared_ptr<Backend> single_player)
        -> boost::asio::awaitable<Result<std::shared_ptr<Backend>, DataError>> {
      EXPECT_EQ(uri, "wss://mp.test/s1");
      EXPECT_EQ(token.expose(), "tok");
      co_await connect_gate_.pass();
      connect_inner_ = single_player;
      auto mp = std::make_shared<FakeBackend>();
      mp->trees_cacheable = false;
      // A session answers revisions and change records as its repository does.
      if (auto* inner = dynamic_cast<FakeBackend*>(single_player.get())) {
        mp->revs = inner->revs;
        mp->changes = inner->changes;
      }
      mp_backends_.push_back(mp);
      co_return std::shared_ptr<Backend>(mp);
    };
    s.list_repos = [this](sdk::VornClient, std::string) -> boost::asio::awaitable<Result<RepoList, sdk::SdkError>> {
      ++lists_;
      if (list_failure_) co_return Err(*list_failure_);
      co_return listing_;
    };
    return s;
  }

  CacheRegistry registry_;
  std::shared_ptr<VornData> data_;
  std::map<std::string, std::shared_ptr<FakeBackend>> repos_;
  Gate open_gate_;
  std::optional<sdk::SdkError> open_failure_;
  std::atomic<int> opens_{0};
  std::atomic<const sdk::VcsChannel*> last_client_channel_{nullptr};
  RepoList listing_;
  std::optional<sdk::SdkError> list_failure_;
  int lists_ = 0;
  std::vector<std::string> session_requests_;
  std::optional<sdk::RestError> session_failure_;
  std::shared_ptr<Backend> connect_inner_;
  Gate change_gate_;   // held by a switch under the head's lock (reading the change)
  Gate connect_gate_;  // held by an attach outside the lock (connecting)
  std::vector<std::shared_ptr<FakeBackend>> mp_backends_;
  KvInstant now_ = KvInstant(std::chrono::hours(1));
};

}  // namespace vorn::core::testing
