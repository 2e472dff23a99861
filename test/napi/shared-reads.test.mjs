// Whole-file reads served from the "blobs" cache: what a caller holds stays
// right when the cache evicts the blob, and what a caller does to its Buffer
// never reaches the cache or another caller.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { loadVorn } from './load.mjs';
import { serviceConfig, startService } from './service.mjs';

const { vorn, hooks } = loadVorn({ hooks: true });

// Text that differs per `seed` (so that no two files share a blob).
function text(size, seed) {
  const line = `${String(seed).padStart(6, '0')} the quick brown fox jumps over the lazy dog\n`;
  return line.repeat(Math.ceil(size / line.length)).slice(0, size);
}

// Sizes on both sides of the size from which a Buffer gets memory of its own.
const FILES = { 'small.txt': text(5000, 1), 'big.txt': text(600_000, 2), 'other.txt': text(600_000, 3) };
const ROOT = '/acme/blobs';

let svc;
let vfs;
before(async () => {
  svc = await startService();
  await svc.fixture({ repo: 'acme/blobs', files: FILES });
  vfs = new vorn.VornFileSystem(serviceConfig(svc));
});
after(() => svc?.stop());

const getBlobs = () => svc.calls('GetBlob');

test('bytes and texts read before their blob is evicted stay right after it', async () => {
  const held = {};
  for (const name of Object.keys(FILES)) {
    held[name] = { bytes: await vfs.readBytes(`${ROOT}/${name}`), text: await vfs.readText(`${ROOT}/${name}`) };
  }
  hooks.evictBlobs(vfs);
  globalThis.gc?.();
  // New blobs of the same sizes take the memory the evicted ones had.
  await vfs.writeText(`${ROOT}/churn.txt`, text(600_000, 4));
  for (let i = 0; i < 3; i++) await vfs.readText(`${ROOT}/churn.txt`);
  const fetched = await getBlobs();
  for (const [name, content] of Object.entries(FILES)) {
    assert.equal(held[name].bytes.toString('utf8'), content, `${name} bytes`);
    assert.equal(held[name].text, content, `${name} text`);
    assert.equal(await vfs.readText(`${ROOT}/${name}`), content, `${name} read again`);
  }
  // The blobs were evicted indeed: each was fetched again.
  assert.equal(await getBlobs(), fetched + Object.keys(FILES).length);
});

test('a write into a returned Buffer reaches neither the cache nor another reader', async () => {
  for (const name of ['small.txt', 'big.txt']) {
    const first = await vfs.readBytes(`${ROOT}/${name}`);
    const second = await vfs.readBytes(`${ROOT}/${name}`);
    first.fill(0x21);
    assert.equal(second.toString('utf8'), FILES[name], `${name}: the other reader's Buffer`);
    assert.equal((await vfs.readBytes(`${ROOT}/${name}`)).toString('utf8'), FILES[name], `${name}: read again`);
    assert.equal(await vfs.readText(`${ROOT}/${name}`), FILES[name], `${name}: as text`);
  }
});
