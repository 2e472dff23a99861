// The write side's local paths over a fake backend: where the bytes of each
// backing go, the faults and texts of writes, truncations and the
// directory re-pointing, and that huge sizes end as system faults.
#include "vorn_core/vorn_ll/vorn_ll.hpp"

#include <gtest/gtest.h>

#include "platform/trace/capture_layer.hpp"
#include "vorn_core/vorn_ll/tests/vorn_ll_test_support.hpp"

namespace vorn::core::testing {
namespace {

using platform::debug::display_text;
namespace trace = platform::trace;

// Tests the write side of the inode layer against a fake backend. Each test adds inodes with a
// chosen backing (Bare, Ephemeral, Stored or Ignored) beneath the "site" directory, writes or
// truncates through the content service, and checks where the bytes land: the local_contents map,
// an ephemeral node or the file WAL. It also checks the error text, the trace events and the table
// entry that result. SetUp runs in a fixed order: install and clear the trace capture, register
// the repo with blob 0x20 holding "stored", build the layer, create acme/site's state at the empty
// root, then add "site" as tree 0x10 under inode kAcme.
constexpr std::uint64_t kAcme = 2;

// Converts between text and byte vectors byte for byte, so writes can take string literals and
// buffered reads can be compared as strings.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
std::string text_of(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// The mode is compared as the decimal number 40000, matching how tree items here spell git modes
// (100644 for files), so only exactly 40000 gives a Directory and any other value gives a File.
TreeItem item(std::string name, TreeItemTarget target, std::uint32_t mode) {
  const TreeItemKind kind = mode == 40000 ? TreeItemKind::Directory : TreeItemKind::File;
  return TreeItem{std::move(name), std::move(target), 0, mode, kind};
}

class WriteLocalTest : public LlFixture {
 protected:
  void SetUp() override {
    // Clearing right after installing keeps events from earlier tests out of the counts that
    // events() returns.
    capture_ = trace::install_test_capture();
    capture_->clear();
    repo_ = add_repo("site");
    // Blob 0x20 is seeded before the layer is built, so every stored or ignored file backed by
    // 0x20 reads the six bytes "stored".
    repo_->blobs[oid(0x20)] = bytes_of("stored");
    build_ll();
    // acme/site's repository state must exist before inodes are added under it; if it fails, the
    // assertion ends SetUp and prints the error text.
    auto r = run_awaitable(peer(ll_).vorn_data()->ensure_repo_state("acme", "site", sdk::Rev::EmptyRoot{}));
    ASSERT_TRUE(r.has_value()) << display_text(r.error());
    // root_ is the "site" directory itself, a stored tree 0x10 whose parent is kAcme; every test
    // adds its inodes beneath it.
    root_ = add_dir(kAcme, "site", 0x10);
  }

  Result<std::uint32_t, LlError> write(std::uint64_t ino, std::uint64_t offset, std::string_view data) {
    // The pin holds the inode for the length of the call only, and the content layer's result (the
    // byte count or an LlError) is returned unchanged, so tests can inspect failures.
    InodeRef pin = ll_->acquire_inode(ino);
    return run_awaitable(peer(ll_).content().write(pin, offset, bytes_of(data)));
  }
  // Entries made by `add` are unpinned: a pin keeps each in the table.
  std::uint64_t add(std::uint64_t parent, const std::string& name, InodeType itype, InodeBacking backing) {
    // pins_ is never emptied while the fixture lives, so every inode added this way stays
    // resolvable for the whole test.
    const std::uint64_t addr = LlFixture::add(parent, name, itype, std::move(backing));
    pins_.push_back(ll_->acquire_inode(addr));
    return addr;
  }
  std::uint64_t add_file(std::uint64_t parent, const std::string& name, std::uint8_t blob) {
    // Tests pass 0x20 here, so the file's stored content is "stored".
    return add(parent, name, InodeType::File, InodeBacking::Stored{StoredObject::Blob{oid(blob)}});
  }
  std::uint64_t add_dir(std::uint64_t parent, const std::string& name, std::uint8_t tree) {
    return add(parent, name, InodeType::Directory, InodeBacking::Stored{StoredObject::Tree{oid(tree)}});
  }
  std::vector<trace::CapturedEvent> events(trace::Level level, std::string_view message) const {
    // Only events of kLlTarget whose level and message match exactly are kept; tests compare
    // counts, so a duplicated log line shows up as 2.
    std::vector<trace::CapturedEvent> out;
    for (auto& e : capture_->events_for(kLlTarget))
      if (e.level == level && e.message == message) out.push_back(e);
    return out;
  }

  std::shared_ptr<trace::CaptureLayer> capture_;
  std::shared_ptr<FakeBackend> repo_;
  std::uint64_t root_ = 0;
  std::vector<InodeRef> pins_;
};

TEST_F(WriteLocalTest, BareInodeContentIsHeldInMemory) {
  const std::uint64_t a = add(root_, "mem", InodeType::File, InodeBacking::Bare{});
  // A first write at offset 2 into empty content zero-fills bytes 0 and 1, giving "\0\0xy", four
  // bytes.
  ASSERT_TRUE(write(a, 2, "xy").has_value());
  EXPECT_EQ(peer(ll_).local_contents().get(a), std::optional<std::string>(std::string("\0\0xy", 4)));
  ASSERT_EQ(events(trace::Level::Debug, "created local write buffer").size(), 1u);
  // The second write, at 0 inside the four bytes, replaces one byte. The buffer's length stays 4,
  // as the table's size shows below.
  ASSERT_TRUE(write(a, 0, "A").has_value());
  EXPECT_EQ(peer(ll_).local_contents().get(a), std::optional<std::string>(std::string("A\0xy", 4)));
  EXPECT_EQ(events(trace::Level::Debug, "extended local write buffer").size(), 1u);
  EXPECT_EQ(peer(ll_).table().entry(a)->size, 4u);
}

TEST_F(WriteLocalTest, OffsetOverflowAndHugeOffsetsFailWithoutThrowing) {
  const std::uint64_t bare = add(root_, "mem", InodeType::File, InodeBacking::Bare{});
  // UINT64_MAX plus one byte wraps a 64-bit end offset, so the write is refused as an invalid
  // argument and one error event is logged.
  auto overflow = write(bare, UINT64_MAX, "x");
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(display_text(overflow.error()), "invalid argument: write offset overflow");
  EXPECT_EQ(events(trace::Level::Error, "write offset + length overflow").size(), 1u);

  auto node = peer(ll_).ephemeral().new_file({}, 0644);
  ASSERT_TRUE(node.has_value());
  const std::uint64_t eph = add(root_, "eph", InodeType::File, InodeBacking::Ephemeral{*node});
  const std::uint64_t tracked = add_file(root_, "tracked", 0x20);

  // Past what any store can hold: a system fault, and the file unchanged.
  const std::uint64_t huge = std::uint64_t{1} << 63;
  // Each backing, whether in-memory, ephemeral node or WAL-buffered stored file, must report a
  // System fault whose text starts with "system error: ".
  for (std::uint64_t ino : {bare, eph, tracked}) {
    SCOPED_TRACE(ino);
    auto r = write(ino, huge, "x");
    ASSERT_FALSE(r.has_value());
    const Fault* fault = r.error().get_if<Fault>();
    ASSERT_NE(fault, nullptr) << display_text(r.error());
    EXPECT_EQ(fault->kind(), Fault::Kind::System);
    EXPECT_TRUE(display_text(r.error()).starts_with("system error: ")) << display_text(r.error());
  }
  // After the failures nothing changed: the ephemeral node is still empty, the WAL still reads the
  // stored bytes and the table size is still 0.
  EXPECT_EQ((*node)->stat().size, 0u);
  EXPECT_EQ(text_of(*run_awaitable(peer(ll_).file_wal()->read(tracked, 0, 100))), "stored");
  EXPECT_EQ(peer(ll_).table().entry(tracked)->size, 0u);

  // The store's own overflow text for a buffered file.
  auto wal_overflow = write(tracked, UINT64_MAX, "x");
  ASSERT_FALSE(wal_overflow.has_value());
  EXPECT_TRUE(display_text(wal_overflow.error()).starts_with("internal vorn bug: write offset overflow"));
}

TEST_F(WriteLocalTest, WritesThatHaveNowhereToGoAreFaults) {
  struct Case {
    std::string name;
    InodeType itype;
    InodeBacking backing;
    std::string text;
  };
  // None of these backings has a place for bytes: a directory, whether stored or ignored, and an
  // ignored conflict. Each error is "internal vorn bug: <text> (at " followed by a location.
  const Case cases[] = {
      {"dir", InodeType::Directory, InodeBacking::Stored{StoredObject::Tree{oid(0x11)}},
       "write called on a directory inode"},
      {"ign_dir", InodeType::Directory, InodeBacking::Ignored{StoredObject::Tree{oid(0x11)}, nullptr},
       "write called on a directory inode"},
      {"ign_conflict", InodeType::File,
       InodeBacking::Ignored{StoredObject::Conflict{{oid(0x21), oid(0x22)}, {oid(0x23)}}, nullptr},
       "conflicted file cannot be gitignored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t ino = add(root_, c.name, c.itype, c.backing);
    auto r = write(ino, 0, "x");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(display_text(r.error()).starts_with("internal vorn bug: " + c.text + " (at "))
        << display_text(r.error());
  }
  // Number 999999 was never added, so the table lookup fails while the inode is pinned.
  auto missing = write(999999, 0, "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(display_text(missing.error()).starts_with("internal vorn bug: itable lookup failed on active inode"));
}

TEST_F(WriteLocalTest, FirstWriteToAnIgnoredRepositoryFileMakesALocalCopy) {
  const std::uint64_t f = add(root_, "notes.log", InodeType::File,
                              InodeBacking::Ignored{StoredObject::Blob{oid(0x20)}, nullptr});
  {
    auto e = peer(ll_).table().entry_slot(f);
    // The slot exists only inside this block, so it is released before the write looks the entry
    // up; perm 0755 is set so the copy's mode can be traced back to the entry.
    e.value().perm = 0755;
  }
  // Offset 6 is the end of "stored", so the write appends and gives "stored!", seven bytes.
  ASSERT_TRUE(write(f, 6, "!").has_value());
  const std::optional<InodeEntry> entry = peer(ll_).table().entry(f);
  const auto* ign = entry->backing.get_if<InodeBacking::Ignored>();
  ASSERT_NE(ign, nullptr);
  ASSERT_TRUE(ign->local);
  EXPECT_EQ(text_of(*ign->local->read_all()), "stored!");
  EXPECT_EQ(ign->local->stat().mode, 0755);
  EXPECT_EQ(peer(ll_).table().entry(f)->size, 7u);
  // Kept in the repository's ephemeral tree, so the copy outlives the entry.
  EXPECT_TRUE(peer(ll_).ephemeral().lookup_path("acme", "site", "notes.log"));
  // Later writes go to the copy without the backend.
  const int blobs = repo_->count("get_blob");
  ASSERT_TRUE(write(f, 0, "S").has_value());
  EXPECT_EQ(text_of(*ign->local->read_all()), "Stored!");
  EXPECT_EQ(repo_->count("get_blob"), blobs);
  EXPECT_EQ(repo_->count("modify_file"), 0);
}

TEST_F(WriteLocalTest, WriteOfATrackedFileDropsItsRenderedConflictText) {
  const std::uint64_t f = add_file(root_, "f", 0x20);
  // The conflict cache holds rendered conflict text for f. After the write, get succeeds but
  // yields a null pointer, meaning the entry was dropped.
  peer(ll_).conflicts()->insert(f, std::make_shared<const Bytes>(bytes_of("<<<<<<<")));
  ASSERT_TRUE(write(f, 0, "x").has_value());
  auto cached = run_awaitable(peer(ll_).conflicts()->get(f));
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(*cached, nullptr);
}

TEST_F(WriteLocalTest, TouchOfAMissingNumberDoesNothing) {
  // Touching a number with no entry creates none.
  peer(ll_).inodes().touch_inode(424242);
  EXPECT_FALSE(peer(ll_).table().entry(424242).has_value());
  const std::uint64_t f = add_file(root_, "f", 0x20);
  {
    auto e = peer(ll_).table().entry_slot(f);
    // The mtime is reset to the epoch first, so the check below proves that touch_inode set it to
    // the current time.
    e.value().mtime = SystemTime{};
  }
  const SystemTime before = std::chrono::system_clock::now();
  peer(ll_).inodes().touch_inode(f);
  EXPECT_GE(peer(ll_).table().entry(f)->mtime, before);
}

TEST_F(WriteLocalTest, UpdatePathOidsOnATreeThatDisagreesWithTheChain) {
  const std::uint64_t a = add_dir(root_, "a", 0x30);
  // New root tree 0x40: "a" is a file there (a peer made it one after this
  // writer's edit went in): no object, as for a removal, and no fault.
  repo_->trees[oid(0x40)] = {item("a", TreeItemTarget::Blob{oid(0x41)}, 100644)};
  // update_path_oids takes a directory inode, a child name and a new root tree, and yields the
  // child's object if it has one. In tree 0x40, "a" is a blob, so there is nothing and no error.
  auto file = run_awaitable(peer(ll_).sites().update_path_oids(a, std::string("f"), oid(0x40)));
  ASSERT_TRUE(file.has_value());
  EXPECT_FALSE(file->has_value());
  // New root tree 0x50: "a" is gone though a name was given (another writer
  // removed it): no object, and "a" is left for that removal's update.
  repo_->trees[oid(0x50)] = {item("b", TreeItemTarget::Blob{oid(0x41)}, 100644)};
  // The backing is saved so the check can prove that the 0x50 update left "a" pointing at tree
  // 0x30.
  const InodeBacking before = peer(ll_).table().entry(a)->backing;
  auto gone = run_awaitable(peer(ll_).sites().update_path_oids(a, std::string("f"), oid(0x50)));
  ASSERT_TRUE(gone.has_value()) << display_text(gone.error());
  EXPECT_FALSE(gone->has_value());
  EXPECT_EQ(peer(ll_).table().entry(a)->backing.get_if<InodeBacking::Stored>()->object,
            before.get_if<InodeBacking::Stored>()->object);
  // "a" was not turned into a local directory either.
  EXPECT_FALSE(peer(ll_).ephemeral().lookup_path("acme", "site", "a"));

  // A conflicted child reports its first added term; a missing one none.
  repo_->trees[oid(0x60)] = {item("a", TreeItemTarget::Tree{oid(0x61)}, 40000)};
  repo_->trees[oid(0x61)] = {item("c", TreeItemTarget::Conflict{{oid(0x62), oid(0x63)}, {oid(0x64)}}, 100644)};
  // The conflict's first list is {0x62, 0x63}, so 0x62 is what the call returns for "c".
  auto conflict = run_awaitable(peer(ll_).sites().update_path_oids(a, std::string("c"), oid(0x60)));
  ASSERT_TRUE(conflict.has_value());
  EXPECT_EQ(*conflict, std::optional<sdk::CommitId>(oid(0x62)));
  auto none = run_awaitable(peer(ll_).sites().update_path_oids(a, std::string("zz"), oid(0x60)));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // After the 0x60 updates, "a" itself was re-pointed at its tree 0x61 in that root.
  const std::optional<InodeEntry> a_entry = peer(ll_).table().entry(a);
  const auto* tree = a_entry->backing.get_if<InodeBacking::Stored>()->object.get_if<StoredObject::Tree>();
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(tree->id, oid(0x61));
}

// Another writer (a peer in a session) removed "f" between this upload's
// edit and its snapshot: the sync is refused as stale and nothing of it is
// left to send later or to read here.
TEST_F(WriteLocalTest, AFileMissingFromTheTreeItsOwnUploadMadeGoesAndItsSyncIsStale) {
  const std::uint64_t f = add_file(root_, "f", 0x20);
  // This write buffers "mine" in the WAL. The fsync then uploads it (one modify_file) and takes
  // snapshot 0x70, whose tree 0x71 has "other" but no "f".
  ASSERT_TRUE(write(f, 0, "mine").has_value());
  repo_->next_snapshot = oid(0x70);
  repo_->commit_trees[oid(0x70)] = oid(0x71);
  repo_->trees[oid(0x71)] = {item("other", TreeItemTarget::Blob{oid(0x20)}, 100644)};
  auto synced = run_awaitable(peer(ll_).content().fsync(f));
  ASSERT_FALSE(synced.has_value());
  EXPECT_EQ(display_text(synced.error()), fmt::format("inode {} is stale (detached)", f));
  EXPECT_EQ(repo_->count("modify_file"), 1);
  // The stale file's WAL state is dropped and its entry detached. The name "f" under root_ now
  // binds a different address, and no reset-repo warning is logged because this is not a repo
  // reset.
  EXPECT_FALSE(peer(ll_).file_wal()->state(f).has_value());
  EXPECT_TRUE(peer(ll_).table().entry(f)->detached);
  EXPECT_NE(peer(ll_).table().bind_addr(root_, "f"), f);
  EXPECT_TRUE(events(trace::Level::Warn, "discarding unflushed write buffer of a reset repo").empty());
}

TEST_F(WriteLocalTest, TruncateByBacking) {
  // A Bare inode's in-memory content shrinks and grows with zero bytes.
  const std::uint64_t bare = add(root_, "mem", InodeType::File, InodeBacking::Bare{});
  // Shrinking to 3 keeps "abc", and growing to 5 then appends two zero bytes.
  peer(ll_).local_contents().insert(bare, "abcdef");
  ASSERT_TRUE(run_awaitable(peer(ll_).content().truncate(bare, 3)).has_value());
  EXPECT_EQ(peer(ll_).local_contents().get(bare), std::optional<std::string>("abc"));
  ASSERT_TRUE(run_awaitable(peer(ll_).content().truncate(bare, 5)).has_value());
  EXPECT_EQ(peer(ll_).local_contents().get(bare), std::optional<std::string>(std::string("abc\0\0", 5)));
  EXPECT_EQ(peer(ll_).table().entry(bare)->size, 5u);

  // An ignored file that was never written is copied into the heap first.
  const std::uint64_t ign =
      add(root_, "x.log", InodeType::File, InodeBacking::Ignored{StoredObject::Blob{oid(0x20)}, nullptr});
  // Truncating to 3 copies the six stored bytes into a local node and cuts them to "sto". The
  // Ignored backing keeps its original blob object beside the copy.
  ASSERT_TRUE(run_awaitable(peer(ll_).content().truncate(ign, 3)).has_value());
  const std::optional<InodeEntry> ign_entry = peer(ll_).table().entry(ign);
  const auto* local = ign_entry->backing.get_if<InodeBacking::Ignored>();
  ASSERT_TRUE(local && local->local);
  EXPECT_EQ(text_of(*local->local->read_all()), "sto");
  EXPECT_EQ(local->object, StoredObject(StoredObject::Blob{oid(0x20)}));

  // A tracked file's buffer starts from its stored bytes.
  const std::uint64_t tracked = add_file(root_, "t", 0x20);
  // Growing to 8 loads "stored" into the WAL, appends two zeros and marks the buffer dirty, so a
  // later sync would upload it.
  ASSERT_TRUE(run_awaitable(peer(ll_).content().truncate(tracked, 8)).has_value());
  EXPECT_EQ(text_of(*run_awaitable(peer(ll_).file_wal()->read(tracked, 0, 100))), std::string("stored\0\0", 8));
  EXPECT_TRUE(peer(ll_).file_wal()->state(tracked)->dirty);

  struct Fails {
    std::string name;
    InodeType itype;
    InodeBacking backing;
    std::string text;
  };
  // These cases mirror the write failures above, now reached through truncate to size 0.
  const Fails fails[] = {
      {"d", InodeType::Directory, InodeBacking::Stored{StoredObject::Tree{oid(0x11)}},
       "truncate called on a directory inode"},
      {"id", InodeType::Directory, InodeBacking::Ignored{StoredObject::Tree{oid(0x11)}, nullptr},
       "truncate called on a directory inode"},
      {"ic", InodeType::File, InodeBacking::Ignored{StoredObject::Conflict{{oid(0x21)}, {}}, nullptr},
       "conflicted file cannot be gitignored"},
  };
  for (const Fails& f : fails) {
    SCOPED_TRACE(f.name);
    const std::uint64_t ino = add(root_, f.name, f.itype, f.backing);
    auto r = run_awaitable(peer(ll_).content().truncate(ino, 0));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(display_text(r.error()).starts_with("internal vorn bug: " + f.text + " (at "))
        << display_text(r.error());
  }

  // Growing past what the buffer's storage can hold: a system fault.
  auto huge = run_awaitable(peer(ll_).content().truncate(tracked, std::uint64_t{1} << 63));
  ASSERT_FALSE(huge.has_value());
  ASSERT_NE(huge.error().get_if<Fault>(), nullptr);
  EXPECT_EQ(huge.error().get_if<Fault>()->kind(), Fault::Kind::System);
}

TEST_F(WriteLocalTest, StaleMultiplayerInodeTakesTimesOnly) {
  const std::uint64_t f = add_file(root_, "f", 0x20);
  // setattr takes an InodeRef, so this pin is reused for every call below.
  InodeRef pin = ll_->acquire_inode(f);
  {
    auto e = peer(ll_).table().entry_slot(f);
    e.value().detached = true;
    e.value().multiplayer = true;
  }
  const SystemTime before = peer(ll_).table().entry(f)->mtime;
  // On a detached multiplayer entry, a change to times alone succeeds but stores nothing: both the
  // returned and the table mtime stay as before, although the epoch was asked for.
  auto times = run_awaitable(ll_->setattr(pin, std::nullopt, std::nullopt, std::nullopt, SystemTime{}));
  ASSERT_TRUE(times.has_value()) << display_text(times.error());
  EXPECT_EQ(times->mtime, before);
  EXPECT_EQ(peer(ll_).table().entry(f)->mtime, before);
  // A size change or a mode change is refused with the stale text instead.
  for (bool with_size : {true, false}) {
    SCOPED_TRACE(with_size);
    auto r = run_awaitable(ll_->setattr(pin, with_size ? std::optional<std::uint64_t>(0) : std::nullopt,
                                        with_size ? std::nullopt : std::optional<std::uint32_t>(0755), std::nullopt,
                                        std::nullopt));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(display_text(r.error()), fmt::format("inode {} is stale (detached)", f));
  }
}

}  // namespace
}  // namespace vorn::core::testing
