// Construction and teardown of the inode layer, and the operations it
// answers from its shared state.
#include "vorn_core/vorn_ll/vorn_ll.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <system_error>

#include "platform/rt/runtime.hpp"
#include "platform/trace/trace.hpp"
#include "vorn_core/config/wal_dirs.hpp"
#include "vorn_core/prefetch/prefetch.hpp"
#include "vorn_core/storage/leaky_bucket.hpp"
#include "vorn_core/storage/mmap_heap.hpp"

namespace vorn::core {

namespace asio = boost::asio;
namespace trace = platform::trace;

namespace {


LlError system_fault(IoError error, std::source_location loc = std::source_location::current()) {
  return LlError(Fault::system(std::move(error), loc));
}

// What a layer lives in: made first, so that the layer has its own handle
// (and hands it to its parts) while it is built.
struct LayerHolder {
  std::optional<VornLL> layer;
};

}  // namespace

VornLL::VornLL(Creating, VornFsConfig config, std::shared_ptr<VornData> data,
               std::shared_ptr<KernelCacheNotifier> notifier, platform::rt::Runtime& runtime,
               std::unique_ptr<MmapHeap> wal_heap, const std::shared_ptr<void>& owner)
    : state_(owner, std::move(config), std::move(data), std::move(notifier), runtime, std::move(wal_heap),
             std::weak_ptr<WalBackend>(std::shared_ptr<WalBackend>(owner, static_cast<WalBackend*>(this)))),
      places_(state_),
      inodes_(state_, places_),
      lookups_(state_, places_, inodes_),
      sites_(state_, places_, inodes_, lookups_),
      content_(state_, places_, inodes_, lookups_, sites_),
      names_(state_, places_, inodes_, lookups_, sites_, content_),
      remote_updates_(state_, inodes_, lookups_, content_),
      changes_(state_, places_, inodes_, sites_, content_, remote_updates_) {}

asio::awaitable<Result<std::shared_ptr<VornLL>, LlError>> VornLL::create(VornFsConfig config,
                                                                          std::shared_ptr<KernelCacheNotifier> notifier,
                                                                          Options options) {
  platform::rt::Runtime& runtime = options.runtime != nullptr ? *options.runtime : platform::rt::Runtime::system();

  // The data layer.
  std::shared_ptr<VornData> data;
  {
    trace::Span span = trace::Span::open("VornData::new", kDataTarget, trace::Level::Debug,
                                         {trace::debug_field("access_mode", config.access_mode)});
    trace::SpanGuard entered(span);
    auto built = co_await VornData::create(config, std::move(options.data));
    if (!built) co_return Err(LlError(std::move(built).error()));
    data = std::move(*built);
  }

  // The write-buffer heap: a private directory in place of the shared default.
  std::filesystem::path wal_dir = resolve_wal_dir(config.wal.dir, config.disk_cache.path());
  if (wal_dir == default_wal_dir()) wal_dir = unique_temp_dir("vornfs-wal");
  auto wal_heap = MmapHeap::create(wal_dir, config.wal.heap_chunk_size);
  if (!wal_heap) co_return Err(system_fault(std::move(wal_heap).error()));

  // The record stays private to this task until it is returned, so its
  // tables are filled without contention.
  auto holder = std::make_shared<LayerHolder>();
  holder->layer.emplace(Creating{}, std::move(config), data, std::move(notifier), runtime, std::move(*wal_heap),
                        holder);
  std::shared_ptr<VornLL> ll(holder, &*holder->layer);
  const VornFsConfig& cfg = ll->state_.config;

  // The root, then one inode per organisation. Each organisation takes its
  // number first, so one that is skipped leaves a gap.
  const std::uint64_t root = ll->state_.table.draw_addr();
  if (!ll->state_.table.insert_new(ll->inodes_.new_entry(std::nullopt, root, std::string(), InodeType::Directory,
                                                         kDirPerm, InodeBacking::Bare{})))
    co_return Err(internal_fault("failed to insert root inode into itable"));
  for (const OrgConfig& org : cfg.orgs) {
    const std::uint64_t addr = ll->state_.table.draw_addr();
    auto client = new_org_client(std::string(org.api_key.expose()), cfg.api_base_url, cfg.vcs_url);
    if (!client) {
      // A key that can never be sent is the caller's mistake: refuse it now
      // rather than mount an organisation whose every path is "not found".
      if (is_unsendable_api_key(client.error())) co_return Err(LlError(LlError::InvalidArgument{kUnsendableApiKey}));
      trace::event(trace::Level::Error, kLlTarget,
                   fmt::format("failed to create a vorn client for org {}. skipping...", org.name));
      // Calls below the organisation report this cause, not "not found".
      data->add_org_failure(org.name, platform::debug::display_text(client.error()));
      continue;
    }
    if (!ll->state_.table.insert_new(
            ll->inodes_.new_entry(root, addr, org.name, InodeType::Directory, kDirPerm, InodeBacking::Bare{})))
      co_return Err(internal_fault(fmt::format("failed to insert org inode for {} into itable", org.name)));
    ll->state_.table.add_org(org.name, addr);
    ll->state_.table.topology_changed();
    data->add_org_sync(org.name, std::move(*client), org.mounted_repos);
  }

  // The "conflicts" cache and the prefetcher.
  const ConflictSizes sizes = conflict_sizes(cfg.cache_memory, cfg.disk_cache);
  if (cfg.prefetch_enabled)
    ll->state_.prefetcher =
        Prefetcher::create(data, PrefetchSettings::from_config(cfg), Prefetcher::budget_for(*data), runtime);
  {
    auto conflicts = co_await build_conflict_cache(nullptr, sizes.dir, sizes.disk, sizes.memory);
    if (!conflicts) co_return Err(LlError(std::move(conflicts).error()));
    ll->state_.conflicts = std::move(*conflicts);
  }

  // The ephemeral heap: in the disk cache directory when there is one,
  // otherwise in a private directory that goes with the layer.
  const std::optional<std::filesystem::path> disk_path = cfg.disk_cache.path();
  const bool private_ephemeral = !disk_path.has_value();
  std::filesystem::path ephemeral_dir = disk_path ? *disk_path / "ephemeral" : unique_temp_dir("vornfs-ephemeral");
  {
    std::error_code ec;
    std::filesystem::create_directories(ephemeral_dir, ec);
    if (ec) co_return Err(system_fault(IoError::from_errno(ec.value())));
  }
  ll->state_.ephemeral_dir = std::move(ephemeral_dir);
  ll->state_.owns_ephemeral_dir = private_ephemeral;
  {
    auto heap = EphemeralHeap::create(ll->state_.ephemeral_dir, kEphemeralChunkSize);
    if (!heap) co_return Err(system_fault(std::move(heap).error()));
    ll->state_.ephemeral = std::move(*heap);
  }

  LeakyBucket::start(ll->state_.wal, runtime);
  co_return ll;
}

asio::awaitable<Result<std::shared_ptr<VornLL>, LlError>> VornLL::create(
    VornFsConfig config, std::shared_ptr<KernelCacheNotifier> notifier) {
  return create(std::move(config), std::move(notifier), Options{});
}

bool VornLL::vouches_for(std::uint64_t addr) const {
  std::optional<InodeEntry> e = state_.table.entry(addr);
  return e && !e->detached;
}

std::optional<platform::rt::BroadcastReceiver<MpEvent>> VornLL::mp_events(const std::string& org,
                                                                          const std::string& repo) const {
  auto state = state_.data->repo_state(org, repo);
  if (!state) return std::nullopt;
  return state->backend->subscribe();
}

bool VornLL::edits_change(const std::string& org, const std::string& repo) const {
  auto state = state_.data->repo_state(org, repo);
  if (!state || !state->backend->caches_trees()) return false;
  std::optional<HeadReadGuard> head = state->head->try_read();
  return !head || (*head)->active;
}

std::shared_ptr<mp::SessionOrder::Place> VornLL::take_session_place(const std::string& org,
                                                                   const std::string& repo) {
  auto state = state_.data->repo_state(org, repo);
  if (!state || state->backend == state->single_player) return nullptr;
  return state_.gates.write_gate(org, repo)->calls.take();
}

std::optional<std::chrono::steady_clock::time_point> VornLL::call_end(const std::string& org,
                                                                     const std::string& repo) const {
  auto state = state_.data->repo_state(org, repo);
  if (!state) return std::nullopt;
  return state->backend->call_end();
}

std::uint32_t VornLL::mp_peer_count(const std::string& org, const std::string& repo) const {
  // A repository that is unknown, unused or single-player has no other peers.
  auto state = state_.data->repo_state(org, repo);
  return state ? state->backend->peer_count() : 0;
}

void VornLL::reclaim_abandoned_working_dirs() {
  const std::filesystem::path tmp = temp_dir();
  MmapHeap::reclaim_abandoned(tmp, "vornfs-wal");
  MmapHeap::reclaim_abandoned(tmp, "vornfs-heap");
  MmapHeap::reclaim_abandoned(tmp, "vornfs-ephemeral", "heap_chunks");
}

VornLL::~VornLL() {
  // Nothing is taken back once the layer is gone: the process may end.
  sites_.journal().release_hold();
  // Entries first: they hold blocks of the ephemeral heap. The write
  // buffers go with the store, which holds its own heap.
  state_.table.clear_entries();
  state_.ephemeral.reset();
  if (state_.owns_ephemeral_dir) {
    // Only an empty directory goes; the heap removed its "heap_chunks".
    std::error_code ec;
    std::filesystem::remove(state_.ephemeral_dir, ec);
  }
}

}  // namespace vorn::core
