// The crash reporter inside Node: each case runs a child `node` that loads the
// test addon (which installs the reporter, as the real module does at load),
// then crashes or not, and checks the child's standard error and how it died.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const buildDir = path.resolve(repoRoot, process.env.VORN_BUILD_DIR || 'build');
const addonPath = path.join(buildDir, 'vorn_backtrace', 'crash_test_addon.node');

const BANNER = Buffer.from('\n\x1b[1;31mFatal crash \u2014 backtrace:\x1b[0m\n\n', 'utf8');
const ESC = '\x1b';

// A module that reads memory at the index it is given:
// (module (memory 1) (func (export "load") (param i32) (result i32) local.get 0 i32.load))
const WASM_LOAD = `new Uint8Array([0,0x61,0x73,0x6d,1,0,0,0, 1,6,1,0x60,1,0x7f,1,0x7f, 3,2,1,0,
  5,3,1,0,1, 7,8,1,4,0x6c,0x6f,0x61,0x64,0,0, 10,9,1,7,0,0x20,0,0x28,2,0,0x0b])`;

// Runs `body` in a child node that first loads the addon as `addon`. The
// colour variables of this process are not passed on; `env` adds to the rest.
// Core dumps are switched off for the child.
function runChild(body, env = {}) {
  return runScript(`const addon = require(${JSON.stringify(addonPath)});\n${body}`, env);
}

function runScript(script, env = {}) {
  const childEnv = { ...process.env };
  delete childEnv.NO_COLOR;
  delete childEnv.FORCE_COLOR;
  delete childEnv.VORN_BACKTRACE_FULL;
  Object.assign(childEnv, env);
  const result = spawnSync('/bin/sh', ['-c', 'ulimit -c 0; exec "$0" "$@"', process.execPath, '-e', script], {
    env: childEnv,
    timeout: 60_000,
  });
  assert.equal(result.error, undefined, `child did not run: ${result.error}`);
  return { ...result, stderrText: result.stderr.toString('utf8'), stdoutText: result.stdout.toString('utf8') };
}

function assertCrashReport(child, signal) {
  const head = child.stderr.subarray(0, BANNER.length);
  assert.ok(head.equals(BANNER), `stderr does not start with the banner: ${JSON.stringify(child.stderrText)}`);
  const rest = child.stderr.subarray(BANNER.length).toString('utf8');
  assert.match(rest, /BACKTRACE/);
  assert.match(rest, /^ +\d+: \S/m, `no frame lines: ${rest}`);
  assert.equal(child.signal, signal, `child ended with status ${child.status}, signal ${child.signal}`);
  return rest;
}

describe('crash reporter in a Node process', () => {
  before(() => {
    assert.ok(existsSync(addonPath),
      `test addon missing at ${addonPath}: build the crash_test_addon target (VORN_BUILD_DIR selects the build dir)`);
  });

  test('a normal run prints nothing and exits normally', () => {
    const child = runChild('console.log(typeof addon.nullWrite);');
    assert.equal(child.stderrText, '');
    assert.equal(child.stdoutText, 'function\n');
    assert.equal(child.status, 0);
  });

  test('a fatal signal prints the banner and a backtrace, then the child dies of that signal', () => {
    const faults = [
      ['SIGSEGV', 'nullWrite', /write_through_null/],
      ['SIGBUS', 'busError', /read_past_end_of_file/],
      ['SIGILL', 'illegal', /illegal\(/],
      ['SIGFPE', 'divideByZero', /divide_by_zero\(/],
      ['SIGABRT', 'abort', /abort_now\(/],
    ];
    for (const [signal, fn, frame] of faults) {
      const child = runChild(`addon.${fn}(); setTimeout(() => {}, 30000);`);
      const rest = assertCrashReport(child, signal);
      // Not a terminal and no colour variable: no colour after the banner.
      assert.ok(!rest.includes(ESC), `${signal}: colour in ${JSON.stringify(rest)}`);
      assert.match(rest, frame, `${signal}: the faulting call is not in ${rest}`);
    }
  });

  // Regression: process.kill with a listener for the signal printed the
  // banner and killed the process, where plain Node runs the listener.
  test('a signal sent by a process is no crash: it goes to the handler that was there before', () => {
    for (const signal of ['SIGSEGV', 'SIGBUS', 'SIGILL', 'SIGFPE', 'SIGABRT']) {
      // No listener: the default action, without a report.
      const plain = runChild(`process.kill(process.pid, '${signal}'); setTimeout(() => {}, 30000);`);
      assert.equal(plain.stderrText, '', signal);
      assert.equal(plain.signal, signal);
      // A listener set up before the module loads runs, and the process lives on.
      const heard = runScript(`
        process.on('${signal}', (s) => { console.log('heard', s); process.exit(0); });
        require(${JSON.stringify(addonPath)});
        process.kill(process.pid, '${signal}');
        setTimeout(() => { console.log('not heard'); }, 10000);`);
      assert.deepEqual([heard.stderrText, heard.stdoutText, heard.status, heard.signal],
        ['', `heard ${signal}\n`, 0, null], signal);
    }
  });

  test('a stack overflow on a thread that prepared itself is reported', () => {
    const child = runChild('addon.overflowOnThread();');
    const rest = assertCrashReport(child, 'SIGSEGV');
    assert.match(rest, /recurse/);
  });

  test('a native null write is reported with symbolised frames and ends in SIGSEGV', () => {
    const child = runChild('addon.nullWrite();');
    const rest = assertCrashReport(child, 'SIGSEGV');
    assert.match(rest, /\d+: crash_test_addon::\(anonymous namespace\)::write_through_null\(\)\n +at \S*crash_addon\.cpp:\d+\n/);
    assert.match(rest, /\d+: crash_test_addon::\(anonymous namespace\)::null_write\(/);
  });

  test('a native abort is reported and ends in SIGABRT', () => {
    const child = runChild('addon.abort();');
    const rest = assertCrashReport(child, 'SIGABRT');
    assert.match(rest, /\d+: abort\n/);
    assert.match(rest, /\d+: crash_test_addon::\(anonymous namespace\)::abort_now\(/);
  });

  test('the reporter hides its own frames as one marker line unless VORN_BACKTRACE_FULL is y, 1 or on', () => {
    const hidden = assertCrashReport(runChild('addon.nullWrite();'), 'SIGSEGV');
    assert.doesNotMatch(hidden, /vorn::backtrace::/);
    const marker = /^ {6}\.\.\. \d+ frames? of the crash reporter hidden \(VORN_BACKTRACE_FULL=1 shows them\) \.\.\.$/m;
    assert.match(hidden, marker);
    // The crashing frame comes right after the marker.
    assert.match(hidden, /hidden .*\n +\d+: crash_test_addon::\(anonymous namespace\)::write_through_null/);

    for (const value of ['y', '1', 'on']) {
      const full = assertCrashReport(runChild('addon.nullWrite();', { VORN_BACKTRACE_FULL: value }), 'SIGSEGV');
      assert.match(full, /\d+: vorn::backtrace::capture_stack\(/, `VORN_BACKTRACE_FULL=${value}`);
      assert.doesNotMatch(full, marker, `VORN_BACKTRACE_FULL=${value}`);
    }
    const off = assertCrashReport(runChild('addon.nullWrite();', { VORN_BACKTRACE_FULL: 'yes' }), 'SIGSEGV');
    assert.match(off, marker);
  });

  test('colour after the banner follows NO_COLOR, then FORCE_COLOR; the banner keeps its colour', () => {
    const cases = [
      { env: { FORCE_COLOR: '1' }, color: true },
      { env: { FORCE_COLOR: '0' }, color: true }, // set is set, whatever the value
      { env: { NO_COLOR: '1' }, color: false },
      { env: { NO_COLOR: '' }, color: false },
      { env: { NO_COLOR: '1', FORCE_COLOR: '1' }, color: false },
    ];
    for (const { env, color } of cases) {
      const rest = assertCrashReport(runChild('addon.nullWrite();', env), 'SIGSEGV');
      assert.equal(rest.includes(ESC), color, `${JSON.stringify(env)}: ${JSON.stringify(rest)}`);
      if (color) assert.ok(rest.startsWith('\x1b[1;36mBACKTRACE\x1b[0m'), JSON.stringify(rest));
    }
  });

  test('standard error on a terminal gets colour', (t) => {
    if (!existsSync('/usr/bin/script')) {
      t.skip('script(1) is not installed');
      return;
    }
    const script = `require(${JSON.stringify(addonPath)}).nullWrite();`;
    const command = `ulimit -c 0; exec ${JSON.stringify(process.execPath)} -e ${JSON.stringify(script)}`;
    const env = { ...process.env };
    delete env.NO_COLOR;
    delete env.FORCE_COLOR;
    // script(1) gives the child a pseudo-terminal and copies what it prints.
    const result = spawnSync('/usr/bin/script', ['-qec', `sh -c '${command.replaceAll("'", "'\\''")}'`, '/dev/null'], {
      env,
      timeout: 60_000,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const out = result.stdout.toString('utf8');
    assert.ok(out.includes('\x1b[1;31mFatal crash \u2014 backtrace:\x1b[0m'), JSON.stringify(out));
    assert.ok(out.includes('\x1b[1;36mBACKTRACE\x1b[0m'), JSON.stringify(out));
  });

  test('an uncaught C++ exception prints the panic report, then the crash report, and ends in SIGABRT', () => {
    const child = runChild('addon.panic();');
    const panicReport = "\nThe process panicked.\nMessage:  uncaught exception of type 'std::runtime_error': " +
      'invariant broken in the test addon\n';
    assert.ok(child.stderrText.startsWith(panicReport + BANNER.toString('utf8')), JSON.stringify(child.stderrText));
    assert.match(child.stderrText, /\d+: crash_test_addon::\(anonymous namespace\)::escape_noexcept\(\)/);
    assert.equal(child.signal, 'SIGABRT');
    // One backtrace, not two.
    assert.equal(child.stderrText.split('BACKTRACE (most recent call first)').length, 2);
  });

  test('the panic report is coloured under FORCE_COLOR', () => {
    const child = runChild('addon.panic();', { FORCE_COLOR: '1' });
    assert.ok(child.stderrText.startsWith('\n\x1b[1;31mThe process panicked.\x1b[0m\n'), JSON.stringify(child.stderrText));
    assert.equal(child.signal, 'SIGABRT');
  });

  test('WebAssembly out-of-bounds accesses still trap into a catchable error, with no banner', () => {
    // Each access outside the one page faults in a guard region; Node's own
    // handler, which runs before the reporter, turns the fault into the trap.
    const child = runChild(`
      const { load } = new WebAssembly.Instance(new WebAssembly.Module(${WASM_LOAD})).exports;
      for (const index of [65536, 0x7fff0000, -4, 65536]) {
        try { load(index); console.log('no trap'); }
        catch (e) { console.log(e instanceof WebAssembly.RuntimeError, e.message); }
      }
      console.log(load(0));
    `);
    assert.equal(child.stderrText, '');
    assert.equal(child.stdoutText, 'true memory access out of bounds\n'.repeat(4) + '0\n');
    assert.equal(child.status, 0);
  });

  test('on a worker thread, WebAssembly traps still work and a native crash is still reported', () => {
    const inWorker = (code) => `
      const { Worker } = require('node:worker_threads');
      const w = new Worker(${JSON.stringify(`const addon = require(${JSON.stringify(addonPath)});\n`)} + ${JSON.stringify(code)}, { eval: true });
      w.on('error', (e) => { console.log('worker error', e.message); });
    `;
    const trap = runChild(inWorker(`
      const { load } = new WebAssembly.Instance(new WebAssembly.Module(${WASM_LOAD})).exports;
      try { load(0x7fff0000); } catch (e) { console.log(e.message); }
    `));
    assert.equal(trap.stderrText, '');
    assert.equal(trap.stdoutText, 'memory access out of bounds\n');
    assert.equal(trap.status, 0);

    const crash = runChild(inWorker('addon.nullWrite();') + 'setTimeout(() => {}, 30000);');
    const rest = assertCrashReport(crash, 'SIGSEGV');
    assert.match(rest, /write_through_null/);
  });
});
