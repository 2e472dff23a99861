// Multiplayer sessions over their life, against the fake service's session
// server (@y/websocket-server) and plain yjs peers: a join resolves only
// with the session's files, a write resolves only once it left, a dropped
// connection is joined again and says so meanwhile, a session the
// repository leaves (or whose file system is collected) closes its
// connection, and a refused session request is the service's error.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';
import v8 from 'node:v8';
import vm from 'node:vm';
import { describe, test } from 'node:test';

import { loadVorn, repoRoot } from './load.mjs';
import { seededService, serviceConfig } from './service.mjs';

const { VornFileSystem } = loadVorn().vorn;
const { joinSession, until } = createRequire(import.meta.url)(path.join(repoRoot, 'examples/multiplayer.js'));

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');

const ROOM = '/acme/room';
const CHANGES = ['joined', 'dropped', 'switched', 'collected', 'refused'];
let svc;
let changes = {};
seededService('acme/room', CHANGES, (s, c) => {
  svc = s;
  changes = c;
});

const sessions = {
  connections: async () => (await svc.control('GET', '/mp/connections')).module,
  drop: () => svc.control('POST', '/mp/drop'),
  delay: (ms) => svc.control('POST', '/mp/delay', { ms }),
};
const connectionsAre = (n) =>
  until(`${n} module connection(s)`, async () => ((await sessions.connections()) === n ? n : undefined));

async function attached(name, vfs = new VornFileSystem(serviceConfig(svc))) {
  assert.deepEqual(await vfs.editChange('room', null, changes[name], true), { changeOid: changes[name] });
  return vfs;
}
// Leaves the session (a switch without multiplayer), so later tests count
// only their own connections.
const leave = (vfs, name) => vfs.editChange('room', null, changes[name], false);

const peerOf = (name) => joinSession(serviceConfig(svc), 'acme', 'room', changes[name]);

describe('multiplayer session lifecycle', () => {
  // Regression: the join ended 100 ms after the server's first message (its
  // own SyncStep1), before the session's files had arrived.
  test('a join resolves with the session\'s files, and an append right after it keeps them', async () => {
    const peer = await peerOf('joined');
    const vfs = new VornFileSystem(serviceConfig(svc));
    try {
      peer.write('log.txt', 'peer line\n');
      await sessions.delay(300);  // the server answers our SyncStep1 late
      try {
        await attached('joined', vfs);
      } finally {
        await sessions.delay(0);
      }
      const names = await vfs.readdir(ROOM);
      assert.ok(names.includes('b.txt') && names.includes('log.txt'), `listed ${JSON.stringify(names)}`);
      await vfs.appendText(`${ROOM}/log.txt`, 'module line\n');
      await until('the peer to read both lines',
        () => (peer.read('log.txt') === 'peer line\nmodule line\n' ? true : undefined));
    } finally {
      await peer.leave();
      await leave(vfs, 'joined');
    }
  });

  // Regression: writes resolved before their update was sent; on a drop the
  // queued ones were lost, the peer count stayed and no event came; and the
  // session was over for good.
  test('after a drop the session is joined again: every write reaches it, and the count falls and comes back', async () => {
    const vfs = await attached('dropped');
    const peer = await peerOf('dropped');
    const events = [];
    const sub = vfs.mpSubscribe('room', (e) => events.push(e));
    try {
      await until('one peer', async () => ((await vfs.mpPeerCount('room')) === 1 ? true : undefined));
      const writes = Array.from({ length: 20 }, (_, i) =>
        vfs.writeText(`${ROOM}/w${i}.txt`, `w${i}\n`).then(() => 'ok', (e) => e.message));
      await sessions.drop();
      const outcomes = await Promise.all(writes);
      assert.deepEqual(outcomes, Array(20).fill('ok'));
      for (let i = 0; i < 20; i++) {
        await until(`w${i} at the peer`, () => (peer.read(`w${i}.txt`) === `w${i}\n` ? true : undefined), 30_000);
      }
      await until('peers-changed 0, then 1', () => {
        const counts = events.filter((e) => e.type === 'peers-changed').map((e) => e.count);
        const zero = counts.indexOf(0);
        return zero >= 0 && counts.indexOf(1, zero) > zero ? true : undefined;
      }, 30_000);
      await until('one peer again', async () => ((await vfs.mpPeerCount('room')) === 1 ? true : undefined));
      await vfs.writeText(`${ROOM}/late.txt`, 'late\n');
      await until('late.txt at the peer', () => (peer.read('late.txt') === 'late\n' ? true : undefined));
      await connectionsAre(1);
    } finally {
      sub.unsubscribe();
      await peer.leave();
      await leave(vfs, 'dropped');
    }
  });

  // Regression: every multiplayer switch left the previous connection open,
  // and a collected file system kept its own.
  test('a session is closed when its repository leaves it and when its file system is collected', async () => {
    await connectionsAre(0);
    const vfs = new VornFileSystem(serviceConfig(svc));
    for (let i = 0; i < 5; i++) {
      await attached('switched', vfs);
      await connectionsAre(1);
    }
    await leave(vfs, 'switched');
    await connectionsAre(0);

    let collected = await attached('collected');
    await connectionsAre(1);
    collected = null;
    await until('the collected file system\'s session to close', async () => {
      gc();
      return (await sessions.connections()) === 0 ? true : undefined;
    });
    assert.equal(collected, null);
  });

  test('a refused session request rejects with the service\'s error', async () => {
    const res = await fetch(`http://127.0.0.1:${svc.rest_port}/control/fault`, {
      method: 'POST',
      body: JSON.stringify({ route: 'create_mp_session', status: 403, body: { error: { code: 'forbidden', message: 'sessions are off' } } }),
    });
    assert.equal(res.status, 200);
    const vfs = new VornFileSystem(serviceConfig(svc));
    await assert.rejects(vfs.editChange('room', null, changes.refused, true), (e) => {
      assert.doesNotMatch(e.message, /internal vorn bug/);
      assert.match(e.message, /^mp_session on acme\/room: http 403/);
      return true;
    });
    await connectionsAre(0);
  });

  // Regression: a session server that refused the handshake or could not be
  // reached read as "internal vorn bug".
  test('a session that cannot be joined rejects with the session\'s address, never its token', async () => {
    const base = `ws://127.0.0.1:${svc.rest_port}/mp`;
    const cases = [
      [`${base}/nowhere`, 'refused the connection: 404 Not Found (body: no session here)'],
      [`${base}/r1/${changes.refused}`, 'refused the connection: 401 Unauthorized (body: invalid session token)'],
      ['ws://127.0.0.1:1/mp', 'could not be reached: connect: Connection refused'],
    ];
    const vfs = new VornFileSystem(serviceConfig(svc));
    for (const [uri, why] of cases) {
      const res = await fetch(`http://127.0.0.1:${svc.rest_port}/control/fault`, {
        method: 'POST',
        body: JSON.stringify({
          route: 'create_mp_session', status: 200, body: { session_uri: uri, token: 'tok-secret' },
        }),
      });
      assert.equal(res.status, 200);
      await assert.rejects(vfs.editChange('room', null, changes.refused, true),
        { code: 'GenericFailure', message: `multiplayer session ${uri} ${why}` }, uri);
    }
    await connectionsAre(0);
  });
});
