// Joining a multiplayer session over a slow link: a large document that
// arrives slowly but steadily is waited for as long as it flows, even well
// past the 15 s a silent server gets; a server that keeps talking but never
// answers the sync is given up within its bound, naming the session.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';
import { after, describe, test } from 'node:test';

import { WebSocketServer } from 'ws';
import * as Y from 'yjs';
import * as awarenessProtocol from 'y-protocols/awareness';
import * as encoding from 'lib0/encoding';

import { startProxy } from '../fake-service/mp-proxy.mjs';
import { loadVorn, repoRoot } from './load.mjs';
import { seededService, serviceConfig } from './service.mjs';

const { VornFileSystem } = loadVorn().vorn;
const { until } = createRequire(import.meta.url)(path.join(repoRoot, 'examples/multiplayer.js'));

const REPO = 'slow';
const ROOM = `/acme/${REPO}`;
// The limit a join has for silence, and for talk that does not answer.
const LIMIT_S = 15;

let svc;
let changes;
let proxy;
seededService(`acme/${REPO}`, ['dripped', 'stalled'], (s, c) => {
  svc = s;
  changes = c;
});
after(() => proxy?.close());

// The next session request answers `uri` (with `token`) instead.
async function nextSessionAt(uri, token) {
  const fault = await fetch(`http://127.0.0.1:${svc.rest_port}/control/fault`, {
    method: 'POST',
    body: JSON.stringify({ route: 'create_mp_session', status: 200, body: { session_uri: uri, token } }),
  });
  assert.equal(fault.status, 200);
}

async function sessionOf(change) {
  const res = await fetch(`http://127.0.0.1:${svc.rest_port}/v1/acme/${REPO}/changes/${change}/mp`, {
    method: 'POST', headers: { authorization: 'Bearer sk-test-key' },
  });
  assert.equal(res.status, 200);
  return res.json();
}

describe('joining over a slow link', () => {
  // Regression: the silence limit restarted only on whole messages, so a
  // document sent as one message that took longer than 15 s to arrive was
  // refused as "sent nothing" while its bytes flowed.
  test('a large document dripped over more than 15 s joins whole', { timeout: 120_000 }, async () => {
    const change = changes.dripped;
    const RATE = 160 * 1024;  // bytes a second
    const SIZE = 3 * 1024 * 1024;
    assert.ok(SIZE / RATE > LIMIT_S + 2, 'the document takes longer than the limit to arrive');
    const writer = new VornFileSystem(serviceConfig(svc));
    await writer.editChange(REPO, null, change, true);
    const big = Buffer.alloc(SIZE);
    for (let i = 0; i < SIZE; i++) big[i] = (i * 7919) % 251;
    await writer.writeBytes(`${ROOM}/big.bin`, big);
    await writer.writeText(`${ROOM}/small.txt`, 'small\n');

    proxy ??= await startProxy(svc.rest_port);
    proxy.throttle(RATE);
    const { session_uri: uri, token } = await sessionOf(change);
    await nextSessionAt(uri.replace(`127.0.0.1:${svc.rest_port}/`, `127.0.0.1:${proxy.port}/`), token);
    const slow = new VornFileSystem(serviceConfig(svc));
    try {
      assert.deepEqual(await slow.editChange(REPO, null, change, true), { changeOid: change });
      assert.equal(await slow.readText(`${ROOM}/small.txt`), 'small\n');
      assert.ok((await slow.readBytes(`${ROOM}/big.bin`)).equals(big), 'the large file arrived whole');
    } finally {
      proxy.throttle(null);
      await slow.editChange(REPO, null, change, false);
      await writer.editChange(REPO, null, change, false);
    }
  });

  // Regression: a server that sent status messages but never answered the
  // sync left editChange pending with no bound.
  test('a server that talks but never answers the sync is given up, naming the session', { timeout: 4 * LIMIT_S * 1000 }, async () => {
    const chatter = new WebSocketServer({ port: 0, host: '127.0.0.1' });
    await new Promise((resolve) => chatter.once('listening', resolve));
    const talking = new Set();
    chatter.on('connection', (ws) => {
      // Presence of a client that comes and goes, every 200 ms; no sync.
      const doc = new Y.Doc();
      const presence = new awarenessProtocol.Awareness(doc);
      let n = 0;
      const timer = setInterval(() => {
        presence.setLocalState({ beat: ++n });
        const e = encoding.createEncoder();
        encoding.writeVarUint(e, 1);
        encoding.writeVarUint8Array(e, awarenessProtocol.encodeAwarenessUpdate(presence, [doc.clientID]));
        ws.send(encoding.toUint8Array(e));
      }, 200);
      talking.add(timer);
      ws.on('close', () => {
        clearInterval(timer);
        talking.delete(timer);
        presence.destroy();
      });
    });
    const uri = `ws://127.0.0.1:${chatter.address().port}/room/stalled`;
    await nextSessionAt(uri, 'chatter-token');
    const vfs = new VornFileSystem(serviceConfig(svc));
    try {
      const joined = await vfs.editChange(REPO, null, changes.stalled, true).then(() => 'joined', (e) => e.message);
      assert.equal(joined, `multiplayer session ${uri} did not answer the sync for ${LIMIT_S}s during its initial sync`);
      assert.doesNotMatch(joined, /chatter-token/);
      await until('the connection to be closed', () => (talking.size === 0 ? true : undefined));
    } finally {
      for (const timer of talking) clearInterval(timer);
      for (const ws of chatter.clients) ws.terminate();
      await new Promise((resolve) => chatter.close(resolve));
    }
  });
});
