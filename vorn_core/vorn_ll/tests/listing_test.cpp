// Directory listings and symlink targets over the fake backend.
#include "vorn_core/vorn_ll/vorn_ll.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "vorn_core/vorn_ll/tests/lookup_test_support.hpp"

namespace vorn::core::testing {
namespace {

namespace trace = platform::trace;

// Fixture over the fake organisations and repositories. The helpers wrap `readdir` so tests can
// compare listings by name.
class ListingTest : public TreeFixture {
 protected:
  // On failure this records a non-fatal test failure and returns an empty listing, so the test can
  // continue.
  DirListing list(std::uint64_t dir) {
    auto r = run_awaitable(ll_->readdir(dir));
    EXPECT_TRUE(r.has_value()) << display_text(r.error());
    return r ? std::move(*r) : DirListing{};
  }
  static std::vector<std::string> names(const DirListing& l) {
    std::vector<std::string> out;
    for (const DirEntry& e : l.entries) out.push_back(e.name);
    return out;
  }
  // The returned pointer points into `l`. It is valid only while that listing lives.
  const DirEntry* find(const DirListing& l, std::string_view name) {
    for (const DirEntry& e : l.entries)
      if (e.name == name) return &e;
    return nullptr;
  }
};

// The root lists each configured organisation once. The multiset comparison catches duplicates.
// Each listed attribute must equal the attribute of the organisation's own entry.
TEST_F(ListingTest, TheRootListsEachOrganisationWithItsInodesAttributes) {
  build_ll({org_config("acme"), org_config("beta")});
  DirListing l = list(kRootIno);
  const std::vector<std::string> listed = names(l);
  EXPECT_EQ(std::multiset<std::string>(listed.begin(), listed.end()), (std::multiset<std::string>{"acme", "beta"}));
  for (const DirEntry& e : l.entries) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.attr, InodeAttr::of(*peer(ll_).table().entry(*peer(ll_).table().org_number(e.name))));
  }
  EXPECT_EQ(l.dir, kRootIno);
}

// A configured selection is listed as is, sorted, including names the service lacks, and is served
// with no request. Without a selection, the service's repositories are listed.
TEST_F(ListingTest, AnOrganisationListsItsSelectionElseTheServicesRepositories) {
  build_ll({org_config("acme", "key", std::set<std::string>{"site", "ghost"})});
  DirListing selected = list(kAcme);
  EXPECT_EQ(names(selected), (std::vector<std::string>{"ghost", "site"})) << "the selection, known or not";
  EXPECT_EQ(lists_, 0) << "no request for a selection";

  // The layer is rebuilt with the default configuration, which has no selection, so the next
  // listing asks the service.
  ll_.reset();
  build_ll();
  DirListing all = list(kAcme);
  EXPECT_EQ(names(all), (std::vector<std::string>{"site", "web"}));
  for (const DirEntry& e : all.entries) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.attr.parent, std::optional<std::uint64_t>(kAcme));
    EXPECT_EQ(e.attr.itype, InodeType::Directory);
    EXPECT_EQ(e.attr.perm, 0755);
    EXPECT_EQ(e.attr.size, 0u);
    // Each listed repository is bound under the organisation, and a later lookup returns the same
    // number.
    EXPECT_EQ(e.attr.addr, *peer(ll_).table().bound_addr(kAcme, e.name));
  }
  auto [site, site_attr] = must_lookup(kAcme, "site");
  EXPECT_EQ(site.addr(), find(all, "site")->attr.addr);

  // The next list request fails with a 503 error, which comes back as a `DataError`.
  list_failure_ = sdk::SdkError(sdk::RestError(sdk::RestError::ServerError{503, "{}"}));
  now_ += std::chrono::seconds(301);  // the cached listing is stale
  auto failed = run_awaitable(ll_->readdir(kAcme));
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().get_if<DataError>(), nullptr) << display_text(failed.error());
}

// A repository directory lists its tree's items, then the local nodes the tree lacks. A tree name
// wins over a local node with the same name.
TEST_F(ListingTest, ARepositoryDirectoryListsItsTreeThenItsLocalNodesOnce) {
  build_ll();
  auto [root, root_attr] = must_lookup(kAcme, "site");
  add_local_file("", "local.txt", "12345", 0600);
  add_local_file("", "a.txt", "shadowed", 0600);  // the tree's a.txt wins
  ASSERT_TRUE(peer(ll_).places().ensure_ephemeral_parents("acme", "site", "made").has_value());

  // The number of a name looked up before the listing is the listing's.
  auto [a, a_attr] = must_lookup(root.addr(), "a.txt");
  {
    auto e = peer(ll_).table().entry_slot(a.addr());
    // The slot is scoped so it is released before listing. The listing must still report the
    // tree's 3 bytes, not 99.
    e.value().size = 99;  // local writes: the listing still shows the tree's size
  }
  capture_->clear();
  DirListing l = list(root.addr());
  // Tree order, then the local nodes the tree lacks (in the heap's order).
  std::vector<std::string> listed = names(l);
  // 8 usable tree names plus the 2 local nodes. "a.txt" appears once, and the five unusable names
  // are skipped.
  ASSERT_EQ(listed.size(), 10u);
  EXPECT_EQ(std::vector<std::string>(listed.begin(), listed.begin() + 8),
            (std::vector<std::string>{".gitignore", "a.txt", "debug.log", "docs", "link", "odd", "run.sh", "sub"}));
  EXPECT_EQ(std::set<std::string>(listed.begin() + 8, listed.end()), (std::set<std::string>{"local.txt", "made"}));
  EXPECT_EQ(events_at(trace::Level::Warn).size(), 5u) << "one per unusable name";
  const DirEntry* ae = find(l, "a.txt");
  EXPECT_EQ(ae->attr.addr, a.addr());
  EXPECT_EQ(ae->attr.size, 3u);
  // Tree items take the repository root's mtime.
  EXPECT_EQ(ae->attr.mtime, root_attr.mtime);
  const DirEntry* local = find(l, "local.txt");
  EXPECT_EQ(local->attr.size, 5u);
  EXPECT_EQ(local->attr.perm, 0600);
  EXPECT_EQ(local->attr.itype, InodeType::File);
  EXPECT_EQ(find(l, "made")->attr.itype, InodeType::Directory);
  EXPECT_EQ(find(l, "link")->attr.perm, 0777);
  EXPECT_EQ(find(l, "sub")->attr.perm, 0755);
  EXPECT_FALSE(peer(ll_).table().entry(local->attr.addr).has_value()) << "a listing creates no entry";

  // The number of a name listed first is the lookup's.
  auto [lt, lt_attr] = must_lookup(root.addr(), "local.txt");
  EXPECT_EQ(lt.addr(), local->attr.addr);
  EXPECT_EQ(lt_attr, local->attr);

  DirListing again = list(root.addr());
  // Each listing gets its own handle, even when its content is the same.
  EXPECT_NE(again.fh, l.fh);
  EXPECT_EQ(ListingTest::names(again), names(l));
}

// Listings of an unchanged tree reuse the numbers an earlier one bound; each
// removal of a binding (forget, rename, unbind) must show in the next one.
TEST_F(ListingTest, RepeatedListingsReportTheNumbersTheNameIndexHolds) {
  build_ll();
  auto [root, root_attr] = must_lookup(kAcme, "site");
  // Each listed number must equal the name index's binding for that name.
  const auto numbers = [&](const DirListing& l) {
    std::map<std::string, std::uint64_t> out;
    for (const DirEntry& e : l.entries) {
      EXPECT_EQ(std::optional<std::uint64_t>(e.attr.addr), peer(ll_).table().bound_addr(root.addr(), e.name)) << e.name;
      out[e.name] = e.attr.addr;
    }
    return out;
  };
  const std::map<std::string, std::uint64_t> first = numbers(list(root.addr()));
  ASSERT_TRUE(first.contains("a.txt") && first.contains("run.sh") && first.contains("docs"));
  EXPECT_EQ(numbers(list(root.addr())), first);

  peer(ll_).inodes().forget_child(root.addr(), "a.txt");
  std::map<std::string, std::uint64_t> after = numbers(list(root.addr()));
  EXPECT_NE(after["a.txt"], first.at("a.txt"));
  // The old number moves to "elsewhere", so the tree's "run.sh" must be bound afresh.
  peer(ll_).table().rekey_child(root.addr(), "run.sh", root.addr(), "elsewhere");
  after = numbers(list(root.addr()));
  EXPECT_NE(after["run.sh"], first.at("run.sh"));
  EXPECT_EQ(peer(ll_).table().bound_addr(root.addr(), "elsewhere"), first.at("run.sh"));
  ASSERT_TRUE(peer(ll_).table().unbind({root.addr(), "docs"}).has_value());
  after = numbers(list(root.addr()));
  EXPECT_NE(after["docs"], first.at("docs"));
  EXPECT_EQ(after["debug.log"], first.at("debug.log")) << "bindings not removed keep their numbers";
  EXPECT_EQ(numbers(list(root.addr())), after);
}

// What a listing recorded outlives the directory's entry (it comes back under
// the same number), but never a removed binding below it.
TEST_F(ListingTest, ADirectoryListedAgainAfterItsEntryWentReportsTheNameIndexsNumbers) {
  site_->trees[kDocsTree].push_back(
      TreeItem{"c.md", TreeItemTarget(TreeItemTarget::Blob{oid(0x31)}), 0, 100644, TreeItemKind::File});
  build_ll();
  auto [root, root_attr] = must_lookup(kAcme, "site");
  auto [docs, docs_attr] = must_lookup(root.addr(), "docs");
  const std::uint64_t dir = docs.addr();
  const DirListing first = list(dir);
  ASSERT_NE(find(first, "b.md"), nullptr);
  ASSERT_NE(find(first, "c.md"), nullptr);
  // This is the last pin on docs, so its entry is evicted.
  docs.reset();
  ASSERT_FALSE(peer(ll_).table().entry(dir).has_value()) << "the directory's entry should go with its last pin";
  ASSERT_TRUE(peer(ll_).table().unbind({dir, "b.md"}).has_value());
  // The name index still binds "docs", so the lookup returns the old number.
  auto [again, again_attr] = must_lookup(root.addr(), "docs");
  ASSERT_EQ(again.addr(), dir);
  const DirListing second = list(dir);
  for (const DirEntry& e : second.entries)
    EXPECT_EQ(peer(ll_).table().bound_addr(dir, e.name), std::optional<std::uint64_t>(e.attr.addr)) << e.name;
  EXPECT_NE(find(second, "b.md")->attr.addr, find(first, "b.md")->attr.addr);
  EXPECT_EQ(find(second, "c.md")->attr.addr, find(first, "c.md")->attr.addr);
}

// A session's backend lists a path's current items under one tree id and
// caches nothing: a repeat listing whose items moved must still give each
// name its own number, not the one recorded for its position.
TEST_F(ListingTest, ItemsThatMovedUnderOneTreeIdKeepTheNumbersOfTheirNames) {
  site_->trees_cacheable = false;
  build_ll();
  auto [root, root_attr] = must_lookup(kAcme, "site");
  const DirListing before = list(root.addr());
  std::vector<TreeItem>& items = site_->trees[kRootTree];
  items.pop_back();  // the nameless item, which no listing shows
  // An item inserted at the front shifts every position by one. Any number recorded by position
  // would now be wrong.
  items.insert(items.begin(), TreeItem{"0new", TreeItemTarget(TreeItemTarget::Blob{oid(0x20)}), 3, 100644,
                                       TreeItemKind::File});
  const DirListing after = list(root.addr());
  // +1: the removed nameless item was never listed, and "0new" is listed.
  ASSERT_EQ(after.entries.size(), before.entries.size() + 1);
  for (const DirEntry& e : after.entries)
    EXPECT_EQ(peer(ll_).table().bound_addr(root.addr(), e.name), std::optional<std::uint64_t>(e.attr.addr)) << e.name;
}

// Local and ignored directories list their own nodes. A file lists nothing, and a missing number
// is an internal error.
TEST_F(ListingTest, LocalDirectoriesListTheirNodesAndFilesListNothing) {
  build_ll();
  auto [root, root_attr] = must_lookup(kAcme, "site");
  add_local_file("made", "n1", "1", 0644);
  add_local_file("build", "n2", "22", 0644);  // "build/" is ignored: an Ephemeral directory
  auto [made, made_attr] = must_lookup(root.addr(), "made");
  auto [build, build_attr] = must_lookup(root.addr(), "build");
  EXPECT_EQ(names(list(made.addr())), std::vector<std::string>{"n1"});
  EXPECT_EQ(names(list(build.addr())), std::vector<std::string>{"n2"});
  auto [a, a_attr] = must_lookup(root.addr(), "a.txt");
  // Listing a file succeeds with no entries rather than failing.
  EXPECT_TRUE(list(a.addr()).entries.empty());

  auto missing = run_awaitable(ll_->readdir(4242));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(starts_with(display_text(missing.error()), "internal vorn bug: itable lookup failed on active inode"));
}

// Symlink targets come back as raw bytes, including non-UTF-8 bytes and a NUL. The sources are a
// stored blob, an ephemeral node, or local contents for a Bare link.
TEST_F(ListingTest, SymlinkTargetsAreReturnedByteForByte) {
  const Bytes odd_target{'.', '.', '/', 0xff, 0xfe, 0x00, 'x'};
  site_->blobs[oid(0x22)] = odd_target;
  build_ll();
  auto [root, root_attr] = must_lookup(kAcme, "site");
  auto [link, link_attr] = must_lookup(root.addr(), "link");
  auto target = run_awaitable(ll_->readlink(link));
  ASSERT_TRUE(target.has_value()) << display_text(target.error());
  EXPECT_EQ(*target, odd_target);

  // A local link, and a link made through the backend (its target in memory).
  auto made = peer(ll_).ephemeral().new_symlink(bytes_of("somewhere/else"));
  ASSERT_TRUE(made.has_value());
  const std::uint64_t local = add(root.addr(), "loc", InodeType::Symlink, InodeBacking::Ephemeral{*made});
  EXPECT_EQ(outcome(run_awaitable(ll_->readlink(local))), outcome(bytes_of("somewhere/else")));
  const std::uint64_t bare = add(root.addr(), "bare", InodeType::Symlink, InodeBacking::Bare{});
  peer(ll_).local_contents().insert(bare, "t/x");
  EXPECT_EQ(outcome(run_awaitable(ll_->readlink(bare))), outcome(bytes_of("t/x")));
  // A Bare link with no local contents reads as an empty target.
  const std::uint64_t empty = add(root.addr(), "empty", InodeType::Symlink, InodeBacking::Bare{});
  EXPECT_EQ(outcome(run_awaitable(ll_->readlink(empty))), outcome(Bytes{}));

  struct Case {
    const char* what;
    std::uint64_t addr;
    const char* text;
  };
  auto dir_node = EphemeralNode::new_dir(0755);
  // A directory node given as a symlink's backing has no target, so readlink reports it as an
  // internal bug.
  const std::uint64_t not_a_link = add(root.addr(), "nal", InodeType::Symlink, InodeBacking::Ephemeral{dir_node});
  auto [a, a_attr] = must_lookup(root.addr(), "a.txt");
  // The count of blob reads before the error cases. It must not change.
  const int gets = site_->count("get_blob");
  for (const Case& c : {Case{"a file", a.addr(), "invalid argument: inode is not a symlink"},
                        Case{"a directory", root.addr(), "invalid argument: inode is not a symlink"},
                        Case{"a local node without a target", not_a_link,
                             "internal vorn bug: itable lookup failed on active inode (at "},
                        Case{"no entry", 4242, "internal vorn bug: itable lookup failed on active inode (at "}}) {
    SCOPED_TRACE(c.what);
    auto r = run_awaitable(ll_->readlink(c.addr));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(starts_with(display_text(r.error()), c.text)) << display_text(r.error());
  }
  EXPECT_EQ(site_->count("get_blob"), gets) << "nothing is read before the kind is checked";
}

}  // namespace
}  // namespace vorn::core::testing
