// A program that ends on its own while a write it was told "will be taken
// back" is still pending: the module holds the event loop open until the
// take-back is done, or until the service has stayed silent for one more
// call's limit (then a WARN record names the write and the process ends).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import readline from 'node:readline';
import { after, before, describe, test } from 'node:test';

import { loadVorn, repoRoot } from './load.mjs';
import { seedChanges, serviceConfig, startService } from './service.mjs';

const { VornFileSystem } = loadVorn().vorn;

let svc;
let shared;
before(async () => {
  svc = await startService();
  ({ shared } = await seedChanges(svc, 'acme/ends', ['shared']));
});
after(() => svc?.stop());

const R = '/acme/ends';
const KEY = 'sk-ending-child';
const SILENCE = { code: 4, message: 'no answer from the VCS service to the call within 20s' };

// Writes f.txt, says "ready", waits for a line, writes f.txt again (its
// replies lost: it rejects, to be taken back), says "rejected" and returns:
// nothing of the program keeps the process alive after that. With `drop`, it
// lets go of the instance first and says "collected" once the garbage
// collector took it (run with --expose-gc).
const CHILD = `
const { VornFileSystem } = require(${JSON.stringify(repoRoot)});
const [config, change, file, drop] = JSON.parse(process.argv[1]);
globalThis.collected = new FinalizationRegistry(() => process.stdout.write('collected\\n'));
(async () => {
  let vfs = new VornFileSystem(config, (r) => process.stdout.write('log ' + JSON.stringify(r) + '\\n'));
  globalThis.collected.register(vfs, 0);
  await vfs.editChange('ends', null, change);
  await vfs.writeText(file, 'base\\n');
  process.stdout.write('ready\\n');
  await new Promise((resolve) => process.stdin.once('data', resolve));
  process.stdin.destroy();
  await vfs.writeText(file, 'A\\n').then(
    () => process.stdout.write('resolved\\n'),
    (e) => process.stdout.write('rejected ' + JSON.stringify(e.message) + '\\n'));
  if (!drop) return;
  vfs = null;
  for (let i = 0; i < 5; i++) {
    await new Promise((resolve) => setTimeout(resolve, 50));
    gc();
  }
})().catch((e) => { console.error('child failed:', e); process.exit(3); });
`;

function startChild(file, { drop = false } = {}) {
  const config = serviceConfig(svc, { apiKey: KEY, telemetry: { logLevel: 'warn' } });
  const child = spawn(process.execPath, ['--expose-gc', '-e', CHILD, JSON.stringify([config, shared, file, drop])],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  const waiters = [];
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    lines.push(line);
    for (const w of waiters.splice(0)) w();
  });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const seen = async (prefix) => {
    for (;;) {
      const line = lines.find((l) => l.startsWith(prefix));
      if (line) return line;
      await new Promise((resolve) => waiters.push(resolve));
    }
  };
  return { child, lines, exited, seen };
}

async function atService(file) {
  const fs = new VornFileSystem(serviceConfig(svc));
  await fs.editChange('ends', null, shared);
  // A snapshot of the change first: whatever the service holds shows.
  await fs.writeText(`${R}/settle-${Math.random()}.txt`, 'x');
  const fresh = new VornFileSystem(serviceConfig(svc));
  await fresh.editChange('ends', null, shared);
  return fresh.readText(`${R}/${file}`);
}

describe('a process that ends with a take-back pending', () => {
  test('stays alive until the take-back is done, then ends', { timeout: 120_000 }, async () => {
    const c = startChild(`${R}/f.txt`);
    await c.seen('ready');
    await svc.control('POST', '/lose', { key: KEY, ...SILENCE });
    c.child.stdin.write('go\n');
    const rejected = await c.seen('rejected');
    assert.match(rejected, /will be taken back/);
    let ended = false;
    c.exited.then(() => { ended = true; });
    // Still alive while the service keeps losing its replies.
    await new Promise((resolve) => setTimeout(resolve, 1000));
    assert.equal(ended, false, 'the process ended with its take-back pending');
    await svc.control('DELETE', '/lose');
    assert.deepEqual(await c.exited, { code: 0, signal: null });
    assert.equal(await atService('f.txt'), 'base\n');
  });

  test('a collected instance still takes its write back, then the process ends', { timeout: 120_000 }, async () => {
    const c = startChild(`${R}/h.txt`, { drop: true });
    await c.seen('ready');
    await svc.control('POST', '/lose', { key: KEY, ...SILENCE });
    let ended = false;
    try {
      c.child.stdin.write('go\n');
      assert.match(await c.seen('rejected'), /will be taken back/);
      c.exited.then(() => { ended = true; });
      await Promise.race([c.seen('collected'), c.exited]);
      await new Promise((resolve) => setTimeout(resolve, 1000));
    } finally {
      await svc.control('DELETE', '/lose');
    }
    assert.equal(ended, false, 'the process ended with its take-back pending');
    assert.ok(c.lines.includes('collected'), c.lines.join('\n'));
    assert.deepEqual(await c.exited, { code: 0, signal: null });
    assert.equal(await atService('h.txt'), 'base\n');
  });

  // What the service does from the failed write on, and what the WARN says.
  const GIVE_UPS = [
    ['stays silent', SILENCE, /the service stayed silent/],
    ['only cuts its connections', { code: 14, message: 'Connection reset by peer' }, /the service could not be reached/],
  ];
  GIVE_UPS.forEach(([what, lose, warning], i) => {
    test(`ends once the service ${what} for one more limit, naming the write`, { timeout: 180_000 }, async () => {
      const file = `g${i}.txt`;
      const c = startChild(`${R}/${file}`);
      await c.seen('ready');
      await svc.control('POST', '/lose', { key: KEY, ...lose });
      try {
        c.child.stdin.write('go\n');
        assert.match(await c.seen('rejected'), /will be taken back/);
        assert.deepEqual(await c.exited, { code: 0, signal: null });
      } finally {
        await svc.control('DELETE', '/lose');
      }
      const warned = c.lines.filter((l) => l.startsWith('log ') && l.includes('WARN') && l.includes(`ends/${file}`)
        && l.includes('process may end'));
      assert.ok(warned.length > 0, c.lines.join('\n'));
      assert.match(warned[0], warning);
      assert.doesNotMatch(warned.join('\n'), /refused/);
    });
  });
});
