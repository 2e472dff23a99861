'use strict';
// A short multiplayer exchange: two file systems and a plain yjs peer edit
// one change of a repository together.
//
//   const { multiplayerExchange } = require('./multiplayer');
//   await multiplayerExchange(config, repo, console.log);
//
// `config` is a VornFileSystem configuration (its apiBaseUrl and apiKey also
// let the yjs peer ask the service for a session), `repo` a repository of
// config.org whose current change is shared, `log` prints one line.
//
// `joinSession` is the yjs peer on its own: it asks the REST API for a
// session of the change, connects to the address it is given, syncs the
// shared document and publishes an awareness state, so the module counts it
// as a peer. Files are the keys of the document's root map "fs", each a map
// { content: bytes, mode }.
const { VornFileSystem } = require('..');

const MSG_SYNC = 0;
const MSG_AWARENESS = 1;
const REGULAR_FILE = 100644;

// Loaded once, as ES modules, so that a test importing yjs itself shares
// one copy of it with the peer.
let libs;
async function load() {
  if (libs === undefined) {
    const [Y, sync, awareness, encoding, decoding, ws] = await Promise.all([
      import('yjs'), import('y-protocols/sync'), import('y-protocols/awareness'),
      import('lib0/encoding'), import('lib0/decoding'), import('ws'),
    ]);
    libs = { Y, sync, awareness, encoding, decoding, WebSocket: ws.default };
  }
  return libs;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `probe` (sync or async) until it returns something other than
// undefined; rejects with `what` once `ms` have passed.
async function until(what, probe, ms = 10_000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value !== undefined) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

// Joins the session of change `changeId` (32-letter text) of `org`/`repo`.
async function joinSession({ apiBaseUrl, apiKey }, org, repo, changeId, name = 'js-peer') {
  const { Y, sync, awareness: aw, encoding, decoding, WebSocket } = await load();
  const url = `${apiBaseUrl}/${encodeURIComponent(org)}/${encodeURIComponent(repo)}/changes/${changeId}/mp`;
  const res = await fetch(url, { method: 'POST', headers: { authorization: `Bearer ${apiKey}` } });
  if (res.status !== 200) throw new Error(`session request: ${res.status} ${await res.text()}`);
  const { session_uri: uri, token } = await res.json();

  const doc = new Y.Doc();
  const awareness = new aw.Awareness(doc);
  const ws = new WebSocket(`${uri}?token=${encodeURIComponent(token)}`);
  ws.binaryType = 'arraybuffer';
  const send = (e) => { if (ws.readyState === WebSocket.OPEN) ws.send(encoding.toUint8Array(e)); };
  const message = (type, write) => {
    const e = encoding.createEncoder();
    encoding.writeVarUint(e, type);
    write(e);
    send(e);
  };

  doc.on('update', (update, origin) => {
    if (origin !== ws) message(MSG_SYNC, (e) => sync.writeUpdate(e, update));
  });
  awareness.on('update', ({ added, updated, removed }, origin) => {
    if (origin === ws) return;
    const ids = [...added, ...updated, ...removed];
    message(MSG_AWARENESS, (e) => encoding.writeVarUint8Array(e, aw.encodeAwarenessUpdate(awareness, ids)));
  });

  let synced = false;
  const ready = new Promise((resolve, reject) => {
    ws.on('error', reject);
    ws.once('unexpected-response', (_req, r) => reject(new Error(`session refused: ${r.statusCode}`)));
    ws.once('open', () => {
      message(MSG_SYNC, (e) => sync.writeSyncStep1(e, doc));
      awareness.setLocalState({ name });
    });
    ws.on('message', (data) => {
      const d = decoding.createDecoder(new Uint8Array(data));
      const type = decoding.readVarUint(d);
      if (type === MSG_SYNC) {
        const e = encoding.createEncoder();
        encoding.writeVarUint(e, MSG_SYNC);
        const kind = sync.readSyncMessage(d, e, doc, ws);
        if (encoding.length(e) > 1) send(e);
        if (kind === sync.messageYjsSyncStep2 && !synced) {
          synced = true;
          resolve();
        }
      } else if (type === MSG_AWARENESS) {
        aw.applyAwarenessUpdate(awareness, decoding.readVarUint8Array(d), ws);
      }
    });
  });
  const closed = new Promise((resolve) => ws.once('close', resolve));
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error('timed out waiting for the session to sync')), 10_000);
  });
  try {
    await Promise.race([ready, late]);
  } catch (e) {
    ws.terminate();
    throw e;
  } finally {
    clearTimeout(timer);
  }

  const files = doc.getMap('fs');
  return {
    doc,
    // The file's text in the shared document, or undefined.
    read(path) {
      const file = files.get(path);
      const content = file instanceof Y.Map ? file.get('content') : undefined;
      return content instanceof Uint8Array ? Buffer.from(content).toString('utf8') : undefined;
    },
    write(path, text) {
      const file = new Y.Map();
      file.set('content', new Uint8Array(Buffer.from(text, 'utf8')));
      file.set('mode', REGULAR_FILE);
      files.set(path, file);
    },
    // Leaves the session; resolves once the connection is closed.
    async leave() {
      awareness.destroy();
      ws.close();
      await closed;
      doc.destroy();
    },
  };
}

// Reads `path` until it holds `text` (a remote edit arrives asynchronously).
const readUntil = (vfs, path, text) =>
  until(`${path} to read "${text}"`, async () => {
    const now = await vfs.readText(path).catch(() => undefined);
    return now === text ? now : undefined;
  });

async function multiplayerExchange(config, repo, log = console.log) {
  const org = config.org;
  const root = `/${org}/${repo}`;
  const alice = new VornFileSystem(config);
  const bob = new VornFileSystem(config);
  const { changeId } = await alice.currentChange(repo);
  await alice.editChange(repo, null, changeId, true);
  await bob.editChange(repo, null, changeId, true);
  log(`multiplayer: two file systems share change ${changeId}`);

  const events = [];
  const sub = bob.mpSubscribe(repo, (e) => events.push(e));
  const peer = await joinSession(config, org, repo, changeId);
  try {
    await until('a peer count', async () => ((await alice.mpPeerCount(repo)) > 0 ? true : undefined));
    log(`multiplayer: a yjs peer joined, alice counts ${await alice.mpPeerCount(repo)} peer(s)`);

    await alice.writeText(`${root}/shared.md`, 'alice was here\n');
    await readUntil(bob, `${root}/shared.md`, 'alice was here\n');
    await until('the peer to see the write', () => (peer.read('shared.md') === 'alice was here\n' ? true : undefined));
    log('multiplayer: alice wrote shared.md; bob and the yjs peer read "alice was here"');

    peer.write('from-peer.md', 'hello from yjs\n');
    await readUntil(alice, `${root}/from-peer.md`, 'hello from yjs\n');
    log('multiplayer: the yjs peer wrote from-peer.md; alice reads "hello from yjs"');
  } finally {
    await peer.leave();
  }
  await until('the peer to leave', async () => ((await alice.mpPeerCount(repo)) === 0 ? true : undefined))
    .catch(() => {});
  sub.unsubscribe();
  const kinds = [...new Set(events.map((e) => e.type))].sort().join(', ');
  log(`multiplayer: bob's subscription saw ${kinds || 'no events'}`);
}

module.exports = { multiplayerExchange, joinSession, until };
