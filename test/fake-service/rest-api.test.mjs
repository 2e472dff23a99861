// The fake REST API's own behaviour: records from the model, paging, session
// answers, the request log and fault injection, in-process and through the
// fake service's REST port and its control surface.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import http from 'node:http';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { createRestApi } from './rest-api.mjs';
import { createVcsModel } from './vcs-model.mjs';
import { toReverseHex } from './vcs-objects.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

async function serve(t, options = {}) {
  const model = createVcsModel();
  const api = createRestApi({ model, ...options });
  const server = http.createServer(api);
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => {
    server.closeAllConnections();
    server.close();
  });
  const base = `http://127.0.0.1:${server.address().port}`;
  const call = async (method, target, headers = {}) => {
    const res = await fetch(base + target, { method, headers });
    const text = await res.text();
    let json;
    try { json = JSON.parse(text); } catch { json = undefined; }
    return { status: res.status, text, json };
  };
  return { model, api, call };
}

test('a repository lookup reports the model repository with its default bookmark and head change', async (t) => {
  const { model, call } = await serve(t);
  const info = model.loadFixture({ repo: 'acme/demo', id: 'r1', files: { 'a.txt': 'a' } });
  const r = await call('GET', '/v1/acme/demo');
  assert.equal(r.status, 200);
  assert.deepEqual(Object.keys(r.json), ['id', 'org', 'name', 'default_bookmark', 'head_change_id', 'created_at', 'tags']);
  assert.equal(r.json.id, 'r1');
  assert.equal(r.json.org, 'acme');
  assert.equal(r.json.name, 'demo');
  assert.equal(r.json.default_bookmark, 'main');
  assert.equal(r.json.head_change_id, toReverseHex(model.repo('r1').changes.get(info.initialChange).id));
  assert.match(r.json.created_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
  assert.deepEqual(r.json.tags, {});
});

test('lookups that find nothing answer the documented error body', async (t) => {
  const { model, call } = await serve(t);
  model.loadFixture({ repo: 'acme/demo', id: 'r1', files: {} });
  const cases = [
    ['GET', '/v1/acme/other', 404, { error: { code: 'not_found', message: 'repository acme/other not found' } }],
    ['GET', '/v1/globex/demo', 404, { error: { code: 'not_found', message: 'repository globex/demo not found' } }],
    ['GET', '/v1/acme/demo/extra', 404, { error: { code: 'not_found', message: 'no route for GET /v1/acme/demo/extra' } }],
    ['POST', `/v1/acme/demo/changes/${'k'.repeat(32)}/mp`, 404,
      { error: { code: 'not_found', message: `change ${'k'.repeat(32)} not found` } }],
    ['GET', '/v1/acme/%E0%A4%A', 400, { error: { code: 'bad_request', message: 'malformed path segment: %E0%A4%A' } }],
  ];
  for (const [method, target, status, body] of cases) {
    const r = await call(method, target);
    assert.equal(r.status, status, target);
    assert.deepEqual(r.json, body, target);
  }
});

test('an org segment is percent-decoded before it is matched', async (t) => {
  const { model, call } = await serve(t);
  model.loadFixture({ repo: 'a/b/c', id: 'r1', files: {} });
  const r = await call('GET', '/v1/a/b%2Fc');
  assert.equal(r.status, 200);
  assert.equal(r.json.id, 'r1');
});

test('the listing pages by name with an opaque cursor and validates its limit', async (t) => {
  const { model, call } = await serve(t);
  for (const name of ['c', 'a', 'b']) model.loadFixture({ repo: `acme/${name}`, id: `id-${name}`, files: {} });
  model.loadFixture({ repo: 'globex/z', id: 'id-z', files: {} });

  const first = await call('GET', '/v1/acme/repos?limit=2');
  assert.equal(first.status, 200);
  assert.deepEqual(first.json.repos.map((r) => r.id), ['id-a', 'id-b']);
  assert.equal(first.json.has_more, true);
  assert.equal(typeof first.json.next_cursor, 'string');

  const second = await call('GET', `/v1/acme/repos?cursor=${first.json.next_cursor}&limit=2`);
  assert.deepEqual(second.json.repos.map((r) => r.id), ['id-c']);
  assert.equal(second.json.has_more, false);
  assert.equal('next_cursor' in second.json, false);

  const all = await call('GET', '/v1/acme/repos');
  assert.deepEqual(all.json.repos.map((r) => r.id), ['id-a', 'id-b', 'id-c']);

  const limitError = { error: { code: 'bad_request', message: 'limit must be between 1 and 100' } };
  for (const bad of ['0', '101', '-1', 'x', '']) {
    const r = await call('GET', `/v1/acme/repos?limit=${bad}`);
    assert.equal(r.status, 400, bad);
    assert.deepEqual(r.json, limitError, bad);
  }
  const cursor = await call('GET', '/v1/acme/repos?cursor=a+b%26c');
  assert.equal(cursor.status, 400);
  assert.deepEqual(cursor.json, { error: { code: 'bad_request', message: 'invalid cursor' } });
});

test('a session request answers a session address for the change and a fresh token', async (t) => {
  const { model, call } = await serve(t, { sessionBase: 'ws://127.0.0.1:9/mp' });
  const info = model.loadFixture({ repo: 'acme/demo', id: 'r1', files: {}, changes: { wip: { message: 'w' } } });
  const change = info.changes.wip.reverseHex;
  const a = await call('POST', `/v1/acme/demo/changes/${change}/mp`);
  const b = await call('POST', `/v1/acme/demo/changes/${change}/mp`);
  assert.equal(a.status, 200);
  assert.equal(a.json.session_uri, `ws://127.0.0.1:9/mp/r1/${change}`);
  assert.match(a.json.token, /^[0-9a-f]{32}$/);
  assert.notEqual(a.json.token, b.json.token);
});

test('the log keeps method, request target and headers of API requests until reset', async (t) => {
  const { api, call } = await serve(t);
  await call('GET', '/v1/acme/repos?cursor=a+b%26c&limit=20', { authorization: 'Bearer k1' });
  await call('POST', '/v1/acme/x/changes/c/mp');
  await call('DELETE', '/v1/acme/x');
  assert.deepEqual(api.log.map((e) => [e.route, e.method, e.path]), [
    ['list_repos', 'GET', '/v1/acme/repos?cursor=a+b%26c&limit=20'],
    ['create_mp_session', 'POST', '/v1/acme/x/changes/c/mp'],
    [null, 'DELETE', '/v1/acme/x'],
  ]);
  assert.equal(api.log[0].headers.authorization, 'Bearer k1');
  api.reset();
  assert.deepEqual(api.log, []);
});

test('faults answer the next requests of their route in order, then normal answers resume', async (t) => {
  const { model, api, call } = await serve(t);
  model.loadFixture({ repo: 'acme/demo', id: 'r1', files: {} });
  api.fault({ route: 'get_repo', count: 2, status: 503, body: 'busy' });
  api.fault({ route: 'get_repo', status: 404, body: { error: { code: 'gone', message: 'm' } } });
  api.fault({ route: 'get_repo', status: 502 });
  api.fault({ route: 'list_repos', delay_ms: 20 });
  const seen = [];
  for (let i = 0; i < 5; i += 1) {
    const r = await call('GET', '/v1/acme/demo');
    seen.push([r.status, r.text]);
  }
  assert.deepEqual(seen, [
    [503, 'busy'],
    [503, 'busy'],
    [404, '{"error":{"code":"gone","message":"m"}}'],
    [502, ''],
    [200, seen[4][1]],
  ]);
  assert.equal(JSON.parse(seen[4][1]).id, 'r1');
  const delayed = await call('GET', '/v1/acme/repos');
  assert.equal(delayed.status, 200, 'a delay-only fault answers normally');
  assert.equal(api.log.length, 6, 'faulted requests are logged too');
});

test('a refusing fault closes the connection without an answer', async (t) => {
  const { model, api, call } = await serve(t);
  model.loadFixture({ repo: 'acme/demo', id: 'r1', files: {} });
  api.fault({ route: 'get_repo', refuse: true });
  await assert.rejects(call('GET', '/v1/acme/demo'), TypeError);
  assert.equal((await call('GET', '/v1/acme/demo')).status, 200);
});

test('a fault for an unknown route is refused', async (t) => {
  const { api } = await serve(t);
  assert.throws(() => api.fault({ route: 'delete_repo', status: 500 }), /unknown route delete_repo/);
  assert.deepEqual(api.control('POST', '/fault', { route: 'nope' }), { status: 400, body: { error: 'unknown route nope' } });
  assert.equal(api.control('GET', '/nothing').status, 404);
});

test('the fake service serves the API and its control surface on one port', async (t) => {
  const child = spawn(process.execPath, [path.join(here, 'server.mjs')], { stdio: ['pipe', 'pipe', 'inherit'] });
  t.after(() => child.stdin.end());
  const line = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', (code) => reject(new Error(`the fake service exited with ${code}`)));
  });
  const { rest_port: port } = JSON.parse(line);
  const base = `http://127.0.0.1:${port}`;
  const post = (p, body) => fetch(base + p, { method: 'POST', body: JSON.stringify(body) });

  const fixture = await post('/control/fixture', { repo: 'acme/demo', id: 'r1', files: { f: 'x' } });
  assert.equal(fixture.status, 200);
  assert.equal((await fixture.json()).repoId, 'r1');
  assert.equal((await post('/control/fault', { route: 'get_repo', status: 500, body: 'x' })).status, 200);
  assert.equal((await fetch(`${base}/v1/acme/demo`)).status, 500);
  assert.equal((await fetch(`${base}/v1/acme/demo`)).status, 200);
  const log = await (await fetch(`${base}/control/log`)).json();
  assert.deepEqual(log.map((e) => e.path), ['/v1/acme/demo', '/v1/acme/demo']);
  assert.equal((await post('/control/reset')).status, 200);
  assert.deepEqual(await (await fetch(`${base}/control/log`)).json(), []);
});
