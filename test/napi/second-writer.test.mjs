// Two instances writing to one change: a write goes through when the other
// instance only changed other paths, and is refused, as modified elsewhere,
// when it changed a path the write touches.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { loadVorn } from './load.mjs';
import { seedChanges, serviceConfig, startService } from './service.mjs';

const { VornFileSystem } = loadVorn().vorn;

let svc;
let shared;
before(async () => {
  svc = await startService();
  ({ shared } = await seedChanges(svc, 'acme/two', ['shared']));
});
after(() => svc?.stop());

const R = '/acme/two';

async function onShared() {
  const fs = new VornFileSystem(serviceConfig(svc));
  await fs.editChange('two', null, shared);
  return fs;
}

describe('a second writer on the change', () => {
  test('writes between the other instance\'s writes of other files all land', async () => {
    const a = await onShared();
    const b = await onShared();
    for (let i = 0; i < 6; i += 1) {
      await a.writeText(`${R}/f.txt`, `a${i}\n`);
      await b.writeText(`${R}/g.txt`, `b${i}\n`);
      await b.appendText(`${R}/log.txt`, `b${i}\n`);
    }
    const fresh = await onShared();
    assert.equal(await fresh.readText(`${R}/f.txt`), 'a5\n');
    assert.equal(await fresh.readText(`${R}/g.txt`), 'b5\n');
    assert.equal(await fresh.readText(`${R}/log.txt`), 'b0\nb1\nb2\nb3\nb4\nb5\n');
    assert.equal(await b.readText(`${R}/g.txt`), 'b5\n');
  });

  test('a write of a path the other instance changed is refused as modified elsewhere', async () => {
    const a = await onShared();
    const b = await onShared();
    const refused = (e) => {
      assert.match(e.message, /the change was modified elsewhere/);
      assert.doesNotMatch(e.message, /internal vorn bug/);
      return true;
    };
    await a.writeText(`${R}/b.txt`, 'a\n');
    await assert.rejects(b.writeText(`${R}/b.txt`, 'b\n'), refused);
    // A file the other instance made is one this instance has not seen.
    await a.writeText(`${R}/c.txt`, 'a\n');
    await assert.rejects(b.writeText(`${R}/c.txt`, 'b\n'), refused);
  });
});

// A write of this instance went on top of the other instance's work (it
// touched other paths) and was then refused for a cause of its own: the
// other instance's work on a path this instance read before is still what
// this instance's next write builds on, not the bytes it read before.
describe('after a write that went on top of another writer\'s work is refused', () => {
  const cases = [
    { next: 'an append', code: 3, run: (b, f) => b.appendText(`${R}/${f}`, 'B\n'), want: { f: 'old\nA\nB\n' } },
    { next: 'an append', code: 10, run: (b, f) => b.appendText(`${R}/${f}`, 'B\n'), want: { f: 'old\nA\nB\n' } },
    { next: 'a copy', code: 3, run: (b, f) => b.cp(`${R}/${f}`, `${R}/${f}.copy`), want: { f: 'old\nA\n', copy: 'old\nA\n' } },
  ];
  for (const [i, c] of cases.entries()) {
    test(`${c.next} keeps it (refused with code ${c.code})`, async () => {
      const f = `kept${i}.txt`;
      const a = await onShared();
      await a.writeText(`${R}/${f}`, 'old\n');
      const b = await onShared();
      assert.equal(await b.readText(`${R}/${f}`), 'old\n');
      await a.appendText(`${R}/${f}`, 'A\n');
      // Its first try is refused as stale, its second (on top) outright.
      await svc.plan({ method: 'ApplyOps', skip: 1, code: c.code, message: 'refused by the test' });
      await assert.rejects(b.writeText(`${R}/other${i}.txt`, 'b\n'), /refused by the test/);
      await svc.control('DELETE', '/plan');
      await c.run(b, f);
      const fresh = await onShared();
      assert.equal(await fresh.readText(`${R}/${f}`), c.want.f);
      if (c.want.copy) assert.equal(await fresh.readText(`${R}/${f}.copy`), c.want.copy);
    });
  }
});

// A's write is stored; before A's snapshot of it is taken, B moves the file
// away. The service held A's bytes (they went with the move): A's write
// resolves, and the bytes are where the move put them.
test('a stored write whose file another writer moved before it was snapshotted resolves', async () => {
  const a = await onShared();
  await a.writeText(`${R}/moved.txt`, 'old\n');
  const b = await onShared();
  assert.equal(await b.readText(`${R}/moved.txt`), 'old\n');
  const snapshots = await svc.calls('SnapshotChange');
  await svc.plan({ method: 'SnapshotChange', delay_ms: 60000 });
  const write = a.writeText(`${R}/moved.txt`, 'A\n');
  while ((await svc.calls('SnapshotChange')) === snapshots) await new Promise((r) => setTimeout(r, 10));
  // B has not seen A's write: refused once, then moved on what B now shows.
  await b.mv(`${R}/moved.txt`, `${R}/moved-away.txt`).catch(() => b.mv(`${R}/moved.txt`, `${R}/moved-away.txt`));
  await svc.control('POST', '/release');
  await write;
  const fresh = await onShared();
  assert.equal(await fresh.readText(`${R}/moved-away.txt`), 'A\n');
  assert.equal(await fresh.exists(`${R}/moved.txt`), false);
});
