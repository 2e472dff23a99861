// The module inside its host process: workers, the environment, leftovers on
// disk, process-wide settings, signals and panics. Most cases run a child
// `node`, since what they check (how a process ends, what it leaves behind,
// what it prints) belongs to a whole process.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { describe, test } from 'node:test';

import { config, loadVorn, repoRoot, requireTestAddon } from './load.mjs';
import { serviceConfig, startService } from './service.mjs';
import { TREE } from './tree-fixture.mjs';

const { VornFileSystem } = loadVorn().vorn;
const requirePackage = `require(${JSON.stringify(repoRoot)})`;
const CONFIG = JSON.stringify(config());

// Runs `script` in a child node; core dumps off. Returns status, signal and texts.
function child(script, { env = {}, args = [], cwd, timeout = 120_000 } = {}) {
  const r = spawnSync('/bin/sh', ['-c', 'ulimit -c 0; exec "$0" "$@"', process.execPath, ...args, '-e', script], {
    env: { ...process.env, ...env }, cwd, timeout,
  });
  assert.equal(r.error, undefined, `child did not run: ${r.error}`);
  return { status: r.status, signal: r.signal, stdout: r.stdout.toString(), stderr: r.stderr.toString() };
}

const BANNER = '\n\x1b[1;31mFatal crash \u2014 backtrace:\x1b[0m\n\n';

describe('loading and workers', () => {
  // Regression: the worker's end unmapped the library under the module's
  // threads and signal handlers; the process died by SIGSEGV.
  test('a worker that alone loaded the module and built an instance ends; the process lives on', () => {
    const r = child(`
      const { Worker } = require('node:worker_threads');
      const w = new Worker(${JSON.stringify(`
        const { VornFileSystem } = ${requirePackage};
        new VornFileSystem(${CONFIG});
      `)}, { eval: true });
      w.on('exit', (code) => {
        console.log('worker exit', code);
        // Threads and handlers of the module are still there: give them a moment.
        setTimeout(() => { new Promise((r) => setTimeout(r, 50)).then(() => console.log('alive')); }, 200);
      });`);
    assert.deepEqual(r, { status: 0, signal: null, stdout: 'worker exit 0\nalive\n', stderr: '' });
  });

  test('the class must be called with new, as an ES class', () => {
    const message = "Class constructor VornFileSystem cannot be invoked without 'new'";
    assert.throws(() => VornFileSystem(config()), { name: 'TypeError', message });
    const target = {};
    assert.throws(() => VornFileSystem.call(target, config()), { name: 'TypeError', message });
    assert.throws(() => VornFileSystem.prototype.readdir.call(target, '/'), { code: 'InvalidArg' });
    assert.throws(() => VornFileSystem.prototype.readdir.call(globalThis, '/'), { code: 'InvalidArg' });
    assert.ok(new VornFileSystem(config()) instanceof VornFileSystem);
  });

  test('every method has its name', () => {
    for (const name of Object.getOwnPropertyNames(VornFileSystem.prototype)) {
      assert.equal(VornFileSystem.prototype[name].name, name === 'constructor' ? 'VornFileSystem' : name);
    }
  });

  // Frames are taken when a call is made, whether its body fails there (an
  // argument refused, a name that a warm listing lacks) or later (a cold
  // lookup that waits for the service first).
  test('a rejection shows the frames of the call that started it', async () => {
    const svc = await startService();
    try {
      await svc.fixture(TREE);
      const fs = new VornFileSystem(config());
      const served = new VornFileSystem(serviceConfig(svc));
      const cases = [
        ['a body argument refused', () => fs.utimes('/a', -1, 0), 'InvalidArg'],
        ['a name below the root refused at once', () => fs.stat('/nope'), 'GenericFailure'],
        ['a missing name met after a wait', () => served.stat('/acme/tree/nope'), 'GenericFailure'],
        ['the same name again, warm', () => served.stat('/acme/tree/nope'), 'GenericFailure'],
        ['a listing of a file, warm', () => served.readdirWithFileTypes('/acme/tree/README.md'), 'GenericFailure'],
      ];
      for (const [name, call, code] of cases) {
        async function callerOfTheMethod() {
          return call();
        }
        const error = await callerOfTheMethod().catch((e) => e);
        assert.equal(error.code, code, name);
        const lines = error.stack.split('\n');
        assert.equal(lines[0], `Error: ${error.message}`, name);
        // The case's own arrow function, then its caller.
        assert.match(lines[1], /^ {4}at .*host\.test\.mjs:\d+:\d+\)?$/, name);
        assert.match(lines[2], /^ {4}at callerOfTheMethod \(.*host\.test\.mjs:\d+:\d+\)$/, name);
      }
    } finally {
      await svc.stop();
    }
  });
});

describe('the event loop', () => {
  // Calls share one way back to the JavaScript thread, which holds the event
  // loop only while one is in flight: the process must wait for each round
  // of calls (nothing else keeps it alive here) and end after the last.
  test('calls in flight keep the process alive; once all have settled it ends', async () => {
    const svc = await startService();
    try {
      await svc.fixture(TREE);
      const r = child(`
        const { VornFileSystem } = ${requirePackage};
        const vfs = new VornFileSystem(${JSON.stringify(serviceConfig(svc))});
        vfs.readText('/acme/tree/README.md').then((text) => {
          console.log('first', text.length > 0);
          return Promise.all([vfs.readdir('/acme/tree'), vfs.stat('/acme/tree/nope').catch((e) => e.code)]);
        }).then(([names, code]) => console.log('then', names.length > 0, code));`, { timeout: 60_000 });
      assert.deepEqual(r, { status: 0, signal: null, stdout: 'first true\nthen true GenericFailure\n', stderr: '' });
    } finally {
      await svc.stop();
    }
  });
});

describe('process-wide state', () => {
  test('loading and using the module leaves the environment and the test hooks alone', () => {
    // The shipped addon has no test hooks, whatever the environment says.
    const r = child(`
      const { VornFileSystem } = ${requirePackage};
      new VornFileSystem(${JSON.stringify(config({ vcsUrl: 'http://localhost:1' }))});
      console.log(JSON.stringify([process.env.GRPC_DNS_RESOLVER, process.env.GRPC_SSL_CIPHER_SUITES,
        typeof globalThis.__vornNapiTestHooks]));`, { env: { VORN_NAPI_TEST_HOOKS: '1' } });
    assert.deepEqual(r, { status: 0, signal: null, stdout: '[null,null,"undefined"]\n', stderr: '' });
  });

  test('a resolver the user chose through the environment is kept', () => {
    const r = child(`
      const { VornFileSystem } = ${requirePackage};
      new VornFileSystem(${JSON.stringify(config({ vcsUrl: 'http://localhost:1' }))});
      console.log(process.env.GRPC_DNS_RESOLVER);`, { env: { GRPC_DNS_RESOLVER: 'native' } });
    assert.equal(r.stdout, 'native\n');
  });
});

describe('signals and panics', () => {
  // Regression: with a listener, process.kill printed the crash banner and
  // killed the process.
  test('a signal sent with process.kill reaches a listener set up before the module loaded', () => {
    for (const signal of ['SIGSEGV', 'SIGBUS', 'SIGABRT']) {
      const r = child(`
        process.on('${signal}', (s) => { console.log('heard', s); process.exit(0); });
        ${requirePackage};
        process.kill(process.pid, '${signal}');
        setTimeout(() => console.log('not heard'), 10000);`);
      assert.deepEqual(r, { status: 0, signal: null, stdout: `heard ${signal}\n`, stderr: '' }, signal);
    }
  });

  test('a panicking body rejects with its text and prints the panic report', () => {
    const r = child(`
      ${requireTestAddon};
      globalThis.__vornNapiTestHooks.panic().catch((e) => console.log(e.code, e.message));`);
    assert.equal(r.stdout, 'GenericFailure a broken invariant in a test body\n');
    assert.equal(r.stderr, '\nThe process panicked.\nMessage:  a broken invariant in a test body\n');
    assert.equal(r.status, 0);
  });

  test('a stack overflow on a runtime thread is reported', () => {
    const r = child(`${requireTestAddon}; globalThis.__vornNapiTestHooks.overflowStack();
      setTimeout(() => {}, 30000);`);
    assert.ok(r.stderr.startsWith(BANNER), JSON.stringify(r.stderr.slice(0, 300)));
    assert.match(r.stderr, /recurse/);
    assert.equal(r.signal, 'SIGSEGV');
  });
});

describe('working directories', () => {
  const vornDirs = (dir) => readdirSync(dir).filter((n) => n.startsWith('vornfs-')).sort();

  test('what a process that exited without dropping its instances left is reclaimed by the next', () => {
    const tmp = mkdtempSync(path.join(os.tmpdir(), 'vorn-host-'));
    try {
      const make = `const { VornFileSystem } = ${requirePackage}; const keep = new VornFileSystem(${CONFIG});`;
      const env = { TMPDIR: tmp };
      for (const end of ['process.exit(0)', "throw new Error('uncaught')"]) {
        const first = child(`${make} ${end};`, { env });
        assert.notEqual(vornDirs(tmp).length, 0, `${end}: nothing left to reclaim`);
        assert.equal(first.signal, null);
      }
      // A foreign file inside a leftover keeps that directory (and the file).
      const [leftover] = vornDirs(tmp).filter((n) => n.startsWith('vornfs-wal-'));
      writeFileSync(path.join(tmp, leftover, 'notes.txt'), 'mine');
      // A live process's directories stay.
      const live = child(`${make} console.log(require('node:fs').readdirSync(${JSON.stringify(tmp)})
        .filter((n) => n.startsWith('vornfs-')).length); process.exit(0);`, { env });
      assert.equal(live.stdout, '3\n'); // the foreign-file leftover and this process's two
      const last = child(`${make} console.log('built');`, { env });
      assert.equal(last.stdout, 'built\n');
      assert.deepEqual(vornDirs(tmp), [leftover]);
      assert.deepEqual(readdirSync(path.join(tmp, leftover)).filter((n) => !n.startsWith('chunk_')), ['notes.txt']);
    } finally {
      rmSync(tmp, { recursive: true, force: true });
    }
  });

  test('a disk cache path that is empty or holds a NUL is refused, and nothing is created', () => {
    const cwd = mkdtempSync(path.join(os.tmpdir(), 'vorn-cwd-'));
    try {
      const cases = [
        ['', 'disk_cache.path must not be empty'],
        [path.join(cwd, 'cache\0more'), `disk_cache.path must not contain a NUL character, got "${cwd}/cache\\0more"`],
      ];
      for (const [dir, message] of cases) {
        const r = child(`
          const { VornFileSystem } = ${requirePackage};
          try { new VornFileSystem(${JSON.stringify(config({ cache: { diskCache: { path: dir } } }))}); }
          catch (e) { console.log(e.code, e.message); }`, { cwd });
        assert.equal(r.stdout, `InvalidArg ${message}\n`);
        assert.deepEqual(readdirSync(cwd), []);
      }
      assert.equal(existsSync(path.join(cwd, 'cache')), false);
    } finally {
      rmSync(cwd, { recursive: true, force: true });
    }
  });
});

describe('metadata keys', () => {
  // Regression: keys were read as C strings, so 'k\0z' read the value of 'k'.
  test('a key holding NUL is refused at the call', () => {
    const fs = new VornFileSystem(config());
    for (const meta of [{ 'k\0z': 'a', k: 'b' }, { 'only\0nul': 'v' }]) {
      assert.throws(() => fs.setMetadata('/a', meta), { code: 'InvalidArg', message: /^metadata key ".*\\0.*" contains a NUL character$/ });
    }
  });
});
