// MpBackend::connect: one multiplayer session, from the connection to the
// running tasks (session.hpp, sync_loop.hpp, remote_changes.hpp).
#include "vorn_core/vorn_data/mp/mp_backend.hpp"

#include <fmt/format.h>

#include "platform/trace/event.hpp"
#include "platform/trace/field.hpp"
#include "vorn_core/vorn_data/mp/session.hpp"
#include "vorn_core/vorn_data/mp/sync_loop.hpp"
#include "vorn_core/vorn_data/mp/remote_changes.hpp"

namespace vorn::core {

namespace asio = boost::asio;
namespace crdt = platform::crdt;
namespace rt = platform::rt;
using mp::FileStamp;
using mp::FileStamps;

namespace {

namespace trace = platform::trace;

// About 1 KiB of paths in a record; the count says how many there were.
constexpr std::size_t kNamedPathsLimit = 1000;

// Pairs each file's entry with the blob id stored under the same path. The result is used for the
// first stamps handed to the remote-change task and as the result of each rebuild.
FileStamps stamps_of(const FsIndex& index) {
  FileStamps out;
  for (const auto& [path, entry] : index.files) {
    auto blob = index.blob_ids.find(path);
    out.emplace(path, FileStamp{blob->second, entry.mode});
  }
  return out;
}

// The remote-change task's view of the backend: its own handles of the
// document, the index and the pending list, never the backend itself.
mp::WatchHooks watch_hooks(std::shared_ptr<crdt::Doc> doc, std::shared_ptr<IndexLock> index,
                           std::shared_ptr<PendingChanges> pending) {
  mp::WatchHooks h;
  // The stamps are taken before the built index is moved into `install`. The result of `install`
  // is discarded, and the stamps are returned either way.
  h.rebuild = [doc, index]() -> asio::awaitable<FileStamps> {
    BuiltIndex built = index->build(*doc);
    FileStamps files = stamps_of(built.index);
    (void)co_await index->install(std::move(built));
    co_return files;
  };
  // Moves the changes onto the end of the shared pending list under its mutex, keeping their
  // order.
  h.append_pending = [pending](std::vector<FileChange> changes) {
    std::lock_guard lock(pending->mu);
    pending->list.insert(pending->list.end(), std::make_move_iterator(changes.begin()),
                         std::make_move_iterator(changes.end()));
  };
  return h;
}

// One attempt to join the session again on its own document.
asio::awaitable<Result<std::shared_ptr<platform::ws::WsClient>, DataError>> join_again(
    asio::any_io_executor io, std::string session_uri, platform::trace::Secret<std::string> token,
    std::shared_ptr<crdt::Awareness> awareness, std::shared_ptr<mp::OutgoingUpdates> out) {
  // Once the connection opens, and before the opening is sent, the outgoing side goes up on the
  // new socket, so updates committed from then on are queued for it.
  mp::Rejoining rejoining{awareness, [out](const std::shared_ptr<platform::ws::WsClient>& ws) { out->connected(ws); }};
  auto opened = co_await mp::open_session(io, std::move(session_uri), std::move(token), {}, std::move(rejoining));
  if (!opened) {
    // A failed attempt puts the outgoing side back down: the link goes down, covers every counted
    // update and the queue is emptied, so the edits wait for the next attempt's sync steps.
    out->disconnected();
    co_return Err(std::move(opened).error());
  }
  co_return std::move(opened->ws);
}

}  // namespace

// Opens the session, builds the first index and its stamps, starts the remote-change task and the
// sync loop, and moves every handle into the backend. A failed opening or a failed document
// observation returns before any task is spawned.
Awaitable<Result<std::shared_ptr<MpBackend>, DataError>> MpBackend::connect(
    rt::Runtime& runtime, std::string session_uri, platform::trace::Secret<std::string> token,
    std::shared_ptr<SpBackend> sp, std::chrono::milliseconds confirm_within) {
  // Copies are kept because `session_uri` and `token` are moved into the first opening, while the
  // rejoin closure needs both for every later attempt.
  const std::string uri = session_uri;
  const platform::trace::Secret<std::string> key = token;
  VORN_CO_TRY(mp::OpenedSession opened,
              co_await mp::open_session(runtime.executor(), std::move(session_uri), std::move(token)));
  std::shared_ptr<crdt::Doc> doc = opened.doc;
  FsIndex first = FsIndex::build(*doc);
  FileStamps published = stamps_of(first);
  auto index = std::make_shared<IndexLock>(std::move(first));

  // The watch starts at 0. Its sender goes to the remote-change task and its receiver to the
  // backend's session.
  auto [updates_tx, updates_rx] = rt::make_watch<std::uint64_t>(0);
  // The receiver made with the channel is released at once; subscribers get theirs through
  // `SessionEvents::subscribe`.
  auto [first_tx, first_rx] = rt::make_broadcast<MpEvent>(kEventCapacity);
  { auto released = std::move(first_rx); }
  auto events_tx = std::make_shared<mp::SessionEvents>(std::move(first_tx));
  auto doc_changed = std::make_shared<rt::Notify>();
  // `doc_changed` is handed both to the document observer and to the remote-change task's context.
  auto observed = mp::observe_doc_changes(*doc, doc_changed);
  if (!observed) co_return Err(DataError(Fault::internal(fmt::format("observe failed: {}", observed.error().text()))));
  auto pending = std::make_shared<PendingChanges>();

  mp::WatchContext watch{doc_changed, watch_hooks(doc, index, pending), std::move(published), std::move(updates_tx),
                         events_tx};
  mp::WatchTask watch_task(runtime.spawn(mp::watch_file_changes(std::move(watch))));

  auto link = std::make_shared<mp::SessionLink>();
  // The peer count starts from the awareness as it stood after the initial sync.
  auto peers = std::make_shared<mp::PeerCount>(events_tx, mp::count_peers(*opened.awareness));
  // At the end for good the count falls to 0, then the channel closes:
  // subscribers get that last count and then end.
  link->on_close([peers, events_tx] {
    peers->close();
    events_tx->close();
  });
  auto unconfirmed = std::make_shared<UnconfirmedEdits>();
  // Held weakly: the link holds its hooks.
  link->on_close([unconfirmed, weak = std::weak_ptr<mp::SessionLink>(link)] {
    auto closed = weak.lock();
    if (!closed) return;
    // Gets the paths from `unconfirmed` for the held count that the link ended with; when there
    // are none, nothing is logged.
    std::vector<std::string> paths = unconfirmed->take_above(closed->held());
    if (paths.empty()) return;
    std::string named;
    for (const std::string& p : paths) {
      // Stops naming paths once the next one would pass the limit. With 990 characters named and a
      // 20-character path, 1010 exceeds 1000, so ", .." is appended and the loop ends, while
      // `count` still gives the full number.
      if (named.size() + p.size() > kNamedPathsLimit) {
        named.append(", ..");
        break;
      }
      if (!named.empty()) named.append(", ");
      named.append(p);
    }
    trace::event(trace::Level::Warn, kMpTarget,
                 "mp: the session closed before its server confirmed these writes; they are not sent to it",
                 {trace::field("count", paths.size()), trace::field("paths", named)});
  });
  // The subscription is moved into the session, so the peer count follows the awareness for as
  // long as the session holds it.
  crdt::Subscription peers_subscription = mp::observe_peers(opened.awareness, peers);
  mp::LocalUpdates local = mp::observe_local_updates(*doc, link);
  // The link starts down. From here edits are queued for the opened socket instead of being left
  // to a join's sync steps.
  local.out->connected(opened.ws);
  // Each rejoin attempt uses the same URI and token on the session's own awareness, and reports up
  // or down through the same outgoing updates.
  mp::Rejoin rejoin = [io = runtime.executor(), uri, key, awareness = opened.awareness, out = local.out]() {
    return join_again(io, uri, key, awareness, out);
  };
  // The sync loop takes ownership of the socket; whether the update observer registered is passed
  // as `sub_active`.
  auto sync_task = runtime.spawn(
      mp::ws_sync_loop(std::move(opened.ws), opened.awareness, link, local.out, local.registered, std::move(rejoin)));
  Session s{
      .doc = std::move(doc),
      .awareness = std::move(opened.awareness),
      .index = std::move(index),
      .sp = std::move(sp),
      .remote_updates_rx = std::move(updates_rx),
      .events_tx = std::move(events_tx),
      .pending_changes = std::move(pending),
      .doc_changed = std::move(doc_changed),
      .doc_subscription = std::move(*observed),
      .awareness_subscription = std::move(peers_subscription),
      .sync_task = std::move(sync_task),
      .watch_task = std::move(watch_task),
      .link = std::move(link),
      .unconfirmed = std::move(unconfirmed),
      .confirm_within = confirm_within,
  };
  co_return std::make_shared<MpBackend>(std::move(s));
}

}  // namespace vorn::core
