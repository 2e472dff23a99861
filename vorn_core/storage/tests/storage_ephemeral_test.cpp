/*
 * Exercises the in-memory file tree built on an ephemeral heap: path lookup per org/repo pair,
 * file writes, reads and truncation, per-kind refusals, and what nodes report. Further tests cover
 * freeing very deep chains, dropping a repo root while nodes stay usable, and a lookup memory that
 * must follow removals and replacements. Concurrency is checked too: racing readers against a
 * writer, racing root creation, another heap's changes, dropping the heap, and failed growth. Each
 * test gets a fresh heap in its own scratch directory, and helpers make files, links and a small
 * fixed tree.
 */
#include "vorn_core/storage/ephemeral_heap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "platform/debug/display.hpp"
#include "vorn_core/storage/tests/storage_test_util.hpp"

namespace vorn::core {
namespace {

using platform::debug::debug_text;
using platform::debug::display_text;
using testing::as_bytes;
using testing::bytes_of;

using Bytes = std::vector<std::uint8_t>;

class EphemeralHeapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `heap_` is declared after `scratch_`, so it is destroyed first and its chunk files go before
    // the scratch directory does.
    auto h = EphemeralHeap::create(scratch_.path(), 1024 * 1024);
    ASSERT_TRUE(h.has_value()) << display_text(h.error());
    heap_ = std::move(*h);
  }
  // On failure this records a non-fatal failure and returns `nullptr`. `ASSERT_*` cannot be used
  // in a function that returns a value.
  EphemeralNodeRef file(std::string_view content, std::uint16_t mode = 0644) {
    auto n = heap_->new_file(as_bytes(content), mode);
    EXPECT_TRUE(n.has_value());
    return n ? *n : nullptr;
  }
  EphemeralNodeRef link(std::string_view target) {
    auto n = heap_->new_symlink(as_bytes(target));
    EXPECT_TRUE(n.has_value());
    return n ? *n : nullptr;
  }
  // org/repo tree: a/ { b/ { f = "deep" } }
  EphemeralNodeRef build_tree() {
    // `repo_root` returns the pair's root, making it on first use. The tree hangs under it, so
    // `lookup_path` can find it.
    auto root = heap_->repo_root("org", "repo");
    auto a = EphemeralNode::new_dir(0755);
    auto b = EphemeralNode::new_dir(0700);
    auto f = file("deep");
    EXPECT_TRUE(b->insert_child("f", f).has_value());
    EXPECT_TRUE(a->insert_child("b", b).has_value());
    EXPECT_TRUE(root->insert_child("a", a).has_value());
    // The leaf is returned so tests can compare node identity with what a lookup finds.
    return f;
  }

  testing::ScratchDir scratch_;
  std::unique_ptr<EphemeralHeap> heap_;
};

// A root that was never built is made by the lookup itself: an empty 0755 directory. Later calls
// for the same pair return the same pointer, and another pair gets its own.
TEST_F(EphemeralHeapTest, FreshRootIsAnEmptyDirectorySharedByLaterCalls) {
  auto root = heap_->lookup_path("org", "repo", "");
  ASSERT_NE(root, nullptr);
  const auto st = root->stat();
  EXPECT_EQ(st.kind, InodeType::Directory);
  EXPECT_EQ(st.mode, 0755);
  EXPECT_EQ(st.size, 0u);
  EXPECT_EQ(heap_->repo_root("org", "repo"), root);
  EXPECT_NE(heap_->repo_root("org", "other"), root);
}

TEST_F(EphemeralHeapTest, PathForms) {
  auto f = build_tree();
  auto b = heap_->lookup_path("org", "repo", "a/b");
  struct Case {
    std::string_view path;
    EphemeralNodeRef want;
  };
  // Only a single trailing "/" is accepted. A leading slash, doubled slashes, a missing name or a
  // path continuing below a file all give `nullptr`.
  const Case cases[] = {
      {"a/b/f", f},     {"a/b", b},        {"a/b/", b},          // trailing "/" ignored
      {"/a/b", nullptr}, {"a//b", nullptr}, {"a/b//", nullptr},  // empty pieces name nothing
      {"a/x", nullptr}, {"a/b/f/g", nullptr},                    // missing; below a file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(heap_->lookup_path("org", "repo", c.path), c.want);
  }
}

TEST_F(EphemeralHeapTest, FileWritesReadsAndTruncation) {
  auto f = file("");
  ASSERT_NE(f, nullptr);

  // Writing at offset 10 into an empty file zero-fills bytes 0..9. The call reports 3 bytes
  // written, and the size becomes 13.
  auto w = heap_->write(f, 10, as_bytes("abc"));
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(*w, 3u);
  Bytes want(10, 0);
  want.insert(want.end(), {'a', 'b', 'c'});
  EXPECT_EQ(f->read_all(), want);

  // Overwriting inside the data leaves the size at 13.
  ASSERT_TRUE(heap_->write(f, 0, as_bytes("XY")).has_value());
  EXPECT_EQ(f->stat().size, 13u);

  // Shrinking to 4 keeps 'X','Y',0,0. Growing back to 8 then appends zeros.
  ASSERT_TRUE(heap_->truncate(f, 4).has_value());
  ASSERT_TRUE(heap_->truncate(f, 8).has_value());
  EXPECT_EQ(f->read_all(), (Bytes{'X', 'Y', 0, 0, 0, 0, 0, 0}));

  struct Case {
    std::uint64_t offset, size;
    std::optional<Bytes> want;
  };
  const Case reads[] = {
      {0, 2, Bytes{'X', 'Y'}},
      {6, 100, Bytes{0, 0}},           // clipped at the end
      {8, 1, Bytes{}},                 // at the end: empty, not none
      {50, 1, Bytes{}},                // past the end: empty, not none
      {1, UINT64_MAX, Bytes{'Y', 0, 0, 0, 0, 0, 0}},  // offset + size past 64 bits
  };
  for (const auto& c : reads) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(f->read(c.offset, c.size), c.want);
  }
}

TEST_F(EphemeralHeapTest, WrongKindOperations) {
  auto dir = EphemeralNode::new_dir(0755);
  auto lnk = link("target/path");
  auto f = file("content");
  const std::string wrong = "ephemeral heap: wrong node kind for operation";

  // Directories and symlinks refuse `write` and `truncate` with `wrong_node_kind`, keep their
  // size, and give no data (`nullopt`, unlike a file's empty read).
  for (const auto& node : {dir, lnk}) {
    SCOPED_TRACE(static_cast<int>(node->stat().kind));
    const auto before = node->stat();
    auto w = heap_->write(node, 0, as_bytes("x"));
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(display_text(w.error()), wrong);
    EXPECT_EQ(debug_text(w.error()), "WrongNodeKind");
    auto t = heap_->truncate(node, 3);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error(), HeapError::wrong_node_kind());
    EXPECT_EQ(node->stat().size, before.size);
    EXPECT_EQ(node->read(0, 10), std::nullopt);
    EXPECT_EQ(node->read_all(), std::nullopt);
  }
  // Files and symlinks refuse children. `lookup`, `list` and `remove_child` then report nothing
  // rather than an error.
  for (const auto& node : {f, lnk}) {
    auto ins = node->insert_child("c", file("x"));
    ASSERT_FALSE(ins.has_value());
    EXPECT_EQ(display_text(ins.error()), wrong);
    EXPECT_EQ(node->lookup("c"), std::nullopt);
    EXPECT_TRUE(node->list().empty());
    EXPECT_EQ(node->remove_child("c"), nullptr);
  }
  EXPECT_EQ(f->read_link(), std::nullopt);
  EXPECT_EQ(dir->read_link(), std::nullopt);
  EXPECT_EQ(lnk->read_link(), bytes_of("target/path"));
}

TEST_F(EphemeralHeapTest, ReportedKindModeAndSize) {
  auto dir = EphemeralNode::new_dir(0700);
  auto lnk = link("abcd");
  auto f = file("hello", 0600);
  ASSERT_TRUE(dir->insert_child("l", lnk).has_value());
  ASSERT_TRUE(dir->insert_child("f", f).has_value());
  ASSERT_TRUE(dir->insert_child("d", EphemeralNode::new_dir(0711)).has_value());
  // `set_mode` on a link is accepted but does not change the mode it reports.
  lnk->set_mode(0600);  // a link keeps reporting 0o777
  f->set_mode(0640);

  struct Case {
    std::string name;
    InodeType kind;
    std::uint16_t mode;
    std::uint64_t size;
  };
  const Case cases[] = {
      {"d", InodeType::Directory, 0711, 0},
      {"f", InodeType::File, 0640, 5},
      {"l", InodeType::Symlink, 0777, 4},
  };
  auto listed = dir->list();
  // `list` is sorted by name, so its entries line up with the cases in the order d, f, l.
  std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  ASSERT_EQ(listed.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    auto e = dir->lookup(c.name);
    ASSERT_TRUE(e.has_value());
    // The entry from `lookup` and the one from `list` must both report the same name, kind, mode
    // and size.
    for (const auto* entry : {&*e, &listed[i]}) {
      EXPECT_EQ(entry->name, c.name);
      EXPECT_EQ(entry->kind, c.kind);
      EXPECT_EQ(entry->mode, c.mode);
      EXPECT_EQ(entry->size, c.size);
    }
  }
  EXPECT_EQ(dir->stat().size, 3u);  // a directory's size is its child count
  EXPECT_EQ(dir->remove_child("f"), f);
  EXPECT_EQ(dir->stat().size, 2u);
}

TEST_F(EphemeralHeapTest, InsertReplacesChildOfSameName) {
  auto dir = EphemeralNode::new_dir(0755);
  auto old_child = file("old");
  ASSERT_TRUE(dir->insert_child("n", old_child).has_value());
  ASSERT_TRUE(dir->insert_child("n", file("newer")).has_value());
  EXPECT_EQ(dir->stat().size, 1u);
  EXPECT_EQ(dir->lookup("n")->node->read_all(), bytes_of("newer"));
  // Only `old_child` itself still holds the node, so the directory kept no reference after
  // replacing it.
  EXPECT_EQ(old_child.use_count(), 1);  // the directory let go of the replaced child
}

TEST_F(EphemeralHeapTest, AVeryDeepChainIsFreedWithoutRecursionAndHeldNodesKeepTheirChildren) {
  // Freed a level per stack frame, this chain would overflow any thread's stack.
  constexpr int kDepth = 300000;
  auto top = EphemeralNode::new_dir(0755);
  EphemeralNodeRef held, held_child;
  EphemeralNodeRef at = top;
  for (int i = 0; i < kDepth; ++i) {
    auto next = EphemeralNode::new_dir(0755);
    ASSERT_TRUE(at->insert_child("x", next).has_value());
    // The node at the midpoint is held, so dropping the top must free only the upper half and
    // leave the rest attached.
    if (i == kDepth / 2) held = next;
    at = std::move(next);
  }
  ASSERT_TRUE(at->insert_child("f", file("leaf")).has_value());
  held_child = held->lookup("x")->node;
  // Dropping `at` and `top` frees the upper ~150000 levels; the lower chain still hangs from
  // `held`.
  at.reset();
  top.reset();
  // A node someone still holds kept its subtree.
  ASSERT_NE(held->lookup("x"), std::nullopt);
  EXPECT_EQ(held->lookup("x")->node, held_child);
  held_child.reset();
  // Releasing the last references frees the remaining ~150000 levels, which must also not recurse
  // once per level.
  held.reset();
}

TEST_F(EphemeralHeapTest, RemoveRepoGivesFreshRootWhileHeldNodesStayReadable) {
  auto f = build_tree();
  auto old_root = heap_->repo_root("org", "repo");
  // The second call names a pair that has no root and must have no effect.
  heap_->remove_repo("org", "repo");
  heap_->remove_repo("org", "never-made");  // a pair without a root is left alone

  auto fresh = heap_->lookup_path("org", "repo", "");
  EXPECT_NE(fresh, old_root);
  EXPECT_EQ(fresh->stat().size, 0u);
  EXPECT_EQ(heap_->lookup_path("org", "repo", "a/b/f"), nullptr);
  EXPECT_EQ(f->read_all(), bytes_of("deep"));
  // The detached file is still writable: its storage is the heap's, and the heap lives on.
  ASSERT_TRUE(heap_->write(f, 4, as_bytes("er")).has_value());
  EXPECT_EQ(f->read_all(), bytes_of("deeper"));
}

TEST_F(EphemeralHeapTest, RecentlyFoundPathsFollowRemovalsAndReplacements) {
  // A chain made one level at a time under the node found for its parent.
  std::string path = "d";
  ASSERT_TRUE(heap_->repo_root("org", "repo")->insert_child("d", EphemeralNode::new_dir(0755)).has_value());
  // `chain[i]` is level i+1, and each new level is inserted under the node the lookup returned for
  // its parent path.
  std::vector<EphemeralNodeRef> chain = {heap_->lookup_path("org", "repo", "d")};
  for (int i = 1; i < 200; ++i) {
    EphemeralNodeRef parent = heap_->lookup_path("org", "repo", path);
    ASSERT_EQ(parent, chain.back()) << path;
    auto dir = EphemeralNode::new_dir(0755);
    ASSERT_TRUE(parent->insert_child("d", dir).has_value());
    chain.push_back(dir);
    path += "/d";
  }
  ASSERT_EQ(heap_->lookup_path("org", "repo", path), chain.back());
  // "d/" repeated gives 2 characters per level, so 199 characters hold 100 "d" components: level
  // 100, `chain[99]`.
  const std::string mid = path.substr(0, 2 * 100 - 1);  // the 100th level
  ASSERT_EQ(heap_->lookup_path("org", "repo", mid), chain[99]);
  EXPECT_EQ(heap_->lookup_path("other", "repo", path), nullptr);  // another pair's tree

  // A middle directory replaced: the old chain below it is no longer found.
  auto fresh = EphemeralNode::new_dir(0700);
  // `chain[98]` is level 99, so this replaces level 100. Lookups through level 100 must now reach
  // `fresh`, which has no children.
  ASSERT_TRUE(chain[98]->insert_child("d", fresh).has_value());
  EXPECT_EQ(heap_->lookup_path("org", "repo", mid), fresh);
  EXPECT_EQ(heap_->lookup_path("org", "repo", path), nullptr);
  EXPECT_EQ(heap_->lookup_path("org", "repo", mid + "/d"), nullptr);

  // Put back, found again, then removed higher up.
  ASSERT_TRUE(chain[98]->insert_child("d", chain[99]).has_value());
  ASSERT_EQ(heap_->lookup_path("org", "repo", path), chain.back());
  // Cutting at level 11 must invalidate every remembered path below it, both `mid` and the full
  // depth.
  ASSERT_EQ(chain[10]->remove_child("d"), chain[11]);
  EXPECT_EQ(heap_->lookup_path("org", "repo", path), nullptr);
  EXPECT_EQ(heap_->lookup_path("org", "repo", mid), nullptr);

  // A node found once is not kept alive by the lookup, and a dropped tree is
  // not found through it.
  ASSERT_TRUE(chain[10]->insert_child("d", chain[11]).has_value());
  ASSERT_EQ(heap_->lookup_path("org", "repo", path), chain.back());
  std::weak_ptr<EphemeralNode> last = chain.back();
  // Removing level 200 and popping the test's last reference must free it. `expired` shows the
  // lookup memory held no strong reference.
  chain[198]->remove_child("d");
  chain.pop_back();
  EXPECT_TRUE(last.expired());
  heap_->remove_repo("org", "repo");
  // After `remove_repo` the pair gets a fresh empty root, so nothing from the old tree is found.
  EXPECT_EQ(heap_->lookup_path("org", "repo", mid), nullptr);
}

TEST_F(EphemeralHeapTest, RemovalsBelowASubtreeBuiltApartStillCountOnceItIsAttached) {
  // Built outside the tree, then attached as a whole: a removal deep inside
  // it afterwards must make the remembered path go.
  auto top = EphemeralNode::new_dir(0755);
  auto mid = EphemeralNode::new_dir(0755);
  auto low = EphemeralNode::new_dir(0755);
  ASSERT_TRUE(mid->insert_child("low", low).has_value());
  ASSERT_TRUE(top->insert_child("mid", mid).has_value());
  // The three-level subtree is attached in one insert, after its inner links were made.
  ASSERT_TRUE(heap_->repo_root("org", "repo")->insert_child("top", top).has_value());
  ASSERT_EQ(heap_->lookup_path("org", "repo", "top/mid/low"), low);
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  auto other = EphemeralNode::new_dir(0700);
  // The cases run in order: "removed" expects to take out the `other` node that "replaced"
  // inserted.
  for (const Case& c : {Case{"replaced", [&] { ASSERT_TRUE(mid->insert_child("low", other).has_value()); }},
                        Case{"removed", [&] { ASSERT_EQ(mid->remove_child("low"), other); }}}) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(heap_->lookup_path("org", "repo", "top/mid/low"), nullptr);
    c.change();
    // The expected result is whatever `mid` holds now: `other` after the replacement, `nullptr`
    // after the removal.
    const EphemeralNodeRef attached = mid->lookup("low") ? mid->lookup("low")->node : nullptr;
    EXPECT_EQ(heap_->lookup_path("org", "repo", "top/mid/low"), attached);
  }
}

TEST_F(EphemeralHeapTest, AnotherHeapsRemovalsLeaveThisHeapsFindsStanding) {
  // A second heap is created in a separate subdirectory of the scratch directory.
  std::filesystem::create_directories(scratch_.path() / "other");
  auto made = EphemeralHeap::create(scratch_.path() / "other", 1024 * 1024);
  ASSERT_TRUE(made.has_value()) << display_text(made.error());
  const std::unique_ptr<EphemeralHeap> other = std::move(*made);
  build_tree();
  ASSERT_NE(heap_->lookup_path("org", "repo", "a/b/f"), nullptr);
  // The generation counter is per heap: inserts, removals and `remove_repo` on `other` must leave
  // this heap's value unchanged.
  const std::uint64_t before = heap_->generation().now();
  auto dir = other->repo_root("org", "repo");
  ASSERT_TRUE(dir->insert_child("x", EphemeralNode::new_dir(0755)).has_value());
  ASSERT_NE(dir->remove_child("x"), nullptr);
  other->remove_repo("org", "repo");
  EXPECT_EQ(heap_->generation().now(), before);
  // Its own removals still count.
  ASSERT_NE(heap_->repo_root("org", "repo")->remove_child("a"), nullptr);
  // A removal in this heap advances its generation, and the remembered "a/b/f" lookup is gone.
  EXPECT_NE(heap_->generation().now(), before);
  EXPECT_EQ(heap_->lookup_path("org", "repo", "a/b/f"), nullptr);
}

TEST_F(EphemeralHeapTest, LookupsRacingReplacementsFindTheAttachedChain) {
  // Seeded: readers look a deep path up while a writer swaps the lower part
  // of the chain for another and back, or removes it; after each change the
  // writer's own lookup must find what is attached now.
  const auto make_chain = [](EphemeralNodeRef at, int n) {
    std::vector<EphemeralNodeRef> out;
    for (int i = 0; i < n; ++i) {
      auto dir = EphemeralNode::new_dir(0755);
      EXPECT_TRUE(at->insert_child("d", dir).has_value());
      out.push_back(dir);
      at = dir;
    }
    return out;
  };
  // The path is 64 levels: 20 fixed upper levels and 44 in whichever lower chain is attached.
  const std::vector<EphemeralNodeRef> upper = make_chain(heap_->repo_root("org", "repo"), 20);
  const std::vector<EphemeralNodeRef> lower = make_chain(upper.back(), 44);
  const std::vector<EphemeralNodeRef> other = make_chain(EphemeralNode::new_dir(0755), 44);
  std::string path = "d";
  for (int i = 1; i < 64; ++i) path += "/d";

  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        EphemeralNodeRef n = heap_->lookup_path("org", "repo", path);
        // Any result that is neither lower chain's leaf means a reader mixed pieces of two chains
        // or found a stale one.
        if (n != nullptr && n != lower.back() && n != other.back()) ++wrong;
      }
    });
  }
  // A fixed seed makes the sequence of swaps and removals repeat on every run.
  std::mt19937 rng(37);
  for (int i = 0; i < 3000; ++i) {
    const std::vector<EphemeralNodeRef>& attach = rng() % 2 == 0 ? lower : other;
    // One round in three removes the lower chain first, and the writer's own lookup must then find
    // nothing.
    if (rng() % 3 == 0) {
      upper.back()->remove_child("d");
      ASSERT_EQ(heap_->lookup_path("org", "repo", path), nullptr);
    }
    // The insert replaces whatever lower chain is attached, and the writer's lookup must see the
    // new one at once.
    ASSERT_TRUE(upper.back()->insert_child("d", attach.front()).has_value());
    ASSERT_EQ(heap_->lookup_path("org", "repo", path), attach.back()) << "round " << i;
  }
  // The readers loop until `stop` is set, and the count is read only after every reader has been
  // joined.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(EphemeralHeapTest, DropRemovesHeapChunksButKeepsTheEphemeralDirectory) {
  auto f = file("survivor");
  // The first file's data made chunk_0.bin under "heap_chunks" in the scratch directory.
  EXPECT_TRUE(std::filesystem::exists(scratch_.path() / "heap_chunks" / "chunk_0.bin"));
  heap_.reset();
  EXPECT_FALSE(std::filesystem::exists(scratch_.path() / "heap_chunks"));
  EXPECT_TRUE(std::filesystem::is_directory(scratch_.path()));
  // The node's bytes stay readable after the heap and its chunk files are gone.
  EXPECT_EQ(f->read_all(), bytes_of("survivor"));  // an inode's node outlives the heap
}

TEST_F(EphemeralHeapTest, RacingCallersShareOneNewRoot) {
  std::vector<EphemeralNodeRef> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = heap_->repo_root("org", "race"); });
  for (auto& t : threads) t.join();
  for (const auto& r : seen) EXPECT_EQ(r, seen[0]);
}

TEST_F(EphemeralHeapTest, HeapFailureIsReportedAndLeavesDataUnchanged) {
  auto f = file("keep");
  // Far beyond any disk: the growth or the backing of the block fails.
  auto t = heap_->truncate(f, 1ull << 62);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error(), HeapError::heap(IoError::from_errno(EFBIG)));
  EXPECT_EQ(debug_text(t.error()), R"(Heap(Os { code: 27, kind: Uncategorized, message: "File too large" }))");
  EXPECT_EQ(f->read_all(), bytes_of("keep"));
}

}  // namespace
}  // namespace vorn::core
