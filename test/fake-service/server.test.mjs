// The fake service's own control surface: plans are consumed in order, the
// log records metadata and decoded requests.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import grpc from '@grpc/grpc-js';
import protoLoader from '@grpc/proto-loader';

const here = path.dirname(fileURLToPath(import.meta.url));

async function startService() {
  const child = spawn(process.execPath, [path.join(here, 'server.mjs')], { stdio: ['pipe', 'pipe', 'inherit'] });
  const line = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', (code) => reject(new Error(`fake service exited with ${code}`)));
  });
  return { child, ...JSON.parse(line) };
}

async function control(port, method, url, body) {
  const res = await fetch(`http://127.0.0.1:${port}${url}`, {
    method,
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: res.status, body: await res.json() };
}

function client(port) {
  const def = protoLoader.loadSync('vorn/vcs.proto', {
    includeDirs: [path.resolve(here, '../../sdk/proto')], keepCase: true, longs: String, bytes: String,
  });
  const Vcs = grpc.loadPackageDefinition(def).vorn.vcs.VCSService;
  return new Vcs(`127.0.0.1:${port}`, grpc.credentials.createInsecure());
}

function call(c, method, request, metadata = new grpc.Metadata()) {
  return new Promise((resolve) => {
    c[method](request, metadata, (err, reply) => resolve({ err, reply }));
  });
}

test('plans answer the next calls in order, then the fake VCS answers', async (t) => {
  const svc = await startService();
  t.after(() => svc.child.stdin.end());
  const c = client(svc.grpc_port);
  t.after(() => c.close());

  await control(svc.control_port, 'POST', '/plan', { method: 'GetCommit', count: 2, code: 14, message: 'down' });
  await control(svc.control_port, 'POST', '/plan', { method: 'GetCommit', response: { commit: { message: 'm' } } });

  const md = new grpc.Metadata();
  md.set('authorization', 'Bearer k');
  const results = [];
  for (let i = 0; i < 4; i++) results.push(await call(c, 'GetCommit', { repo_id: 'r' }, md));
  assert.deepEqual(results.map((r) => r.err?.code ?? 0), [14, 14, 0, grpc.status.NOT_FOUND]);
  assert.equal(results[3].err.details, 'repository not found: r');
  assert.equal(results[0].err.details, 'down');
  assert.equal(results[2].reply.commit.message, 'm');

  const log = (await control(svc.control_port, 'GET', '/log')).body;
  assert.equal(log.length, 4);
  assert.equal(log[0].method, 'GetCommit');
  assert.equal(log[0].metadata.authorization, 'Bearer k');
  assert.deepEqual(log[0].request, { repo_id: 'r' });

  await control(svc.control_port, 'POST', '/reset');
  assert.deepEqual((await control(svc.control_port, 'GET', '/log')).body, []);
});

test('a plan with after waits for a later call of that method', async (t) => {
  const svc = await startService();
  t.after(() => svc.child.stdin.end());
  const c = client(svc.grpc_port);
  t.after(() => c.close());

  await call(c, 'ResolveRef', { repo_id: 'r' });  // before the plan: does not count
  await control(svc.control_port, 'POST', '/plan', { method: 'GetCommit', code: 14, message: 'down', after: 'ResolveRef' });
  const codes = [];
  codes.push((await call(c, 'GetCommit', { repo_id: 'r' })).err?.code);
  await call(c, 'ResolveRef', { repo_id: 'r' });
  codes.push((await call(c, 'GetCommit', { repo_id: 'r' })).err?.code);
  codes.push((await call(c, 'GetCommit', { repo_id: 'r' })).err?.code);
  assert.deepEqual(codes, [grpc.status.NOT_FOUND, 14, grpc.status.NOT_FOUND]);
});

test('a plan with skip lets calls by first; DELETE /plan drops what is left', async (t) => {
  const svc = await startService();
  t.after(() => svc.child.stdin.end());
  const c = client(svc.grpc_port);
  t.after(() => c.close());

  await control(svc.control_port, 'POST', '/plan', { method: 'GetCommit', count: 2, skip: 2, code: 14, message: 'down' });
  const codes = [];
  for (let i = 0; i < 3; i++) codes.push((await call(c, 'GetCommit', { repo_id: 'r' })).err?.code);
  assert.deepEqual(codes, [grpc.status.NOT_FOUND, grpc.status.NOT_FOUND, 14]);
  assert.equal((await control(svc.control_port, 'DELETE', '/plan')).status, 200);
  assert.equal((await call(c, 'GetCommit', { repo_id: 'r' })).err?.code, grpc.status.NOT_FOUND);
});

test('a lost reply carries lose_reply_message', async (t) => {
  const svc = await startService();
  t.after(() => svc.child.stdin.end());
  const c = client(svc.grpc_port);
  t.after(() => c.close());

  await control(svc.control_port, 'POST', '/fixture', { repo: 'acme/r', files: { 'f.txt': 'x' } });
  await control(svc.control_port, 'POST', '/plan', { method: 'ListRefs', lose_reply: true, lose_reply_code: 2, lose_reply_message: 'gone' });
  const { err } = await call(c, 'ListRefs', { repo_id: 'acme/r' });
  assert.equal(err.code, 2);
  assert.equal(err.details, 'gone');
});

// A lost reply's call lands; a dropped request's never reaches the model.
// Each kind counts its own skip; other keys are answered as usual.
test('POST /lose loses one key\'s replies, or with drop its requests', async (t) => {
  const svc = await startService();
  t.after(() => svc.child.stdin.end());
  const c = client(svc.grpc_port);
  t.after(() => c.close());

  await control(svc.control_port, 'POST', '/fixture', { repo: 'acme/r', files: { a: '1' } });
  const lost = { key: 'sk-a', methods: ['SetXattrs'], code: 4, message: 'no answer' };
  await control(svc.control_port, 'POST', '/lose', { ...lost, count: 1 });
  await control(svc.control_port, 'POST', '/lose', { ...lost, skip: 1, drop: true });
  const as = (key) => {
    const md = new grpc.Metadata();
    md.set('authorization', `Bearer ${key}`);
    return md;
  };
  const set = (name, key) => call(c, 'SetXattrs', { repo_id: 'acme/r', path: 'a', entries: [{ name, value: Buffer.from('1') }] }, as(key));
  const results = [await set('user.lost', 'sk-a'), await set('user.dropped', 'sk-a'), await set('user.other', 'sk-b')];
  assert.deepEqual(results.map((r) => [r.err?.code ?? 0, r.err?.details]), [[4, 'no answer'], [4, 'no answer'], [0, undefined]]);
  const { reply } = await call(c, 'GetXattrs', { repo_id: 'acme/r', path: 'a' }, as('sk-a'));
  assert.deepEqual(Object.keys(reply.xattrs).sort(), ['user.lost', 'user.other']);
  assert.deepEqual((await control(svc.control_port, 'DELETE', '/lose')).body, { lost: 2 });
});

// A call held by a delay far longer than the test goes on when released,
// and only then: the test sees it logged and unanswered first.
// A test tells a planted transient failure from the service's own answer:
// only the former is noted, with whether the call had been applied.
test('the log notes the planted fault each call got', async (t) => {
  const svc = await startService();
  t.after(() => svc.child.stdin.end());
  const c = client(svc.grpc_port);
  t.after(() => c.close());

  await control(svc.control_port, 'POST', '/fixture', { repo: 'acme/r', files: { a: '1' } });
  await control(svc.control_port, 'POST', '/plan', { method: 'ListRefs', code: 14, message: 'down' });
  await control(svc.control_port, 'POST', '/plan', { method: 'ListRefs', lose_reply: true, lose_reply_code: 4 });
  await control(svc.control_port, 'POST', '/lose', { key: 'sk-a', count: 1 });
  await control(svc.control_port, 'POST', '/lose', { key: 'sk-a', count: 1, drop: true, code: 13 });
  const md = new grpc.Metadata();
  md.set('authorization', 'Bearer sk-a');
  await call(c, 'ListRefs', { repo_id: 'acme/r' });
  await call(c, 'ListRefs', { repo_id: 'acme/r' });
  await call(c, 'ListRefs', { repo_id: 'acme/r' }, md);
  await call(c, 'ListRefs', { repo_id: 'acme/r' }, md);
  await call(c, 'ListRefs', { repo_id: 'acme/r' });
  await call(c, 'ListRefs', { repo_id: 'missing' });

  const log = (await control(svc.control_port, 'GET', '/log')).body;
  assert.deepEqual(log.map((e) => e.fault), [
    { code: 14 },
    { code: 4, lose_reply: true },
    { code: 13, drop: true },
    { code: 14, lose_reply: true },
    undefined,
    undefined,
  ]);
});

test('POST /release ends a held call\'s delay at once', async (t) => {
  const svc = await startService();
  t.after(() => svc.child.stdin.end());
  const c = client(svc.grpc_port);
  t.after(() => c.close());

  await control(svc.control_port, 'POST', '/plan', { method: 'GetCommit', delay_ms: 600000, code: 14, message: 'held' });
  let answered = false;
  const held = call(c, 'GetCommit', { repo_id: 'r' }).then((r) => { answered = true; return r; });
  while ((await control(svc.control_port, 'GET', '/log')).body.length === 0) await new Promise((r) => setTimeout(r, 5));
  assert.equal(answered, false);
  assert.deepEqual(await control(svc.control_port, 'POST', '/release'), { status: 200, body: { released: 1 } });
  const { err } = await held;
  assert.equal(err.code, 14);
  assert.equal(err.details, 'held');
  assert.deepEqual((await control(svc.control_port, 'POST', '/release')).body, { released: 0 });
});

test('an unknown method in a plan is refused', async (t) => {
  const svc = await startService();
  t.after(() => svc.child.stdin.end());
  const res = await control(svc.control_port, 'POST', '/plan', { method: 'Nope' });
  assert.equal(res.status, 400);
  assert.equal(res.body.error, 'unknown method Nope');
});
