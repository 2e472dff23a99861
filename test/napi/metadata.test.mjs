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
    // A value that is not UTF-8 cannot become text: an invalid argument, not an I/O failure.
    await assert.rejects(vfs.getMetadata(`${ROOT}/data/ff.bin`), { code: 'GenericFailure', message: 'posix errno 22' });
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
    assert.throws(() => vfs.setMetadata(`${ROOT}/README.md`, undefined),
      { code: 'ObjectExpected', message: 'Failed to get property names of given object' });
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

  test('a read-only instance reads and writes metadata', async () => {
    const ro = new VornFileSystem(serviceConfig(svc, { mode: 'ro' }));
    await ro.setMetadata(`${ROOT}/docs/guide/intro.md`, { note: 'ro ok' });
    assert.equal((await ro.getMetadata(`${ROOT}/docs/guide/intro.md`)).note, 'ro ok');
    await ro.clearMetadata(`${ROOT}/docs/guide/intro.md`);
  });

  test('the service refusing a metadata call shows its errno', async () => {
    await svc.control('POST', '/plan', { method: 'SetXattrs', code: 5, message: 'gone' });
    await assert.rejects(vfs.setMetadata(`${ROOT}/README.md`, { k: 'v' }), { code: 'GenericFailure', message: 'posix errno 93' });
  });
});
