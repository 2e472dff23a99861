// The write journal on its own, over the data layer's fake backend and a
// layer that shows nothing: what a take-back leaves of another writer's
// work, the order unsettled writes are settled in (metadata included), and
// what a failed settling tells the writes queued behind it.
#include "vorn_core/vorn_ll/write_journal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/debug/display.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/trace/capture_layer.hpp"
#include "sdk/client/retry.hpp"
#include "sdk/client/vcs_read_types.hpp"
#include "sdk/client/vcs_wire_ids.hpp"
#include "vorn/vcs.pb.h"
#include "vorn_core/vorn_data/tests/vorn_data_test_support.hpp"

namespace vorn::core::testing {
namespace {

using platform::debug::display_text;
using Code = sdk::Status::Code;

BackendError failure(std::string_view op, Code code, std::string message) {
  return BackendError{SdkContext{op, "f"}, sdk::Status{code, std::move(message)}};
}

// A call the service left unanswered for its whole limit.
BackendError silence(std::string_view op, std::string message) {
  return failure(op, Code::DeadlineExceeded, std::move(message));
}

// A text field's value; empty for any other kind.
std::string text_of(const platform::trace::Value& v) {
  const auto* text = std::get_if<std::string>(&v);
  return text != nullptr ? *text : std::string();
}

// An ordering backend whose deletions are logged ("delete f"); the next
// `silent_deletes` of them find the service silent. Its calls' limit is
// `limit`.
class JournalBackend : public FakeBackend {
 public:
  bool orders_ops() const override { return true; }
  std::chrono::nanoseconds call_limit() const override { return limit; }
  Op<void> delete_path(sdk::ChangeId change, std::string path) override {
    if (refused_deletes.load() > 0) {
      log("refused delete " + path);
      co_return Err(failure("delete_path", Code::FailedPrecondition, "refused by the test"));
    }
    if (silent_deletes.fetch_sub(1) > 0) {
      log("silent delete " + path);
      co_return Err(silence("delete_path", "the VCS service's ApplyOps stream sent nothing for 20s"));
    }
    auto done = co_await FakeBackend::delete_path(change, path);
    if (done) log("delete " + path);
    co_return done;
  }
  Op<void> create_file(sdk::ChangeId, std::string path, Bytes, std::optional<std::uint32_t>) override {
    log("create " + path);
    co_return Result<void, BackendError>{};
  }
  Op<void> move_path(sdk::ChangeId, std::string from, std::string to) override {
    log("move " + from + " " + to);
    co_return Result<void, BackendError>{};
  }
  Op<void> modify_file(sdk::ChangeId, std::string path, Bytes) override {
    log("modify " + path);
    co_return Result<void, BackendError>{};
  }
  // The history each commit lists, by commit.
  std::map<sdk::CommitId, std::vector<sdk::ChangeId>> histories;
  Op<std::vector<std::pair<std::string, std::string>>> list_changes(sdk::CommitId from, std::uint64_t limit) override {
    std::vector<std::pair<std::string, std::string>> out;
    for (const sdk::ChangeId& c : histories[from]) {
      if (out.size() < limit) out.emplace_back(display_text(c), "k");
    }
    co_return out;
  }
  // Undoings name the change they go to.
  Op<void> set_mode(sdk::ChangeId change, std::string path, std::uint32_t) override {
    log("mode " + path + " in " + display_text(change));
    co_return Result<void, BackendError>{};
  }
  // A commit it does not know is refused, not left unanswered.
  Op<sdk::CommitId> get_commit(sdk::CommitId commit) override {
    auto tree = co_await FakeBackend::get_commit(commit);
    if (!tree) co_return Err(failure("get_commit", Code::NotFound, "commit not found"));
    co_return tree;
  }
  // A take-back's check snapshots with no message.
  Op<sdk::CommitId> snapshot(sdk::ChangeId change, std::optional<std::string>) override {
    return FakeBackend::snapshot(change, "");
  }
  void log(std::string op) {
    std::lock_guard lock(mu_);
    ops_.push_back(std::move(op));
  }
  std::vector<std::string> ops() const {
    std::lock_guard lock(mu_);
    return ops_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> ops_;

 public:
  std::atomic<int> silent_deletes{0};
  std::atomic<int> refused_deletes{0};  // while above 0, every deletion is refused
  std::chrono::nanoseconds limit = sdk::CallLimits{}.unary_attempt;
};

// The inode layer as the journal sees it: write sites straight from the data
// layer, and no inode to show. Without a `handle`, nothing settles in the
// background.
class BareLayer : public WriteJournal::Layer {
 public:
  explicit BareLayer(std::shared_ptr<VornData> data) : data_(std::move(data)) {}

  boost::asio::awaitable<Result<WriteSite, LlError>> open_site(std::uint64_t, std::string org,
                                                               std::string repo) override {
    auto writable = co_await data_->writeable(org, repo);
    if (!writable) co_return Err(LlError(std::move(writable).error()));
    auto change = co_await WriteHandle::change_id(std::move(*writable));
    if (!change) co_return Err(LlError(std::move(change).error()));
    co_return WriteSite{std::move(*change), RepoContext{org, repo, "f"}, {}, false, {}, {}, {}, {}};
  }
  boost::asio::awaitable<void> catch_up(std::string, std::string, std::optional<sdk::CommitId>,
                                        std::vector<Left>) override {
    co_return;
  }
  Result<RepoContext, LlError> walk_to_repo_root(std::uint64_t addr) override {
    return Err(LlError(LlError::Stale{addr}));
  }
  std::optional<bool> detached(std::uint64_t) override { return std::nullopt; }
  boost::asio::awaitable<Result<PathOids, LlError>> read_path_oids(std::uint64_t, const RepoContext&,
                                                                   std::optional<std::string>,
                                                                   sdk::CommitId) override {
    co_return PathOids{};
  }
  std::optional<sdk::CommitId> set_path_oids(const PathOids&) override { return std::nullopt; }
  std::optional<sdk::CommitId> shown_blob(std::uint64_t, const std::optional<std::string>&) override {
    return std::nullopt;
  }
  void show_blob(std::uint64_t, const std::string&, sdk::CommitId) override {}
  std::weak_ptr<WriteJournal> journal_handle() override { return handle; }

  std::weak_ptr<WriteJournal> handle;

 private:
  std::shared_ptr<VornData> data_;
};

class WriteJournalTest : public DataFixture {
 protected:
  void SetUp() override {
    backend_ = std::make_shared<JournalBackend>();
    backend_->revs = [](const sdk::Rev&) { return std::make_pair(cid(1), oid(1)); };
    backend_->changes[backend_->next_change.change_id] = sdk::ChangeDetails{};
    backend_->commit_trees[backend_->next_snapshot] = oid(0x61);
    repos_["web"] = backend_;
    build();
    ensure("web");
    layer_ = std::make_unique<BareLayer>(data_);
    journal_ = std::make_shared<WriteJournal>(*layer_, data_, *runtime_);
    capture_ = platform::trace::install_test_capture();
    capture_->clear();
  }
  void TearDown() override {
    journal_.reset();
    runtime_.reset();
  }

  WriteSite site() {
    auto opened = run_awaitable(layer_->open_site(0, "acme", "web"));
    EXPECT_TRUE(opened.has_value()) << display_text(opened.error());
    return std::move(*opened);
  }
  // The stored tree shows `path` holding `blob`.
  void stored(const std::string& path, sdk::CommitId blob) {
    backend_->trees[oid(0x61)].push_back(
        TreeItem{path, TreeItemTarget(TreeItemTarget::Blob{blob}), 1, 100644, TreeItemKind::File});
  }
  // A write that made `path` holding `blob`, as its journal undoes it.
  Undo made(const std::string& path, sdk::CommitId blob) {
    return journal_->only_own("acme", "web", {Left{path, false, blob, std::nullopt, std::nullopt}},
                              WriteJournal::take_back_new(path));
  }
  // Leaves the write that made `path` unsettled: its snapshot met a silent
  // service. Returns the error the write rejected with.
  LlError left_unsettled(const std::string& path, sdk::CommitId blob) {
    WriteSite s = site();
    s.journal.push_back(made(path, blob));
    LlError cause(DataError(silence("snapshot", std::string(sdk::kNoAnswer) + " to SnapshotChange within 20s")));
    return run_awaitable(journal_->abandon(s, std::move(cause), /*last_op_alone=*/false));
  }
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& e : capture_->events_for(kLlTarget))
      if (e.level == platform::trace::Level::Warn) out.push_back(e.message);
    return out;
  }
  // Ready once the hook is told that nothing is held any more; writes
  // settle in the background from here.
  std::future<void> hold_released() {
    // Shared with the hook, which the journal may still call after a failed
    // assertion has left the test.
    struct Released {
      std::promise<void> promise;
      std::atomic<bool> told{false};
    };
    auto released = std::make_shared<Released>();
    std::future<void> ended = released->promise.get_future();
    journal_->on_take_backs_pending([released](bool holding) {
      if (!holding && !released->told.exchange(true)) released->promise.set_value();
    });
    layer_->handle = journal_;
    return ended;
  }
  // The `field` fields of the WARN records, in order.
  std::vector<std::string> warned(std::string_view field) const {
    std::vector<std::string> out;
    for (const auto& e : capture_->events_for(kLlTarget)) {
      if (e.level != platform::trace::Level::Warn) continue;
      for (const auto& f : e.fields)
        if (f.name == field) out.push_back(text_of(f.value));
    }
    return out;
  }

  std::shared_ptr<JournalBackend> backend_;
  std::unique_ptr<platform::rt::Runtime> runtime_ = std::make_unique<platform::rt::Runtime>("journal-test", 1);
  std::unique_ptr<BareLayer> layer_;
  std::shared_ptr<WriteJournal> journal_;
  std::shared_ptr<platform::trace::CaptureLayer> capture_;
};

// A refused write is taken back only where the path still holds what it
// made; another writer's content, or a removal, stays, with a WARN record.
TEST_F(WriteJournalTest, ATakeBackUndoesOnlyTheWritesOwnWork) {
  struct Case {
    const char* path;
    std::optional<sdk::CommitId> found;  // what the path holds now; none: nothing
    bool undone;
  };
  const Case cases[] = {
      {"own", oid(0x31), true},       // still what the write made
      {"changed", oid(0x32), false},  // another writer's content
      {"removed", std::nullopt, false},
  };
  for (const Case& c : cases)
    if (c.found) stored(c.path, *c.found);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::size_t sent = backend_->ops().size();
    capture_->clear();
    WriteSite s = site();
    s.journal.push_back(made(c.path, oid(0x31)));
    const LlError cause(DataError(failure("create_file", Code::FailedPrecondition, "refused")));
    LlError reported = run_awaitable(journal_->abandon(s, cause, /*last_op_alone=*/false));
    EXPECT_EQ(display_text(reported), display_text(cause));
    const std::vector<std::string> ops = backend_->ops();
    EXPECT_EQ(std::vector<std::string>(ops.begin() + static_cast<std::ptrdiff_t>(sent), ops.end()),
              c.undone ? std::vector<std::string>{std::string("delete ") + c.path} : std::vector<std::string>{});
    EXPECT_EQ(journal_->unsettled_count("acme", "web"), 0u);
    EXPECT_EQ(warnings(), c.undone ? std::vector<std::string>{}
                                   : std::vector<std::string>{"a take-back left a path that another writer changed"});
  }
}

// Writes left unsettled are settled before anything else, the latest first,
// a metadata write among them through the same loop; the hook holds the
// process while any is left.
TEST_F(WriteJournalTest, UnsettledWritesSettleLatestFirstMetadataIncluded) {
  std::vector<bool> held;
  journal_->on_take_backs_pending([&held](bool holding) { held.push_back(holding); });
  stored("a", oid(0x31));
  stored("b", oid(0x32));
  const LlError first = left_unsettled("a", oid(0x31));
  EXPECT_NE(display_text(first).find(std::string(sdk::kUnconfirmed) + std::string(kTakenBackLater)), std::string::npos)
      << display_text(first);
  const Undo metadata = [this](ChangeWrite&) -> boost::asio::awaitable<Result<void, LlError>> {
    backend_->log("metadata");
    co_return Result<void, LlError>{};
  };
  journal_->keep_unanswered(RepoContext{"acme", "web", "m"}, metadata, "unanswered");
  (void)left_unsettled("b", oid(0x32));
  EXPECT_TRUE(backend_->ops().empty());  // a silent service is not asked again within the call
  EXPECT_EQ(journal_->unsettled_count("acme", "web"), 3u);
  EXPECT_EQ(held, std::vector<bool>{true});

  WriteSite s = site();
  auto settled = run_awaitable(journal_->settle_unsettled(s));
  ASSERT_TRUE(settled.has_value()) << display_text(settled.error());
  EXPECT_EQ(backend_->ops(), (std::vector<std::string>{"delete b", "metadata", "delete a"}));
  EXPECT_EQ(journal_->unsettled_count("acme", "web"), 0u);
  EXPECT_EQ(held, (std::vector<bool>{true, false}));
}

// A settling the service leaves silent keeps every write, asked once (the
// client asked for as long as its budget allowed); writes that began before
// it give up with the failure that left the write unsettled, not with the
// latest silence, and one that begins after goes on. The next settling runs
// a write left since first.
TEST_F(WriteJournalTest, ASilentSettlingKeepsTheWritesAndTurnsAwayThoseQueued) {
  stored("a", oid(0x31));
  stored("b", oid(0x32));
  const auto before = std::chrono::steady_clock::now();
  (void)left_unsettled("a", oid(0x31));
  backend_->silent_deletes = 1;
  {
    WriteSite s = site();
    auto settled = run_awaitable(journal_->settle_unsettled(s));
    ASSERT_FALSE(settled.has_value());
    EXPECT_NE(display_text(settled.error()).find("an earlier write to this change is not settled yet"),
              std::string::npos)
        << display_text(settled.error());
  }
  EXPECT_EQ(backend_->ops(), std::vector<std::string>{"silent delete a"});
  EXPECT_EQ(journal_->unsettled_count("acme", "web"), 1u);
  std::optional<LlError> turned_away = journal_->settle_failed_since("acme", "web", before);
  ASSERT_TRUE(turned_away.has_value());
  const std::string text = display_text(*turned_away);
  EXPECT_NE(text.find("to SnapshotChange within 20s"), std::string::npos) << text;
  EXPECT_EQ(text.find("stream sent nothing"), std::string::npos) << text;
  EXPECT_FALSE(
      journal_->settle_failed_since("acme", "web", std::chrono::steady_clock::now() + std::chrono::seconds(1)));

  (void)left_unsettled("b", oid(0x32));
  WriteSite s = site();
  auto settled = run_awaitable(journal_->settle_unsettled(s));
  ASSERT_TRUE(settled.has_value()) << display_text(settled.error());
  EXPECT_EQ(backend_->ops(), (std::vector<std::string>{"silent delete a", "delete b", "delete a"}));
  EXPECT_EQ(journal_->unsettled_count("acme", "web"), 0u);
}

// The time limits come from the repository's calls: the readings after a
// stored write give up after half a call's limit and leave the trees for
// later; the hold on the process ends once it has lasted a whole one.
TEST_F(WriteJournalTest, TheReadingsAndTheHoldFollowTheCallLimit) {
  using namespace std::chrono_literals;
  // The default limit would take 10 s of readings and 20 s of hold.
  backend_->limit = 200ms;

  // A commit the service does not know: every reading is refused.
  auto read = run_awaitable(journal_->read_stored_oids(0, RepoContext{"acme", "web", "f"}, "f", oid(0x77), oid(0x31)));
  ASSERT_TRUE(read.has_value()) << display_text(read.error());
  EXPECT_FALSE(read->whole);
  EXPECT_EQ(read->object, oid(0x31));  // shown meanwhile as the write made it
  // A window of 100 ms holds the first pause (50 ms), never the second.
  EXPECT_GE(backend_->count("get_commit"), 1);
  EXPECT_LE(backend_->count("get_commit"), 2);
  EXPECT_EQ(warnings(), std::vector<std::string>{"the trees of a stored write are read later"});

  std::future<void> hold_ended = hold_released();
  stored("a", oid(0x31));
  backend_->silent_deletes = 1'000'000;  // the settling never gets an answer
  capture_->clear();
  (void)left_unsettled("a", oid(0x31));
  // Far above the 200 ms the hold should last, below the default 20 s.
  ASSERT_EQ(hold_ended.wait_for(15s), std::future_status::ready);
  const std::vector<std::string> messages = warnings();
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "the service stayed silent: these writes are not taken back yet, and the process may end "
                      "before they are"),
            messages.end());
  // The record names the write, also while a settling of it is under way.
  EXPECT_EQ(warned("writes"), std::vector<std::string>{"acme/web/f"});
}

// A service that answers but refuses every take-back: the hold ends once
// the limit has passed, and its WARN record says the service refused.
TEST_F(WriteJournalTest, TheHoldOnARefusingServiceSaysRefused) {
  using namespace std::chrono_literals;
  backend_->limit = 200ms;
  std::future<void> hold_ended = hold_released();
  stored("a", oid(0x31));
  backend_->refused_deletes = 1;
  // The write's reply was lost; its take-back is refused.
  WriteSite s = site();
  s.journal.push_back(made("a", oid(0x31)));
  LlError cause(
      DataError(failure("create_file", Code::Unavailable, std::string("lost; ") + std::string(sdk::kUnconfirmed))));
  const std::string reported = display_text(run_awaitable(journal_->abandon(s, std::move(cause))));
  EXPECT_NE(reported.find(kTakenBackLater), std::string::npos) << reported;
  ASSERT_EQ(hold_ended.wait_for(15s), std::future_status::ready);
  const std::vector<std::string> messages = warnings();
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "the service refused to take these writes back: they are not taken back yet, and the process "
                      "may end before they are"),
            messages.end())
      << ::testing::PrintToString(messages);
  EXPECT_EQ(std::find(messages.begin(), messages.end(),
                      "the service stayed silent: these writes are not taken back yet, and the process may end "
                      "before they are"),
            messages.end());
  EXPECT_EQ(journal_->unsettled_count("acme", "web"), 1u);
}

// The take-back of a directory's move: the whole directory moves back
// while its new path holds the moved tree and its old one is free; else
// each file moves back on its own while it holds what the move put there,
// and one another writer changed or removed stays as the other left it, its
// old path given back what it held (both in WARN records).
TEST_F(WriteJournalTest, ADirectoryMoveGoesBackPathByPath) {
  const auto file = [](const char* name, std::uint8_t blob) {
    return TreeItem{name, TreeItemTarget(TreeItemTarget::Blob{oid(blob)}), 1, 100644, TreeItemKind::File};
  };
  const auto dir = [](const char* name, std::uint8_t tree) {
    return TreeItem{name, TreeItemTarget(TreeItemTarget::Tree{oid(tree)}), 0, 40000, TreeItemKind::Directory};
  };
  backend_->trees[oid(0x71)] = {file("a.txt", 0x41), file("b.txt", 0x43)};  // the moved tree
  backend_->trees[oid(0x72)] = {file("a.txt", 0x42), file("b.txt", 0x43)};  // a.txt rewritten since
  backend_->blobs[oid(0x41)] = Bytes{'a'};
  backend_->blobs[oid(0x43)] = Bytes{'b'};
  struct Case {
    const char* name;
    std::vector<TreeItem> root;
    std::vector<std::string> ops;
    std::vector<std::string> warned;
  };
  const Case cases[] = {
      {"untouched", {dir("d2", 0x71)}, {"move d2 d"}, {}},
      {"a file rewritten", {dir("d2", 0x72)}, {"move d2/b.txt d/b.txt", "create d/a.txt"}, {"d2/a.txt", "d/a.txt"}},
      {"back already", {dir("d", 0x71)}, {}, {}},
      {"removed", {}, {"create d/b.txt", "create d/a.txt"}, {"d2/b.txt", "d/b.txt", "d2/a.txt", "d/a.txt"}},
  };
  std::uint8_t root = 0xa0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A root tree of its own: the data layer keeps the listings it read.
    backend_->commit_trees[backend_->next_snapshot] = oid(++root);
    backend_->trees[oid(root)] = c.root;
    const std::size_t sent = backend_->ops().size();
    capture_->clear();
    WriteSite s = site();
    Undo back = journal_->take_back_dir_move("acme", "web", "d", "d2", dir("d", 0x71));
    auto done = run_awaitable(back(s.write));
    ASSERT_TRUE(done.has_value()) << display_text(done.error());
    const std::vector<std::string> ops = backend_->ops();
    EXPECT_EQ(std::vector<std::string>(ops.begin() + static_cast<std::ptrdiff_t>(sent), ops.end()), c.ops);
    EXPECT_EQ(warned("path"), c.warned);
  }
}

// The take-back of a copy gives back what the copy changed of a file, each
// part while the file still holds what the copy made of it: a chmod or a
// rewrite that resolved since stays, and a file the copy made goes only
// while it holds the copy's content and mode.
TEST_F(WriteJournalTest, ACopysTakeBackGivesBackWhatTheCopyChanged) {
  const auto file = [](std::uint8_t blob, std::uint32_t mode) {
    return TreeItem{"f", TreeItemTarget(TreeItemTarget::Blob{oid(blob)}), 1, mode, TreeItemKind::File};
  };
  backend_->blobs[oid(0x41)] = Bytes{'o'};  // what the file held before the copy
  const sdk::CommitId copied = oid(0x31);
  const std::string mode_back = "mode f in " + display_text(backend_->next_change.change_id);
  struct Case {
    const char* name;
    std::optional<TreeItem> before;  // none: the copy made the file
    std::uint32_t mode;              // the copy's
    TreeItem now;
    std::vector<std::string> ops;
    bool warned;
  };
  const Case cases[] = {
      {"content and bits, untouched", file(0x41, 100644), 100755, file(0x31, 100755), {"modify f", mode_back}, false},
      {"content, a chmod since", file(0x41, 100644), 100644, file(0x31, 100755), {"modify f"}, false},
      {"content and bits, a chmod since", file(0x41, 100644), 100755, file(0x31, 100644), {"modify f"}, true},
      {"content and bits, a rewrite since", file(0x41, 100644), 100755, file(0x32, 100755), {mode_back}, true},
      {"bits, a rewrite since", file(0x31, 100644), 100755, file(0x32, 100755), {mode_back}, false},
      {"made, untouched", std::nullopt, 100644, file(0x31, 100644), {"delete f"}, false},
      {"made, a chmod since", std::nullopt, 100644, file(0x31, 100755), {}, true},
  };
  std::uint8_t root = 0xb0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A root tree of its own: the data layer keeps the listings it read.
    backend_->commit_trees[backend_->next_snapshot] = oid(++root);
    backend_->trees[oid(root)] = {c.now};
    const std::size_t sent = backend_->ops().size();
    capture_->clear();
    std::vector<Copied> back;
    back.push_back(Copied{0, RepoContext{"acme", "web", "f"}, c.before, copied, c.mode});
    run_awaitable(journal_->take_back_copies(std::move(back)));
    const std::vector<std::string> ops = backend_->ops();
    EXPECT_EQ(std::vector<std::string>(ops.begin() + static_cast<std::ptrdiff_t>(sent), ops.end()), c.ops);
    EXPECT_EQ(!warned("path").empty(), c.warned);
    EXPECT_EQ(journal_->unsettled_count("acme", "web"), 0u);
  }
}

// A write that sent nothing had no effect: it rejects without saying the
// service did not confirm it, and nothing is kept to take back. So does one
// whose op the client held back from a service found silent.
TEST_F(WriteJournalTest, AWriteThatSentNothingHadNoEffect) {
  stored("a", oid(0x31));
  {
    WriteSite s = site();
    const LlError cause(
        DataError(failure("snapshot", Code::Unavailable, std::string("lost; ") + std::string(sdk::kUnconfirmed))));
    const std::string text = display_text(run_awaitable(journal_->abandon(s, cause, /*last_op_alone=*/false)));
    EXPECT_EQ(text.find(sdk::kUnconfirmed), std::string::npos) << text;
    EXPECT_EQ(text.find(kTakenBackLater), std::string::npos) << text;
  }
  {
    WriteSite s = site();
    s.journal.push_back(made("a", oid(0x31)));
    const LlError cause(DataError(silence(
        "create_file", fmt::format("{} to ListTree within 20s; {}", sdk::kNoAnswer, sdk::kNotSent))));
    const std::string text = display_text(run_awaitable(journal_->abandon(s, cause)));
    EXPECT_EQ(text.find(sdk::kUnconfirmed), std::string::npos) << text;
    EXPECT_EQ(text.find(kTakenBackLater), std::string::npos) << text;
  }
  EXPECT_TRUE(backend_->ops().empty());
  EXPECT_EQ(journal_->unsettled_count("acme", "web"), 0u);
}

// An unsettled write is taken back into a change a bookmark's history shows
// continuing its own, not into one this instance made but never switched
// to; the records name changes in their letters and the write by its path.
TEST_F(WriteJournalTest, ATakeBackSkipsAChangeThisInstanceNeverSwitchedTo) {
  const sdk::ChangeId own = backend_->next_change.change_id;
  const sdk::ChangeId stray = cid(0x81);
  const sdk::ChangeId next = cid(0x82);
  const sdk::CommitId closed = oid(0x91);  // the own change's snapshot, their parent
  for (const sdk::ChangeId& c : {stray, next}) {
    sdk::ChangeDetails d;
    sdk::write_commit_id(closed, *d.change.mutable_current_commit()->add_parent_oids());
    backend_->changes[c] = d;
  }
  backend_->bookmarks = {"main"};
  backend_->revs = [](const sdk::Rev&) { return std::make_pair(cid(0x82), oid(0x92)); };
  backend_->histories[oid(0x92)] = {stray, next, own};
  backend_->histories[closed] = {own};
  journal_->disown("acme", "web", stray);
  {
    WriteSite s = site();
    s.path = "dir/a";
    s.journal.push_back(journal_->only_own("acme", "web", {}, WriteJournal::take_back_mode("dir/a", 100644)));
    LlError cause(DataError(silence("snapshot", std::string(sdk::kNoAnswer) + " to SnapshotChange within 20s")));
    (void)run_awaitable(journal_->abandon(s, std::move(cause), /*last_op_alone=*/false));
  }
  WriteSite settling = site();
  auto settled = run_awaitable(journal_->settle_unsettled(settling));
  ASSERT_TRUE(settled.has_value()) << display_text(settled.error());
  EXPECT_EQ(backend_->ops(), (std::vector<std::string>{"mode dir/a in " + display_text(own),
                                                       "mode dir/a in " + display_text(next)}));
  bool named = false;
  for (const auto& e : capture_->events_for(kLlTarget)) {
    if (e.message != "a write was taken back in the change that continues its own") continue;
    for (const auto& f : e.fields) {
      if (f.name == "change") {
        EXPECT_EQ(text_of(f.value), display_text(next));
      }
      if (f.name == "write") {
        EXPECT_EQ(text_of(f.value), "acme/web/dir/a");
      }
    }
    named = true;
  }
  EXPECT_TRUE(named);
}

// A write left unsettled on a change that still names the commit it had
// before the write: no snapshot holds the write, so no change continues
// one, and the take-back reads no bookmark; once the change names another
// commit, the continuing change a bookmark shows gets the take-back too.
TEST_F(WriteJournalTest, ATakeBackLooksForContinuingChangesOnlyAfterASnapshot) {
  const sdk::ChangeId own = backend_->next_change.change_id;
  const sdk::ChangeId next = cid(0x82);
  const sdk::CommitId base = oid(0x90);
  const sdk::CommitId closed = oid(0x91);  // a snapshot of the own change, the next one's parent
  sdk::ChangeDetails continuing;
  sdk::write_commit_id(closed, *continuing.change.mutable_current_commit()->add_parent_oids());
  backend_->changes[next] = continuing;
  backend_->bookmarks = {"main"};
  backend_->revs = [](const sdk::Rev&) { return std::make_pair(cid(0x82), oid(0x92)); };
  backend_->histories[oid(0x92)] = {next, own};
  backend_->histories[closed] = {own};
  for (const bool snapshotted : {false, true}) {
    SCOPED_TRACE(snapshotted ? "a snapshot since" : "no snapshot since");
    sdk::ChangeDetails now;
    sdk::write_commit_id(snapshotted ? closed : base, *now.change.mutable_current_commit()->mutable_oid());
    backend_->changes[own] = now;
    const std::size_t before = backend_->ops().size();
    const int listed = backend_->count("list_bookmarks");
    {
      WriteSite s = site();
      s.path = "dir/a";
      s.base_commit = base;
      s.journal.push_back(journal_->only_own("acme", "web", {}, WriteJournal::take_back_mode("dir/a", 100644)));
      LlError cause(DataError(silence("snapshot", std::string(sdk::kNoAnswer) + " to SnapshotChange within 20s")));
      (void)run_awaitable(journal_->abandon(s, std::move(cause), /*last_op_alone=*/false));
    }
    WriteSite settling = site();
    auto settled = run_awaitable(journal_->settle_unsettled(settling));
    ASSERT_TRUE(settled.has_value()) << display_text(settled.error());
    const std::vector<std::string> ops = backend_->ops();
    std::vector<std::string> expected{"mode dir/a in " + display_text(own)};
    if (snapshotted) expected.push_back("mode dir/a in " + display_text(next));
    EXPECT_EQ(std::vector<std::string>(ops.begin() + static_cast<std::ptrdiff_t>(before), ops.end()), expected);
    EXPECT_EQ(backend_->count("list_bookmarks") > listed, snapshotted);
  }
}

}  // namespace
}  // namespace vorn::core::testing
