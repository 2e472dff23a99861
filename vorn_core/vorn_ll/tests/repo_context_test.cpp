/*
 * Tests the walk from an inode up its parent chain to a repository root, which yields the
 * organisation, repository and repository-relative path, and the helpers that share that walk and
 * its depth bound. The fixture builds the inode layer for two organisations, "acme" limited to
 * repository "web" and "beta" with an empty set, adds the "web" directory under acme's inode, and
 * installs a trace capture so tests can count the events a walk logs. Cases cover resolved paths,
 * walks that cannot reach a repository, the kMaxParentWalkDepth bound in every caller, remembered
 * ancestors after a removal or a move, repository mtimes, the mounted filter, ignore rules of a
 * parent directory, config lookups and creation of ephemeral parent directories.
 */
#include "vorn_core/vorn_ll/repo_context.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "platform/trace/capture_layer.hpp"
#include "vorn_core/vorn_ll/tests/vorn_ll_test_support.hpp"

namespace vorn::core::testing {
namespace {

using platform::debug::debug_text;
using platform::debug::display_text;
namespace trace = platform::trace;

// Inode number of the first configured organisation, "acme"; the tests expect it to give "inode 2
// is outside any repo interior" when walked, just as the root gives the same text for inode 1.
constexpr std::uint64_t kAcme = 2;

class RepoContextTest : public LlFixture {
 protected:
  // The capture is installed and cleared before the layer is built, and tests clear it again right
  // before the call whose events they count.
  void SetUp() override {
    capture_ = trace::install_test_capture();
    capture_->clear();
    // "beta" gets an empty allow-set, so none of its repositories is mounted, while "acme" mounts
    // only "web"; MountedRepositoryFilter relies on this.
    build_ll(
        {org_config("acme", "key", std::set<std::string>{"web"}), org_config("beta", "key", std::set<std::string>{})});
    repo_ = add_dir(kAcme, "web");
  }
  Result<RepoContext, LlError> walk(std::uint64_t addr) { return ll_->walk_to_repo_root(addr); }
  // A chain of `depth` directories below the repository root; the deepest.
  std::uint64_t chain(std::uint64_t depth) {
    std::uint64_t current = repo_;
    for (std::uint64_t i = 0; i < depth; ++i) current = add_dir(current, "d");
    return current;
  }

  std::shared_ptr<trace::CaptureLayer> capture_;
  std::uint64_t repo_ = 0;
};

TEST_F(RepoContextTest, PathsBelowTheRepositoryRoot) {
  const std::uint64_t a_file = add_file(repo_, "a");
  const std::uint64_t a_dir = add_dir(repo_, "a2");
  const std::uint64_t b = add_dir(a_dir, "b");
  const std::uint64_t c = add_file(b, "c");
  struct Case {
    std::uint64_t addr;
    RepoContext expected;
  };
  // Each case checks that three routes agree: walk_to_repo_root, repo_relative_path and
  // inode_repo's (org, repo) pair. The repository root itself has the empty path.
  for (const Case& k : {Case{repo_, {"acme", "web", ""}}, Case{a_file, {"acme", "web", "a"}},
                        Case{c, {"acme", "web", "a2/b/c"}}}) {
    SCOPED_TRACE(k.expected.path);
    auto ctx = walk(k.addr);
    ASSERT_TRUE(ctx.has_value()) << display_text(ctx.error());
    EXPECT_EQ(*ctx, k.expected);
    EXPECT_EQ(peer(ll_).places().repo_relative_path(k.addr), std::optional<RepoContext>(k.expected));
    auto pair = peer(ll_).places().inode_repo(k.addr);
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(*pair, std::make_pair(std::string("acme"), std::string("web")));
  }
}

TEST_F(RepoContextTest, WalksThatCannotReachARepository) {
  // Inode 9000 has no entry, so this file's chain breaks right above it.
  const std::uint64_t dangling = add_file(9000, "x");  // its parent has no entry
  struct Case {
    const char* what;
    std::uint64_t addr;
    std::string text;  // how the error's display text starts
  };
  // Only the prefix is compared, so whatever follows "(at " is left unchecked.
  const auto fault = [](std::string_view what) { return fmt::format("internal vorn bug: {} (at ", what); };
  // A chain cut above a pinned inode is a race with a removal or a reset,
  // and a walk from above every repository a caller's question: neither is
  // a broken invariant.
  for (const Case& c : {Case{"root", kRootIno, "inode 1 is outside any repo interior"},
                        Case{"organisation", kAcme, fmt::format("inode {} is outside any repo interior", kAcme)},
                        Case{"missing entry", 4242, fault("itable lookup failed on active inode")},
                        Case{"missing parent", dangling, fmt::format("inode {} is stale (detached)", dangling)}}) {
    SCOPED_TRACE(c.what);
    capture_->clear();
    auto ctx = walk(c.addr);
    ASSERT_FALSE(ctx.has_value());
    // rfind with position 0 is a starts-with test: it returns 0 only when the text begins the
    // message.
    EXPECT_EQ(display_text(ctx.error()).rfind(c.text, 0), 0u) << display_text(ctx.error());
    auto inode_repo = peer(ll_).places().inode_repo(c.addr);
    ASSERT_FALSE(inode_repo.has_value());
    EXPECT_EQ(display_text(inode_repo.error()).rfind(c.text, 0), 0u);
    // Outside any repository: none, without a walk or an event.
    EXPECT_EQ(peer(ll_).places().repo_relative_path(c.addr), std::nullopt);
    // This holds even for the "missing entry" case, whose error is an internal fault; that fault
    // is returned without logging an event.
    EXPECT_TRUE(capture_->events_for(kLlTarget).empty());
  }
}

TEST_F(RepoContextTest, DepthLimitOfTheParentWalk) {
  // kMaxParentWalkDepth - 1 directories below the repository root is the deepest chain that still
  // resolves.
  const std::uint64_t deepest_ok = chain(kMaxParentWalkDepth - 1);
  auto ok = walk(deepest_ok);
  ASSERT_TRUE(ok.has_value()) << display_text(ok.error());
  // Each "d" plus a separator, minus the last separator: for 3 levels, "d/d/d" has 2*3-1 = 5
  // characters.
  EXPECT_EQ(ok->path.size(), 2 * (kMaxParentWalkDepth - 1) - 1);  // "d/d/.../d"
  EXPECT_EQ(peer(ll_).table().repo_name_of(deepest_ok), std::optional<std::string>("web"));
  EXPECT_EQ(peer(ll_).table().org_name_of(deepest_ok), std::optional<std::string>("acme"));

  // One level more, kMaxParentWalkDepth directories below the root, crosses the bound.
  const std::uint64_t too_deep = add_dir(deepest_ok, "d");
  capture_->clear();
  auto failed = walk(too_deep);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(display_text(failed.error())
                .rfind(fmt::format("internal vorn bug: parent chain exceeded MAX_PARENT_WALK_DEPTH for inode {} (at ",
                                   too_deep),
                       0),
            0u)
      << display_text(failed.error());
  // Crossing the bound logs exactly one Error event, with the inode number as its "addr" field.
  auto errors = capture_->events_for(kLlTarget);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, trace::Level::Error);
  EXPECT_EQ(errors[0].message, "parent chain exceeded MAX_PARENT_WALK_DEPTH");
  EXPECT_EQ(debug_text(errors[0].fields), debug_text(std::vector<trace::Field>{trace::field("addr", too_deep)}));
  // The name helpers stop at the same limit.
  EXPECT_EQ(peer(ll_).table().repo_name_of(too_deep), std::nullopt);
  EXPECT_EQ(peer(ll_).table().org_name_of(too_deep), std::nullopt);
  EXPECT_EQ(peer(ll_).places().repo_relative_path(too_deep), std::nullopt);
}

TEST_F(RepoContextTest, EveryWalkUpTheParentsStopsAtTheOneBound) {
  // The deepest inode that resolves, and one level below it.
  const std::uint64_t at_limit = chain(kMaxParentWalkDepth - 1);
  const std::uint64_t past = add_dir(at_limit, "d");
  const std::string exceeded = "internal vorn bug: parent chain exceeded MAX_PARENT_WALK_DEPTH";
  struct Case {
    const char* caller;
    std::function<bool(std::uint64_t)> resolves;
  };
  const std::vector<Case> cases = {
      {"walk_to_repo_root", [&](std::uint64_t a) { return walk(a).has_value(); }},
      {"inode_repo", [&](std::uint64_t a) { return peer(ll_).places().inode_repo(a).has_value(); }},
      {"repo_relative_path", [&](std::uint64_t a) { return peer(ll_).places().repo_relative_path(a).has_value(); }},
      {"repo_name_of",
       [&](std::uint64_t a) { return peer(ll_).table().repo_name_of(a) == std::optional<std::string>("web"); }},
      {"org_name_of",
       [&](std::uint64_t a) { return peer(ll_).table().org_name_of(a) == std::optional<std::string>("acme"); }},
      // Past the walk the directories' trees are listed, which fails here
      // without a service: only the walk's own fault tells the two apart.
      {"update_path_oids",
       [&](std::uint64_t a) {
         // Listing trees after the walk fails here anyway, so a call counts as resolving unless
         // its error starts with the bound's own fault text.
         auto r = run_awaitable(peer(ll_).sites().update_path_oids(a, std::nullopt, oid(0x30)));
         return r.has_value() || display_text(r.error()).rfind(exceeded, 0) != 0;
       }},
      // Up to the root: the repository root within the bound, then its
      // organisation and the root, which has no parent.
      {"walk_up",
       [&](std::uint64_t a) {
         // A step that always continues lets walk_up run until it stops; reaching kRootIno with
         // kNoParent means the whole chain was read within the bound.
         const auto step = [](InodeTable::ParentLink&) { return true; };
         const InodeTable::WalkEnded end = peer(ll_).table().walk_up(a, false, step);
         return end.how == InodeTable::WalkEnd::kNoParent && end.addr == kRootIno;
       }},
  };
  // Past the limit both before and after the walk at the limit is
  // remembered (a remembered ancestor ends a walk early).
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caller);
    EXPECT_FALSE(c.resolves(past));
    EXPECT_TRUE(c.resolves(at_limit));
    EXPECT_FALSE(c.resolves(past));
  }
}

// The step receives the entry and the depth and returns either nothing, to end, or the next entry
// plus whether the current one is a repository root. Entries up to the repository root count
// against the bound; the organisation above it and the root do not. With kMax + 2 entries and the
// root at kMax, all kMax + 2 are read; with the root at kMax + 1, the bound stops the walk after
// kMax reads.
TEST(ParentWalk, ReadsTheBoundUpToARepositoryRootThenItsOrganisationAndTheRoot) {
  // A chain of `n` entries, numbered from the bottom (1) up; `repo_root` the
  // one whose parent is an organisation (0: none); its parent's parent is
  // the last, without a parent.
  struct Case {
    std::uint64_t n;
    std::uint64_t repo_root;
    ParentWalkEnd want;
    std::uint64_t reads;
  };
  constexpr std::uint64_t kMax = kMaxParentWalkDepth;
  for (const Case& c : {Case{kMax, 0, ParentWalkEnd::kEnded, kMax}, Case{kMax + 1, 0, ParentWalkEnd::kTooDeep, kMax},
                        Case{kMax + 2, kMax, ParentWalkEnd::kEnded, kMax + 2},
                        Case{kMax + 3, kMax + 1, ParentWalkEnd::kTooDeep, kMax}}) {
    SCOPED_TRACE(c.n);
    std::uint64_t reads = 0;
    const auto step = [&](std::uint64_t at, std::uint64_t depth) -> ParentStep {
      // Depth starts at 0 for the first entry, number 1, so each entry's number is its depth plus
      // one.
      EXPECT_EQ(at, depth + 1);
      ++reads;
      if (at == c.n) return {};
      // The entry flagged as repository root lets the walk go on past the bound to its
      // organisation and then to the last entry.
      return {at + 1, at == c.repo_root};
    };
    EXPECT_EQ(walk_parents(1, step), c.want);
    EXPECT_EQ(reads, c.reads);
  }
}

TEST_F(RepoContextTest, AWalkAfterAnAncestorLeftTheTableIsStaleNotTheEarlierPath) {
  const std::uint64_t a = add_dir(repo_, "a");
  const std::uint64_t b = add_dir(a, "b");
  const std::uint64_t c = add_file(b, "c");
  // Walked once from the bottom and once from the middle, so both are known.
  ASSERT_EQ(walk(c).value().path, "a/b/c");
  ASSERT_EQ(walk(b).value().path, "a/b");
  const std::uint64_t c2 = add_file(b, "c2");
  EXPECT_EQ(walk(c2).value().path, "a/b/c2");  // ends at the known parent

  // Removing "a" from the table must also invalidate the walks remembered through it.
  peer(ll_).inodes().forget_child(repo_, "a");
  ASSERT_FALSE(peer(ll_).table().entry(a).has_value());
  for (const std::uint64_t below : {b, c, c2}) {
    SCOPED_TRACE(below);
    auto ctx = walk(below);
    ASSERT_FALSE(ctx.has_value());
    // Each inode below reports itself stale rather than returning the path remembered before the
    // removal.
    EXPECT_EQ(display_text(ctx.error()), fmt::format("inode {} is stale (detached)", below));
  }
}

// A move records the entry's new place and forgets the walks remembered
// through the old one, so every walk below it gives the new path.
TEST_F(RepoContextTest, AMovedEntryIsWalkedAtItsNewPlace) {
  const std::uint64_t a = add_dir(repo_, "a");
  const std::uint64_t b = add_dir(a, "b");
  const std::uint64_t c = add_file(b, "c");
  const std::uint64_t z = add_dir(repo_, "z");
  ASSERT_EQ(walk(c).value().path, "a/b/c");
  ASSERT_EQ(walk(b).value().path, "a/b");

  // Moving b under z with a new name updates its entry and the parent map, and walks already
  // remembered through b's old place must not return the old path.
  peer(ll_).table().move_entry(b, z, "moved");
  const std::optional<InodeEntry> moved = peer(ll_).table().entry(b);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->parent, std::optional<std::uint64_t>(z));
  EXPECT_EQ(moved->name, "moved");
  EXPECT_EQ(walk(b).value().path, "z/moved");
  EXPECT_EQ(walk(c).value().path, "z/moved/c");
  EXPECT_EQ(peer(ll_).table().parents_by_addr().at(b), z);
  // A number without an entry: nothing to record.
  peer(ll_).table().move_entry(9999, z, "ghost");
  EXPECT_FALSE(peer(ll_).table().entry(9999).has_value());
}

// Mtimes are keyed "org/repo". Without a stored time, repo_mtime returns the current clock on
// every call.
TEST_F(RepoContextTest, RepoMtimeIsTheStoredTimeOrNow) {
  const SystemTime stored = SystemTime(std::chrono::seconds(1000));
  peer(ll_).repo_mtimes().insert("acme/web", stored);
  EXPECT_EQ(peer(ll_).places().repo_mtime("acme", "web"), stored);
  for (int i = 0; i < 2; ++i) {
    const SystemTime before = std::chrono::system_clock::now();
    const SystemTime t = peer(ll_).places().repo_mtime("acme", "api");
    EXPECT_GE(t, before);
    EXPECT_LE(t, std::chrono::system_clock::now());
  }
  // The fallback time is computed fresh each time and never stored.
  EXPECT_FALSE(peer(ll_).repo_mtimes().contains("acme/api"));
}

TEST_F(RepoContextTest, MountedRepositoryFilter) {
  struct Case {
    const char* org;
    const char* repo;
    bool mounted;
  };
  // "gamma" has no configuration at all and still counts as mounted; only a configured
  // organisation's allow-set filters repositories.
  for (const Case& c : {Case{"acme", "web", true}, Case{"acme", "api", false}, Case{"beta", "web", false},
                        Case{"gamma", "anything", true}}) {
    SCOPED_TRACE(std::string(c.org) + "/" + c.repo);
    EXPECT_EQ(ll_->is_repo_mounted(c.org, c.repo), c.mounted);
  }
  // No set allows every name, an empty set allows none, and otherwise the name must be in the set.
  EXPECT_TRUE(repo_name_allowed(std::nullopt, "x"));
  EXPECT_FALSE(repo_name_allowed(std::set<std::string>{}, "x"));
  EXPECT_TRUE(repo_name_allowed(std::set<std::string>{"x"}, "x"));
}

// The rules of a directory reach the data layer before a name in it is
// tested; directories without a repository tree, and listings that fail, add
// nothing and report nothing.
class ParentIgnoreContextTest : public LlFixture {
 protected:
  // Tree 0x40 holds a single .gitignore blob whose rule ignores *.log files, as
  // ATreeDirectoryLoadsItsRules checks; the repository state must exist before any rules can be
  // loaded into it.
  void SetUp() override {
    backend_ = add_repo("web");
    TreeList src;
    src.push_back(TreeItem{".gitignore", TreeItemTarget::Blob{oid(0x41)}, 6, 100644, TreeItemKind::File});
    backend_->trees[oid(0x40)] = std::move(src);
    backend_->blobs[oid(0x41)] = Bytes{'*', '.', 'l', 'o', 'g', '\n'};
    build_ll({org_config("acme", "key", std::set<std::string>{"web"})});
    repo_ = add_dir(kAcme, "web");
    auto ensured = run_awaitable(peer(ll_).vorn_data()->ensure_repo_state("acme", "web", sdk::Rev::EmptyRoot{}));
    ASSERT_TRUE(ensured.has_value()) << display_text(ensured.error());
  }
  // The result is dropped because a failed or empty load adds no rules and reports nothing; tests
  // observe only what is_ignored says afterwards.
  void load(std::string path, std::uint64_t dir) {
    run_awaitable(peer(ll_).places().parent_ignore_context("acme", "web", std::move(path), dir));
  }
  bool ignored(std::string path) { return peer(ll_).vorn_data()->is_ignored("acme", "web", std::move(path), false); }

  std::shared_ptr<FakeBackend> backend_;
  std::uint64_t repo_ = 0;
};

TEST_F(ParentIgnoreContextTest, ATreeDirectoryLoadsItsRules) {
  const std::uint64_t src = add_dir(repo_, "src", 0x40);
  // Before the directory's rules are loaded, the same name is not ignored.
  EXPECT_FALSE(ignored("src/a.log"));
  load("src", src);
  EXPECT_TRUE(ignored("src/a.log"));
  EXPECT_FALSE(ignored("src/a.txt"));
}

// A bare directory, a file and a number with no entry are never listed. The directory whose tree
// the backend lacks is listed once, that listing fails, and no blob is fetched.
TEST_F(ParentIgnoreContextTest, DirectoriesWithoutATreeAndFailedListingsLoadNothing) {
  const std::uint64_t bare = add(repo_, "local", InodeType::Directory, InodeBacking::Bare{});
  const std::uint64_t missing_tree = add_dir(repo_, "gone", 0x50);  // the backend has no such tree
  const std::uint64_t file = add_file(repo_, "f");
  load("local", bare);
  load("gone", missing_tree);
  load("f", file);
  load("nothing", 9999);  // no entry
  EXPECT_EQ(backend_->count("get_blob"), 0);
  EXPECT_EQ(backend_->count("list_tree"), 1) << "only the directory with a tree is listed";
}

TEST(RepoConfigLookup, FindNameAndFindRepoConfig) {
  // Organisation "a" appears twice so that repeated lookups through one iterator can be checked.
  std::vector<OrgConfig> orgs{org_config("a"), org_config("b"), org_config("a")};
  orgs[1].repos = {{"r1", std::nullopt}, {"r2", sdk::Rev(sdk::Rev::Bookmark{"main"})}, {"r2", std::nullopt}};
  auto it = orgs.cbegin();
  // find_name leaves the iterator just past a match, so the next call finds the next duplicate;
  // after the last one it returns nullptr with the iterator at the end.
  EXPECT_EQ(find_name(it, orgs.cend(), "a"), &orgs[0]);
  EXPECT_EQ(it, orgs.cbegin() + 1);
  EXPECT_EQ(find_name(it, orgs.cend(), "a"), &orgs[2]);
  EXPECT_EQ(find_name(it, orgs.cend(), "a"), nullptr);
  EXPECT_EQ(it, orgs.cend());

  // Of the two "r2" entries, the first is returned.
  EXPECT_EQ(find_repo_config(&orgs[1], "r2"), &orgs[1].repos[1]);
  EXPECT_EQ(find_repo_config(&orgs[1], "r3"), nullptr);
  // A null organisation yields null instead of a lookup.
  EXPECT_EQ(find_repo_config(nullptr, "r1"), nullptr);
}

TEST_F(RepoContextTest, EnsureEphemeralParents) {
  // Missing directories on the path are created with mode 0755, and the deepest one is returned.
  auto made = peer(ll_).places().ensure_ephemeral_parents("acme", "web", "a/b");
  ASSERT_TRUE(made.has_value()) << display_text(made.error());
  EphemeralNodeRef root = peer(ll_).ephemeral().repo_root("acme", "web");
  auto a = root->lookup("a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->kind, InodeType::Directory);
  EXPECT_EQ(a->mode, 0755);
  auto b = a->node->lookup("b");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->mode, 0755);
  EXPECT_EQ(b->node, *made);

  // A second call creates nothing new: it returns the same node and the root still has one child.
  auto again = peer(ll_).places().ensure_ephemeral_parents("acme", "web", "a/b");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *made);
  EXPECT_EQ(root->list().size(), 1u);
  // The empty path returns the repository root itself.
  auto top = peer(ll_).places().ensure_ephemeral_parents("acme", "web", "");
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(*top, root);

  auto given = EphemeralNode::new_dir(0700);
  // A non-null node given to the _or form is returned as is, and nothing is created for "x/y".
  auto kept = peer(ll_).places().ensure_ephemeral_parents_or(given, "acme", "web", "x/y");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, given);
  EXPECT_FALSE(root->lookup("x").has_value());
  // With nullptr it falls back to the normal lookup-or-create, here returning the existing "a".
  auto fallback = peer(ll_).places().ensure_ephemeral_parents_or(nullptr, "acme", "web", "a");
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(*fallback, a->node);
}

TEST_F(RepoContextTest, EnsureEphemeralParentsBelowAFileReturnsTheHeapError) {
  auto file = peer(ll_).ephemeral().new_file(Bytes{'x'}, 0644);
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(peer(ll_).ephemeral().repo_root("acme", "web")->insert_child("f", *file).has_value());
  // A file in the middle of the path cannot hold children, so the call fails with the heap's
  // WrongNodeKind fault, which shows up in both the display and the debug text.
  auto below = peer(ll_).places().ensure_ephemeral_parents("acme", "web", "f/g");
  ASSERT_FALSE(below.has_value());
  EXPECT_EQ(
      display_text(below.error()).rfind("internal vorn bug: ephemeral heap: wrong node kind for operation (at ", 0), 0u)
      << display_text(below.error());
  EXPECT_EQ(debug_text(below.error()).rfind("Fault(Internal(WrongNodeKind, ", 0), 0u) << debug_text(below.error());
}

}  // namespace
}  // namespace vorn::core::testing
