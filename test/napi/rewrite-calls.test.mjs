// What a rewrite of a tracked file asks of the service, counted in the fake
// service's log. On a change no other writer has touched: the edit, its
// snapshot and the snapshot's commit (ApplyOps, SnapshotChange, GetCommit)
// at any depth, the trees on the way read from memory. After another
// writer's operation came between: only the trees that writer changed are
// listed again, and this instance then shows both writers' work.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { MODE_DIRECTORY, MODE_FILE, hashBlob, hashTree } from '../fake-service/vcs-objects.mjs';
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
  const all = [];
  for (let i = 0; i < n; i += 1) {
    const fs = new VornFileSystem(serviceConfig(svc));
    await fs.editChange('co', null, seeded.changes.shared.reverseHex);
    for (const f of Object.keys(files)) await fs.readText(`${R}/${f}`);
    await hooks.prefetchIdle(fs);
    all.push(fs);
  }
  const fresh = async (file) => {
    const fs = new VornFileSystem(serviceConfig(svc));
    await fs.editChange('co', null, seeded.changes.shared.reverseHex);
    const text = await fs.readText(`${R}/${file}`);
    await hooks.prefetchIdle(fs);
    return text;
  };
  return { all, fresh, files: { ...files, 'b.txt': 'b\n' } };
}

// The requests `fn` made, in order.
async function asked(fs, fn) {
  const mark = (await svc.log()).length;
  await fn();
  await hooks.prefetchIdle(fs);
  return (await svc.log()).slice(mark);
}

// The tree id of every directory of `files` (path -> content, all 100644),
// keyed by its path ('' for the root), as the service hashes trees.
function treeIds(files) {
  const ids = {};
  const build = (dir) => {
    const entries = new Map();
    for (const [path, content] of Object.entries(files)) {
      if (dir && !path.startsWith(`${dir}/`)) continue;
      const [name, ...more] = (dir ? path.slice(dir.length + 1) : path).split('/');
      if (more.length === 0) entries.set(name, { name, mode: MODE_FILE, oid: hashBlob(Buffer.from(content)) });
      else if (!entries.has(name)) entries.set(name, { name, mode: MODE_DIRECTORY, oid: build(dir ? `${dir}/${name}` : name) });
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

// Another writer's operation came between: once the service took this
// write on top of it, the trees read again are those the other writer's
// write changed (the root and the directories down to its file), no other.
test('after another writer\'s write came between, only the trees it changed are read again', async () => {
  const cases = [
    { other: 'x/y.txt', depth: 2, changed: ['', 'x'] },
    { other: 'd0/s/t.txt', depth: 8, changed: ['', 'd0', 'd0/s'] },
  ];
  for (const { other, depth, changed } of cases) {
    const { all: [a, b], fresh, files } = await instances(2);
    const file = `${below(depth)}f.txt`;
    await b.writeText(`${R}/${other}`, 'B\n');
    const calls = await asked(a, () => a.writeText(`${R}/${file}`, 'A\n'));
    const after = calls.slice(calls.findLastIndex((c) => c.method === 'ApplyOps') + 1);
    assert.deepEqual(after.map((c) => c.method), ['SnapshotChange', 'GetCommit', ...changed.map(() => 'ListTree')], other);
    const ids = treeIds({ ...files, [other]: 'B\n', [file]: 'A\n' });
    assert.deepEqual(after.slice(2).map(listed).sort(), changed.map((dir) => ids[dir]).sort(), other);
    // Both writes show here and at the service; the next rewrite is back to
    // the three requests.
    assert.equal(await a.readText(`${R}/${other}`), 'B\n');
    assert.equal(await a.readText(`${R}/${file}`), 'A\n');
    assert.equal(await fresh(file), 'A\n');
    const next = await asked(a, () => a.writeText(`${R}/${file}`, 'A2\n'));
    assert.deepEqual(next.map((c) => c.method), OWN, other);
  }
});
