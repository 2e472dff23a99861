// Inspection methods against the fake service, compared with Node's own
// file system on a checkout of the same tree: listings, kinds, exists,
// stat / lstat, realpath, dangling and looping links.
import assert from 'node:assert/strict';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { loadVorn } from './load.mjs';
import { serviceConfig, startService } from './service.mjs';
import { TREE, checkout, outcome } from './tree-fixture.mjs';

const { VornFileSystem } = loadVorn().vorn;

let svc;
let vfs;
let local;
const ROOT = '/acme/tree';
before(async () => {
  svc = await startService();
  await svc.fixture(TREE);
  vfs = new VornFileSystem(serviceConfig(svc));
  local = await fsp.mkdtemp(path.join(os.tmpdir(), 'vorn-inspect-'));
  await checkout(TREE, local);
});
after(async () => {
  await svc?.stop();
  if (local) await fsp.rm(local, { recursive: true, force: true });
});

const kind = (s) => ['isFile', 'isDirectory', 'isSymbolicLink'].filter((k) => (
  typeof s[k] === 'function' ? s[k]() : s[k]));

// Paths relative to the repository root; '' is the root itself.
const PATHS = [
  '', 'README.md', 'empty.txt', 'bin', 'bin/run.sh', 'data/blob.bin', 'docs', 'docs/guide', 'docs/guide/intro.md',
  'docs/readme-link', 'docs/guide-link', 'docs/guide-link/intro.md', 'dangling', 'loop-a', 'missing',
  'docs/missing/x', 'docs/guide-link/../guide/intro.md',
];
const DIRS = ['', 'bin', 'data', 'docs', 'docs/guide', 'docs/guide-link', 'README.md', 'missing', 'dangling'];

describe('inspection compared with fs.promises on a checkout', () => {
  test('exists, stat and lstat: kinds and failure classes', async () => {
    for (const rel of PATHS) {
      const mine = `${ROOT}/${rel}`.replace(/\/$/, '');
      const theirs = path.join(local, rel);
      assert.equal(await vfs.exists(mine), await fsp.access(theirs).then(() => true, () => false), `exists ${rel}`);
      for (const method of ['stat', 'lstat']) {
        const got = await outcome(vfs[method](mine));
        const want = await outcome(fsp[method](theirs));
        assert.deepEqual(got.error ?? kind(got.value), want.error ?? kind(want.value), `${method} ${rel}`);
      }
    }
  });

  test('readdir and readdirWithFileTypes: the same names and kinds, as sets', async () => {
    for (const rel of DIRS) {
      const mine = `${ROOT}/${rel}`.replace(/\/$/, '');
      const theirs = path.join(local, rel);
      const names = await outcome(vfs.readdir(mine));
      const want = await outcome(fsp.readdir(theirs));
      assert.deepEqual(names.error ?? [...names.value].sort(), want.error ?? [...want.value].sort(), `readdir ${rel}`);
      const typed = await outcome(vfs.readdirWithFileTypes(mine));
      const wantTyped = await outcome(fsp.readdir(theirs, { withFileTypes: true }));
      const entries = (list) => list.map((d) => [d.name, ...kind(d)]).sort();
      assert.deepEqual(typed.error ?? entries(typed.value), wantTyped.error ?? entries(wantTyped.value),
        `readdirWithFileTypes ${rel}`);
    }
  });

  test('realpath expands every link', async () => {
    for (const rel of ['docs/readme-link', 'docs/guide-link/intro.md', 'docs/./guide/../guide-link', 'dangling', 'loop-a']) {
      const got = await outcome(vfs.realpath(`${ROOT}/${rel}`));
      const want = await outcome(fsp.realpath(path.join(local, rel)));
      assert.deepEqual(got.error ?? got.value, want.error ?? `${ROOT}${want.value.slice(local.length)}`, `realpath ${rel}`);
    }
    assert.equal(await vfs.realpath('/'), '/');
  });
});

describe('inspection records and messages', () => {
  test('stat records: permission bits only, sizes, modes by git mode', async () => {
    const cases = [
      ['README.md', 'stat', { isFile: true, isDirectory: false, isSymbolicLink: false, mode: 0o644, size: 7 }],
      ['bin/run.sh', 'stat', { isFile: true, isDirectory: false, isSymbolicLink: false, mode: 0o755, size: 19 }],
      ['docs', 'stat', { isFile: false, isDirectory: true, isSymbolicLink: false, mode: 493 }],
      ['docs/readme-link', 'lstat', { isFile: false, isDirectory: false, isSymbolicLink: true, mode: 0o777,
        size: '../README.md'.length }],
      ['docs/readme-link', 'stat', { isFile: true, isDirectory: false, isSymbolicLink: false, mode: 0o644, size: 7 }],
    ];
    for (const [rel, method, want] of cases) {
      const got = await vfs[method](`${ROOT}/${rel}`);
      assert.deepEqual(Object.keys(got), ['isFile', 'isDirectory', 'isSymbolicLink', 'mode', 'size', 'mtime']);
      for (const [k, v] of Object.entries(want)) assert.equal(got[k], v, `${method} ${rel} ${k}`);
      assert.equal(typeof got.mtime, 'number');
    }
  });

  test('failures name the path as given; exists never rejects', async () => {
    const cases = [
      ['stat', [`${ROOT}/missing`], `path not found: ${ROOT}/missing`],
      ['stat', ['rel/x'], "invalid argument: path must be absolute, got 'rel/x'"],
      ['readdir', [`${ROOT}/README.md`], `path is not a directory: ${ROOT}/README.md`],
      ['readdirWithFileTypes', [`${ROOT}//bin/run.sh/`], `path is not a directory: ${ROOT}//bin/run.sh/`],
      ['stat', [`${ROOT}/loop-a`], `symlink loop resolving ${ROOT}/loop-a`],
      ['link', [`${ROOT}/README.md`, `${ROOT}/hard`], "'hard links' is not supported"],
    ];
    for (const [method, args, message] of cases) {
      await assert.rejects(vfs[method](...args), { code: 'GenericFailure', message });
    }
    assert.equal(await vfs.exists('rel/x'), false);
    assert.equal(await vfs.exists(`${ROOT}/loop-a`), false);
    assert.throws(() => vfs.exists(), { code: 'StringExpected' });
  });

  test('the root and the organisation list what is mounted', async () => {
    assert.deepEqual(await vfs.readdir('/'), ['acme']);
    assert.ok((await vfs.readdir('/acme')).includes('tree'));
    const root = await vfs.stat('/');
    assert.equal(root.isDirectory, true);
  });
});
