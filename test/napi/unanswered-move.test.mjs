// A move whose first try the service refused as unavailable, without
// applying it, while another writer removed its source: the retry meets a
// change moved on, and the check of whether the first try was applied must
// not take "source gone, destination there" for the move, when the
// destination holds a file of its own that was there already.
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
    await svc.reset();
    const files = { 'd/s.txt': 'S\n', 'd/t.txt': 'T\n', 'keep.txt': 'k\n' };
    const seeded = await svc.fixture({ repo: 'acme/fl', files, changes: { shared: { from: 'main' } } });
    const shared = seeded.changes.shared.reverseHex;
    const [a, b] = [await open(shared), await open(shared)];
    for (const fs of [a, b]) assert.equal(await fs.readText(P('d/s.txt')), 'S\n');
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
