// Two instances writing to one change: a write goes through when the other
// instance only changed other paths, and is refused, as modified elsewhere,
// when it changed a path the write touches.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { loadVorn } from './load.mjs';
import { seedChanges, serviceConfig, startService } from './service.mjs';

const { VornFileSystem } = loadVorn().vorn;

let svc;
let shared;
before(async () => {
  svc = await startService();
  ({ shared } = await seedChanges(svc, 'acme/two', ['shared']));
});
after(() => svc?.stop());

const R = '/acme/two';

async function onShared() {
  const fs = new VornFileSystem(serviceConfig(svc));
  await fs.editChange('two', null, shared);
  return fs;
}

describe('a second writer on the change', () => {
  test('writes between the other instance\'s writes of other files all land', async () => {
    const a = await onShared();
    const b = await onShared();
    for (let i = 0; i < 6; i += 1) {
      await a.writeText(`${R}/f.txt`, `a${i}\n`);
      await b.writeText(`${R}/g.txt`, `b${i}\n`);
      await b.appendText(`${R}/log.txt`, `b${i}\n`);
    }
    const fresh = await onShared();
    assert.equal(await fresh.readText(`${R}/f.txt`), 'a5\n');
    assert.equal(await fresh.readText(`${R}/g.txt`), 'b5\n');
    assert.equal(await fresh.readText(`${R}/log.txt`), 'b0\nb1\nb2\nb3\nb4\nb5\n');
    assert.equal(await b.readText(`${R}/g.txt`), 'b5\n');
  });

  test('a write of a path the other instance changed is refused as modified elsewhere', async () => {
    const a = await onShared();
    const b = await onShared();
    const refused = (e) => {
      assert.match(e.message, /the change was modified elsewhere/);
      assert.doesNotMatch(e.message, /internal vorn bug/);
      return true;
    };
    await a.writeText(`${R}/b.txt`, 'a\n');
    await assert.rejects(b.writeText(`${R}/b.txt`, 'b\n'), refused);
    // A file the other instance made is one this instance has not seen.
    await a.writeText(`${R}/c.txt`, 'a\n');
    await assert.rejects(b.writeText(`${R}/c.txt`, 'b\n'), refused);
  });
});
