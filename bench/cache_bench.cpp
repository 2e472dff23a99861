// Throughput of the cache's memory tier: hits, misses followed by an insert
// (with eviction once full), and hits from several threads at once.
//
// The plain hit benchmarks walk every key in turn, so nearly every hit finds a
// probation entry and pays for a promotion (and a demotion once the
// protected share is full). The hot-set ones read a small set of keys that
// stays protected, which is what a skewed real workload mostly does.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/cache/memory_cache.hpp"

namespace {

using Cache = vorn::platform::cache::MemoryCache<std::uint64_t, std::string>;
constexpr std::uint64_t kKeys = 1 << 16;

std::uint64_t by_length(const std::uint64_t&, const std::string& v) { return v.size(); }

std::unique_ptr<Cache> filled(std::uint64_t capacity) {
  auto c = std::make_unique<Cache>(capacity, by_length);
  auto v = std::make_shared<const std::string>(64, 'v');
  for (std::uint64_t k = 0; k < kKeys; ++k) c->insert(k, v);
  return c;
}

void BM_Hit(benchmark::State& state) {
  auto c = filled(kKeys * 64);
  std::uint64_t k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(c->get(k));
    k = (k + 7919) % kKeys;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Hit);

void BM_MissThenInsert(benchmark::State& state) {
  // Capacity for half the keys: every insert past that evicts.
  auto c = std::make_unique<Cache>(kKeys / 2 * 64, by_length);
  auto v = std::make_shared<const std::string>(64, 'v');
  std::uint64_t k = 0;
  for (auto _ : state) {
    if (!c->get(k)) c->insert(k, v);
    ++k;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MissThenInsert);

Cache* shared_cache = nullptr;

void BM_ConcurrentHit(benchmark::State& state) {
  if (state.thread_index() == 0) shared_cache = filled(kKeys * 64).release();
  std::uint64_t k = static_cast<std::uint64_t>(state.thread_index()) * 104729;
  for (auto _ : state) {
    benchmark::DoNotOptimize(shared_cache->get(k % kKeys));
    k += 7919;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete shared_cache;
    shared_cache = nullptr;
  }
}
BENCHMARK(BM_ConcurrentHit)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

constexpr std::uint64_t kHotKeys = 1 << 10;

// A full cache whose first kHotKeys keys have been read again (protected).
std::unique_ptr<Cache> filled_with_hot_set() {
  auto c = filled(kKeys * 64);
  for (std::uint64_t k = 0; k < kHotKeys; ++k) benchmark::DoNotOptimize(c->get(k));
  return c;
}

void BM_HotHit(benchmark::State& state) {
  auto c = filled_with_hot_set();
  std::uint64_t k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(c->get(k));
    k = (k + 7919) % kHotKeys;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HotHit);

void BM_ConcurrentHotHit(benchmark::State& state) {
  if (state.thread_index() == 0) shared_cache = filled_with_hot_set().release();
  std::uint64_t k = static_cast<std::uint64_t>(state.thread_index()) * 104729;
  for (auto _ : state) {
    benchmark::DoNotOptimize(shared_cache->get(k % kHotKeys));
    k += 7919;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete shared_cache;
    shared_cache = nullptr;
  }
}
BENCHMARK(BM_ConcurrentHotHit)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
