// rm -r in a session removes the stored tree in one edit, then walks what
// is left below the directory and drops it, and waits for the server only
// once it has let go of the repository. A peer that writes below the
// directory after the tree went, while the removal waits for the server:
// the removal happened all the same, for every peer, so the call resolves
// and the peer's new file stays. The directory is the session's (the peer
// made it): one this instance made itself is dropped locally.
//
// The cross is made certain by a proxy between the module and the session
// server that holds the pongs confirming the module's updates: the tree
// goes; the peer, seeing it, writes dir/new.txt, which the module takes in
// before its removal is confirmed.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import net from 'node:net';
import path from 'node:path';
import { after, test } from 'node:test';

import * as decoding from 'lib0/decoding';
import * as Y from 'yjs';

import { loadVorn, repoRoot } from './load.mjs';
import { nextSessionThrough, seededService, serviceConfig } from './service.mjs';

const { VornFileSystem } = loadVorn().vorn;
const { joinSession, until } = createRequire(import.meta.url)(path.join(repoRoot, 'examples/multiplayer.js'));

const REPO = 'cross';
const ROOM = `/acme/${REPO}`;
const MSG_SYNC = 0;
const OP_BINARY = 0x2;
const OP_PONG = 0xa;

let svc;
let change;
let proxy;
seededService(`acme/${REPO}`, ['rm'], (s, c) => {
  svc = s;
  change = c.rm;
});
after(() => proxy?.close());

// A proxy that passes the server's websocket frames on one by one and keeps
// in `seen` a copy of the document as the server sent it to the client;
// `state.onFrame()` runs after each update, before it is passed on.
// While `holdPongs` is set, pongs wait (in order) until `release()`.
async function startPongProxy(targetPort) {
  const sockets = new Set();
  const held = []; // [client socket, pong frame]
  const seen = new Y.Doc();
  const state = { holdPongs: false };

  // Applies the yjs update a binary frame carries, if any.
  const applyFrame = (payload) => {
    const d = decoding.createDecoder(payload);
    if (decoding.readVarUint(d) !== MSG_SYNC) return;
    const kind = decoding.readVarUint(d);
    if (kind === 1 || kind === 2) Y.applyUpdate(seen, decoding.readVarUint8Array(d));
  };

  const server = net.createServer((c) => {
    const upstream = net.connect(targetPort, '127.0.0.1');
    for (const s of [c, upstream]) {
      sockets.add(s);
      s.setNoDelay(true);
      s.on('error', () => {});
      s.on('close', () => {
        c.destroy();
        upstream.destroy();
      });
    }
    c.pipe(upstream);
    let buf = Buffer.alloc(0);
    let upgraded = false;
    upstream.on('data', (chunk) => {
      buf = Buffer.concat([buf, chunk]);
      if (!upgraded) {
        const end = buf.indexOf('\r\n\r\n');
        if (end < 0) return;
        c.write(buf.subarray(0, end + 4));
        buf = buf.subarray(end + 4);
        upgraded = true;
      }
      // The server's frames are not masked.
      for (;;) {
        if (buf.length < 2) return;
        const op = buf[0] & 0x0f;
        const fin = (buf[0] & 0x80) !== 0;
        let len = buf[1] & 0x7f;
        let head = 2;
        if (len === 126) {
          if (buf.length < 4) return;
          len = buf.readUInt16BE(2);
          head = 4;
        } else if (len === 127) {
          if (buf.length < 10) return;
          len = Number(buf.readBigUInt64BE(2));
          head = 10;
        }
        if (buf.length < head + len) return;
        const frame = buf.subarray(0, head + len);
        buf = buf.subarray(head + len);
        if (op === OP_BINARY && fin) {
          applyFrame(new Uint8Array(frame.subarray(head)));
          state.onFrame?.();
        }
        if (op === OP_PONG && state.holdPongs) held.push([c, Buffer.from(frame)]);
        else c.write(frame);
      }
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    seen,
    state,
    held: () => held.length,
    // Passes the held pongs on; later ones pass at once.
    release() {
      state.holdPongs = false;
      for (const [c, frame] of held.splice(0)) if (!c.destroyed) c.write(frame);
    },
    async close() {
      const closed = new Promise((resolve) => server.close(resolve));
      for (const s of sockets) s.destroy();
      await closed;
    },
  };
}

// The next session request answers a session reached through the proxy.
async function nextSessionViaProxy() {
  proxy ??= await startPongProxy(svc.rest_port);
  await nextSessionThrough(svc, `acme/${REPO}`, change, proxy.port);
}

const outcome = (p) => p.then(() => 'ok', (e) => e.message);

test('rm -r resolves when a peer writes below the directory after its tree went', async () => {
  await nextSessionViaProxy();
  const vfs = new VornFileSystem(serviceConfig(svc));
  await vfs.editChange(REPO, null, change, true);
  const peer = await joinSession(serviceConfig(svc), 'acme', REPO, change);
  try {
    // The peer's files: their directories are the session's, none this
    // instance made itself.
    const files = { 'a.txt': 'a\n', 'sub/b.txt': 'b\n', 'sub/deep/c.txt': 'c\n' };
    peer.doc.transact(() => {
      for (const [file, text] of Object.entries(files)) peer.write(`dir/${file}`, text);
      peer.write('dir2/keep.txt', 'keep\n');
    });
    for (const [file, text] of Object.entries(files)) {
      await until(`${file} to reach the module`, async () =>
        ((await vfs.readText(`${ROOM}/dir/${file}`).catch(() => null)) === text ? true : undefined), 60_000);
    }

    const fs = peer.doc.getMap('fs');
    let step = 0;
    peer.doc.on('update', () => {
      if (step === 0 && !fs.has('dir/a.txt')) {
        step = 1;
        setImmediate(() => peer.write('dir/new.txt', 'peer\n'));
      }
    });
    // The remote changes the module reports once it has taken them in. Its
    // own edits (and their echoes) wake no report: the next one after a
    // peer's write passed on is the one that carries it.
    const remote = [];
    const sub = vfs.mpSubscribe(REPO, (e) => {
      if (e.type === 'remote-change') remote.push(e);
    });
    const shown = proxy.seen.getMap('fs');
    // Counts the reports made before the update that makes `sent` hold is
    // passed on; `takenIn` then waits for the next one.
    const watchFor = (sent) => {
      const w = { before: null };
      proxy.state.onFrame = () => {
        if (w.before === null && sent()) w.before = remote.length;
      };
      return w;
    };
    const takenIn = async (what, w) => {
      await until(`${what} to pass on to the module`, () => (w.before !== null ? true : undefined), 60_000);
      await until(`the module to take in ${what}`, () => (remote.length > w.before ? true : undefined), 60_000);
      assert.ok(proxy.held() > 0, `an edit of the removal waits while the module takes in ${what}`);
    };

    proxy.state.holdPongs = true;
    const late = watchFor(() => shown.has('dir/new.txt') && !shown.has('dir/a.txt'));
    const removed = outcome(vfs.rm(`${ROOM}/dir`, true, false));
    await takenIn('new.txt', late);
    proxy.state.onFrame = null;
    assert.equal(step, 1);
    proxy.release();
    sub.unsubscribe();

    assert.equal(await removed, 'ok');

    const keys = () => [...fs.keys()].filter((k) => k.includes('/')).sort();
    assert.deepEqual(keys(), ['dir/new.txt', 'dir2/keep.txt']);
    assert.equal(peer.read('dir/new.txt'), 'peer\n');

    const fresh = new VornFileSystem(serviceConfig(svc));
    await fresh.editChange(REPO, null, change, true);
    for (const fsys of [vfs, fresh]) {
      assert.deepEqual(await fsys.readdir(`${ROOM}/dir`), ['new.txt']);
      assert.equal(await fsys.readText(`${ROOM}/dir/new.txt`), 'peer\n');
      for (const file of Object.keys(files)) {
        assert.equal(await outcome(fsys.readText(`${ROOM}/dir/${file}`)), `path not found: ${ROOM}/dir/${file}`);
      }
      assert.equal(await fsys.readText(`${ROOM}/dir2/keep.txt`), 'keep\n');
    }
    // Nothing came back or went after the call: the peer holds the same keys.
    assert.deepEqual(keys(), ['dir/new.txt', 'dir2/keep.txt']);
  } finally {
    proxy.release();
    await peer.leave();
  }
});
