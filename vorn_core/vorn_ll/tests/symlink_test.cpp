// Symlink creation in the inode layer against the fake service, compared
// with symlink(2), readlink(2) and lstat(2) on a real directory.
#include "vorn_core/vorn_ll/vorn_ll.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vorn_core/vorn_ll/tests/name_ops_test_support.hpp"

namespace vorn::core::testing {
namespace {

using Strings = std::vector<std::string>;

// Runs the layer's symlink and readlink calls to completion on the test thread.
class SymlinkTest : public NameOpsTest {
 protected:
  Result<std::pair<InodeRef, InodeAttr>, LlError> symlink(std::uint64_t parent, std::string name, std::string target) {
    return run_awaitable(ll_->symlink(parent, std::move(name), std::move(target)));
  }
  // A failed readlink is recorded as a test failure and returns "", so the caller's comparison
  // still runs and reports.
  std::string readlink(std::uint64_t ino) {
    auto target = run_awaitable(ll_->readlink(ino));
    EXPECT_TRUE(target.has_value()) << display_text(target.error());
    return target ? text_of_bytes(*target) : "";
  }
};

// Each link is made both through the inode layer and with symlink(2) in a scratch directory. Its
// attributes and target are then compared with lstat and readlink on the real link.
TEST_F(SymlinkTest, TrackedLinksAreOneSetSymlinkEachThenASnapshotAndMatchPosix) {
  start({{"a.txt", "A"}, {"d/x", "x"}});
  const std::uint64_t root = at("");
  const std::uint64_t d = at("d");
  platform::testing::ScratchDir disk("vorn-symlink-posix");
  std::filesystem::create_directories(disk.path() / "d");

  struct Case {
    std::uint64_t dir;
    std::string dir_path, name, target;
  };
  // The cases cover a plain relative target, one climbing to the parent, an absolute one, a
  // dangling one, and non-ASCII bytes.
  const Case cases[] = {
      {root, "", "l", "a.txt"},        {d, "d", "up", "../x"},  {root, "", "abs", "/o/r/elsewhere"},
      {root, "", "dangling", "nope"},  {d, "d", "wide", "\xc3\xbc/\xe2\x82\xac"},
  };
  Strings expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The root's path is empty, so links in the root get no leading slash, for example "l" rather
    // than "/l".
    const std::string path = c.dir_path.empty() ? c.name : c.dir_path + "/" + c.name;
    auto made = symlink(c.dir, c.name, c.target);
    ASSERT_TRUE(made.has_value()) << display_text(made.error());
    // Each tracked link is expected to give exactly one set_symlink write followed by one
    // snapshot, in case order.
    expected.push_back("set_symlink " + path + " -> " + c.target);
    expected.push_back("snapshot");

    const auto real = disk.path() / path;
    ASSERT_EQ(::symlink(c.target.c_str(), real.c_str()), 0);
    struct stat st {};
    ASSERT_EQ(::lstat(real.c_str(), &st), 0);
    const InodeAttr& attr = made->second;
    EXPECT_EQ(attr.itype, InodeType::Symlink);
    // For a symlink, lstat's st_size is the byte length of the target, so this checks the size
    // against the real filesystem.
    EXPECT_EQ(attr.size, static_cast<std::uint64_t>(st.st_size));
    // Mode bits are masked to the permission part and must match what the platform reports for a
    // real link, which this test also requires to be 0777.
    EXPECT_EQ(attr.perm, st.st_mode & 07777);
    EXPECT_EQ(attr.perm, 0777);
    EXPECT_EQ(attr.addr, made->first.addr());
    EXPECT_EQ(bound(c.dir, c.name), attr.addr);
    EXPECT_EQ(readlink(attr.addr), std::filesystem::read_symlink(real).string());
    // Stored as the blob the service made of the target.
    const std::optional<InodeEntry> link = peer(ll_).table().entry(attr.addr);
    const auto* stored = link->backing.get_if<InodeBacking::Stored>();
    ASSERT_NE(stored, nullptr);
    EXPECT_NE(stored->object.get_if<StoredObject::Blob>(), nullptr);
  }
  EXPECT_EQ(writes(), expected);
  // The committed tree has to match the scratch directory. The two starting files were never
  // written to disk, so they are added to the expected tree by hand.
  FlatTree want = on_disk(disk.path());
  want["a.txt"] = "file:A";
  want["d/x"] = "file:x";
  EXPECT_EQ(committed(), want);
}

TEST_F(SymlinkTest, IgnoredLinksStayLocalAlsoOnAReadOnlyMount) {
  start({{".gitignore", "*.log\n"}, {"t", "t"}}, AccessMode::ReadOnly);
  const std::uint64_t root = at("");
  ASSERT_TRUE(git_ignores("*.log\n", "x.log"));
  auto made = symlink(root, "x.log", "t");
  ASSERT_TRUE(made.has_value()) << display_text(made.error());
  // The size is 1, the byte length of the target "t".
  EXPECT_EQ(made->second.size, 1u);
  EXPECT_EQ(made->second.perm, 0777);
  EXPECT_EQ(readlink(made->second.addr), "t");
  // An ignored link lives only in the local (ephemeral) tree and in local contents, which is why a
  // read-only mount still allows it.
  auto node = peer(ll_).ephemeral().lookup_path("acme", "site", "x.log");
  ASSERT_TRUE(node);
  EXPECT_EQ(text_of_bytes(*node->read_link()), "t");
  EXPECT_EQ(*peer(ll_).local_contents().get(made->second.addr), "t");

  // "u" is not ignored, so on a read-only mount it is refused before any write or name binding
  // happens.
  ASSERT_FALSE(git_ignores("*.log\n", "u"));
  auto refused = symlink(root, "u", "t");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(display_text(refused.error()), "mount is read-only");
  EXPECT_EQ(writes(), Strings{});
  EXPECT_FALSE(bound(root, "u").has_value());
}

TEST_F(SymlinkTest, AnExistingLocalNameIsReplacedByTheLink) {
  start({{".gitignore", "*.log\n"}});
  const std::uint64_t root = at("");
  auto file = peer(ll_).ephemeral().new_file(bytes_of_text("was a file"), 0644);
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(peer(ll_).ephemeral().repo_root("acme", "site")->insert_child("x.log", *file).has_value());
  auto made = symlink(root, "x.log", "elsewhere");
  ASSERT_TRUE(made.has_value()) << display_text(made.error());
  auto entry = peer(ll_).ephemeral().repo_root("acme", "site")->lookup("x.log");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->kind, InodeType::Symlink);
  // The size is 9, the byte length of "elsewhere": the entry is now the link, not the earlier
  // file.
  EXPECT_EQ(entry->size, 9u);
}

TEST_F(SymlinkTest, ParentChecks) {
  start({{"d/x", "x"}});
  const std::uint64_t root = at("");
  const std::uint64_t d = at("d");
  // Address 1 and the org directory both lie above any repository, so a link cannot be made there.
  for (std::uint64_t parent : {std::uint64_t{1}, kOrg}) {
    auto made = symlink(parent, "l", "t");
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(display_text(made.error()), "inode " + std::to_string(parent) + " is outside any repo interior");
  }
  // Forgetting "d" detaches its inode, so the address held in `d` is now stale.
  peer(ll_).inodes().forget_child(root, "d");
  auto stale = symlink(d, "l", "t");
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(display_text(stale.error()), "inode " + std::to_string(d) + " is stale (detached)");
  // None of the refused calls reached the service.
  EXPECT_EQ(writes(), Strings{});
}

}  // namespace
}  // namespace vorn::core::testing
