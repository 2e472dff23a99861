// Differential fuzz: three yjs documents and our document make random map
// edits (nested maps, byte buffers, integers, strings, deletes, concurrent
// sets of one key) and exchange their updates in random order, often before
// the updates they depend on. At the end every document holds the same map
// and the same state vector, and our diff against an old state vector does
// in JavaScript what the reference's own diff does. The reference documents
// themselves differ in how they split and merge structs when updates arrive
// in different orders, so the byte-for-byte check is made against a shadow
// yjs document that receives exactly what ours receives, in the same order.
//
// Fixed seeds in CI; VORN_CRDT_FUZZ_SEEDS=<count> and VORN_CRDT_FUZZ_OPS=<n>
// for a longer run.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as Y from 'yjs';
import { Peer, canon, dumpMap, hex } from './peer.mjs';
import { rng } from '../seeded.mjs';

const KEYS = ['a', 'b', 'c', 'src/x.txt', 'src/y.txt', 'ü'];
const INNER = ['content', 'mode', 'symlink_target'];

// A random value, in both forms: for yjs and for crdt_peer.
function randomValue(r) {
  switch (r.int(6)) {
    case 0: { const n = r.int(200000) - 100000; return { js: n, peer: { num: n } }; }
    case 1: { const n = BigInt(r.int(1 << 30)) * 4096n - 7n; return { js: n, peer: { int: n.toString() } }; }
    case 2: { const n = r.next() * 1000; return { js: n, peer: { num: n } }; }
    case 3: { const s = 'v' + r.int(1000) + (r.int(4) === 0 ? ' 😀' : ''); return { js: s, peer: { str: s } }; }
    case 4: {
      const b = new Uint8Array(r.int(8));
      for (let i = 0; i < b.length; i++) b[i] = r.int(256);
      return { js: b, peer: { bytes: hex(b) } };
    }
    default: return { js: [r.int(10), 'x', { k: true }], peer: { arr: [{ num: 0 }] } , arrayOnly: true };
  }
}

async function runSeed(seed, ops) {
  const r = rng(seed);
  const docs = [1, 2, 3].map((id) => {
    const d = new Y.Doc();
    d.clientID = id * 1000 + seed;
    return d;
  });
  const peer = new Peer(4 * 1000 + seed);
  const shadow = new Y.Doc();
  shadow.clientID = 999999;
  const peerApply = async (u) => {
    await peer.apply(u);
    Y.applyUpdate(shadow, u);
  };
  const peerUpdates = async () => {
    const us = await peer.updates();
    for (const u of us) Y.applyUpdate(shadow, u);
    return us;
  };
  const n = docs.length + 1; // index 3 is ours
  const inbox = Array.from({ length: n }, () => []);
  const post = (from, update) => {
    for (let to = 0; to < n; to++) if (to !== from) inbox[to].push(update);
  };
  docs.forEach((d, i) => d.on('update', (u, origin) => { if (origin !== 'remote') post(i, u); }));
  let snapshot = null; // a doc that saw part of the history, for the diff check

  const deliver = async (to, count) => {
    const box = inbox[to];
    for (let k = 0; k < count && box.length > 0; k++) {
      // Any waiting update, not the oldest: dependencies often arrive later.
      const [u] = box.splice(r.int(box.length), 1);
      if (to === 3) await peerApply(u);
      else Y.applyUpdate(docs[to], u, 'remote');
    }
  };

  try {
    for (let op = 0; op < ops; op++) {
      const actor = r.int(n);
      const key = r.pick(KEYS);
      const kind = r.int(10);
      if (actor < 3) {
        const fs = docs[actor].getMap('fs');
        const cur = fs.get(key);
        if (kind < 3) {
          const v = randomValue(r);
          fs.set(key, v.js);
        } else if (kind < 5) {
          docs[actor].transact(() => {
            const m = new Y.Map();
            fs.set(key, m);
            m.set('content', new Uint8Array([r.int(256)]));
            m.set('mode', r.int(2) ? 100644 : 100755n);
          });
        } else if (kind < 8 && cur instanceof Y.Map) {
          const v = randomValue(r);
          if (r.int(4) === 0) cur.delete(r.pick(INNER));
          else cur.set(r.pick(INNER), v.js);
        } else {
          fs.delete(key);
        }
      } else {
        const dump = await peer.dump();
        const cur = dump && dump[key];
        if (kind < 3) {
          let v = randomValue(r);
          while (v.arrayOnly) v = randomValue(r);
          await peer.set([], key, v.peer);
        } else if (kind < 5) {
          await peer.map([], key);
          await peer.set([key], 'content', { bytes: hex(new Uint8Array([r.int(256)])) });
          await peer.set([key], 'mode', r.int(2) ? { int: '100644' } : { num: 100755 });
        } else if (kind < 8 && cur && cur.map) {
          let v = randomValue(r);
          while (v.arrayOnly) v = randomValue(r);
          if (r.int(4) === 0) await peer.remove([key], r.pick(INNER));
          else await peer.set([key], r.pick(INNER), v.peer);
        } else {
          await peer.remove([], key);
        }
        for (const u of await peerUpdates()) post(3, u);
      }
      // Deliver a random share of the waiting updates somewhere.
      if (r.int(3) === 0) await deliver(r.int(n), 1 + r.int(4));
      // Now and then a receiver pulls a diff instead.
      if (r.int(25) === 0) {
        const to = r.int(3);
        Y.applyUpdate(docs[to], await peer.diff(Y.encodeStateVector(docs[to])), 'remote');
      }
      if (r.int(25) === 0) {
        const from = r.int(3);
        await peerApply(Y.encodeStateAsUpdate(docs[from], await peer.sv()));
      }
      // Mid-way, with structs often waiting for dependencies, our diffs still
      // encode as the reference's.
      if (op % 40 === 39) {
        const sv = Y.encodeStateVector(docs[r.int(3)]);
        assert.equal(hex(await peer.diff(sv)), hex(Y.encodeStateAsUpdate(shadow, sv)));
        assert.equal(hex(await peer.sv()), hex(Y.encodeStateVector(shadow)));
      }
      if (op === Math.floor(ops / 2)) {
        snapshot = new Y.Doc();
        Y.applyUpdate(snapshot, Y.encodeStateAsUpdate(docs[0]));
      }
      for (const u of await peerUpdates()) post(3, u);
    }
    // Deliver everything that is left, in random order.
    for (let to = 0; to < n; to++) await deliver(to, Infinity);
    for (const u of await peerUpdates()) post(3, u);
    for (let to = 0; to < n; to++) await deliver(to, Infinity);

    const want = canon(dumpMap(docs[0].getMap('fs')));
    for (const d of docs) assert.deepEqual(canon(dumpMap(d.getMap('fs'))), want);
    assert.deepEqual(canon(await peer.dump()), want);
    const sv = hex(Y.encodeStateVector(docs[0]));
    for (const d of docs) assert.equal(hex(Y.encodeStateVector(d)), sv);
    assert.equal(hex(await peer.sv()), sv);
    assert.equal(await peer.pending(), false);
    // Our full state encodes exactly as that of the reference that saw the same.
    assert.equal(hex(await peer.diff()), hex(Y.encodeStateAsUpdate(shadow)));
    const fromUs = new Y.Doc();
    Y.applyUpdate(fromUs, await peer.diff());
    assert.ok(Y.equalSnapshots(Y.snapshot(fromUs), Y.snapshot(docs[0])));

    // Our diff against the snapshot's state vector does what the reference's does.
    const base = Y.encodeStateAsUpdate(snapshot);
    const ssv = Y.encodeStateVector(snapshot);
    const viaUs = new Y.Doc();
    Y.applyUpdate(viaUs, base);
    Y.applyUpdate(viaUs, await peer.diff(ssv));
    const viaJs = new Y.Doc();
    Y.applyUpdate(viaJs, base);
    Y.applyUpdate(viaJs, Y.encodeStateAsUpdate(docs[0], ssv));
    assert.deepEqual(canon(dumpMap(viaUs.getMap('fs'))), canon(dumpMap(viaJs.getMap('fs'))));
    assert.ok(Y.equalSnapshots(Y.snapshot(viaUs), Y.snapshot(viaJs)));
    assert.equal(hex(await peer.diff(ssv)), hex(Y.encodeStateAsUpdate(shadow, ssv)));
  } finally {
    await peer.close();
  }
}

const seedCount = Number(process.env.VORN_CRDT_FUZZ_SEEDS || 8);
const opsPerSeed = Number(process.env.VORN_CRDT_FUZZ_OPS || 150);
for (let seed = 1; seed <= seedCount; seed++) {
  test(`differential fuzz, seed ${seed}`, () => runSeed(seed, opsPerSeed));
}
