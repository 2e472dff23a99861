// Attempts that keep failing as unavailable use up the retry budget: the
// write rejects, leaves nothing, and its retry is stored once.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { R, atService, fresh, plan, settle, svc, useService } from './refusals-fixture.mjs';

useService();

describe('UNAVAILABLE until the retry budget ends', () => {
  // Attempts answered after 1 s (a twentieth of an attempt's limit) use up
  // the client's 30 s budget.
  const slow = { count: 1000, delay_ms: 1000, code: 14, message: 'unavailable in the test' };
  for (const method of ['ApplyOps', 'SnapshotChange']) {
    test(`at ${method}: the append rejects, leaves nothing, and its retry is stored once`, { timeout: 120000 }, async () => {
      const vfs = await fresh();
      await plan({ method, ...slow });
      await assert.rejects(vfs.appendText(`${R}/f.txt`, '+A'), /unavailable in the test/);
      await svc.control('DELETE', '/plan');
      assert.equal(await vfs.readText(`${R}/f.txt`), 'X1');
      await settle(vfs);
      assert.equal(await atService(vfs, 'f.txt'), 'X1');
      await vfs.appendText(`${R}/f.txt`, '+A');
      assert.equal(await vfs.readText(`${R}/f.txt`), 'X1+A');
      assert.equal(await atService(vfs, 'f.txt'), 'X1+A');
    });
  }
});
