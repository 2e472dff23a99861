// A TCP proxy for multiplayer session tests, between the module and the
// session server, that can break the connections it carries:
//
//   const proxy = await startProxy(targetPort);
//   proxy.port          where clients connect (loopback)
//   proxy.stall()       the connections open now stop forwarding, both ways:
//                       their bytes are neither read nor passed on and both
//                       sockets stay open, so each side sees a live
//                       connection that carries nothing (half-open).
//                       Connections made later forward normally.
//   proxy.cut()         the connections open now are reset, both sides
//   proxy.connections() connections open now (stalled ones included)
//   await proxy.close() cuts everything and stops listening
import net from 'node:net';

export async function startProxy(targetPort, host = '127.0.0.1') {
  const pairs = new Set();
  const server = net.createServer((client) => {
    const upstream = net.connect(targetPort, host);
    const pair = { client, upstream };
    pairs.add(pair);
    const end = () => {
      pairs.delete(pair);
      client.destroy();
      upstream.destroy();
    };
    for (const s of [client, upstream]) {
      s.setNoDelay(true);
      s.on('error', end);
      s.on('close', end);
    }
    client.pipe(upstream);
    upstream.pipe(client);
  });
  await new Promise((resolve) => server.listen(0, host, resolve));
  return {
    port: server.address().port,
    stall() {
      for (const { client, upstream } of pairs) {
        client.unpipe(upstream);
        upstream.unpipe(client);
        client.pause();
        upstream.pause();
      }
      return pairs.size;
    },
    cut() {
      const n = pairs.size;
      for (const pair of [...pairs]) {
        pair.client.resetAndDestroy();
        pair.upstream.resetAndDestroy();
        pairs.delete(pair);
      }
      return n;
    },
    connections: () => pairs.size,
    async close() {
      for (const pair of [...pairs]) {
        pair.client.destroy();
        pair.upstream.destroy();
      }
      pairs.clear();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
