// Servers on loopback for the multiplayer session tests. Prints {"port"}
// first, then answers one JSON command per stdin line with one JSON line.
//
// WebSocket paths:
//   /room/<name>   a document session room (the websocket-server package);
//                  the frames of every connection that is not a JS peer are
//                  counted by kind
//   /script?send=hex,..&then=close|closeframe|silent|busy|held
//                  sends the binary payloads, then closes once the client's
//                  first message (its opening) has arrived, stays silent,
//                  or sends an empty sync update every 20 ms (busy);
//                  closeframe writes a close frame and leaves the TCP
//                  connection open; held does nothing by itself: the held_*
//                  commands act on it (the latest such connection);
//                  with &pongs=none its pings are not answered;
//                  with &later=hex,.. also, 400 ms in, a text, a ping, those
//                  binaries and, 200 ms later, a close
//   /reject        answers the handshake with 401 and a body with a byte
//                  that is not UTF-8
// Every request's URL is kept ("urls").
//
// Commands (JS peers are yjs documents with the sync and awareness protocols):
//   {"cmd":"join","peer","room"}              connects a peer; {"client"}
//   {"cmd":"leave","peer"}                    disconnects it; {}
//   {"cmd":"file","peer","path","text","mode"}  sets a file map in "fs"; {}
//   {"cmd":"wait_file","peer","path","text"}  waits (15 s at most) until the file has that text; {"ok"}
//   {"cmd":"wait_count","peer","count"}       waits (15 s at most) until "fs" has that many keys; {"ok"}
//   {"cmd":"aw","peer","state"}               sets the peer's presence state; {}
//   {"cmd":"frames"}                          kinds of the frames of the latest
//                                             other connection; {"kinds":{...}}
//   {"cmd":"kick"}                            closes every other connection; {}
//   {"cmd":"end","room"}                      closes the room's other connections and
//                                             answers its later handshakes 410; {}
//   {"cmd":"conns","room"}                    open other connections of the room; {"count"}
//   {"cmd":"stall","room"}                    the server stops reading the room's other
//                                             connections (their bytes wait, pings are
//                                             not answered); {"count"}
//   {"cmd":"resume","room"}                   reads them again; {"count"}
//   {"cmd":"urls"}                            {"urls":[...]}
// Commands on the held connection, each once its opening has arrived and
// answered once what it sent is written ({"bytes"}: payload bytes):
//   {"cmd":"held_send","hex"|"text"|"ping"|"pong"}  a binary message, a
//                                             text message, a ping or a pong
//                                             (its payload the text of "pong")
//   {"cmd":"held_drip","bytes","pieces"}      the header of one binary frame,
//                                             a SyncStep2 of one file of that
//                                             many bytes
//   {"cmd":"held_drip"}                       the next of its `pieces`
//                                             pieces; {"bytes","left"}
import http from 'node:http';
import readline from 'node:readline';
import WebSocket, { WebSocketServer } from 'ws';
import * as Y from 'yjs';
import * as syncProtocol from 'y-protocols/sync';
import * as awarenessProtocol from 'y-protocols/awareness';
import * as encoding from 'lib0/encoding';
import * as decoding from 'lib0/decoding';
import { setupWSConnection } from '@y/websocket-server/utils';

const urls = [];
let frames = null;
const others = new Set();
const ended = new Set();  // rooms whose later handshakes are refused
const server = http.createServer();
const wss = new WebSocketServer({ noServer: true });

function frameKind(data) {
  const d = decoding.createDecoder(new Uint8Array(data));
  const kind = decoding.readVarUint(d);
  if (kind === 0) return 'sync' + decoding.readVarUint(d);
  return kind === 1 ? 'awareness' : 'other';
}

// A SyncStep2 of a document with "fs"/"big.bin" of `size` bytes, as the
// header and the payload of one unmasked binary frame.
function step2Frame(size) {
  const doc = new Y.Doc();
  const file = new Y.Map();
  file.set('content', new Uint8Array(size).fill(7));
  file.set('mode', 100644);
  doc.getMap('fs').set('big.bin', file);
  const e = encoding.createEncoder();
  encoding.writeVarUint(e, 0);
  syncProtocol.writeSyncStep2(e, doc);
  const payload = Buffer.from(encoding.toUint8Array(e));
  const header = Buffer.alloc(10);
  header[0] = 0x82;
  header[1] = 127;
  header.writeBigUInt64BE(BigInt(payload.length), 2);
  return { header, payload };
}

// The latest held connection: { conn, opened (its opening has arrived), drip }.
let held = null;

server.on('upgrade', (req, socket, head) => {
  urls.push(req.url);
  const url = new URL(req.url, 'http://x');
  if (url.pathname === '/reject') {
    const body = Buffer.concat([Buffer.from('no token '), Buffer.from([0xff])]);
    socket.end(Buffer.concat([Buffer.from('HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain\r\n' +
      `Content-Length: ${body.length}\r\nConnection: close\r\n\r\n`), body]));
    return;
  }
  if (url.pathname.startsWith('/room/') && ended.has(url.pathname.slice('/room/'.length))) {
    socket.end('HTTP/1.1 410 Gone\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n' +
      'Connection: close\r\n\r\nsession ended');
    return;
  }
  wss.handleUpgrade(req, socket, head, conn => {
    if (url.pathname.startsWith('/room/')) {
      const isPeer = req.headers['x-js-peer'] === '1';
      if (!isPeer) {
        const counts = {};
        frames = counts;
        conn.room = url.pathname.slice('/room/'.length);
        others.add(conn);
        conn.on('close', () => others.delete(conn));
        conn.on('message', (data, isBinary) => {
          const k = isBinary ? frameKind(data) : 'text';
          counts[k] = (counts[k] || 0) + 1;
        });
      }
      setupWSConnection(conn, req, { docName: url.pathname.slice('/room/'.length) });
      return;
    }
    if (url.pathname === '/script') {
      if (url.searchParams.get('pongs') === 'none') conn._autoPong = false;
      for (const hex of (url.searchParams.get('send') || '').split(',').filter(Boolean)) {
        conn.send(Buffer.from(hex, 'hex'), { binary: true });
      }
      // After the initial sync: a text and a ping, then these binaries, then a close.
      const later = (url.searchParams.get('later') || '').split(',').filter(Boolean);
      if (later.length > 0) {
        setTimeout(() => {
          conn.send('hello');
          conn.ping();
          for (const hex of later) conn.send(Buffer.from(hex, 'hex'), { binary: true });
          setTimeout(() => conn.close(1000, 'done'), 200);
        }, 400);
      }
      const then = url.searchParams.get('then') || 'silent';
      if (then === 'close') conn.once('message', () => conn.close(1000, 'bye'));
      else if (then === 'closeframe') {
        // A close frame (code 1000) written by hand: the TCP connection stays open.
        conn.once('message', () => conn._socket.write(Buffer.from([0x88, 0x02, 0x03, 0xe8])));
      } else if (then === 'held') {
        held = { conn, opened: new Promise(resolve => conn.once('message', resolve)), drip: null };
      } else if (then === 'busy') {
        const t = setInterval(() => conn.send(Buffer.from([0, 2, 2, 0, 0]), { binary: true }), 20);
        conn.on('close', () => clearInterval(t));
      }
    }
  });
});
await new Promise(r => server.listen(0, '127.0.0.1', r));
const port = server.address().port;
process.stdout.write(JSON.stringify({ port }) + '\n');

class Peer {
  constructor() {
    this.doc = new Y.Doc();
    this.awareness = new awarenessProtocol.Awareness(this.doc);
    this.ws = null;
    this.doc.on('update', (update, origin) => {
      if (origin === this.ws) return;
      const e = encoding.createEncoder();
      encoding.writeVarUint(e, 0);
      syncProtocol.writeUpdate(e, update);
      this.send(e);
    });
    this.awareness.on('update', ({ added, updated, removed }) => {
      const e = encoding.createEncoder();
      encoding.writeVarUint(e, 1);
      encoding.writeVarUint8Array(e, awarenessProtocol.encodeAwarenessUpdate(this.awareness, added.concat(updated, removed)));
      this.send(e);
    });
  }
  send(e) { if (this.ws && this.ws.readyState === WebSocket.OPEN) this.ws.send(encoding.toUint8Array(e)); }
  join(room) {
    return new Promise(resolve => {
      this.ws = new WebSocket(`ws://127.0.0.1:${port}/room/${room}`, { headers: { 'x-js-peer': '1' } });
      this.ws.binaryType = 'arraybuffer';
      this.ws.on('open', () => {
        const e = encoding.createEncoder();
        encoding.writeVarUint(e, 0);
        syncProtocol.writeSyncStep1(e, this.doc);
        this.send(e);
        resolve();
      });
      this.ws.on('message', data => {
        const d = decoding.createDecoder(new Uint8Array(data));
        const kind = decoding.readVarUint(d);
        if (kind === 0) {
          const e = encoding.createEncoder();
          encoding.writeVarUint(e, 0);
          syncProtocol.readSyncMessage(d, e, this.doc, this.ws);
          if (encoding.length(e) > 1) this.send(e);
        } else if (kind === 1) {
          awarenessProtocol.applyAwarenessUpdate(this.awareness, decoding.readVarUint8Array(d), this.ws);
        }
      });
    });
  }
  fileText(path) {
    const f = this.doc.getMap('fs').get(path);
    if (!(f instanceof Y.Map)) return undefined;
    const c = f.get('content');
    return c instanceof Uint8Array ? Buffer.from(c).toString() : undefined;
  }
}

const peers = new Map();
const sleep = ms => new Promise(r => setTimeout(r, ms));
// Polls `done` for up to 15 seconds; false when it never held.
async function until(done) {
  for (let i = 0; i < 3000; i++) { if (done()) return true; await sleep(5); }
  return done();
}
const rl = readline.createInterface({ input: process.stdin });
const reply = v => process.stdout.write(JSON.stringify(v) + '\n');
for await (const line of rl) {
  const c = JSON.parse(line);
  if (c.cmd === 'join') {
    const p = new Peer();
    peers.set(c.peer, p);
    await p.join(c.room);
    reply({ client: p.doc.clientID });
  } else if (c.cmd === 'leave') {
    const p = peers.get(c.peer);
    await new Promise(r => { p.ws.once('close', r); p.ws.close(); });
    peers.delete(c.peer);
    reply({});
  } else if (c.cmd === 'file') {
    const f = new Y.Map();
    f.set('content', new Uint8Array(Buffer.from(c.text)));
    f.set('mode', c.mode ?? 100644);
    peers.get(c.peer).doc.getMap('fs').set(c.path, f);
    reply({});
  } else if (c.cmd === 'wait_file') {
    const p = peers.get(c.peer);
    reply({ ok: await until(() => p.fileText(c.path) === c.text) });
  } else if (c.cmd === 'wait_count') {
    const fs = peers.get(c.peer).doc.getMap('fs');
    reply({ ok: await until(() => fs.size === c.count) });
  } else if (c.cmd === 'aw') {
    peers.get(c.peer).awareness.setLocalState(c.state);
    reply({});
  } else if (c.cmd === 'frames') {
    reply({ kinds: frames || {} });
  } else if (c.cmd === 'kick') {
    for (const conn of others) conn.close(1000, 'kicked');
    reply({});
  } else if (c.cmd === 'end') {
    ended.add(c.room);
    for (const conn of others) if (conn.room === c.room) conn.close(1000, 'ended');
    reply({});
  } else if (c.cmd === 'conns') {
    reply({ count: [...others].filter(conn => conn.room === c.room).length });
  } else if (c.cmd === 'stall' || c.cmd === 'resume') {
    const conns = [...others].filter(conn => conn.room === c.room);
    for (const conn of conns) {
      if (c.cmd === 'stall') conn._socket.pause();
      else conn._socket.resume();
    }
    reply({ count: conns.length });
  } else if (c.cmd === 'urls') {
    reply({ urls });
  } else if (c.cmd === 'held_send') {
    await held.opened;
    const { conn } = held;
    let bytes = 0;
    await new Promise(resolve => {
      if (c.ping) conn.ping(undefined, undefined, resolve);
      else if (c.pong !== undefined) conn.pong(Buffer.from(c.pong), undefined, resolve);
      else if (c.text !== undefined) {
        bytes = Buffer.byteLength(c.text);
        conn.send(c.text, { binary: false }, resolve);
      } else {
        const data = Buffer.from(c.hex, 'hex');
        bytes = data.length;
        conn.send(data, { binary: true }, resolve);
      }
    });
    reply({ bytes });
  } else if (c.cmd === 'held_drip') {
    await held.opened;
    const socket = held.conn._socket;
    const write = data => new Promise(resolve => socket.write(data, resolve));
    if (c.bytes !== undefined) {
      const { header, payload } = step2Frame(c.bytes);
      held.drip = { payload, step: Math.ceil(payload.length / c.pieces), at: 0 };
      await write(header);
      reply({ bytes: 0, left: payload.length });
    } else {
      const d = held.drip;
      const piece = d.payload.subarray(d.at, d.at + d.step);
      d.at += piece.length;
      await write(piece);
      reply({ bytes: piece.length, left: d.payload.length - d.at });
    }
  }
}
process.exit(0);
