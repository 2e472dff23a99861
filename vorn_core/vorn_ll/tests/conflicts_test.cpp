// Conflict rendering through the "conflicts" cache: the rendered text, one
// rendering per inode for concurrent readers, and failures that are not kept.
#include "vorn_core/vorn_ll/vorn_ll.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <tuple>

#include "vorn_core/vorn_ll/tests/vorn_ll_test_support.hpp"

namespace vorn::core::testing {
namespace {

using platform::debug::debug_text;
using platform::debug::display_text;
namespace asio = boost::asio;

// The inode under which the repository directory is added. It is not inside a repository itself,
// which the last test relies on.
constexpr std::uint64_t kAcme = 2;

// Blob reads that wait at a gate, counted per blob, one of which can be made
// to fail. Thread-safe: the term reads run on several threads at once.
class BlobBackend : public FakeBackend {
 public:
  // Counts the read before waiting at the gate, so reads still held behind a closed gate are
  // visible. A planned failure is cleared once it is used, so only the next read of that blob
  // fails. An unknown blob throws from at().
  Op<Bytes> get_blob(sdk::CommitId blob, std::uint64_t, std::uint64_t) override {
    {
      std::lock_guard lock(mu_);
      ++reads_[blob];
    }
    co_await gate.pass();
    {
      std::lock_guard lock(mu_);
      if (failing_ == blob) {
        failing_.reset();
        co_return Err(backend_failure("get_blob", "term", "boom"));
      }
    }
    co_return blobs.at(blob);
  }
  void fail_once(sdk::CommitId blob) {
    std::lock_guard lock(mu_);
    failing_ = blob;
  }
  // Returns 0 for a blob that has never been read.
  int reads(sdk::CommitId blob) const {
    std::lock_guard lock(mu_);
    auto it = reads_.find(blob);
    return it == reads_.end() ? 0 : it->second;
  }
  int total_reads() const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [k, v] : reads_) n += v;
    return n;
  }

  Gate gate;

 private:
  mutable std::mutex mu_;
  std::map<sdk::CommitId, int> reads_;
  std::optional<sdk::CommitId> failing_;
};

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

using Rendered = Result<std::shared_ptr<const Bytes>, LlError>;

// The result is written into the shared `out`, so a spawned render can be polled for completion
// and checked after the loop runs it.
asio::awaitable<void> render_into(std::shared_ptr<VornLL> ll, std::uint64_t ino, std::vector<sdk::CommitId> adds,
                                  std::vector<sdk::CommitId> removes, std::shared_ptr<std::optional<Rendered>> out) {
  *out = co_await peer(ll).content().conflict_content(ino, std::move(adds), std::move(removes));
}

// Base a/b/c with sides a/X/c and a/Y/c. Only the middle line conflicts, so a and c stay outside
// the markers.
constexpr std::string_view kRendered =
    "a\n<<<<<<< conflict 1 of 1\n+++++++ side #1\nX\n------- base #1\nb\n+++++++ side #2\nY\n"
    ">>>>>>> conflict 1 of 1 ends\nc\n";

// c.txt is stored as a conflict with two adds and one remove: two sides and one base, which is a
// well-formed conflict.
class ConflictsTest : public LlFixture {
 protected:
  void SetUp() override {
    backend_ = std::make_shared<BlobBackend>();
    backend_->revs = [](const sdk::Rev&) { return std::make_pair(cid(1), oid(1)); };
    backend_->blobs = {{oid(0xA1), bytes_of("a\nX\nc\n")}, {oid(0xA2), bytes_of("a\nY\nc\n")},
                       {oid(0xB1), bytes_of("a\nb\nc\n")}};
    repos_["web"] = backend_;
    build_ll();
    auto ensured = run_awaitable(peer(ll_).vorn_data()->ensure_repo_state("acme", "web", sdk::Rev::EmptyRoot{}));
    ASSERT_TRUE(ensured.has_value()) << display_text(ensured.error());
    const std::uint64_t root = add_dir(kAcme, "web");
    TreeItemTarget::Conflict terms;
    terms.adds = {oid(0xA1), oid(0xA2)};
    terms.removes = {oid(0xB1)};
    file_ = add(root, "c.txt", InodeType::File, InodeBacking::Stored{StoredObject(terms)});
  }

  // Only spawns the render; it makes progress when the test drives `loop`.
  std::shared_ptr<std::optional<Rendered>> start(Loop& loop) {
    auto out = std::make_shared<std::optional<Rendered>>();
    loop.spawn(render_into(ll_, file_, adds_, removes_, out));
    return out;
  }

  std::shared_ptr<BlobBackend> backend_;
  std::uint64_t file_ = 0;
  std::vector<sdk::CommitId> adds_{oid(0xA1), oid(0xA2)};
  std::vector<sdk::CommitId> removes_{oid(0xB1)};
};

// The full-blob read renders the conflict and caches it. The later conflict_content call adds no
// reads: the total of 3 is one per term.
TEST_F(ConflictsTest, AWholeReadOfAConflictedFileIsItsRenderedText) {
  auto content = run_awaitable(peer(ll_).content().read_full_blob(file_));
  ASSERT_TRUE(content.has_value()) << display_text(content.error());
  ASSERT_TRUE(content->has_value());
  EXPECT_EQ(std::string((*content)->begin(), (*content)->end()), kRendered);
  EXPECT_TRUE(peer(ll_).conflicts()->in_memory(file_));

  // Later reads come from the cache.
  auto again = run_awaitable(peer(ll_).content().conflict_content(file_, adds_, removes_));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(text_of(**again), kRendered);
  EXPECT_EQ(backend_->total_reads(), 3);
}

// With the gate closed, both renders wait until two callers share one fetch and each of the three
// terms has been read once. After opening, both results are the same pointer. The blob hit counter
// stays 0, so terms were not served from the blob cache.
TEST_F(ConflictsTest, ConcurrentReadsShareOneRenderingAndReadEachTermOnce) {
  backend_->gate.close();
  Loop loop;
  auto first = start(loop);
  auto second = start(loop);
  ASSERT_TRUE(poll_until(
      loop, [&] { return peer(ll_).conflicts()->fetch_callers(file_) == 2 && backend_->total_reads() == 3; }));
  backend_->gate.open();
  ASSERT_TRUE(poll_until(loop, [&] { return first->has_value() && second->has_value(); }));
  for (const auto& r : {first, second}) {
    ASSERT_TRUE(r->value().has_value()) << display_text(r->value().error());
    EXPECT_EQ(text_of(*r->value().value()), kRendered);
  }
  EXPECT_EQ(first->value().value(), second->value().value());  // one shared value
  for (std::uint8_t term : {0xA1, 0xA2, 0xB1}) EXPECT_EQ(backend_->reads(oid(term)), 1) << int(term);
  EXPECT_EQ(peer(ll_).vorn_data()->counters().blob_hits, 0u);
}

// A failed term read becomes a Fault whose text begins "internal vorn bug", and nothing is cached.
// The retry renders normally, and A2 is read twice.
TEST_F(ConflictsTest, AFailedTermReadIsAnInternalFaultAndIsNotKept) {
  backend_->fail_once(oid(0xA2));
  auto failed = run_awaitable(peer(ll_).content().conflict_content(file_, adds_, removes_));
  ASSERT_FALSE(failed.has_value());
  const std::string text = display_text(failed.error());
  EXPECT_EQ(text.rfind("internal vorn bug: get_blob on term: code: 'Internal error', message: \"boom\" (at ", 0), 0u)
      << text;
  const auto* fault = failed.error().get_if<Fault>();
  ASSERT_NE(fault, nullptr);
  EXPECT_FALSE(peer(ll_).conflicts()->in_memory(file_));

  auto retried = run_awaitable(peer(ll_).content().conflict_content(file_, adds_, removes_));
  ASSERT_TRUE(retried.has_value()) << display_text(retried.error());
  EXPECT_EQ(text_of(**retried), kRendered);
  EXPECT_EQ(backend_->reads(oid(0xA2)), 2);
}

// Regression: terms from the service that form no conflict read as an
// internal bug of ours.
TEST_F(ConflictsTest, TermsThatDoNotFormAConflictAreTheServicesDataAndReadNothing) {
  // A conflict needs one more side than bases. 1/1, 0/0 and 3/1 all break that, so each must fail
  // as MalformedConflict with the inode and counts, before any blob is read.
  struct Case {
    std::vector<sdk::CommitId> adds, removes;
    std::uint64_t sides, bases;
  };
  const Case cases[] = {
      {{oid(0xA1)}, {oid(0xB1)}, 1, 1},
      {{}, {}, 0, 0},
      {{oid(0xA1), oid(0xA2), oid(0xA3)}, {oid(0xB1)}, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sides) + " sides");
    auto bad = run_awaitable(peer(ll_).content().conflict_content(file_, c.adds, c.removes));
    ASSERT_FALSE(bad.has_value());
    const auto* malformed = bad.error().get_if<LlError::MalformedConflict>();
    ASSERT_NE(malformed, nullptr) << debug_text(bad.error());
    EXPECT_EQ(std::tuple(malformed->addr, malformed->sides, malformed->bases), std::tuple(file_, c.sides, c.bases));
    EXPECT_EQ(display_text(bad.error()),
              fmt::format("the service's conflict for inode {} has {} sides and {} bases: a conflict needs one more "
                          "side than bases",
                          file_, c.sides, c.bases));
  }
  EXPECT_EQ(backend_->total_reads(), 0);
}

// An inode that is not inside a repository fails with OutsideRepoInterior, and no term is read.
TEST_F(ConflictsTest, AnInodeOutsideARepositoryFailsBeforeAnyRead) {
  auto outside = run_awaitable(peer(ll_).content().conflict_content(kAcme, adds_, removes_));
  ASSERT_FALSE(outside.has_value());
  EXPECT_TRUE(outside.error().holds<LlError::OutsideRepoInterior>()) << display_text(outside.error());
  EXPECT_EQ(backend_->total_reads(), 0);
}

}  // namespace
}  // namespace vorn::core::testing
