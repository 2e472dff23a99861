// A session server that stops answering: every call's limit counts from
// its own start, so writes queued behind one another on a half-open link,
// and a leave, each settle within one limit of being made; and a program
// whose session servers are gone for good, with writes left unconfirmed,
// still ends on its own.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';
import { after, describe, test } from 'node:test';

import { startProxy } from '../fake-service/mp-proxy.mjs';
import { loadVorn, repoRoot } from './load.mjs';
import { nextSessionThrough, seededService, serviceConfig } from './service.mjs';

const { VornFileSystem } = loadVorn().vorn;
const { joinSession, until } = createRequire(import.meta.url)(path.join(repoRoot, 'examples/multiplayer.js'));

// A write's limit in a session (README); asserted with a wide margin: a
// second limit added on top would pass it.
const LIMIT_MS = 20_000;
const ROOM = '/acme/outage';
const UNCONFIRMED = /did not confirm whether it was applied/;

let svc;
let changes = {};
let proxy;
seededService('acme/outage', ['queued', 'staggered', 'ordered30', 'ordered45'], (s, c) => {
  svc = s;
  changes = c;
});
after(() => proxy?.close());

async function viaProxy(change) {
  proxy ??= await startProxy(svc.rest_port);
  await nextSessionThrough(svc, 'acme/outage', change, proxy.port);
}

async function attached(change) {
  const vfs = new VornFileSystem(serviceConfig(svc));
  await vfs.editChange('outage', null, change, true);
  await vfs.writeText(`${ROOM}/up.txt`, 'up\n');
  return vfs;
}

// The call's outcome and how long after its own start it settled.
function timed(call) {
  const began = Date.now();
  return call().then((v) => ({ r: 'ok', ms: Date.now() - began, v }), (e) => ({ r: e.message, ms: Date.now() - began }));
}
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Within one limit of its own start, with a wide margin (by default a
// second limit added on top would pass it).
function withinItsLimit(call, what, room = 1.75) {
  assert.ok(call.ms < room * LIMIT_MS, `${what} settled after ${call.ms} ms`);
}

describe('a session server that stops answering', () => {
  // Regression: four writes started together settled at 20, 40, 45.5 and
  // 45.5 s (each waited out the one ahead of it, then a limit of its own),
  // writes started at 0, 1 and 3 s at 20, 39 and 57 s, and a leave behind
  // them took 55 s.
  const cases = [
    { what: 'writes started together, and a leave behind them', change: 'queued', gaps: [0, 0, 0, 0], leave: true },
    { what: 'writes started at 0, 1 and 3 s', change: 'staggered', gaps: [0, 1000, 2000], leave: false },
  ];
  for (const { what, change: name, gaps, leave } of cases) {
    test(`on a half-open link each call settles within its own limit: ${what}`, async () => {
      const change = changes[name];
      await viaProxy(change);
      const vfs = await attached(change);
      try {
        proxy.stall(true);
        const writes = [];
        for (const [i, gap] of gaps.entries()) {
          if (gap > 0) await sleep(gap);
          writes.push(timed(() => vfs.writeText(`${ROOM}/${name}${i}.txt`, `${i}\n`)));
        }
        // Behind the writes, which it waits for.
        await sleep(1000);
        const leaving = leave ? timed(() => vfs.editChange('outage', null, change, false)) : null;
        for (const [i, w] of (await Promise.all(writes)).entries()) {
          assert.match(w.r, UNCONFIRMED, `write ${i}`);
          withinItsLimit(w, `write ${i}`);
        }
        if (leaving) {
          const left = await leaving;
          assert.equal(left.r, 'ok');
          withinItsLimit(left, 'the leave');
        }
      } finally {
        proxy.heal();
        proxy.cut();
        if (!leave) await vfs.editChange('outage', null, change, false);
      }
    });
  }
});

describe('writes made one after another through an outage', () => {
  // Regression: with a write every 4 s through a half-open outage,
  // alternating between files of their own and one shared file, a later
  // write to the shared file resolved while the server, this instance and
  // a fresh one all held an earlier one (30 s); and writes that started
  // while others waited settled up to 13.5 s past their limit (45 s).
  for (const OUTAGE_MS of [30_000, 45_000]) {
    test(`land in the order they were made, each settled within its own limit (${OUTAGE_MS / 1000} s outage)`, async () => {
      const GAP_MS = 4000;
      const change = changes[`ordered${OUTAGE_MS / 1000}`];
      await viaProxy(change);
      const vfs = await attached(change);
      try {
        // Half-open: what this instance sends reaches the server on neither
        // the open connection nor a new one.
        proxy.dropSent(true);
        const outageEnds = sleep(OUTAGE_MS);
        const calls = [];
        for (let i = 0; i < OUTAGE_MS / GAP_MS; i++) {
          if (i > 0) await sleep(GAP_MS);
          const file = i % 2 === 0 ? `own${i}.txt` : 'shared.txt';
          const text = i % 2 === 0 ? `own ${i}\n` : `s${i}\n`;
          calls.push({ file, text, outcome: timed(() => vfs.writeText(`${ROOM}/${file}`, text)) });
        }
        await outageEnds;
        proxy.heal();
        proxy.cut();
        for (const c of calls) c.settled = await c.outcome;
        const seen = calls.map((c) =>
          `${c.text.trim()}: ${c.settled.r === 'ok' ? 'ok' : 'not confirmed'} after ${c.settled.ms} ms`);
        for (const [i, c] of calls.entries()) {
          assert.ok(c.settled.r === 'ok' || UNCONFIRMED.test(c.settled.r), `write ${i}: ${c.settled.r}`);
          // 8 s of room: a write that waited out part of another's limit
          // first (29 to 33.5 s seen) passes it.
          withinItsLimit(c.settled, `${seen.join('; ')}: write ${i}`, 1.4);
        }
        // Every write is in the document, resolved or not: each file ends
        // with the last write made to it, at the server, here and in a fresh
        // instance.
        const last = {};
        for (const c of calls) last[c.file] = c.text;
        const peer = await joinSession(serviceConfig(svc), 'acme', 'outage', change);
        try {
          for (const [file, text] of Object.entries(last)) {
            await until(`${file} at the server to read ${JSON.stringify(text)} (${seen.join('; ')})`,
              () => (peer.read(file) === text ? true : undefined), LIMIT_MS);
          }
        } finally {
          await peer.leave();
        }
        const fresh = await attached(change);
        try {
          for (const [file, text] of Object.entries(last)) {
            assert.equal(await vfs.readText(`${ROOM}/${file}`), text, `${file} here`);
            assert.equal(await fresh.readText(`${ROOM}/${file}`), text, `${file} in a fresh instance`);
          }
        } finally {
          await fresh.editChange('outage', null, change, false);
        }
      } finally {
        proxy.heal();
        proxy.cut();
        await vfs.editChange('outage', null, change, false);
      }
    });
  }
});

// Two instances in one session, one subscribed; the service (session
// server included) stops for good; writes made meanwhile reject as not
// confirmed until the session closes; then the program unsubscribes and
// has nothing left of its own. Prints "left" then.
const GONE_CHILD = `
import { startService, seedChanges, serviceConfig } from ${JSON.stringify(`${repoRoot}/test/napi/service.mjs`)};
import { loadVorn } from ${JSON.stringify(`${repoRoot}/test/napi/load.mjs`)};
const { VornFileSystem } = loadVorn().vorn;
const svc = await startService();
const { gone: change } = await seedChanges(svc, 'acme/gone', ['gone']);
const a = new VornFileSystem(serviceConfig(svc));
const b = new VornFileSystem(serviceConfig(svc));
await a.editChange('gone', null, change, true);
await b.editChange('gone', null, change, true);
const sub = a.mpSubscribe('gone', () => {});
await a.writeText('/acme/gone/first.txt', 'first\\n');
await svc.stop();
const outcome = (p) => p.then(() => 'ok', (e) => e.message);
const writes = [0, 1, 2].map((i) => outcome(a.writeText('/acme/gone/w' + i + '.txt', 'w' + i + '\\n')));
for (const w of writes) if (!/did not confirm whether it was applied/.test(await w)) throw new Error('write: ' + await w);
for (;;) {
  const r = await outcome(a.writeText('/acme/gone/late.txt', 'late\\n'));
  if (r === 'multiplayer session closed') break;
  if (!/did not confirm whether it was applied/.test(r)) throw new Error('late write: ' + r);
}
sub.unsubscribe();
process.stdout.write('left\\n');
`;

describe('session servers gone for good', () => {
  // Regression: with writes left unconfirmed, the process stayed alive
  // with no handle of its own once its sessions had closed.
  test('the program ends on its own once its sessions have closed', async () => {
    const child = spawn(process.execPath, ['--input-type=module', '-e', GONE_CHILD],
      { stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
    // Generous: the session closes about 60 s after its server went, the
    // program ends moments after that.
    const timer = setTimeout(() => child.kill('SIGKILL'), 150_000);
    const result = await exited;
    clearTimeout(timer);
    assert.equal(stdout, 'left\n', stderr);
    assert.deepEqual(result, { code: 0, signal: null }, stderr);
  });
});
