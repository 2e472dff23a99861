// Module load: exports, the class surface, receivers and argument kinds.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { test } from 'node:test';
import { Worker } from 'node:worker_threads';

import { loadVorn, repoRoot } from './load.mjs';

const { vorn } = loadVorn();
const { VornFileSystem, MpSubscription, RwMode } = vorn;

const METHODS = [
  'appendBytes', 'appendText', 'chmod', 'clearMetadata', 'cp', 'createBookmark', 'currentChange', 'editChange',
  'exists', 'getAllPaths', 'getMetadata', 'link', 'listBookmarks', 'listChanges', 'lstat', 'mkdir', 'moveBookmark',
  'mpPeerCount', 'mpSubscribe', 'mv', 'newChange', 'readBytes', 'readText', 'readdir', 'readdirWithFileTypes',
  'readlink', 'realpath', 'resolvePath', 'rm', 'setMetadata', 'stat', 'symlink', 'utimes', 'writeBytes', 'writeText',
];

test('exports exactly the two classes and RwMode', () => {
  assert.deepEqual(Reflect.ownKeys(vorn).sort(), ['MpSubscription', 'RwMode', 'VornFileSystem']);
  assert.deepEqual(RwMode, { Ro: 'ro', Rw: 'rw' });
  assert.equal(Object.getPrototypeOf(RwMode), Object.prototype);
  assert.equal(typeof VornFileSystem, 'function');
});

test('the prototype holds the 35 methods in byte-wise order, writable, enumerable, configurable', () => {
  const proto = VornFileSystem.prototype;
  assert.deepEqual(Object.getOwnPropertyNames(proto), ['constructor', ...METHODS]);
  for (const name of METHODS) {
    const d = Object.getOwnPropertyDescriptor(proto, name);
    assert.equal(typeof d.value, 'function', name);
    assert.deepEqual([d.writable, d.enumerable, d.configurable], [true, true, true], name);
    assert.equal(Object.hasOwn(VornFileSystem, name), false, `${name} is static`);
  }
  assert.ok('readBytes' in proto && 'readText' in proto && 'readdir' in proto);
  assert.deepEqual(Object.getOwnPropertyNames(MpSubscription.prototype), ['constructor', 'unsubscribe']);
});

test('MpSubscription cannot be constructed from JavaScript', () => {
  assert.throws(() => new MpSubscription(), (e) => {
    assert.equal(e.message, 'Class contains no `constructor`, can not new it!');
    assert.equal(e.code, undefined);
    return true;
  });
});

test('a foreign receiver throws InvalidArg at the call', () => {
  const foreign = [{}, Object.create(MpSubscription.prototype), Object.create(VornFileSystem.prototype)];
  for (const receiver of foreign) {
    for (const name of METHODS) {
      assert.throws(() => VornFileSystem.prototype[name].call(receiver, '/a', '/b'), {
        code: 'InvalidArg',
        message: 'Failed to unwrap exclusive reference of `VornFileSystem` type from napi value',
      }, name);
    }
  }
  assert.throws(() => MpSubscription.prototype.unsubscribe.call({}), {
    code: 'InvalidArg',
    message: 'Failed to unwrap exclusive reference of `MpSubscription` type from napi value',
  });
});

test('the module loads in two worker threads at once', async () => {
  const code = `
    const { parentPort } = require('node:worker_threads');
    const v = require(${JSON.stringify(repoRoot)});
    let failure;
    try {
      new v.VornFileSystem({ org: 'o', apiKey: 'k', repos: [], apiBaseUrl: 'http://127.0.0.1:9/v1', vcsUrl: 'http://127.0.0.1:9' });
    } catch (e) { failure = e.message; }
    parentPort.postMessage({ keys: Object.keys(v).sort(), mode: v.RwMode.Ro, failure });`;
  const run = () => new Promise((resolve, reject) => {
    const w = new Worker(code, { eval: true });
    w.once('message', resolve);
    w.once('error', reject);
  });
  const results = await Promise.all([run(), run()]);
  for (const r of results) {
    assert.deepEqual(r.keys, ['MpSubscription', 'RwMode', 'VornFileSystem']);
    assert.equal(r.mode, 'ro');
    assert.equal(r.failure, undefined);
  }
});

test('a worker that ends with thousands of calls still starting or running ends cleanly', async () => {
  const code = `
    const { parentPort } = require('node:worker_threads');
    const v = require(${JSON.stringify(repoRoot)});
    const fs = new v.VornFileSystem({ org: 'o', apiKey: 'k', repos: [], apiBaseUrl: 'http://127.0.0.1:9/v1', vcsUrl: 'http://127.0.0.1:9' });
    for (let i = 0; i < 5000; i++) fs.exists('/o/r/f' + i);
    parentPort.postMessage('started');`;
  for (let round = 0; round < 3; round++) {
    const w = new Worker(code, { eval: true });
    await new Promise((resolve, reject) => {
      w.once('message', resolve);
      w.once('error', reject);
    });
    assert.equal(await w.terminate(), 1);
  }
});

test('a script that only requires the module exits 0 with empty stderr', () => {
  const child = spawnSync(process.execPath, ['-e', `require(${JSON.stringify(repoRoot)})`], { timeout: 60_000 });
  assert.equal(child.status, 0);
  assert.equal(child.stderr.toString(), '');
});
