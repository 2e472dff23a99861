// What a caller who gets something wrong is told, and when: paths too deep
// or too long are refused before any work that grows with them, change and
// bookmark calls honour `mountedRepos`, and the messages name the mistake in
// the module's terms. Also a VCS endpoint that never completes a connection:
// reads and writes settle within about one call limit.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { loadVorn } from './load.mjs';
import { serviceConfig, startService } from './service.mjs';

const { vorn } = loadVorn();
const { VornFileSystem } = vorn;

let svc;
let site;

// Rejects with a message matching `re` (anchored patterns see the message alone).
const rejectsWith = (promise, re, label) => assert.rejects(promise, (err) => {
  assert.match(err.message, re, label);
  return true;
});
before(async () => {
  svc = await startService();
  await svc.fixture({ repo: 'acme/site', files: { 'a.txt': 'site\n', 'link': { symlink: '/etc/passwd' } } });
  await svc.fixture({ repo: 'acme/other', files: { 'o.txt': 'other\n' } });
  site = new VornFileSystem(serviceConfig(svc));
});
after(() => svc?.stop());

test('paths too deep, too long or with too long a name are refused at once', { timeout: 30_000 }, async () => {
  const deep = `/acme/site/${Array(30_000).fill('d').join('/')}/f.txt`;
  const cases = [
    ['30,000 components', deep, /^name too long: 60016 > 32768$/],
    ['5,000 components', `/acme/site/${Array(5000).fill('d').join('/')}/f.txt`, /^name too long: 5001 > 4095$/],
    ['a 40 KiB path', `/acme/site/${'p'.repeat(1000)}/`.repeat(1) + Array(40).fill('q'.repeat(1000)).join('/'), /^name too long: \d+ > 32768$/],
    ['a 2,000-byte name', `/acme/site/${'n'.repeat(2000)}`, /^name too long: 2000 > 1024$/],
  ];
  for (const [label, p, message] of cases) {
    for (const [call, run] of [
      ['writeText', () => site.writeText(p, 'x')],
      ['appendBytes', () => site.appendBytes(p, Buffer.from('x'))],
      ['readText', () => site.readText(p)],
      ['mkdir', () => site.mkdir(p, true)],
    ]) {
      await assert.rejects(run(), (err) => {
        assert.match(err.message, message, `${label}: ${call}`);
        return true;
      });
    }
  }
});

test('change and bookmark calls on a repository outside mountedRepos are refused as file calls are', async () => {
  const vfs = new VornFileSystem(serviceConfig(svc, { mountedRepos: ['site'] }));
  const refused = /^repo 'acme\/other' is not mounted/;
  await rejectsWith(vfs.readText('/acme/other/o.txt'), refused);
  for (const [name, call] of [
    ['createBookmark', () => vfs.createBookmark('other', 'made-here')],
    ['newChange', () => vfs.newChange('other', 'main')],
    ['editChange', () => vfs.editChange('other', 'main')],
    ['currentChange', () => vfs.currentChange('other')],
    ['listChanges', () => vfs.listChanges('other')],
    ['listBookmarks', () => vfs.listBookmarks('other')],
  ]) {
    await rejectsWith(call(), refused, name);
  }
  // Nothing was made there.
  assert.ok(!(await site.listBookmarks('other')).includes('made-here'));
  // The mounted one still works.
  assert.ok((await vfs.listBookmarks('site')).includes('main'));
});

test('messages say what was wrong in the module\'s terms', async () => {
  assert.throws(() => new VornFileSystem(serviceConfig(svc), 'not a function'), (err) => {
    assert.equal(err.code, 'FunctionExpected');
    assert.match(err.message, /^expected a function, got a string/);
    return true;
  });
  for (const data of ['abc', new ArrayBuffer(3), 7]) {
    assert.throws(() => site.writeBytes('/acme/site/b.bin', data), (err) => {
      assert.match(err.message, /^expected a Buffer, got /, String(data));
      return true;
    });
  }
  const file = path.join(os.tmpdir(), `vorn-not-a-dir-${process.pid}`);
  fs.writeFileSync(file, 'x');
  try {
    for (const p of [file, path.join(file, 'below')]) {
      assert.throws(() => new VornFileSystem(serviceConfig(svc, { cache: { diskCache: { path: p } } })), (err) => {
        assert.equal(err.code, 'InvalidArg');
        assert.match(err.message, /^disk_cache\.path must name a directory/);
        assert.ok(err.message.includes(file), err.message);
        return true;
      });
    }
  } finally {
    fs.rmSync(file, { force: true });
  }
  await rejectsWith(site.newChange('site', 'nobm'), /^invalid argument: bookmark 'nobm' not found in acme\/site/);
  await rejectsWith(site.editChange('site', null, 'k'.repeat(32)),
    /^invalid argument: change kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk not found in acme\/site/);
  // A link out of the tree: the missing path as it is, no stray slash.
  await rejectsWith(site.readText('/acme/site/link'), /^path not found: \/etc\/passwd$/);
});

test('a .git entry and names listed twice by the service are listed once, or not at all', async () => {
  await svc.fixture({ repo: 'acme/odd', files: { 'a.txt': 'odd a\n' } });
  const vfs = new VornFileSystem(serviceConfig(svc));
  const entry = (name) => ({ name, mode: 100644, kind: 1, target_oid: { value: Buffer.alloc(20, 7).toString('base64') }, size_bytes: '1' });
  await svc.control('POST', '/plan', { method: 'ListTree', response: { entries: [entry('.git'), entry('dup'), entry('dup'), entry('ok')] } });
  assert.deepEqual((await vfs.readdir('/acme/odd')).sort(), ['dup', 'ok']);
});

// A TCP endpoint that takes connections and answers nothing (`close`: closes
// each at once instead).
async function deafEndpoint(close) {
  const sockets = new Set();
  const server = net.createServer((s) => {
    if (close) s.destroy();
    else sockets.add(s);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    stop: () => new Promise((resolve) => { for (const s of sockets) s.destroy(); server.close(resolve); }),
  };
}

test('an endpoint that never completes a connection ends reads and writes within about one limit', { timeout: 120_000 }, async () => {
  for (const close of [false, true]) {
    const deaf = await deafEndpoint(close);
    try {
      const vfs = new VornFileSystem(serviceConfig(svc, { vcsUrl: deaf.url }));
      const began = Date.now();
      const outcomes = await Promise.allSettled([vfs.readText('/acme/site/a.txt'), vfs.writeText('/acme/site/new.txt', 'n')]);
      const took = Date.now() - began;
      for (const o of outcomes) {
        assert.equal(o.status, 'rejected');
        assert.match(o.reason.message, /could not connect to the VCS service within/);
      }
      // One limit is 20 s; without the bound a write took minutes.
      assert.ok(took < 60_000, `settled after ${took} ms`);
    } finally {
      await deaf.stop();
    }
  }
});
