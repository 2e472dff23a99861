// Multiplayer sessions end to end: file systems attached with editChange to
// one change of the fake service, and a plain yjs peer in the same session.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';
import { describe, test } from 'node:test';

import { loadVorn, repoRoot } from './load.mjs';
import { seededService, serviceConfig } from './service.mjs';

const { VornFileSystem } = loadVorn().vorn;
const { joinSession, until } = createRequire(import.meta.url)(path.join(repoRoot, 'examples/multiplayer.js'));

const ROOM = '/acme/room';
// Each test has a change, so a session of its own: instances of earlier
// tests stay attached to theirs until they are collected.
const CHANGES = ['shared', 'counted', 'ordered', 'dropped', 'listed'];
let svc;
let changes = {};
seededService('acme/room', CHANGES, (s, c) => {
  svc = s;
  changes = c;
});

// A file system attached to the session of change `name`.
async function attached(name) {
  const vfs = new VornFileSystem(serviceConfig(svc));
  assert.deepEqual(await vfs.editChange('room', null, changes[name], true), { changeOid: changes[name] });
  return vfs;
}

const peerOf = (name) => joinSession(serviceConfig(svc), 'acme', 'room', changes[name]);

// Reads `file` through `vfs` until it holds `text`.
const readsAs = (vfs, file, text) => until(`${file} to read ${JSON.stringify(text)}`, async () => {
  const now = await vfs.readText(`${ROOM}/${file}`).catch((e) => `error ${e.message}`);
  return now === text ? now : undefined;
});

const peerReads = (peer, file, text) =>
  until(`the peer to read ${file}`, () => (peer.read(file) === text ? text : undefined));

const countIs = (vfs, n) => until(`a peer count of ${n}`, async () => ((await vfs.mpPeerCount('room')) === n ? n : undefined));

describe('one change shared by two file systems and a yjs peer', () => {
  // Regression: currentChange named the session's own commit, which
  // listChanges then sent to the service: "commit … not found".
  test('listChanges works from what currentChange names in a session; moves speak in path terms', async () => {
    const vfs = await attached('listed');
    try {
      await vfs.writeText(`${ROOM}/listed.txt`, 'listed\n');
      const { changeId } = await vfs.currentChange('room');
      assert.equal(changeId, changes.listed);
      const listed = await vfs.listChanges('room', 5);
      assert.ok(listed.length > 0);
      assert.ok(listed.some((c) => c.changeId === changes.listed), JSON.stringify(listed));
      // A move onto a directory that holds something says so in path terms.
      await vfs.mkdir(`${ROOM}/a`);
      await vfs.writeText(`${ROOM}/a/x.txt`, 'x\n');
      await vfs.writeText(`${ROOM}/b/y.txt`, 'y\n');
      await assert.rejects(vfs.mv(`${ROOM}/a`, `${ROOM}/b`), { message: `path is not empty: ${ROOM}/b` });
      assert.equal(await vfs.readText(`${ROOM}/a/x.txt`), 'x\n');
    } finally {
      await vfs.editChange('room', null, changes.listed, false);
    }
  });

  test('writes of either side are read by the others, the change\'s own files too', async () => {
    const a = await attached('shared');
    const b = await attached('shared');
    const peer = await peerOf('shared');
    try {
      assert.equal(peer.read('b.txt'), 'beta\n');
      for (const vfs of [a, b]) assert.equal(await vfs.readText(`${ROOM}/b.txt`), 'beta\n');

      await a.writeText(`${ROOM}/notes.txt`, 'from a\n');
      await readsAs(b, 'notes.txt', 'from a\n');
      await peerReads(peer, 'notes.txt', 'from a\n');

      // An overwrite of a file the change already had, from the other side
      // (tried again while a's edit resets b's inodes under it).
      await b.writeText(`${ROOM}/b.txt`, 'beta by b\n');
      await readsAs(a, 'b.txt', 'beta by b\n');
      await peerReads(peer, 'b.txt', 'beta by b\n');

      peer.write('peer.txt', 'from the peer\n');
      peer.write('b.txt', 'beta by the peer\n');
      for (const vfs of [a, b]) {
        await readsAs(vfs, 'peer.txt', 'from the peer\n');
        await readsAs(vfs, 'b.txt', 'beta by the peer\n');
      }
      assert.ok((await a.readdir(ROOM)).includes('peer.txt'));
    } finally {
      await peer.leave();
    }
  });
});

describe('events and the peer count', () => {
  test('mpPeerCount follows a yjs peer joining and leaving', async () => {
    const a = await attached('counted');
    assert.equal(await a.mpPeerCount('room'), 0);
    const first = await peerOf('counted');
    await countIs(a, 1);
    const second = await peerOf('counted');
    await countIs(a, 2);
    // A file system that joins later counts the peers already there.
    const b = await attached('counted');
    assert.equal(await b.mpPeerCount('room'), 2);
    await second.leave();
    await countIs(a, 1);
    await countIs(b, 1);
    await first.leave();
    await countIs(a, 0);
    await countIs(b, 0);
  });

  test('mpSubscribe delivers peer changes and remote changes in the order they happen', async () => {
    const a = await attached('ordered');
    const events = [];
    const sub = a.mpSubscribe('room', (e) => events.push(e));
    try {
      // Our own edits are no remote change (and reset nothing under a
      // write of ours still under way).
      for (const n of [1, 2, 3]) await a.writeText(`${ROOM}/own-${n}.txt`, `${n}\n`);
      const peer = await peerOf('ordered');
      await until('peers-changed 1', () => (events.some((e) => e.type === 'peers-changed' && e.count === 1) ? true : undefined));
      assert.deepEqual(events.map((e) => e.type), ['peers-changed']);
      peer.write('ordered.txt', 'one\n');
      await readsAs(a, 'ordered.txt', 'one\n');
      await until('a remote change', () => (events.some((e) => e.type === 'remote-change') ? true : undefined));
      await peer.leave();
      await until('peers-changed 0', () => (events.at(-1)?.type === 'peers-changed' && events.at(-1).count === 0 ? true : undefined));

      for (const e of events) {
        assert.deepEqual(Object.keys(e), ['type', 'generation', 'count']);
        if (e.type === 'remote-change') assert.equal(e.count, 0);
        else assert.deepEqual([e.type, e.generation], ['peers-changed', 0]);
      }
      // The peer joined, edited (one or more updates), then left; a count
      // is told only when it changes.
      const runs = [];
      for (const e of events) {
        const key = e.type === 'peers-changed' ? `peers ${e.count}` : 'remote';
        if (key !== 'remote' || runs.at(-1) !== key) runs.push(key);
      }
      assert.deepEqual(runs, ['peers 1', 'remote', 'peers 0']);
      const generations = events.filter((e) => e.type === 'remote-change').map((e) => e.generation);
      assert.deepEqual(generations, [...generations].sort((x, y) => x - y));
      assert.equal(new Set(generations).size, generations.length);
    } finally {
      sub.unsubscribe();
    }
  });
});

// A child process with a file system attached to the session.
function runChild(code, env) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, ['--expose-gc', '--input-type=module', '-e', code], {
      env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), 60_000);
    child.once('exit', (status, signal) => {
      clearTimeout(timer);
      resolve({ status, signal, out, err });
    });
  });
}

describe('lifetime', () => {
  // The listener follows the session until its file system is dropped;
  // remote edits after that reach nobody, and the process exits by itself.
  const script = (drop) => `
    import { createRequire } from 'node:module';
    const require = createRequire(${JSON.stringify(`${repoRoot}/`)});
    const { VornFileSystem } = require('.');
    const { joinSession, until } = require('./examples/multiplayer.js');
    const config = JSON.parse(process.env.MP_CONFIG);
    const change = process.env.MP_CHANGE;
    let vfs = new VornFileSystem(config);
    await vfs.editChange('room', null, change, true);
    const peer = await joinSession(config, 'acme', 'room', change);
    peer.write('child.txt', 'seen\\n');
    await until('the child to read', async () =>
      (await vfs.readText('/acme/room/child.txt').catch(() => '')) === 'seen\\n' ? true : undefined);
    console.log('attached');
    ${drop}
    peer.write('child.txt', 'after the drop\\n');
    await peer.leave();
    console.log('left');
  `;

  test('a process whose file system was dropped exits with code 0', async () => {
    const cases = [
      ['dropped and collected', 'vfs = null; globalThis.gc(); await new Promise((r) => setTimeout(r, 50)); globalThis.gc();'],
      ['subscribed, unsubscribed, dropped and collected',
        'vfs.mpSubscribe(\'room\', () => {}).unsubscribe(); vfs = null; globalThis.gc();'],
      ['left for the process end', ''],
    ];
    for (const [name, drop] of cases) {
      const r = await runChild(script(drop), { MP_CONFIG: JSON.stringify(serviceConfig(svc)), MP_CHANGE: changes.dropped });
      assert.deepEqual([r.status, r.signal, r.out], [0, null, 'attached\nleft\n'], `${name}: ${r.err}`);
    }
  });
});
