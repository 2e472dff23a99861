// A write the service refuses leaves no trace: the promise rejects, this
// instance reads what it read before, no later write, snapshot or new change
// carries the refused bytes, and a retried append is stored once. A snapshot
// refused after the service applied the ops is asked for again, or the ops
// are taken back. New files reach the service with their content in one step.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';
import { describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { loadVorn } from './load.mjs';
import { R, atService, fresh, freshAt, plan, read, settle, svc, useService } from './refusals-fixture.mjs';
import { serviceConfig } from './service.mjs';

const { VornFileSystem } = loadVorn().vorn;

useService();

const ops = [
  { name: 'a whole-file write', call: (vfs) => vfs.writeText(`${R}/f.txt`, 'REFUSED'), file: 'f.txt', before: 'X1', after: 'REFUSED' },
  { name: 'an empty whole-file write', call: (vfs) => vfs.writeText(`${R}/f.txt`, ''), file: 'f.txt', before: 'X1', after: '' },
  { name: 'an append', call: (vfs) => vfs.appendText(`${R}/f.txt`, '+A'), file: 'f.txt', before: 'X1', after: 'X1+A' },
  { name: 'a new file', call: (vfs) => vfs.writeText(`${R}/new.txt`, 'NEW'), file: 'new.txt', before: null, after: 'NEW' },
  { name: 'a new file by append', call: (vfs) => vfs.appendText(`${R}/new.txt`, 'NEW'), file: 'new.txt', before: null, after: 'NEW' },
];

describe('a refused ApplyOps', () => {
  const refusals = [
    ['ABORTED', { code: 10, message: 'refused by the test' }],
    ['INVALID_ARGUMENT', { code: 3, message: 'refused by the test' }],
    ['FAILED_PRECONDITION', { code: 9, message: 'refused by the test' }],
  ];
  for (const [label, refusal] of refusals) {
    test(`${label}: rejects, leaves nothing here or at the service, and the retry is stored once`, async () => {
      for (const op of ops) {
        const vfs = await fresh();
        await plan({ method: 'ApplyOps', ...refusal });
        await assert.rejects(op.call(vfs), /refused by the test/, op.name);
        assert.equal(await read(vfs, op.file), op.before, `${op.name}: here`);
        await settle(vfs);
        assert.equal(await read(vfs, op.file), op.before, `${op.name}: here after a later write`);
        assert.equal(await atService(vfs, op.file), op.before, `${op.name}: at the service`);
        // A new change from this one carries nothing of it.
        const { changeId } = await vfs.currentChange('r');
        await vfs.newChange('r', null, changeId);
        await settle(vfs);
        assert.equal(await read(vfs, op.file), op.before, `${op.name}: in a new change`);
        assert.equal(await atService(vfs, op.file), op.before, `${op.name}: in a new change at the service`);
        // The caller retries: stored once.
        await op.call(vfs);
        assert.equal(await read(vfs, op.file), op.after, `${op.name}: retried`);
        assert.equal(await atService(vfs, op.file), op.after, `${op.name}: retried, at the service`);
      }
    });
  }

  test('a refused append followed by another append stores the other alone', async () => {
    const vfs = await fresh();
    await plan({ method: 'ApplyOps', code: 9, message: 'refused by the test' });
    await assert.rejects(vfs.appendText(`${R}/f.txt`, 'REFUSED'), /refused by the test/);
    await vfs.appendText(`${R}/f.txt`, '+more');
    assert.equal(await vfs.readText(`${R}/f.txt`), 'X1+more');
    assert.equal(await atService(vfs, 'f.txt'), 'X1+more');
  });
});

describe('a refused SnapshotChange after the ops were applied', () => {
  test('refused once: the write resolves and is stored once', async () => {
    for (const code of [10, 3, 9]) {
      for (const op of ops) {
        const vfs = await fresh();
        await plan({ method: 'SnapshotChange', code, message: 'refused by the test' });
        await op.call(vfs);
        assert.equal(await read(vfs, op.file), op.after, `${op.name} (${code}): here`);
        await settle(vfs);
        assert.equal(await atService(vfs, op.file), op.after, `${op.name} (${code}): at the service`);
      }
    }
  });

  test('its reply lost: the write resolves and is stored once', async () => {
    for (const op of ops) {
      const vfs = await fresh();
      await plan({ method: 'SnapshotChange', lose_reply: true, lose_reply_code: 9 });
      await op.call(vfs);
      await settle(vfs);
      assert.equal(await read(vfs, op.file), op.after, `${op.name}: here`);
      assert.equal(await atService(vfs, op.file), op.after, `${op.name}: at the service`);
    }
  });

  test('refused for good: the write rejects and the ops are taken back', async () => {
    for (const op of ops) {
      const vfs = await fresh();
      // Every snapshot of the write, and the one after its undoing.
      await plan({ method: 'SnapshotChange', count: 4, code: 9, message: 'refused by the test' });
      await assert.rejects(op.call(vfs), /refused by the test/, op.name);
      assert.equal(await read(vfs, op.file), op.before, `${op.name}: here`);
      await settle(vfs);
      assert.equal(await atService(vfs, op.file), op.before, `${op.name}: at the service`);
      await op.call(vfs);
      assert.equal(await atService(vfs, op.file), op.after, `${op.name}: retried, at the service`);
    }
  });
});

describe('removals, moves and links whose snapshot is refused for good are taken back', () => {
  // `prepare` runs before the refusals; `here` is what this instance reads
  // before and after the rejected call, `there` what the service holds
  // (omitted: as here); `after` what the retried call leaves here.
  const ignoring = { '.gitignore': '*.tmp\ntmp/\n' };
  const cases = [
    { name: 'a removal', call: (vfs) => vfs.rm(`${R}/f.txt`), here: { 'f.txt': 'X1' }, after: { 'f.txt': null } },
    {
      name: 'a removal in a directory',
      files: { 'd/x.txt': 'DX', 'd/y.txt': 'DY' },
      call: (vfs) => vfs.rm(`${R}/d/x.txt`),
      here: { 'd/x.txt': 'DX', 'd/y.txt': 'DY' },
      after: { 'd/x.txt': null, 'd/y.txt': 'DY' },
    },
    {
      name: 'a recursive removal of a one-file directory',
      files: { 'd/x.txt': 'DX' },
      call: (vfs) => vfs.rm(`${R}/d`, true),
      here: { 'd/x.txt': 'DX' },
      after: { 'd/x.txt': null },
    },
    // Each name goes in a step of its own (s/ last): those stored before the
    // refused one are put back.
    ...[1, 2].map((stored) => ({
      name: `a recursive removal refused after ${stored} stored step(s)`,
      files: { 'd/s/z.txt': 'DZ', 'd/x.txt': 'DX', 'd/y.txt': 'DY' },
      stored,
      call: (vfs) => vfs.rm(`${R}/d`, true),
      here: { 'd/s/z.txt': 'DZ', 'd/x.txt': 'DX', 'd/y.txt': 'DY' },
      after: { 'd/s/z.txt': null, 'd/x.txt': null, 'd/y.txt': null },
    })),
    {
      name: 'a plain move',
      call: (vfs) => vfs.mv(`${R}/f.txt`, `${R}/g.txt`),
      here: { 'f.txt': 'X1', 'g.txt': null },
      after: { 'f.txt': null, 'g.txt': 'X1' },
    },
    {
      name: 'a move over a file',
      files: { 'g.txt': 'G' },
      call: (vfs) => vfs.mv(`${R}/f.txt`, `${R}/g.txt`),
      here: { 'f.txt': 'X1', 'g.txt': 'G' },
      after: { 'f.txt': null, 'g.txt': 'X1' },
    },
    {
      name: 'a local file moved to a tracked name',
      files: ignoring,
      prepare: (vfs) => vfs.writeText(`${R}/x.tmp`, 'LOCAL'),
      call: (vfs) => vfs.mv(`${R}/x.tmp`, `${R}/x.txt`),
      here: { 'x.tmp': 'LOCAL', 'x.txt': null },
      there: { 'x.tmp': null, 'x.txt': null },
      after: { 'x.tmp': null, 'x.txt': 'LOCAL' },
    },
    {
      name: 'a local tree moved to a tracked name',
      files: ignoring,
      prepare: (vfs) => vfs.writeText(`${R}/tmp/a.txt`, 'LA'),
      call: (vfs) => vfs.mv(`${R}/tmp`, `${R}/kept`),
      here: { 'tmp/a.txt': 'LA', 'kept/a.txt': null },
      there: { 'tmp/a.txt': null, 'kept/a.txt': null },
      after: { 'tmp/a.txt': null, 'kept/a.txt': 'LA' },
    },
    {
      name: 'a new link',
      call: (vfs) => vfs.symlink('f.txt', `${R}/link`),
      here: { link: null },
      after: { link: 'X1' },
    },
    {
      name: 'a mode change',
      call: (vfs) => vfs.chmod(`${R}/f.txt`, 0o755),
      here: { 'f.txt': 'X1' },
      after: { 'f.txt': 'X1' },
      modes: { 'f.txt': [0o644, 0o755] },
    },
  ];
  // The mode of `file` here and at the service.
  const modes = async (vfs, file) => [
    (await vfs.stat(`${R}/${file}`)).mode,
    (await (await freshAt(vfs)).stat(`${R}/${file}`)).mode,
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const vfs = await fresh(c.files);
      await c.prepare?.(vfs);
      if (c.stored) await plan({ method: 'SnapshotChange', count: c.stored, code: 0 });
      // Every snapshot of the refused step, and the one after its undoing.
      await plan({ method: 'SnapshotChange', count: 4, code: 9, message: 'refused by the test' });
      await assert.rejects(c.call(vfs), /refused by the test/);
      for (const [file, want] of Object.entries(c.here)) assert.equal(await read(vfs, file), want, `${file} here`);
      await settle(vfs);
      for (const [file, want] of Object.entries({ ...c.here, ...c.there })) {
        assert.equal(await atService(vfs, file), want, `${file} at the service`);
      }
      for (const [file, [before]] of Object.entries(c.modes ?? {})) {
        assert.deepEqual(await modes(vfs, file), [before, before], `${file} mode here and at the service`);
      }
      await c.call(vfs);
      for (const [file, want] of Object.entries(c.after)) {
        assert.equal(await read(vfs, file), want, `${file} here after the retry`);
        assert.equal(await atService(vfs, file), want, `${file} at the service after the retry`);
      }
      for (const [file, [, after]] of Object.entries(c.modes ?? {})) {
        assert.deepEqual(await modes(vfs, file), [after, after], `${file} mode after the retry`);
      }
    });
  }
});

describe('a write whose snapshot is refused and whose undoing is refused too', () => {
  // `before`: what each file holds before the write, here and at the
  // service; `passes`: ApplyOps calls of the write after its first stored
  // snapshot (a recursive removal stores one name at a time).
  const cases = [
    { name: 'a rewrite', call: (vfs) => vfs.writeText(`${R}/f.txt`, 'NEW'), before: { 'f.txt': 'X1' } },
    { name: 'an append', call: (vfs) => vfs.appendText(`${R}/f.txt`, '+A'), before: { 'f.txt': 'X1' } },
    { name: 'a new file', call: (vfs) => vfs.writeText(`${R}/new.txt`, 'NEW'), before: { 'new.txt': null } },
    { name: 'a copy', call: (vfs) => vfs.cp(`${R}/f.txt`, `${R}/c.txt`), before: { 'f.txt': 'X1', 'c.txt': null } },
    { name: 'a move', call: (vfs) => vfs.mv(`${R}/f.txt`, `${R}/g.txt`), before: { 'f.txt': 'X1', 'g.txt': null } },
    {
      name: 'a move over a file',
      files: { 'g.txt': 'G' },
      call: (vfs) => vfs.mv(`${R}/f.txt`, `${R}/g.txt`),
      before: { 'f.txt': 'X1', 'g.txt': 'G' },
    },
    { name: 'a mode change', call: (vfs) => vfs.chmod(`${R}/f.txt`, 0o755), before: { 'f.txt': 'X1' }, mode: 0o644 },
    { name: 'a new link', call: (vfs) => vfs.symlink('f.txt', `${R}/link`), before: { link: null } },
    { name: 'a removal', call: (vfs) => vfs.rm(`${R}/f.txt`), before: { 'f.txt': 'X1' } },
    {
      name: 'a recursive removal refused after a stored step',
      files: { 'd/s/z.txt': 'DZ', 'd/x.txt': 'DX', 'd/y.txt': 'DY' },
      stored: 1,
      passes: 1,
      call: (vfs) => vfs.rm(`${R}/d`, true),
      before: { 'd/s/z.txt': 'DZ', 'd/x.txt': 'DX', 'd/y.txt': 'DY' },
    },
  ];
  const unconfirmed = /the service did not confirm whether it was applied, and it will be taken back/;
  // Two refusals: the undoing goes through within the call. Six: it cannot,
  // so the write is unsettled, and taken back before anything else is sent.
  for (const refusals of [2, 6]) {
    for (const c of cases) {
      test(`${c.name}, the undoing refused ${refusals} times`, async () => {
        const vfs = await fresh(c.files);
        if (c.stored) await plan({ method: 'SnapshotChange', count: c.stored, code: 0 });
        await plan({ method: 'SnapshotChange', count: 3, code: 9, message: 'refused by the test' });
        if (c.passes) await plan({ method: 'ApplyOps', count: c.passes, after: 'SnapshotChange' });
        await plan({ method: 'ApplyOps', count: refusals, code: 9, message: 'undo refused by the test', after: 'SnapshotChange' });
        const rejected = await c.call(vfs).then(() => null, (e) => e);
        assert.ok(rejected, 'the write rejects');
        if (refusals === 2) {
          assert.match(rejected.message, /refused by the test/);
          assert.doesNotMatch(rejected.message, unconfirmed);
          for (const [file, want] of Object.entries(c.before)) {
            assert.equal(await read(vfs, file), want, `${file} here`);
            assert.equal(await atService(vfs, file), want, `${file} at the service at once`);
          }
        } else {
          assert.match(rejected.message, unconfirmed);
        }
        // The next write settles the change first: it may find the undoing
        // still refused, and then rejects without sending its own ops.
        for (let i = 0; ; i += 1) {
          const text = `seed ${i}`;
          const done = await vfs.writeText(`${R}/seed.txt`, text).then(() => null, (e) => e);
          if (done === null) break;
          assert.match(done.message, /not settled yet/, `settling: ${done.message}`);
          assert.equal(await atService(vfs, 'seed.txt'), 'seed 2', 'a rejected write sends nothing');
          assert.ok(i < 5, 'settled at last');
        }
        for (const [file, want] of Object.entries(c.before)) {
          assert.equal(await read(vfs, file), want, `${file} here after the next write`);
          assert.equal(await atService(vfs, file), want, `${file} at the service after the next write`);
        }
        if (c.mode !== undefined) {
          assert.equal((await vfs.stat(`${R}/f.txt`)).mode, c.mode);
          assert.equal((await (await freshAt(vfs)).stat(`${R}/f.txt`)).mode, c.mode);
        }
        // The caller's retry is stored.
        await c.call(vfs);
      });
    }
  }
});

describe('a write whose reply was lost and whose outcome the service did not confirm', () => {
  // The client's failure after an applied call it could not confirm.
  const lost = {
    method: 'ApplyOps',
    lose_reply: true,
    lose_reply_code: 2,
    lose_reply_message: 'no answer; the service did not confirm whether it was applied',
  };
  const cases = [
    { name: 'a rewrite', call: (vfs) => vfs.writeText(`${R}/f.txt`, 'NEW'), file: 'f.txt', before: 'X1', after: 'NEW' },
    { name: 'an append', call: (vfs) => vfs.appendText(`${R}/f.txt`, '+A'), file: 'f.txt', before: 'X1', after: 'X1+A' },
    { name: 'a new file', call: (vfs) => vfs.writeText(`${R}/n.txt`, 'N'), file: 'n.txt', before: null, after: 'N' },
    { name: 'a removal', call: (vfs) => vfs.rm(`${R}/f.txt`), file: 'f.txt', before: 'X1', after: null },
    { name: 'a move', call: (vfs) => vfs.mv(`${R}/f.txt`, `${R}/g.txt`), file: 'g.txt', before: null, after: 'X1' },
  ];
  for (const c of cases) {
    test(`${c.name}: rejects, is taken back, and its retry is stored once`, async () => {
      const vfs = await fresh();
      await plan(lost);
      await assert.rejects(c.call(vfs), /did not confirm whether it was applied/);
      assert.equal(await read(vfs, c.file), c.before, 'here');
      assert.equal(await atService(vfs, c.file), c.before, 'at the service');
      await settle(vfs);
      assert.equal(await atService(vfs, c.file), c.before, 'at the service after the next write');
      await c.call(vfs);
      assert.equal(await read(vfs, c.file), c.after, 'retried, here');
      assert.equal(await atService(vfs, c.file), c.after, 'retried, at the service');
    });
  }
});

test('a new change made while a write is unsettled does not carry it', async () => {
  const vfs = await fresh();
  // The snapshot is stored but its reply lost, and the undoing refused:
  // the change's commit holds the write until it is settled.
  await plan({
    method: 'SnapshotChange', lose_reply: true, lose_reply_code: 2,
    lose_reply_message: 'no answer; the service did not confirm whether it was applied',
  });
  await plan({ method: 'ApplyOps', count: 3, code: 9, message: 'undo refused by the test', after: 'SnapshotChange' });
  await assert.rejects(vfs.writeText(`${R}/f.txt`, 'NEW'), /did not confirm whether it was applied, and it will be taken back/);
  const { changeId } = await vfs.currentChange('r');
  const made = await vfs.newChange('r', null, changeId);
  const other = new VornFileSystem(serviceConfig(svc, { repos: [{ name: 'r', changeId: made.changeOid }] }));
  assert.equal(await other.readText(`${R}/f.txt`), 'X1');
  const before = new VornFileSystem(serviceConfig(svc, { repos: [{ name: 'r', changeId }] }));
  assert.equal(await before.readText(`${R}/f.txt`), 'X1');
});

test('a refused move onto an empty directory leaves the directory', async () => {
  const vfs = await fresh({ 'd/x.txt': 'DX' });
  await vfs.mkdir(`${R}/e`);
  await plan({ method: 'ApplyOps', code: 9, message: 'refused by the test' });
  await assert.rejects(vfs.mv(`${R}/d`, `${R}/e`), /refused by the test/);
  assert.deepEqual(await vfs.readdir(`${R}/e`), []);
  assert.equal(await read(vfs, 'd/x.txt'), 'DX');
  await vfs.mv(`${R}/d`, `${R}/e`);
  assert.equal(await read(vfs, 'e/x.txt'), 'DX');
  assert.equal(await atService(vfs, 'e/x.txt'), 'DX');
});

describe('a metadata write the service did not confirm', () => {
  const lost = { lose_reply: true, lose_reply_code: 2, lose_reply_message: 'no answer; the service did not confirm whether it was applied' };
  const cases = [
    { name: 'setMetadata', call: (vfs) => vfs.setMetadata(`${R}/f.txt`, { k: 'new', j: 'added' }), method: 'SetXattrs' },
    { name: 'clearMetadata', call: (vfs) => vfs.clearMetadata(`${R}/f.txt`), method: 'ClearXattrs' },
  ];
  for (const c of cases) {
    test(`${c.name}: rejects saying so, and is taken back before the next write`, async () => {
      const vfs = await fresh();
      await vfs.setMetadata(`${R}/f.txt`, { k: 'old', m: 'kept' });
      await plan({ method: c.method, ...lost });
      await assert.rejects(c.call(vfs), /did not confirm whether it was applied, and it will be taken back/);
      await settle(vfs);
      const meta = await (await freshAt(vfs)).getMetadata(`${R}/f.txt`);
      assert.deepEqual([meta.k, meta.m, meta.j], ['old', 'kept', undefined]);
      // And the caller's retry goes through.
      await c.call(vfs);
    });
  }
});

// Metadata values are bytes at the service: another client's value that is
// not text is read, kept and put back byte for byte by a take-back.
describe('a metadata write the service did not confirm, on a file with a value that is not text', () => {
  const RAW = Buffer.from([0xff, 0x00, 0xc3]).toString('base64');
  // The failures the client ends such a write with: a reply cut off after
  // the service applied it, and one that never came for a whole limit.
  const losses = [
    ['its reply cut off', { lose_reply: true, lose_reply_code: 2, lose_reply_message: 'no answer; the service did not confirm whether it was applied' }],
    ['silence', { lose_reply: true, lose_reply_code: 4, lose_reply_message: 'no answer from the VCS service to SetXattrs within 20s' }],
  ];
  const cases = [
    { name: 'setMetadata', call: (vfs) => vfs.setMetadata(`${R}/f.txt`, { k: 'new', j: 'added' }), method: 'SetXattrs' },
    { name: 'clearMetadata', call: (vfs) => vfs.clearMetadata(`${R}/f.txt`), method: 'ClearXattrs' },
  ];
  // The values a take-back sent, by key (base64; null: removed).
  const putBack = async (from) => {
    const sets = (await svc.log()).slice(from).filter((e) => e.method === 'SetXattrs' && !e.fault);
    return Object.fromEntries(sets.flatMap((e) => e.request.entries.map((x) => [x.name, x.value ?? null])));
  };
  for (const [loss, fault] of losses) {
    for (const c of cases) {
      test(`${c.name}, ${loss}: rejects saying so, and the take-back restores what the service held`, async () => {
        const vfs = await fresh({}, { 'f.txt': { 'user.raw': { base64: RAW }, k: 'old' } });
        const other = await freshAt(vfs);
        await assert.rejects(other.getMetadata(`${R}/f.txt`));  // not text: metadata.test.mjs
        const from = (await svc.log()).length;
        await plan({ method: c.method, ...fault });
        await assert.rejects(c.call(vfs), /did not confirm whether it was applied, and it will be taken back/);
        await settle(vfs);
        const sent = await putBack(from);
        if (c.name === 'clearMetadata') assert.deepEqual(sent, { 'user.raw': RAW, k: Buffer.from('old').toString('base64') });
        else assert.deepEqual(sent, { k: Buffer.from('old').toString('base64'), j: null });
        // What the service holds: the value that is not text still there, and
        // (without it) the text ones as before the write.
        await assert.rejects(other.getMetadata(`${R}/f.txt`), /the value of key 'user\.raw' is not text/);
        await other.setMetadata(`${R}/f.txt`, { 'user.raw': null });
        const meta = await other.getMetadata(`${R}/f.txt`);
        assert.deepEqual([meta.k, meta.j, meta['user.raw']], ['old', undefined, undefined]);
      });
    }
  }
});

test('a copy whose content write is refused takes its mode back, also when that is refused at first', async () => {
  const vfs = await fresh({ 'run.sh': 'RUN' });
  await vfs.chmod(`${R}/run.sh`, 0o755);
  // The mode goes through, the content is refused, and so is setting the mode back.
  await plan({ method: 'ApplyOps', skip: 1, code: 9, message: 'refused by the test' });
  await plan({ method: 'ApplyOps', count: 3, code: 9, message: 'refused by the test' });
  await assert.rejects(vfs.cp(`${R}/run.sh`, `${R}/f.txt`), /refused by the test/);
  assert.equal((await vfs.stat(`${R}/f.txt`)).mode, 0o644);
  assert.equal(await read(vfs, 'f.txt'), 'X1');
  await svc.control('DELETE', '/plan');
  await settle(vfs);
  const other = await freshAt(vfs);
  assert.equal((await other.stat(`${R}/f.txt`)).mode, 0o644);
  assert.equal(await other.readText(`${R}/f.txt`), 'X1');
});

describe('a rejected new-file write leaves no directory made on its way', () => {
  const refusals = [
    ['its ApplyOps refused', { method: 'ApplyOps', code: 9, message: 'refused by the test' }],
    ['its snapshot refused for good', { method: 'SnapshotChange', count: 4, code: 9, message: 'refused by the test' }],
  ];
  for (const [label, refusal] of refusals) {
    test(label, async () => {
      const vfs = await fresh({ 'd/x.txt': 'DX' });
      await plan(refusal);
      await assert.rejects(vfs.writeText(`${R}/d/p/q/new.txt`, 'NEW'), /refused by the test/);
      assert.deepEqual(await vfs.readdir(`${R}/d`), ['x.txt']);
      assert.equal(await vfs.exists(`${R}/d/p`), false);
      await vfs.writeText(`${R}/d/p/q/new.txt`, 'NEW');
      assert.equal(await atService(vfs, 'd/p/q/new.txt'), 'NEW');
    });
  }
});

test('a rewrite shows the old content until the service has stored the new one', async () => {
  const vfs = await fresh();
  // Held at the service until the read is done.
  await plan({ method: 'ApplyOps', delay_ms: 60000 });
  const before = (await svc.log()).length;
  const writing = vfs.writeText(`${R}/f.txt`, 'NEW');
  // The call is logged when it arrives, before its answer is held back.
  while (!(await svc.log()).slice(before).some((e) => e.method === 'ApplyOps')) {
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
  assert.equal(await vfs.readText(`${R}/f.txt`), 'X1');
  await svc.control('POST', '/release');
  await writing;
  assert.equal(await vfs.readText(`${R}/f.txt`), 'NEW');
});

test('a new file goes to the service with its content in one ApplyOps', async () => {
  const vfs = await fresh();
  const before = (await svc.log()).length;
  await vfs.writeText(`${R}/one/step.txt`, 'content');
  const applied = (await svc.log()).slice(before).filter((e) => e.method === 'ApplyOps');
  assert.equal(applied.length, 1);
  const [op] = applied[0].request.ops;
  assert.equal(op.create_file.path, 'one/step.txt');
  assert.equal(Buffer.from(op.create_file.inline_content, 'base64').toString(), 'content');
  assert.equal(await vfs.readText(`${R}/one/step.txt`), 'content');
});

test('new files being written when the process is killed leave no empty file at the service', async () => {
  await svc.reset();
  await svc.fixture({ repo: 'acme/r', files: { 'seed.txt': 'seed' } });
  const here = path.dirname(fileURLToPath(import.meta.url));
  const script = `
    import { loadVorn } from ${JSON.stringify(path.join(here, 'load.mjs'))};
    const { VornFileSystem } = loadVorn().vorn;
    const vfs = new VornFileSystem(JSON.parse(process.argv[1]));
    await vfs.writeText('${R}/seed.txt', 'seed 2');
    const { changeId } = await vfs.currentChange('r');
    console.log(changeId);
    let i = 0;
    const writer = async (w) => { for (;;) { i += 1; await vfs.writeText('${R}/k/w' + w + '-' + i + '.txt', 'body ' + i); } };
    for (let w = 0; w < 8; w += 1) writer(w).catch(() => {});
  `;
  let files = 0;
  for (let round = 0; round < 4; round += 1) {
    const child = spawn(process.execPath, ['--input-type=module', '-e', script, JSON.stringify(serviceConfig(svc))],
      { stdio: ['ignore', 'pipe', 'inherit'] });
    const changeId = await new Promise((resolve) => readline.createInterface({ input: child.stdout }).once('line', resolve));
    // Killed while creates are in flight: some ApplyOps seen, the writers still going.
    const started = (await svc.log()).length;
    for (;;) {
      const log = (await svc.log()).slice(started);
      if (log.filter((e) => e.method === 'ApplyOps').length >= 5 + 7 * round) break;
      await new Promise((resolve) => setTimeout(resolve, 5));
    }
    const exited = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGKILL');
    await exited;
    const other = new VornFileSystem(serviceConfig(svc, { repos: [{ name: 'r', changeId }] }));
    await other.writeText(`${R}/seed.txt`, `seed after ${round}`);
    for (const name of await other.readdir(`${R}/k`)) {
      const text = await other.readText(`${R}/k/${name}`);
      assert.match(text, /^body \d+$/, name);
      files += 1;
    }
  }
  assert.ok(files > 0);
});
