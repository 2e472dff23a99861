// A yjs peer that also edits a Y.Text and a Y.Array in the shared document:
// we never read those types, but we keep their items and forward them
// intact, so peers that hear of them only through us read back the same
// text and array.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as Y from 'yjs';
import { Peer, canon, dumpMap, hex } from './peer.mjs';

test('text and array edits reach other peers intact through our document', async () => {
  const a = new Y.Doc();
  a.clientID = 101;
  const fromA = [];
  a.on('update', (u) => fromA.push(u));
  const text = a.getText('notes');
  const arr = a.getArray('list');
  const fs = a.getMap('fs');
  text.insert(0, 'hello 😀 world');
  arr.insert(0, [1, 'two', { three: 3 }, new Uint8Array([4])]);
  fs.set('src/a.txt', new Y.Map());
  fs.get('src/a.txt').set('content', new Uint8Array([1, 2]));
  text.format(0, 5, { bold: true });
  text.delete(6, 1); // half of the surrogate pair's item goes
  text.insert(3, 'XYZ');
  arr.delete(1, 2);
  arr.insert(1, ['inserted', new Y.Map()]);
  text.insertEmbed(2, { img: 'x' });
  text.delete(0, 2);

  const peer = new Peer(202);
  const b = new Y.Doc();
  b.clientID = 303;
  try {
    // Our peer gets A's updates out of order (last first); B hears only us.
    for (const u of [...fromA].reverse()) {
      await peer.apply(u);
      for (const o of await peer.observed()) Y.applyUpdate(b, o.update);
    }
    assert.equal(await peer.pending(), false);
    // Our own edit in between travels the same way.
    await peer.set([], 'ours', { str: 'x' });
    for (const o of await peer.observed()) {
      Y.applyUpdate(b, o.update);
      Y.applyUpdate(a, o.update);
    }

    assert.equal(b.getText('notes').toString(), text.toString());
    assert.deepEqual(b.getText('notes').toDelta(), text.toDelta());
    assert.deepEqual(b.getArray('list').toJSON(), arr.toJSON());
    assert.deepEqual(canon(dumpMap(b.getMap('fs'))), canon(dumpMap(fs)));
    assert.deepEqual(canon(await peer.dump()), canon(dumpMap(fs)));
    assert.ok(Y.equalSnapshots(Y.snapshot(a), Y.snapshot(b)));

    // A newcomer that syncs from our state vector diff reads the same.
    const c = new Y.Doc();
    Y.applyUpdate(c, await peer.diff(Y.encodeStateVector(c)));
    assert.equal(c.getText('notes').toString(), text.toString());
    assert.deepEqual(c.getArray('list').toJSON(), arr.toJSON());
    assert.equal(hex(await peer.diff()), hex(Y.encodeStateAsUpdate(b)));
  } finally {
    await peer.close();
  }
});

test('a diff carries structs and deletions that still wait for their dependencies', async () => {
  const a = new Y.Doc();
  a.clientID = 11;
  const ups = [];
  a.on('update', (u) => ups.push(u));
  a.getMap('fs').set('x', 1);                       // u0
  a.getMap('fs').set('y', new Uint8Array([2]));     // u1: needs u0
  a.getText('t').insert(0, 'abc');                  // u2: needs u1
  a.getMap('fs').delete('x');                       // u3: a deletion of u0's item

  const peer = new Peer(12);
  const shadow = new Y.Doc();
  try {
    for (const u of [ups[2], ups[3]]) {
      await peer.apply(u);
      Y.applyUpdate(shadow, u);
    }
    assert.equal(await peer.pending(), true);
    assert.equal(await peer.dump(), null);
    for (const sv of [new Uint8Array([0]), Y.encodeStateVector(shadow)]) {
      const ours = await peer.diff(sv);
      assert.equal(hex(ours), hex(Y.encodeStateAsUpdate(shadow, sv)));
      // With the missing updates, a newcomer ends up where A is.
      const c = new Y.Doc();
      Y.applyUpdate(c, ours);
      Y.applyUpdate(c, ups[1]);
      Y.applyUpdate(c, ups[0]);
      assert.ok(Y.equalSnapshots(Y.snapshot(c), Y.snapshot(a)));
      assert.equal(c.getText('t').toString(), 'abc');
      assert.deepEqual(canon(dumpMap(c.getMap('fs'))), canon(dumpMap(a.getMap('fs'))));
    }
    await peer.apply(ups[0]);
    assert.equal(await peer.pending(), true); // u1 is still missing
    await peer.apply(ups[1]);
    assert.equal(await peer.pending(), false);
    assert.deepEqual(canon(await peer.dump()), canon(dumpMap(a.getMap('fs'))));
  } finally {
    await peer.close();
  }
});
