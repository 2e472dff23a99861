// Opening files and reading them from the one source that holds each
// inode's content; byte ranges clamped exactly as pread clamps a real file.
#include "vorn_core/vorn_ll/vorn_ll.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <random>

#include "vorn_core/vorn_ll/tests/lookup_test_support.hpp"

namespace vorn::core::testing {
namespace {

class OpenReadTest : public TreeFixture {
 protected:
  void SetUp() override {
    build_ll();
    auto [root, attr] = must_lookup(kAcme, "site");
    root_ = std::move(root);
  }
  // Runs the layer's read coroutine to completion on the test thread and returns either the bytes
  // or the LlError, so each case can check the outcome directly.
  Result<Bytes, LlError> read(std::uint64_t ino, std::uint64_t offset, std::uint32_t size) {
    return run_awaitable(ll_->read(ino, offset, size));
  }
  // The blob goes into the fake site's store before the inode is added, so the Stored backing has
  // content to resolve from the first read; the new inode number is returned.
  std::uint64_t file_with_blob(const std::string& name, std::uint8_t blob, Bytes content) {
    site_->blobs[oid(blob)] = std::move(content);
    return add(root_.addr(), name, InodeType::File, InodeBacking::Stored{StoredObject::Blob{oid(blob)}});
  }
  // A clean buffer seeded from the stored content, then rewritten to `content`.
  // The file is pinned, as an open one is: a background flush that ends the
  // buffer's own pin must not evict what the test goes on to read.
  void buffer(std::uint64_t ino, const Bytes& content) {
    pins_.push_back(ll_->acquire_inode(ino));
    auto wal = peer(ll_).file_wal();
    auto seeded = run_awaitable(wal->ensure_buffer(ino));
    ASSERT_TRUE(seeded.has_value()) << debug_text(seeded.error());
    // Truncating to zero after seeding makes the buffer hold exactly `content`, whatever the
    // stored blob held, rather than a write laid over the blob's bytes.
    auto cut = run_awaitable(wal->truncate(ino, 0));
    ASSERT_TRUE(cut.has_value());
    // An empty `content` leaves a zero-length buffer in place; the empty-buffer test depends on
    // this returning nothing instead of the blob.
    if (content.empty()) return;
    auto wrote = run_awaitable(wal->write(ino, 0, content));
    ASSERT_TRUE(wrote.has_value());
  }
  // Both flags are written straight into the table entry; the live-content source is chosen only
  // when both are set.
  void set_flags(std::uint64_t ino, bool detached, bool multiplayer) {
    auto e = peer(ll_).table().entry_slot(ino);
    e.value().detached = detached;
    e.value().multiplayer = multiplayer;
  }

  InodeRef root_;
  // Pins taken by buffer() stay for the whole test, so buffered inodes are not evicted between the
  // write and the reads.
  std::vector<InodeRef> pins_;
};

// Seven sources hold the same 1500 random bytes, and each is read at the same offset and size as a
// real file read with pread, so any source's clamping must match the kernel's byte for byte.
TEST_F(OpenReadTest, EverySourceClampsItsRangeAsPreadDoes) {
  // A fixed seed makes both the content and the drawn ranges the same on every run.
  std::mt19937 rng(20261213);
  Bytes content(1500);
  for (auto& b : content) b = static_cast<std::uint8_t>(rng());
  const std::filesystem::path real = tmp_.path() / "reference.bin";
  {
    std::ofstream(real, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), content.size());
  }
  const int fd = ::open(real.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);

  // `other` sits behind sources that must win over it (a local node, a write buffer, live
  // content), so a read returning it shows that the wrong source was chosen.
  const Bytes other = bytes_of("the stored blob, which a newer source hides");
  struct Source {
    const char* what;
    std::uint64_t ino;
  };
  std::vector<Source> sources;
  sources.push_back({"blob", file_with_blob("blob", 0x70, content)});
  {
    auto node = peer(ll_).ephemeral().new_file(content, 0644);
    ASSERT_TRUE(node.has_value());
    sources.push_back({"ephemeral", add(root_.addr(), "eph", InodeType::File, InodeBacking::Ephemeral{*node})});
    sources.push_back({"ignored with a local node",
                       add(root_.addr(), "ign-local", InodeType::File,
                           InodeBacking::Ignored{StoredObject::Blob{oid(0x71)}, *node})});
    // Blob 0x71 holds `other` while the local node holds `content`; the expected bytes are
    // `content`, so the local node must take precedence.
    site_->blobs[oid(0x71)] = other;
  }
  site_->blobs[oid(0x72)] = content;
  sources.push_back(
      {"ignored without a local node",
       add(root_.addr(), "ign", InodeType::File, InodeBacking::Ignored{StoredObject::Blob{oid(0x72)}, nullptr})});
  {
    const std::uint64_t ino = file_with_blob("buffered", 0x73, other);
    buffer(ino, content);
    sources.push_back({"write buffer", ino});
  }
  {
    const std::uint64_t ino = file_with_blob("live", 0x74, other);
    set_flags(ino, true, true);
    site_->live_contents["live"] = content;
    sources.push_back({"live content", ino});
  }
  {
    // A bare symlink inode has no stored object; its bytes come only from the in-memory content
    // store.
    const std::uint64_t ino = add(root_.addr(), "bare", InodeType::Symlink, InodeBacking::Bare{});
    peer(ll_).local_contents().insert(ino, std::string(content.begin(), content.end()));
    sources.push_back({"in-memory content", ino});
  }

  // Offsets and sizes range up to 100 past the 1500-byte end, for example offset 1550, so reads
  // that start beyond the end are covered as well.
  std::uniform_int_distribution<std::uint64_t> offsets(0, content.size() + 100);
  std::uniform_int_distribution<std::uint32_t> sizes(0, content.size() + 100);
  for (int i = 0; i < 60; ++i) {
    std::uint64_t offset = offsets(rng);
    std::uint32_t size = sizes(rng);
    // Three fixed cases come first: size zero, a read starting exactly at the end (pread returns
    // 0), and the last byte with a 4096 size (pread returns 1).
    if (i == 0) offset = 0, size = 0;
    if (i == 1) offset = content.size(), size = 10;
    if (i == 2) offset = content.size() - 1, size = 4096;
    Bytes expected(size);
    // pread reads fewer bytes near the end, so `expected` is cut down to the n bytes it actually
    // returned.
    const ssize_t n = ::pread(fd, expected.data(), size, static_cast<off_t>(offset));
    ASSERT_GE(n, 0);
    expected.resize(static_cast<std::size_t>(n));
    for (const Source& s : sources) {
      SCOPED_TRACE(fmt::format("{} at {} for {}", s.what, offset, size));
      auto got = read(s.ino, offset, size);
      ASSERT_TRUE(got.has_value()) << display_text(got.error());
      EXPECT_EQ(*got, expected);
    }
  }
  ::close(fd);
}

TEST_F(OpenReadTest, AWriteBufferIsTheContentEvenWhenEmptyAndNeverFallsBackToTheBlob) {
  const std::uint64_t ino = file_with_blob("f", 0x70, bytes_of("stored bytes"));
  EXPECT_EQ(outcome(read(ino, 0, 100)), "stored bytes");
  buffer(ino, bytes_of("abc"));
  EXPECT_EQ(outcome(read(ino, 0, 100)), "abc");
  // The buffer is 3 bytes long, so offset 5 lies past its end.
  EXPECT_EQ(outcome(read(ino, 5, 100)), "") << "past the buffer's end: nothing, not the blob";
  buffer(ino, Bytes{});
  EXPECT_EQ(outcome(read(ino, 0, 100)), "");
  // The stored content stays what a new buffer would start from.
  auto stored = run_awaitable(peer(ll_).content().read_full_blob(ino));
  ASSERT_TRUE(stored.has_value());
  // Truncating and rewriting the buffer left the stored blob untouched.
  EXPECT_EQ(outcome(**stored), "stored bytes");
}

// Live content is served only when the inode is both detached and multiplayer and the backend has
// an entry for the path; otherwise the stored blob is read.
TEST_F(OpenReadTest, LiveContentOnlyForDetachedMultiplayerFilesAndOnlyWhenTheBackendHasIt) {
  const std::uint64_t ino = file_with_blob("f", 0x70, bytes_of("old blob"));
  site_->live_contents["f"] = bytes_of("live text");
  struct Case {
    const char* what;
    bool detached;
    bool multiplayer;
    const char* expected;
  };
  for (const Case& c : {Case{"detached in a session", true, true, "live text"},
                        Case{"attached in a session", false, true, "old blob"},
                        Case{"detached, single player", true, false, "old blob"}}) {
    SCOPED_TRACE(c.what);
    set_flags(ino, c.detached, c.multiplayer);
    // set_flags rewrites the same entry on each pass, so every case starts from the flags it sets
    // itself.
    EXPECT_EQ(outcome(read(ino, 0, 100)), c.expected);
  }
  site_->live_contents.clear();
  set_flags(ino, true, true);
  EXPECT_EQ(outcome(read(ino, 0, 100)), "old blob") << "no live content: the old blob";
}

// Each read that cannot succeed must fail with an internal-bug error whose text begins with its
// own fault.
TEST_F(OpenReadTest, DirectoriesAndImpossibleBackingsFailWithTheirFaults) {
  auto [docs, docs_attr] = must_lookup(root_.addr(), "docs");
  const std::uint64_t ignored_dir = add(root_.addr(), "idir", InodeType::Directory,
                                        InodeBacking::Ignored{StoredObject::Tree{kDocsTree}, nullptr});
  const std::uint64_t ignored_conflict =
      add(root_.addr(), "ic", InodeType::File, InodeBacking::Ignored{StoredObject::Conflict{{oid(1)}, {}}, nullptr});
  struct Case {
    const char* what;
    std::uint64_t ino;
    const char* fault;
  };
  for (const Case& c : {Case{"repository root", root_.addr(), "read called on a directory inode"},
                        Case{"tree directory", docs.addr(), "read called on a directory inode"},
                        Case{"ignored tree directory", ignored_dir, "read called on a directory inode"},
                        Case{"ignored conflict", ignored_conflict, "conflicted file cannot be gitignored"},
                        Case{"no entry", 4242, "itable lookup failed on active inode"}}) {
    SCOPED_TRACE(c.what);
    auto r = read(c.ino, 0, 10);
    ASSERT_FALSE(r.has_value());
    // Only the prefix up to "(at " is compared, because the rest of the message is the place where
    // the fault was raised.
    EXPECT_TRUE(starts_with(display_text(r.error()), fmt::format("internal vorn bug: {} (at ", c.fault)))
        << display_text(r.error());
  }
  // The root, organisations and local directories read as empty.
  auto made = peer(ll_).places().ensure_ephemeral_parents("acme", "site", "made");
  ASSERT_TRUE(made.has_value());
  const std::uint64_t local_dir = add(root_.addr(), "ld", InodeType::Directory, InodeBacking::Ephemeral{*made});
  const std::uint64_t bare_dir = add(root_.addr(), "made", InodeType::Directory, InodeBacking::Bare{});
  // The filesystem root, the organisation inode, an ephemeral directory and a bare directory all
  // read as zero bytes instead of failing.
  for (std::uint64_t ino : {kRootIno, kAcme, local_dir, bare_dir}) {
    SCOPED_TRACE(ino);
    EXPECT_EQ(outcome(read(ino, 0, 10)), "");
  }
}

TEST_F(OpenReadTest, OpenTakesANewHandleAndPinAndReadsOnlyTheTruncateBit) {
  // This fixes the truncate bit's value, so the later opens passing other bits test that those
  // bits are ignored.
  EXPECT_EQ(kOpenTruncate, 0x400);
  const std::uint64_t ino = file_with_blob("f", 0x70, bytes_of("abc"));
  auto first = run_awaitable(ll_->open(ino, 0));
  ASSERT_TRUE(first.has_value()) << display_text(first.error());
  // Bits other than 0x400 (the host's own O_TRUNC among them) are ignored.
  auto second = run_awaitable(ll_->open(ino, 0x200 | 0x1 | 0x8000));
  ASSERT_TRUE(second.has_value()) << display_text(second.error());
  // Each successful open gets a larger handle number than the one before.
  EXPECT_GT(second->second, first->second);
  EXPECT_EQ(first->first.addr(), ino);
  // Two pins, one from each successful open of this inode.
  EXPECT_EQ(refcount(ino), 2u);
  EXPECT_EQ(outcome(read(ino, 0, 10)), "abc");

  auto truncated = run_awaitable(ll_->open(ino, kOpenTruncate));
  ASSERT_TRUE(truncated.has_value()) << display_text(truncated.error());
  // Opening with the truncate bit empties the file through a write buffer, not through the stored
  // blob.
  EXPECT_EQ(outcome(read(ino, 0, 10)), "") << "emptied through its write buffer";
  auto stored = run_awaitable(peer(ll_).content().read_full_blob(ino));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(outcome(**stored), "abc") << "the stored content waits for the next flush";

  auto dir = run_awaitable(ll_->open(root_.addr(), kOpenTruncate));
  ASSERT_FALSE(dir.has_value());
  EXPECT_TRUE(starts_with(display_text(dir.error()), "internal vorn bug: truncate called on a directory inode (at "))
      << display_text(dir.error());
  auto missing = run_awaitable(ll_->open(4242, 0));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(starts_with(display_text(missing.error()), "internal vorn bug: itable lookup failed (at "))
      << display_text(missing.error());
  // Only root_'s own pin remains, because the truncating open of a directory failed.
  EXPECT_EQ(refcount(root_.addr()), 1u) << "a failed open takes no pin";
}

// A two-sided conflict with one base is read as the text that conflict_content renders, until a
// write buffer replaces it.
TEST_F(OpenReadTest, AConflictedFileReadsItsRenderedTextUntilItHasABuffer) {
  site_->blobs[oid(0xA1)] = bytes_of("base\nours\n");
  site_->blobs[oid(0xA2)] = bytes_of("base\ntheirs\n");
  site_->blobs[oid(0xB1)] = bytes_of("base\nold\n");
  const std::uint64_t ino = add(root_.addr(), "c.txt", InodeType::File,
                                InodeBacking::Stored{StoredObject::Conflict{{oid(0xA1), oid(0xA2)}, {oid(0xB1)}}});
  auto rendered = run_awaitable(peer(ll_).content().conflict_content(ino, {oid(0xA1), oid(0xA2)}, {oid(0xB1)}));
  ASSERT_TRUE(rendered.has_value()) << display_text(rendered.error());
  const std::string text((*rendered)->begin(), (*rendered)->end());
  ASSERT_GT(text.size(), 8u);

  // Every open records the text's length and tells the notifier. The pins
  // are kept: releasing the last one would evict the entry.
  std::vector<InodeRef> pins;
  // The size is forced to 1 before each open, so the check that follows shows that the open itself
  // wrote the rendered length.
  for (int i = 1; i <= 2; ++i) {
    {
      auto e = peer(ll_).table().entry_slot(ino);
      e.value().size = 1;
    }
    auto opened = run_awaitable(ll_->open(ino, 0));
    ASSERT_TRUE(opened.has_value()) << display_text(opened.error());
    EXPECT_EQ(peer(ll_).table().entry(ino)->size, text.size());
    pins.push_back(std::move(opened->first));
    // One invalidation is added per open, so the count after open i is i.
    EXPECT_EQ(notifier_->invalidations().size(), static_cast<std::size_t>(i));
  }
  EXPECT_EQ(outcome(read(ino, 0, 4096)), text);
  EXPECT_EQ(outcome(read(ino, 3, 5)), text.substr(3, 5));
  // Reading at offset equal to the rendered length returns nothing.
  EXPECT_EQ(outcome(read(ino, text.size(), 5)), "");

  buffer(ino, bytes_of("resolved"));
  // Once a buffer exists, it is read instead of the rendered conflict text.
  EXPECT_EQ(outcome(read(ino, 0, 4096)), "resolved");
}

}  // namespace
}  // namespace vorn::core::testing
