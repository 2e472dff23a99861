/*
 * Tests the data layer's read path: tree listings, blob ranges, prefetches and root-tree lookup
 * over a fake backend. Each test checks the backend's request counts and the hit, miss and byte
 * counters the data layer keeps. ReadsTest sets up one repository, "site", whose commit maps to a
 * sample tree, plus a ten-byte blob and an empty one. Gated backend subclasses hold requests at a
 * gate so that racing misses can be shown to share one fetch. HeavyBlobTest adds a blob larger
 * than the blob cache and a trace capture, to follow how pieces are served while an earlier piece
 * is still held.
 */
#include "vorn_core/vorn_data/vorn_data.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/tests/eventually.hpp"
#include "platform/trace/capture_layer.hpp"
#include "vorn/vcs.pb.h"
#include "vorn_core/vorn_data/blob_check.hpp"
#include "vorn_core/vorn_data/cache/held_blobs.hpp"
#include "vorn_core/vorn_data/tests/vorn_data_test_support.hpp"

namespace vorn::core::testing {
namespace {

using platform::debug::display_text;

// The three entries cover every target kind: a blob, a tree, and a conflict with two ids and one
// id. Copies and comparisons therefore go through each variant.
TreeList sample_listing() {
  TreeList items;
  items.push_back(TreeItem{"a.txt", TreeItemTarget::Blob{oid(0x21)}, 10, 100644, TreeItemKind::File});
  items.push_back(TreeItem{"dir", TreeItemTarget::Tree{oid(0x22)}, 0, 40000, TreeItemKind::Directory});
  items.push_back(TreeItem{"c", TreeItemTarget::Conflict{{oid(1), oid(2)}, {oid(3)}}, 5, 100644, TreeItemKind::File});
  return items;
}

class ReadsTest : public DataFixture {
 protected:
  void SetUp() override {
    // The repository's revision resolves to cid(1) and oid(0x10). commit_trees maps oid(0x10) to
    // the tree oid(0x20), which is what resolve_root_tree returns.
    backend_ = add_repo("site", cid(1), oid(0x10));
    backend_->trees[oid(0x20)] = sample_listing();
    backend_->blobs[oid(0x30)] = Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    backend_->blobs[oid(0x31)] = Bytes{};
    backend_->commit_trees[oid(0x10)] = oid(0x20);
    build();
    ensure("site");
  }

  // Returns owned bytes for the range starting at offset. A length of 0 means up to the end of the
  // blob, as the range cases below show.
  Result<Bytes, DataError> read(sdk::CommitId blob, std::uint64_t offset, std::uint64_t length,
                                std::string repo = "site") {
    return run_awaitable(data_->read_blob("acme", std::move(repo), blob, offset, length));
  }

  std::shared_ptr<FakeBackend> backend_;
};

TEST_F(ReadsTest, EmptyTreeNeedsNoStateCacheOrBackend) {
  // kEmptyTreeId is answered directly: an unknown org and repo still succeed, and no counter
  // moves, so no cache or backend was touched.
  auto r = run_awaitable(data_->list_tree("nobody", "nothing", kEmptyTreeId));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(display_text(kEmptyTreeId), "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
  EXPECT_EQ(data_->counters(), DataCounters{});
}

// The second call is a hit, so the backend sees one request and the counters show one miss and one
// hit.
TEST_F(ReadsTest, SecondListingIsServedFromTheCacheAsAnEqualCopy) {
  auto first = run_awaitable(data_->list_tree("acme", "site", oid(0x20)));
  auto second = run_awaitable(data_->list_tree("acme", "site", oid(0x20)));
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(*first, sample_listing());
  EXPECT_EQ(*second, sample_listing());
  EXPECT_EQ(backend_->count("list_tree"), 1);
  DataCounters want;
  want.tree_hits = 1;
  want.tree_misses = 1;
  EXPECT_EQ(data_->counters(), want);
}

// Listings wait at a gate, so misses can be made to race.
class GatedTrees : public FakeBackend {
 public:
  Gate tree_gate;
  // Waits at tree_gate before delegating, so every racer can reach the cache's fetch before any
  // fetch finishes.
  Op<std::vector<TreeItem>> list_tree(sdk::CommitId tree) override {
    co_await tree_gate.pass();
    co_return co_await FakeBackend::list_tree(tree);
  }
};

// All eight racers miss while the gate is closed and join a single pending fetch. Opening the gate
// lets that one request answer them all with the same shared_ptr.
TEST_F(ReadsTest, RacingMissesShareOneRequestAndHitsHandOutTheCachedListing) {
  auto gated = std::make_shared<GatedTrees>();
  gated->trees[oid(0x20)] = sample_listing();
  gated->revs = [](const sdk::Rev&) { return std::make_optional(std::make_pair(cid(1), oid(0x10))); };
  repos_["gated"] = gated;
  ensure("gated");
  gated->tree_gate.close();

  constexpr int kRacers = 8;
  Loop loop;
  std::vector<std::shared_ptr<const TreeList>> got;
  auto racer = [this, &got]() -> boost::asio::awaitable<void> {
    auto r = co_await data_->list_tree_shared("acme", "gated", oid(0x20));
    EXPECT_TRUE(r.has_value());
    if (r) got.push_back(*r);
  };
  for (int i = 0; i < kRacers; ++i) loop.spawn(racer());
  const ObjectKey key = object_key(oid(0x20));
  // Waits until every racer is attached to the one fetch; otherwise a late racer could arrive
  // after it finished and count as a hit.
  ASSERT_TRUE(poll_until(loop, [&] { return data_->caches().trees()->fetch_callers(key) == kRacers; }));
  gated->tree_gate.open();
  ASSERT_TRUE(poll_until(loop, [&] { return got.size() == kRacers; }));
  for (const auto& listing : got) EXPECT_EQ(listing, got.front()) << "one listing, shared";
  EXPECT_EQ(*got.front(), sample_listing());
  EXPECT_EQ(gated->count("list_tree"), 1);

  // A hit is the cached value itself; the owned form is an equal copy.
  auto hit = run_awaitable(data_->list_tree_shared("acme", "gated", oid(0x20)));
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(*hit, got.front());
  auto owned = run_awaitable(data_->list_tree("acme", "gated", oid(0x20)));
  ASSERT_TRUE(owned.has_value());
  EXPECT_EQ(*owned, sample_listing());
  DataCounters want;
  want.tree_hits = 2;
  // Each of the eight joined callers counts as a miss and both later calls as hits, giving 2 hits
  // and 8 misses.
  want.tree_misses = kRacers;
  EXPECT_EQ(data_->counters(), want) << "every caller counted, as without sharing";
}

TEST_F(ReadsTest, BackendThatDoesNotCacheTreesIsAskedEveryTimeWithoutCounting) {
  // With trees_cacheable false, every listing goes to the backend and no hits or misses are
  // counted.
  backend_->trees_cacheable = false;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(run_awaitable(data_->list_tree("acme", "site", oid(0x20))).has_value());
  EXPECT_EQ(backend_->count("list_tree"), 2);
  EXPECT_EQ(data_->counters(), DataCounters{});
}

// A backend that holds its contents in memory (a session's document, whose
// every edit is a new blob) leaves the blob cache alone: cached, its passing
// versions would stay long after it.
TEST_F(ReadsTest, BackendThatHoldsItsBlobsIsReadThroughAndFillsNoCache) {
  backend_->blobs_cacheable = false;
  auto part = read(oid(0x30), 2, 3);
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(*part, (Bytes{2, 3, 4}));
  // per_read is the number of get_blob calls one uncached read costs, so the test does not assume
  // a read asks exactly once.
  const int per_read = backend_->count("get_blob");
  ASSERT_GT(per_read, 0);
  // Offset 0 with length 0 reads the whole blob.
  auto whole = read(oid(0x30), 0, 0);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, (Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(backend_->count("get_blob"), 2 * per_read) << "asked again: nothing was cached";
  auto prefetched = run_awaitable(data_->prefetch_blob("acme", "site", oid(0x30)));
  ASSERT_TRUE(prefetched.has_value());
  EXPECT_FALSE(prefetched->fetched);
  EXPECT_EQ(backend_->count("get_blob"), 2 * per_read) << "a prefetch has nothing to bring closer";
  EXPECT_FALSE(data_->caches().blobs()->in_memory(object_key(oid(0x30))));
}

// A failed listing comes back with the operation prefix and the backend status. Since nothing was
// cached, the retry asks again, making two list_tree calls.
TEST_F(ReadsTest, FailedListingCachesNothingAndIsReturnedUnchanged) {
  backend_->fail("list_tree", "unavailable");
  auto failed = run_awaitable(data_->list_tree("acme", "site", oid(0x20)));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(display_text(failed.error()),
            "list_tree on res: " + display_text(sdk::Status{sdk::Status::Code::Internal, "unavailable"}));
  ASSERT_TRUE(run_awaitable(data_->list_tree("acme", "site", oid(0x20))).has_value());
  EXPECT_EQ(backend_->count("list_tree"), 2);
}

TEST_F(ReadsTest, ListingOfARepositoryWithoutStateIsTheStateFault) {
  // A repository with no ensured state fails with the internal state fault even for a plain
  // listing.
  auto r = run_awaitable(data_->list_tree("acme", "other", oid(0x20)));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(display_text(r.error()).starts_with("internal vorn bug: repo state not initialized"));
}

// The input must hold two hex digits for each byte of the id. std::stoi parses each pair in base
// 16 and throws on text it cannot parse.
sdk::CommitId hex_id(std::string_view hex) {
  sdk::CommitId::Bytes bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return sdk::CommitId(bytes);
}

// Ids as git's own mktree gives them for the same entries, whatever their
// order: a directory's name sorts as if it ended in "/", names bytewise.
TEST(GitTreeId, IsTheIdGitGivesTheTreeAndNoneWithAConflict) {
  const sdk::CommitId hello = hex_id("ce013625030ba8dba906f756967f9e9ca394464a");
  const sdk::CommitId empty = hex_id("e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
  // A one-entry subtree whose id becomes a directory entry's target, so the outer id depends on
  // the nested tree being hashed the same way.
  const TreeList sub{TreeItem{"x", TreeItemTarget::Blob{hello}, 6, 100644, TreeItemKind::File}};
  EXPECT_EQ(display_text(*git_tree_id(sub)), "e31a96220fbfbe7601ecc086a36b96dc27a8867e");
  // The entries are out of order and include a name of bytes above 0x7F, a symlink mode and an
  // executable mode. The expected id matches only if the sort is right: the directory "a" sorts as
  // "a/", so it comes after "a-b" and "a.txt", because '/' is above '-' and '.'.
  TreeList items{
      TreeItem{"\xc3\xa9", TreeItemTarget::Blob{hello}, 6, 100644, TreeItemKind::File},
      TreeItem{"z", TreeItemTarget::Blob{empty}, 0, 100644, TreeItemKind::File},
      TreeItem{"a", TreeItemTarget::Tree{*git_tree_id(sub)}, 0, 40000, TreeItemKind::Directory},
      TreeItem{"l", TreeItemTarget::Blob{hello}, 6, 120000, TreeItemKind::Symlink},
      TreeItem{"a.txt", TreeItemTarget::Blob{hello}, 6, 100644, TreeItemKind::File},
      TreeItem{"a-b", TreeItemTarget::Blob{empty}, 0, 100755, TreeItemKind::File},
  };
  EXPECT_EQ(display_text(*git_tree_id(items)), "831ebc0a8115ab364a346fb705e694eb7f092325");
  // An empty listing hashes to kEmptyTreeId, the id that list_tree answers without a request.
  EXPECT_EQ(git_tree_id(TreeList{}), kEmptyTreeId);
  // A conflict entry has no git form, so one conflict in the listing makes the whole id nullopt.
  items.push_back(TreeItem{"c", TreeItemTarget::Conflict{{hello}, {empty}}, 6, 100644, TreeItemKind::File});
  EXPECT_EQ(git_tree_id(items), std::nullopt);
}

// A listing held for a tree a write makes is read under its git id with no
// request; nothing is held where ids are not git's or listings are not fixed
// by id.
TEST_F(ReadsTest, ListingHeldUnderItsGitIdIsReadWithoutAsking) {
  // hold_tree returns nullopt and holds nothing unless the backend both uses git ids and caches
  // trees. Only with both set does it return the listing's git id.
  TreeList made{TreeItem{"x", TreeItemTarget::Blob{oid(0x30)}, 10, 100644, TreeItemKind::File}};
  EXPECT_EQ(data_->hold_tree("acme", "site", made), std::nullopt);
  backend_->git_ids = true;
  backend_->trees_cacheable = false;
  EXPECT_EQ(data_->hold_tree("acme", "site", made), std::nullopt);
  backend_->trees_cacheable = true;
  const std::optional<sdk::CommitId> id = data_->hold_tree("acme", "site", made);
  ASSERT_EQ(id, git_tree_id(made));
  EXPECT_EQ(*data_->held_tree("acme", "site", *id), made);
  EXPECT_EQ(data_->held_tree("acme", "site", oid(0x20)), nullptr);  // never read
  // Holding and reading a held listing are not cache lookups, so no counter moves.
  EXPECT_EQ(data_->counters(), DataCounters{});
  auto listed = run_awaitable(data_->list_tree("acme", "site", *id));
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(*listed, made);
  // list_tree finds the held listing under its git id without any backend request.
  EXPECT_EQ(backend_->count("list_tree"), 0);
  // Held already: kept as it was.
  TreeList again = made;
  // A second hold under the same id keeps the first listing, so size stays 10, not 11.
  again.front().size = 11;
  EXPECT_EQ(data_->hold_tree("acme", "site", again), id);
  EXPECT_EQ(data_->held_tree("acme", "site", *id)->front().size, 10U);
}

// The cases show the rules. Length 0 means to the end, and a range past the end is clipped. An
// offset at or past the size gives no bytes, even max with length 1, so offset plus length does
// not wrap around. For example, offset 2 with length max gives bytes 2 to 9.
TEST_F(ReadsTest, BlobRangesFollowTheOffsetAndLengthRules) {
  struct Case {
    std::uint64_t offset;
    std::uint64_t length;
    Bytes want;
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {0, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {4, 0, {4, 5, 6, 7, 8, 9}},
      {4, 100, {4, 5, 6, 7, 8, 9}},
      {10, 0, {}},
      {10, 5, {}},
      {max, 1, {}},
      {3, 2, {3, 4}},
      {2, max, {2, 3, 4, 5, 6, 7, 8, 9}},
      {9, max, {9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "offset " << c.offset << " length " << c.length);
    auto r = read(oid(0x30), c.offset, c.length);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.want);
    auto shared = run_awaitable(data_->read_blob_shared("acme", "site", oid(0x30), c.offset, c.length));
    ASSERT_TRUE(shared.has_value());
    EXPECT_EQ(Bytes(shared->span().begin(), shared->span().end()), c.want);
  }
  // All eighteen reads, owned and shared, came from one fetch of the blob.
  EXPECT_EQ(backend_->count("get_blob"), 1);
}

// Deterministic test bytes: byte i is seed + 7*i modulo 256, so different seeds give different
// blobs and a misplaced slice shows up.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

TEST_F(ReadsTest, SharedBytesOfAnEvictedBlobKeepsItsBytesUntilItsLastHolderGoes) {
  backend_->blobs[oid(0x32)] = pattern(600'000, 1);
  backend_->blobs[oid(0x33)] = pattern(600'000, 2);
  auto shared = [&](sdk::CommitId blob, std::uint64_t offset, std::uint64_t length) {
    auto r = run_awaitable(data_->read_blob_shared("acme", "site", blob, offset, length));
    EXPECT_TRUE(r.has_value());
    return r ? std::move(*r) : SharedBytes();
  };
  SharedBytes whole = shared(oid(0x32), 0, 0);
  SharedBytes most = shared(oid(0x32), 100'000, 0);    // 500 kB of 600: the cached bytes
  SharedBytes little = shared(oid(0x32), 10, 1'000);  // a copy of its own
  EXPECT_EQ(backend_->count("get_blob"), 1);
  // whole and most share one owner, the cached blob, so neither is its sole holder; the small
  // range owns its own copy.
  EXPECT_EQ(whole.owner(), most.owner());
  EXPECT_FALSE(whole.sole());
  EXPECT_TRUE(little.sole());
  // A weak handle on the blob's storage, to observe when its last holder lets go.
  std::weak_ptr<const void> blob = whole.owner();

  // Memory pressure: the cache shrinks to nothing and grows back.
  BlobCache& blobs = *data_->caches().blobs();
  const std::uint64_t capacity = blobs.memory_capacity();
  // Shrinking the cache to zero evicts oid(0x32) while whole and most still hold its bytes.
  ASSERT_TRUE(blobs.resize(0).has_value());
  ASSERT_TRUE(blobs.resize(capacity).has_value());
  (void)shared(oid(0x33), 0, 0);
  (void)shared(oid(0x32), 0, 0);  // evicted: fetched again, a new copy
  // Three fetches in all: oid(0x32) at first, then oid(0x33), then oid(0x32) again after the
  // eviction.
  EXPECT_EQ(backend_->count("get_blob"), 3);

  const Bytes want = pattern(600'000, 1);
  // The old holders still read the original bytes after the eviction.
  EXPECT_EQ(Bytes(whole.span().begin(), whole.span().end()), want);
  EXPECT_EQ(Bytes(most.span().begin(), most.span().end()), Bytes(want.begin() + 100'000, want.end()));
  EXPECT_EQ(Bytes(little.span().begin(), little.span().end()), Bytes(want.begin() + 10, want.begin() + 1'010));
  whole = SharedBytes();
  // whole is gone, but most still shares the owner, so the storage lives on.
  EXPECT_FALSE(blob.expired());
  most = SharedBytes();
  // The load's task may drop its handle a moment later, on a runtime thread.
  EXPECT_TRUE(platform::testing::eventually([&] { return blob.expired(); }));
}

// A blob heavier than the whole "blobs" cache (838,861 bytes of the
// fixture's 1 MiB), read in pieces as a whole-file read does: the first
// piece holds the blob, and the pieces after it come from that one fetch.
class HeavyBlobTest : public ReadsTest {
 protected:
  // Four pieces of 500,000 bytes, at offsets 0, 500,000, 1,000,000 and 1,500,000.
  static constexpr std::size_t kSize = 2'000'000;
  static constexpr std::uint64_t kPiece = 500'000;

  void SetUp() override {
    ReadsTest::SetUp();
    backend_->blobs[oid(0x34)] = pattern(kSize, 3);
    // Captures trace events so that blob_events can read the cache's hit and miss messages.
    capture_ = platform::trace::install_test_capture();
    ASSERT_NE(capture_, nullptr);
  }

  SharedBytes piece(std::uint64_t offset, std::uint64_t length) {
    auto r = run_awaitable(data_->read_blob_shared("acme", "site", oid(0x34), offset, length));
    EXPECT_TRUE(r.has_value());
    return r ? std::move(*r) : SharedBytes();
  }

  // Whether the data layer no longer knows the blob in memory: every range
  // of it let go (a runtime thread may drop its last handle a moment after
  // the read returned).
  bool forgotten() {
    const ObjectKey key = object_key(oid(0x34));
    // find returns null once no range of the blob is held any longer.
    return platform::testing::eventually([&] { return data_->caches().held_blobs().find(key) == nullptr; });
  }

  // The blob cache events since the capture was cleared, as "hit <blob_len>" and "miss".
  std::vector<std::string> blob_events() const {
    std::vector<std::string> out;
    // Reads only kDataTarget events. Each hit adds one entry per blob_len field, rendered by
    // append_value.
    for (const auto& e : capture_->events_for(kDataTarget)) {
      if (e.message == "blob cache miss, fetching from VCS") out.push_back("miss");
      if (e.message != "blob cache hit") continue;
      for (const auto& f : e.fields) {
        if (f.name != "blob_len") continue;
        std::string len;
        platform::trace::append_value(len, f.value);
        out.push_back("hit " + len);
      }
    }
    return out;
  }

  std::shared_ptr<platform::trace::CaptureLayer> capture_;
};

// Piece 0 misses and fetches all 2,000,000 bytes. Pieces 1 to 3 are hits on the blob that piece 0
// holds, and each counts 2,000,000 bytes served. The ten-byte blob still being cached at the end
// shows that the heavy blob evicted nothing.
TEST_F(HeavyBlobTest, PiecesReadWhileTheFirstIsHeldComeFromOneFetchAsIfTheCacheKeptIt) {
  ASSERT_TRUE(read(oid(0x30), 0, 0).has_value());  // a blob the cache keeps
  capture_->clear();
  const DataCounters before = data_->counters();

  SharedBytes first = piece(0, kPiece);
  Bytes got(first.span().begin(), first.span().end());
  for (std::uint64_t offset = kPiece; offset < kSize; offset += kPiece) {
    SharedBytes next = piece(offset, kPiece);
    got.insert(got.end(), next.span().begin(), next.span().end());
  }
  EXPECT_TRUE(got == pattern(kSize, 3));
  EXPECT_EQ(backend_->count("get_blob"), 2) << "each blob fetched once";
  const std::string len = std::to_string(kSize);
  EXPECT_EQ(blob_events(), (std::vector<std::string>{"miss", "hit " + len, "hit " + len, "hit " + len}));
  DataCounters want = before;
  want.blob_misses += 1;
  want.blob_hits += 3;
  want.blob_bytes_fetched += kSize;
  want.blob_bytes_served += 3 * kSize;
  EXPECT_EQ(data_->counters(), want);
  BlobCache& blobs = *data_->caches().blobs();
  // The heavy blob is not in the cache itself; only the first piece holds it.
  EXPECT_FALSE(blobs.in_memory(object_key(oid(0x34))));
  EXPECT_TRUE(blobs.in_memory(object_key(oid(0x30)))) << "nothing evicted for a blob that is not kept";

  // The prefetcher finds it in memory too.
  auto prefetched = run_awaitable(data_->prefetch_blob("acme", "site", oid(0x34)));
  ASSERT_TRUE(prefetched.has_value());
  // The prefetch sees the held blob, reports its size and fetches nothing.
  EXPECT_FALSE(prefetched->fetched);
  EXPECT_EQ(prefetched->size, kSize);
  EXPECT_EQ(backend_->count("get_blob"), 2);

  // Nothing keeps it once its reader lets go: the next read fetches it again.
  first = SharedBytes();
  // Dropping the only holder frees the blob, so the next piece is a miss and makes a third fetch.
  ASSERT_TRUE(forgotten());
  (void)piece(0, kPiece);
  EXPECT_EQ(backend_->count("get_blob"), 3);
}

// Only a held partial piece keeps the blob. Reading all of it, or a range past its end, leaves
// nothing held, so the next piece fetches again: two fetches per case.
TEST_F(HeavyBlobTest, ReadsOfAllOfItOrOfOtherBytesHoldNothingForLater) {
  struct Case {
    const char* name;
    std::uint64_t offset;
    std::uint64_t length;
  };
  const Case cases[] = {{"all of it", 0, 0}, {"past its end", kSize, 10}};
  int fetches = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(forgotten());
    SharedBytes held = piece(c.offset, c.length);
    (void)piece(kPiece, kPiece);
    fetches += 2;
    EXPECT_EQ(backend_->count("get_blob"), fetches);
  }
  // The owned form copies its piece and lets go of the blob at once.
  ASSERT_TRUE(forgotten());
  // Each owned read copies its piece and releases the blob, so each one fetches.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(read(oid(0x34), 0, kPiece).has_value());
  EXPECT_EQ(backend_->count("get_blob"), fetches + 2);
}

// Blob fetches wait at a gate, so misses can be made to race.
class GatedBlobs : public FakeBackend {
 public:
  Gate blob_gate;
  // Holds each blob fetch at blob_gate so that all readers can join the same pending fetch.
  Op<Bytes> get_blob(sdk::CommitId blob, std::uint64_t offset, std::uint64_t length) override {
    co_await blob_gate.pass();
    co_return co_await FakeBackend::get_blob(blob, offset, length);
  }
};

TEST_F(HeavyBlobTest, ConcurrentReadersShareTheFetchAndTheirLaterPieces) {
  auto gated = std::make_shared<GatedBlobs>();
  gated->blobs[oid(0x34)] = pattern(kSize, 3);
  gated->revs = [](const sdk::Rev&) { return std::make_optional(std::make_pair(cid(1), oid(0x10))); };
  repos_["gated"] = gated;
  ensure("gated");
  gated->blob_gate.close();

  constexpr int kReaders = 4;
  Loop loop;
  std::vector<Bytes> got(kReaders);
  int done = 0;
  // Reader i reads piece i first, then the others in turn, holding its first.
  auto reader = [this, &got, &done](int i) -> boost::asio::awaitable<void> {
    SharedBytes first;
    for (int k = 0; k < kReaders; ++k) {
      // Reader i starts at piece i. For example, reader 2 reads offsets 1,000,000, 1,500,000, 0
      // and 500,000.
      const std::uint64_t offset = ((i + k) % kReaders) * kPiece;
      auto r = co_await data_->read_blob_shared("acme", "gated", oid(0x34), offset, kPiece);
      EXPECT_TRUE(r.has_value());
      if (!r) break;
      // Keeping the first piece holds the blob, so this reader's later pieces are served from it.
      if (k == 0) first = *r;
      got[i].insert(got[i].end(), r->span().begin(), r->span().end());
    }
    ++done;
  };
  for (int i = 0; i < kReaders; ++i) loop.spawn(reader(i));
  const ObjectKey key = object_key(oid(0x34));
  // Every reader is waiting on the one fetch before the gate opens.
  ASSERT_TRUE(poll_until(loop, [&] { return data_->caches().blobs()->fetch_callers(key) == kReaders; }));
  gated->blob_gate.open();
  ASSERT_TRUE(poll_until(loop, [&] { return done == kReaders; }));
  const Bytes all = pattern(kSize, 3);
  for (int i = 0; i < kReaders; ++i) {
    SCOPED_TRACE(i);
    // The expected bytes are the blob rotated to start at piece i, matching the reader's order.
    Bytes want(all.begin() + static_cast<std::ptrdiff_t>(i * kPiece), all.end());
    want.insert(want.end(), all.begin(), all.begin() + static_cast<std::ptrdiff_t>(i * kPiece));
    EXPECT_TRUE(got[i] == want);
  }
  // One fetch served all four readers and all sixteen pieces.
  EXPECT_EQ(gated->count("get_blob"), 1);
}

// The blob cache is keyed by blob id only, so a repository name with no state still gets a hit.
// Bytes served count the whole blob (10), not the two bytes returned.
TEST_F(ReadsTest, SecondBlobReadIsACacheHitEvenThroughAnotherRepositoryName) {
  ASSERT_TRUE(read(oid(0x30), 0, 0).has_value());
  auto again = read(oid(0x30), 8, 0, "no-state-here");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, (Bytes{8, 9}));
  EXPECT_EQ(backend_->count("get_blob"), 1);
  DataCounters want;
  want.blob_hits = 1;
  want.blob_misses = 1;
  want.blob_bytes_fetched = 10;
  want.blob_bytes_served = 10;
  EXPECT_EQ(data_->counters(), want);
}

// On an empty blob, offsets 0 and 1 both give empty ranges. The first read is a miss and the
// second a hit, and with zero bytes the byte counters stay at 0.
TEST_F(ReadsTest, EmptyBlobGivesEmptyRangesAndFetchesZeroBytes) {
  for (std::uint64_t offset : {0u, 1u}) {
    auto r = read(oid(0x31), offset, 3);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
  }
  DataCounters want;
  want.blob_misses = 1;
  want.blob_hits = 1;
  EXPECT_EQ(data_->counters(), want);
}

// The failed fetch counts as a miss but adds no fetched bytes. The retry is a second miss that
// fetches 10 bytes.
TEST_F(ReadsTest, FailedBlobFetchCachesNothingSoTheNextReadFetchesAgain) {
  backend_->fail("get_blob", "boom");
  auto failed = read(oid(0x30), 0, 0);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(display_text(failed.error()),
            "get_blob on res: " + display_text(sdk::Status{sdk::Status::Code::Internal, "boom"}));
  ASSERT_TRUE(read(oid(0x30), 0, 0).has_value());
  EXPECT_EQ(backend_->count("get_blob"), 2);
  EXPECT_EQ(data_->counters().blob_misses, 2u);
  EXPECT_EQ(data_->counters().blob_bytes_fetched, 10u);
}

// A prefetch fills the cache but moves no counters. fetched is false when the blob is already
// cached, and size is reported either way; the later read counts as a hit.
TEST_F(ReadsTest, PrefetchFillsTheCacheWithoutCountingAndSkipsCachedBlobs) {
  auto first = run_awaitable(data_->prefetch_blob("acme", "site", oid(0x30)));
  auto second = run_awaitable(data_->prefetch_blob("acme", "site", oid(0x30)));
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_TRUE(first->fetched);
  EXPECT_FALSE(second->fetched);
  EXPECT_EQ(first->size, 10u);
  EXPECT_EQ(second->size, 10u);
  EXPECT_EQ(backend_->count("get_blob"), 1);
  EXPECT_EQ(data_->counters(), DataCounters{});
  ASSERT_TRUE(read(oid(0x30), 0, 0).has_value());
  EXPECT_EQ(data_->counters().blob_hits, 1u);
}

// resolve_root_tree asks get_commit every time and keeps nothing. With the commit-to-tree map
// cleared, the fake reports "commit not found", shown with "?" in place of the repository.
TEST_F(ReadsTest, RootTreeComesFromTheHeadCommitEachTime) {
  for (int i = 0; i < 2; ++i) {
    auto r = run_awaitable(data_->resolve_root_tree("acme", "site"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, oid(0x20));
  }
  EXPECT_EQ(backend_->count("get_commit"), 2);
  backend_->commit_trees.clear();
  auto unknown = run_awaitable(data_->resolve_root_tree("acme", "site"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(display_text(unknown.error()),
            "get_commit on ?: " + display_text(sdk::Status{sdk::Status::Code::Internal, "commit not found"}));
}

// Changing the copy leaves the original as it was, so the copy shares no entry storage.
TEST(CloneTreeEntries, CopiesEveryRecordDeeply) {
  const TreeList original = sample_listing();
  TreeList copy = clone_tree_entries(original);
  EXPECT_EQ(copy, original);
  copy[0].name = "changed";
  EXPECT_EQ(original[0].name, "a.txt");
}

}  // namespace
}  // namespace vorn::core::testing
