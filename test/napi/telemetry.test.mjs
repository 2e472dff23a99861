// The telemetry bridge: events raised inside an instance's method calls reach
// its onLog callback. Instances are built with the test hooks' stub factory;
// `hooks.emit(fs, events)` runs a body inside the instance's span the way a
// method does.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { before, test } from 'node:test';

import { config, loadVorn, requireTestAddon } from './load.mjs';

const { vorn, hooks } = loadVorn({ hooks: true });
before(() => hooks.useStubFactory());

const ev = (level, message = `${level} event`, fields = []) => ({ level, target: 'vorn_core::vorn_ll', message, fields });
const LEVELS = ['trace', 'debug', 'info', 'warn', 'error'];

function instance(logLevel) {
  const records = [];
  const telemetry = logLevel === undefined ? undefined : { logLevel };
  const fs = new vorn.VornFileSystem(config({ telemetry }), (r) => records.push(r));
  return { fs, records };
}

// Waits (bounded) until every record emitted before now has been delivered:
// records of one instance arrive in order, so once a last ERROR sentinel is
// in, everything before it is too. The sentinel is then taken out again.
const SENTINEL = '\u0000settled';
async function settle(...instances) {
  for (const { fs, records } of instances) {
    await hooks.emit(fs, [ev('error', SENTINEL)]);
    const deadline = Date.now() + 10_000;
    while (!records.some((r) => r.message === SENTINEL)) {
      assert.ok(Date.now() < deadline, 'log records were not delivered within 10 s');
      await new Promise((resolve) => setImmediate(resolve));
    }
    records.splice(records.findIndex((r) => r.message === SENTINEL), 1);
  }
}

test('level table', async () => {
  const table = [
    [undefined, ['WARN', 'ERROR']],
    ['debug', ['DEBUG', 'INFO', 'WARN', 'ERROR']],
    ['info', ['INFO', 'WARN', 'ERROR']],
    ['warn', ['WARN', 'ERROR']],
    ['error', ['ERROR']],
    ['trace', ['WARN', 'ERROR']],
    ['INFO', ['WARN', 'ERROR']],
  ];
  for (const [logLevel, expected] of table) {
    const one = instance(logLevel);
    const { fs, records } = one;
    await hooks.emit(fs, LEVELS.map((l) => ev(l)));
    await settle(one);
    assert.deepEqual(records.map((r) => r.level), expected, String(logLevel));
  }
});

test('record shape, property order and field types', async () => {
  const one = instance('debug');
  const { fs, records } = one;
  const before = Date.now();
  await hooks.emit(fs, [ev('info', 'blob read', [
    ['size', 'u64', '42'], ['big', 'u64', '18446744073709551615'], ['edge', 'u64', '9223372036854775807'],
    ['neg', 'i64', '-5'], ['ok', 'bool', true], ['ratio', 'f64', 1], ['repo', 'str', 'site'],
    ['id', 'debug', 'ChangeId([1])'], ['err', 'display', 'path not found: /x'],
  ].slice(0, 4)), ev('warn', '', [['message', 'str', 'from a field'], ['ok', 'bool', false], ['ratio', 'f64', 1],
    ['repo', 'str', 'site']]), ev('error', 'e', [['id', 'debug', 'ChangeId([1])'], ['err', 'display', 'path not found: /x'],
    ['message', 'i64', '7']])]);
  await settle(one);
  assert.equal(records.length, 3);
  const [a, b, c] = records;
  assert.deepEqual(Object.keys(a), ['level', 'target', 'message', 'timestamp', 'fields']);
  assert.equal(a.level, 'INFO');
  assert.equal(a.target, 'vorn_core::vorn_ll');
  assert.equal(a.message, 'blob read');
  assert.ok(a.timestamp >= before - 1 && a.timestamp <= Date.now() + 1);
  assert.deepEqual(Object.keys(a.fields), ['size', 'big', 'edge', 'neg']);
  assert.equal(a.fields.size, 42);
  assert.equal(a.fields.big, '18446744073709551615');
  assert.equal(a.fields.edge, 9223372036854775807);
  assert.equal(a.fields.neg, -5);
  assert.equal(b.message, 'from a field');
  assert.deepEqual(b.fields, { ok: false, ratio: '1.0', repo: 'site' });
  assert.deepEqual(Object.keys(b.fields), ['ok', 'ratio', 'repo']);
  assert.deepEqual(c.fields, { id: 'ChangeId([1])', err: 'path not found: /x', message: 7 });
});

test('two instances are isolated, events outside a span and construction events reach nobody', async () => {
  const one = instance('debug');
  const two = instance('debug');
  await Promise.all([hooks.emit(one.fs, [ev('warn', 'for one')]), hooks.emit(two.fs, [ev('warn', 'for two')]),
    hooks.emitOutside([ev('error', 'nobody')])]);
  await settle(one, two);
  // The stub factory raises a WARN event while building: outside the span.
  assert.deepEqual(one.records.map((r) => r.message), ['for one']);
  assert.deepEqual(two.records.map((r) => r.message), ['for two']);
});

function child(script, args = []) {
  const r = spawnSync(process.execPath, [...args, '-e', script], { timeout: 60_000 });
  return { status: r.status, stdout: r.stdout.toString(), stderr: r.stderr.toString() };
}

const prelude = `
  const vorn = ${requireTestAddon};
  const hooks = globalThis.__vornNapiTestHooks;
  hooks.useStubFactory();
  const cfg = { org: 'o', apiKey: 'k', repos: [] };
  const ev = (m) => [{ level: 'error', target: 't', message: m, fields: [] }];`;

test('after finalisation, events of the instance reach the callback no more', () => {
  const r = child(`${prelude}
    const seen = [];
    let fs = new vorn.VornFileSystem(cfg, (rec) => seen.push(rec.message));
    const token = hooks.holdSpan(fs);
    (async () => {
      await hooks.emitHeld(token, ev('before'));
      for (let i = 0; i < 10000 && seen.length === 0; i++) await new Promise((r) => setTimeout(r, 1));
      const gone = new Promise((resolve) => new FinalizationRegistry(resolve).register(fs, 1));
      fs = null;
      for (let i = 0; i < 50; i++) {
        globalThis.gc();
        const done = await Promise.race([gone.then(() => true), new Promise((r) => setTimeout(() => r(false), 20))]);
        if (done) break;
      }
      await new Promise((r) => setTimeout(r, 50));
      await hooks.emitHeld(token, ev('after'));
      await new Promise((r) => setTimeout(r, 50));
      console.log(JSON.stringify(seen));
    })();`, ['--expose-gc']);
  assert.equal(r.stderr, '');
  assert.deepEqual(JSON.parse(r.stdout), ['before']);
});

test('a throwing log callback becomes an uncaught exception', () => {
  const r = child(`${prelude}
    process.on('uncaughtException', (e) => { console.log('caught:' + e.message); process.exit(0); });
    const fs = new vorn.VornFileSystem(cfg, () => { throw new Error('callback broke'); });
    hooks.emit(fs, ev('x'));`);
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stdout, 'caught:callback broke\n');
});

test('a script that constructs an instance with onLog exits on its own', () => {
  const r = child(`${prelude}
    const fs = new vorn.VornFileSystem(cfg, () => {});
    hooks.emit(fs, ev('x')).then(() => console.log('done'));`);
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stdout, 'done\n');
  assert.equal(r.stderr, '');
});
