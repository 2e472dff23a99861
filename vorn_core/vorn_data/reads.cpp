// Tree and blob reads of VornData: listings and blob ranges through the
// "trees" and "blobs" caches, the root tree of the head's commit.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "platform/debug/display.hpp"
#include "platform/trace/trace.hpp"
#include "sdk/client/vcs_client.hpp"
#include "vorn_core/vorn_data/blob_check.hpp"
#include "vorn_core/vorn_data/cache/held_blobs.hpp"
#include "vorn_core/vorn_data/vorn_data.hpp"

namespace vorn::core {

namespace asio = boost::asio;
namespace rt = platform::rt;
namespace trace = platform::trace;
using platform::debug::display_text;

TreeList clone_tree_entries(const TreeList& entries) { return TreeList(entries.begin(), entries.end()); }

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// [start, end) of a blob of `size` bytes for a read of (offset, length): end
// is the size for `length` 0, else offset + length capped at the size (an
// overflowing sum counts as past it); empty at or past the end.
std::pair<std::uint64_t, std::uint64_t> range_of(std::uint64_t size, std::uint64_t offset, std::uint64_t length) {
  if (offset >= size) return {size, size};
  std::uint64_t end = size;
  if (length != 0 && length <= std::numeric_limits<std::uint64_t>::max() - offset)
    end = std::min(size, offset + length);
  return {offset, end};
}

// A copy of the bytes of that range of `blob`.
Bytes cut_range(const BlobBytes& blob, std::uint64_t offset, std::uint64_t length) {
  const auto [start, end] = range_of(blob.size(), offset, length);
  return Bytes(blob.begin() + static_cast<std::ptrdiff_t>(start), blob.begin() + static_cast<std::ptrdiff_t>(end));
}

// The whole blob from the backend, copied into the cache's own storage. The
// received buffer goes back to the heap here; after a large one the heap is
// trimmed once the fetches have paused.
// A backend whose blob ids are git ids has its bytes checked first: no more
// than the listing's size for them (the stream is cut off there), exactly
// that many, and the id; a blob that fails is neither shown nor cached.
asio::awaitable<Result<BlobBytes, DataError>> fetch_whole_blob(std::shared_ptr<Backend> backend, sdk::CommitId blob,
                                                               std::optional<std::uint64_t> expected_size) {
  const bool checked = backend->blobs_have_git_ids();
  if (!checked) expected_size.reset();
  auto fail = [&](std::string why) {
    return DataError(DataError::Sdk{SdkContext{"get_blob", fmt::format("{}", blob)},
                                    sdk::SdkError(sdk::Status(sdk::Status::Code::DataLoss, std::move(why)))});
  };
  if (expected_size && *expected_size > sdk::kMaxBlobBytes) {
    co_return Err(fail(fmt::format("the file's size {} is more than the {} bytes a file may have", *expected_size,
                                   sdk::kMaxBlobBytes)));
  }
  auto read = backend->get_whole_blob(blob, expected_size.value_or(sdk::kMaxBlobBytes));
  auto fetched = co_await std::move(read);
  if (!fetched) co_return Err(DataError(std::move(fetched).error()));
  if (checked) {
    if (auto wrong = blob_mismatch(blob, *fetched, expected_size)) co_return Err(fail(std::move(*wrong)));
  }
  BlobBytes whole(fetched->begin(), fetched->end());
  fetched = Bytes();
  if (whole.size() >= kOwnMappingBytes) heap_trim_after_large_buffers();
  co_return whole;
}

// The sizes a listing gives its files, kept for their reads. Regular files
// only: a link's size is the service's to word.
void record_blob_sizes(BlobSizes& sizes, const TreeList& items) {
  for (const TreeItem& item : items) {
    const auto* b = item.target.get_if<TreeItemTarget::Blob>();
    if (b != nullptr && item.kind == TreeItemKind::File) sizes.record(b->id, item.size);
  }
}

// The tree's listing from the backend; the sizes of its blobs are kept for
// their reads.
asio::awaitable<Result<TreeList, DataError>> fetch_listing(std::shared_ptr<Backend> backend, sdk::CommitId tree,
                                                           std::shared_ptr<BlobSizes> sizes) {
  auto listed = co_await backend->list_tree(tree);
  if (!listed) co_return Err(DataError(std::move(listed).error()));
  if (backend->blobs_have_git_ids()) record_blob_sizes(*sizes, *listed);
  co_return std::move(*listed);
}

// What a cache lookup found: the value, or null for a miss. A failed lookup
// (`failed`) is logged at ERROR as `failed_text` and reads as a miss.
template <class V>
struct Found {
  std::shared_ptr<const V> value;
  bool failed = false;
};

template <class V>
Found<V> found(Result<std::shared_ptr<const V>, platform::cache::CacheError> got, std::string_view failed_text) {
  if (got) return {std::move(*got)};
  trace::event(trace::Level::Error, kDataTarget, failed_text, {trace::display_field("err", got.error())});
  return {nullptr, true};
}

// `key`'s value loaded by `load` through `cache`'s single flight, after a
// miss: concurrent misses of one key (readers and the prefetcher alike)
// share one backend request, and its value is cached before any of them is
// told (a value heavier than the cache is still handed to each of them). A
// failure reaches each of them and caches nothing. A load that ended without
// a result (its task went away) is retried here, unshared, so no caller
// sees a new error.
template <class V, class Load>
asio::awaitable<Result<std::shared_ptr<const V>, DataError>> load_shared(
    std::shared_ptr<platform::cache::Cache<ObjectKey, V, ObjectKeyHash>> cache, ObjectKey key, Load load) {
  auto shared = co_await cache->fetch(key, load);
  if (shared) co_return std::move(*shared);
  if (shared.error().is_loader()) co_return Err(shared.error().loader_error());
  auto own = co_await load();
  if (!own) co_return Err(std::move(own).error());
  auto value = std::make_shared<const V>(std::move(*own));
  cache->insert(key, value);
  co_return value;
}

// The whole blob, loaded through the "blobs" cache.
asio::awaitable<Result<std::shared_ptr<const BlobBytes>, DataError>> load_shared_blob(
    std::shared_ptr<BlobCache> blobs, ObjectKey key, std::shared_ptr<Backend> backend, sdk::CommitId blob,
    std::optional<std::uint64_t> size) {
  auto load = [backend = std::move(backend), blob, size] { return fetch_whole_blob(backend, blob, size); };
  co_return co_await load_shared(std::move(blobs), key, std::move(load));
}

// The span of a blob read (both forms of it).
trace::Span read_blob_span(const std::string& org, const std::string& repo, sdk::CommitId blob, std::uint64_t offset,
                           std::uint64_t length) {
  return trace::Span::open_with("VornData::read_blob", kDataTarget, trace::Level::Debug, [&] {
    return std::vector<trace::Field>{trace::field("org", org), trace::field("repo", repo),
                                     trace::field("offset", offset), trace::field("length", length),
                                     trace::field("oid_hex", display_text(blob))};
  });
}

}  // namespace

asio::awaitable<Result<TreeList, DataError>> VornData::list_tree(std::string org, std::string repo,
                                                                 sdk::CommitId tree) {
  VORN_CO_TRY(std::shared_ptr<const TreeList> shared, co_await list_tree_shared(std::move(org), std::move(repo), tree));
  co_return clone_tree_entries(*shared);
}

namespace {

trace::Span list_tree_span(std::string_view org, std::string_view repo, const sdk::CommitId& tree) {
  return trace::Span::open_with("VornData::list_tree", kDataTarget, trace::Level::Debug, [&] {
    return std::vector<trace::Field>{trace::field("org", org), trace::field("repo", repo),
                                     trace::field("oid_hex", display_text(tree))};
  });
}

}  // namespace

std::shared_ptr<const TreeList> VornData::tree_hit(std::shared_ptr<const TreeList> listing) {
  tree_hits_.fetch_add(1, kRelaxed);
  trace::event(trace::Level::Debug, kDataTarget, "tree cache hit",
               {trace::field("cache", "tree"), trace::field("hit", true)});
  return listing;
}

rt::Begun<Result<std::shared_ptr<const TreeList>, DataError>> VornData::list_tree_begin(std::string_view org,
                                                                                         std::string_view repo,
                                                                                         const sdk::CommitId& tree) {
  using Listed = Result<std::shared_ptr<const TreeList>, DataError>;
  trace::Span span = list_tree_span(org, repo, tree);
  trace::SpanGuard entered(span);
  if (tree == kEmptyTreeId) return Listed(std::make_shared<const TreeList>());
  Result<RepoState, DataError> state = repo_state(std::string(org), std::string(repo));
  if (!state) return Listed(Err(std::move(state).error()));
  const bool caches = state->backend->caches_trees();
  if (caches) {
    if (std::shared_ptr<const TreeList> cached = caches_.trees()->memory_hit(object_key(tree)))
      return Listed(tree_hit(std::move(cached)));
  }
  return [](std::shared_ptr<VornData> self, trace::Span span, std::shared_ptr<Backend> backend, bool caches,
            sdk::CommitId tree) -> asio::awaitable<Listed> {
    trace::SpanGuard entered(span);
    if (!caches) {
      auto listed = co_await backend->list_tree(tree);
      if (!listed) co_return Err(DataError(std::move(listed).error()));
      co_return std::make_shared<const TreeList>(std::move(*listed));
    }
    const ObjectKey key = object_key(tree);
    Found<TreeList> cached =
        found(co_await self->caches_.trees()->get(key), "tree cache get failed — treating as miss");
    if (cached.value) co_return self->tree_hit(std::move(cached.value));
    self->tree_misses_.fetch_add(1, kRelaxed);
    if (!cached.failed) {
      trace::event(trace::Level::Debug, kDataTarget, "tree cache miss, fetching from VCS",
                   {trace::field("cache", "tree"), trace::field("hit", false)});
    }
    // Racing misses (lookups of one directory's names) share one request.
    auto load = [backend = std::move(backend), tree, sizes = self->blob_sizes_] {
      return fetch_listing(backend, tree, sizes);
    };
    co_return co_await load_shared(self->caches_.trees(), key, std::move(load));
  }(shared_from_this(), std::move(span), std::move(state->backend), caches, tree);
}

asio::awaitable<Result<std::shared_ptr<const TreeList>, DataError>> VornData::list_tree_shared(std::string org,
                                                                                             std::string repo,
                                                                                             sdk::CommitId tree) {
  rt::Begun<Result<std::shared_ptr<const TreeList>, DataError>> begun = list_tree_begin(org, repo, tree);
  co_return co_await rt::finish(std::move(begun));
}

std::shared_ptr<const TreeList> VornData::held_tree(const std::string& org, const std::string& repo,
                                                    const sdk::CommitId& tree) const {
  if (tree == kEmptyTreeId) return std::make_shared<const TreeList>();
  Result<RepoState, DataError> state = repo_state(org, repo);
  if (!state || !state->backend->caches_trees()) return nullptr;
  return caches_.trees()->memory_hit(object_key(tree));
}

std::optional<sdk::CommitId> VornData::hold_tree(const std::string& org, const std::string& repo, TreeList items) {
  Result<RepoState, DataError> state = repo_state(org, repo);
  if (!state || !state->backend->caches_trees() || !state->backend->blobs_have_git_ids()) return std::nullopt;
  const std::optional<sdk::CommitId> id = git_tree_id(items);
  if (!id) return std::nullopt;
  const ObjectKey key = object_key(*id);
  if (caches_.trees()->memory_hit(key)) return id;
  // As a listing fetched from the backend records them.
  record_blob_sizes(*blob_sizes_, items);
  caches_.trees()->insert(key, std::make_shared<const TreeList>(std::move(items)));
  return id;
}

asio::awaitable<Result<Bytes, DataError>> VornData::read_blob(std::string org, std::string repo, sdk::CommitId blob,
                                                              std::uint64_t offset, std::uint64_t length) {
  trace::Span span = read_blob_span(org, repo, blob, offset, length);
  trace::SpanGuard entered(span);
  VORN_CO_TRY(std::shared_ptr<const BlobBytes> whole, co_await whole_blob(std::move(org), std::move(repo), blob));
  co_return cut_range(*whole, offset, length);
}

asio::awaitable<Result<SharedBytes, DataError>> VornData::read_blob_shared(std::string org, std::string repo,
                                                                           sdk::CommitId blob, std::uint64_t offset,
                                                                           std::uint64_t length) {
  trace::Span span = read_blob_span(org, repo, blob, offset, length);
  trace::SpanGuard entered(span);
  VORN_CO_TRY(std::shared_ptr<const BlobBytes> whole, co_await whole_blob(std::move(org), std::move(repo), blob));
  const auto [start, end] = range_of(whole->size(), offset, length);
  const std::uint64_t n = end - start;
  if (n == 0) co_return SharedBytes();
  // Part of a blob the cache does not hold (a piece of a whole-file read):
  // the range views the blob, which stays known while it is held, so the
  // read of the next part finds it instead of fetching it again.
  if (n < whole->size()) {
    const ObjectKey key = object_key(blob);
    if (!caches_.blobs()->in_memory(key)) {
      caches_.held_blobs().remember(key, whole);
      co_return SharedBytes::view(std::move(whole), start, n);
    }
  }
  // A range of at least half the blob is handed out as the cached bytes
  // themselves; a smaller one is copied, so that it never keeps a much
  // larger evicted blob alive.
  if (n >= whole->size() - n) co_return SharedBytes::view(std::move(whole), start, n);
  co_return SharedBytes::of(cut_range(*whole, offset, length));
}

asio::awaitable<Result<std::shared_ptr<const BlobBytes>, DataError>> VornData::whole_blob(std::string org,
                                                                                          std::string repo,
                                                                                          sdk::CommitId blob) {
  const ObjectKey key = object_key(blob);
  // Looked up once: a hit needs no state, a miss reads through its backend.
  Result<RepoState, DataError> state = repo_state(org, repo);
  // Neither a hit nor a miss, as with trees a backend does not let cache.
  if (state && !state->backend->caches_blobs()) {
    VORN_CO_TRY(BlobBytes whole, co_await fetch_whole_blob(std::move(state->backend), blob, std::nullopt));
    co_return std::make_shared<const BlobBytes>(std::move(whole));
  }
  Found<BlobBytes> cached = found(co_await blob_in_memory(key), "blob cache get failed — treating as miss");
  if (cached.value) {
    blob_hits_.fetch_add(1, kRelaxed);
    blob_bytes_served_.fetch_add(cached.value->size(), kRelaxed);
    trace::event(trace::Level::Debug, kDataTarget, "blob cache hit",
                 {trace::field("cache", "blob"), trace::field("hit", true),
                  trace::field("blob_len", cached.value->size())});
    co_return std::move(cached.value);
  }
  blob_misses_.fetch_add(1, kRelaxed);
  if (!cached.failed) {
    trace::event(trace::Level::Debug, kDataTarget, "blob cache miss, fetching from VCS",
                 {trace::field("cache", "blob"), trace::field("hit", false)});
  }
  if (!state) co_return Err(std::move(state).error());
  VORN_CO_TRY(auto whole, co_await load_shared_blob(caches_.blobs(), key, std::move(state->backend), blob,
                                                    blob_sizes_->size_of(blob)));
  blob_bytes_fetched_.fetch_add(whole->size(), kRelaxed);
  co_return whole;
}

asio::awaitable<Result<BlobPrefetch, DataError>> VornData::prefetch_blob(std::string org, std::string repo,
                                                                         sdk::CommitId blob) {
  const ObjectKey key = object_key(blob);
  Result<RepoState, DataError> state = repo_state(org, repo);
  // Nothing to bring closer: the backend holds the bytes in memory.
  if (state && !state->backend->caches_blobs()) co_return BlobPrefetch{};
  Found<BlobBytes> cached =
      found(co_await blob_in_memory(key), "blob cache get failed during prefetch — treating as miss");
  if (cached.value) co_return BlobPrefetch{false, cached.value->size()};
  if (!state) co_return Err(std::move(state).error());
  VORN_CO_TRY(auto whole, co_await load_shared_blob(caches_.blobs(), key, std::move(state->backend), blob,
                                                    blob_sizes_->size_of(blob)));
  co_return BlobPrefetch{true, whole->size()};
}

asio::awaitable<Result<std::shared_ptr<const BlobBytes>, platform::cache::CacheError>> VornData::blob_in_memory(
    ObjectKey key) {
  // A blob the cache did not keep is in memory as long as a reader holds it.
  if (std::shared_ptr<const BlobBytes> held = caches_.held_blobs().find(key)) co_return held;
  co_return co_await caches_.blobs()->get(key);
}

asio::awaitable<Result<sdk::CommitId, DataError>> VornData::resolve_root_tree(std::string org, std::string repo) {
  trace::Span span = trace::Span::open("VornData::resolve_root_tree", kDataTarget, trace::Level::Debug,
                                       {trace::field("org", org), trace::field("repo", repo)});
  trace::SpanGuard entered(span);
  VORN_CO_TRY(RepoState state, repo_state(org, repo));
  sdk::CommitId commit;
  {
    VORN_CO_TRY(HeadReadGuard head, co_await head_read(state, org, repo));
    commit = head->commit_id;
    // The backend that goes with this head (a switch may have replaced it
    // while this waited).
    if (auto now = repo_state(org, repo)) state.backend = std::move(now->backend);
  }
  auto tree = co_await state.backend->get_commit(commit);
  if (!tree) co_return Err(DataError(std::move(tree).error()));
  co_return *tree;
}

}  // namespace vorn::core
