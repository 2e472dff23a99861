// What a user sees when the service refuses or loses calls: an API key that
// can never be sent is refused at construction, and rejected writes are not
// re-sent at every sweeper tick, with the sweeper's failures reaching the
// instance's log callback.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { loadVorn } from './load.mjs';
import { serviceConfig, startService } from './service.mjs';

const { VornFileSystem } = loadVorn().vorn;

let svc;
before(async () => {
  svc = await startService();
});
after(() => svc?.stop());

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

test('an API key that cannot be sent is refused at construction, without showing it', () => {
  for (const apiKey of ['sk-secret-key\n', 'sk-secret\r\nkey', 'sk-secret\u0000key']) {
    assert.throws(() => new VornFileSystem(serviceConfig(svc, { apiKey })), (err) => {
      assert.match(err.message, /API key/);
      assert.doesNotMatch(err.message, /sk-secret/);
      return true;
    }, JSON.stringify(apiKey));
  }
});

test('twenty files under a lasting refusal are not re-sent at every tick; the failures reach the callback', async () => {
  await svc.reset();
  const files = { 'seed.txt': 'seed\n' };
  for (let i = 0; i < 20; i += 1) files[`f${i}.txt`] = `old ${i}\n`;
  await svc.fixture({ repo: 'acme/deny', files });
  const records = [];
  const vfs = new VornFileSystem(serviceConfig(svc), (r) => records.push(r));
  // The first write makes the change; every ApplyOps after it is refused.
  await vfs.writeText('/acme/deny/seed.txt', 'ok');
  await svc.control('POST', '/plan', { method: 'ApplyOps', count: 100000, code: 7, message: 'no write access' });
  const applyOps = async () => (await svc.log()).filter((e) => e.method === 'ApplyOps').length;
  const before = await applyOps();

  const writes = [];
  for (let i = 0; i < 20; i += 1) writes.push(vfs.writeText(`/acme/deny/f${i}.txt`, `content ${i}`));
  const outcomes = await Promise.allSettled(writes);
  for (const o of outcomes) {
    assert.equal(o.status, 'rejected');
    assert.match(o.reason.message, /no write access/);
  }
  await delay(5000);
  const sent = (await applyOps()) - before;
  assert.ok(sent <= 40, `${sent} ApplyOps in 5 s`);
  const sweeper = records.filter((r) => r.target === 'vorn_core::write_wal');
  assert.ok(sweeper.length >= 1, JSON.stringify(records.map((r) => r.message)));
  assert.equal(sweeper[0].message, 'write_wal sweeper: flush failed');
  assert.equal(sweeper[0].fields.next_attempt, 'after the next write or sync of the file');
});
