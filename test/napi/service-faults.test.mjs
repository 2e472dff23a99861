// What a user sees when the service refuses or loses calls: an API key that
// can never be sent is refused at construction, and rejected writes are
// never sent again, whatever the sweeper's ticks. Runs the test addon: its
// hooks make sweeper ticks.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { loadVorn } from './load.mjs';
import { serviceConfig, startService } from './service.mjs';

const { vorn, hooks } = loadVorn({ hooks: true });
const { VornFileSystem } = vorn;

let svc;
before(async () => {
  svc = await startService();
});
after(() => svc?.stop());

test('an API key that cannot be sent is refused at construction, without showing it', () => {
  for (const apiKey of ['sk-secret-key\n', 'sk-secret\r\nkey', 'sk-secret\u0000key']) {
    assert.throws(() => new VornFileSystem(serviceConfig(svc, { apiKey })), (err) => {
      assert.match(err.message, /API key/);
      assert.doesNotMatch(err.message, /sk-secret/);
      return true;
    }, JSON.stringify(apiKey));
  }
});

test('twenty files under a lasting refusal: each write is sent once, rejects, and is never sent again', async () => {
  await svc.reset();
  const files = { 'seed.txt': 'seed\n' };
  for (let i = 0; i < 20; i += 1) files[`f${i}.txt`] = `old ${i}\n`;
  await svc.fixture({ repo: 'acme/deny', files });
  const records = [];
  const vfs = new VornFileSystem(serviceConfig(svc), (r) => records.push(r));
  // The first write makes the change; every ApplyOps after it is refused.
  await vfs.writeText('/acme/deny/seed.txt', 'ok');
  await svc.control('POST', '/plan', { method: 'ApplyOps', count: 100000, code: 7, message: 'no write access' });
  const applyOps = () => svc.calls('ApplyOps');
  const before = await applyOps();

  const writes = [];
  for (let i = 0; i < 20; i += 1) writes.push(vfs.writeText(`/acme/deny/f${i}.txt`, `content ${i}`));
  const outcomes = await Promise.allSettled(writes);
  for (const o of outcomes) {
    assert.equal(o.status, 'rejected');
    assert.match(o.reason.message, /no write access/);
  }
  // Ticks made here: a rejected write left nothing for a background flush to send.
  for (let tick = 0; tick < 5; tick += 1) await hooks.sweep(vfs);
  assert.equal((await applyOps()) - before, 20);
  assert.deepEqual(records.filter((r) => r.target === 'vorn_core::write_wal'), []);
  for (let i = 0; i < 20; i += 1) assert.equal(await vfs.readText(`/acme/deny/f${i}.txt`), `old ${i}\n`);
});

// The REST API's own control surface: faults per route.
const restControl = (verb, body) => fetch(`http://127.0.0.1:${svc.rest_port}/control/${verb}`, {
  method: 'POST', body: body === undefined ? undefined : JSON.stringify(body),
});

test('an organisation that cannot be mounted says why in every call below it', async () => {
  await svc.reset();
  await svc.fixture({ repo: 'acme/site', files: { 'a.txt': 'a\n' } });
  const vfs = new VornFileSystem(serviceConfig(svc, { apiBaseUrl: 'no scheme here' }));
  const cause = /^org 'acme' could not be mounted: parsing base url: /;
  for (const [name, call] of [
    ['readdir', () => vfs.readdir('/acme')],
    ['readText', () => vfs.readText('/acme/site/a.txt')],
    ['writeText', () => vfs.writeText('/acme/site/b.txt', 'b')],
    ['listBookmarks', () => vfs.listBookmarks('site')],
  ]) {
    await assert.rejects(call(), (err) => {
      assert.match(err.message, cause, name);
      assert.doesNotMatch(err.message, /sk-test-key/, name);
      return true;
    });
  }
  // A name that was never configured is still simply not found.
  await assert.rejects(vfs.readdir('/other'), /path not found: \/other/);
});

test('a service that refuses the key is named in the errors, and a later call that succeeds mounts', async () => {
  await svc.reset();
  await svc.fixture({ repo: 'acme/site', files: { 'a.txt': 'a\n' } });
  const refusals = [
    { label: 'REST 401 with an error body', fault: { route: 'list_repos', status: 401, body: { error: { code: 'unauthenticated', message: 'invalid API key' } } },
      call: (vfs) => vfs.readdir('/acme'), message: /^list_repos on acme: http 401: .*invalid API key/ },
    { label: 'REST 403 without a body', fault: { route: 'get_repo', status: 403, body: '' },
      call: (vfs) => vfs.readText('/acme/site/a.txt'), message: /^vcs_channel on acme\/site: http 403: JSON deserialization error/ },
    { label: 'gRPC PERMISSION_DENIED', plan: { method: 'ResolveRef', code: 7, message: 'key lacks access' },
      call: (vfs) => vfs.readText('/acme/site/a.txt'), message: /key lacks access/ },
  ];
  for (const r of refusals) {
    await restControl('reset');
    const vfs = new VornFileSystem(serviceConfig(svc));
    if (r.fault) await restControl('fault', r.fault);
    if (r.plan) await svc.control('POST', '/plan', r.plan);
    await assert.rejects(r.call(vfs), (err) => {
      assert.match(err.message, r.message, r.label);
      assert.doesNotMatch(err.message, /not found|sk-test-key/, r.label);
      return true;
    });
    // The refusal was not kept: the next call asks again and mounts.
    assert.equal(await vfs.readText('/acme/site/a.txt'), 'a\n', r.label);
  }
});
