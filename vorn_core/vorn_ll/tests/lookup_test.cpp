// Child lookup over the fake backend: organisations, repository roots
// (mount and revision), tree entries, local nodes, shared resolutions.
#include "vorn_core/vorn_ll/vorn_ll.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "platform/trace/capture_layer.hpp"
#include "sdk/client/vcs_wire_ids.hpp"
#include "vorn_core/vorn_ll/tests/lookup_test_support.hpp"

namespace vorn::core::testing {
namespace {

namespace asio = boost::asio;
namespace trace = platform::trace;

// Under the root inode only organisation names resolve; a repository name such as site fails with
// PathNotFound.
TEST_F(TreeFixture, UnderTheRootOnlyOrganisationsResolve) {
  build_ll();
  auto [pin, attr] = must_lookup(kRootIno, "acme");
  EXPECT_EQ(pin.addr(), kAcme);
  EXPECT_TRUE(pin.counted());
  // The returned attributes are exactly those built from the table entry.
  EXPECT_EQ(attr, InodeAttr::of(*peer(ll_).table().entry(kAcme)));
  EXPECT_EQ(attr.itype, InodeType::Directory);
  EXPECT_EQ(attr.parent, std::optional<std::uint64_t>(kRootIno));
  // The single pin just returned is the entry's only count.
  EXPECT_EQ(refcount(kAcme), 1u);

  auto missing = lookup(kRootIno, "site");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().get_if<LlError::PathNotFound>() != nullptr);
  EXPECT_EQ(display_text(missing.error()), "'site' not found in inode 1");
}

TEST_F(TreeFixture, RepositoryRootMountsAtTheConfiguredRevisionElseTheDefaultBookmark) {
  add_repo("web", cid(2), oid(1));
  OrgConfig acme = org_config("acme");
  // web is pinned to change cid(7); site has no revision and falls back to the default bookmark
  // main.
  acme.repos = {RepoConfig{"web", sdk::Rev(sdk::Rev::Change{cid(7)})}, RepoConfig{"site", std::nullopt}};
  build_ll({acme});

  const SystemTime before = std::chrono::system_clock::now();
  auto [site, site_attr] = must_lookup(kAcme, "site");
  auto [web, web_attr] = must_lookup(kAcme, "web");
  // revs_of lists the revisions asked of each repository, one for each lookup that mounted it.
  EXPECT_EQ(revs_of("site"), std::vector<std::string>{debug_text(sdk::Rev(sdk::Rev::Bookmark{"main"}))});
  EXPECT_EQ(revs_of("web"), std::vector<std::string>{debug_text(sdk::Rev(sdk::Rev::Change{cid(7)}))});

  EXPECT_EQ(site_attr.parent, std::optional<std::uint64_t>(kAcme));
  EXPECT_EQ(site_attr.itype, InodeType::Directory);
  EXPECT_EQ(site_attr.perm, 0755);
  EXPECT_EQ(site_attr.size, 0u);
  EXPECT_GE(site_attr.mtime, before);
  EXPECT_EQ(site_attr.crtime, site_attr.mtime);
  EXPECT_EQ(debug_text(peer(ll_).table().entry(site.addr())->backing),
            debug_text(InodeBacking(InodeBacking::Stored{StoredObject::Tree{kRootTree}})));
  // The mount time is recorded per "org/repo", apart from the inode entry.
  EXPECT_EQ(peer(ll_).repo_mtimes().get("acme/site"), std::optional<SystemTime>(site_attr.mtime));
  EXPECT_FALSE(peer(ll_).table().entry(site.addr())->multiplayer);

  // Evicted and looked up again: the same number, a new entry with the time
  // of this lookup, while the recorded mount time stays.
  const std::uint64_t addr = site.addr();
  // Dropping the only pin evicts the root's entry, as the next assertion checks.
  site.reset();
  ASSERT_FALSE(peer(ll_).table().entry(addr).has_value());
  auto [again, again_attr] = must_lookup(kAcme, "site");
  EXPECT_EQ(again.addr(), addr);
  EXPECT_GE(again_attr.mtime, site_attr.mtime);
  EXPECT_EQ(peer(ll_).repo_mtimes().get("acme/site"), std::optional<SystemTime>(site_attr.mtime));
  // The repository's state outlives its root entry, so the second lookup resolves no revision.
  EXPECT_EQ(revs_of("site").size(), 1u) << "an existing state is not mounted again";
}

TEST_F(TreeFixture, RepositoriesOutsideTheSelectionOrTheListingFail) {
  // Only site is selected, so web is refused as not mounted before any open is attempted, as
  // opens_ shows.
  build_ll({org_config("acme", "key", std::set<std::string>{"site"})});
  auto excluded = lookup(kAcme, "web");
  ASSERT_FALSE(excluded.has_value());
  EXPECT_TRUE(excluded.error().get_if<LlError::NotMounted>() != nullptr);
  EXPECT_EQ(display_text(excluded.error()),
            "repo 'acme/web' is not mounted; run `vorn repo open web --org acme` to mount");
  EXPECT_EQ(opens_, 0);

  ll_.reset();
  // Rebuilt with the default organisation config, where "nope" is simply absent from the
  // repository listing.
  build_ll();
  auto unknown = lookup(kAcme, "nope");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(display_text(unknown.error()), "repo 'acme/nope' not found");
}

TEST_F(TreeFixture, TreeEntriesTakeKindSizeAndPermissionFromTheirMode) {
  build_ll();
  auto [root, root_attr] = must_lookup(kAcme, "site");
  struct Case {
    const char* name;
    InodeType itype;
    std::uint64_t size;
    std::uint16_t perm;
  };
  // Each case pairs a name in the site tree with the kind, size and permission its entry must get.
  for (const Case& c : {Case{"a.txt", InodeType::File, 3, 0644}, Case{"run.sh", InodeType::File, 5, 0755},
                        Case{"link", InodeType::Symlink, 4, 0777}, Case{"sub", InodeType::File, 0, 0755},
                        Case{"docs", InodeType::Directory, 0, 0755}, Case{"odd", InodeType::File, 2, 0644}}) {
    SCOPED_TRACE(c.name);
    auto [pin, attr] = must_lookup(root.addr(), c.name);
    EXPECT_EQ(attr.itype, c.itype);
    EXPECT_EQ(attr.size, c.size);
    EXPECT_EQ(attr.perm, c.perm);
    EXPECT_EQ(attr.parent, std::optional<std::uint64_t>(root.addr()));
    EXPECT_EQ(attr.uid, peer(ll_).config().uid);
    EXPECT_EQ(attr.gid, peer(ll_).config().gid);
    EXPECT_EQ(attr.mtime, root_attr.mtime) << "tree entries carry the mount time";
    // The returned number is the one the table bound to this name under the root.
    EXPECT_EQ(attr.addr, *peer(ll_).table().bound_addr(root.addr(), c.name));
    // Each name is looked up once here, so its entry holds exactly that one pin.
    EXPECT_EQ(peer(ll_).table().entry(pin.addr())->refcount, 1u);
  }
  // Deeper down, through the directory's own tree.
  auto [docs, docs_attr] = must_lookup(root.addr(), "docs");
  auto [b, b_attr] = must_lookup(docs.addr(), "b.md");
  EXPECT_EQ(b_attr.size, 4u);
  // walk_to_repo_root gives the path relative to the repository root: "docs/b.md" for b and the
  // empty string for the root itself.
  for (auto [addr, path] : {std::pair<std::uint64_t, std::string>{b.addr(), "docs/b.md"}, {root.addr(), ""}}) {
    auto ctx = ll_->walk_to_repo_root(addr);
    ASSERT_TRUE(ctx.has_value()) << display_text(ctx.error());
    EXPECT_EQ(ctx->path, path);
  }
}

TEST_F(TreeFixture, NamesNoPathCouldReachAreSkippedWithAWarning) {
  build_ll();
  auto [root, attr] = must_lookup(kAcme, "site");
  // A slash, an embedded NUL, ".." and "." each fail as not found, and each lookup logs exactly
  // one warning with org, repo, dir and name.
  for (const std::string& name : {std::string("x/y"), std::string("n\0ul", 4), std::string(".."), std::string(".")}) {
    SCOPED_TRACE(debug_text(name));
    // Cleared for each name so the warning count belongs to this lookup alone.
    capture_->clear();
    auto r = lookup(root.addr(), name);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(display_text(r.error()), fmt::format("'{}' not found in inode {}", name, root.addr()));
    auto warns = events_at(trace::Level::Warn);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].message, "skipping a tree entry whose name cannot be a path component");
    EXPECT_EQ(debug_text(warns[0].fields),
              debug_text(std::vector<trace::Field>{trace::field("org", "acme"), trace::field("repo", "site"),
                                                   trace::field("dir", ""), trace::debug_field("name", name)}));
  }
  // A skipped name is never given an inode number.
  EXPECT_FALSE(peer(ll_).table().bound_addr(root.addr(), "x/y").has_value()) << "no number for a skipped name";
}

TEST_F(TreeFixture, AnEntryInTheTableKeepsItsAttributesAndItsNumberOutlivesIt) {
  build_ll();
  auto [root, root_attr] = must_lookup(kAcme, "site");
  auto [a, a_attr] = must_lookup(root.addr(), "a.txt");
  const std::uint64_t addr = a.addr();
  {
    // The edit is scoped so it ends before the next lookup reads the entry.
    auto e = peer(ll_).table().entry_slot(addr);
    e.value().size = 99;  // as local writes would leave it
    e.value().perm = 0600;
  }
  // While the entry is pinned, a lookup returns it as it stands, with the edited size and
  // permission, and adds a second pin.
  auto [a2, a2_attr] = must_lookup(root.addr(), "a.txt");
  EXPECT_EQ(a2.addr(), addr);
  EXPECT_EQ(a2_attr.size, 99u);
  EXPECT_EQ(a2_attr.perm, 0600);
  EXPECT_EQ(refcount(addr), 2u);

  // Dropping both pins evicts the entry, while its number stays bound to the name.
  a.reset();
  a2.reset();
  ASSERT_FALSE(peer(ll_).table().entry(addr).has_value());
  auto [a3, a3_attr] = must_lookup(root.addr(), "a.txt");
  // The number is reused, but the new entry is built from the tree again, so the size is the
  // tree's 3 bytes.
  EXPECT_EQ(a3.addr(), addr);
  EXPECT_EQ(a3_attr.size, 3u) << "a new entry starts from the tree again";
}

TEST_F(TreeFixture, AfterAResetPinnedNamesResolveInTheNewTreeNotToTheirDetachedEntries) {
  build_ll();
  auto [root, root_attr] = must_lookup(kAcme, "site");
  auto [a, a_attr] = must_lookup(root.addr(), "a.txt");
  auto [docs, docs_attr] = must_lookup(root.addr(), "docs");
  auto [b, b_attr] = must_lookup(docs.addr(), "b.md");

  // The head commit's tree now differs in both files.
  const sdk::CommitId new_root = oid(0x50), new_docs = oid(0x51);
  // Changed while a prefetch the lookups began may still read the fake.
  site_->edit([&] {
    site_->blobs[oid(0x52)] = bytes_of("abcdefg");
    site_->blobs[oid(0x53)] = bytes_of("# b, longer\n");
    site_->trees[new_root] = {
        TreeItem{"a.txt", TreeItemTarget(TreeItemTarget::Blob{oid(0x52)}), 7, 100644, TreeItemKind::File},
        TreeItem{"docs", TreeItemTarget(TreeItemTarget::Tree{new_docs}), 0, 40000, TreeItemKind::Directory}};
    site_->trees[new_docs] = {
        TreeItem{"b.md", TreeItemTarget(TreeItemTarget::Blob{oid(0x53)}), 12, 100644, TreeItemKind::File}};
    // The head commit oid(1) now points at the new root tree.
    site_->commit_trees[oid(1)] = new_root;
  });
  auto reset = run_awaitable(peer(ll_).inodes().reset_repo_state("acme", "site"));
  ASSERT_TRUE(reset.has_value()) << display_text(reset.error());

  // Looked up through the old root pin, the name resolves in the new tree: a new number and the
  // size of "abcdefg", 7.
  auto [a2, a2_attr] = must_lookup(root.addr(), "a.txt");
  EXPECT_NE(a2.addr(), a.addr());
  EXPECT_EQ(a2_attr.size, 7u);
  // The old entry stays in the table because a still pins it, but it is marked detached.
  EXPECT_TRUE(peer(ll_).table().entry(a.addr())->detached);
  EXPECT_FALSE(peer(ll_).table().entry(a2.addr())->detached);
  // A pinned directory is detached as well: its children are reached again
  // through the new tree.
  auto [docs2, docs2_attr] = must_lookup(root.addr(), "docs");
  EXPECT_NE(docs2.addr(), docs.addr());
  auto [b2, b2_attr] = must_lookup(docs2.addr(), "b.md");
  EXPECT_NE(b2.addr(), b.addr());
  // "# b, longer\n" is 12 bytes, so b.md was reached through the new docs tree.
  EXPECT_EQ(b2_attr.size, 12u);
  EXPECT_EQ(debug_text(peer(ll_).table().entry(b2.addr())->backing),
            debug_text(InodeBacking(InodeBacking::Stored{StoredObject::Blob{oid(0x53)}})));

  // Found again, the new entries are the registered ones, pinned once more.
  auto [a3, a3_attr] = must_lookup(root.addr(), "a.txt");
  // The second lookup returns the entry registered by the first, so a2's entry now holds two pins.
  EXPECT_EQ(a3.addr(), a2.addr());
  EXPECT_EQ(a3_attr, a2_attr);
  EXPECT_EQ(refcount(a2.addr()), 2u);
}

// While a pin keeps the repository root in the table, later lookups reuse its entry and fetch no
// commit.
TEST_F(TreeFixture, ARepositoryRootInTheTableIsFoundAgainWithoutAskingForItsTree) {
  build_ll();
  auto [root, attr] = must_lookup(kAcme, "site");
  const std::uint64_t addr = root.addr();
  for (int i = 0; i < 3; ++i) {
    auto [again, again_attr] = must_lookup(kAcme, "site");
    EXPECT_EQ(again.addr(), addr);
  }
  EXPECT_EQ(site_->count("get_commit"), 1) << "only the lookup that registered the root";

  root.reset();
  ASSERT_FALSE(peer(ll_).table().entry(addr).has_value());
  auto [fresh, fresh_attr] = must_lookup(kAcme, "site");
  EXPECT_EQ(fresh.addr(), addr);
  EXPECT_EQ(site_->count("get_commit"), 2) << "an evicted root is resolved afresh";
}

TEST_F(TreeFixture, ConcurrentLookupsOfOneNameShareOneResolutionNumberAndEntry) {
  build_ll();
  // With the gate closed, the one open in progress is held, so all 32 callers pile up behind it.
  open_gate_.close();
  Loop loop;
  std::vector<Result<std::pair<InodeRef, InodeAttr>, LlError>> outcomes;
  auto call = [this, &outcomes]() -> asio::awaitable<void> {
    outcomes.push_back(co_await ll_->lookup(kAcme, "site"));
  };
  for (int i = 0; i < 32; ++i) loop.spawn(call());
  // Exactly one open has started and no caller has finished before the gate opens.
  ASSERT_TRUE(poll_until(loop, [&] { return opens_ == 1; }));
  EXPECT_TRUE(outcomes.empty());
  open_gate_.open();
  ASSERT_TRUE(poll_until(loop, [&] { return outcomes.size() == 32; }));
  std::set<std::uint64_t> numbers;
  for (const auto& o : outcomes) {
    ASSERT_TRUE(o.has_value()) << display_text(o.error());
    numbers.insert(o->first.addr());
  }
  ASSERT_EQ(numbers.size(), 1u);
  // Every caller pinned the same entry, so its count equals the number of callers.
  EXPECT_EQ(refcount(*numbers.begin()), 32u) << "one entry, pinned by every caller";
  EXPECT_EQ(site_->count("resolve_rev"), 1) << "one resolution for all callers";
  EXPECT_EQ(site_->count("get_commit"), 1);
  outcomes.clear();
  // Dropping the outcomes releases all 32 pins, which evicts the shared entry.
  EXPECT_FALSE(peer(ll_).table().entry(*numbers.begin()).has_value());
}

TEST_F(TreeFixture, AFailedResolutionReachesEveryCallerAndLeavesNoEntry) {
  build_ll();
  auto [root, attr] = must_lookup(kAcme, "site");
  // The root was resolved before the failure is set, so only the listing below it fails.
  site_->fail("list_tree", "tree store down");
  auto r = lookup(root.addr(), "a.txt");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(display_text(r.error()),
            "list_tree on res: " + display_text(sdk::Status{sdk::Status::Code::Internal, "tree store down"}));
  // The failure was not kept: a following lookup of the same name succeeds.
  auto again = lookup(root.addr(), "a.txt");
  EXPECT_TRUE(again.has_value()) << "the next lookup resolves afresh";
}

TEST_F(TreeFixture, AConflictedFileOfTheCurrentChangeIsBackedByItsTerms) {
  sdk::ChangeDetails details;
  vcs::ConflictInfo c;
  c.set_path("docs/b.md");
  sdk::write_commit_id(oid(0x41), *c.add_adds());
  sdk::write_commit_id(oid(0x42), *c.add_adds());
  sdk::write_commit_id(oid(0x43), *c.add_removes());
  details.conflicts.push_back(std::move(c));
  // The conflict for docs/b.md, with adds oid(0x41) and oid(0x42) and remove oid(0x43), is
  // attached to change cid(1).
  site_->changes[cid(1)] = std::move(details);
  build_ll();
  auto [root, root_attr] = must_lookup(kAcme, "site");
  // Editing the change behind bookmark main makes its conflicts apply to the lookups that follow.
  auto switched = run_awaitable(peer(ll_).vorn_data()->edit_change("acme", "site", sdk::Rev::Bookmark{"main"}, false));
  ASSERT_TRUE(switched.has_value()) << display_text(switched.error());

  auto [docs, docs_attr] = must_lookup(root.addr(), "docs");
  auto [b, b_attr] = must_lookup(docs.addr(), "b.md");
  EXPECT_EQ(
      debug_text(peer(ll_).table().entry(b.addr())->backing),
      debug_text(InodeBacking(InodeBacking::Stored{StoredObject::Conflict{{oid(0x41), oid(0x42)}, {oid(0x43)}}})));
  auto [a, a_attr] = must_lookup(root.addr(), "a.txt");
  // A file outside the conflict list keeps its plain blob backing.
  EXPECT_EQ(debug_text(peer(ll_).table().entry(a.addr())->backing),
            debug_text(InodeBacking(InodeBacking::Stored{StoredObject::Blob{oid(0x20)}})));

  // A name under a file, conflicted or not, is the caller's mistake.
  for (const InodeRef* file : {&a, &b}) {
    // Even a conflicted file is not a directory to look into.
    auto r = lookup(file->addr(), "x");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(display_text(r.error()), fmt::format("inode {} is not a directory", file->addr()));
  }
}

TEST_F(TreeFixture, IgnoredTreeEntriesAreMarkedIgnored) {
  build_ll();
  auto [root, root_attr] = must_lookup(kAcme, "site");
  auto [log, log_attr] = must_lookup(root.addr(), "debug.log");
  // The ignored entry keeps its blob ID inside the Ignored backing; a.txt, which is not ignored,
  // stays Stored.
  EXPECT_EQ(debug_text(peer(ll_).table().entry(log.addr())->backing),
            debug_text(InodeBacking(InodeBacking::Ignored{StoredObject::Blob{oid(0x26)}, nullptr})));
  auto [a, a_attr] = must_lookup(root.addr(), "a.txt");
  EXPECT_NE(peer(ll_).table().entry(a.addr())->backing.get_if<InodeBacking::Stored>(), nullptr);
}

TEST_F(TreeFixture, LocalNodesResolveWhenTheTreeLacksTheName) {
  build_ll();
  auto [root, root_attr] = must_lookup(kAcme, "site");
  // A plain local directory, an ignored one (".gitignore" says "build/"), a
  // local file inside the first, and a local file shadowed by a tree entry.
  ASSERT_TRUE(peer(ll_).places().ensure_ephemeral_parents("acme", "site", "made").has_value());
  // Mode 0700 set on the local node must show up as the directory's permission.
  auto made_node = peer(ll_).ephemeral().lookup_path("acme", "site", "made");
  made_node->set_mode(0700);
  ASSERT_TRUE(peer(ll_).places().ensure_ephemeral_parents("acme", "site", "build").has_value());
  add_local_file("made", "note.txt", "hello", 0600);
  add_local_file("", "a.txt", "shadowed", 0600);

  auto [made, made_attr] = must_lookup(root.addr(), "made");
  EXPECT_EQ(made_attr.itype, InodeType::Directory);
  EXPECT_EQ(made_attr.perm, 0700);
  // The local directory carries the repository's mount time.
  EXPECT_EQ(made_attr.mtime, root_attr.mtime);
  // The plain local directory gets a Bare backing, while the ignored build directory and the local
  // file below are Ephemeral.
  EXPECT_EQ(debug_text(peer(ll_).table().entry(made.addr())->backing), "Bare");

  auto [build, build_attr] = must_lookup(root.addr(), "build");
  EXPECT_NE(peer(ll_).table().entry(build.addr())->backing.get_if<InodeBacking::Ephemeral>(), nullptr);

  auto [note, note_attr] = must_lookup(made.addr(), "note.txt");
  EXPECT_EQ(note_attr.itype, InodeType::File);
  // "hello" is 5 bytes, with the permission given when it was added.
  EXPECT_EQ(note_attr.size, 5u);
  EXPECT_EQ(note_attr.perm, 0600);
  EXPECT_NE(peer(ll_).table().entry(note.addr())->backing.get_if<InodeBacking::Ephemeral>(), nullptr);

  auto [a, a_attr] = must_lookup(root.addr(), "a.txt");
  // A tree entry takes precedence over a local file of the same name.
  EXPECT_EQ(a_attr.size, 3u) << "the tree entry wins";
  EXPECT_NE(peer(ll_).table().entry(a.addr())->backing.get_if<InodeBacking::Stored>(), nullptr);

  auto missing = lookup(made.addr(), "nothing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(display_text(missing.error()), fmt::format("'nothing' not found in inode {}", made.addr()));
}

// ---------------------------------------------------------------- getattr

TEST_F(TreeFixture, GetattrReportsTheRecordedAttributes) {
  build_ll();
  auto [root, root_attr] = must_lookup(kAcme, "site");
  // For a file, a directory and a symlink, getattr returns the recorded entry, including a size
  // edited in the table, and does not recompute it from the tree.
  for (const char* name : {"a.txt", "docs", "link"}) {
    SCOPED_TRACE(name);
    auto [pin, attr] = must_lookup(root.addr(), name);
    {
      auto e = peer(ll_).table().entry_slot(pin.addr());
      e.value().size = 1234;
    }
    auto got = run_awaitable(ll_->getattr(pin));
    ASSERT_TRUE(got.has_value()) << display_text(got.error());
    EXPECT_EQ(*got, InodeAttr::of(*peer(ll_).table().entry(pin.addr())));
    EXPECT_EQ(got->size, 1234u);
  }
  auto root_got = run_awaitable(ll_->getattr(kRootIno));
  ASSERT_TRUE(root_got.has_value());
  // The root inode reports no parent.
  EXPECT_EQ(root_got->parent, std::nullopt);

  // A number with no entry is reported as an internal bug rather than as not found.
  auto missing = run_awaitable(ll_->getattr(4242));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(
      starts_with(display_text(missing.error()), "internal vorn bug: itable lookup failed on active inode (at "));
}

TEST_F(TreeFixture, GetattrOfAStaleMultiplayerFileTakesTheBackendsLiveSize) {
  build_ll();
  auto [root, root_attr] = must_lookup(kAcme, "site");
  auto [a, a_attr] = must_lookup(root.addr(), "a.txt");
  auto [docs, docs_attr] = must_lookup(root.addr(), "docs");
  auto [b, b_attr] = must_lookup(docs.addr(), "b.md");
  site_->live_sizes["a.txt"] = 777;
  site_->live_sizes["docs"] = 555;
  struct Case {
    const char* what;
    std::uint64_t addr;
    bool detached;
    bool multiplayer;
    std::uint64_t size;
  };
  // Only a detached multiplayer file takes the live size: a.txt gets 777. b.md, also detached and
  // multiplayer, has no live size under "docs/b.md" and keeps its recorded 4; the directory
  // reports 0 even though "docs" has a live size.
  for (const Case& c : {Case{"stale multiplayer file", a.addr(), true, true, 777},
                        Case{"not stale", a.addr(), false, true, 3},
                        Case{"not multiplayer", a.addr(), true, false, 3},
                        Case{"absent from the document", b.addr(), true, true, 4},
                        Case{"a directory", docs.addr(), true, true, 0}}) {
    SCOPED_TRACE(c.what);
    {
      auto e = peer(ll_).table().entry_slot(c.addr);
      e.value().detached = c.detached;
      e.value().multiplayer = c.multiplayer;
    }
    auto got = run_awaitable(ll_->getattr(c.addr));
    ASSERT_TRUE(got.has_value()) << display_text(got.error());
    EXPECT_EQ(got->size, c.size);
  }
  EXPECT_EQ(peer(ll_).table().entry(a.addr())->size, 3u) << "the live size is not recorded";
  // The first case and the b.md case ask for a live size; the directory, not stale and not
  // multiplayer cases never ask.
  EXPECT_EQ(site_->count("file_size"), 2) << "only stale multiplayer files ask";
}

TEST_F(TreeFixture, GetattrOfAConflictedFileReportsAndRecordsItsRenderedLength) {
  site_->blobs[oid(0xA1)] = bytes_of("base\nours\n");
  site_->blobs[oid(0xA2)] = bytes_of("base\ntheirs\n");
  site_->blobs[oid(0xB1)] = bytes_of("base\nold\n");
  build_ll();
  auto [root, root_attr] = must_lookup(kAcme, "site");
  // A conflicted entry with two adds and one remove, whose rendering is made first so its length
  // can be compared.
  const std::uint64_t addr = add(root.addr(), "c.txt", InodeType::File,
                                 InodeBacking::Stored{StoredObject::Conflict{{oid(0xA1), oid(0xA2)}, {oid(0xB1)}}});
  auto text = run_awaitable(peer(ll_).content().conflict_content(addr, {oid(0xA1), oid(0xA2)}, {oid(0xB1)}));
  ASSERT_TRUE(text.has_value()) << display_text(text.error());
  ASSERT_NE((*text)->size(), 0u);

  auto got = run_awaitable(ll_->getattr(addr));
  ASSERT_TRUE(got.has_value()) << display_text(got.error());
  EXPECT_EQ(got->size, (*text)->size());
  // The rendered length is written into the entry, and the inode is invalidated once.
  EXPECT_EQ(peer(ll_).table().entry(addr)->size, (*text)->size()) << "recorded";
  EXPECT_EQ(notifier_->invalidations(), std::vector<InvalidationTarget>{InvalidationTarget::Inode{addr}});
  auto again = run_awaitable(ll_->getattr(addr));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->size, (*text)->size());
  // A second getattr finds the length already recorded and invalidates nothing more.
  EXPECT_EQ(notifier_->invalidations().size(), 1u) << "no second invalidation once recorded";

  // A rendering failure is returned and nothing is recorded.
  const std::uint64_t bad = add(root.addr(), "bad.txt", InodeType::File,
                                InodeBacking::Stored{StoredObject::Conflict{{oid(0xA1), oid(0xEE)}, {oid(0xB1)}}});
  auto failed = run_awaitable(ll_->getattr(bad));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(starts_with(display_text(failed.error()), "internal vorn bug: ")) << display_text(failed.error());
  // On failure the recorded size stays 0.
  EXPECT_EQ(peer(ll_).table().entry(bad)->size, 0u);
}

}  // namespace
}  // namespace vorn::core::testing
