// The shared document on a 10,000-operation update: applying it to a fresh
// document, and encoding the full state. bench/crdt_bench.mjs makes the
// update with yjs, times yjs on it, and runs this on the same bytes (the
// file named by VORN_CRDT_BENCH_UPDATE). Without that file the update is
// made here, by three documents editing files in the "fs" map.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

#include "platform/crdt/doc.hpp"

namespace {

using namespace vorn::platform::crdt;

Bytes own_update() {
  std::mt19937 rng(12345);
  auto r = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  std::vector<std::unique_ptr<Doc>> docs;
  for (int i = 1; i <= 3; ++i) docs.push_back(std::make_unique<Doc>(i));
  for (int op = 0; op < 10000; ++op) {
    Doc& d = *docs[static_cast<std::size_t>(r(3))];
    WriteTxn t = d.write();
    MapRef fs = t.get_or_create_map("fs");
    std::string key = "src/dir" + std::to_string(r(20)) + "/file" + std::to_string(r(100)) + ".txt";
    auto cur = fs.get(t, key);
    int kind = r(10);
    if (kind < 4 || !cur || !std::holds_alternative<MapRef>(*cur)) {
      MapRef m = fs.insert_map(t, key);
      Bytes content(static_cast<std::size_t>(64 + r(64)));
      for (auto& b : content) b = static_cast<std::uint8_t>(r(256));
      m.insert(t, "content", Any::bytes(std::move(content)));
      m.insert(t, "mode", Any::number(100644));
    } else if (kind < 7) {
      std::get<MapRef>(*cur).insert(t, "content", Any::bytes(Bytes(32, static_cast<std::uint8_t>(r(256)))));
    } else if (kind < 9) {
      std::get<MapRef>(*cur).insert(t, "mode", Any::number(r(2) ? 100644 : 100755));
    } else {
      fs.remove(t, key);
    }
    t.commit();
    if (op % 50 == 49) {
      for (auto& from : docs) {
        Bytes u = from->read().encode_state_as_update(StateVector{});
        for (auto& to : docs)
          if (to != from) (void)to->apply_update(u);
      }
    }
  }
  return docs[0]->read().encode_state_as_update(StateVector{});
}

const Bytes& the_update() {
  static const Bytes update = [] {
    if (const char* f = std::getenv("VORN_CRDT_BENCH_UPDATE")) {
      std::ifstream in(f, std::ios::binary);
      return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    return own_update();
  }();
  return update;
}

void BM_ApplyFullUpdate(benchmark::State& state) {
  const Bytes& u = the_update();
  for (auto _ : state) {
    Doc d(99);
    if (!d.apply_update(u)) state.SkipWithError("the update does not apply");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * u.size()));
  state.counters["update_bytes"] = static_cast<double>(u.size());
}
BENCHMARK(BM_ApplyFullUpdate)->Unit(benchmark::kMillisecond);

void BM_EncodeFullState(benchmark::State& state) {
  Doc d(99);
  if (!d.apply_update(the_update())) state.SkipWithError("the update does not apply");
  ReadTxn t = d.read();
  for (auto _ : state) benchmark::DoNotOptimize(t.encode_state_as_update(StateVector{}));
}
BENCHMARK(BM_EncodeFullState)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
