// Unlink in the inode layer against the fake service.
#include "vorn_core/vorn_ll/vorn_ll.hpp"

#include <gtest/gtest.h>

#include "platform/base/tests/eventually.hpp"
#include "vorn_core/vorn_ll/tests/name_ops_test_support.hpp"

namespace vorn::core::testing {
namespace {

using platform::testing::eventually;
using Strings = std::vector<std::string>;

class UnlinkTest : public NameOpsTest {
 protected:
  Result<void, LlError> unlink(std::uint64_t parent, std::string name) {
    return run_awaitable(ll_->unlink(parent, std::move(name)));
  }
  // ASSERT_TRUE inside a void helper returns only from the helper, so a test that calls it keeps
  // running after a refused removal; the failure shows the error's display text.
  void must_unlink(std::uint64_t parent, std::string name) {
    auto removed = unlink(parent, std::move(name));
    ASSERT_TRUE(removed.has_value()) << display_text(removed.error());
  }
  // True only when the write-buffer store holds state for the inode and that state records a
  // started flush; an inode with no state reads as false.
  bool upload_started(std::uint64_t ino) {
    auto state = peer(ll_).file_wal()->state(ino);
    return state && state->flush_started;
  }
};

// Each removal sends one delete_path followed by one snapshot, in call order. A child of the root
// goes as its bare name, and a child of d goes as the joined path d/x.
TEST_F(UnlinkTest, DeletesSendBareRootNamesOrJoinedPathsEachFollowedByASnapshot) {
  start({{"a", "A"}, {"d/x", "x"}, {"d/y", "y"}});
  const std::uint64_t root = at("");
  const std::uint64_t d = at("d");
  const std::uint64_t a = at("a");
  // Read before either removal, so the later EXPECT_GT shows that unlinking d/x moved d's mtime
  // forward.
  const SystemTime before = peer(ll_).table().entry(d)->mtime;
  must_unlink(root, "a");
  must_unlink(d, "x");
  EXPECT_EQ(writes(), (Strings{"delete_path a", "snapshot", "delete_path d/x", "snapshot"}));
  EXPECT_EQ(committed(), (FlatTree{{"d/y", "file:y"}}));
  EXPECT_GT(peer(ll_).table().entry(d)->mtime, before);

  // The name is forgotten: it is gone, and made again it gets a new number.
  EXPECT_FALSE(bound(root, "a").has_value());
  auto gone = run_awaitable(ll_->lookup(root, "a"));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(display_text(gone.error()), "'a' not found in inode " + std::to_string(root));
  // Making the name again under the same parent must bind a fresh number, so the old number a is
  // never handed back for it.
  auto again = run_awaitable(ll_->create_file(root, "a", 0644));
  ASSERT_TRUE(again.has_value()) << display_text(again.error());
  EXPECT_NE(again->attr.addr, a);
}

// Data written since the last flush is dropped along with the file. Only the delete and its
// snapshot reach the service, and the store keeps no state for f afterwards.
TEST_F(UnlinkTest, UnflushedWritesAreDiscardedNotUploaded) {
  start({{"f", "old"}, {"g", "g"}});
  const std::uint64_t f = at("f");
  // Buffers new bytes for f with no fsync, so none of them have been uploaded when the unlink
  // runs.
  write(f, 0, "never stored");
  must_unlink(at(""), "f");
  EXPECT_EQ(writes(), (Strings{"delete_path f", "snapshot"}));
  EXPECT_FALSE(peer(ll_).file_wal()->state(f).has_value());
  EXPECT_EQ(committed(), (FlatTree{{"g", "file:g"}}));
}

// With the service refusing ApplyOps, the unlink fails as a DataError. The binding, the inode
// number, the dirty buffer and the committed tree all stay as they were.
TEST_F(UnlinkTest, AFailedDeletionKeepsTheNameItsNumberAndItsBuffer) {
  start({{"f", "old"}});
  const std::uint64_t root = at("");
  const std::uint64_t f = at("f");
  write(f, 0, "kept");
  // The fake service answers ApplyOps with code 9 and this message.
  svc_->plan({{"method", "ApplyOps"}, {"code", 9}, {"message", "no deletes today"}});
  auto removed = unlink(root, "f");
  ASSERT_FALSE(removed.has_value());
  ASSERT_NE(removed.error().get_if<DataError>(), nullptr) << display_text(removed.error());
  EXPECT_EQ(bound(root, "f"), f);
  EXPECT_TRUE(peer(ll_).file_wal()->state(f)->dirty);
  EXPECT_EQ(at("f"), f);
  EXPECT_EQ(committed(), (FlatTree{{"f", "file:old"}}));
}

// Names matched by the ignore rules are removed locally even on a read-only mount, and nothing
// reaches the service. Names that are not ignored are refused as read-only.
TEST_F(UnlinkTest, IgnoredNamesNeverReachTheServiceAlsoOnAReadOnlyMount) {
  const std::string rules = "*.log\nbuild/\n";
  start({{".gitignore", rules}, {"t.txt", "t"}, {"build/o", "o"}}, AccessMode::ReadOnly);
  const std::uint64_t root = at("");
  auto node = peer(ll_).ephemeral().new_file(bytes_of_text("log"), 0644);
  ASSERT_TRUE(node.has_value());
  // x.log exists only in the ephemeral heap, as a child of the root of the acme/site repository,
  // so removing it needs no service call.
  ASSERT_TRUE(peer(ll_).ephemeral().repo_root("acme", "site")->insert_child("x.log", *node).has_value());
  const std::uint64_t x = at("x.log");

  // A directory-only rule does not match: the name is tested as a file, as git does.
  for (const std::string name : {"x.log", "missing.log", "t.txt", "build"}) {
    SCOPED_TRACE(name);
    // The expected outcome is computed from the same rules. missing.log is ignored although
    // nothing is bound under that name, so its unlink must still succeed.
    const bool ignored = git_ignores(rules, name);
    auto removed = unlink(root, name);
    if (ignored) {
      ASSERT_TRUE(removed.has_value()) << display_text(removed.error());
      EXPECT_FALSE(peer(ll_).ephemeral().lookup_path("acme", "site", name));
      EXPECT_FALSE(bound(root, name).has_value());
    } else {
      ASSERT_FALSE(removed.has_value());
      EXPECT_EQ(display_text(removed.error()), "mount is read-only");
    }
  }
  // No name from the loop produced a write, and t.txt, whose unlink was refused, is still bound.
  EXPECT_EQ(writes(), Strings{});
  EXPECT_NE(at("t.txt"), 0u);
  EXPECT_NE(x, 0u);
}

// Parents that are not inside a repository, inode 1 and kOrg, are refused by the same check. A
// detached directory is refused as stale. None of these sends a write.
TEST_F(UnlinkTest, ParentChecks) {
  start({{"d/x", "x"}});
  const std::uint64_t root = at("");
  const std::uint64_t d = at("d");
  for (std::uint64_t parent : {std::uint64_t{1}, kOrg}) {
    auto removed = unlink(parent, "x");
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(display_text(removed.error()), "inode " + std::to_string(parent) + " is outside any repo interior");
  }
  // Dropping d's binding under the root leaves d's entry detached, so the next unlink under d
  // reports the inode as stale.
  peer(ll_).inodes().forget_child(root, "d");
  auto stale = unlink(d, "x");
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(display_text(stale.error()), "inode " + std::to_string(d) + " is stale (detached)");
  EXPECT_EQ(writes(), Strings{});
}

// An fsync of f is already uploading when the unlink comes. The unlink waits for it, so the
// upload's modify_file and snapshot land first and the delete follows, leaving only g committed.
TEST_F(UnlinkTest, AnUploadInFlightIsWaitedForSoTheFileStaysRemoved) {
  start({{"f", "old"}, {"g", "g"}});
  const std::uint64_t root = at("");
  const std::uint64_t f = at("f");
  write(f, 0, "uploading");
  // The 300 ms delay keeps the upload at the service long enough for the unlink to begin while it
  // is still in flight.
  svc_->plan({{"method", "ApplyOps"}, {"delay_ms", 300}});
  auto sync = runtime_->spawn(peer(ll_).content().fsync(f));
  // The upload is at the service, holding the repository's write slot.
  ASSERT_TRUE(eventually([&] { return !writes().empty(); }));
  must_unlink(root, "f");
  auto synced = run_awaitable(sync.join());
  ASSERT_TRUE(synced.has_value());
  EXPECT_TRUE(synced->has_value());
  EXPECT_EQ(writes(), (Strings{"modify_file f", "snapshot", "delete_path f", "snapshot"}));
  EXPECT_EQ(committed(), (FlatTree{{"g", "file:g"}}));
}

TEST_F(UnlinkTest, AnUploadStartedDuringTheDeletionIsWaitedForAfterIt) {
  start({{"f", "old"}, {"g", "g"}});
  const std::uint64_t root = at("");
  const std::uint64_t f = at("f");
  write(f, 0, "late");
  // The deletion is held at the service while an upload of the file starts
  // and waits for the repository's write slot.
  svc_->plan({{"method", "ApplyOps"}, {"delay_ms", 60000}});
  // Spawned rather than run to completion, so the test thread can start the fsync while the delete
  // is held at the service.
  auto removal = runtime_->spawn(ll_->unlink(root, "f"));
  ASSERT_TRUE(eventually([&] { return !writes().empty(); }));
  auto sync = runtime_->spawn(peer(ll_).content().fsync(f));
  // Waits until the upload is recorded as started, so it is queued behind the delete before the
  // delete is released.
  ASSERT_TRUE(eventually([&] { return upload_started(f); }));
  // Lets the held ApplyOps answer, which lets the delete finish and frees the write slot for the
  // queued upload.
  svc_->release();
  auto removed = run_awaitable(removal.join());
  ASSERT_TRUE(removed.has_value());
  ASSERT_TRUE(removed->has_value()) << display_text(removed->error());
  auto synced = run_awaitable(sync.join());
  ASSERT_TRUE(synced.has_value());
  // The late upload found its file unlinked once it held the write slot:
  // refused before it reached the service, and nothing came back.
  ASSERT_FALSE(synced->has_value());
  EXPECT_EQ(display_text(synced->error()), fmt::format("inode {} is stale (detached)", f));
  EXPECT_EQ(writes(), (Strings{"delete_path f", "snapshot"}));
  EXPECT_EQ(committed(), (FlatTree{{"g", "file:g"}}));
  // The refused upload leaves no buffer state behind for f.
  EXPECT_FALSE(peer(ll_).file_wal()->state(f).has_value());
}

}  // namespace
}  // namespace vorn::core::testing
