// A directory listing this instance holds after its own write is the one the
// service gives for the same tree: a name the write made lists where a fresh
// instance lists it, also after switching to the same change again.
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

const R = '/acme/co';

// What each case makes in `d`, which holds q.txt, b.txt and the directory
// m (a directory's name is ordered as if it ended in "/").
const CASES = [
  { name: 'a new file', make: (fs) => fs.writeText(`${R}/d/a.txt`, 'a\n') },
  { name: 'a new file between two', make: (fs) => fs.writeText(`${R}/d/c.txt`, 'c\n') },
  { name: 'a file named as a directory is, less its slash', make: (fs) => fs.writeText(`${R}/d/m.txt`, 'm\n') },
  { name: 'a file whose name sorts after the directory\'s', make: (fs) => fs.writeText(`${R}/d/m0`, 'm\n') },
  { name: 'a link', make: (fs) => fs.symlink('q.txt', `${R}/d/l`) },
  { name: 'a copy', make: (fs) => fs.cp(`${R}/d/q.txt`, `${R}/d/k.txt`) },
];

async function onChange(shared) {
  const fs = new VornFileSystem(serviceConfig(svc));
  await fs.editChange('co', null, shared);
  return fs;
}

test('a listing held after this instance\'s own write is in the service\'s order', async () => {
  for (const { name, make } of CASES) {
    await svc.reset();
    const seeded = await svc.fixture({
      repo: 'acme/co',
      files: { 'd/q.txt': 'q\n', 'd/b.txt': 'b\n', 'd/m/x.txt': 'x\n' },
      changes: { shared: { from: 'main', files: { 'top.txt': 't\n' } } },
    });
    const shared = seeded.changes.shared.reverseHex;
    const fs = await onChange(shared);
    await fs.readdir(`${R}/d`);
    await make(fs);
    const held = await fs.readdir(`${R}/d`);
    const given = await (await onChange(shared)).readdir(`${R}/d`);
    assert.deepEqual(held, given, name);
    // The same change again: the same listing.
    await fs.editChange('co', null, shared);
    assert.deepEqual(await fs.readdir(`${R}/d`), given, `${name}, after switching to the change again`);
  }
});
