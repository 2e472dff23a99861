/*
 * Tests the inode layer's table: how a (parent, name) pair binds to a number, how pins
 * (`InodeRef`) count references on an entry, and how the release that takes a count to zero evicts
 * the entry together with the state kept for its number. The fixture builds one repository "site"
 * under the organisation "acme", holding one blob, then adds the repository's root directory. Each
 * test reaches the layer's internals through `peer(ll_)`. Log events are captured, so tests can
 * check the exact debug and error messages. Later tests cover forgetting and detaching, read
 * helpers over the tree's shape, what each backing means for storage, and a multithreaded check of
 * counts against a model.
 */
#include "vorn_core/vorn_ll/vorn_ll.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "platform/trace/capture_layer.hpp"
#include "vorn_core/vorn_ll/tests/vorn_ll_test_support.hpp"

namespace vorn::core::testing {
namespace {

using platform::debug::debug_text;
using platform::debug::display_text;
namespace trace = platform::trace;

// The number the tests expect the "acme" organisation entry to have. The repository root is added
// under it, and `org_inode("acme")` must return it.
constexpr std::uint64_t kAcme = 2;
// The whole error message expected when a release finds a count already at zero. It is compared
// exactly, so any change to the wording must be made here too.
constexpr std::string_view kUnderflow = "inode refcount underflow — invariant violated, skipping decrement";

// Keeps only the layer's events at one level, in the order they were captured. Callers clear the
// capture first, so the count covers only the step under test.
std::vector<trace::CapturedEvent> ll_events(const std::shared_ptr<trace::CaptureLayer>& capture, trace::Level level) {
  std::vector<trace::CapturedEvent> out;
  for (auto& e : capture->events_for(kLlTarget))
    if (e.level == level) out.push_back(e);
  return out;
}

// Fixture holding one organisation, one repository "site" and its root directory entry.
// `lookup_file` and `seed_buffer` reproduce the steps the inode operations take, so tests can
// drive the table directly.
class InodeTableTest : public LlFixture {
 protected:
  // The fake repository and its blob are registered before `build_ll()`, because the layer is
  // built over them.
  void SetUp() override {
    capture_ = trace::install_test_capture();
    capture_->clear();
    repo_ = add_repo("site");
    // Every entry made by `lookup_file` is backed by this three-byte blob. `WalServicesOfTheLayer`
    // reads it back as "abc".
    repo_->blobs[oid(0x20)] = {'a', 'b', 'c'};
    build_ll();
    ensure_ll_repo();
    // `root_` is the number of "site" under `kAcme`. Every test places its files and directories
    // under it.
    root_ = add_dir(kAcme, "site", 0x10);
  }
  void ensure_ll_repo() {
    auto r = run_awaitable(peer(ll_).vorn_data()->ensure_repo_state("acme", "site", sdk::Rev::EmptyRoot{}));
    // An `ASSERT` inside a helper only returns from the helper, so the calling test keeps running
    // after a failure here.
    ASSERT_TRUE(r.has_value()) << display_text(r.error());
  }
  // A lookup as the inode operations make it: bind, then insert pinned.
  std::pair<InodeRef, bool> lookup_file(std::uint64_t parent, const std::string& name) {
    // `bind_addr` returns the pair's number and draws a new one only for a pair it has not seen.
    // `pin_or_insert` then either pins the live entry with that number (second value false) or
    // inserts this new entry already pinned (second value true).
    const std::uint64_t addr = peer(ll_).table().bind_addr(parent, name);
    return peer(ll_).inodes().pin_or_insert(
        make_entry(parent, addr, name, InodeType::File, InodeBacking::Stored{StoredObject::Blob{oid(0x20)}}));
  }
  // A clean write buffer seeded from the file's stored blob.
  void seed_buffer(std::uint64_t addr) {
    // Creates the buffer for an already inserted entry. The eviction tests show that a clean
    // buffer adds no count, while a written one does.
    auto r = run_awaitable(peer(ll_).file_wal()->ensure_buffer(addr));
    ASSERT_TRUE(r.has_value()) << debug_text(r.error());
  }

  // Shared test capture, installed in `SetUp`. Tests clear it before the step they check.
  std::shared_ptr<trace::CaptureLayer> capture_;
  // Fake backend for "site". Its `blobs` map supplies file contents.
  std::shared_ptr<FakeBackend> repo_;
  // Set in `SetUp`. It stays 0 only if `add_dir` has not run.
  std::uint64_t root_ = 0;
};

// Checks the debug text of an entry and of its attributes. The entry prints the same attribute
// fields first, then its own fields.
TEST(InodeDebugTexts, AnEntryShowsItsAttributesAsTheAttributeRecordDoesThenItsOwnFields) {
  InodeEntry e;
  e.parent = 1;
  e.addr = 7;
  e.size = 3;
  e.uid = 501;
  e.gid = 20;
  e.perm = 0644;
  e.name = "a.txt";
  e.refcount = 2;
  e.detached = true;
  // `perm` prints in decimal: octal 0644 is 6*64 + 4*8 + 4 = 420.
  const std::string attrs = "parent: Some(1), addr: 7, size: 3, uid: 501, gid: 20, perm: 420, itype: File";
  EXPECT_EQ(debug_text(InodeAttr::of(e)), "InodeAttr { " + attrs + ", .. }");
  EXPECT_EQ(debug_text(e),
            "InodeEntry { " + attrs +
                R"(, name: "a.txt", backing: Bare, refcount: 2, detached: true, multiplayer: false, .. })");
}

// The name index outlives the entry. After eviction, the same name gets the same number and a
// fresh entry; while the entry is live, a lookup only adds a pin.
TEST_F(InodeTableTest, ANameKeepsItsNumberAcrossEvictionAndTheSecondLookupMakesANewEntry) {
  auto [first, inserted] = lookup_file(root_, "a.txt");
  EXPECT_TRUE(inserted);
  EXPECT_TRUE(first.counted());
  const std::uint64_t addr = first.addr();
  EXPECT_EQ(refcount(addr), 1u);
  // Dropping the only pin takes the count from 1 to 0. That evicts the entry, but the name stays
  // bound to its number.
  first.reset();
  EXPECT_FALSE(peer(ll_).table().entry(addr).has_value());
  EXPECT_EQ(peer(ll_).table().bound_addr(root_, "a.txt"), addr);

  auto [again, inserted_again] = lookup_file(root_, "a.txt");
  EXPECT_EQ(again.addr(), addr);
  // `inserted_again` is true because the entry was gone, even though the number was reused.
  EXPECT_TRUE(inserted_again);
  // A lookup of a live entry pins it and never replaces it.
  auto [third, inserted_third] = lookup_file(root_, "a.txt");
  EXPECT_FALSE(inserted_third);
  // Two live pins: `again` and `third`. `first` was already released.
  EXPECT_EQ(refcount(addr), 2u);
}

// Eviction clears everything kept under the number (local symlink text, in-memory conflict text, a
// clean write buffer) but keeps the name binding.
TEST_F(InodeTableTest, EvictionRemovesSymlinkTargetConflictTextAndCleanBufferButNotTheName) {
  auto [pin, inserted] = lookup_file(root_, "f");
  const std::uint64_t addr = pin.addr();
  peer(ll_).local_contents().insert(addr, "target");
  peer(ll_).conflicts()->insert(addr, std::make_shared<const Bytes>(Bytes{'x'}));
  // The buffer is seeded and never written, so it stays clean and does not keep the entry alive.
  seed_buffer(addr);
  ASSERT_TRUE(peer(ll_).file_wal()->state(addr).has_value());
  ASSERT_TRUE(peer(ll_).conflicts()->in_memory(addr));

  // The last pin goes, so eviction runs and must emit exactly one debug event carrying only the
  // `addr` field.
  pin.reset();
  EXPECT_FALSE(peer(ll_).table().entry(addr).has_value());
  EXPECT_FALSE(peer(ll_).local_contents().contains(addr));
  EXPECT_FALSE(peer(ll_).conflicts()->in_memory(addr));
  EXPECT_EQ(peer(ll_).file_wal()->state(addr), std::nullopt);
  EXPECT_EQ(peer(ll_).table().bound_addr(root_, "f"), addr);
  auto debug = ll_events(capture_, trace::Level::Debug);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].message, "evicting inode (refcount → 0)");
  EXPECT_EQ(debug_text(debug[0].fields), debug_text(std::vector<trace::Field>{trace::field("addr", addr)}));
}

// A dirty buffer must survive even a wrong eviction, so that unflushed writes are not lost. The
// error log is the only sign.
TEST_F(InodeTableTest, EvictionKeepsADirtyBufferAndLogsAnError) {
  auto [pin, inserted] = lookup_file(root_, "f");
  const std::uint64_t addr = pin.addr();
  seed_buffer(addr);
  // The write makes the buffer dirty, and the buffer takes its own pin, which raises the count to
  // 2.
  auto written = run_awaitable(peer(ll_).file_wal()->write(addr, 0, Bytes{'z'}));
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(refcount(addr), 2u);  // the operation's pin and the buffer's

  // Counts broken from outside: the entry goes while the buffer is dirty.
  peer(ll_).inodes().release_inode(addr);
  // `release_inode` already removed one count, so this release reaches zero while the buffer is
  // still dirty. The entry is evicted, but the buffer state stays.
  pin.reset();
  EXPECT_FALSE(peer(ll_).table().entry(addr).has_value());
  auto state = peer(ll_).file_wal()->state(addr);
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->dirty);
  auto errors = ll_events(capture_, trace::Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "evicted inode has a dirty write buffer; keeping it until flushed");
  EXPECT_EQ(debug_text(errors[0].fields), debug_text(std::vector<trace::Field>{trace::field("addr", addr)}));
}

// The root, the organisation and an entry that was added with no pin all stay at count 0. A
// further release is refused: it logs the underflow error once and leaves the count at 0.
TEST_F(InodeTableTest, PermanentEntriesStayAndAReleaseAtZeroLogsUnderflowOnce) {
  const std::uint64_t plain = add_file(root_, "unpinned");
  struct Case {
    const char* what;
    std::uint64_t addr;
  };
  // `plain` is skipped for the pin and release step. Its last release would evict it, and then the
  // extra release would find no entry and log nothing.
  for (const Case& c : {Case{"root", kRootIno}, Case{"organisation", kAcme}, Case{"unpinned entry", plain}}) {
    SCOPED_TRACE(c.what);
    capture_->clear();
    if (c.addr != plain) {
      InodeRef pin = ll_->acquire_inode(c.addr);
      EXPECT_EQ(refcount(c.addr), 1u);
      pin.reset();
      EXPECT_EQ(refcount(c.addr), 0u);  // the last release keeps a permanent entry
    }
    // A release at count 0 must not wrap the unsigned count. The count stays 0 and exactly one
    // error names the number.
    peer(ll_).inodes().release_inode(c.addr);
    EXPECT_EQ(refcount(c.addr), 0u);
    auto errors = ll_events(capture_, trace::Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, kUnderflow);
    EXPECT_EQ(debug_text(errors[0].fields), debug_text(std::vector<trace::Field>{trace::field("addr", c.addr)}));
  }
  // A release of a number without an entry does nothing and logs nothing.
  capture_->clear();
  // 9999 has no entry.
  peer(ll_).inodes().release_inode(9999);
  EXPECT_TRUE(capture_->events_for(kLlTarget).empty());
}

// A handle taken before an entry exists stays uncounted, so releasing it cannot subtract from an
// entry inserted later under the same number.
TEST_F(InodeTableTest, APinTakenWithoutAnEntryNeverDecrements) {
  InodeRef early = ll_->acquire_inode(50);
  // `acquire_inode` on a number with no entry returns a handle that is not counted.
  EXPECT_FALSE(early.counted());
  auto [pin, inserted] = peer(ll_).inodes().pin_or_insert(
      make_entry(root_, 50, "late", InodeType::File, InodeBacking::Stored{StoredObject::Blob{oid(0x20)}}));
  EXPECT_TRUE(inserted);
  early.reset();
  // The count is still the 1 from `pin_or_insert`. Resetting `early` took nothing off.
  EXPECT_EQ(refcount(50), 1u);

  std::weak_ptr<Inodes> gone;
  // A handle built from an expired weak pointer is not counted either, and it leaves the root's
  // count at 0.
  InodeRef after = InodeRef::from_weak(gone, kRootIno);
  EXPECT_FALSE(after.counted());
  EXPECT_EQ(refcount(kRootIno), 0u);
}

// A pin holds the layer weakly: once the layer is gone, releasing it reaches
// nothing (no release on freed memory, which ASan reports; no underflow or
// eviction logged) and leaves the handle empty.
TEST_F(InodeTableTest, PinsThatOutliveTheLayerReleaseNothing) {
  auto [pin, inserted] = lookup_file(root_, "f");
  InodeRef root = ll_->acquire_inode(kRootIno);
  ASSERT_TRUE(pin.counted() && root.counted());
  // A weak copy lets the test confirm that `ll_.reset()` really destroyed the layer.
  std::weak_ptr<VornLL> layer = ll_;
  ll_.reset();
  ASSERT_TRUE(layer.expired());
  // Clearing here means that any event after teardown would show up in the emptiness check below.
  capture_->clear();
  pin.reset();
  root.reset();
  EXPECT_FALSE(pin.counted());
  EXPECT_FALSE(root.counted());
  EXPECT_TRUE(capture_->events_for(kLlTarget).empty());
}

// Each new (parent, name) pair draws the next number in turn: a, then a+1, then a+2. The same name
// under another parent counts as a new pair. Repeating a pair returns its existing number.
TEST_F(InodeTableTest, AssignAddrDrawsOneNumberPerNewPair) {
  const std::uint64_t a = peer(ll_).table().bind_addr(root_, "a");
  EXPECT_EQ(peer(ll_).table().bind_addr(root_, "a"), a);
  EXPECT_EQ(peer(ll_).table().bind_addr(root_, "b"), a + 1);
  EXPECT_EQ(peer(ll_).table().bind_addr(root_ + 100, "a"), a + 2);
}

// `rekey_child` moves a number to a new pair. If the target name is already bound, the target
// keeps its own number and the moved one is left unbound.
TEST_F(InodeTableTest, RekeyMovesABindingUnlessTheNewNameHasOne) {
  const std::uint64_t a = peer(ll_).table().bind_addr(root_, "a");
  const std::uint64_t b = peer(ll_).table().bind_addr(root_, "b");

  // "a" is now unbound, and "c" holds a's number.
  peer(ll_).table().rekey_child(root_, "a", root_, "c");
  EXPECT_EQ(peer(ll_).table().bound_addr(root_, "a"), std::nullopt);
  EXPECT_EQ(peer(ll_).table().bound_addr(root_, "c"), a);

  // Onto a bound name: that name keeps its number; the moved one is bound nowhere.
  peer(ll_).table().rekey_child(root_, "c", root_, "b");
  EXPECT_EQ(peer(ll_).table().bound_addr(root_, "c"), std::nullopt);
  EXPECT_EQ(peer(ll_).table().bound_addr(root_, "b"), b);

  // From an unbound pair: nothing is bound, so no number was drawn either.
  peer(ll_).table().rekey_child(root_, "never", root_, "d");
  EXPECT_EQ(peer(ll_).table().bound_addr(root_, "never"), std::nullopt);
  EXPECT_EQ(peer(ll_).table().bound_addr(root_, "d"), std::nullopt);
  // Only a and b = a+1 were ever drawn, since the rekeys drew nothing, so the next new pair gets
  // b+1.
  EXPECT_EQ(peer(ll_).table().bind_addr(root_, "e"), b + 1);
}

// Forget notifies the owner first. The owner drops its pin, which takes the count to 0, so the
// entry, its side state and its binding all go, unlike plain eviction, which keeps the binding.
TEST_F(InodeTableTest, ForgetRemovesAnUnpinnedEntryWithWhatIsKeptForIt) {
  auto [pin, inserted] = lookup_file(root_, "f");
  const std::uint64_t addr = pin.addr();
  seed_buffer(addr);
  peer(ll_).local_contents().insert(addr, "t");
  peer(ll_).conflicts()->insert(addr, std::make_shared<const Bytes>(Bytes{'x'}));
  notifier_->hold(std::move(pin));  // the owner's pin, dropped when told to forget

  // The notifier sees the count before anything changes, so `refcount_seen` is 1, the owner's pin.
  peer(ll_).inodes().forget_child(root_, "f");
  auto forgets = notifier_->forgets();
  ASSERT_EQ(forgets.size(), 1u);
  EXPECT_EQ(forgets[0].addr, addr);
  EXPECT_EQ(forgets[0].refcount_seen, 1u);  // told before the entry was touched
  EXPECT_FALSE(peer(ll_).table().entry(addr).has_value());
  EXPECT_FALSE(peer(ll_).local_contents().contains(addr));
  EXPECT_FALSE(peer(ll_).conflicts()->in_memory(addr));
  EXPECT_EQ(peer(ll_).file_wal()->state(addr), std::nullopt);
  // Forget also removes the name binding, so a later lookup of "f" would draw a new number.
  EXPECT_EQ(peer(ll_).table().bound_addr(root_, "f"), std::nullopt);

  // An entry nobody pinned is removed by forget itself.
  const std::uint64_t plain = add_file(root_, "g");
  peer(ll_).local_contents().insert(plain, "t");
  peer(ll_).inodes().forget_child(root_, "g");
  EXPECT_FALSE(peer(ll_).table().entry(plain).has_value());
  EXPECT_FALSE(peer(ll_).local_contents().contains(plain));

  // An unbound name tells nobody.
  peer(ll_).inodes().forget_child(root_, "none");
  // Two notices: one for "f" and one for "g". The unbound "none" added none.
  EXPECT_EQ(notifier_->forgets().size(), 2u);
}

// An operation's pin outlives the forget. The entry stays, marked `detached`, and goes with that
// pin's release.
TEST_F(InodeTableTest, ForgetDetachesAnEntryAnOperationStillPins) {
  auto [owner, inserted] = lookup_file(root_, "d");
  const std::uint64_t addr = owner.addr();
  // Count is 2 here: the owner's pin and the operation's.
  InodeRef operation = ll_->acquire_inode(addr);
  notifier_->hold(std::move(owner));

  // The owner's pin is dropped on notice, which leaves 1. A count above zero keeps the entry, so
  // it is detached rather than removed.
  peer(ll_).inodes().forget_child(root_, "d");
  auto e = peer(ll_).table().entry(addr);
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->detached);
  EXPECT_EQ(e->refcount, 1u);
  operation.reset();
  EXPECT_FALSE(peer(ll_).table().entry(addr).has_value());
}

// A holder of a number pins its detached entry again; a pin by name does
// not. A number without an entry counts nothing under either rule.
TEST_F(InodeTableTest, APinCountsADetachedEntryOnlyWhenTheCallerTakesIt) {
  using IfDetached = Inodes::IfDetached;
  // `owner` is kept here, not handed to the notifier, so the forget below detaches the entry
  // instead of removing it.
  auto [owner, inserted] = lookup_file(root_, "d");
  const std::uint64_t detached = owner.addr();
  peer(ll_).inodes().forget_child(root_, "d");
  ASSERT_TRUE(peer(ll_).table().entry(detached)->detached);
  const std::uint64_t live = add_file(root_, "e");
  InodeRef live_pin = ll_->acquire_inode(live);
  // 9999 is never inserted, so it stands for "no entry".
  constexpr std::uint64_t kNone = 9999;
  struct Case {
    const char* what;
    std::uint64_t addr;
    IfDetached rule;
    bool counts;
  };
  for (const Case& c :
       {Case{"live, by number", live, IfDetached::kPin, true}, Case{"live, by name", live, IfDetached::kRefuse, true},
        Case{"detached, by number", detached, IfDetached::kPin, true},
        Case{"detached, by name", detached, IfDetached::kRefuse, false},
        Case{"no entry, by number", kNone, IfDetached::kPin, false},
        Case{"no entry, by name", kNone, IfDetached::kRefuse, false}}) {
    SCOPED_TRACE(c.what);
    // `refcount` is not called for `kNone` because it has no entry. Its baseline is 0.
    const std::uint64_t before = c.addr == kNone ? 0 : refcount(c.addr);
    InodeAttr attr;
    {
      // `pin` fills `attr` only when it counts. The scope ends its pin before the count is checked
      // again.
      InodeRef pin = peer(ll_).inodes().pin(c.addr, c.rule, &attr);
      EXPECT_EQ(pin.counted(), c.counts);
      EXPECT_EQ(pin.addr(), c.addr);
      if (c.addr != kNone) {
        EXPECT_EQ(refcount(c.addr), before + (c.counts ? 1 : 0));
      }
      EXPECT_EQ(attr.addr, c.counts ? c.addr : 0u) << "attributes only of what it pinned";
    }
    // The pin's release must restore the count exactly, including the detached entry, which is
    // still held by `owner`.
    if (c.addr != kNone) {
      EXPECT_EQ(refcount(c.addr), before);
    }
  }
  // Even the `kPin` rule does not create an entry for a missing number.
  EXPECT_FALSE(peer(ll_).table().has_entry(kNone));
}

// The helpers find the organisation and repository names of a number, and whether it lies inside a
// repository. The results below are expected for each position in the tree, including missing and
// parentless entries.
TEST_F(InodeTableTest, ReadHelpersFollowTheTreeShape) {
  const std::uint64_t dir = add_dir(root_, "a");
  const std::uint64_t file = add_file(dir, "b");
  const std::uint64_t orphan = 777;
  InodeEntry parentless = make_entry(0, orphan, "o", InodeType::File, InodeBacking::Bare{});
  // `make_entry` sets a parent, so it is cleared to make an entry with none.
  parentless.parent.reset();
  ASSERT_TRUE(peer(ll_).table().insert_new(parentless));

  struct Case {
    const char* what;
    std::uint64_t addr;
    bool interior;
    std::optional<std::string> org;
    std::optional<std::string> repo;
  };
  // The root, the organisation and the repository root are not interior. Anything below the
  // repository root is interior. Missing and parentless entries are interior too, but have no
  // names.
  const Case cases[] = {
      {"root", kRootIno, false, std::nullopt, std::nullopt},
      {"organisation", kAcme, false, "acme", std::nullopt},
      {"repository root", root_, false, "acme", "site"},
      {"directory", dir, true, "acme", "site"},
      {"file two levels down", file, true, "acme", "site"},
      {"missing entry", 4242, true, std::nullopt, std::nullopt},
      {"entry without parent", orphan, true, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(peer(ll_).table().is_repo_interior(c.addr), c.interior);
    EXPECT_EQ(peer(ll_).table().org_name_of(c.addr), c.org);
    EXPECT_EQ(peer(ll_).table().repo_name_of(c.addr), c.repo);
  }
}

// A node comes back only for a Directory entry with an Ephemeral backing. An ephemeral file, a
// stored directory or a missing number all give null.
TEST_F(InodeTableTest, EphemeralDirNodeOnlyForEphemeralDirectories) {
  EphemeralNodeRef node = EphemeralNode::new_dir(0755);
  auto file_node = peer(ll_).ephemeral().new_file(Bytes{'x'}, 0644);
  ASSERT_TRUE(file_node.has_value());
  const std::uint64_t eph_dir = add(root_, "ed", InodeType::Directory, InodeBacking::Ephemeral{node});
  const std::uint64_t eph_file = add(root_, "ef", InodeType::File, InodeBacking::Ephemeral{*file_node});
  const std::uint64_t stored_dir = add_dir(root_, "sd");
  EXPECT_EQ(peer(ll_).table().ephemeral_dir_node(eph_dir), node);
  EXPECT_EQ(peer(ll_).table().ephemeral_dir_node(eph_file), nullptr);
  EXPECT_EQ(peer(ll_).table().ephemeral_dir_node(stored_dir), nullptr);
  EXPECT_EQ(peer(ll_).table().ephemeral_dir_node(4242), nullptr);
}

// A known organisation returns a counted pin on its fixed number. An unknown one returns a data
// error with the texts checked below.
TEST_F(InodeTableTest, OrgInodePinsKnownOrganisations) {
  auto pin = peer(ll_).inodes().org_inode("acme");
  ASSERT_TRUE(pin.has_value());
  EXPECT_EQ(pin->addr(), kAcme);
  EXPECT_TRUE(pin->counted());
  EXPECT_EQ(refcount(kAcme), 1u);

  auto unknown = peer(ll_).inodes().org_inode("nope");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(debug_text(unknown.error()), R"(Data(OrgNotFound("nope")))");
  EXPECT_EQ(display_text(unknown.error()), "org 'nope' not found");
}

// Covers what the write-ahead layer asks of the table. `stored_oid` gives the blob id or nothing
// for a conflict. `read_full_blob` reads a stored file's bytes. `content().pin` pins an existing
// entry or returns null.
TEST_F(InodeTableTest, WalServicesOfTheLayer) {
  const std::uint64_t file = add_file(root_, "f");
  const std::uint64_t dir = add_dir(root_, "d");
  const std::uint64_t conflicted = add(root_, "c", InodeType::File,
                                       InodeBacking::Stored{StoredObject::Conflict{{oid(1), oid(2)}, {oid(3)}}});

  // A stored blob gives its id. A stored conflict succeeds with an empty optional.
  for (auto [addr, expected] : {std::pair(file, std::optional<sdk::CommitId>(oid(0x20))),
                                std::pair(conflicted, std::optional<sdk::CommitId>())}) {
    auto r = ll_->stored_oid(addr);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, expected);
  }
  for (std::uint64_t addr : {dir, kRootIno, std::uint64_t{4242}}) {
    auto r = ll_->stored_oid(addr);
    ASSERT_FALSE(r.has_value());
    // `rfind(prefix, 0) == 0` is a starts-with check, because the message goes on with a location
    // after "(at ".
    EXPECT_EQ(display_text(r.error()).rfind("internal vorn bug: stored_oid called on non-blob inode (at ", 0), 0u);
  }

  auto content = run_awaitable(peer(ll_).content().read_full_blob(file));
  ASSERT_TRUE(content.has_value()) << display_text(content.error());
  EXPECT_EQ(*content, std::optional<Bytes>(Bytes{'a', 'b', 'c'}));
  struct Case {
    std::uint64_t addr;
    const char* fault;
  };
  for (const Case& c : {Case{dir, "read_full_blob called on a directory inode"},
                        Case{4242, "itable lookup failed on active inode"}}) {
    SCOPED_TRACE(c.fault);
    auto r = run_awaitable(peer(ll_).content().read_full_blob(c.addr));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(display_text(r.error()).rfind(fmt::format("internal vorn bug: {} (at ", c.fault), 0), 0u)
        << display_text(r.error());
  }

  // There is no entry, so there is no pin. Null, not an uncounted handle.
  EXPECT_EQ(peer(ll_).content().pin(4242), nullptr);
  {
    auto wal_pin = peer(ll_).content().pin(file);
    ASSERT_NE(wal_pin, nullptr);
    EXPECT_EQ(refcount(file), 1u);
  }
  // The file was added with count 0, so the wal pin's release takes it back to 0 and evicts it.
  EXPECT_FALSE(peer(ll_).table().entry(file).has_value());  // its last pin evicted it
}

// Git modes are written as decimal numbers with git's octal digits. Directories, executables and
// 160000 give 0755, symlinks give 0777, and everything else, including 0 and 100664, gives 0644.
TEST(InodeRecords, PermissionBitsFromGitModes) {
  for (auto [mode, perm] : {std::pair<std::uint32_t, std::uint16_t>{40000, 0755}, {100755, 0755}, {160000, 0755},
                            {120000, 0777}, {100644, 0644}, {0, 0644}, {100664, 0644}}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(perm_from_mode(mode), perm);
  }
}

// Only tree objects, whether stored or ignored, name a directory tree. Bare and Ephemeral succeed
// with none. A blob or a conflict used as a directory is reported as an internal bug.
TEST(InodeRecords, DirectoryTreeOfABacking) {
  const EphemeralNodeRef node = EphemeralNode::new_dir(0755);
  struct Case {
    const char* what;
    InodeBacking backing;
    std::optional<sdk::CommitId> tree;
    const char* fault;  // null: success
  };
  const Case cases[] = {
      {"stored tree", InodeBacking::Stored{StoredObject::Tree{oid(1)}}, oid(1), nullptr},
      {"ignored tree", InodeBacking::Ignored{StoredObject::Tree{oid(2)}, nullptr}, oid(2), nullptr},
      {"bare", InodeBacking::Bare{}, std::nullopt, nullptr},
      {"ephemeral", InodeBacking::Ephemeral{node}, std::nullopt, nullptr},
      {"blob", InodeBacking::Stored{StoredObject::Blob{oid(3)}}, std::nullopt,
       "resolving a child against a non-directory inode"},
      {"conflict", InodeBacking::Ignored{StoredObject::Conflict{{oid(4)}, {}}, nullptr}, std::nullopt,
       "conflicted OID used as directory backing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.backing.directory_tree();
    if (c.fault == nullptr) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, c.tree);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(display_text(r.error()).rfind(fmt::format("internal vorn bug: {} (at ", c.fault), 0), 0u);
    }
  }
  // A copy shares the node handle.
  const InodeBacking copy = InodeBacking(InodeBacking::Ephemeral{node}).clone();
  EXPECT_EQ(copy.get_if<InodeBacking::Ephemeral>()->node, node);
}

// Every backing a file can have, with the kind of storage its content is
// read from and written to: a local copy of an ignored file wins over the
// tree's object, and only `Stored` and `Bare` backings are the repository's.
TEST(InodeRecords, FileStorageOfEachBacking) {
  using Kind = FileStorage::Kind;
  // These nodes only serve as handles that the results must carry through. Their type and mode do
  // not matter to `FileStorage`.
  const EphemeralNodeRef copy = EphemeralNode::new_dir(0755);
  const EphemeralNodeRef local = EphemeralNode::new_dir(0700);
  const StoredObject::Conflict conflict{{oid(4), oid(5)}, {oid(6)}};
  struct Case {
    const char* what;
    InodeBacking backing;
    Kind kind;
    bool repository_backed;
    std::optional<sdk::CommitId> blob;
    EphemeralNodeRef node;
  };
  // An ignored backing with a node becomes `kIgnoredCopy` whether it holds a blob or a tree, and
  // then carries no blob id. Only Stored and Bare are repository-backed.
  const Case cases[] = {
      {"stored tree", InodeBacking::Stored{StoredObject::Tree{oid(1)}}, Kind::kRepoTree, true, std::nullopt, nullptr},
      {"stored blob", InodeBacking::Stored{StoredObject::Blob{oid(2)}}, Kind::kBlob, true, oid(2), nullptr},
      {"stored conflict", InodeBacking::Stored{conflict}, Kind::kConflict, true, std::nullopt, nullptr},
      {"ignored tree", InodeBacking::Ignored{StoredObject::Tree{oid(1)}, nullptr}, Kind::kIgnoredTree, false,
       std::nullopt, nullptr},
      {"ignored blob", InodeBacking::Ignored{StoredObject::Blob{oid(3)}, nullptr}, Kind::kIgnoredBlob, false, oid(3),
       nullptr},
      {"ignored conflict", InodeBacking::Ignored{conflict, nullptr}, Kind::kIgnoredConflict, false, std::nullopt,
       nullptr},
      {"ignored blob copied", InodeBacking::Ignored{StoredObject::Blob{oid(3)}, copy}, Kind::kIgnoredCopy, false,
       std::nullopt, copy},
      {"ignored tree copied", InodeBacking::Ignored{StoredObject::Tree{oid(1)}, copy}, Kind::kIgnoredCopy, false,
       std::nullopt, copy},
      {"ephemeral", InodeBacking::Ephemeral{local}, Kind::kLocal, false, std::nullopt, local},
      {"bare", InodeBacking::Bare{}, Kind::kBare, true, std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FileStorage::kind_of(c.backing), c.kind);
    const FileStorage storage = FileStorage::of(c.backing);
    EXPECT_EQ(storage.kind, c.kind);
    EXPECT_EQ(storage.repository_backed(), c.repository_backed);
    // `local_node()` is true exactly when a node is present: the copied and Ephemeral cases.
    EXPECT_EQ(storage.local_node(), c.node != nullptr);
    EXPECT_EQ(storage.node, c.node);
    // `blob` is checked only where an id is expected.
    if (c.blob) {
      EXPECT_EQ(storage.blob, *c.blob);
    }
    if (c.kind == Kind::kConflict) {
      EXPECT_EQ(storage.conflict, conflict);
    }
  }
}

// Threads pin, release and look up a small set of names at random; a model
// counts the pins each thread holds. Afterwards every entry's count equals
// the model's, names never changed numbers, and dropping the rest empties
// the table without an underflow.
TEST_F(InodeTableTest, RandomPinsReleasesAndLookupsMatchACountingModel) {
  constexpr int kThreads = 4;
  constexpr int kNames = 8;
  constexpr int kSteps = 3000;
  // The first number seen for each name. 0 means the name has not been looked up yet.
  std::array<std::atomic<std::uint64_t>, kNames> numbers{};
  capture_->clear();

  std::vector<std::vector<InodeRef>> held(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread gets a fixed, different seed, so a failing run can be repeated.
      std::mt19937 rng(1234 + t);
      auto& mine = held[t];
      for (int step = 0; step < kSteps; ++step) {
        const int name = static_cast<int>(rng() % kNames);
        switch (rng() % 3) {
          case 0: {  // lookup
            auto [pin, inserted] = lookup_file(root_, "n" + std::to_string(name));
            std::uint64_t expected = 0;
            // The first lookup records the number. Every later lookup of that name must return the
            // same one, even after evictions in between.
            if (!numbers[name].compare_exchange_strong(expected, pin.addr())) {
              EXPECT_EQ(expected, pin.addr());
            }
            mine.push_back(std::move(pin));
            break;
          }
          case 1: {  // pin by number, as a handle kept elsewhere would
            const std::uint64_t addr = numbers[name].load();
            // A name not yet looked up has no number to pin.
            if (addr == 0) break;
            InodeRef pin = ll_->acquire_inode(addr);
            // The entry may have been evicted between steps. The resulting handle is uncounted and
            // is dropped here.
            if (pin.counted()) mine.push_back(std::move(pin));
            break;
          }
          default:  // release one held pin
            if (!mine.empty()) {
              const std::size_t i = rng() % mine.size();
              // Swapping with the last element, then popping, releases a random pin without
              // shifting the vector.
              std::swap(mine[i], mine.back());
              mine.pop_back();
            }
        }
      }
    });
  }
  // After the joins, `held` holds exactly the pins still alive. The model below is built from it.
  for (auto& th : threads) th.join();

  std::map<std::uint64_t, std::uint64_t> model;
  for (auto& mine : held)
    for (auto& pin : mine) model[pin.addr()] += 1;
  for (int name = 0; name < kNames; ++name) {
    const std::uint64_t addr = numbers[name].load();
    // Each name must have been looked up at least once in the 12000 steps.
    ASSERT_NE(addr, 0u);
    SCOPED_TRACE(addr);
    EXPECT_EQ(peer(ll_).table().bound_addr(root_, "n" + std::to_string(name)), addr);
    auto e = peer(ll_).table().entry(addr);
    // A number with held pins must have exactly that many counts. A number with none must have
    // been evicted.
    if (model.contains(addr)) {
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->refcount, model[addr]);
    } else {
      EXPECT_FALSE(e.has_value());
    }
  }
  // Dropping every remaining pin must evict every entry, without a single underflow error.
  held.clear();
  for (int name = 0; name < kNames; ++name) EXPECT_FALSE(peer(ll_).table().entry(numbers[name].load()).has_value());
  EXPECT_TRUE(ll_events(capture_, trace::Level::Error).empty());
}

}  // namespace
}  // namespace vorn::core::testing
