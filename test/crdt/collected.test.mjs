// A long exchange of the edits a session makes (contents rewritten over and
// over, files removed and made again, two writers on one key at once) with
// a yjs document: the values we replaced or removed keep no content with us,
// yet our state carries the same history as the yjs document's (state
// vector, deleted and collected ranges), and peers that join late from our
// state converge with the rest.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as Y from 'yjs';
import { Peer, canon, dumpMap, hex } from './peer.mjs';
import { rng } from '../seeded.mjs';

const KEYS = Array.from({ length: 6 }, (_, i) => `src/components/widgets/long-file-name-${i}.txt`);
const bytes = (r, n) => Uint8Array.from({ length: n }, () => r.int(256));

test('collected history matches the yjs document\'s, and late peers converge', async () => {
  const r = rng(87);
  const a = new Y.Doc();
  a.clientID = 11;
  const fs = a.getMap('fs');
  const toPeer = [];
  a.on('update', (u, origin) => { if (origin !== 'peer') toPeer.push(u); });
  const peer = new Peer(22);
  const late = [];
  try {
    for (let round = 0; round < 60; round++) {
      for (let k = 0; k < 8; k++) {
        const key = r.pick(KEYS);
        const roll = r.int(10);
        if (roll < 5) {
          // Both write the same key in the same round: one value loses.
          const cur = fs.get(key);
          if (cur instanceof Y.Map) cur.set('content', bytes(r, 64));
          const dump = await peer.dump();
          if (dump?.[key]?.map) await peer.set([key], 'content', { bytes: hex(bytes(r, 64)) });
        } else if (roll < 7) {
          a.transact(() => {
            const m = new Y.Map();
            fs.set(key, m);
            m.set('content', bytes(r, 32));
            m.set('mode', 100644);
          });
        } else if (roll < 9) {
          await peer.map([], key);
          await peer.set([key], 'content', { bytes: hex(bytes(r, 32)) });
          await peer.set([key], 'mode', { num: 100644 });
        } else if (r.int(2) === 0) {
          fs.delete(key);
        } else {
          await peer.remove([], key);
        }
      }
      // Exchange what the round made, ours after theirs.
      for (const u of toPeer.splice(0)) {
        await peer.apply(u);
      }
      for (const u of await peer.updates()) Y.applyUpdate(a, u, 'peer');
      // Now and then a newcomer joins from our state alone.
      if (round % 20 === 19) {
        const c = new Y.Doc();
        Y.applyUpdate(c, await peer.diff(Y.encodeStateVector(c)));
        late.push(c);
      }
    }
    const want = canon(dumpMap(fs));
    assert.deepEqual(canon(await peer.dump()), want);
    assert.equal(hex(await peer.sv()), hex(Y.encodeStateVector(a)));
    assert.equal(await peer.pending(), false);
    const fromUs = new Y.Doc();
    Y.applyUpdate(fromUs, await peer.diff());
    assert.ok(Y.equalSnapshots(Y.snapshot(fromUs), Y.snapshot(a)));
    for (const c of late) {
      Y.applyUpdate(c, await peer.diff(Y.encodeStateVector(c)));
      assert.deepEqual(canon(dumpMap(c.getMap('fs'))), want);
      assert.ok(Y.equalSnapshots(Y.snapshot(c), Y.snapshot(a)));
    }
  } finally {
    await peer.close();
  }
});
