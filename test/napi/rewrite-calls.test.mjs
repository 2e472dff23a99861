// What a write asks of the service, counted in the fake service's log. On a
// change no other writer has touched, a rewrite, a new file, a link or a
// removal asks for the edit, its snapshot and the snapshot's commit
// (ApplyOps, SnapshotChange, GetCommit) at any depth, the trees on the way
// read from memory. After another writer's operation came between: the
// refused edit is followed by a read of the change, a snapshot of it and the
// trees that writer changed on the way to the write's path (each beside the
// tree it replaced), the edit again on top of it, and then only the trees
// that writer changed are listed again; this instance then shows both
// writers' work. A stat of a path this instance has not seen asks once.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { MODE_DIRECTORY, MODE_FILE, MODE_SYMLINK, hashBlob, hashTree } from '../fake-service/vcs-objects.mjs';
import { loadVorn } from './load.mjs';
import { serviceConfig, startService } from './service.mjs';

const { vorn, hooks } = loadVorn({ hooks: true });
const { VornFileSystem } = vorn;

let svc;
before(async () => {
  svc = await startService();
});
after(() => svc?.stop());

const R = '/acme/co';
const below = (depth) => Array.from({ length: depth }, (_, i) => `d${i}/`).join('');
const DEPTHS = [0, 2, 8];
const OWN = ['ApplyOps', 'SnapshotChange', 'GetCommit'];

// A shared change holding f.txt at each depth, x/y.txt beside them and
// d0/s/t.txt below the path of the deeper ones; `n` instances on it that
// have read every file.
async function instances(n) {
  await svc.reset();
  const files = { 'x/y.txt': 'y\n', 'd0/s/t.txt': 't\n' };
  for (const depth of DEPTHS) files[`${below(depth)}f.txt`] = 'old\n';
  const seeded = await svc.fixture({
    repo: 'acme/co',
    files,
    changes: { shared: { from: 'main', files: { 'b.txt': 'b\n' } } },
  });
  const open = async () => {
    const fs = new VornFileSystem(serviceConfig(svc));
    await fs.editChange('co', null, seeded.changes.shared.reverseHex);
    return fs;
  };
  const all = [];
  for (let i = 0; i < n; i += 1) {
    const fs = await open();
    for (const f of Object.keys(files)) await fs.readText(`${R}/${f}`);
    await hooks.prefetchIdle(fs);
    all.push(fs);
  }
  const fresh = async (file) => {
    const fs = await open();
    const text = await fs.readText(`${R}/${file}`);
    await hooks.prefetchIdle(fs);
    return text;
  };
  return { all, open, fresh, files: { ...files, 'b.txt': 'b\n' } };
}

// The requests `fn` made, in order.
async function asked(fs, fn) {
  const mark = (await svc.log()).length;
  await fn();
  await hooks.prefetchIdle(fs);
  return (await svc.log()).slice(mark);
}

// The tree id of every directory of `files` (path -> content of a 100644
// file, { link } for a link, null for none), keyed by its path ('' for the
// root), as the service hashes trees.
function treeIds(files) {
  const ids = {};
  const build = (dir) => {
    const entries = new Map();
    for (const [path, content] of Object.entries(files)) {
      if (content === null || (dir && !path.startsWith(`${dir}/`))) continue;
      const [name, ...more] = (dir ? path.slice(dir.length + 1) : path).split('/');
      if (more.length === 0 && typeof content === 'object') {
        entries.set(name, { name, mode: MODE_SYMLINK, oid: hashBlob(Buffer.from(content.link)) });
      } else if (more.length === 0) {
        entries.set(name, { name, mode: MODE_FILE, oid: hashBlob(Buffer.from(content)) });
      } else if (!entries.has(name)) {
        entries.set(name, { name, mode: MODE_DIRECTORY, oid: build(dir ? `${dir}/${name}` : name) });
      }
    }
    ids[dir] = hashTree([...entries.values()]).oid;
    return ids[dir];
  };
  build('');
  return ids;
}

const listed = (call) => Buffer.from(call.request.tree_oid.value, 'base64').toString('hex');

test('a rewrite on a change no other writer touched asks for the edit, its snapshot and its commit, at any depth', async () => {
  const { all: [a], fresh } = await instances(1);
  for (const depth of DEPTHS) {
    const file = `${below(depth)}f.txt`;
    for (const round of [1, 2]) {
      const content = `new ${depth} ${round}\n`;
      const calls = await asked(a, () => a.writeText(`${R}/${file}`, content));
      assert.deepEqual(calls.map((c) => c.method), OWN, `depth ${depth}, rewrite ${round}`);
      assert.equal(await a.readText(`${R}/${file}`), content);
      assert.equal(await fresh(file), content);
    }
  }
  // The directories on the way show the new trees: listing them asks for
  // no tree, and gives the new sizes.
  const calls = await asked(a, async () => {
    for (const depth of DEPTHS) {
      const dir = `${R}/${below(depth)}`.replace(/\/$/, '');
      const entries = await a.readdirWithFileTypes(dir);
      assert.ok(entries.some((e) => e.name === 'f.txt'), dir);
      assert.equal((await a.stat(`${dir}/f.txt`)).size, `new ${depth} 2\n`.length);
    }
  });
  assert.deepEqual(calls.filter((c) => c.method === 'ListTree'), []);
});

// The writes whose trees this instance foresees, in the directory `dir`
// ('' or ending in '/'): the path each makes or changes and what it leaves
// there (as `treeIds` takes it).
const WRITES = [
  { op: 'rewrite', path: (dir) => `${dir}f.txt`, run: (fs, dir) => fs.writeText(`${R}/${dir}f.txt`, 'A\n'), made: 'A\n' },
  { op: 'new file', path: (dir) => `${dir}n.txt`, run: (fs, dir) => fs.writeText(`${R}/${dir}n.txt`, 'A\n'), made: 'A\n' },
  { op: 'link', path: (dir) => `${dir}l`, run: (fs, dir) => fs.symlink('f.txt', `${R}/${dir}l`), made: { link: 'f.txt' } },
  // At depth 8 the directories left empty, d2 to d7, go too.
  { op: 'removal', path: (dir) => `${dir}f.txt`, run: (fs, dir) => fs.rm(`${R}/${dir}f.txt`), made: null },
];

// What `fs` shows in `dir`: each entry's name, kind, size and link target.
async function shown(fs, dir) {
  const at = `${R}/${dir}`.replace(/\/$/, '');
  const out = [];
  for (const e of await fs.readdirWithFileTypes(at)) {
    const { size } = await fs.lstat(`${at}/${e.name}`);
    const link = e.isSymbolicLink ? await fs.readlink(`${at}/${e.name}`) : undefined;
    out.push({ name: e.name, dir: e.isDirectory, size: e.isDirectory ? 0 : size, link });
  }
  return out.sort((x, y) => x.name.localeCompare(y.name));
}

test('a new file, a link and a removal on a change no other writer touched ask for the edit, its snapshot and its commit', async () => {
  for (const w of WRITES.filter((x) => x.op !== 'rewrite')) {
    for (const depth of DEPTHS) {
      const { all: [a], open } = await instances(1);
      const dir = below(depth);
      const calls = await asked(a, () => w.run(a, dir));
      assert.deepEqual(calls.map((c) => c.method), OWN, `${w.op}, depth ${depth}`);
      if (w.made === null) continue;
      // The trees held for it are the service's: the directory lists from
      // memory what another instance reads from the service.
      let here;
      const listing = await asked(a, async () => {
        here = await shown(a, dir);
      });
      assert.deepEqual(listing.filter((c) => c.method === 'ListTree'), [], `${w.op}, depth ${depth}`);
      assert.deepEqual(here, await shown(await open(), dir), `${w.op}, depth ${depth}`);
    }
  }
});

// Another writer's operation came between: once the service took this
// write on top of it, the trees read again are those the other writer's
// write changed (the root and the directories down to its file), no other.
// Before that, the refused edit's recovery reads the trees that writer
// changed on the way to this write's path, old and new, and no others.
test('after another writer\'s write came between, only the trees it changed are read again', async () => {
  const cases = [
    { other: 'x/y.txt', depth: 2, crossed: [''], changed: ['', 'x'] },
    { other: 'd0/s/t.txt', depth: 8, crossed: ['', 'd0'], changed: ['', 'd0', 'd0/s'] },
  ];
  for (const w of WRITES) {
    for (const { other, depth, crossed, changed } of cases) {
      const name = `${w.op} at depth ${depth} after ${other}`;
      const { all: [a, b], fresh, files } = await instances(2);
      const dir = below(depth);
      await b.writeText(`${R}/${other}`, 'B\n');
      const calls = await asked(a, () => w.run(a, dir));
      const reading = crossed.flatMap(() => ['ListTree', 'ListTree']);
      const after = changed.map(() => 'ListTree');
      assert.deepEqual(calls.map((c) => c.method), [
        'ApplyOps', 'GetChange', 'SnapshotChange', ...reading, 'ApplyOps', 'SnapshotChange', 'GetCommit', ...after,
      ], name);
      const old = treeIds(files);
      const theirs = treeIds({ ...files, [other]: 'B\n' });
      const both = treeIds({ ...files, [other]: 'B\n', [w.path(dir)]: w.made });
      const read = calls.slice(3, 3 + reading.length).map(listed).sort();
      assert.deepEqual(read, crossed.flatMap((d) => [old[d], theirs[d]]).sort(), name);
      assert.deepEqual(calls.slice(-after.length).map(listed).sort(), changed.map((d) => both[d]).sort(), name);
      // Both writes show here and at the service; the next rewrite is back to
      // the three requests.
      assert.equal(await a.readText(`${R}/${other}`), 'B\n', name);
      if (typeof w.made === 'string') {
        assert.equal(await a.readText(`${R}/${w.path(dir)}`), w.made, name);
        assert.equal(await fresh(w.path(dir)), w.made, name);
      }
      const next = await asked(a, () => a.writeText(`${R}/x/y.txt`, 'A2\n'));
      assert.deepEqual(next.map((c) => c.method), OWN, name);
    }
  }
});

test('a stat of a path this instance has not seen asks the service once', async () => {
  const { all: [a, b] } = await instances(2);
  await b.writeText(`${R}/d0/n.txt`, 'B\n');
  // B's file is found: a snapshot taken at B's operation (the first one
  // names the one before it), and the trees B changed.
  const found = await asked(a, async () => assert.equal((await a.stat(`${R}/d0/n.txt`)).size, 2));
  assert.deepEqual(found.map((c) => c.method),
    ['SnapshotChange', 'GetChange', 'SnapshotChange', 'GetCommit', 'ListTree', 'ListTree']);
  // A path no one made is missing after one snapshot.
  for (const missing of ['d0/none.txt', 'none/deeper.txt']) {
    const calls = await asked(a, () => assert.rejects(a.stat(`${R}/${missing}`), { message: `path not found: ${R}/${missing}` }));
    assert.deepEqual(calls.map((c) => c.method), ['SnapshotChange', 'GetCommit'], missing);
  }
});
