// A service that stops answering (its process stopped, its connections
// open): queued writes of every kind, a metadata write and a cold read all
// settle within
// one call's limit of being made, saying the service did not answer; once it
// goes on, the next write resolves, and what the write in flight at the stop
// reported is what the service holds.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { loadVorn } from './load.mjs';
import { seedChanges, serviceConfig, startService } from './service.mjs';

const { VornFileSystem } = loadVorn().vorn;

// One call's limit on a silent service; asserted with twice the margin.
const LIMIT_MS = 20_000;
const QUEUED = 5;

let svc;
let change;
before(async () => {
  // A service of this file's own: it is stopped.
  svc = await startService();
  ({ quiet: change } = await seedChanges(svc, 'acme/quiet', ['quiet']));
});
after(() => svc?.stop());

const R = '/acme/quiet';

async function onChange() {
  const fs = new VornFileSystem(serviceConfig(svc));
  await fs.editChange('quiet', null, change);
  return fs;
}

// The call's outcome and how long after `began` it settled.
async function timed(began, promise) {
  try {
    const value = await promise;
    return { ok: true, value, ms: Date.now() - began };
  } catch (error) {
    return { ok: false, error, ms: Date.now() - began };
  }
}

describe('a silent service', () => {
  test('every call settles within its limit; the next write after it goes on resolves', { timeout: 6 * LIMIT_MS }, async () => {
    const fs = await onChange();
    await fs.writeText(`${R}/warm.txt`, 'warm\n');
    await fs.writeText(`${R}/gone.txt`, 'gone\n');
    await fs.writeText(`${R}/from.txt`, 'from\n');
    // What cp reads is read before: its limit here is the write's.
    assert.equal(await fs.readText(`${R}/warm.txt`), 'warm\n');

    svc.freeze();
    let outcomes;
    try {
      const began = Date.now();
      const writes = [];
      for (let i = 0; i < QUEUED; i += 1) writes.push(timed(began, fs.writeText(`${R}/q${i}.txt`, `q${i}\n`)));
      const meta = timed(began, fs.setMetadata(`${R}/warm.txt`, { k: 'v' }));
      // Moves and removals wait for every write before them to end: their
      // limit still counts from when they were called.
      const others = [
        ['rm', timed(began, fs.rm(`${R}/gone.txt`))],
        ['mv', timed(began, fs.mv(`${R}/from.txt`, `${R}/to.txt`))],
        ['chmod', timed(began, fs.chmod(`${R}/warm.txt`, 0o755))],
        ['symlink', timed(began, fs.symlink('warm.txt', `${R}/link`))],
        ['cp', timed(began, fs.cp(`${R}/warm.txt`, `${R}/copy.txt`))],
      ];
      // Never read before: its content must come from the service.
      const read = timed(began, fs.readText(`${R}/a.txt`));
      outcomes = { writes: await Promise.all(writes), meta: await meta, read: await read, others: [] };
      for (const [name, o] of others) outcomes.others.push([name, await o]);
    } finally {
      svc.thaw();
    }

    const calls = [
      ...outcomes.writes.map((o, i) => [`write q${i}`, o]),
      ['setMetadata', outcomes.meta],
      ['read', outcomes.read],
      ...outcomes.others,
    ];
    for (const [name, o] of calls) {
      assert.ok(o.ms < 2 * LIMIT_MS, `${name} settled after ${o.ms} ms: ${o.error?.message}`);
      if (!o.ok) assert.doesNotMatch(o.error.message, /internal vorn bug|posix errno/);
    }
    for (const w of outcomes.writes) {
      if (!w.ok) assert.match(w.error.message, /no answer from the VCS service to \w+/);
    }
    assert.equal(outcomes.meta.ok, false);
    // Its own reading found the silence, or it got its turn after rm or mv
    // (which go alone, in whatever order the calls arrive) and found the
    // write before it unsettled.
    assert.match(outcomes.meta.error.message,
      /^set_xattrs on .*no answer from the VCS service to \w+|no answer from the VCS service to \w+.*this write was not sent/);
    assert.equal(outcomes.read.ok, false);
    assert.match(outcomes.read.error.message, /VCS service/);

    // The service answers again: the next write goes through at once.
    await fs.writeText(`${R}/after.txt`, 'after\n');

    // Each queued write is stored exactly when its call resolved.
    const fresh = await onChange();
    assert.equal(await fresh.readText(`${R}/after.txt`), 'after\n');
    for (let i = 0; i < QUEUED; i += 1) {
      const path = `${R}/q${i}.txt`;
      assert.equal(await fresh.exists(path), outcomes.writes[i].ok, `${path}: ${outcomes.writes[i].error?.message}`);
    }
    const other = Object.fromEntries(outcomes.others);
    const held = { 'gone.txt': !other.rm.ok, 'from.txt': !other.mv.ok, 'to.txt': other.mv.ok, 'copy.txt': other.cp.ok };
    for (const [name, expected] of Object.entries(held))
      assert.equal(await fresh.exists(`${R}/${name}`), expected, `${name} after ${JSON.stringify(outcomes.others.map(([n, o]) => [n, o.ok, o.error?.message]))}`);
    assert.equal(await fresh.lstat(`${R}/link`).then(() => true, () => false), other.symlink.ok);
  });
});

describe('a write after a read found the service silent', () => {
  test('sends nothing, and rejects as having had no effect', { timeout: 6 * LIMIT_MS }, async () => {
    const fs = await onChange();
    await fs.writeText(`${R}/warm2.txt`, 'warm\n');
    svc.freeze();
    let read;
    let write;
    try {
      // Never read before: its content must come from the service.
      read = await timed(Date.now(), fs.readText(`${R}/a.txt`));
      write = await timed(Date.now(), fs.writeText(`${R}/sent-nothing.txt`, 'x\n'));
    } finally {
      svc.thaw();
    }
    assert.equal(read.ok, false);
    assert.match(read.error.message, /VCS service's GetBlob stream sent nothing/);
    assert.equal(write.ok, false);
    // The silence began before the write: the write asks on its own, and
    // sends its ops only once the service answers.
    assert.match(write.error.message, /no answer from the VCS service to GetChange within 20s.*this write was not sent/);
    assert.doesNotMatch(write.error.message, /did not confirm|taken back/);
    // Nothing to take back: the next write goes out at once, and the file
    // was never made.
    await fs.writeText(`${R}/after2.txt`, 'after\n');
    const fresh = await onChange();
    assert.equal(await fresh.exists(`${R}/sent-nothing.txt`), false);
    assert.equal(await fresh.readText(`${R}/after2.txt`), 'after\n');
  });
});

// Every reply this late, each well inside an attempt's 20 s: the take-back
// of the write the silence met, which the next write waits for, costs about
// what a write costs, so the writes after the return land.
const LATE_MS = [1500, 4000];
const SLOW_WRITES = 3;

describe('a service that comes back slowly after a silence', () => {
  for (const late of LATE_MS) {
    test(`gets the next writes, and the write left to take back is taken back (${late} ms late)`, { timeout: 16 * LIMIT_MS }, async () => {
      const fs = await onChange();
      const name = (what) => `${R}/slow-${late}-${what}.txt`;
      await fs.writeText(name('lost'), 'before\n');
      svc.freeze();
      let lost;
      try {
        lost = await timed(Date.now(), fs.writeText(name('lost'), 'lost\n'));
      } finally {
        svc.thaw();
      }
      assert.equal(lost.ok, false);
      assert.match(lost.error.message, /no answer from the VCS service/);
      // From now on every call is answered that late.
      await svc.control('POST', '/late', { delay_ms: late });
      try {
        for (let i = 0; i < SLOW_WRITES; i += 1) {
          const w = await timed(Date.now(), fs.writeText(name(i), `slow ${i}\n`));
          assert.equal(w.ok, true, `write ${i}: ${w.error?.message}`);
        }
      } finally {
        await svc.control('DELETE', '/late');
      }
      const fresh = await onChange();
      for (let i = 0; i < SLOW_WRITES; i += 1) assert.equal(await fresh.readText(name(i)), `slow ${i}\n`);
      // Whatever the silent write left was taken back before the next one.
      assert.equal(await fresh.readText(name('lost')), 'before\n');
    });
  }
});
