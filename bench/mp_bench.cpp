// The multiplayer session's costs, one figure per run (bench/mp_bench.mjs
// runs it beside yjs and prints the table). Each mode prints one JSON line:
//
//   write FILES BYTES     a 1-byte modify_file in a session of FILES files
//                         holding BYTES in all (median of the timed writes)
//   deep N                create_file of one key of N components, then a
//                         1-byte write to it; time and RSS growth
//   apply FILE            a received sync payload (the file's bytes) through
//                         the protocol handler, then the index refresh; time
//                         and RSS growth, kept and at peak
//   receive URL           the same for the first binary message of a
//                         WebSocket server, read and handled as the sync
//                         loop does (memory counted from before the read)
//   awareness N MOVES     a table of N peers, then MOVES cursor moves and one
//                         document update through the protocol handler with
//                         the peer-count observer attached
//
// Memory is the process's resident set (from /proc/self/status), so the
// figure holds everything the module keeps, allocator slack included.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "platform/crdt/awareness.hpp"
#include "platform/crdt/doc.hpp"
#include "platform/crdt/sync.hpp"
#include "sdk/client/vorn_client.hpp"
#include "vorn_core/vorn_data/mp/mp_backend.hpp"
#include "vorn_core/vorn_data/mp/session_payload.hpp"
#include "vorn_core/vorn_data/mp/sync_loop.hpp"
#include "platform/ws/ws_client.hpp"

namespace {

namespace asio = boost::asio;
namespace crdt = vorn::platform::crdt;
namespace rt = vorn::platform::rt;
using namespace vorn::core;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Resident and peak resident set, in MiB.
std::pair<double, double> rss_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  double rss = 0, hwm = 0;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stod(line.substr(6)) / 1024;
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::stod(line.substr(6)) / 1024;
  }
  return {rss, hwm};
}

// Peak RSS counts from here (Linux: writing 5 to clear_refs resets VmHWM).
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  return fut.get();
}

std::shared_ptr<MpBackend> backend_over(std::shared_ptr<crdt::Doc> doc) {
  vorn::sdk::VornClientConfig config;
  config.vcs_url = "http://127.0.0.1:9";  // never dialled
  auto org = vorn::sdk::VornClient::create(std::move(config));
  auto vcs = std::make_shared<const vorn::sdk::VcsClient>(org->vcs_client("repo-1"));
  auto index = std::make_shared<IndexLock>();
  auto [generation_tx, generation_rx] = rt::make_watch<std::uint64_t>(0);
  auto [events_tx, first_rx] = rt::make_broadcast<MpEvent>(MpBackend::kEventCapacity);
  return std::make_shared<MpBackend>(MpBackend::Session{
      .doc = doc,
      .awareness = std::make_shared<crdt::Awareness>(doc),
      .index = index,
      .sp = std::make_shared<SpBackend>(vcs),
      .remote_updates_rx = std::move(generation_rx),
      .events_tx = std::make_shared<mp::SessionEvents>(std::move(events_tx)),
      .pending_changes = std::make_shared<PendingChanges>(),
      .doc_changed = std::make_shared<rt::Notify>(),
      .doc_subscription = {},
      .awareness_subscription = {},
      .sync_task = std::nullopt,
      .watch_task = std::nullopt,
      .link = nullptr,
  });
}

int write_mode(std::size_t files, std::size_t bytes) {
  auto doc = std::make_shared<crdt::Doc>(1);
  std::mt19937 rng(1);
  {
    crdt::WriteTxn t = doc->write();
    crdt::MapRef fs = t.get_or_create_map("fs");
    for (std::size_t i = 0; i < files; ++i) {
      crdt::Bytes content(bytes / files);
      for (auto& b : content) b = static_cast<std::uint8_t>(rng());
      crdt::MapRef f = fs.insert_map(t, fmt::format("src/dir{}/file{}.txt", i % 50, i));
      f.insert(t, "content", crdt::Any::bytes(std::move(content)));
      f.insert(t, "mode", mode_value(kModeRegular));
    }
  }
  auto backend = backend_over(doc);
  asio::io_context io;
  // The session's first refresh reads the whole document, as connect does.
  auto first = Clock::now();
  run(io, backend->rebuild_index());
  const double first_ms = ms_since(first);
  std::vector<double> times;
  for (int i = 0; i < 60; ++i) {
    const std::size_t k = (static_cast<std::size_t>(i) * 7919) % files;
    const std::string path = fmt::format("src/dir{}/file{}.txt", k % 50, k);
    auto t0 = Clock::now();
    auto r = run(io, backend->modify_file({}, path, vorn::core::Bytes{static_cast<std::uint8_t>(i)}));
    times.push_back(ms_since(t0));
    if (!r) return 1;
  }
  std::sort(times.begin(), times.end());
  fmt::print(
      R"({{"mode":"write","files":{},"bytes":{},"first_refresh_ms":{:.3f},)"
      R"("median_ms":{:.3f},"p90_ms":{:.3f},"max_ms":{:.3f}}})"
      "\n",
      files, bytes, first_ms, times[times.size() / 2], times[times.size() * 9 / 10], times.back());
  return 0;
}

int deep_mode(std::size_t n) {
  std::string key;
  for (std::size_t i = 0; i < n; ++i) key += (i ? "/d" : "d") + std::to_string(i % 10);
  auto doc = std::make_shared<crdt::Doc>(1);
  auto backend = backend_over(doc);
  asio::io_context io;
  run(io, backend->rebuild_index());
  malloc_trim(0);
  const double before = rss_mib().first;
  auto t0 = Clock::now();
  if (!run(io, backend->create_file({}, key, vorn::core::Bytes{}, std::nullopt))) return 1;
  const double create_ms = ms_since(t0);
  t0 = Clock::now();
  if (!run(io, backend->modify_file({}, key, vorn::core::Bytes{1}))) return 1;
  const double write_ms = ms_since(t0);
  fmt::print(
      R"({{"mode":"deep","components":{},"key_bytes":{},"create_ms":{:.3f},"write_ms":{:.3f},"rss_growth_mib":{:.1f}}})"
      "\n",
      n, key.size(), create_ms, write_ms, rss_mib().first - before);
  return 0;
}

int apply_mode(const char* file) {
  auto doc = std::make_shared<crdt::Doc>(1);
  auto backend = backend_over(doc);
  asio::io_context io;
  run(io, backend->rebuild_index());
  auto awareness = std::make_shared<crdt::Awareness>(doc);
  malloc_trim(0);
  // Counted from before the message is read: its bytes are what a session
  // holds once the WebSocket has delivered it.
  const double before = rss_mib().first;
  reset_peak();
  auto payload = std::make_shared<crdt::Bytes>();
  {
    std::ifstream in(file, std::ios::binary);
    payload->assign(std::istreambuf_iterator<char>(in), {});
  }
  const double message_mib = static_cast<double>(payload->size()) / (1 << 20);
  auto t0 = Clock::now();
  // As the sync loop hands it over: the document may keep ranges of it.
  auto replies = crdt::handle_payload(*awareness, std::shared_ptr<const crdt::Bytes>(std::move(payload)), "remote");
  const double apply_ms = ms_since(t0);
  if (!replies) {
    fmt::print(R"({{"mode":"apply","error":"{}"}})" "\n", replies.error().text());
    return 0;
  }
  t0 = Clock::now();
  run(io, backend->rebuild_index());
  const double index_ms = ms_since(t0);
  malloc_trim(0);
  const auto [rss, hwm] = rss_mib();
  fmt::print(
      R"({{"mode":"apply","message_mib":{:.1f},"apply_ms":{:.1f},"index_ms":{:.1f},)"
      R"("rss_growth_mib":{:.1f},"peak_growth_mib":{:.1f}}})"
      "\n",
      message_mib, apply_ms, index_ms, rss - before, hwm - before);
  return 0;
}

// The first binary message of `url`, as the WebSocket client delivers it.
asio::awaitable<std::optional<crdt::Bytes>> first_binary(std::string url) {
  auto ws = co_await vorn::platform::ws::WsClient::connect(co_await asio::this_coro::executor, std::move(url));
  if (!ws) co_return std::nullopt;
  std::optional<crdt::Bytes> got;
  for (;;) {
    auto item = co_await (*ws)->receive();
    if (!item || !*item) break;
    if ((*item)->kind != vorn::platform::ws::WsMessage::Kind::kBinary) continue;
    got = std::move((*item)->data);
    break;
  }
  // Ends the connection's tasks, so that the io_context runs out of work.
  (*ws)->close();
  co_return got;
}

int receive_mode(const char* url) {
  auto doc = std::make_shared<crdt::Doc>(1);
  auto backend = backend_over(doc);
  asio::io_context io;
  run(io, backend->rebuild_index());
  auto awareness = std::make_shared<crdt::Awareness>(doc);
  malloc_trim(0);
  const double before = rss_mib().first;
  reset_peak();
  auto t0 = Clock::now();
  std::optional<crdt::Bytes> message = run(io, first_binary(url));
  const double receive_ms = ms_since(t0);
  if (!message) {
    fmt::print(R"({{"mode":"receive","error":"no message"}})" "\n");
    return 0;
  }
  const double message_mib = static_cast<double>(message->size()) / (1 << 20);
  t0 = Clock::now();
  // As the sync loop hands it over.
  auto handled = mp::handle_session_payload(*awareness, std::make_shared<const crdt::Bytes>(std::move(*message)),
                                            "remote");
  const double apply_ms = ms_since(t0);
  if (handled.error) {
    fmt::print(R"({{"mode":"receive","error":"{}"}})" "\n", handled.error->text());
    return 0;
  }
  t0 = Clock::now();
  run(io, backend->rebuild_index());
  const double index_ms = ms_since(t0);
  malloc_trim(0);
  const auto [rss, hwm] = rss_mib();
  fmt::print(
      R"({{"mode":"receive","message_mib":{:.1f},"receive_ms":{:.1f},"apply_ms":{:.1f},"index_ms":{:.1f},)"
      R"("rss_growth_mib":{:.1f},"peak_growth_mib":{:.1f}}})"
      "\n",
      message_mib, receive_ms, apply_ms, index_ms, rss - before, hwm - before);
  return 0;
}

crdt::Bytes awareness_message(const std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>>& records) {
  crdt::Encoder u;
  u.write_var_uint(records.size());
  for (const auto& [client, clock, state] : records) {
    u.write_var_uint(client);
    u.write_var_uint(clock);
    u.write_var_string(state);
  }
  return crdt::encode_message(crdt::AwarenessUpdate{u.take()});
}

int awareness_mode(std::size_t n, std::size_t moves) {
  auto doc = std::make_shared<crdt::Doc>(1);
  auto awareness = std::make_shared<crdt::Awareness>(doc);
  auto [events_tx, events_rx] = rt::make_broadcast<MpEvent>(MpBackend::kEventCapacity);
  crdt::Subscription peers =
      mp::observe_peers(awareness, std::make_shared<mp::PeerCount>(std::make_shared<mp::SessionEvents>(events_tx), 0));
  auto state = [](std::size_t c, std::size_t cursor) {
    return fmt::format(R"({{"user":{{"name":"user {}","color":"#30bced"}},"cursor":{{"anchor":{},"head":{}}}}})", c,
                       cursor, cursor + 3);
  };
  malloc_trim(0);
  const double before = rss_mib().first;
  auto t0 = Clock::now();
  for (std::size_t first = 0; first < n; first += 1000) {
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> batch;
    for (std::size_t c = first; c < std::min(n, first + 1000); ++c) batch.emplace_back(c + 10, 1, state(c, 0));
    if (!crdt::handle_payload(*awareness, awareness_message(batch))) return 1;
  }
  const double fill_ms = ms_since(t0);
  const double table_mib = rss_mib().first - before;
  std::mt19937 rng(3);
  t0 = Clock::now();
  for (std::size_t m = 0; m < moves; ++m) {
    const std::uint64_t c = rng() % n;
    if (!crdt::handle_payload(*awareness, awareness_message({{c + 10, 2 + m, state(c, m + 1)}}))) return 1;
  }
  const double moves_ms = ms_since(t0);
  // The document update that follows the cursor moves.
  crdt::Doc peer(2);
  {
    crdt::WriteTxn t = peer.write();
    t.get_or_create_map("fs").insert_map(t, "after.txt").insert(t, "content", crdt::Any::bytes({1}));
  }
  const crdt::Bytes update =
      crdt::encode_message(crdt::SyncUpdate{peer.read().encode_state_as_update(crdt::StateVector{})});
  t0 = Clock::now();
  if (!crdt::handle_payload(*awareness, update)) return 1;
  const double update_ms = ms_since(t0);
  fmt::print(
      R"({{"mode":"awareness","entries":{},"moves":{},"fill_ms":{:.1f},"table_mib":{:.1f},)"
      R"("per_move_ms":{:.4f},"moves_then_update_ms":{:.1f},"peers":{}}})"
      "\n",
      n, moves, fill_ms, table_mib, moves_ms / static_cast<double>(moves), moves_ms + update_ms,
      mp::count_peers(*awareness));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "write" && argc == 4) return write_mode(std::stoul(argv[2]), std::stoul(argv[3]));
  if (mode == "deep" && argc == 3) return deep_mode(std::stoul(argv[2]));
  if (mode == "apply" && argc == 3) return apply_mode(argv[2]);
  if (mode == "receive" && argc == 3) return receive_mode(argv[2]);
  if (mode == "awareness" && argc == 4) return awareness_mode(std::stoul(argv[2]), std::stoul(argv[3]));
  std::fprintf(stderr, "usage: mp_bench write FILES BYTES | deep N | apply FILE | awareness N MOVES\n");
  return 2;
}
