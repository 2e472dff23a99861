// Updates made by the reference `yjs` at test time: our decoder re-encodes
// them byte for byte, our document holds and re-encodes their state exactly
// as the reference does, and our own edits read back the same in JavaScript.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as Y from 'yjs';
import { Peer, canon, dumpMap, hex } from './peer.mjs';

function doc(clientID) {
  const d = new Y.Doc();
  d.clientID = clientID;
  return d;
}

// Each fixture builds a document; `updates` collects every transaction's update.
const fixtures = {
  'map of every value kind': (d) => {
    const m = d.getMap('fs');
    m.set('int', 42);
    m.set('neg', -7);
    m.set('big int', 2 ** 40);
    m.set('float32', 1.5);
    m.set('float64', 0.1);
    m.set('bigint', 123456789012345678n);
    m.set('string', 'héllo 😀');
    m.set('bytes', new Uint8Array([0, 1, 255]));
    m.set('true', true);
    m.set('null', null);
    m.set('array', [1, 'two', [3], { four: 4 }]);
    m.set('object', { a: 1, b: [true, null], c: new Uint8Array([9]) });
  },
  'nested maps with overwrites and deletes': (d) => {
    const fs = d.getMap('fs');
    const f = new Y.Map();
    fs.set('src/a.txt', f);
    f.set('content', new Uint8Array([104, 105]));
    f.set('mode', 100644);
    d.transact(() => {
      f.set('mode', 100755);
      f.set('content', new Uint8Array([1]));
    });
    fs.set('gone', 'x');
    fs.delete('gone');
    const g = new Y.Map();
    fs.set('dir/b', g);
    g.set('content', new Uint8Array(0));
    fs.delete('dir/b');
  },
  'text, array and xml beside the map': (d) => {
    d.getMap('fs').set('k', 'v');
    const t = d.getText('text');
    t.insert(0, 'hello world 😀!');
    t.format(0, 5, { bold: true });
    t.insertEmbed(3, { image: 'x.png' });
    t.delete(6, 3);
    const a = d.getArray('array');
    a.insert(0, [1, 2, 3, 'four', new Uint8Array([5])]);
    a.delete(1, 1);
    a.insert(1, [new Y.Map()]);
    const x = d.getXmlFragment('xml');
    const el = new Y.XmlElement('p');
    el.setAttribute('class', 'c');
    el.insert(0, [new Y.XmlText('txt')]);
    x.insert(0, [el, new Y.XmlHook('hook')]);
    d.getMap('fs').set('sub', new Y.Doc({ guid: 'sub-guid' }));
  },
};

for (const [name, build] of Object.entries(fixtures)) {
  test(`fixture: ${name}`, async () => {
    const d = doc(1000 + name.length);
    const updates = [];
    d.on('update', (u) => updates.push(u));
    build(d);
    const peer = new Peer(7);
    try {
      // Every transaction's update and the full state decode and encode back unchanged.
      const full = Y.encodeStateAsUpdate(d);
      for (const u of [...updates, full]) {
        const r = await peer.reencode(u);
        assert.equal(r.update, hex(u));
      }
      // Applied one by one, our state encodes exactly as the reference's.
      for (const u of updates) await peer.apply(u);
      assert.equal(hex(await peer.diff()), hex(full));
      assert.equal(hex(await peer.sv()), hex(Y.encodeStateVector(d)));
      assert.deepEqual(canon(await peer.dump()), canon(dumpMap(d.getMap('fs'))));
      // And a diff against a state vector equals the reference's diff.
      const half = doc(5);
      Y.applyUpdate(half, updates[0]);
      const sv = Y.encodeStateVector(half);
      assert.equal(hex(await peer.diff(sv)), hex(Y.encodeStateAsUpdate(d, sv)));
    } finally {
      await peer.close();
    }
  });
}

test('our edits read back the same in JavaScript', async () => {
  const peer = new Peer(77);
  try {
    await peer.set([], 'n', { num: 1.25 });
    await peer.set([], 'i', { int: '-9007199254740993' });
    await peer.set([], 's', { str: 'text ✓' });
    await peer.set([], 'b', { bytes: '00ff10' });
    await peer.map([], 'src/a.txt');
    await peer.set(['src/a.txt'], 'content', { bytes: '6869' });
    await peer.set(['src/a.txt'], 'mode', { int: '100644' });
    await peer.set(['src/a.txt'], 'mode', { int: '100755' });
    await peer.set([], 'gone', { null: true });
    await peer.remove([], 'gone');
    const d = doc(3);
    for (const u of await peer.updates()) Y.applyUpdate(d, u);
    const fs = d.getMap('fs');
    assert.equal(fs.get('n'), 1.25);
    assert.equal(fs.get('i'), -9007199254740993n);
    assert.equal(fs.get('s'), 'text ✓');
    assert.deepEqual(fs.get('b'), new Uint8Array([0, 0xff, 0x10]));
    assert.equal(fs.has('gone'), false);
    assert.deepEqual(fs.get('src/a.txt').toJSON(), { content: new Uint8Array([104, 105]), mode: 100755n });
    assert.deepEqual(canon(dumpMap(fs)), canon(await peer.dump()));
    // The full state agrees as well.
    assert.equal(hex(Y.encodeStateAsUpdate(d)), hex(await peer.diff()));
  } finally {
    await peer.close();
  }
});
