// Two instances on one change, one of them with more than one call in
// flight. A and B have read d/ and d/f.txt; B's work resolves first, then A
// makes a call that reads or decides on what B changed, alone or with
// another write of its own in flight beside it ("+tick"). The call is built
// on what the service holds, or refused as modified elsewhere with nothing
// of it at the service; a path another writer made is found, not said to be
// missing.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { loadVorn } from './load.mjs';
import { readOrNull } from './repo-views.mjs';
import { serviceConfig, startService } from './service.mjs';

const { VornFileSystem } = loadVorn().vorn;

let svc;
before(async () => {
  svc = await startService();
});
after(() => svc?.stop());

const R = '/acme/fl';
const ELSEWHERE = /the change was modified elsewhere/;

async function pair() {
  await svc.reset();
  const seeded = await svc.fixture({
    repo: 'acme/fl',
    files: { 'd/f.txt': 'old\n', 'd/g.txt': 'g\n', 'keep.txt': 'k\n' },
    changes: { shared: { from: 'main' } },
  });
  const shared = seeded.changes.shared.reverseHex;
  const open = async () => {
    const fs = new VornFileSystem(serviceConfig(svc));
    await fs.editChange('fl', null, shared);
    return fs;
  };
  const [a, b] = [await open(), await open()];
  for (const fs of [a, b]) {
    assert.deepEqual((await fs.readdir(`${R}/d`)).sort(), ['f.txt', 'g.txt']);
    assert.equal(await fs.readText(`${R}/d/f.txt`), 'old\n');
  }
  // What a new instance finds at `file` ("mode content", null when missing).
  const fresh = async (file) => {
    const fs = await open();
    const text = await readOrNull(fs, R, file);
    if (text === null) return null;
    return `${(await fs.stat(`${R}/${file}`)).mode.toString(8)} ${text}`;
  };
  return { a, b, fresh, open };
}

// A's call, with its own write of another file started just before it when
// `tick`; the call's outcome (the tick resolves either way).
async function run(a, call, tick) {
  const beside = tick ? a.writeText(`${R}/tick.txt`, 'tick\n') : null;
  const [outcome] = await Promise.allSettled([call(a), beside]);
  if (beside) await beside;
  return outcome;
}

// Refused as modified elsewhere, never with another text.
function elsewhere(outcome) {
  assert.equal(outcome.status, 'rejected', 'the call resolved');
  assert.match(outcome.reason.message, ELSEWHERE);
}

const P = (f) => `${R}/${f}`;

const cases = [
  {
    name: 'an append to a file B made A has not seen keeps B\'s bytes',
    b: (b) => b.writeText(P('d/n.txt'), 'B\n'),
    call: (a) => a.appendText(P('d/n.txt'), 'A+\n'),
    check: async (outcome, fresh) => {
      if (outcome.status === 'fulfilled') assert.equal(await fresh('d/n.txt'), '644 B\nA+\n');
      else {
        elsewhere(outcome);
        assert.equal(await fresh('d/n.txt'), '644 B\n');
      }
    },
  },
  {
    name: 'a whole write of a file B made executable, which A has not seen, keeps the bits',
    b: async (b) => { await b.writeText(P('d/n.txt'), 'B\n'); await b.chmod(P('d/n.txt'), 0o755); },
    call: (a) => a.writeText(P('d/n.txt'), 'A\n'),
    check: async (outcome, fresh) => {
      if (outcome.status === 'fulfilled') assert.equal(await fresh('d/n.txt'), '755 A\n');
      else {
        elsewhere(outcome);
        assert.equal(await fresh('d/n.txt'), '755 B\n');
      }
    },
  },
  {
    name: 'a file copied onto itself keeps B\'s rewrite',
    b: (b) => b.writeText(P('d/f.txt'), 'B\n'),
    call: (a) => a.cp(P('d/f.txt'), P('d/f.txt')),
    check: async (outcome, fresh) => {
      if (outcome.status === 'rejected') elsewhere(outcome);
      assert.equal(await fresh('d/f.txt'), '644 B\n');
    },
  },
  {
    name: 'a copy takes the mode B gave its source',
    b: (b) => b.chmod(P('d/f.txt'), 0o755),
    call: (a) => a.cp(P('d/f.txt'), P('d/c.txt')),
    check: async (outcome, fresh) => {
      if (outcome.status === 'fulfilled') assert.equal(await fresh('d/c.txt'), '755 old\n');
      else {
        elsewhere(outcome);
        assert.equal(await fresh('d/c.txt'), null);
      }
      assert.equal(await fresh('d/f.txt'), '755 old\n');
    },
  },
  {
    name: 'a chmod to the mode A still shows undoes B\'s',
    b: (b) => b.chmod(P('d/f.txt'), 0o755),
    call: (a) => a.chmod(P('d/f.txt'), 0o644),
    check: async (outcome, fresh) => {
      if (outcome.status === 'fulfilled') assert.equal(await fresh('d/f.txt'), '644 old\n');
      else {
        elsewhere(outcome);
        assert.equal(await fresh('d/f.txt'), '755 old\n');
      }
    },
  },
  {
    name: 'a copy of a file B rewrote, into a directory the copy makes, is stored only if it copied B\'s bytes',
    b: (b) => b.writeText(P('d/f.txt'), 'B\n'),
    call: (a) => a.cp(P('d/f.txt'), P('n/c.txt')),
    check: async (outcome, fresh) => {
      if (outcome.status === 'fulfilled') assert.equal(await fresh('n/c.txt'), '644 B\n');
      else {
        elsewhere(outcome);
        assert.equal(await fresh('n/c.txt'), null);
      }
    },
  },
  {
    name: 'copies beside this instance\'s own rewrites of their source resolve',
    b: async () => {},
    call: async (a) => {
      for (let i = 0; i < 4; i += 1) {
        await Promise.all([a.writeText(P('d/f.txt'), `A${i}\n`), a.cp(P('d/f.txt'), P(`d/c${i}.txt`))]);
      }
    },
    check: async (outcome, fresh) => {
      assert.equal(outcome.status, 'fulfilled', outcome.reason?.message);
      for (let i = 0; i < 4; i += 1) {
        const was = i === 0 ? 'old\n' : `A${i - 1}\n`;
        assert.ok([`644 ${was}`, `644 A${i}\n`].includes(await fresh(`d/c${i}.txt`)), `c${i}`);
      }
    },
  },
];

// A's copy of d/f.txt onto d/g.txt, stored and then refused (B rewrote the
// source), with A's own write of d/g.txt in flight beside it: a refused
// copy gives back what d/g.txt held just before its own write, so A's
// resolved write stays.
const beside = [
  { op: 'writeText', call: (a) => a.writeText(P('d/g.txt'), 'X\n'), refused: '644 X\n', stored: ['644 X\n', '644 B\n'] },
];
for (const w of beside) {
  cases.push({
    name: `a refused copy keeps a ${w.op} of its destination that resolved meanwhile`,
    b: (b) => b.writeText(P('d/f.txt'), 'B\n'),
    call: async (a) => {
      const [copied, wrote] = await Promise.allSettled([a.cp(P('d/f.txt'), P('d/g.txt')), w.call(a)]);
      assert.equal(wrote.status, 'fulfilled', wrote.reason?.message);
      if (copied.status === 'rejected') throw copied.reason;
    },
    check: async (outcome, fresh) => {
      if (outcome.status === 'fulfilled') assert.ok(w.stored.includes(await fresh('d/g.txt')));
      else {
        elsewhere(outcome);
        assert.equal(await fresh('d/g.txt'), w.refused);
      }
    },
  });
}

// A file B made, which A has not seen: each of A's calls finds it.
const unseen = [
  { op: 'chmod', call: (a) => a.chmod(P('d/n.txt'), 0o755), want: { 'd/n.txt': '755 B\n' } },
  { op: 'mv', call: (a) => a.mv(P('d/n.txt'), P('d/m.txt')), want: { 'd/n.txt': null, 'd/m.txt': '644 B\n' } },
  { op: 'rm', call: (a) => a.rm(P('d/n.txt')), want: { 'd/n.txt': null } },
  { op: 'cp', call: (a) => a.cp(P('d/n.txt'), P('d/c.txt')), want: { 'd/n.txt': '644 B\n', 'd/c.txt': '644 B\n' } },
];
for (const u of unseen) {
  cases.push({
    name: `${u.op} of a file B made that A has not seen goes through`,
    b: (b) => b.writeText(P('d/n.txt'), 'B\n'),
    call: u.call,
    check: async (outcome, fresh) => {
      assert.equal(outcome.status, 'fulfilled', outcome.reason?.message);
      for (const [f, want] of Object.entries(u.want)) assert.equal(await fresh(f), want, f);
    },
  });
}

// A directory A made, which holds nothing yet, lives only in A; B stores a
// file in it. A's move or removal of it takes B's file too.
const localDirs = [
  { op: 'mv', call: (a) => a.mv(P('D1'), P('D2')), want: { 'D1/n.txt': null, 'D2/n.txt': '644 B\n' } },
  { op: 'rm', call: (a) => a.rm(P('D1'), true), want: { 'D1/n.txt': null, 'D2/n.txt': null } },
];
for (const l of localDirs) {
  cases.push({
    name: `${l.op} of a directory made here that B stored a file in`,
    before: (a) => a.mkdir(P('D1')),
    b: (b) => b.writeText(P('D1/n.txt'), 'B\n'),
    call: l.call,
    check: async (outcome, fresh) => {
      if (outcome.status === 'rejected') {
        elsewhere(outcome);
        assert.equal(await fresh('D1/n.txt'), '644 B\n');
        return;
      }
      for (const [f, want] of Object.entries(l.want)) assert.equal(await fresh(f), want, f);
    },
  });
}

describe('a call built on what the service holds, with or without another call of the instance in flight', () => {
  for (const c of cases) {
    for (const tick of [false, true]) {
      test(`${c.name}${tick ? ' (+tick)' : ''}`, async () => {
        const { a, b, fresh } = await pair();
        if (c.before) await c.before(a);
        await c.b(b);
        const outcome = await run(a, c.call, tick);
        await c.check(outcome, fresh);
        if (tick) assert.equal(await fresh('tick.txt'), '644 tick\n');
        assert.equal(await fresh('keep.txt'), '644 k\n');
      });
    }
  }
});

// A's copy decides the destination's bits while A's own write, held at the
// service, is in flight; that write then goes on top of B's work and shows
// it. The copy leaves the source's bits, or is refused with nothing of it
// stored: B's chmod of the destination, or A's own append making it.
async function whileHeld(a, write, copy) {
  const sent = await svc.calls('ApplyOps');
  await svc.plan({ method: 'ApplyOps', delay_ms: 1000 });
  const first = write(a);
  while ((await svc.calls('ApplyOps')) === sent) await new Promise((r) => setTimeout(r, 10));
  const [, outcome] = await Promise.allSettled([first, copy(a)]);
  await first;
  return outcome;
}

test('a copy onto a file B made executable, shown only by A\'s own write in flight, leaves the source\'s bits', async () => {
  const { a, b, fresh } = await pair();
  await b.chmod(P('d/g.txt'), 0o755);
  const outcome = await whileHeld(a, (fs) => fs.writeText(P('tick.txt'), 'tick\n'), (fs) => fs.cp(P('d/f.txt'), P('d/g.txt')));
  if (outcome.status === 'fulfilled') assert.equal(await fresh('d/g.txt'), '644 old\n');
  else {
    elsewhere(outcome);
    assert.equal(await fresh('d/g.txt'), '755 g\n');
  }
});

// The same while C made the destination executable and rewrote the source:
// A's copy is refused, and its take-back leaves the bits C set, which the
// copy set again, not the ones A had read.
test('a refused copy, shown C\'s work only by A\'s own write in flight, leaves the destination\'s bits as C set them', async () => {
  const { a, fresh, open } = await pair();
  await a.chmod(P('d/f.txt'), 0o755);
  const c = await open();
  assert.equal(await c.readText(P('d/f.txt')), 'old\n');
  await c.chmod(P('d/g.txt'), 0o755);
  await c.writeText(P('d/f.txt'), 'C\n');
  const outcome = await whileHeld(a, (fs) => fs.writeText(P('tick.txt'), 'tick\n'), (fs) => fs.cp(P('d/f.txt'), P('d/g.txt')));
  elsewhere(outcome);
  assert.equal(await fresh('d/g.txt'), '755 g\n');
});

test('a copy onto a file the instance\'s own append is making gets the source\'s bits', async () => {
  const { a, fresh } = await pair();
  await a.chmod(P('d/f.txt'), 0o755);
  const outcome = await whileHeld(a, (fs) => fs.appendText(P('d/n.txt'), 'A\n'), (fs) => fs.cp(P('d/f.txt'), P('d/n.txt')));
  assert.equal(outcome.status, 'fulfilled');
  // Made after the append's file, or before it.
  assert.match(await fresh('d/n.txt'), /^755 old\n(A\n)?$/);
});

// Two copies of A in flight between the same two files: one goes first and
// the other copies what it left; neither copies what the other replaced.
test('two copies of one instance crossing between two files never swap them', async () => {
  const { a, fresh } = await pair();
  await a.chmod(P('d/g.txt'), 0o755);
  await Promise.all([a.cp(P('d/f.txt'), P('d/g.txt')), a.cp(P('d/g.txt'), P('d/f.txt'))]);
  const both = [await fresh('d/f.txt'), await fresh('d/g.txt')];
  assert.ok(['644 old\n', '755 g\n'].some((one) => both.every((f) => f === one)), JSON.stringify(both));
});

// A's copy of d/h.txt, which A knows by name only, to `to`, started with
// its reading of the source held at the service: the copy holds its
// source's lock (and its destination's, when a file is there) meanwhile.
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
async function copyWhileReading(a, b, to) {
  await b.writeText(P('d/h.txt'), 'h\n');
  assert.equal((await a.stat(P('d/h.txt'))).mode & 0o777, 0o644);
  await svc.control('POST', '/plan', { method: 'GetBlob', delay_ms: 600000 });
  const copy = a.cp(P('d/h.txt'), P(to));
  for (let i = 0; (await svc.control('GET', '/plans')).pending > 0; i += 1) {
    assert.ok(i < 600, 'the copy never read its source');
    await pause(100);
  }
  return { copy };
}

// The calls' outcomes, or null when one has not settled within a minute
// (the planted hold is released before: nothing else keeps them waiting).
const settleWithin = (calls) => Promise.race([Promise.allSettled(calls), pause(60000).then(() => null)]);

// While the copy reads, a call of the same instance puts a link to the
// copy's own source at its destination. The copy never waits for a lock out
// of order: its source's lock, which it holds, is used again.
const meanwhile = [
  {
    name: 'a link to its own source',
    to: 'd/n.txt',
    change: (a) => a.symlink('h.txt', P('d/n.txt')),
    check: async (a, fresh) => {
      assert.equal(await fresh('d/h.txt'), '644 h\n');
      assert.equal(await a.readlink(P('d/n.txt')), 'h.txt');
    },
  },
  {
    name: 'a link to its own source by an absolute path',
    to: 'n.txt',
    change: (a) => a.symlink(P('d/h.txt'), P('n.txt')),
    check: async (a, fresh) => {
      assert.equal(await fresh('d/h.txt'), '644 h\n');
      assert.equal(await a.readlink(P('n.txt')), P('d/h.txt'));
    },
  },
];
for (const c of meanwhile) {
  test(`a copy whose destination becomes ${c.name} while it reads ends, as a copy onto itself`, async () => {
    const { a, b, fresh } = await pair();
    const { copy } = await copyWhileReading(a, b, c.to);
    await c.change(a);
    await svc.control('POST', '/release');
    const ended = await settleWithin([copy]);
    assert.ok(ended, 'the copy never ended');
    assert.equal(ended[0].status, 'fulfilled', String(ended[0].reason?.message));
    await c.check(a, fresh);
  });
}

// A copy holds its source's lock while it reads it; meanwhile a link of the
// same instance puts an older file at its destination, and a copy of that
// file onto the first copy's source takes the older file's lock, then waits
// for the first copy's. The first copy does not wait for the lock the
// second holds: it lets its own go and starts again, and both end.
test('a copy whose destination a link fills while it reads, and a copy onto its source, both end', async () => {
  const { a, b, fresh } = await pair();
  const { copy: there } = await copyWhileReading(a, b, 'd/n.txt');
  await a.symlink('f.txt', P('d/n.txt'));
  const onto = a.cp(P('d/f.txt'), P('d/h.txt'));
  // Time for the second copy to reach the first copy's source lock.
  await pause(300);
  await svc.control('POST', '/release');
  const ended = await settleWithin([there, onto]);
  assert.ok(ended, 'the two copies waited on each other');
  for (const outcome of ended) assert.equal(outcome.status, 'fulfilled', String(outcome.reason?.message));
  // One after the other: f.txt and h.txt end alike, the link still a link.
  const both = [await fresh('d/f.txt'), await fresh('d/h.txt')];
  assert.ok(['644 old\n', '644 h\n'].some((one) => both.every((f) => f === one)), JSON.stringify(both));
  assert.equal(await a.readlink(P('d/n.txt')), 'f.txt');
});
