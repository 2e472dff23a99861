// Warm inspections are answered inside the call, with no task: they still
// settle after the call has returned, send nothing, and log what their task
// logged, in their instance's log.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { loadVorn } from './load.mjs';
import { serviceConfig, startService } from './service.mjs';

const { vorn, hooks } = loadVorn({ hooks: true });

let svc;
before(async () => {
  svc = await startService();
  await svc.fixture({ repo: 'acme/site', files: { 'docs/a.md': 'a\n', 'docs/b.md': 'bee\n', 'top.txt': 't\n', l: { symlink: 'docs' } } });
});
after(async () => svc?.stop());

function instance() {
  const records = [];
  const fs = new vorn.VornFileSystem({ ...serviceConfig(svc), telemetry: { logLevel: 'debug' } }, (r) => records.push(r));
  return { fs, records };
}

// Waits until every record emitted so far has been delivered (an ERROR
// sentinel emitted in the instance's span comes after them), then takes
// them out.
const SENTINEL = '\u0000settled';
async function drain({ fs, records }) {
  await hooks.emit(fs, [{ level: 'error', target: 'vorn_core::vorn_ll', message: SENTINEL, fields: [] }]);
  const deadline = Date.now() + 10_000;
  while (!records.some((r) => r.message === SENTINEL)) {
    assert.ok(Date.now() < deadline, 'log records were not delivered within 10 s');
    await new Promise((resolve) => setImmediate(resolve));
  }
  return records.splice(0).filter((r) => r.message !== SENTINEL);
}

test('a warm call settles after it returns, asks nothing, and logs each listing and link it reads once', async () => {
  const one = instance();
  const { fs } = one;
  const hit = 'DEBUG tree cache hit';
  const evicted = 'DEBUG evicting inode (refcount → 0)';
  // Call, path, what it gives, and what it logs: a listing read per name
  // that is not a directory already searched, the file's entry let go.
  const cases = [
    ['readdirWithFileTypes', '/acme/site/docs', (r) => r.map((e) => `${e.name}:${e.isDirectory}`).sort(),
      ['a.md:false', 'b.md:false'], [hit]],
    ['readdir', '/acme/site', (r) => [...r].sort(), ['docs', 'l', 'top.txt'], [hit]],
    ['stat', '/acme/site/docs/b.md', (r) => [r.isFile, r.size], [true, 4], [hit, evicted]],
    ['exists', '/acme/site/docs/missing', (r) => r, false, [hit]],
    ['realpath', '/acme/site/docs/../top.txt', (r) => r, '/acme/site/top.txt', [hit, evicted]],
    ['lstat', '/acme/site/l', (r) => r.isSymbolicLink, true, [hit, evicted]],
    // Through a link: its target is read on the runtime, and the walk goes
    // on from there.
    ['stat', '/acme/site/l/a.md', (r) => r.size, 2, [hit, 'DEBUG blob cache hit', evicted, hit, evicted]],
    ['readdir', '/', (r) => r, ['acme'], []],
  ];
  for (const [method, path] of cases) await fs[method](path);  // cold
  // The prefetch walks the cold listings started, ended with their requests.
  await hooks.prefetchIdle(fs);
  await drain(one);
  const asked = (await svc.log()).length;
  for (const [method, path, view, expected, logged] of cases) {
    let settled = false;
    const call = fs[method](path).then((r) => {
      settled = true;
      return r;
    });
    await Promise.resolve();
    assert.equal(settled, false, `${method} ${path} settled inside the call`);
    assert.deepEqual(view(await call), expected, `${method} ${path}`);
    assert.deepEqual((await drain(one)).map((r) => `${r.level} ${r.message}`), logged, `${method} ${path}`);
  }
  assert.equal((await svc.log()).length, asked, 'a warm call sent a request');
});

test('a rejected warm call keeps the caller\'s frames', async () => {
  const { fs } = instance();
  await fs.readdir('/acme/site');
  async function callerOfTheListing() {
    return fs.readdirWithFileTypes('/acme/site/top.txt');
  }
  await assert.rejects(callerOfTheListing(), (e) => {
    assert.equal(e.message, 'path is not a directory: /acme/site/top.txt');
    assert.match(e.stack, /callerOfTheListing/);
    return true;
  });
});
