// Operations run on a VornFileSystem over the fake service and on a
// temporary directory through fs.promises (fixed scripts, then seeded
// random steps over names that include ignored ones and empty directories):
// every step ends the same way (value or error class), the two trees end
// with the same names, kinds, contents, link targets and execute bits, and
// a fresh instance over the same change shows everything but local-only
// content.
import assert from 'node:assert/strict';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { loadVorn } from './load.mjs';
import { rng } from '../seeded.mjs';
import { serviceConfig, startService } from './service.mjs';
import { checkout, errorClass, snapshot } from './tree-fixture.mjs';

const { VornFileSystem } = loadVorn().vorn;

let svc;
let local;
before(async () => {
  svc = await startService();
  await svc.fixture({ repo: 'acme/diff', files: { 'seed.txt': 'seed\n' } });
  await svc.fixture({ repo: 'acme/rand', files: RAND_FILES });
  await svc.fixture({ repo: 'acme/across', files: ACROSS_FILES });
  local = await fsp.mkdtemp(path.join(os.tmpdir(), 'vorn-diff-'));
  await fsp.writeFile(path.join(local, 'seed.txt'), 'seed\n');
});

const IGNORE_RULES = '*~\n';
// Committed: an ignored file, a link and an executable file among tracked ones.
const RAND_FILES = {
  '.gitignore': IGNORE_RULES,
  'k~': 'committed\n',
  'm/n.txt': 'n\n',
  l: { symlink: 'm/n.txt' },
  'x.sh': { text: '#!/bin/sh\n', executable: true },
};

// The module's messages that Node gives as codes this file's fixture does not know.
function classOf(e) {
  const extra = [
    [/^invalid argument: cannot move a directory into itself$/, 'EINVAL'],
    [/^path is not empty: /, 'ENOTEMPTY'],
    [/^name too long: /, 'ENAMETOOLONG'],
  ];
  for (const [pattern, kind] of extra) if (!e.code?.startsWith('E') && pattern.test(e.message)) return kind;
  // Node's name for what the module calls a directory in the way.
  if (e.code === 'ERR_FS_CP_NON_DIR_TO_DIR') return 'EISDIR';
  return errorClass(e);
}

async function outcome(promise) {
  try {
    return { value: await promise };
  } catch (e) {
    return { error: classOf(e) };
  }
}
after(async () => {
  await svc?.stop();
  if (local) await fsp.rm(local, { recursive: true, force: true });
});

const flag = (s, k) => (typeof s[k] === 'function' ? s[k]() : s[k]);
const kind = (s) => (flag(s, 'isDirectory') ? 'dir' : flag(s, 'isSymbolicLink') ? 'link' : 'file');
// A directory's size is the platform's own figure: only kinds are compared.
const sized = (s) => [kind(s), kind(s) === 'dir' ? null : s.size];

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
    chmod: (p, mode) => vfs.chmod(at(p), mode),
    stat: async (p) => sized(await vfs.stat(at(p))),
    executable: async (p) => ((await vfs.stat(at(p))).mode & 0o111) !== 0,
    lstat: async (p) => vfs.lstat(at(p)),
    lstatKind: async (p) => sized(await vfs.lstat(at(p))),
    exists: (p) => vfs.exists(at(p)),
  };
}

// The module makes a written file's missing parents; so does this side.
async function withParents(file, io) {
  try {
    return await io();
  } catch (e) {
    if (e.code !== 'ENOENT') throw e;
    await fsp.mkdir(path.dirname(file), { recursive: true });
    return io();
  }
}

function nodeSide(root, { parents = false } = {}) {
  const at = (rel) => path.join(root, rel);
  const make = parents ? (p, io) => withParents(at(p), io) : (p, io) => io();
  return {
    write: (p, data) => make(p, () => fsp.writeFile(at(p), data)),
    append: (p, data) => make(p, () => fsp.appendFile(at(p), data)),
    mkdir: async (p, recursive) => { await fsp.mkdir(at(p), { recursive }); },
    readdir: async (p) => (await fsp.readdir(at(p))).sort(),
    mv: (a, b) => fsp.rename(at(a), at(b)),
    rm: (p, recursive, force) => fsp.rm(at(p), { recursive, force }),
    // The module follows a link given as the source and copies links inside
    // a tree as links; the scripts copy a link only as a single file. A file
    // copied onto a file replaces it, as the module's does. Node refuses a
    // copy onto its own source, where the module rewrites a file as it was
    // and refuses a directory as an existing destination.
    cp: (a, b, recursive) => fsp.cp(at(a), at(b),
      { recursive, dereference: !recursive, verbatimSymlinks: recursive, errorOnExist: recursive, force: !recursive })
      .catch(async (e) => {
        if (e.code !== 'ERR_FS_CP_EINVAL' || !/src and dest cannot be the same/.test(e.message)) throw e;
        if ((await fsp.stat(at(a))).isDirectory()) throw Object.assign(new Error(`exists: ${b}`), { code: 'EEXIST' });
      }),
    chmod: (p, mode) => fsp.chmod(at(p), mode),
    symlink: (target, p) => fsp.symlink(target, at(p)),
    readlink: (p) => fsp.readlink(at(p)),
    readBytes: (p) => fsp.readFile(at(p)),
    stat: async (p) => sized(await fsp.stat(at(p))),
    executable: async (p) => ((await fsp.stat(at(p))).mode & 0o111) !== 0,
    lstat: async (p) => { const s = await fsp.lstat(at(p)); return { isDirectory: s.isDirectory(), isSymbolicLink: s.isSymbolicLink() }; },
    lstatKind: async (p) => sized(await fsp.lstat(at(p))),
    exists: (p) => fsp.access(at(p)).then(() => true, () => false),
  };
}

const sorted = (tree) => Object.fromEntries(Object.entries(tree).sort(([x], [y]) => (x < y ? -1 : x > y ? 1 : 0)));

// The tree below a side's root, and the execute bit of each file in it.
async function picture(side) {
  const tree = sorted(await snapshot(side, ''));
  const executable = {};
  for (const [rel, what] of Object.entries(tree)) if (what.startsWith('file ')) executable[rel] = await side.executable(rel);
  return { tree, executable };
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

async function runScript(script, mine, theirs) {
  for (const [op, ...args] of script) {
    const got = await outcome(mine[op](...args));
    const want = await outcome(theirs[op](...args));
    assert.deepEqual(got, want, `${op} ${args.map((a) => JSON.stringify(a)).join(' ')}`);
  }
}

test('a script of operations ends the same on the module and on fs.promises', async () => {
  const vfs = new VornFileSystem(serviceConfig(svc));
  const mine = vornSide(vfs, '/acme/diff');
  const theirs = nodeSide(local);
  await runScript(SCRIPT, mine, theirs);
  assert.deepEqual(await picture(mine), await picture(theirs));
});

// Committed content only, so a fresh instance shows all of it but the
// copies made under ignored names: tracked files, a directory and a link
// moved to and from ignored names (the committed ignored file replaced by a
// link on the way), copies of an executable file, local content with its
// execute bits moved onto tracked names.
const ACROSS_FILES = {
  '.gitignore': '*.log\n',
  'README.md': '# across\n',
  'keep.txt': 'keep\n',
  'kept.log': 'kept\n',
  'run.sh': { text: '#!/bin/sh\necho run\n', executable: true },
  'd/x.txt': 'x\n',
  'd/e/y.txt': 'y\n',
  l: { symlink: 'README.md' },
};
const ACROSS = [
  ['mv', 'keep.txt', 'keep.txt.log'],
  ['mv', 'd', 'd.log'],
  ['mv', 'l', 'kept.log'],
  ['readlink', 'kept.log'],
  ['mv', 'kept.log', 'moved'],
  ['readlink', 'moved'],
  ['readBytes', 'moved'],
  ['mv', 'd.log/e', 'e'],
  ['mv', 'e', 'e.log'],
  ['mv', 'keep.txt.log', 'again.txt'],
  ['cp', 'run.sh', 'copy.sh', false],
  ['cp', 'run.sh', 'bin/deep/copy.sh', false],
  ['cp', 'run.sh', 'copy.log', false],
  ['cp', 'run.sh', 'run.sh', false],
  ['cp', 'moved', 'README.md', false],
  ['cp', 'run.sh', 'again.txt', false],
  ['cp', 'README.md', 'copy.sh', false],
  ['cp', 'd.log', 'tree.log', true],
  ['mv', 'copy.sh', 'plain.log'],
  // Moves that upload local content carry its execute bits.
  ['mv', 'copy.log', 'README.md'],
  ['write', 'plain.log', 'local\n'],
  ['chmod', 'plain.log', 0o755],
  ['mv', 'plain.log', 'plain.txt'],
];

test('moves across the ignore line and copies of executable files keep what they carry', async () => {
  const dir = await fsp.mkdtemp(path.join(os.tmpdir(), 'vorn-across-'));
  try {
    await checkout({ files: ACROSS_FILES }, dir);
    const vfs = new VornFileSystem(serviceConfig(svc));
    const mine = vornSide(vfs, '/acme/across');
    await runScript(ACROSS, mine, nodeSide(dir));
    const here = await picture(mine);
    assert.deepEqual(here, await picture(nodeSide(dir)));
    // The copies made under ignored names are this instance's own; the rest
    // is in the change.
    const other = new VornFileSystem(serviceConfig(svc));
    await other.editChange('across', null, (await vfs.currentChange('across')).changeId);
    const fresh = await picture(vornSide(other, '/acme/across'));
    const stored = (rel) => !/^(copy\.log|tree\.log)/.test(rel);
    const only = ({ tree, executable }) => ({
      tree: Object.fromEntries(Object.entries(tree).filter(([rel]) => stored(rel))),
      executable: Object.fromEntries(Object.entries(executable).filter(([rel]) => stored(rel))),
    });
    assert.deepEqual(fresh, only(here));
  } finally {
    await fsp.rm(dir, { recursive: true, force: true });
  }
});

// ---------------------------------------------------------------- random steps

// Names: tracked ones, ignored ones ("*~"), the committed ignored file, a
// committed link and a committed executable file.
const NAMES = ['a', 'b.txt', 'c~', 'k~', 'm', 'n.txt', 'l', 'x.sh'];

// `rel` with its last name moved across the ignore line: "~" added or
// dropped, or the committed ignored file's name.
function across(rel, next) {
  const names = rel.split('/');
  const last = names.pop();
  let other = last.endsWith('~') ? last.slice(0, -1) : `${last}~`;
  if (!last.endsWith('~') && next() < 0.3) other = 'k~';
  return [...names, other].join('/');
}

function randomStep(next) {
  const pick = (list) => list[Math.floor(next() * list.length)];
  const rel = () => {
    const depth = 1 + Math.floor(next() * 3);
    return Array.from({ length: depth }, () => pick(NAMES)).join('/');
  };
  const text = () => `${pick(['x', 'yy', 'line\n', ''])}${Math.floor(next() * 100)}`;
  switch (pick(['write', 'write', 'append', 'mkdir', 'mkdir', 'rm', 'mv', 'mv', 'across', 'across', 'symlink',
    'readlink', 'readdir', 'stat', 'lstatKind', 'exists', 'readBytes', 'cp', 'chmod'])) {
    case 'write': return ['write', rel(), text()];
    case 'append': return ['append', rel(), text()];
    case 'mkdir': return ['mkdir', rel(), next() < 0.5];
    case 'rm': return ['rm', rel(), next() < 0.7, next() < 0.5];
    case 'mv': return ['mv', rel(), rel()];
    case 'across': {
      const from = rel();
      return ['mv', from, across(from, next)];
    }
    case 'cp': return ['cp', rel(), rel(), false];
    case 'chmod': return ['chmod', rel(), pick([0o755, 0o644])];
    case 'symlink': return ['symlink', pick(NAMES), rel()];
    case 'readBytes': return ['readBytes', rel()];
    default: return [pick(['readlink', 'readdir', 'stat', 'lstatKind', 'exists']), rel()];
  }
}

// Divergences this test accepts, each with its reason; a step that matches
// one is compared no further (and the run goes on from two trees that still
// agree, since each is refused on the module's side or changes nothing).
const TOLERATED = [
  {
    // mkdir -p of a dangling link: the module answers that the name exists,
    // as mkdir without -p does; Node says ENOENT. Neither makes anything.
    reason: 'mkdir -p of a dangling link: EEXIST for ENOENT',
    matches: (op, args, got, want) => op === 'mkdir' && args[1] === true && got.error === 'EEXIST'
      && want.error === 'ENOENT',
  },
  {
    // cp whose source and destination both fail to resolve: the module
    // reports the source, Node whichever of its two lookups fails first.
    reason: 'cp with neither end resolvable: one lookup error for the other',
    matches: (op, args, got, want) => op === 'cp' && got.error !== want.error
      && [got.error, want.error].every((e) => ['ENOENT', 'ENOTDIR', 'ELOOP'].includes(e)),
  },
];

// Steps run on neither side, each with its reason.
const SKIPPED = [
  {
    // A write whose missing parents lie behind a link makes them at the
    // link's target (the module's way of writing through a link); this
    // file's stand-in for that, mkdir -p, refuses a link on the way.
    reason: 'a write, append or copy below a link',
    matches: async (op, args, dir) => ((op === 'write' || op === 'append') && linkOnTheWay(dir, args[0]))
      || (op === 'cp' && linkOnTheWay(dir, args[1])),
  },
  {
    // Node makes the destination's missing parents before it refuses to copy
    // a directory without recursive; the module refuses first. The refusal
    // itself is in the scripts.
    reason: 'cp of a directory without recursive',
    matches: async (op, args, dir) => op === 'cp' && !args[2]
      && (await fsp.stat(path.join(dir, args[0])).catch(() => null))?.isDirectory(),
  },
  {
    // The module keeps a directory's bits (git stores none); this side would
    // change them, and a directory without search bits stops every walk.
    reason: 'chmod of a directory',
    matches: async (op, args, dir) => op === 'chmod'
      && (await fsp.stat(path.join(dir, args[0])).catch(() => null))?.isDirectory(),
  },
];

async function linkOnTheWay(dir, rel) {
  const names = rel.split('/');
  for (let i = 1; i < names.length; i += 1) {
    const s = await fsp.lstat(path.join(dir, ...names.slice(0, i))).catch(() => null);
    if (s?.isSymbolicLink()) return true;
    if (!s) return false;
  }
  return false;
}

const isLocalOnly = (rel) => rel.split('/').some((name) => name.endsWith('~'));

// What a fresh instance shows: everything but ignored content and the
// directories that hold nothing else.
function trackedPart(tree) {
  const out = {};
  for (const [rel, what] of Object.entries(tree)) if (!isLocalOnly(rel) && what !== 'dir') out[rel] = what;
  for (const rel of Object.keys(out)) {
    const names = rel.split('/');
    for (let i = 1; i < names.length; i += 1) out[names.slice(0, i).join('/')] = 'dir';
  }
  return Object.fromEntries(Object.entries(out).sort(([x], [y]) => (x < y ? -1 : x > y ? 1 : 0)));
}

test('seeded random steps over tracked, ignored and empty names end the same', async () => {
  const seed = Number(process.env.VORN_DIFF_SEED ?? 37);
  const steps = Number(process.env.VORN_DIFF_STEPS ?? 600);
  const dir = await fsp.mkdtemp(path.join(os.tmpdir(), 'vorn-rand-'));
  try {
    await checkout({ files: RAND_FILES }, dir);
    const vfs = new VornFileSystem(serviceConfig(svc));
    const mine = vornSide(vfs, '/acme/rand');
    const theirs = nodeSide(dir, { parents: true });
    const next = rng(seed);
    for (let i = 0; i < steps; i += 1) {
      const [op, ...args] = randomStep(next);
      let skip = false;
      for (const t of SKIPPED) skip ||= await t.matches(op, args, dir);
      if (skip) continue;
      const what = `seed ${seed} step ${i}: ${op} ${args.map((a) => JSON.stringify(a)).join(' ')}`;
      const got = await outcome(mine[op](...args));
      const want = await outcome(theirs[op](...args));
      if (TOLERATED.some((t) => t.matches(op, args, got, want))) continue;
      assert.deepEqual(got, want, what);
    }
    const here = await picture(mine);
    if (process.env.VORN_DIFF_DUMP) console.log(JSON.stringify(here, null, 1));
    assert.deepEqual(here, await picture(theirs), `seed ${seed}: trees`);
    const head = await vfs.currentChange('rand');
    const other = new VornFileSystem(serviceConfig(svc));
    await other.editChange('rand', null, head.changeId);
    const fresh = await picture(vornSide(other, '/acme/rand'));
    const tracked = ({ tree, executable }) => {
      const part = trackedPart(tree);
      return { tree: part, executable: Object.fromEntries(Object.entries(executable).filter(([rel]) => rel in part)) };
    };
    assert.deepEqual(tracked(fresh), tracked(here), `seed ${seed}: fresh instance`);
  } finally {
    await fsp.rm(dir, { recursive: true, force: true });
  }
});
