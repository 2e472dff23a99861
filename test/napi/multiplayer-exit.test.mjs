// A process that ends while its multiplayer writes run (process.exit, or an
// uncaught exception) ends with its own exit code, never with a signal: the
// module's work stops before the process's exit handlers tear libraries down.
// Each round is a child process that joins one session, keeps several
// writers busy while a yjs peer edits, and ends after a varying delay.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { repoRoot } from './load.mjs';
import { seededService, serviceConfig } from './service.mjs';

const { joinSession } = createRequire(import.meta.url)(path.join(repoRoot, 'examples/multiplayer.js'));

const ROUNDS = 20;
let svc;
let change;
let endedChange;
seededService('acme/quit', ['busy', 'ended'], (s, c) => {
  svc = s;
  change = c.busy;
  endedChange = c.ended;
});

// Joins, starts the writers, says "writing" once the first write resolved,
// then ends the process `delay` ms later as `how` says.
const CHILD = `
const { VornFileSystem } = require(${JSON.stringify(repoRoot)});
const [config, change, how, delay, round] = JSON.parse(process.argv[1]);
(async () => {
  const vfs = new VornFileSystem(config);
  await vfs.editChange('quit', null, change, true);
  let n = 0;
  let first;
  const wrote = new Promise((resolve) => { first = resolve; });
  for (let w = 0; w < 6; w++) {
    (async () => {
      for (;;) {
        await vfs.writeText('/acme/quit/r' + round + '-' + (n++ % 40) + '.txt', 'line ' + n + '\\n'.repeat(n % 200))
          .then(first, () => {});
      }
    })();
  }
  await wrote;
  process.stdout.write('writing\\n');
  setTimeout(() => {
    if (how === 'exit') process.exit(0);
    throw new Error('thrown during writes');
  }, delay);
})().catch((e) => { console.error('child failed:', e); process.exit(3); });
`;

// Joins, subscribes without keeping the subscription, says "subscribed" and
// returns: nothing but the subscription is left to hold the process.
const FORGETFUL_CHILD = `
const { VornFileSystem } = require(${JSON.stringify(repoRoot)});
const [config, change] = JSON.parse(process.argv[1]);
(async () => {
  const vfs = new VornFileSystem(config);
  await vfs.editChange('quit', null, change, true);
  vfs.mpSubscribe('quit', () => {});
  process.stdout.write('subscribed\\n');
})().catch((e) => { console.error('child failed:', e); process.exit(3); });
`;

function runChild(how, delay, round) {
  const args = JSON.stringify([serviceConfig(svc), change, how, delay, round]);
  const child = spawn(process.execPath, ['-e', CHILD, args], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => { stdout += d; });
  child.stderr.on('data', (d) => { stderr += d; });
  return new Promise((resolve) => {
    child.once('exit', (code, signal) => resolve({ code, signal, stdout, stderr }));
  });
}

describe('ending the process during multiplayer writes', () => {
  let peer;
  let stop = false;
  let editing;
  before(async () => {
    peer = await joinSession(serviceConfig(svc), 'acme', 'quit', change);
    let edits = 0;
    editing = (async () => {
      while (!stop) {
        peer.write('peer.txt', `edit ${++edits}\n`);
        await new Promise((resolve) => setTimeout(resolve, 3));
      }
    })();
  });
  after(async () => {
    stop = true;
    await editing;
    await peer?.leave();
  });

  // Delays spread over the first 150 ms of writing, where index rebuilds,
  // uploads and remote passes overlap.
  const delayOf = (round) => (round * 37) % 150;

  test(`process.exit(0) while writes run exits 0, ${ROUNDS} rounds`, async () => {
    for (let round = 0; round < ROUNDS; round++) {
      const r = await runChild('exit', delayOf(round), round);
      assert.equal(r.stdout, 'writing\n', `round ${round}: ${r.stderr}`);
      assert.deepEqual({ code: r.code, signal: r.signal }, { code: 0, signal: null }, `round ${round}: ${r.stderr}`);
    }
  });

  test(`an uncaught exception while writes run exits 1 with its report, ${ROUNDS} rounds`, async () => {
    for (let round = 0; round < ROUNDS; round++) {
      const r = await runChild('throw', delayOf(round), ROUNDS + round);
      assert.equal(r.stdout, 'writing\n', `round ${round}: ${r.stderr}`);
      assert.deepEqual({ code: r.code, signal: r.signal }, { code: 1, signal: null }, `round ${round}: ${r.stderr}`);
      assert.match(r.stderr, /thrown during writes/);
    }
  });
});

describe('a session that ended', () => {
  // Regression: a subscription whose handle was not kept held the process
  // open after the server had ended its session.
  test('a forgotten subscription lets the process exit once its session has ended', async () => {
    const args = JSON.stringify([serviceConfig(svc), endedChange]);
    const child = spawn(process.execPath, ['-e', FORGETFUL_CHILD, args], { stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
    await new Promise((resolve, reject) => {
      child.stdout.on('data', (d) => {
        stdout += d;
        if (stdout.includes('subscribed\n')) resolve();
      });
      exited.then(() => reject(new Error(`child ended before subscribing: ${stderr}`)));
    });
    await svc.control('POST', '/mp/end');
    // Generous: the child ends once the session's end reaches it.
    const timer = setTimeout(() => child.kill('SIGKILL'), 60_000);
    const result = await exited;
    clearTimeout(timer);
    assert.deepEqual(result, { code: 0, signal: null }, stderr);
  });
});
