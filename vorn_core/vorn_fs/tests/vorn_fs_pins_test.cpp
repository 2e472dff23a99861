// VornFs construction, its pin map and the notifier that drops pins from it.
#include "vorn_core/vorn_fs/vorn_fs.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "vorn_core/vorn_fs/tests/vorn_fs_test_support.hpp"

namespace vorn::core::testing {
namespace {

using platform::debug::display_text;

class PinsTest : public FsFixture {
 protected:
  // A directory entry under the organisation, unpinned (as a lookup would
  // leave it once its caller let go).
  std::uint64_t add_dir(std::uint64_t parent, const std::string& name) {
    const std::uint64_t addr = peer(fs_->ll()).table().bind_addr(parent, name);
    InodeEntry e;
    e.parent = parent;
    e.addr = addr;
    e.itype = InodeType::Directory;
    e.name = name;
    e.backing = InodeBacking::Stored{StoredObject::Tree{oid(0x10)}};
    peer(fs_->ll()).table().entry_slot(addr).emplace(std::move(e));
    return addr;
  }
};

TEST_F(PinsTest, TheRootStaysPinnedForTheObjectsLife) {
  build();
  EXPECT_EQ(refcount(kRootIno), 1u);
  std::weak_ptr<VornLL> ll = fs_->ll();
  fs_.reset();
  EXPECT_TRUE(ll.expired());  // the path layer was the inode layer's only holder
}

TEST_F(PinsTest, TheMapKeepsOnePinPerInode) {
  build();
  const std::uint64_t d = add_dir(2, "site");
  fs_->retain_inode(fs_->ll()->acquire_inode(d));
  fs_->retain_inode(fs_->ll()->acquire_inode(d));
  fs_->retain_inode(fs_->ll()->acquire_inode(kRootIno));
  EXPECT_EQ(refcount(d), 1u);
  EXPECT_EQ(refcount(kRootIno), 2u);  // root_ref and the map's
  EXPECT_EQ(fs_->pins().size(), 2u);

  // A pin of a number without an entry counts nothing and is not kept.
  fs_->retain_inode(fs_->ll()->acquire_inode(999));
  EXPECT_FALSE(fs_->pins().contains(999));
}

TEST_F(PinsTest, TheNotifierReleasesPinsOfInvalidatedAndForgottenInodes) {
  build();
  const std::uint64_t a = add_dir(2, "a");
  const std::uint64_t b = add_dir(2, "b");
  fs_->retain_inode(fs_->ll()->acquire_inode(a));
  fs_->retain_inode(fs_->ll()->acquire_inode(b));
  const std::shared_ptr<KernelCacheNotifier>& notifier = peer(fs_->ll()).notifier();
  ASSERT_NE(notifier, nullptr);

  // An entry target leaves the map alone.
  notifier->invalidate(InvalidationTarget::Entry{"a", 2});
  EXPECT_TRUE(fs_->pins().contains(a));
  EXPECT_EQ(refcount(a), 1u);

  // An inode that stays keeps its pin: only its cached state changed.
  notifier->invalidate(InvalidationTarget::Inode{a});
  EXPECT_TRUE(fs_->pins().contains(a));
  EXPECT_EQ(refcount(a), 1u);

  // Once detached, the last pin goes, and with it the (ordinary) entry.
  peer(fs_->ll()).table().entry_slot(a).value().detached = true;
  notifier->invalidate(InvalidationTarget::Inode{a});
  EXPECT_FALSE(fs_->pins().contains(a));
  EXPECT_FALSE(peer(fs_->ll()).table().entry(a).has_value());

  // Forgetting through the inode layer reaches the map before the entry is
  // looked at, so the entry is removed, not detached.
  peer(fs_->ll()).inodes().forget_child(2, "b");
  EXPECT_FALSE(fs_->pins().contains(b));
  EXPECT_FALSE(peer(fs_->ll()).table().entry(b).has_value());

  // Nothing to drop for numbers the map does not hold, nor for remote changes.
  notifier->forget_inode(12345);
  notifier->remote_repo_changed("acme", "site", {FileChange{"x"}});
  EXPECT_EQ(fs_->pins().size(), 0u);
}

// A remote edit tells of the directories it kept; a reader holding a file
// below them must still find its way up to the repository.
TEST_F(PinsTest, AFileHeldBelowInvalidatedDirectoriesStillReads) {
  ASSERT_TRUE(start({{"d/f.txt", "inside\n"}}));
  auto held = run_awaitable(fs_->resolve("/acme/site/d/f.txt"));
  ASSERT_TRUE(held.has_value()) << display_text(held.error());
  auto root = run_awaitable(fs_->resolve("/acme/site"));
  auto dir = run_awaitable(fs_->resolve("/acme/site/d"));
  ASSERT_TRUE(root.has_value() && dir.has_value());
  const std::uint64_t root_addr = root->pin.addr();
  const std::uint64_t dir_addr = dir->pin.addr();
  root->pin.reset();
  dir->pin.reset();

  for (std::uint64_t kept : {root_addr, dir_addr})
    peer(fs_->ll()).notifier()->invalidate(InvalidationTarget::Inode{kept});
  for (std::uint64_t kept : {root_addr, dir_addr}) EXPECT_TRUE(peer(fs_->ll()).table().entry(kept).has_value()) << kept;
  auto read = run_awaitable(fs_->ll()->read(held->pin.addr(), 0, 64));
  ASSERT_TRUE(read.has_value()) << display_text(read.error());
  EXPECT_EQ(std::string(read->begin(), read->end()), "inside\n");
}

TEST_F(PinsTest, AFailedInodeLayerFailsTheConstruction) {
  std::ofstream(tmp_.path() / "file") << "x";
  VornFsConfig cfg = config();
  cfg.wal.dir = tmp_.path() / "file" / "wal";  // below a regular file
  auto built = create(std::move(cfg));
  ASSERT_FALSE(built.has_value());
  ASSERT_NE(built.error().get_if<LlError>(), nullptr);
  EXPECT_EQ(display_text(built.error()), "system error: Not a directory (os error 20)");
}

}  // namespace
}  // namespace vorn::core::testing
