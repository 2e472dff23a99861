// The fake service's multiplayer sessions: the REST API grants a session on
// its own port, the document starts with the change's files, clients of one
// session share it, and the handshake checks the token and the path.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';
import * as Y from 'yjs';
import * as syncProtocol from 'y-protocols/sync';
import * as encoding from 'lib0/encoding';
import * as decoding from 'lib0/decoding';

const here = path.dirname(fileURLToPath(import.meta.url));

async function startService(t) {
  const child = spawn(process.execPath, [path.join(here, 'server.mjs')], { stdio: ['pipe', 'pipe', 'inherit'] });
  t.after(() => child.stdin.end());
  const line = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', (code) => reject(new Error(`fake service exited with ${code}`)));
  });
  return JSON.parse(line);
}

async function post(port, url, body) {
  const res = await fetch(`http://127.0.0.1:${port}${url}`, {
    method: 'POST',
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: res.status, body: await res.json() };
}

const fixture = {
  repo: 'acme/site',
  id: 'r1',
  files: { 'a.txt': 'alpha', 'bin/run.sh': { text: 'echo', executable: true }, link: { symlink: 'a.txt' } },
  changes: { wip: { from: 'main', files: { 'b.txt': 'beta' }, remove: ['a.txt'] } },
};

// A yjs client of one session; `synced` resolves once the server's first
// sync reply has been applied.
function join(uri) {
  const doc = new Y.Doc();
  const ws = new WebSocket(uri);
  ws.binaryType = 'arraybuffer';
  const send = (e) => ws.readyState === WebSocket.OPEN && ws.send(encoding.toUint8Array(e));
  doc.on('update', (update, origin) => {
    if (origin === ws) return;
    const e = encoding.createEncoder();
    encoding.writeVarUint(e, 0);
    syncProtocol.writeUpdate(e, update);
    send(e);
  });
  const synced = new Promise((resolve, reject) => {
    ws.on('unexpected-response', (_req, res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => reject(Object.assign(new Error('refused'), { status: res.statusCode, body })));
    });
    ws.on('open', () => {
      const e = encoding.createEncoder();
      encoding.writeVarUint(e, 0);
      syncProtocol.writeSyncStep1(e, doc);
      send(e);
    });
    ws.on('message', (data) => {
      const d = decoding.createDecoder(new Uint8Array(data));
      if (decoding.readVarUint(d) !== 0) return;
      const e = encoding.createEncoder();
      encoding.writeVarUint(e, 0);
      const kind = syncProtocol.readSyncMessage(d, e, doc, ws);
      if (encoding.length(e) > 1) send(e);
      if (kind === syncProtocol.messageYjsSyncStep2) resolve();
    });
  });
  return { doc, ws, synced, close: () => ws.close() };
}

function files(doc) {
  const out = {};
  for (const [p, f] of doc.getMap('fs').entries()) {
    out[p] = { content: Buffer.from(f.get('content')).toString(), mode: f.get('mode') };
    if (f.has('symlink_target')) out[p].symlink_target = f.get('symlink_target');
  }
  return out;
}

async function until(done) {
  for (let i = 0; i < 1000 && !done(); i++) await new Promise((r) => setTimeout(r, 10));
  return done();
}

test('a granted session starts with the change\'s files and is shared by its clients', async (t) => {
  const svc = await startService(t);
  const seeded = (await post(svc.control_port, '/fixture', fixture)).body;
  const change = seeded.changes.wip.reverseHex;
  const granted = await post(svc.rest_port, `/v1/acme/site/changes/${change}/mp`);
  assert.equal(granted.status, 200);
  assert.equal(granted.body.session_uri, `ws://127.0.0.1:${svc.rest_port}/mp/r1/${change}`);

  const a = join(`${granted.body.session_uri}?token=${granted.body.token}`);
  t.after(a.close);
  await a.synced;
  assert.deepEqual(files(a.doc), {
    'b.txt': { content: 'beta', mode: 100644 },
    'bin/run.sh': { content: 'echo', mode: 100755 },
    link: { content: 'a.txt', mode: 120000, symlink_target: 'a.txt' },
  });

  // Each client has its own token; an edit of one reaches the other.
  const second = (await post(svc.rest_port, `/v1/acme/site/changes/${change}/mp`)).body;
  assert.notEqual(second.token, granted.body.token);
  const b = join(`${second.session_uri}?token=${second.token}`);
  t.after(b.close);
  await b.synced;
  const f = new Y.Map();
  f.set('content', new Uint8Array(Buffer.from('new')));
  f.set('mode', 100644);
  b.doc.getMap('fs').set('c.txt', f);
  assert.ok(await until(() => files(a.doc)['c.txt']?.content === 'new'));
});

test('a handshake without a granted token or outside a session is refused', async (t) => {
  const svc = await startService(t);
  const seeded = (await post(svc.control_port, '/fixture', fixture)).body;
  const change = seeded.changes.wip.reverseHex;
  const other = seeded.changes.wip.reverseHex.replace(/^./, (c) => (c === 'k' ? 'l' : 'k'));
  const granted = (await post(svc.rest_port, `/v1/acme/site/changes/${change}/mp`)).body;
  const base = `ws://127.0.0.1:${svc.rest_port}`;
  const cases = [
    { uri: `${base}/mp/r1/${change}`, status: 401, body: 'invalid session token' },
    { uri: `${base}/mp/r1/${change}?token=nope`, status: 401, body: 'invalid session token' },
    // A token is good for its own session only.
    { uri: `${base}/mp/r1/${other}?token=${granted.token}`, status: 401, body: 'invalid session token' },
    { uri: `${base}/v1/acme/site?token=${granted.token}`, status: 404, body: 'no session here' },
    { uri: `${base}/mp/r1?token=${granted.token}`, status: 404, body: 'no session here' },
  ];
  for (const c of cases) {
    const client = join(c.uri);
    await assert.rejects(client.synced, (err) => {
      assert.equal(err.status, c.status, c.uri);
      assert.equal(err.body, c.body, c.uri);
      return true;
    });
  }
});

test('a reset closes the sessions\' connections and forgets their documents and tokens', async (t) => {
  const svc = await startService(t);
  let seeded = (await post(svc.control_port, '/fixture', fixture)).body;
  const granted = (await post(svc.rest_port, `/v1/acme/site/changes/${seeded.changes.wip.reverseHex}/mp`)).body;
  const a = join(`${granted.session_uri}?token=${granted.token}`);
  await a.synced;
  a.doc.getMap('fs').delete('b.txt');
  const closed = new Promise((resolve) => a.ws.once('close', resolve));
  await post(svc.control_port, '/reset');
  await closed;

  const again = join(`${granted.session_uri}?token=${granted.token}`);
  await assert.rejects(again.synced, (err) => err.status === 401);
  // The same repository seeded again starts from its files, not from the
  // forgotten document.
  seeded = (await post(svc.control_port, '/fixture', fixture)).body;
  const next = (await post(svc.rest_port, `/v1/acme/site/changes/${seeded.changes.wip.reverseHex}/mp`)).body;
  const b = join(`${next.session_uri}?token=${next.token}`);
  t.after(b.close);
  await b.synced;
  assert.equal(files(b.doc)['b.txt']?.content, 'beta');
});
