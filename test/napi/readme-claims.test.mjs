// What the README tells a newcomer beyond its example: the limits of paths
// and names, writes that make their missing parents, when a .gitignore
// written here takes effect, the global .vornignore replacing the built-in
// rules, utimes kept by this instance only, the REST base taken from
// apiBaseUrl, what the module exports, and a package that loads the module
// through node_modules.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { loadVorn, repoRoot } from './load.mjs';
import { serviceConfig, startService } from './service.mjs';

const { VornFileSystem } = loadVorn().vorn;
const R = '/acme/claims';

let svc;
before(async () => {
  svc = await startService();
  await svc.fixture({ repo: 'acme/claims', files: { 'a.txt': 'a\n', 'g/keep.txt': 'k\n' } });
});
after(() => svc?.stop());

// A new instance at `vfs`'s current change: what the service holds.
async function fresh(vfs) {
  const other = new VornFileSystem(serviceConfig(svc));
  await other.editChange('claims', null, (await vfs.currentChange('claims')).changeId);
  return other;
}

test('a path, a name, a depth or a link target over its limit is refused as "name too long"', async () => {
  const vfs = new VornFileSystem(serviceConfig(svc));
  const long = `${R}/${Array(33).fill('p'.repeat(1000)).join('/')}`;
  const cases = [
    [() => vfs.writeText(`${R}/${'n'.repeat(1025)}`, 'x'), 'name too long: 1025 > 1024'],
    [() => vfs.readText(long), `name too long: ${long.length} > 32768`],
    [() => vfs.mkdir(`${R}/${Array(4096).fill('d').join('/')}`, true), 'name too long: 4096 > 4095'],
    [() => vfs.symlink('t'.repeat(4097), `${R}/long`), 'name too long: 4097 > 4096'],
  ];
  for (const [call, message] of cases) await assert.rejects(call(), { code: 'GenericFailure', message });
});

test('writes make the missing parent directories of their path', async () => {
  const vfs = new VornFileSystem(serviceConfig(svc));
  const writes = [
    ['writeText', `${R}/w/1/f.txt`, (p) => vfs.writeText(p, 'x')],
    ['writeBytes', `${R}/w/2/f.txt`, (p) => vfs.writeBytes(p, Buffer.from('x'))],
    ['appendText', `${R}/w/3/f.txt`, (p) => vfs.appendText(p, 'x')],
    ['appendBytes', `${R}/w/4/f.txt`, (p) => vfs.appendBytes(p, Buffer.from('x'))],
    ['cp', `${R}/w/5/f.txt`, (p) => vfs.cp(`${R}/a.txt`, p)],
  ];
  for (const [label, p, write] of writes) await write(p);
  const other = await fresh(vfs);
  for (const [label, p] of writes) {
    assert.equal((await vfs.stat(path.posix.dirname(p))).isDirectory, true, label);
    assert.equal(await other.readText(p), label === 'cp' ? 'a\n' : 'x', label);
  }
});

test('a .gitignore written through an instance takes effect at its next switch', async () => {
  const vfs = new VornFileSystem(serviceConfig(svc));
  // The directory's rules (none) are read before the file is written.
  assert.deepEqual(await vfs.readdir(`${R}/g`), ['keep.txt']);
  await vfs.writeText(`${R}/g/.gitignore`, '*.tmp\n');
  await vfs.writeText(`${R}/g/before.tmp`, 'b');
  const { changeId } = await vfs.currentChange('claims');
  await vfs.editChange('claims', null, changeId);
  await vfs.writeText(`${R}/g/after.tmp`, 'a');
  assert.equal(await vfs.readText(`${R}/g/after.tmp`), 'a');
  const other = await fresh(vfs);
  assert.equal(await other.readText(`${R}/g/before.tmp`), 'b');
  assert.equal(await other.exists(`${R}/g/after.tmp`), false);
});

test('a .vornignore beside config.toml replaces the built-in rules', async () => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-home-'));
  fs.mkdirSync(path.join(home, '.config/vorn'), { recursive: true });
  fs.writeFileSync(path.join(home, '.config/vorn/config.toml'), '');
  fs.writeFileSync(path.join(home, '.config/vorn/.vornignore'), '*.log\n');
  const saved = process.env.HOME;
  let vfs;
  try {
    process.env.HOME = home;
    vfs = new VornFileSystem(serviceConfig(svc));
  } finally {
    process.env.HOME = saved;
    fs.rmSync(home, { recursive: true });
  }
  // *.swp is a built-in rule, *.log this file's.
  await vfs.writeText(`${R}/v/x.swp`, 'swap');
  await vfs.writeText(`${R}/v/x.log`, 'log');
  const other = await fresh(vfs);
  assert.equal(await other.readText(`${R}/v/x.swp`), 'swap');
  assert.equal(await other.exists(`${R}/v/x.log`), false);
  assert.equal(await vfs.readText(`${R}/v/x.log`), 'log');
});

test('utimes is kept by this instance only: nothing goes to the service', async () => {
  const vfs = new VornFileSystem(serviceConfig(svc));
  const other = await fresh(vfs);
  const file = `${R}/a.txt`;
  const theirs = (await other.stat(file)).mtime;
  await vfs.stat(file);
  const before = (await svc.log()).length;
  await vfs.utimes(file, 0, 1.5e12);
  assert.equal((await vfs.stat(file)).mtime, 1.5e12);
  // Reads may go on in the background; nothing is written.
  const writes = ['ApplyOps', 'SnapshotChange', 'SetXattrs', 'ClearXattrs', 'UpdateChangeMetadata', 'CreateChange'];
  assert.deepEqual((await svc.log()).slice(before).map((c) => c.method).filter((m) => writes.includes(m)), []);
  assert.equal((await other.stat(file)).mtime, theirs);
  assert.notEqual((await (await fresh(vfs)).stat(file)).mtime, 1.5e12);
});

test('apiBaseUrl: a trailing "/v1" is dropped, a trailing "/v1/" is kept', async () => {
  const paths = [];
  const server = http.createServer((req, res) => {
    paths.push(req.url.split('?')[0]);
    res.writeHead(404, { 'content-type': 'application/json' });
    res.end('{"error":{"code":"not_found","message":"no"}}');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  try {
    for (const [given, want] of [[`${base}/v1`, '/v1/'], [base, '/v1/'], [`${base}/v1/`, '/v1//v1/'], [`${base}/api/`, '/api//v1/']]) {
      paths.length = 0;
      const vfs = new VornFileSystem(serviceConfig(svc, { apiBaseUrl: given }));
      await vfs.readdir('/acme').catch(() => {});
      assert.ok(paths.length > 0, given);
      for (const p of paths) assert.ok(p.startsWith(want) && !p.startsWith(`${want}v1/`), `${given}: ${p}`);
    }
  } finally {
    await new Promise((resolve) => server.close(resolve));
  }
});

test('the module exports VornFileSystem, MpSubscription (made only by mpSubscribe) and RwMode', () => {
  const exported = loadVorn().vorn;
  assert.deepEqual(Object.keys(exported).sort(), ['MpSubscription', 'RwMode', 'VornFileSystem']);
  assert.equal(typeof exported.MpSubscription, 'function');
  assert.throws(() => new exported.MpSubscription(), /can not new it/);
});

test('another package loads the built module as require("vorn") through node_modules', () => {
  const pkg = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-user-'));
  try {
    fs.mkdirSync(path.join(pkg, 'node_modules'));
    // What `npm install <path of this checkout>` makes: a link to the checkout.
    fs.symlinkSync(repoRoot, path.join(pkg, 'node_modules/vorn'));
    fs.writeFileSync(path.join(pkg, 'use.js'),
      "const { VornFileSystem, RwMode } = require('vorn'); console.log(typeof VornFileSystem, RwMode.Ro);\n");
    const run = spawnSync(process.execPath, ['use.js'], { cwd: pkg, encoding: 'utf8' });
    assert.equal(run.stderr, '');
    assert.equal(run.stdout, 'function ro\n');
  } finally {
    fs.rmSync(pkg, { recursive: true });
  }
});
