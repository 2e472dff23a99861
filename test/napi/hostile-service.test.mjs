// A broken or hostile service: listings that never end, blob streams that
// never end or bring the wrong bytes, sizes no memory holds, and texts that
// echo the API key or run to megabytes. Each call settles with a message in
// the module's words, bounded, without the key; nothing wrong is cached.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { loadVorn } from './load.mjs';
import { serviceConfig, startService } from './service.mjs';

const { vorn } = loadVorn();
const { VornFileSystem } = vorn;

const KEY = 'sk-test-key';
const MESSAGE_BOUND = 1024;

let svc;
before(async () => {
  svc = await startService();
});
after(() => svc?.stop());

const restControl = (verb, body) => fetch(`http://127.0.0.1:${svc.rest_port}/control/${verb}`, {
  method: 'POST', body: body === undefined ? undefined : JSON.stringify(body),
});
const b64 = (text) => Buffer.from(text).toString('base64');

// A fresh repository acme/<name> with a.txt = "content" (7 bytes), or
// `files`. Blobs and trees are cached process-wide by id: a test that needs
// a fetch gives content of its own.
async function fresh(name, files = { 'a.txt': 'content', 'dir/b.txt': 'bee\n' }) {
  await svc.reset();
  await restControl('reset');
  await svc.fixture({ repo: `acme/${name}`, files });
  return new VornFileSystem(serviceConfig(svc));
}

function assertBoundedMessage(err, label) {
  assert.ok(err.message.length <= MESSAGE_BOUND, `${label}: ${err.message.length} characters`);
  assert.ok(!err.message.includes(KEY), `${label}: the key shows`);
  assert.doesNotMatch(err.message, /internal vorn bug|bad_alloc|vector::reserve|panicked/, label);
}

test('a ListTree that repeats its page token ends the listing with an error after a few pages', async () => {
  const vfs = await fresh('pages');
  // Every ListTree is answered with one entry and the same token.
  await svc.plan({
    method: 'ListTree',
    count: 1000,
    response: { entries: [{ name: 'x.txt', mode: 100644, kind: 1, size_bytes: '1' }], next_page_token: b64('again') },
  });
  const before = await svc.calls('ListTree');
  await assert.rejects(vfs.readdir('/acme/pages'), (err) => {
    assert.match(err.message, /ListTree: the service sent the same page token twice/);
    assertBoundedMessage(err, 'ListTree');
    return true;
  });
  assert.ok((await svc.calls('ListTree')) - before <= 3, 'the listing stopped at the repeated token');
});

test('a repository listing that repeats its cursor ends with an error after a few pages', async () => {
  await fresh('cursor');
  const vfs = new VornFileSystem(serviceConfig(svc));
  const record = { id: 'r1', org: 'acme', name: 'cursor', default_bookmark: 'main', head_change_id: '', created_at: '2024-01-01T00:00:00Z', tags: {} };
  const page = { repos: [record], has_more: true, next_cursor: 'c1' };
  await restControl('fault', { route: 'list_repos', count: 1000, status: 200, body: page });
  await assert.rejects(vfs.readdir('/acme'), (err) => {
    assert.match(err.message, /list_repos: the service sent the same page token twice/);
    assertBoundedMessage(err, 'list_repos');
    return true;
  });
  const log = await (await fetch(`http://127.0.0.1:${svc.rest_port}/control/log`)).json();
  assert.ok(log.filter((e) => e.route === 'list_repos').length <= 3, 'the listing stopped at the repeated cursor');
  await restControl('reset');
});

test('blobs that do not match their tree entry are refused, named by path, and never cached', async () => {
  const cases = [
    ['short', { chunks: [{ data: b64('co'), eof: true }] }, /sent 2 bytes for a file of 7 bytes/],
    ['wrong bytes', { chunks: [{ data: b64('CONTENT'), eof: true }] }, /do not match the file's id/],
    ['long', { chunks: [{ data: b64('content and more'), eof: true }] }, /more than the 7 bytes expected/],
    ['endless', { endless: { data: b64('x'.repeat(65536)) } }, /more than the 7 bytes expected/],
  ];
  for (const [label, blob, message] of cases) {
    const vfs = await fresh('blobs');
    await svc.plan({ method: 'GetBlob', ...blob });
    await assert.rejects(vfs.readText('/acme/blobs/a.txt'), (err) => {
      assert.match(err.message, message, label);
      assert.match(err.message, /\/acme\/blobs\/a\.txt/, `${label}: names the path`);
      assertBoundedMessage(err, label);
      return true;
    });
    // Nothing of it was cached: the next read fetches the right bytes.
    assert.equal(await vfs.readText('/acme/blobs/a.txt'), 'content', label);
  }
  const sent = (await svc.control('GET', '/hostile/endless-bytes')).bytes;
  assert.ok(sent < 64 << 20, `the endless stream was cut off early (${sent} bytes sent)`);
});

test('huge sizes from the service are refused without an allocation failure', async () => {
  for (const size of ['68719476736', '1099511627776', '18446744073709551615']) {
    const vfs = await fresh('huge');
    const real = await vfs.readdir('/acme/huge');  // the mount, before the plan
    assert.ok(real.includes('a.txt'));
    await svc.plan({
      method: 'ListTree',
      response: { entries: [{ name: 'big.bin', mode: 100644, kind: 1, target_oid: { value: b64('0123456789abcdefghij') }, size_bytes: size }] },
    });
    const hosted = new VornFileSystem(serviceConfig(svc));
    await assert.rejects(hosted.readBytes('/acme/huge/big.bin'), (err) => {
      assertBoundedMessage(err, size);
      assert.match(err.message, /big\.bin/, size);
      return true;
    });
  }
});

test('service texts reach messages cut to the bound, without the API key or URI secrets', async () => {
  const echo = `invalid key: Bearer ${KEY} from https://user:pw@host.example/v1?token=t `;
  const cases = [
    ['REST 401 echoing the key, 5 MiB', () => restControl('fault', { route: 'get_repo', status: 401, body: { error: { code: 'unauthenticated', message: echo + 'x'.repeat(5 << 20) } } })],
    ['gRPC status echoing the key', () => svc.plan({ method: 'GetBlob', count: 100, code: 16, message: echo + 'y'.repeat(60000) })],
  ];
  for (const [label, inject] of cases) {
    const vfs = await fresh('texts', { 'a.txt': `text of ${label}` });
    await inject();
    const read = vfs.readText('/acme/texts/a.txt').then(async (t) => {
      throw new Error(`${label}: resolved ${t} ${JSON.stringify((await svc.log()).map((e) => e.method))}`);
    });
    await assert.rejects(read, (err) => {
      assert.doesNotMatch(err.message, /resolved/, err.message);
      assertBoundedMessage(err, label);
      assert.doesNotMatch(err.message, /user:pw|token=t/, label);
      return true;
    });
  }
  await restControl('reset');
});
