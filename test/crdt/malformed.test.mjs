// Damaged copies of real updates: each fails with a stated reason and leaves
// our document as it was.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as Y from 'yjs';
import { Peer, hex } from './peer.mjs';

test('truncated and damaged updates fail and change nothing', async () => {
  const d = new Y.Doc();
  d.clientID = 9;
  d.getText('t').insert(0, 'abc😀');
  d.getMap('fs').set('k', new Uint8Array([1, 2, 3]));
  d.getArray('a').insert(0, [{ x: [1, 2] }]);
  const good = Y.encodeStateAsUpdate(d);
  const peer = new Peer(10);
  try {
    await peer.set([], 'mine', { num: 1 });
    const before = hex(await peer.diff());
    const kinds = new Set();
    for (let n = 0; n < good.length; n++) {
      const r = await peer.tryApply(good.subarray(0, n));
      assert.ok(r.error, `a prefix of ${n} bytes was accepted`);
      kinds.add(r.kind);
    }
    assert.deepEqual([...kinds].sort(), ['BadLength', 'UnexpectedEnd']);
    // A length stretched past the end, and a content kind the format lacks.
    const at = hex(good).indexOf('03010203') / 2; // the length of fs.k's three bytes
    assert.ok(Number.isInteger(at) && at > 0);
    const cases = [
      [Uint8Array.from([...good.subarray(0, at), 0xff, 0xff, 0x03, ...good.subarray(at + 1)]), 'BadLength'],
      [Uint8Array.from([1, 1, 9, 0, 0x0b, 1, 1, 0x74]), 'UnknownContent'],
      [Uint8Array.from([0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f]), 'IntegerOutOfRange'],
    ];
    for (const [bytes, kind] of cases) {
      const r = await peer.tryApply(bytes);
      assert.equal(r.kind, kind, r.error);
    }
    assert.equal(hex(await peer.diff()), before);
    await peer.apply(good);
    assert.deepEqual(Object.keys(await peer.dump()).sort(), ['k', 'mine']);
  } finally {
    await peer.close();
  }
});
