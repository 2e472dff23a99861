// A TCP proxy for multiplayer session tests, between the module and the
// session server, that can break the connections it carries:
//
//   const proxy = await startProxy(targetPort);
//   proxy.port          where clients connect (loopback)
//   proxy.stall()       the connections open now stop forwarding, both ways:
//                       their bytes are neither read nor passed on and both
//                       sockets stay open, so each side sees a live
//                       connection that carries nothing (half-open).
//                       Connections made later forward normally, unless
//                       `later` is true: then they are accepted and carry
//                       nothing either, until `proxy.heal()`.
//   proxy.dropReplies() the connections open now stop passing the server's
//                       bytes on (they are read and dropped), while the
//                       client's still reach the server: what the client
//                       sends is applied, and no answer comes back
//   proxy.dropSent(later) the connections open now stop passing the client's
//                       bytes on (they are read and dropped), while the
//                       server's still reach the client: nothing the client
//                       sends arrives. With `later`, connections made later
//                       drop them too, until `proxy.heal()`
//   proxy.cut()         the connections open now are reset, both sides (a
//                       side whose end was already passed on is closed)
//   proxy.throttle(n)   connections made later pass the server's bytes on at
//                       n bytes a second at most (null: as they come)
//   proxy.heal()        connections made from now on forward normally again
//                       (those accepted while stalling are closed; those
//                       dropping the client's bytes keep doing so)
//   proxy.connections() connections open now (stalled ones included)
//   await proxy.close() cuts everything and stops listening
import net from 'node:net';

// Passes `from`'s bytes on to `to` at `rate` bytes a second, a slice every
// few ms, reading no more than a few slices ahead; returns the stop.
function drip(from, to, rate) {
  const TICK_MS = 20;
  const slice = Math.max(1, Math.floor((rate * TICK_MS) / 1000));
  let held = Buffer.alloc(0);
  const timer = setInterval(() => {
    if (held.length === 0) return;
    to.write(held.subarray(0, slice));
    held = held.subarray(slice);
    if (held.length < slice * 4) from.resume();
  }, TICK_MS);
  from.on('data', (chunk) => {
    held = Buffer.concat([held, chunk]);
    if (held.length >= slice * 4) from.pause();
  });
  return () => clearInterval(timer);
}

// Reads what the client of `pair` sends and passes none of it on.
function dropClientBytes(pair) {
  pair.client.unpipe(pair.upstream);
  pair.client.removeAllListeners('data');
  pair.client.on('data', () => {});
  pair.client.resume();
}

// Resets `socket` (RST to its peer). One whose end (FIN) has begun is closed
// instead: while that end is under way Node cannot reset the socket, reports
// EINVAL and never closes its handle, and the process could then not exit.
function reset(socket) {
  if (socket.writableEnded) socket.destroy();
  else socket.resetAndDestroy();
}

export async function startProxy(targetPort, host = '127.0.0.1') {
  const pairs = new Set();
  let rate = null;
  let closing = false;
  let stallLater = false;
  let dropSentLater = false;
  const stalled = new Set();  // accepted while stalling later: carry nothing
  const server = net.createServer((client) => {
    // A client joining again while the proxy closes would hold its close.
    if (closing) {
      client.destroy();
      return;
    }
    if (stallLater) {
      stalled.add(client);
      client.on('error', () => {});
      client.on('close', () => stalled.delete(client));
      client.pause();
      return;
    }
    const upstream = net.connect(targetPort, host);
    const pair = { client, upstream, stop: () => {} };
    pairs.add(pair);
    const end = () => {
      pairs.delete(pair);
      pair.stop();
      client.destroy();
      upstream.destroy();
    };
    for (const s of [client, upstream]) {
      s.setNoDelay(true);
      s.on('error', end);
      s.on('close', end);
    }
    if (dropSentLater) dropClientBytes(pair);
    else client.pipe(upstream);
    if (rate === null) upstream.pipe(client);
    else pair.stop = drip(upstream, client, rate);
  });
  await new Promise((resolve) => server.listen(0, host, resolve));
  return {
    port: server.address().port,
    stall(later = false) {
      stallLater = later;
      for (const { client, upstream, stop } of pairs) {
        stop();
        client.unpipe(upstream);
        upstream.unpipe(client);
        client.pause();
        upstream.pause();
      }
      return pairs.size;
    },
    dropSent(later = false) {
      dropSentLater = later;
      for (const pair of pairs) dropClientBytes(pair);
      return pairs.size;
    },
    heal() {
      stallLater = false;
      dropSentLater = false;
      for (const client of stalled) client.destroy();
      stalled.clear();
    },
    dropReplies() {
      for (const pair of pairs) {
        pair.stop();
        pair.upstream.unpipe(pair.client);
        pair.upstream.removeAllListeners('data');
        pair.upstream.on('data', () => {});
        pair.upstream.resume();
      }
      return pairs.size;
    },
    cut() {
      const n = pairs.size;
      for (const client of stalled) reset(client);
      stalled.clear();
      for (const pair of [...pairs]) {
        reset(pair.client);
        reset(pair.upstream);
        pairs.delete(pair);
      }
      return n;
    },
    throttle(bytesPerSecond) {
      rate = bytesPerSecond;
    },
    connections: () => pairs.size,
    async close() {
      closing = true;
      const closed = new Promise((resolve) => server.close(resolve));
      for (const pair of [...pairs]) {
        pair.stop();
        pair.client.destroy();
        pair.upstream.destroy();
      }
      pairs.clear();
      for (const client of stalled) client.destroy();
      stalled.clear();
      await closed;
    },
  };
}
