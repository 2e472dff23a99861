// A document session server on loopback (the websocket-server package) and
// one JavaScript peer of it (yjs with the sync and awareness protocols).
// Prints {"port"} first, then answers one JSON command per stdin line with
// one JSON line:
//   {"cmd":"join","room"}          connects the peer; {"client"}
//   {"cmd":"set","key","value"}    sets a key of the root map "fs"; {}
//   {"cmd":"wait_key","key"}       waits until the key is there; {"value"}
//   {"cmd":"aw","state"}           sets the peer's presence state (null clears); {}
//   {"cmd":"first_bytes"}          the first message the server got from the
//                                  latest connection that is not the peer's; {"hex"}
import http from 'node:http';
import readline from 'node:readline';
import WebSocket, { WebSocketServer } from 'ws';
import * as Y from 'yjs';
import * as syncProtocol from 'y-protocols/sync';
import * as awarenessProtocol from 'y-protocols/awareness';
import * as encoding from 'lib0/encoding';
import * as decoding from 'lib0/decoding';
import { setupWSConnection } from '@y/websocket-server/utils';

let firstBytes = null;
const server = http.createServer();
const wss = new WebSocketServer({ server });
wss.on('connection', (conn, req) => {
  const isPeer = req.headers['x-js-peer'] === '1';
  if (!isPeer) conn.once('message', m => { firstBytes = Buffer.from(m).toString('hex'); });
  setupWSConnection(conn, req);
});
await new Promise(r => server.listen(0, '127.0.0.1', r));
process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');

const doc = new Y.Doc();
const awareness = new awarenessProtocol.Awareness(doc);
let ws = null;

function send(encoder) { if (ws && ws.readyState === WebSocket.OPEN) ws.send(encoding.toUint8Array(encoder)); }

doc.on('update', (update, origin) => {
  if (origin === ws) return;
  const e = encoding.createEncoder();
  encoding.writeVarUint(e, 0);
  syncProtocol.writeUpdate(e, update);
  send(e);
});
awareness.on('update', ({ added, updated, removed }) => {
  const e = encoding.createEncoder();
  encoding.writeVarUint(e, 1);
  encoding.writeVarUint8Array(e, awarenessProtocol.encodeAwarenessUpdate(awareness, added.concat(updated, removed)));
  send(e);
});

function join(room, port) {
  return new Promise(resolve => {
    ws = new WebSocket(`ws://127.0.0.1:${port}/${room}`, { headers: { 'x-js-peer': '1' } });
    ws.binaryType = 'arraybuffer';
    ws.on('open', () => {
      const e = encoding.createEncoder();
      encoding.writeVarUint(e, 0);
      syncProtocol.writeSyncStep1(e, doc);
      send(e);
      const a = encoding.createEncoder();
      encoding.writeVarUint(a, 1);
      encoding.writeVarUint8Array(a, awarenessProtocol.encodeAwarenessUpdate(awareness, [doc.clientID]));
      send(a);
      resolve();
    });
    ws.on('message', data => {
      const d = decoding.createDecoder(new Uint8Array(data));
      const kind = decoding.readVarUint(d);
      if (kind === 0) {
        const e = encoding.createEncoder();
        encoding.writeVarUint(e, 0);
        syncProtocol.readSyncMessage(d, e, doc, ws);
        if (encoding.length(e) > 1) send(e);
      } else if (kind === 1) {
        awarenessProtocol.applyAwarenessUpdate(awareness, decoding.readVarUint8Array(d), ws);
      }
    });
  });
}

const fs = doc.getMap('fs');
const rl = readline.createInterface({ input: process.stdin });
const reply = v => process.stdout.write(JSON.stringify(v) + '\n');
for await (const line of rl) {
  const c = JSON.parse(line);
  if (c.cmd === 'join') { await join(c.room, server.address().port); reply({ client: doc.clientID }); }
  else if (c.cmd === 'set') { fs.set(c.key, c.value); reply({}); }
  else if (c.cmd === 'wait_key') {
    while (!fs.has(c.key)) await new Promise(r => setTimeout(r, 10));
    reply({ value: fs.get(c.key) });
  } else if (c.cmd === 'aw') { awareness.setLocalState(c.state); reply({}); }
  else if (c.cmd === 'first_bytes') reply({ hex: firstBytes });
}
process.exit(0);
