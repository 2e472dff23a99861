// Metadata methods against the fake service: reserved keys, null / "" /
// undefined, links followed, places outside any repository, read-only
// instances.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { loadVorn } from './load.mjs';
import { serviceConfig, startService } from './service.mjs';
import { TREE } from './tree-fixture.mjs';

const { VornFileSystem } = loadVorn().vorn;

let svc;
let vfs;
const ROOT = '/acme/tree';
before(async () => {
  svc = await startService();
  await svc.fixture(TREE);
  vfs = new VornFileSystem(serviceConfig(svc));
});
after(() => svc?.stop());

const requests = async () => (await svc.log()).length;
const sorted = (o) => Object.fromEntries(Object.entries(o).sort());

describe('metadata', () => {
  test('getMetadata: stored keys plus org and repo from the tree; none asked outside a repository', async () => {
    const before = await requests();
    assert.deepEqual(await vfs.getMetadata('/'), {});
    assert.deepEqual(await vfs.getMetadata('/acme'), { org: 'acme' });
    assert.equal(await requests(), before);
    assert.deepEqual(sorted(await vfs.getMetadata(`${ROOT}/README.md`)),
      { org: 'acme', repo: 'tree', 'user.owner': 'docs team' });
    assert.deepEqual(sorted(await vfs.getMetadata(`${ROOT}/docs/readme-link`)),
      { org: 'acme', repo: 'tree', 'user.owner': 'docs team' });
    assert.deepEqual(sorted(await vfs.getMetadata(`${ROOT}/docs`)), { org: 'acme', repo: 'tree' });
    // A value that is not UTF-8 cannot become text: the message names its key.
    await assert.rejects(vfs.getMetadata(`${ROOT}/data/ff.bin`),
      { code: 'GenericFailure', message: /^get_xattrs on acme\/tree:data\/ff\.bin: .*the value of key 'user\.raw' is not text/ });
    await assert.rejects(vfs.getMetadata(`${ROOT}/none`), { code: 'GenericFailure', message: `path not found: ${ROOT}/none` });
  });

  test('setMetadata: a text sets, null and "" remove, undefined leaves alone; inherited keys count', async () => {
    const file = `${ROOT}/empty.txt`;
    await vfs.setMetadata(file, { a: '1', b: '2', c: '3', Org: 'kept', 'repo ': 'kept too' });
    await vfs.setMetadata(file, { a: null, b: '', c: undefined, org: undefined });
    assert.deepEqual(sorted(await vfs.getMetadata(file)), { Org: 'kept', c: '3', org: 'acme', repo: 'tree', 'repo ': 'kept too' });
    await vfs.setMetadata(file, Object.create({ inherited: 'yes' }));
    assert.equal((await vfs.getMetadata(file)).inherited, 'yes');
    await vfs.setMetadata(`${ROOT}/docs/readme-link`, { via: 'link' });
    assert.equal((await vfs.getMetadata(`${ROOT}/README.md`)).via, 'link');
  });

  test('reserved keys are refused before the path is resolved', async () => {
    const before = await requests();
    for (const [meta, key] of [[{ org: 'x' }, 'org'], [{ a: 'b', repo: null }, 'repo'], [{ repo: '' }, 'repo']]) {
      await assert.rejects(vfs.setMetadata(`${ROOT}/missing`, meta),
        { code: 'GenericFailure', message: `invalid argument: '${key}' is a reserved, read-only metadata key` });
    }
    assert.equal(await requests(), before);
    assert.throws(() => vfs.setMetadata(`${ROOT}/README.md`, { a: 5 }), { code: 'StringExpected' });
    assert.throws(() => vfs.setMetadata(`${ROOT}/README.md`, { a: true }), { code: 'StringExpected' });
    // The argument is named, and what it got.
    for (const [bad, got] of [[undefined, 'undefined'], [null, 'null'], ['x', 'a string'], [7, 'a number \\(7\\)']]) {
      assert.throws(() => vfs.setMetadata(`${ROOT}/README.md`, bad), {
        code: 'ObjectExpected',
        message: new RegExp(`^Failed to get property names of given object: metadata must be an object, got ${got}$`),
      });
    }
    assert.throws(() => vfs.setMetadata(`${ROOT}/README.md`, { 'user.n': 5 }),
      { code: 'StringExpected', message: /^metadata key "user\.n": expected a string, got a number \(5\)/ });
  });

  test('clearMetadata removes every key; outside a repository it is refused', async () => {
    const file = `${ROOT}/bin/run.sh`;
    await vfs.setMetadata(file, { x: '1', y: '2' });
    assert.equal(await vfs.clearMetadata(file), undefined);
    assert.deepEqual(sorted(await vfs.getMetadata(file)), { org: 'acme', repo: 'tree' });
    assert.equal(await vfs.clearMetadata(file), undefined);
    for (const where of ['/', '/acme']) {
      await assert.rejects(vfs.clearMetadata(where), { code: 'GenericFailure', message: 'posix errno 45' });
      await assert.rejects(vfs.setMetadata(where, { k: 'v' }), { code: 'GenericFailure', message: 'posix errno 45' });
    }
  });

  // Every change to tracked content is refused before any request; what is
  // held here (ignored names, committed ones included) keeps taking times.
  test('a read-only instance reads metadata and refuses changes to tracked content', async () => {
    const R = '/acme/ro';
    await svc.fixture({ repo: 'acme/ro', files: { '.gitignore': '*.log\n', 'a.txt': 'a\n', 'd/b.txt': 'b\n', 'kept.log': 'k\n' },
      xattrs: { 'a.txt': { owner: 'alice' } } });
    const ro = new VornFileSystem(serviceConfig(svc, { mode: 'ro' }));
    assert.equal((await ro.getMetadata(`${R}/a.txt`)).owner, 'alice');
    await ro.writeText(`${R}/new.log`, 'local\n');
    const targets = ['', 'a.txt', 'd', 'd/b.txt', 'kept.log', 'new.log'];
    const mtimes = async () => Object.fromEntries(
      await Promise.all(targets.map(async (t) => [t, (await ro.stat(`${R}/${t}`.replace(/\/$/, ''))).mtime])));
    const before = await mtimes();
    const seen = (await svc.log()).length;
    const refused = { code: 'GenericFailure', message: 'mount is read-only' };
    const cases = [
      ['setMetadata', () => ro.setMetadata(`${R}/a.txt`, { owner: 'mallory' })],
      ['setMetadata removing a key', () => ro.setMetadata(`${R}/a.txt`, { owner: null })],
      ['setMetadata of a directory', () => ro.setMetadata(`${R}/d`, { owner: 'mallory' })],
      ['setMetadata of the repository', () => ro.setMetadata(R, { owner: 'mallory' })],
      ['setMetadata of an ignored name', () => ro.setMetadata(`${R}/new.log`, { owner: 'mallory' })],
      ['clearMetadata', () => ro.clearMetadata(`${R}/a.txt`)],
      ['clearMetadata of a committed ignored file', () => ro.clearMetadata(`${R}/kept.log`)],
      ['utimes', () => ro.utimes(`${R}/a.txt`, 1000, 2000)],
      ['utimes of a file below a directory', () => ro.utimes(`${R}/d/b.txt`, 1000, 2000)],
      ['utimes of a directory', () => ro.utimes(`${R}/d`, 1000, 2000)],
    ];
    for (const [what, call] of cases) await assert.rejects(call(), refused, what);
    const asked = (await svc.log()).slice(seen).map((c) => c.method);
    assert.deepEqual(asked.filter((m) => !/^(Get|List|Resolve)/.test(m) || m === 'GetXattrs'), [], 'only reads of the tree');
    assert.deepEqual(await mtimes(), before);
    const rw = new VornFileSystem(serviceConfig(svc));
    assert.equal((await rw.getMetadata(`${R}/a.txt`)).owner, 'alice');

    for (const name of ['new.log', 'kept.log']) {
      await ro.utimes(`${R}/${name}`, 0, 3000);
      assert.equal((await ro.stat(`${R}/${name}`)).mtime, 3000, name);
    }
  });

  test('the service refusing a metadata call shows its errno', async () => {
    await svc.control('POST', '/plan', { method: 'SetXattrs', code: 5, message: 'gone' });
    await assert.rejects(vfs.setMetadata(`${ROOT}/README.md`, { k: 'v' }), { code: 'GenericFailure', message: 'posix errno 93' });
  });
});
