// Change and bookmark methods against the fake service: results, records,
// argument checks that make no request, limits of listChanges, read-only
// instances.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { loadVorn, repoRoot } from './load.mjs';
import { serviceConfig, startService } from './service.mjs';

const { vorn } = loadVorn();
const { VornFileSystem } = vorn;

const reverseHex = (hex) => [...Buffer.from(hex, 'hex')]
  .map((b) => 'zyxwvutsrqponmlk'[b >> 4] + 'zyxwvutsrqponmlk'[b & 15]).join('');

let svc;
let site;
before(async () => {
  svc = await startService();
  site = await svc.fixture(path.join(repoRoot, 'test/fake-service/fixtures/site'));
});
after(() => svc?.stop());

const calls = async () => (await svc.log()).length;

describe('change and bookmark methods', () => {
  test('construction against the fake service succeeds and makes no request', async () => {
    const before = await calls();
    const fs = new VornFileSystem(serviceConfig(svc));
    assert.ok(fs instanceof VornFileSystem);
    assert.equal(await calls(), before);
  });

  test('currentChange, editChange, newChange and listChanges follow the head', async () => {
    const fs = new VornFileSystem(serviceConfig(svc));
    const head = await fs.currentChange('site');
    assert.deepEqual(Object.keys(head), ['changeId', 'commitOid']);
    assert.deepEqual(head, { changeId: reverseHex(site.initialChange), commitOid: site.commits['@'] });
    assert.deepEqual(await fs.listChanges('site'), [head]);

    const wip = site.changes.wip;
    const edited = await fs.editChange('site', null, wip.reverseHex, undefined);
    assert.deepEqual(Object.entries(edited), [['changeOid', wip.reverseHex]]);
    assert.deepEqual(await fs.currentChange('site'), { changeId: wip.reverseHex, commitOid: wip.commit });
    const both = await fs.listChanges('site', null);
    assert.deepEqual(both.map((c) => c.changeId), [wip.reverseHex, head.changeId]);
    for (const [limit, count] of [[0, 0], [-0, 0], [1, 1], [2.9, 2], [1e30, 2]]) {
      assert.equal((await fs.listChanges('site', limit)).length, count, `limit ${limit}`);
    }

    const made = await fs.newChange('site', 'main', undefined, 'start over');
    assert.deepEqual(Object.keys(made), ['changeOid']);
    assert.match(made.changeOid, /^[k-z]{32}$/);
    const now = await fs.currentChange('site');
    assert.equal(now.changeId, made.changeOid);
    const log = await svc.log();
    const created = log.filter((c) => c.method === 'CreateChange').at(-1);
    assert.equal(created.request.description ?? created.request.message, 'start over');
  });

  test('a switch whose new tree cannot be read rejects and leaves the instance on its change', async () => {
    const wip = site.changes.wip;
    const switches = [
      ['newChange', (fs) => fs.newChange('site', 'main', undefined, 'refused')],
      ['editChange', (fs) => fs.editChange('site', null, wip.reverseHex)],
    ];
    for (const [name, attempt] of switches) {
      const fs = new VornFileSystem(serviceConfig(svc));
      await fs.editChange('site', 'main');
      const before = await fs.currentChange('site');
      await fs.writeText(`/acme/site/${name}-before.txt`, `${name}\n`);
      const held = await fs.currentChange('site');
      // The new change's commit is read once the service made the change.
      await svc.control('POST', '/plan', { method: 'GetCommit', code: 9, message: 'not now' });
      await assert.rejects(attempt(fs), (e) => {
        assert.match(e.message, /not now/, name);
        return true;
      });
      assert.deepEqual(await fs.currentChange('site'), held, name);
      assert.equal(held.changeId, before.changeId, name);
      // The next write lands in the change the instance is on.
      await fs.writeText(`/acme/site/${name}-after.txt`, `${name}\n`);
      const fresh = new VornFileSystem(serviceConfig(svc));
      await fresh.editChange('site', null, before.changeId);
      assert.equal(await fresh.readText(`/acme/site/${name}-after.txt`), `${name}\n`, name);
    }
  });

  test('bookmarks: create at the head, move to a change, listed without refs/heads/', async () => {
    const fs = new VornFileSystem(serviceConfig(svc));
    assert.deepEqual((await fs.listBookmarks('site')).sort(), ['draft', 'main']);
    assert.equal(await fs.createBookmark('site', 'pinned'), undefined);
    assert.deepEqual((await fs.listBookmarks('site')).sort(), ['draft', 'main', 'pinned']);
    assert.equal(await fs.moveBookmark('site', 'pinned', site.changes.wip.reverseHex), undefined);
    const moved = (await svc.log()).filter((c) => c.method === 'MoveBookmark').at(-1);
    assert.equal(moved.request.bookmark_name, 'pinned');
    assert.equal(Buffer.from(moved.request.target_oid.value, 'base64').toString('hex'), site.changes.wip.commit);
  });

  test('argument checks reject before any request', async () => {
    const fs = new VornFileSystem(serviceConfig(svc));
    const before = await calls();
    const hex = site.initialChange.slice(0, 32);
    const cases = [
      [() => fs.newChange('site'), 'GenericFailure', 'specify either bookmark or changeId'],
      [() => fs.editChange('site', null, null, true), 'GenericFailure', 'specify either bookmark or changeId'],
      [() => fs.newChange('site', 'main', 'not-an-id'), 'InvalidArg', 'bookmark and change_id are mutually exclusive'],
      [() => fs.editChange('site', undefined, 'abc'), 'InvalidArg',
        "invalid reverse-hex change ID 'abc': expected 16 bytes, got 1"],
      [() => fs.moveBookmark('site', 'main', hex), 'InvalidArg',
        `invalid reverse-hex change ID '${hex}': invalid character: ${hex.match(/[^k-z]/)[0]}`],
      [() => fs.listChanges('site', -1), 'InvalidArg', 'limit must be a non-negative finite number, got -1'],
      [() => fs.listChanges('site', NaN), 'InvalidArg', 'limit must be a non-negative finite number, got NaN'],
      [() => fs.listChanges('site', Infinity), 'InvalidArg', 'limit must be a non-negative finite number, got inf'],
    ];
    for (const [call, code, message] of cases) await assert.rejects(call(), { code, message });
    assert.equal(await calls(), before);
    assert.throws(() => fs.listChanges('site', '5'), { code: 'NumberExpected' });
    assert.throws(() => fs.editChange('site', 'main', null, 'yes'), { code: 'BooleanExpected' });
  });

  test('an unknown repository name is refused; a path is not a name', async () => {
    const fs = new VornFileSystem(serviceConfig(svc));
    for (const name of ['nope', '/acme/site']) {
      await assert.rejects(fs.currentChange(name), { code: 'GenericFailure', message: `repo 'acme/${name}' not found` });
    }
  });

  test('a read-only instance refuses new changes and bookmarks, not a change switch', async () => {
    const fs = new VornFileSystem(serviceConfig(svc, { mode: 'ro' }));
    const refused = { code: 'GenericFailure', message: 'mount is read-only' };
    await assert.rejects(fs.newChange('site', 'main'), refused);
    await assert.rejects(fs.createBookmark('site', 'ro-mark'), refused);
    await assert.rejects(fs.moveBookmark('site', 'main', site.changes.wip.reverseHex), refused);
    const edited = await fs.editChange('site', 'draft');
    assert.equal(edited.changeOid, site.changes.wip.reverseHex);
  });
});
