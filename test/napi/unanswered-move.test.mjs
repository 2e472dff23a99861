// A move whose first try went unanswered while another writer changed its
// paths: the retry meets a change moved on, and the check of whether the
// first try was applied looks at what the destination holds. Refused as
// unavailable (not applied) while another removed the source, a
// destination that holds its own file is no sign of the move; applied
// (its reply lost) before another made the source again, a destination
// holding what the source held is.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { loadVorn } from './load.mjs';
import { readOrNull } from './repo-views.mjs';
import { serviceConfig, startService } from './service.mjs';

const { VornFileSystem } = loadVorn().vorn;

let svc;
before(async () => {
  svc = await startService();
});
after(() => svc?.stop());

const R = '/acme/fl';
const P = (f) => `${R}/${f}`;
const FILES = { 'd/s.txt': 'S\n', 'd/t.txt': 'T\n', 'keep.txt': 'k\n' };

// Two instances on one change, both having read d/s.txt.
async function pair() {
  await svc.reset();
  const seeded = await svc.fixture({ repo: 'acme/fl', files: FILES, changes: { shared: { from: 'main' } } });
  const shared = seeded.changes.shared.reverseHex;
  const [a, b] = [await open(shared), await open(shared)];
  for (const fs of [a, b]) assert.equal(await fs.readText(P('d/s.txt')), 'S\n');
  return { shared, a, b };
}

async function open(shared) {
  const fs = new VornFileSystem(serviceConfig(svc));
  await fs.editChange('fl', null, shared);
  return fs;
}

const cases = [
  { name: 'onto a file that was there', to: 'd/t.txt', there: 'T\n' },
  { name: 'onto a free path', to: 'd/u.txt', there: null },
];

for (const { name, to, there } of cases) {
  test(`a move ${name}, first refused as unavailable, after another writer removed its source`, async () => {
    const { shared, a, b } = await pair();
    await b.rm(P('d/s.txt'));
    // A's first try is refused, not applied; its retry then finds B's removal.
    await svc.plan({ method: 'ApplyOps', code: 14, message: 'unavailable for this test' });
    const moved = await Promise.allSettled([a.mv(P('d/s.txt'), P(to))]);
    await svc.control('DELETE', '/plan');
    const fresh = await open(shared);
    assert.equal(await readOrNull(fresh, R, 'd/s.txt'), null);
    // Resolved only if the service holds the move; here it cannot.
    assert.equal(moved[0].status, 'rejected', `resolved, and the service holds ${await readOrNull(fresh, R, to)}`);
    assert.match(moved[0].reason.message, /the change was modified elsewhere|path not found/);
    assert.equal(await readOrNull(fresh, R, to), there);
  });
}

test('a move applied with its reply lost, whose source another writer made again before the retry, resolves', async () => {
  const { shared, a, b } = await pair();
  // The first try is applied and its answer lost; the retry is held at the
  // service until B has made d/s.txt again.
  await svc.plan({ method: 'ApplyOps', lose_reply: true });
  await svc.plan({ method: 'ApplyOps', delay_ms: 60000 });
  const moving = Promise.allSettled([a.mv(P('d/s.txt'), P('d/t.txt'))]);
  while ((await svc.control('GET', '/plans')).pending > 0) await new Promise((r) => setTimeout(r, 20));
  // B still shows the old d/s.txt: its first write may be refused.
  for (let i = 0; ; i += 1) {
    try {
      await b.writeText(P('d/s.txt'), 'B\n');
      break;
    } catch (e) {
      if (i >= 2) throw e;
    }
  }
  await svc.control('POST', '/release');
  const [moved] = await moving;
  const fresh = await open(shared);
  assert.equal(await readOrNull(fresh, R, 'd/t.txt'), 'S\n');
  assert.equal(await readOrNull(fresh, R, 'd/s.txt'), 'B\n');
  assert.equal(moved.status, 'fulfilled', `rejected, though applied: ${moved.reason?.message}`);
});
