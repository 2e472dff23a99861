// Throughput of a local write buffer (write then overlay read, 4 KiB at a
// time over a 1 MiB file) against pwrite/pread on a local file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>

#include "vorn_core/config/wal_dirs.hpp"
#include "vorn_core/storage/write_wal.hpp"

namespace {

namespace asio = boost::asio;
using namespace vorn::core;

// Each iteration moves 256 blocks of 4096 bytes, 1,048,576 bytes in all, first as writes and then
// as reads of the same offsets.
constexpr std::size_t kBlock = 4096;
constexpr std::size_t kBlocks = 256;  // 1 MiB per iteration

// A backend with nothing behind it: no stored object, no blob content, a default CommitId on flush
// and a fresh pin. The timed work is therefore the buffer's own writes and reads.
class NullBackend : public WalBackend {
 public:
  vorn::Result<std::optional<vorn::sdk::CommitId>, LlError> stored_oid(std::uint64_t) override {
    return std::optional<vorn::sdk::CommitId>{};
  }
  asio::awaitable<vorn::Result<std::optional<std::vector<std::uint8_t>>, LlError>> read_full_blob(
      std::uint64_t) override {
    co_return std::optional<std::vector<std::uint8_t>>{};
  }
  asio::awaitable<vorn::Result<vorn::sdk::CommitId, LlError>> flush_stored_content(std::uint64_t,
                                                                                   std::vector<std::uint8_t>) override {
    co_return vorn::sdk::CommitId{};
  }
  std::unique_ptr<WalPin> pin(std::uint64_t) override { return std::make_unique<WalPin>(); }
};

void BM_WalWriteThenRead(benchmark::State& state) {
  auto dir = unique_temp_dir("vorn-wal-bench");
  // Created once, a 64 MiB heap in its own temporary directory, and reused by every iteration.
  auto heap = MmapHeap::create(dir, 64ull * 1024 * 1024);
  if (!heap) {
    state.SkipWithError("heap");
    return;
  }
  auto backend = std::make_shared<NullBackend>();
  auto wal = WriteWal::create(std::move(*heap), WalConfig{}, backend);
  asio::io_context ctx;
  // The body captures `wal` by reference and discards each result. It ensures a buffer for inode
  // 1, writes every block, then reads each one back.
  auto body = [&]() -> asio::awaitable<void> {
    (void)co_await wal->ensure_buffer(1);
    const std::vector<std::uint8_t> block(kBlock, 0x5a);
    for (std::size_t i = 0; i < kBlocks; ++i) (void)co_await wal->write(1, i * kBlock, block);
    for (std::size_t i = 0; i < kBlocks; ++i) benchmark::DoNotOptimize(co_await wal->read(1, i * kBlock, kBlock));
  };
  for (auto _ : state) {
    // `run` returns once the spawned coroutine finishes and leaves the context stopped. Without
    // `restart`, later iterations would return at once and time nothing.
    ctx.restart();
    asio::co_spawn(ctx, body(), asio::detached);
    ctx.run();
  }
  // The factor 2 counts bytes written plus bytes read, so each iteration counts 2 MiB.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlocks * kBlock * 2));
}
BENCHMARK(BM_WalWriteThenRead);

void BM_FileWriteThenRead(benchmark::State& state) {
  auto path = unique_temp_dir("vorn-file-bench");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    state.SkipWithError("open");
    return;
  }
  // `back` is the single read target, overwritten by every pread.
  std::vector<std::uint8_t> block(kBlock, 0x5a), back(kBlock);
  for (auto _ : state) {
    for (std::size_t i = 0; i < kBlocks; ++i)
      benchmark::DoNotOptimize(::pwrite(fd, block.data(), kBlock, static_cast<off_t>(i * kBlock)));
    for (std::size_t i = 0; i < kBlocks; ++i)
      benchmark::DoNotOptimize(::pread(fd, back.data(), kBlock, static_cast<off_t>(i * kBlock)));
  }
  // The same 2 MiB-per-iteration count as the buffer benchmark, so the two throughput figures
  // compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlocks * kBlock * 2));
  ::close(fd);
  ::unlink(path.c_str());
}
BENCHMARK(BM_FileWriteThenRead);

}  // namespace

BENCHMARK_MAIN();
