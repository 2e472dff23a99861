// Writes, syncs, create, mkdir/rmdir and attribute changes of the inode
// layer against the fake service (the production doors: REST lookup, the
// single-player backend over gRPC). Object IDs are checked against git's.
#include "vorn_core/vorn_ll/vorn_ll.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "vorn_core/vorn_ll/tests/git_objects.hpp"
#include "vorn_core/vorn_ll/tests/ll_service_support.hpp"
#include "vorn_core/vorn_ll/tests/name_ops_texts.hpp"

namespace vorn::core::testing {
namespace {

using platform::debug::display_text;

// Tests the inode layer against a fake service: start() seeds acme/site and builds the layer, with
// a one-hour idle and max age so the WAL sweeper does not flush on its own. at() walks lookups
// from "site" under inode 2 and keeps every pin. oid_at() reads the object a table entry points
// at, and committed*() read the head's current commit through vorn_data, so tests can compare what
// this instance shows with what the service stored. GitObjects computes git's ids for a file set,
// and calls_of and log_size count service traffic to show which operations stay local.
// AncestorGoneTest and EvictedAttrsTest add helpers for writes that race a table eviction and for
// attributes kept after one.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
std::string text_of(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// Pins taken through at() live in pins_ until the test ends, so looked-up inodes are never evicted
// mid-test.
class WriteServiceTest : public LlServiceFixture {
 protected:
  // Seeds "acme/site" with `files` (path -> content; a value starting with
  // "@link:" is a symlink to the rest) and builds the layer over it.
  void start(const std::map<std::string, std::string>& files, AccessMode mode = AccessMode::ReadWrite,
             std::chrono::milliseconds flush_idle = std::chrono::hours(1)) {
    svc_->fixture({{"repo", "acme/site"}, {"id", "r-site"}, {"files", fixture_files(files)}});
    // The sweeper stays out of the way unless a test asks for it.
    build_over_service({}, mode, [&](VornFsConfig& cfg) {
      cfg.wal.flush_idle = flush_idle;
      cfg.wal.flush_max_age = flush_idle;
    });
  }

  // The inode at `path` ("" is the repository root), looked up component by
  // component; the fixture keeps the pins.
  std::uint64_t at(const std::string& path) {
    // The repository root is looked up once, as "site" under inode 2, and cached in root_ for
    // later calls.
    if (!root_) root_ = step(2, "site");
    std::uint64_t current = *root_;
    std::string_view rest = path;
    // Each '/'-separated component is looked up under the previous one: "a/b/f" goes site, a, b,
    // f, and "" returns the root itself.
    while (!rest.empty()) {
      const auto slash = rest.find('/');
      const std::string name(rest.substr(0, slash));
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      current = step(current, name);
    }
    return current;
  }
  std::uint64_t step(std::uint64_t parent, const std::string& name) {
    auto found = run_awaitable(ll_->lookup(parent, name));
    EXPECT_TRUE(found.has_value()) << name << ": " << display_text(found.error());
    // On failure the test is marked failed and 0 is returned; later steps then run against 0.
    if (!found) return 0;
    pins_.push_back(std::move(found->first));
    return found->second.addr;
  }

  // The object ID an entry stands for.
  static std::string oid_of(const std::optional<InodeEntry>& e) {
    // The placeholders make EXPECT_EQ print a readable reason when an entry is gone or is not
    // stored.
    if (!e) return "(no entry)";
    if (const auto* s = e->backing.get_if<InodeBacking::Stored>()) {
      if (const auto* t = s->object.get_if<StoredObject::Tree>()) return display_text(t->id);
      if (const auto* b = s->object.get_if<StoredObject::Blob>()) return display_text(b->id);
    }
    return "(not stored)";
  }
  std::string oid_at(std::uint64_t addr) const { return oid_of(peer(ll_).table().entry(addr)); }

  // The listing of `dir` ("" the root) in the head's current commit.
  TreeList committed(const std::string& dir) {
    // The current root tree is resolved afresh on each call, so the listing reflects the latest
    // snapshot rather than this instance's table.
    auto tree = run_awaitable(peer(ll_).vorn_data()->resolve_root_tree("acme", "site"));
    EXPECT_TRUE(tree.has_value());
    sdk::CommitId id = *tree;
    std::string_view rest = dir;
    while (!rest.empty()) {
      const auto slash = rest.find('/');
      const std::string name(rest.substr(0, slash));
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      auto items = run_awaitable(peer(ll_).vorn_data()->list_tree("acme", "site", id));
      auto it = std::find_if(items->begin(), items->end(), [&](const TreeItem& i) { return i.name == name; });
      // A missing directory component yields an empty listing, so committed_item then finds
      // nothing.
      if (it == items->end()) return {};
      id = it->target.get_if<TreeItemTarget::Tree>()->id;
    }
    auto items = run_awaitable(peer(ll_).vorn_data()->list_tree("acme", "site", id));
    EXPECT_TRUE(items.has_value());
    return std::move(*items);
  }
  std::optional<TreeItem> committed_item(const std::string& path) {
    // Splits at the last slash: "src/new_644" gives "src" and "new_644", while "f" gives "" and
    // "f".
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    for (TreeItem& i : committed(dir))
      if (i.name == name) return std::move(i);
    return std::nullopt;
  }
  std::string committed_text(const std::string& path) {
    auto item = committed_item(path);
    EXPECT_TRUE(item.has_value()) << path;
    if (!item) return {};
    auto bytes = run_awaitable(
        peer(ll_).vorn_data()->read_blob("acme", "site", item->target.get_if<TreeItemTarget::Blob>()->id, 0, 0));
    EXPECT_TRUE(bytes.has_value());
    return text_of(*bytes);
  }

  // Loads the root's ignore rules as a lookup in the root would have.
  void load_root_rules() { run_awaitable(peer(ll_).places().parent_ignore_context("acme", "site", "", at(""))); }

  void write(std::uint64_t ino, std::uint64_t offset, std::string_view data) {
    // Unlike the local test's helper, this one asserts success and that the whole buffer was
    // written.
    InodeRef pin = ll_->acquire_inode(ino);
    auto written = run_awaitable(peer(ll_).content().write(pin, offset, bytes_of(data)));
    ASSERT_TRUE(written.has_value()) << display_text(written.error());
    EXPECT_EQ(*written, data.size());
  }
  void fsync(std::uint64_t ino) {
    auto synced = run_awaitable(peer(ll_).content().fsync(ino));
    ASSERT_TRUE(synced.has_value()) << display_text(synced.error());
  }

  std::optional<std::uint64_t> root_;
  std::vector<InodeRef> pins_;
  GitObjects git_;
};

TEST_F(WriteServiceTest, SyncedFileAndEveryDirectoryAboveItCarryGitsObjectIds) {
  start({{"top.txt", "top\n"}, {"a/x.txt", "x\n"}, {"a/b/f", "old\n"}});
  const std::uint64_t f = at("a/b/f");
  // The new content is longer than "old\n", so the blob grows as well as changes.
  write(f, 0, "new content, longer than the old\n");
  fsync(f);

  // git_.ids gives git's id for each path and each directory, "" being the root. Every ancestor of
  // f must match once the sync is done.
  const auto expected = git_.ids({{"top.txt", {"top\n"}},
                                  {"a/x.txt", {"x\n"}},
                                  {"a/b/f", {"new content, longer than the old\n"}}});
  EXPECT_EQ(oid_at(at("")), expected.at(""));
  EXPECT_EQ(oid_at(at("a")), expected.at("a"));
  EXPECT_EQ(oid_at(at("a/b")), expected.at("a/b"));
  EXPECT_EQ(oid_at(f), expected.at("a/b/f"));
  EXPECT_EQ(committed_text("a/b/f"), "new content, longer than the old\n");
  // 33 is the byte length of "new content, longer than the old\n".
  EXPECT_EQ(peer(ll_).table().entry(f)->size, 33u);
  // One file operation and one snapshot reached the service.
  EXPECT_EQ(calls_of("ApplyOps"), 1);
  EXPECT_EQ(calls_of("SnapshotChange"), 1);
}

TEST_F(WriteServiceTest, WritesPastTheEndZeroFillTheGapLikePwrite) {
  start({{"f", "abcd"}});
  const std::uint64_t f = at("f");
  // Writing "xyz" at 10 into "abcd" zero-fills bytes 4 to 9, giving 13 bytes. Then "Q" at 2
  // replaces 'c' without changing the size.
  write(f, 10, "xyz");
  write(f, 2, "Q");  // inside: the size stays the larger one

  platform::testing::ScratchDir dir("vorn-pwrite");
  const auto real = dir.path() / "f";
  {
    // The temporary stream is closed at the end of this statement, before open, so "abcd" is on
    // disk when pwrite runs.
    std::ofstream(real, std::ios::binary) << "abcd";
    const int fd = ::open(real.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // The same two writes run on a real file give the bytes the buffered file must equal.
    ASSERT_EQ(::pwrite(fd, "xyz", 3, 10), 3);
    ASSERT_EQ(::pwrite(fd, "Q", 1, 2), 1);
    ::close(fd);
  }
  std::ifstream in(real, std::ios::binary);
  const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(expected.size(), 13u);

  auto buffered = run_awaitable(peer(ll_).file_wal()->read(f, 0, 100));
  ASSERT_TRUE(buffered.has_value());
  EXPECT_EQ(text_of(*buffered), expected);
  EXPECT_EQ(peer(ll_).table().entry(f)->size, 13u);
  fsync(f);
  EXPECT_EQ(committed_text("f"), expected);
  EXPECT_EQ(oid_at(f), git_.blob(expected));
}

// A write the mount can never store is refused before it changes what this
// instance reads, and leaves nothing for the sweeper to retry.
TEST_F(WriteServiceTest, ReadOnlyMountRefusesTheWriteBeforeAnythingChanges) {
  start({{"a/b/f", "old\n"}}, AccessMode::ReadOnly);
  const std::uint64_t f = at("a/b/f");
  InodeRef pin = ll_->acquire_inode(f);
  // The refusal comes before any buffering, so no WAL state exists for f afterwards.
  auto written = run_awaitable(peer(ll_).content().write(pin, 0, bytes_of("local")));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(display_text(written.error()), "mount is read-only");
  EXPECT_FALSE(peer(ll_).file_wal()->state(f).has_value());
  // Nothing is left to upload (the prefetcher's reads may still reach the
  // service meanwhile, so its log is not compared).
  auto synced = run_awaitable(peer(ll_).content().fsync(f));
  // With nothing buffered, the sync succeeds without uploading anything.
  EXPECT_TRUE(synced.has_value());
}

TEST_F(WriteServiceTest, DetachedInodeRefusesWritesAndSyncsWithTheStaleText) {
  start({{"f", "abc"}, {"g", "ghi"}});
  const std::uint64_t f = at("f");
  const std::uint64_t g = at("g");
  // g has dirty buffered bytes before both names are forgotten and their entries detached.
  write(g, 0, "dirty");
  peer(ll_).inodes().forget_child(*root_, "f");
  peer(ll_).inodes().forget_child(*root_, "g");
  ASSERT_TRUE(peer(ll_).table().entry(f)->detached);

  InodeRef pin = ll_->acquire_inode(f);
  auto written = run_awaitable(peer(ll_).content().write(pin, 0, bytes_of("x")));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(display_text(written.error()), fmt::format("inode {} is stale (detached)", f));
  EXPECT_FALSE(peer(ll_).file_wal()->state(f).has_value());  // nothing was written

  // The stale sync of g must send nothing, so the service log keeps its size.
  const std::size_t before = log_size();
  auto synced = run_awaitable(peer(ll_).content().fsync(g));
  ASSERT_FALSE(synced.has_value());
  EXPECT_EQ(display_text(synced.error()), fmt::format("inode {} is stale (detached)", g));
  EXPECT_EQ(log_size(), before);
}

TEST_F(WriteServiceTest, DirectoryPrunedFromTheNewTreeLivesOnAsALocalDirectory) {
  start({{"keep.txt", "k"}, {"d/e/only.txt", "o"}});
  const std::uint64_t d = at("d");
  const std::uint64_t e = at("d/e");
  {
    auto entry = peer(ll_).table().entry_slot(d);
    // perm 0700 is set on the entry before pruning, so the ephemeral node's mode can be traced
    // back to it below.
    entry.value().perm = 0700;
  }
  sdk::CommitId root_tree;
  {
    auto handle = run_awaitable(peer(ll_).vorn_data()->writeable("acme", "site"));
    ASSERT_TRUE(handle.has_value());
    // The file is deleted through a direct write handle, as another writer would. d/e/only.txt is
    // the only file under d, so the new root tree has neither d nor e.
    auto write = run_awaitable(WriteHandle::change_id(std::move(*handle)));
    ASSERT_TRUE(write.has_value());
    auto tree = run_awaitable(write->delete_path("d/e/only.txt"));
    ASSERT_TRUE(tree.has_value()) << display_text(tree.error());
    root_tree = *tree;
    // Called with no child name, so the result is empty. The root entry is re-pointed at
    // root_tree, and d and e, now absent from it, become Bare with ephemeral nodes.
    auto updated = run_awaitable(peer(ll_).sites().update_path_oids(e, std::nullopt, root_tree));
    ASSERT_TRUE(updated.has_value()) << display_text(updated.error());
    EXPECT_FALSE(updated->has_value());
  }
  EXPECT_EQ(oid_at(at("")), display_text(root_tree));
  for (std::uint64_t dir : {d, e}) {
    SCOPED_TRACE(dir);
    EXPECT_TRUE(peer(ll_).table().entry(dir)->backing.get_if<InodeBacking::Bare>() != nullptr);
  }
  EphemeralNodeRef dn = peer(ll_).ephemeral().lookup_path("acme", "site", "d");
  ASSERT_TRUE(dn);
  EXPECT_EQ(dn->stat().mode, 0700);
  EXPECT_EQ(dn->stat().kind, InodeType::Directory);
  ASSERT_TRUE(peer(ll_).ephemeral().lookup_path("acme", "site", "d/e"));

  // Now local and empty, rmdir takes them without the service.
  const std::size_t before = log_size();
  // e is removed before d, since d must be empty to go; neither call reaches the service.
  EXPECT_TRUE(run_awaitable(ll_->rmdir(ll_->acquire_inode(d), "e")).has_value());
  EXPECT_TRUE(run_awaitable(ll_->rmdir(ll_->acquire_inode(*root_), "d")).has_value());
  EXPECT_EQ(log_size(), before);
  EXPECT_FALSE(peer(ll_).ephemeral().lookup_path("acme", "site", "d"));
}

TEST_F(WriteServiceTest, ConcurrentFlushesOfTwoFilesLeaveTheDirectoryOnTheFinalTree) {
  start({{"c/one", "1"}, {"c/two", "2"}});
  const std::uint64_t c = at("c");
  const std::uint64_t one = at("c/one");
  const std::uint64_t two = at("c/two");
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    write(one, 0, fmt::format("one {}", round));
    write(two, 0, fmt::format("two {}", round));
    // Both fsyncs run concurrently. join yields the task's result and, inside it, the fsync's own
    // result, so both layers are checked.
    auto a = runtime_->spawn(peer(ll_).content().fsync(one));
    auto b = runtime_->spawn(peer(ll_).content().fsync(two));
    auto ra = run_awaitable(std::move(a).join());
    auto rb = run_awaitable(std::move(b).join());
    ASSERT_TRUE(ra.has_value() && ra->has_value());
    ASSERT_TRUE(rb.has_value() && rb->has_value());
    auto root = committed_item("c");
    ASSERT_TRUE(root.has_value());
    // After every round the table's tree for "c" must equal the committed one, whichever flush
    // finished last.
    ASSERT_EQ(oid_at(c), display_text(root->target.get_if<TreeItemTarget::Tree>()->id));
  }
  const auto expected = git_.ids({{"c/one", {"one 99"}}, {"c/two", {"two 99"}}});
  EXPECT_EQ(oid_at(c), expected.at("c"));
  EXPECT_EQ(oid_at(at("")), expected.at(""));
}

// The first flush's re-pointing is held at the service while the second
// flush is ready to go: the second must not overtake it, or the directory
// would end on the first snapshot's (older) tree.
TEST_F(WriteServiceTest, AFlushStillRepointingHoldsOffTheNextFlushOfTheRepository) {
  start({{"c/one", "1"}, {"c/two", "2"}});
  const std::uint64_t c = at("c");
  const std::uint64_t one = at("c/one");
  const std::uint64_t two = at("c/two");
  write(one, 0, "one!");
  write(two, 0, "two!");
  // Only the first ListTree is delayed, by 400 ms. Polling for it shows that the first flush has
  // reached its re-pointing before the second flush is spawned.
  svc_->plan({{"method", "ListTree"}, {"count", 1}, {"delay_ms", 400}});
  auto first = runtime_->spawn(peer(ll_).content().fsync(one));
  Loop loop;
  ASSERT_TRUE(poll_until(loop, [&] { return calls_of("ListTree") > 0; }));
  auto second = runtime_->spawn(peer(ll_).content().fsync(two));
  auto r1 = run_awaitable(std::move(first).join());
  auto r2 = run_awaitable(std::move(second).join());
  ASSERT_TRUE(r1.has_value() && r1->has_value());
  ASSERT_TRUE(r2.has_value() && r2->has_value());
  const auto expected = git_.ids({{"c/one", {"one!"}}, {"c/two", {"two!"}}});
  EXPECT_EQ(oid_at(c), expected.at("c"));
  EXPECT_EQ(oid_at(at("")), expected.at(""));
}

TEST_F(WriteServiceTest, SyncRacingASweeperFlushUploadsTheNewestBytesBeforeItReturns) {
  start({{"f", "v0"}});
  const std::uint64_t f = at("f");
  write(f, 0, "v1");
  // The sweeper's upload is held at the service while the file changes.
  svc_->plan({{"method", "ApplyOps"}, {"delay_ms", 500}});
  // kSkip is passed for the sweep's flush; the ApplyOps delay keeps its upload of "v1" at the
  // service.
  auto sweep = runtime_->spawn(peer(ll_).file_wal()->flush(f, WriteWal::InFlight::kSkip));
  Loop loop;
  // Once flush_started is set, the sweep holds a snapshot of v1 in flight, and the v2 write below
  // lands after it.
  ASSERT_TRUE(poll_until(loop, [&] { return peer(ll_).file_wal()->state(f)->flush_started; }));
  write(f, 0, "v2");
  // The fsync must upload v2 itself before returning. The buffer ends clean and the delayed sweep
  // still succeeds.
  fsync(f);
  EXPECT_EQ(committed_text("f"), "v2");
  EXPECT_EQ(oid_at(f), git_.blob("v2"));
  EXPECT_FALSE(peer(ll_).file_wal()->state(f)->dirty);
  auto swept = run_awaitable(std::move(sweep).join());
  ASSERT_TRUE(swept.has_value() && swept->has_value());
}

// ------------------------------------------------------------------ create

TEST_F(WriteServiceTest, CreateModeTableInTheCommittedTree) {
  start({{"src/main.c", "int main;\n"}});
  struct Case {
    std::uint32_t mode;
    std::uint32_t git_mode;
    std::uint16_t perm;
  };
  // Any execute bit (0700, 0744, 0001) gives perm 0755 and git mode 100755. Otherwise the result
  // is 0644 and 100644, and the setuid bit of 04644 is dropped.
  const Case cases[] = {{0644, 100644, 0644}, {0700, 100755, 0755}, {0744, 100755, 0755},
                        {0001, 100755, 0755}, {04644, 100644, 0644}};
  const std::uint64_t src = at("src");
  std::set<std::uint64_t> handles;
  for (const Case& c : cases) {
    // The name spells the mode in octal, so 0001 becomes "new_1".
    const std::string name = fmt::format("new_{:o}", c.mode);
    SCOPED_TRACE(name);
    auto created = run_awaitable(ll_->create_file(src, name, c.mode));
    ASSERT_TRUE(created.has_value()) << display_text(created.error());
    EXPECT_EQ(created->attr.perm, c.perm);
    EXPECT_EQ(created->attr.size, 0u);
    EXPECT_EQ(created->attr.itype, InodeType::File);
    EXPECT_EQ(created->attr.parent, std::optional<std::uint64_t>(src));
    // A count of 2 comes from the two pins the result holds, entry_pin and open_pin, as used
    // elsewhere in this file.
    EXPECT_EQ(refcount(created->attr.addr), 2u);
    handles.insert(created->fh);
    auto item = committed_item("src/" + name);
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->mode, c.git_mode);
    // The new file is empty, so its id is the one git gives an empty blob.
    EXPECT_EQ(display_text(item->target.get_if<TreeItemTarget::Blob>()->id),
              "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
    EXPECT_EQ(oid_at(created->attr.addr), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
    // The parent and the root point at the new commit's trees.
    EXPECT_EQ(oid_at(src), display_text(committed_item("src")->target.get_if<TreeItemTarget::Tree>()->id));
  }
  // Each create returned its own file handle.
  EXPECT_EQ(handles.size(), std::size(cases));
  const auto log = svc_->log();
  std::vector<std::string> paths;
  for (const auto& e : log)
    if (e["method"] == "ApplyOps") paths.push_back(e["request"]["ops"][0]["create_file"]["path"]);
  EXPECT_EQ(paths,
            (std::vector<std::string>{"src/new_644", "src/new_700", "src/new_744", "src/new_1", "src/new_4644"}));
}

TEST_F(WriteServiceTest, CreateInTheRootSendsTheBareNameAndAWrittenFileSyncs) {
  start({{"README", "r\n"}});
  auto created = run_awaitable(ll_->create_file(at(""), "fresh.txt", 0644));
  ASSERT_TRUE(created.has_value()) << display_text(created.error());
  EXPECT_TRUE(committed_item("fresh.txt").has_value());
  write(created->attr.addr, 0, "hello\n");
  fsync(created->attr.addr);
  const auto expected = git_.ids({{"README", {"r\n"}}, {"fresh.txt", {"hello\n"}}});
  EXPECT_EQ(oid_at(at("")), expected.at(""));
  EXPECT_EQ(oid_at(created->attr.addr), expected.at("fresh.txt"));
}

TEST_F(WriteServiceTest, IgnoredCreateStaysLocalAndWorksReadOnly) {
  start({{".gitignore", "*.log\n"}, {"a.txt", "a"}}, AccessMode::ReadOnly);
  const std::uint64_t root = at("");
  // The root's ignore rules must be loaded so "debug.log" is recognised as matching "*.log".
  load_root_rules();
  const std::size_t before = log_size();
  // The ignored file is made only as an ephemeral node: no service traffic, and 0700 becomes 0755
  // as for tracked files.
  auto created = run_awaitable(ll_->create_file(root, "debug.log", 0700));
  ASSERT_TRUE(created.has_value()) << display_text(created.error());
  EXPECT_EQ(log_size(), before);
  EXPECT_EQ(created->attr.perm, 0755);
  auto node = peer(ll_).ephemeral().lookup_path("acme", "site", "debug.log");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->stat().mode, 0755);
  EXPECT_EQ(node->stat().size, 0u);
  write(created->attr.addr, 0, "line\n");
  EXPECT_EQ(text_of(*node->read_all()), "line\n");
  EXPECT_EQ(log_size(), before);

  // A tracked name on the same read-only mount is refused and makes no inode.
  auto refused = run_awaitable(ll_->create_file(root, "b.txt", 0644));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(display_text(refused.error()), "mount is read-only");
  // bind_addr gives the address that "b.txt" would bind to under root. No entry at that address
  // proves that the refused create left no inode.
  const std::uint64_t b = peer(ll_).table().bind_addr(root, "b.txt");
  EXPECT_FALSE(peer(ll_).table().entry(b).has_value());
}

TEST_F(WriteServiceTest, CreateAndDirectoryOperationsOutsideARepositoryAreRefused) {
  start({{"a", "a"}});
  // Inode 2 is the directory that "site" sits in (see at()), so it and the mount root both lie
  // outside any repository.
  for (std::uint64_t outside : {kRootIno, std::uint64_t{2}}) {
    SCOPED_TRACE(outside);
    const std::string text = fmt::format("inode {} is outside any repo interior", outside);
    auto created = run_awaitable(ll_->create_file(outside, "x", 0644));
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(display_text(created.error()), text);
    auto made = run_awaitable(ll_->mkdir(ll_->acquire_inode(outside), "x", 0755));
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(display_text(made.error()), text);
    auto removed = run_awaitable(ll_->rmdir(ll_->acquire_inode(outside), "x"));
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(display_text(removed.error()), text);
  }
}

// ------------------------------------------------------------------ mkdir / rmdir

TEST_F(WriteServiceTest, MkdirIsLocalAndAFileCreatedInsideReachesTheService) {
  start({{"a.txt", "a"}});
  const std::uint64_t root = at("");
  load_root_rules();
  const std::size_t before = log_size();
  // The directory type bits of 040755 are dropped, leaving 0755. The directory stays local: Bare,
  // with an ephemeral node and no service call.
  auto made = run_awaitable(ll_->mkdir(ll_->acquire_inode(root), "new", 040755));
  ASSERT_TRUE(made.has_value()) << display_text(made.error());
  EXPECT_EQ(made->attr.perm, 0755);
  EXPECT_EQ(made->attr.itype, InodeType::Directory);
  EXPECT_EQ(log_size(), before);
  EXPECT_TRUE(peer(ll_).table().entry(made->attr.addr)->backing.get_if<InodeBacking::Bare>() != nullptr);
  ASSERT_TRUE(peer(ll_).ephemeral().lookup_path("acme", "site", "new"));

  // The sticky bit of 01777 is kept for a directory, unlike the setuid bit dropped from a created
  // file.
  auto sticky = run_awaitable(ll_->mkdir(ll_->acquire_inode(made->attr.addr), "tmp", 01777));
  ASSERT_TRUE(sticky.has_value());
  EXPECT_EQ(sticky->attr.perm, 01777);
  ASSERT_TRUE(peer(ll_).ephemeral().lookup_path("acme", "site", "new/tmp"));

  // Creating a tracked file inside sends its path to the service, which brings "new" and "new/tmp"
  // into the committed tree. The local directories' entries are then re-pointed at those trees.
  auto created = run_awaitable(ll_->create_file(sticky->attr.addr, "f", 0644));
  ASSERT_TRUE(created.has_value()) << display_text(created.error());
  EXPECT_TRUE(committed_item("new/tmp/f").has_value());
  // The local directories are now in the tree.
  EXPECT_EQ(oid_at(made->attr.addr), display_text(committed_item("new")->target.get_if<TreeItemTarget::Tree>()->id));
  EXPECT_EQ(oid_at(sticky->attr.addr),
            display_text(committed_item("new/tmp")->target.get_if<TreeItemTarget::Tree>()->id));
}

TEST_F(WriteServiceTest, DirectoriesOnAReadOnlyMount) {
  start({{".gitignore", "build/\n"}, {"a.txt", "a"}, {"lib/x", "x"}}, AccessMode::ReadOnly);
  const std::uint64_t root = at("");
  auto refused = run_awaitable(ll_->mkdir(ll_->acquire_inode(root), "src", 0755));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(display_text(refused.error()), "mount is read-only");
  // "build" matches the rule "build/", so it is made locally with an Ephemeral backing even though
  // the mount is read-only.
  auto made = run_awaitable(ll_->mkdir(ll_->acquire_inode(root), "build", 0755));
  ASSERT_TRUE(made.has_value()) << display_text(made.error());
  const std::optional<InodeEntry> entry = peer(ll_).table().entry(made->attr.addr);
  const auto* eph = entry->backing.get_if<InodeBacking::Ephemeral>();
  ASSERT_NE(eph, nullptr);
  EXPECT_EQ(eph->node, peer(ll_).ephemeral().lookup_path("acme", "site", "build"));

  // A tracked directory cannot go; the ignored local one can.
  auto tracked = run_awaitable(ll_->rmdir(ll_->acquire_inode(root), "lib"));
  ASSERT_FALSE(tracked.has_value());
  EXPECT_EQ(display_text(tracked.error()), "mount is read-only");
  // The mkdir result's pin is released before removing "build".
  made->pin.reset();
  auto local = run_awaitable(ll_->rmdir(ll_->acquire_inode(root), "build"));
  ASSERT_TRUE(local.has_value()) << display_text(local.error());
  EXPECT_FALSE(peer(ll_).ephemeral().lookup_path("acme", "site", "build"));
}

TEST_F(WriteServiceTest, RmdirTexts) {
  start({{".gitignore", "*.log\n"}, {"d/x.txt", "x"}, {"f.txt", "f"}});
  const std::uint64_t root = at("");
  const std::uint64_t d = at("d");

  // A local directory holding an ignored file, also on this read-write mount.
  auto made = run_awaitable(ll_->mkdir(ll_->acquire_inode(root), "loc", 0755));
  ASSERT_TRUE(made.has_value());
  auto created = run_awaitable(ll_->create_file(made->attr.addr, "x.log", 0644));
  ASSERT_TRUE(created.has_value()) << display_text(created.error());
  const std::uint64_t loc = made->attr.addr;

  const std::size_t before = log_size();
  struct Case {
    std::uint64_t parent;
    std::string name;
    std::string text;
  };
  // Every case must fail before reaching the service, which the ApplyOps count of 0 confirms
  // below.
  const Case cases[] = {
      {root, "loc", "'loc' in inode " + std::to_string(root) + " is not empty"},
      // Tracked with entries: refused, nothing deleted at the service.
      {root, "d", "'d' in inode " + std::to_string(root) + " is not empty"},
      {root, "nope", "'nope' not found in inode " + std::to_string(root)},
      // A local directory has no tree: a missing name is not found.
      {loc, "sub", "'sub' not found in inode " + std::to_string(loc)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto removed = run_awaitable(ll_->rmdir(ll_->acquire_inode(c.parent), c.name));
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(display_text(removed.error()), c.text);
  }
  EXPECT_EQ(calls_of("ApplyOps"), 0);
  EXPECT_TRUE(committed_item("d/x.txt").has_value());
  // The refused rmdir of "d" left its entry in place.
  EXPECT_TRUE(peer(ll_).table().entry(d).has_value());
  (void)before;

  // Emptied, the local directory goes without a service call.
  made->pin.reset();
  created->entry_pin.reset();
  created->open_pin.reset();
  peer(ll_).ephemeral().lookup_path("acme", "site", "loc")->remove_child("x.log");
  const std::size_t quiet = log_size();
  // loc goes without service traffic, and its table entry is gone.
  auto removed = run_awaitable(ll_->rmdir(ll_->acquire_inode(root), "loc"));
  ASSERT_TRUE(removed.has_value()) << display_text(removed.error());
  EXPECT_EQ(log_size(), quiet);
  EXPECT_FALSE(peer(ll_).ephemeral().lookup_path("acme", "site", "loc"));
  EXPECT_FALSE(peer(ll_).table().entry(loc).has_value());
}

TEST_F(WriteServiceTest, StaleParentRefusesCreateMkdirAndRmdir) {
  start({{"d/x", "x"}});
  const std::uint64_t d = at("d");
  // Forgetting "d" detaches its entry, so every change under it reports the stale text.
  peer(ll_).inodes().forget_child(*root_, "d");
  const std::string text = fmt::format("inode {} is stale (detached)", d);
  auto created = run_awaitable(ll_->create_file(d, "n", 0644));
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(display_text(created.error()), text);
  auto made = run_awaitable(ll_->mkdir(ll_->acquire_inode(d), "n", 0755));
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(display_text(made.error()), text);
  auto removed = run_awaitable(ll_->rmdir(ll_->acquire_inode(d), "n"));
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(display_text(removed.error()), text);
}

// A write to d/sub whose ancestor `d` leaves the table while the write is at
// the service (as a remote update drops it, or as the last pin on it goes)
// was stored all the same: it resolves, and this instance shows it once `d`
// is looked up afresh.
class AncestorGoneTest : public WriteServiceTest {
 protected:
  // Runs `write` on d/sub with its ApplyOps held at the service, and takes
  // `d` out of the table meanwhile.
  template <class Write>
  void while_ancestor_goes(Write write) {
    const std::uint64_t root = at("");
    // The pin on d is held locally rather than in pins_, so resetting it below drops the last pin.
    auto d_pin = run_awaitable(ll_->lookup(root, "d"));
    ASSERT_TRUE(d_pin.has_value());
    sub_ = step(d_pin->second.addr, "sub");
    x_ = step(sub_, "x");
    // Held at the service until `d` has left the table.
    svc_->plan({{"method", "ApplyOps"}, {"count", 1}, {"delay_ms", 60000}});
    auto running = runtime_->spawn(write());
    Loop loop;
    // Polling until the service has seen ApplyOps shows the change is in flight before d is
    // forgotten.
    ASSERT_TRUE(poll_until(loop, [&] { return calls_of("ApplyOps") > 0; }));
    peer(ll_).inodes().forget_child(root, "d");
    d_pin->first.reset();  // the last pin: `d` leaves the table
    ASSERT_FALSE(peer(ll_).table().entry(d_pin->second.addr).has_value());
    svc_->release();
    auto done = run_awaitable(std::move(running).join());
    ASSERT_TRUE(done.has_value());
    ASSERT_TRUE(done->has_value()) << display_text(done->error());
    // After the change resolves, the root entry must point at the root tree the service now
    // reports.
    EXPECT_EQ(oid_at(root), display_text(*run_awaitable(peer(ll_).vorn_data()->resolve_root_tree("acme", "site"))));
  }
  // The object ID of d/sub/`name` as a fresh lookup from the root finds it.
  std::string shown(const std::string& name) {
    auto d = run_awaitable(ll_->lookup(at(""), "d"));
    // Each level returns a placeholder when the lookup fails, so the comparison names the level
    // that was missing.
    if (!d) return "(no d)";
    auto sub = run_awaitable(ll_->lookup(d->second.addr, "sub"));
    if (!sub) return "(no sub)";
    auto child = run_awaitable(ll_->lookup(sub->second.addr, name));
    if (!child) return "(none)";
    return oid_at(child->second.addr);
  }
  std::uint64_t sub_ = 0;
  std::uint64_t x_ = 0;
};

TEST_F(AncestorGoneTest, ACreateStoredMeanwhileResolvesAndIsShown) {
  start({{"d/sub/x", "x"}});
  while_ancestor_goes([&] {
    // ll and sub are parameters of the coroutine lambda, not captures, so they are copied into the
    // coroutine frame and outlive the outer lambda that returns it.
    return [](std::shared_ptr<VornLL> ll, std::uint64_t sub) -> boost::asio::awaitable<Result<void, LlError>> {
      // This create_file form also takes initial content, so the file is stored with "new" in one
      // call.
      VORN_CO_TRY(Created made, co_await ll->create_file(sub, "n", 0644, bytes_of("new")));
      co_return Result<void, LlError>{};
    }(ll_, sub_);
  });
  EXPECT_EQ(committed_text("d/sub/n"), "new");
  EXPECT_EQ(shown("n"), git_.blob("new"));
}

TEST_F(AncestorGoneTest, AFlushStoredMeanwhileResolvesAndIsShown) {
  start({{"d/sub/x", "x"}});
  while_ancestor_goes([&] {
    // The write is buffered before the held flush starts; the returned fsync is what runs while d
    // goes.
    write(x_, 0, "y");
    return peer(ll_).content().fsync(x_);
  });
  EXPECT_EQ(committed_text("d/sub/x"), "y");
  EXPECT_EQ(shown("x"), git_.blob("y"));
  // x_ is still pinned, so its own entry must show the new blob as well.
  EXPECT_EQ(oid_at(x_), git_.blob("y"));
}

TEST_F(AncestorGoneTest, AnUnlinkStoredMeanwhileResolvesAndIsShown) {
  start({{"d/sub/x", "x"}, {"d/sub/y", "y"}});
  while_ancestor_goes([&] { return ll_->unlink(sub_, "x"); });
  EXPECT_FALSE(committed_item("d/sub/x").has_value());
  EXPECT_EQ(shown("x"), "(none)");
  EXPECT_EQ(shown("y"), git_.blob("y"));
}

// ------------------------------------------------------------------ setattr / truncate

TEST_F(WriteServiceTest, ChmodTable) {
  start({{"f", "f"}, {"dir/x", "x"}, {"link", "@link:f"}});
  struct Case {
    std::uint32_t mode;
    std::uint16_t perm;
    std::uint32_t git_mode;
  };
  // 0 after 0600 asks for 0644 again, which needs no op. That gives 3 ApplyOps for 4 chmods, but
  // each chmod takes a snapshot.
  const Case cases[] = {{0700, 0755, 100755}, {0600, 0644, 100644}, {0, 0644, 100644}, {0001, 0755, 100755}};
  const std::uint64_t f = at("f");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    auto attr = run_awaitable(ll_->setattr(ll_->acquire_inode(f), std::nullopt, c.mode, std::nullopt, std::nullopt));
    ASSERT_TRUE(attr.has_value()) << display_text(attr.error());
    EXPECT_EQ(attr->perm, c.perm);
    EXPECT_EQ(peer(ll_).table().entry(f)->perm, c.perm);
    EXPECT_EQ(committed_item("f")->mode, c.git_mode);
  }
  // 0 after 0o600 asks for 0o644 again: no op, only a snapshot asking
  // whether another writer set other bits since.
  EXPECT_EQ(calls_of("ApplyOps"), 3);
  EXPECT_EQ(calls_of("SnapshotChange"), 4);
  EXPECT_EQ(oid_at(at("")), display_text(*run_awaitable(peer(ll_).vorn_data()->resolve_root_tree("acme", "site"))));

  const std::uint64_t dir = at("dir");
  // A directory's 0700 shows as 0755 and a symlink's 0600 as 0777. Neither sends an op, as the
  // unchanged ApplyOps count shows.
  auto d = run_awaitable(ll_->setattr(ll_->acquire_inode(dir), std::nullopt, 0700, std::nullopt, std::nullopt));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->perm, 0755);
  const std::uint64_t link = at("link");
  auto l = run_awaitable(ll_->setattr(ll_->acquire_inode(link), std::nullopt, 0600, std::nullopt, std::nullopt));
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->perm, 0777);
  EXPECT_EQ(calls_of("ApplyOps"), 3);

  // The repository root itself cannot be chmodded.
  auto root = run_awaitable(ll_->setattr(ll_->acquire_inode(at("")), std::nullopt, 0700, std::nullopt, std::nullopt));
  ASSERT_FALSE(root.has_value());
  EXPECT_EQ(display_text(root.error()), fmt::format("inode {} is not a repo child", *root_));
}

TEST_F(WriteServiceTest, ChmodOnAReadOnlyMountOnlyForLocalFiles) {
  start({{".gitignore", "*.log\n"}, {"f", "f"}}, AccessMode::ReadOnly);
  auto refused =
      run_awaitable(ll_->setattr(ll_->acquire_inode(at("f")), std::nullopt, 0755, std::nullopt, std::nullopt));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(display_text(refused.error()), "mount is read-only");
  EXPECT_EQ(peer(ll_).table().entry(at("f"))->perm, 0644);

  auto created = run_awaitable(ll_->create_file(at(""), "x.log", 0644));
  ASSERT_TRUE(created.has_value());
  // The ignored file created locally can be chmodded on the read-only mount, and its ephemeral
  // node takes the new mode.
  auto attr = run_awaitable(ll_->setattr(created->entry_pin, std::nullopt, 0755, std::nullopt, std::nullopt));
  ASSERT_TRUE(attr.has_value()) << display_text(attr.error());
  EXPECT_EQ(attr->perm, 0755);
  EXPECT_EQ(peer(ll_).ephemeral().lookup_path("acme", "site", "x.log")->stat().mode, 0755);
}

TEST_F(WriteServiceTest, TimesOnlyTheModificationTimeIsStored) {
  start({{"f", "f"}});
  const std::uint64_t f = at("f");
  const SystemTime before = peer(ll_).table().entry(f)->mtime;
  const SystemTime t1 = SystemTime(std::chrono::seconds(1000000));
  // setattr's arguments are size, mode, atime and mtime. With atime alone the mtime is unchanged.
  auto only_atime = run_awaitable(ll_->setattr(ll_->acquire_inode(f), std::nullopt, std::nullopt, t1, std::nullopt));
  ASSERT_TRUE(only_atime.has_value());
  EXPECT_EQ(only_atime->mtime, before);
  auto both =
      run_awaitable(ll_->setattr(ll_->acquire_inode(f), std::nullopt, std::nullopt, t1, t1 + std::chrono::seconds(5)));
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->mtime, t1 + std::chrono::seconds(5));
  EXPECT_EQ(peer(ll_).table().entry(f)->mtime, t1 + std::chrono::seconds(5));
  // crtime in the table matches the one returned, so setting times does not alter it.
  EXPECT_EQ(peer(ll_).table().entry(f)->crtime, both->crtime);
}

// setattr through a pin of its own, which is the only one: the entry is
// evicted when the call returns, and a new lookup rebuilds it.
class EvictedAttrsTest : public WriteServiceTest {
 protected:
  InodeAttr set_unpinned(const std::string& name, std::optional<std::uint64_t> size, std::optional<std::uint32_t> mode,
                         std::optional<SystemTime> mtime) {
    const std::uint64_t dir = at("");
    std::optional<InodeAttr> set;
    std::uint64_t addr = 0;
    {
      // The lookup's pin is the only one, and the block ends it, so the entry is evicted on exit;
      // the check after the block confirms this.
      auto found = run_awaitable(ll_->lookup(dir, name));
      EXPECT_TRUE(found.has_value()) << name << ": " << display_text(found.error());
      // On a failed lookup or setattr, an empty InodeAttr is returned after the failure is
      // recorded.
      if (!found) return {};
      addr = found->second.addr;
      auto attr = run_awaitable(ll_->setattr(found->first, size, mode, std::nullopt, mtime));
      EXPECT_TRUE(attr.has_value()) << name << ": " << display_text(attr.error());
      if (attr) set = *attr;
    }
    EXPECT_FALSE(peer(ll_).table().entry(addr).has_value()) << name << " still in the table";
    return set.value_or(InodeAttr{});
  }
  InodeAttr relooked(const std::string& name) {
    auto found = run_awaitable(ll_->lookup(at(""), name));
    EXPECT_TRUE(found.has_value()) << name << ": " << display_text(found.error());
    return found ? found->second : InodeAttr{};
  }
  // Whether a rebuilt entry of `addr` would take anything kept: a kept
  // record holds a time or bits, never the extremes planted here.
  bool kept_for(std::uint64_t addr) const {
    // The extremes are planted so that apply_kept_attrs changing either field shows that a kept
    // record exists for addr.
    InodeEntry probe;
    probe.addr = addr;
    probe.mtime = SystemTime::min();
    probe.perm = 0xffff;
    peer(ll_).table().apply_kept_attrs(probe);
    return probe.mtime != SystemTime::min() || probe.perm != 0xffff;
  }
  // Nothing kept for any number drawn so far (drawing one more to know them).
  bool nothing_kept() {
    // draw_addr uses up one address to learn the upper bound. Numbers 1 to next-1 are all probed.
    const std::uint64_t next = peer(ll_).table().draw_addr();
    for (std::uint64_t addr = 1; addr < next; ++addr)
      if (kept_for(addr)) return false;
    return true;
  }
};

TEST_F(EvictedAttrsTest, SetModificationTimeSurvivesEviction) {
  start({{".gitignore", "*.log\n"}, {"f", "f"}, {"g", "g"}, {"dir/x", "x"}, {"old.log", "old"}});
  {
    // The block releases the create's pins, so new.log can be evicted by set_unpinned.
    auto created = run_awaitable(ll_->create_file(at(""), "new.log", 0644));
    ASSERT_TRUE(created.has_value()) << display_text(created.error());
  }
  const SystemTime mounted = relooked("g").mtime;
  const std::string names[] = {"f", "dir", "old.log", "new.log"};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    SCOPED_TRACE(names[i]);
    // Each name gets a distinct time, so a time kept under the wrong name would show.
    const SystemTime when = SystemTime(std::chrono::seconds(1000000 + i));
    // The names cover a tracked file, a tracked directory, an ignored repository file and an
    // ignored local file.
    const InodeAttr set = set_unpinned(names[i], std::nullopt, std::nullopt, when);
    EXPECT_EQ(set.mtime, when);
    const InodeAttr again = relooked(names[i]);
    EXPECT_EQ(again.addr, set.addr);
    EXPECT_EQ(again.mtime, when);
  }
  // A file whose time was never set keeps the mount time.
  EXPECT_EQ(relooked("g").mtime, mounted);
}

TEST_F(EvictedAttrsTest, ChmodOfALocalCopyOfAnIgnoredFileSurvivesEviction) {
  start({{".gitignore", "*.log\n"}, {"old.log", "old"}});
  // The truncation copies the ignored file into the local heap; the mode is
  // then set on that copy and not sent to the service.
  {
    auto found = run_awaitable(ll_->lookup(at(""), "old.log"));
    ASSERT_TRUE(found.has_value());
    // Truncating to 1 copies the ignored file into a local node. The chmod then lands on that copy
    // and rounds 0700 to 0755 without contacting the service.
    auto truncated = run_awaitable(ll_->setattr(found->first, 1, std::nullopt, std::nullopt, std::nullopt));
    ASSERT_TRUE(truncated.has_value()) << display_text(truncated.error());
    auto attr = run_awaitable(ll_->setattr(found->first, std::nullopt, 0700, std::nullopt, std::nullopt));
    ASSERT_TRUE(attr.has_value()) << display_text(attr.error());
    EXPECT_EQ(attr->perm, 0755);
  }
  EXPECT_EQ(calls_of("ApplyOps"), 0);
  EXPECT_EQ(relooked("old.log").perm, 0755);
}

TEST_F(EvictedAttrsTest, ModeSentToTheServiceOrHeldByALocalNodeSurvivesEviction) {
  start({{".gitignore", "*.log\n"}, {"f", "f"}});
  {
    auto created = run_awaitable(ll_->create_file(at(""), "new.log", 0644));
    ASSERT_TRUE(created.has_value()) << display_text(created.error());
  }
  for (const char* name : {"f", "new.log"}) {
    SCOPED_TRACE(name);
    // Both modes survive without a kept record: f's goes to the service and new.log's is held by
    // its ephemeral node, as nothing_kept confirms.
    EXPECT_EQ(set_unpinned(name, std::nullopt, 0700, std::nullopt).perm, 0755);
    EXPECT_EQ(relooked(name).perm, 0755);
  }
  EXPECT_TRUE(nothing_kept());
}

TEST_F(EvictedAttrsTest, KeptTimeGoesWithTheNameOrALaterTruncation) {
  start({{".gitignore", "*.log\n"}, {"f", "f"}, {"g", "g"}, {"old.log", "old"}});
  const SystemTime when = SystemTime(std::chrono::seconds(1000000));
  const std::uint64_t f = set_unpinned("f", std::nullopt, std::nullopt, when).addr;
  // Forgetting the name drops the time kept for f.
  peer(ll_).inodes().forget_child(*root_, "f");
  EXPECT_FALSE(kept_for(f));

  // A truncation after the set time is the newer change.
  set_unpinned("old.log", std::nullopt, std::nullopt, when);
  const SystemTime started = std::chrono::system_clock::now();
  // The truncation after the set time gives the newer mtime, which a fresh lookup reports.
  const InodeAttr truncated = set_unpinned("old.log", 1, std::nullopt, std::nullopt);
  EXPECT_GE(truncated.mtime, started);
  EXPECT_EQ(relooked("old.log").mtime, truncated.mtime);
  // So is a write.
  set_unpinned("old.log", std::nullopt, std::nullopt, when);
  const SystemTime before_write = std::chrono::system_clock::now();
  {
    auto found = run_awaitable(ll_->lookup(at(""), "old.log"));
    ASSERT_TRUE(found.has_value()) << display_text(found.error());
    auto written = run_awaitable(peer(ll_).content().write(found->first, 0, bytes_of("w")));
    ASSERT_TRUE(written.has_value()) << display_text(written.error());
  }
  EXPECT_GE(relooked("old.log").mtime, before_write);

  const std::uint64_t g = set_unpinned("g", std::nullopt, std::nullopt, when).addr;
  // Resetting the repository state drops g's kept time as well.
  auto reset = run_awaitable(peer(ll_).inodes().reset_repo_state("acme", "site"));
  ASSERT_TRUE(reset.has_value()) << display_text(reset.error());
  EXPECT_FALSE(kept_for(g));
}

TEST_F(WriteServiceTest, TruncateResultsEqualPosixTruncateOnARealFile) {
  const std::string content = "0123456789abcdef";
  start({{"f", content}});
  const std::uint64_t f = at("f");
  platform::testing::ScratchDir dir("vorn-truncate");
  const auto real = dir.path() / "f";
  std::ofstream(real, std::ios::binary) << content;
  // The sizes grow past the 16 bytes, cut, empty, grow from empty, grow more, then return to 16.
  // Each result must equal POSIX truncate on the real file, zero bytes included.
  const std::uint64_t sizes[] = {20, 7, 0, 3, 40, 16};
  for (std::uint64_t size : sizes) {
    SCOPED_TRACE(size);
    const SystemTime started = std::chrono::system_clock::now();
    auto attr = run_awaitable(ll_->setattr(ll_->acquire_inode(f), size, std::nullopt, std::nullopt, std::nullopt));
    ASSERT_TRUE(attr.has_value()) << display_text(attr.error());
    ASSERT_EQ(::truncate(real.c_str(), static_cast<off_t>(size)), 0);
    std::ifstream in(real, std::ios::binary);
    const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto buffered = run_awaitable(peer(ll_).file_wal()->read(f, 0, 1000));
    ASSERT_TRUE(buffered.has_value());
    EXPECT_EQ(text_of(*buffered), expected);
    EXPECT_EQ(attr->size, size);
    // Every truncation moves mtime to at least the time the step began.
    EXPECT_GE(peer(ll_).table().entry(f)->mtime, started);
  }
  // Nothing reached the service until the sync.
  EXPECT_EQ(calls_of("ApplyOps"), 0);
  fsync(f);
  std::ifstream in(real, std::ios::binary);
  const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(committed_text("f"), expected);
  EXPECT_EQ(oid_at(f), git_.blob(expected));
}

// A whole-file rewrite empties the file first: its old bytes are never fetched.
TEST_F(WriteServiceTest, EmptyingAFileFetchesNoneOfItsBytes) {
  start({{"f", "old content"}, {"g", "kept"}});
  const std::uint64_t f = at("f");
  const int blobs = calls_of("GetBlob");
  // Truncating to 0 starts the buffer empty, so writing "new" and syncing fetch no blob.
  auto attr = run_awaitable(ll_->setattr(ll_->acquire_inode(f), 0, std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(attr.has_value()) << display_text(attr.error());
  write(f, 0, "new");
  fsync(f);
  EXPECT_EQ(calls_of("GetBlob"), blobs);
  EXPECT_EQ(committed_text("f"), "new");
  // A shorter, non-empty size keeps the first bytes, so those are fetched.
  const std::uint64_t g = at("g");
  // Keeping the first two bytes needs the stored content, so "kept" becomes "ke".
  auto cut = run_awaitable(ll_->setattr(ll_->acquire_inode(g), 2, std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(cut.has_value()) << display_text(cut.error());
  fsync(g);
  EXPECT_EQ(committed_text("g"), "ke");
}

}  // namespace
}  // namespace vorn::core::testing
