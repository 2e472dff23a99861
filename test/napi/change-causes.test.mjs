// A change or bookmark call the service answers "not found" names what is
// missing: the bookmark when its read or move is refused, the change or
// bookmark given when its lookup is, and nothing of the caller's when a
// later step or the repository's configured start is the one refused.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { loadVorn } from './load.mjs';
import { serviceConfig, startService } from './service.mjs';

const { VornFileSystem } = loadVorn().vorn;

let svc;
let vfs;
let current;
before(async () => {
  svc = await startService();
  await svc.fixture({ repo: 'acme/blame', files: { 'a.txt': 'a\n' } });
  vfs = new VornFileSystem(serviceConfig(svc));
  ({ changeId: current } = await vfs.currentChange('blame'));
});
after(() => svc?.stop());

const K = 'k'.repeat(32);
const bookmarkMissing = (name) => new RegExp(`^invalid argument: bookmark '${name}' not found in acme/blame \\(listBookmarks names them\\)$`);
const changeMissing = (id) => new RegExp(`^invalid argument: change ${id} not found in acme/blame \\(listChanges names them\\)$`);
// The service's own words, with the step that was refused.
const serviceSaid = (step) => new RegExp(`^${step} on .*code: 'Some requested entity was not found'`);
const notFound = (method) => ({ method, code: 5, message: 'gone meanwhile' });

const CASES = [
  { label: 'moveBookmark of a missing bookmark to an existing change',
    call: () => vfs.moveBookmark('blame', 'nobm', current), message: bookmarkMissing('nobm') },
  { label: 'moveBookmark of an existing bookmark to a missing change',
    call: () => vfs.moveBookmark('blame', 'main', K), message: changeMissing(K) },
  // The bookmark was read, then removed before the move reached it.
  { label: 'moveBookmark whose move is refused as not found',
    plan: notFound('MoveBookmark'), call: () => vfs.moveBookmark('blame', 'main', current), message: bookmarkMissing('main') },
  { label: 'newChange on a missing bookmark', call: () => vfs.newChange('blame', 'nobm'), message: bookmarkMissing('nobm') },
  { label: 'newChange on a missing change', call: () => vfs.newChange('blame', null, K), message: changeMissing(K) },
  { label: 'editChange of a missing bookmark', call: () => vfs.editChange('blame', 'nobm'), message: bookmarkMissing('nobm') },
  { label: 'editChange of a missing change', call: () => vfs.editChange('blame', null, K), message: changeMissing(K) },
  // The revision resolved; the commit it led to could not be read.
  { label: 'editChange whose commit read is refused',
    plan: notFound('GetCommit'), call: () => vfs.editChange('blame', 'main'), message: serviceSaid('get_commit') },
  { label: 'newChange whose new commit read is refused',
    plan: notFound('GetCommit'), call: () => vfs.newChange('blame', 'main'), message: serviceSaid('get_commit') },
];

test('a change or bookmark call names what the service did not find', async () => {
  for (const { label, plan, call, message } of CASES) {
    if (plan) await svc.control('POST', '/plan', plan);
    await assert.rejects(call(), (err) => {
      assert.equal(err.code, 'GenericFailure', label);
      assert.match(err.message, message, label);
      return true;
    }, label);
    await svc.control('DELETE', '/plan');
  }
  // Nothing moved: main still names the change it did.
  assert.deepEqual((await vfs.listBookmarks('blame')).sort(), ['main']);
});

test('a configured start the service does not know is not blamed on the call\'s arguments', async () => {
  const started = new VornFileSystem(serviceConfig(svc, { repos: [{ name: 'blame', bookmark: 'gone' }] }));
  for (const [label, call] of [
    ['moveBookmark', () => started.moveBookmark('blame', 'main', current)],
    ['newChange', () => started.newChange('blame', 'main')],
    ['editChange', () => started.editChange('blame', null, current)],
  ]) {
    await assert.rejects(call(), (err) => {
      assert.match(err.message, /^resolve_rev on bookmark gone: code: 'Some requested entity was not found'/, label);
      return true;
    }, label);
  }
});
