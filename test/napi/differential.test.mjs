// One script of operations run on a VornFileSystem over the fake service and
// on a temporary directory through fs.promises: every step ends the same way
// (value or error class), and the two trees end with the same names, kinds,
// contents and link targets.
import assert from 'node:assert/strict';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { loadVorn } from './load.mjs';
import { serviceConfig, startService } from './service.mjs';
import { outcome, snapshot } from './tree-fixture.mjs';

const { VornFileSystem } = loadVorn().vorn;

let svc;
let local;
before(async () => {
  svc = await startService();
  await svc.fixture({ repo: 'acme/diff', files: { 'seed.txt': 'seed\n' } });
  local = await fsp.mkdtemp(path.join(os.tmpdir(), 'vorn-diff-'));
  await fsp.writeFile(path.join(local, 'seed.txt'), 'seed\n');
});
after(async () => {
  await svc?.stop();
  if (local) await fsp.rm(local, { recursive: true, force: true });
});

const flag = (s, k) => (typeof s[k] === 'function' ? s[k]() : s[k]);
const kind = (s) => (flag(s, 'isDirectory') ? 'dir' : flag(s, 'isSymbolicLink') ? 'link' : 'file');

// The same operations on both sides, named by paths relative to the root.
function vornSide(vfs, root) {
  const at = (rel) => (rel ? `${root}/${rel}` : root);
  return {
    write: (p, data) => (typeof data === 'string' ? vfs.writeText(at(p), data) : vfs.writeBytes(at(p), data)),
    append: (p, data) => (typeof data === 'string' ? vfs.appendText(at(p), data) : vfs.appendBytes(at(p), data)),
    mkdir: (p, recursive) => vfs.mkdir(at(p), recursive),
    readdir: async (p) => (await vfs.readdir(at(p))).sort(),
    mv: (a, b) => vfs.mv(at(a), at(b)),
    rm: (p, recursive, force) => vfs.rm(at(p), recursive, force),
    cp: (a, b, recursive) => vfs.cp(at(a), at(b), recursive),
    symlink: (target, p) => vfs.symlink(target, at(p)),
    readlink: (p) => vfs.readlink(at(p)),
    readBytes: (p) => vfs.readBytes(at(p)),
    stat: async (p) => { const s = await vfs.stat(at(p)); return [kind(s), s.size]; },
    lstat: async (p) => vfs.lstat(at(p)),
    lstatKind: async (p) => { const s = await vfs.lstat(at(p)); return [kind(s), s.size]; },
    exists: (p) => vfs.exists(at(p)),
  };
}

function nodeSide(root) {
  const at = (rel) => path.join(root, rel);
  return {
    write: (p, data) => fsp.writeFile(at(p), data),
    append: (p, data) => fsp.appendFile(at(p), data),
    mkdir: async (p, recursive) => { await fsp.mkdir(at(p), { recursive }); },
    readdir: async (p) => (await fsp.readdir(at(p))).sort(),
    mv: (a, b) => fsp.rename(at(a), at(b)),
    rm: (p, recursive, force) => fsp.rm(at(p), { recursive, force }),
    // The module follows a link given as the source and copies links inside
    // a tree as links; the script copies a link only as a single file.
    cp: (a, b, recursive) => fsp.cp(at(a), at(b),
      { recursive, dereference: !recursive, verbatimSymlinks: recursive, errorOnExist: true, force: false }),
    symlink: (target, p) => fsp.symlink(target, at(p)),
    readlink: (p) => fsp.readlink(at(p)),
    readBytes: (p) => fsp.readFile(at(p)),
    stat: async (p) => { const s = await fsp.stat(at(p)); return [kind(s), s.size]; },
    lstat: async (p) => { const s = await fsp.lstat(at(p)); return { isDirectory: s.isDirectory(), isSymbolicLink: s.isSymbolicLink() }; },
    lstatKind: async (p) => { const s = await fsp.lstat(at(p)); return [kind(s), s.size]; },
    exists: (p) => fsp.access(at(p)).then(() => true, () => false),
  };
}

const SCRIPT = [
  ['mkdir', 'a/b/c', true],
  ['mkdir', 'a/b/c', true],
  ['mkdir', 'a', false],
  ['mkdir', 'x/y', false],
  ['write', 'a/b/one.txt', 'one\n'],
  ['append', 'a/b/one.txt', 'and more\n'],
  ['append', 'a/new.txt', 'fresh\n'],
  ['write', 'a/b/c/deep.bin', Buffer.from([0, 1, 2, 253, 254, 255])],
  ['write', 'a/b/empty', Buffer.alloc(0)],
  ['write', 'seed.txt', 'rewritten\n'],
  ['write', 'a/b', 'onto a directory'],
  ['symlink', 'b/one.txt', 'a/one-link'],
  ['symlink', '../nowhere', 'a/dangling'],
  ['readlink', 'a/one-link'],
  ['readlink', 'a/new.txt'],
  ['readlink', 'a/missing'],
  ['stat', 'a/one-link'],
  ['lstatKind', 'a/one-link'],
  ['stat', 'a/dangling'],
  ['lstatKind', 'a/dangling'],
  ['exists', 'a/dangling'],
  ['exists', 'a/b/c'],
  ['readdir', 'a'],
  ['readdir', 'a/b/one.txt'],
  ['cp', 'a/b', 'copy', true],
  ['cp', 'a/b', 'copy2', false],
  ['cp', 'a/b/one.txt', 'a/one-copy.txt', false],
  ['cp', 'a/one-link', 'a/link-copy.txt', false],
  ['mv', 'a/new.txt', 'a/b/c/moved.txt'],
  ['mv', 'a/missing', 'a/z'],
  ['mv', 'a/b/one.txt', 'no/such/dir/one.txt'],
  ['rm', 'a/b', false, false],
  ['rm', 'copy/c', true, false],
  ['rm', 'nothing', false, true],
  ['rm', 'nothing', false, false],
  ['rm', 'a/one-link', false, false],
  ['readdir', 'a'],
  ['readdir', 'copy'],
];

test('a script of operations ends the same on the module and on fs.promises', async () => {
  const vfs = new VornFileSystem(serviceConfig(svc));
  const mine = vornSide(vfs, '/acme/diff');
  const theirs = nodeSide(local);
  for (const [op, ...args] of SCRIPT) {
    const got = await outcome(mine[op](...args));
    const want = await outcome(theirs[op](...args));
    assert.deepEqual(got, want, `${op} ${args.map((a) => JSON.stringify(a)).join(' ')}`);
  }
  assert.deepEqual(await snapshot(mine, ''), await snapshot(theirs, ''));
});
