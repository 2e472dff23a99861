// Calls on a session repository land in the shared document in the order
// they were made, whether or not the program waited for the one before:
// made in one tick on a live link, made seconds apart through a half-open
// outage; and a call queued behind moves and removals on a silent link, or
// behind a metadata write the service does not answer, settles within its
// own limit, not after theirs.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startProxy } from '../fake-service/mp-proxy.mjs';
import { loadVorn, repoRoot } from './load.mjs';
import { nextSessionThrough, seededService, serviceConfig } from './service.mjs';

const { VornFileSystem } = loadVorn().vorn;
const { joinSession, until } = createRequire(import.meta.url)(path.join(repoRoot, 'examples/multiplayer.js'));

// A write's limit in a session (README).
const LIMIT_MS = 20_000;
const ROOM = '/acme/order';
const UNCONFIRMED = /did not confirm whether it was applied/;

let svc;
let changes = {};
let proxy;
seededService('acme/order', ['tick', 'outage10', 'outage45', 'meta'], (s, c) => {
  svc = s;
  changes = c;
});
after(() => proxy?.close());

async function attached(change) {
  const vfs = new VornFileSystem(serviceConfig(svc));
  await vfs.editChange('order', null, change, true);
  return vfs;
}

const outcome = (p) => p.then(() => 'ok', (e) => e.message);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The call's outcome and how long after its own start it settled.
function timed(what, call) {
  const began = Date.now();
  return call().then((v) => ({ what, r: 'ok', ms: Date.now() - began, v }),
    (e) => ({ what, r: e.message, ms: Date.now() - began }));
}

// Waits until the session server (through `peer`) and `vfs` hold exactly
// `files` (undefined: absent), by paths relative to the repository.
async function holds(peer, vfs, files, why) {
  const seen = () => Object.fromEntries(Object.keys(files).map((f) => [f, peer.read(f)]));
  await until(`${why}: the server to hold ${JSON.stringify(files)}`, () => {
    const now = seen();
    return Object.keys(files).every((f) => now[f] === files[f]) ? true : undefined;
  }, 5000).catch((e) => assert.fail(`${e.message}, it holds ${JSON.stringify(seen())}`));
  for (const [file, text] of Object.entries(files)) {
    const here = await vfs.readText(`${ROOM}/${file}`).catch(() => undefined);
    assert.equal(here, text, `${why}: ${file} here`);
  }
}

describe('calls made in one tick on a live link', () => {
  // Regression: all three resolved and the server held x = "new", y = "old"
  // (17 of 20); with rm, x = "new" outlived its removal (17 of 20); with
  // cp, y held "old".
  const cases = [
    {
      what: 'write then move',
      calls: (vfs, d) => [vfs.mv(`${d}/u`, `${d}/u.moved`), vfs.writeText(`${d}/x`, 'new'), vfs.mv(`${d}/x`, `${d}/y`)],
      after: { x: undefined, y: 'new', 'u.moved': 'u' },
    },
    {
      what: 'write then remove',
      calls: (vfs, d) => [vfs.mv(`${d}/u`, `${d}/u.moved`), vfs.writeText(`${d}/x`, 'new'), vfs.rm(`${d}/x`)],
      after: { x: undefined, 'u.moved': 'u' },
    },
    {
      what: 'write then remove, nothing before',
      calls: (vfs, d) => [vfs.writeText(`${d}/x`, 'new'), vfs.rm(`${d}/x`)],
      after: { x: undefined, u: 'u' },
    },
    {
      what: 'write then copy',
      calls: (vfs, d) => [vfs.mv(`${d}/u`, `${d}/u.moved`), vfs.writeText(`${d}/x`, 'new'), vfs.cp(`${d}/x`, `${d}/y`)],
      after: { x: 'new', y: 'new', 'u.moved': 'u' },
    },
    {
      what: 'move then append',
      calls: (vfs, d) => [vfs.mv(`${d}/u`, `${d}/u.moved`), vfs.mv(`${d}/x`, `${d}/y`), vfs.appendText(`${d}/y`, '+')],
      after: { x: undefined, y: 'old+', 'u.moved': 'u' },
    },
    {
      what: 'append then move',
      calls: (vfs, d) => [vfs.mv(`${d}/u`, `${d}/u.moved`), vfs.appendText(`${d}/x`, '+'), vfs.mv(`${d}/x`, `${d}/y`)],
      after: { x: undefined, y: 'old+', 'u.moved': 'u' },
    },
    {
      what: 'write then chmod, then move',
      calls: (vfs, d) => [vfs.writeText(`${d}/x`, 'new'), vfs.chmod(`${d}/x`, 0o755), vfs.mv(`${d}/x`, `${d}/y`)],
      after: { x: undefined, y: 'new' },
    },
  ];
  const ROUNDS = 6;
  let vfs;
  let peer;
  before(async () => {
    vfs = await attached(changes.tick);
    peer = await joinSession(serviceConfig(svc), 'acme', 'order', changes.tick);
  });
  after(async () => {
    await peer?.leave();
    await vfs?.editChange('order', null, changes.tick, false);
  });

  for (const [c, { what, calls, after: files }] of cases.entries()) {
    test(`land in the order they were made: ${what}`, async () => {
      for (let round = 0; round < ROUNDS; round++) {
        const dir = `c${c}r${round}`;
        await vfs.writeText(`${ROOM}/${dir}/u`, 'u');
        await vfs.writeText(`${ROOM}/${dir}/x`, 'old');
        // Made together, none awaited before the next.
        const made = calls(vfs, `${ROOM}/${dir}`).map(outcome);
        assert.deepEqual(await Promise.all(made), made.map(() => 'ok'), `round ${round}`);
        const expected = Object.fromEntries(Object.entries(files).map(([f, t]) => [`${dir}/${f}`, t]));
        await holds(peer, vfs, expected, `round ${round}`);
        if (what.includes('chmod')) assert.equal((await vfs.stat(`${ROOM}/${dir}/y`)).mode & 0o777, 0o755);
      }
    });
  }
});

// A peer joined once the link is back reads what the server holds.
async function serverHolds(change, files, why) {
  const peer = await joinSession(serviceConfig(svc), 'acme', 'order', change);
  try {
    const seen = () => Object.fromEntries(Object.keys(files).map((f) => [f, peer.read(f)]));
    await until(`${why}: the server to hold ${JSON.stringify(files)}`, () => {
      const now = seen();
      return Object.keys(files).every((f) => now[f] === files[f]) ? true : undefined;
    }, LIMIT_MS).catch((e) => assert.fail(`${e.message}, it holds ${JSON.stringify(seen())}`));
  } finally {
    await peer.leave();
  }
}

// Attaches an instance to `change` through the proxy, prepares its files
// (`setup`), then runs `calls(vfs, made)` through a half-open outage of
// `outageMs` (what this instance sends reaches the server on neither the
// open connection nor a new one), each call pushed on `made` (see `timed`).
// Once the link is back each call has resolved, or was not confirmed, within
// its own limit, and the server holds `files`.
async function throughOutage({ change, outageMs, setup, calls, files }) {
  proxy ??= await startProxy(svc.rest_port);
  await nextSessionThrough(svc, 'acme/order', change, proxy.port);
  const vfs = await attached(change);
  const made = [];
  try {
    await setup(vfs);
    proxy.dropSent(true);
    const outageEnds = sleep(outageMs);
    await calls(vfs, made);
    await outageEnds;
    proxy.heal();
    proxy.cut();
    const settled = await Promise.all(made);
    const seen = settled.map((c) => `${c.what}: ${c.r === 'ok' ? 'ok' : c.r} after ${c.ms} ms`).join('; ');
    for (const c of settled) {
      assert.ok(c.r === 'ok' || UNCONFIRMED.test(c.r), `${c.what}: ${seen}`);
      // 8 s of room for a loaded machine; a second limit on top passes it.
      assert.ok(c.ms < 1.4 * LIMIT_MS, `${c.what} past its limit: ${seen}`);
    }
    await serverHolds(change, files, seen);
  } finally {
    proxy.heal();
    proxy.cut();
    await Promise.allSettled(made);
    await vfs.editChange('order', null, change, false);
  }
}

describe('calls made seconds apart through a half-open outage', () => {
  // Regression: a write made at 4 s landed after a move of its file made at
  // 10 s (the new name held "w0"), and a move of a file written 2.5 s
  // before it was refused "path not found".
  test('land in the order they were made, each within its own limit (10 s outage)', async () => {
    const files = { 'w.txt': undefined, 'w2.txt': 'w4' };
    for (let i = 0; i < 10; i++) {
      files[`pre/m${i}.moved`] = `m${i}`;
      files[`pre/m${i}.txt`] = i < 9 ? `again ${i}` : undefined;
    }
    await throughOutage({
      change: changes.outage10,
      outageMs: 10_500,
      setup: async (vfs) => {
        for (let i = 0; i < 10; i++) await vfs.writeText(`${ROOM}/pre/m${i}.txt`, `m${i}`);
      },
      calls: async (vfs, made) => {
        for (let i = 0; i <= 10; i++) {
          if (i > 0) await sleep(1000);
          if (i < 5) made.push(timed(`w${i}`, () => vfs.writeText(`${ROOM}/w.txt`, `w${i}`)));
          if (i < 10) made.push(timed(`mv m${i}`, () => vfs.mv(`${ROOM}/pre/m${i}.txt`, `${ROOM}/pre/m${i}.moved`)));
          // Written again after the move before took its name away.
          if (i > 0 && i < 10) {
            made.push(timed(`new m${i - 1}`, () => vfs.writeText(`${ROOM}/pre/m${i - 1}.txt`, `again ${i - 1}`)));
          }
          if (i === 10) made.push(timed('mv w', () => vfs.mv(`${ROOM}/w.txt`, `${ROOM}/w2.txt`)));
        }
      },
      files,
    });
  });
});

describe('a write queued behind moves and removals on a silent link', () => {
  // Regression: moves and removals waited for the server holding the
  // repository, so writes made right after them settled 22.5 to 35 s after
  // their own start (45 s outage), past the limit their message names.
  test('settles within its own limit (45 s outage)', async () => {
    const OUTAGE_MS = 45_000;
    const GAP_MS = 5000;
    const rounds = OUTAGE_MS / GAP_MS;
    const files = {};
    for (let i = 0; i < rounds; i++) {
      Object.assign(files, { [`a${i}.txt`]: undefined, [`a${i}.moved`]: `a${i}`, [`r${i}/f.txt`]: undefined });
      files[`q${i}.txt`] = `q${i}`;
    }
    await throughOutage({
      change: changes.outage45,
      outageMs: OUTAGE_MS,
      setup: async (vfs) => {
        for (let i = 0; i < rounds; i++) {
          await vfs.writeText(`${ROOM}/a${i}.txt`, `a${i}`);
          await vfs.writeText(`${ROOM}/r${i}/f.txt`, `r${i}`);
        }
      },
      calls: async (vfs, made) => {
        for (let i = 0; i < rounds; i++) {
          if (i > 0) await sleep(GAP_MS);
          made.push(timed(`mv a${i}`, () => vfs.mv(`${ROOM}/a${i}.txt`, `${ROOM}/a${i}.moved`)));
          made.push(timed(`rm r${i}`, () => vfs.rm(`${ROOM}/r${i}`, true)));
          made.push(timed(`write q${i}`, () => vfs.writeText(`${ROOM}/q${i}.txt`, `q${i}`)));
        }
      },
      files,
    });
  });
});

describe('calls made after a metadata write the service does not answer', () => {
  // Regression: a metadata write kept its place while it waited for the
  // service, so the calls made after it waited for its reply (up to the
  // service's bound, past their own limits).
  const SPENT = /the call's time limit was spent before the writes ahead of it in this repository ended/;
  test('a write goes on; the next metadata write is refused within its limit, having done nothing', async () => {
    const vfs = await attached(changes.meta);
    const file = `${ROOM}/meta/m.txt`;
    const made = [];
    try {
      await vfs.writeText(file, 'm');
      // The first one reads slowly, then is not answered (its own bound
      // ends it): the second one's limit ends first.
      await svc.control('POST', '/plan', { method: 'GetXattrs', delay_ms: 5000 });
      await svc.control('POST', '/plan', { method: 'SetXattrs', delay_ms: 600_000 });
      let firstSettled = false;
      const first = timed('first metadata', () => vfs.setMetadata(file, { k: 'first' }));
      first.then(() => { firstSettled = true; });
      const second = timed('second metadata', () => vfs.setMetadata(file, { k: 'second', other: 'x' }));
      const write = timed('write', () => vfs.writeText(`${ROOM}/meta/w.txt`, 'w'));
      made.push(first, second, write);
      // 8 s of room for a loaded machine.
      const guard = (what) => sleep(1.4 * LIMIT_MS).then(() => ({ what, r: 'still waiting' }));
      const wrote = await Promise.race([write, guard('write')]);
      assert.equal(wrote.r, 'ok', 'the write');
      assert.equal(firstSettled, false, 'the write waited for the metadata write before it');
      const refused = await Promise.race([second, guard('second metadata')]);
      assert.match(refused.r, SPENT, 'the second metadata write');
      await svc.control('POST', '/release');
      const firstDone = await first;
      assert.ok(firstDone.r === 'ok' || /did not confirm whether it was applied/.test(firstDone.r), firstDone.r);
      // The refused one sent nothing.
      const meta = await vfs.getMetadata(file);
      assert.notEqual(meta.k, 'second');
      assert.equal(meta.other, undefined);
      assert.equal(await vfs.readText(`${ROOM}/meta/w.txt`), 'w');
      // Its place let go: the next one goes on.
      await vfs.setMetadata(file, { k: 'third' });
      assert.equal((await vfs.getMetadata(file)).k, 'third');
    } finally {
      await svc.control('POST', '/release');
      await svc.control('DELETE', '/plan');
      await Promise.allSettled(made);
      await vfs.editChange('order', null, changes.meta, false);
    }
  });
});
