// A write the service stored resolves even when reading its new trees is
// refused, shows what it wrote, and reads the trees again once the service
// answers.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { R, atService, fresh, freshAt, plan, read, settle, svc, useService } from './refusals-fixture.mjs';

useService();

describe('a tree reading refused after the service stored the write', () => {
  // The readings of the new commit and its trees fail; the write is stored,
  // so it resolves.
  const cases = [
    { name: 'a rewrite', call: (vfs) => vfs.writeText(`${R}/d/x.txt`, 'NEW'), after: { 'd/x.txt': 'NEW' } },
    { name: 'an append', call: (vfs) => vfs.appendText(`${R}/d/x.txt`, '+A'), after: { 'd/x.txt': 'DX+A' } },
    { name: 'a new file', call: (vfs) => vfs.writeText(`${R}/d/n.txt`, 'N'), after: { 'd/n.txt': 'N' } },
    { name: 'a removal', call: (vfs) => vfs.rm(`${R}/d/x.txt`), after: { 'd/x.txt': null, 'd/y.txt': 'DY' } },
    {
      name: 'a move',
      call: (vfs) => vfs.mv(`${R}/d/x.txt`, `${R}/d/z.txt`),
      after: { 'd/x.txt': null, 'd/z.txt': 'DX' },
    },
    {
      name: 'a mode change',
      call: (vfs) => vfs.chmod(`${R}/d/x.txt`, 0o755),
      after: { 'd/x.txt': 'DX' },
      modes: { 'd/x.txt': 0o755 },
    },
  ];
  // Which reading is refused, and how many times in a row.
  const refusals = [['ListTree', 2], ['ListTree', 3], ['ListTree', 8], ['GetCommit', 3]];
  for (const [method, count] of refusals) for (const c of cases) {
    test(`${c.name}, ${method} refused ${count} times`, async () => {
      const vfs = await fresh({ 'd/x.txt': 'DX', 'd/y.txt': 'DY' });
      // Everything this instance reads before the write is at hand.
      for (const file of ['d/x.txt', 'd/y.txt', 'd/n.txt', 'd/z.txt']) await read(vfs, file);
      // Only the readings after the snapshot are refused: a removal first
      // looks at what it removes, listings a small cache share may have
      // dropped.
      await plan({ method, count, code: 10, message: 'refused by the test', after: 'SnapshotChange' });
      await c.call(vfs);
      // Refusals the write did not meet (a rewrite reads no tree: it holds
      // the trees it made) are not the checks' to meet.
      await svc.control('DELETE', '/plan');
      for (const [file, want] of Object.entries(c.after)) {
        assert.equal(await read(vfs, file), want, `${file} here`);
        assert.equal(await atService(vfs, file), want, `${file} at the service`);
      }
      for (const [file, want] of Object.entries(c.modes ?? {})) {
        assert.equal((await vfs.stat(`${R}/${file}`)).mode, want, `${file} mode here`);
        assert.equal((await (await freshAt(vfs)).stat(`${R}/${file}`)).mode, want, `${file} mode at the service`);
      }
    });
  }
  // Refused for longer than the write waits for its readings: it resolves,
  // shows what it wrote, and reads its trees once the service answers.
  const longer = [['ListTree', cases.filter((c) => c.name !== 'an append')], ['GetCommit', cases.filter((c) => c.name === 'a new file')]];
  for (const [method, some] of longer) for (const c of some) {
    test(`${c.name}, ${method} refused past the write's reading window`, { timeout: 90000 }, async () => {
      const vfs = await fresh({ 'd/x.txt': 'DX', 'd/y.txt': 'DY' });
      for (const file of ['d/x.txt', 'd/y.txt', 'd/n.txt', 'd/z.txt']) await read(vfs, file);
      await plan({ method, count: 1000, code: 10, message: 'refused by the test', after: 'SnapshotChange' });
      await c.call(vfs);
      await svc.control('DELETE', '/plan');
      for (const [file, want] of Object.entries(c.after)) assert.equal(await atService(vfs, file), want, `${file} at the service`);
      // Once the service answers, this instance reads the trees again by
      // itself (no write needed) and shows what the write made.
      const shows = async () => {
        for (const [file, want] of Object.entries(c.after)) if ((await read(vfs, file)) !== want) return false;
        for (const [file, want] of Object.entries(c.modes ?? {})) if ((await vfs.stat(`${R}/${file}`)).mode !== want) return false;
        return true;
      };
      for (let i = 0; !(await shows()); i += 1) {
        assert.ok(i < 120, 'the trees are read again once the service answers');
        await new Promise((resolve) => setTimeout(resolve, 250));
      }
      // The next write goes out; the directory lists what the service holds.
      await settle(vfs);
      assert.deepEqual((await vfs.readdir(`${R}/d`)).sort(), (await (await freshAt(vfs)).readdir(`${R}/d`)).sort());
      for (const [file, want] of Object.entries(c.after)) assert.equal(await read(vfs, file), want, `${file} here after`);
    });
  }
});
