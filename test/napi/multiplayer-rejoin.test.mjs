// A multiplayer session outlives its connection: with a proxy between the
// module and the session server (@y/websocket-server) that stalls
// connections (half-open) or cuts them, every write that resolved reaches
// the session (a yjs peer and a fresh instance read it), the peer's edits
// made meanwhile reach the module, and once the session has ended for good
// writes reject and leave nothing behind.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';
import { after, describe, test } from 'node:test';

import { startProxy } from '../fake-service/mp-proxy.mjs';
import { loadVorn, repoRoot } from './load.mjs';
import { nextSessionThrough, seededService, serviceConfig } from './service.mjs';

const { VornFileSystem } = loadVorn().vorn;
const { joinSession, until } = createRequire(import.meta.url)(path.join(repoRoot, 'examples/multiplayer.js'));

const ROOM = '/acme/rejoin';
const CHANGES = ['stalled', 'switched', 'cut0', 'cut1', 'cut2', 'ended', 'left', 'crossed', 'renamed', 'deleted'];
// A dead connection is found within 10 s (README); the rejoin and the
// peers' sync come on top.
const NOTICED_MS = 30_000;

let svc;
let changes = {};
let proxy;
seededService('acme/rejoin', CHANGES, (s, c) => {
  svc = s;
  changes = c;
});
after(() => proxy?.close());

// The next session request for `change` answers a session reached through
// the proxy (with a token the service granted).
async function viaProxy(change) {
  proxy ??= await startProxy(svc.rest_port);
  await nextSessionThrough(svc, 'acme/rejoin', change, proxy.port);
}

async function attached(change, vfs = new VornFileSystem(serviceConfig(svc))) {
  assert.deepEqual(await vfs.editChange('rejoin', null, change, true), { changeOid: change });
  return vfs;
}
const peerOf = (change) => joinSession(serviceConfig(svc), 'acme', 'rejoin', change);
const outcome = (p) => p.then(() => 'ok', (e) => e.message);
const readOr = (vfs, file) => vfs.readText(`${ROOM}/${file}`).catch((e) => `error: ${e.message}`);

// Every write of `outcomes` (file -> 'ok' or an error) that resolved is in
// the peer's document and reads back in a fresh instance; a rejected one
// says the session is closed and is in neither.
async function deliveredEverywhere(change, outcomes, texts) {
  const peer = await peerOf(change);
  const fresh = await attached(change);
  try {
    for (const [file, result] of Object.entries(outcomes)) {
      if (result === 'ok') {
        await until(`${file} at a new peer`, () => (peer.read(file) === texts[file] ? true : undefined), NOTICED_MS);
        assert.equal(await readOr(fresh, file), texts[file], file);
      } else {
        assert.match(result, /multiplayer session closed/, file);
        assert.equal(peer.read(file), undefined, file);
        assert.match(await readOr(fresh, file), /path not found/, file);
      }
    }
  } finally {
    await peer.leave();
    await fresh.editChange('rejoin', null, change, false);
  }
}

// Starts writes of w0..w{n-1} ("<prefix>-<i>\n"); their outcomes and texts.
function writeMany(vfs, prefix, n) {
  const texts = {};
  const pending = {};
  for (let i = 0; i < n; i++) {
    const file = `${prefix}${i}.txt`;
    texts[file] = `${prefix}-${i}\n`;
    pending[file] = outcome(vfs.writeText(`${ROOM}/${file}`, texts[file]));
  }
  return {
    texts,
    async outcomes() {
      const out = {};
      for (const [file, p] of Object.entries(pending)) out[file] = await p;
      return out;
    },
  };
}

// A small seeded generator (mulberry32).
function random(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

describe('multiplayer sessions across lost connections', () => {
  // Regression: on a half-open connection every write resolved and read
  // back here, but the server never got it and the module never noticed.
  test('a half-open connection is noticed and joined again; what was written meanwhile goes both ways', async () => {
    const change = changes.stalled;
    await viaProxy(change);
    const vfs = await attached(change);
    const peer = await peerOf(change);
    try {
      await vfs.writeText(`${ROOM}/before.txt`, 'before\n');
      await until('before.txt at the peer', () => (peer.read('before.txt') === 'before\n' ? true : undefined));
      assert.equal(proxy.stall(), 1);
      const writes = writeMany(vfs, 'half', 20);
      const outcomes = await writes.outcomes();
      assert.deepEqual(Object.values(outcomes), Array(20).fill('ok'));
      peer.write('from-peer.txt', 'peer\n');
      await until('the peer\'s edit here', async () =>
        ((await readOr(vfs, 'from-peer.txt')) === 'peer\n' ? true : undefined), NOTICED_MS);
      await vfs.writeText(`${ROOM}/after.txt`, 'after\n');
      await deliveredEverywhere(change, { ...outcomes, 'before.txt': 'ok', 'after.txt': 'ok' },
        { ...writes.texts, 'before.txt': 'before\n', 'after.txt': 'after\n' });
    } finally {
      await peer.leave();
      await vfs.editChange('rejoin', null, change, false);
      proxy.cut();
    }
  });

  // Regression: joining the change again dropped what the old connection
  // had not delivered.
  test('joining the same change again carries what a half-open connection did not deliver', async () => {
    const change = changes.switched;
    await viaProxy(change);
    const vfs = await attached(change);
    try {
      assert.equal(proxy.stall(), 1);
      const writes = writeMany(vfs, 'carried', 20);
      const outcomes = await writes.outcomes();
      assert.deepEqual(Object.values(outcomes), Array(20).fill('ok'));
      await attached(change, vfs);  // a new session, straight to the server
      for (const file of Object.keys(outcomes)) assert.equal(await readOr(vfs, file), writes.texts[file]);
      await deliveredEverywhere(change, outcomes, writes.texts);
    } finally {
      await vfs.editChange('rejoin', null, change, false);
      proxy.cut();
    }
  });

  // Regression: a clean cut during writes lost resolved writes, and a
  // rejected one stayed readable.
  for (const [round, seed] of [[0, 11], [1, 12], [2, 13]]) {
    test(`cuts during writes from both sides lose nothing (seed ${seed})`, async () => {
      const rnd = random(seed);
      const change = changes[`cut${round}`];
      await viaProxy(change);
      const vfs = await attached(change);
      const peer = await peerOf(change);
      try {
        const writes = writeMany(vfs, `cut${round}-`, 40);
        const peerTexts = {};
        for (let i = 0; i < 10; i++) {
          await sleep(Math.floor(rnd() * 15));
          const file = `peer${round}-${i}.txt`;
          peerTexts[file] = `peer ${i}\n`;
          peer.write(file, peerTexts[file]);
          if (rnd() < 0.4) proxy.cut();
        }
        const outcomes = await writes.outcomes();
        for (const [file, text] of Object.entries(peerTexts)) {
          await until(`${file} here`, async () => ((await readOr(vfs, file)) === text ? true : undefined), NOTICED_MS);
        }
        await deliveredEverywhere(change, outcomes, writes.texts);
      } finally {
        await peer.leave();
        await vfs.editChange('rejoin', null, change, false);
      }
    });
  }

  // Regression: writes made on a half-open connection resolved at once, and
  // leaving the session then lost them: no peer and no fresh instance ever
  // read them. A write resolves once the session server holds it; one it
  // did not confirm in time says so, and the WARN at the leave names it.
  test('leaving a session while its connection is half-open loses no resolved write', async () => {
    const change = changes.left;
    await viaProxy(change);
    const logs = [];
    const vfs = await attached(change, new VornFileSystem(serviceConfig(svc), (r) => logs.push(r)));
    try {
      await vfs.writeText(`${ROOM}/first.txt`, 'first\n');
      assert.equal(proxy.stall(), 1);
      const writes = writeMany(vfs, 'left', 10);
      // In this instance's document, waiting for the server: then it leaves.
      for (const [file, text] of Object.entries(writes.texts)) {
        await until(`${file} here`, async () => ((await readOr(vfs, file)) === text ? true : undefined), NOTICED_MS);
      }
      const left = vfs.editChange('rejoin', null, change, false);
      const outcomes = await writes.outcomes();
      await left;
      const peer = await peerOf(change);
      const fresh = await attached(change);
      try {
        for (const [file, result] of Object.entries(outcomes)) {
          if (result === 'ok') {
            await until(`${file} at a new peer`, () => (peer.read(file) === writes.texts[file] ? true : undefined), NOTICED_MS);
            assert.equal(await readOr(fresh, file), writes.texts[file], file);
          } else {
            assert.match(result, /did not confirm whether it was applied/, file);
            const named = logs.some((r) => r.level === 'WARN' && JSON.stringify(r.fields ?? {}).includes(file));
            assert.ok(named, `${file} named in a WARN`);
          }
        }
      } finally {
        await peer.leave();
        await fresh.editChange('rejoin', null, change, false);
      }
    } finally {
      proxy.cut();
    }
  });

  test('once the session has ended for good, writes reject and leave nothing', async () => {
    const change = changes.ended;
    const vfs = await attached(change);
    const peer = await peerOf(change);
    try {
      await vfs.writeText(`${ROOM}/kept.txt`, 'kept\n');
      await until('kept.txt at the peer', () => (peer.read('kept.txt') === 'kept\n' ? true : undefined));
      await until('a peer', async () => ((await vfs.mpPeerCount('rejoin')) === 1 ? true : undefined));
      await svc.control('POST', '/mp/end');
      // One caught between the drop and the end is in the document but was
      // never confirmed, and says so.
      await until('writes to be refused', async () => {
        const r = await outcome(vfs.writeText(`${ROOM}/late.txt`, 'late\n'));
        if (r !== 'ok' && !/multiplayer session closed/.test(r)) assert.match(r, /did not confirm whether it was applied/);
        return /multiplayer session closed/.test(r) ? r : undefined;
      }, NOTICED_MS);
      // Every write the document would take says so in the system's own
      // words, not the backend's, and changes nothing.
      const refused = {
        'writeText (new)': () => vfs.writeText(`${ROOM}/later.txt`, 'x'),
        'writeText': () => vfs.writeText(`${ROOM}/kept.txt`, 'x'),
        'appendText': () => vfs.appendText(`${ROOM}/kept.txt`, 'x'),
        'chmod': () => vfs.chmod(`${ROOM}/kept.txt`, 0o755),
        'mv': () => vfs.mv(`${ROOM}/kept.txt`, `${ROOM}/moved.txt`),
        'rm': () => vfs.rm(`${ROOM}/kept.txt`),
        'symlink': () => vfs.symlink('kept.txt', `${ROOM}/link`),
        'cp': () => vfs.cp(`${ROOM}/kept.txt`, `${ROOM}/copy.txt`),
      };
      for (const [kind, write] of Object.entries(refused)) {
        assert.equal(await outcome(write()), 'multiplayer session closed', kind);
      }
      for (const file of ['later.txt', 'moved.txt', 'link', 'copy.txt']) {
        assert.match(await readOr(vfs, file), /path not found/, file);
      }
      assert.equal(await readOr(vfs, 'kept.txt'), 'kept\n');
      assert.equal((await vfs.stat(`${ROOM}/kept.txt`)).mode & 0o777, 0o644);
      assert.equal(await vfs.mpPeerCount('rejoin'), 0);
    } finally {
      await peer.leave();
      await vfs.editChange('rejoin', null, change, false);
    }
  });
  // Regression: the server applied the write, its answer was lost with the
  // connection, a peer renamed or removed the file meanwhile, and the write
  // rejected "path not found" after the rejoin (its bytes in the document
  // under the new name; a retry would bring back a file the peer removed).
  // A write the server holds resolves, whatever the peer did since.
  for (const [change, peerDoes] of [['renamed', 'renames'], ['deleted', 'deletes']]) {
    test(`a write the server held before the cut resolves although a peer ${peerDoes} its file`, async () => {
      await viaProxy(changes[change]);
      const vfs = await attached(changes[change]);
      const peer = await peerOf(changes[change]);
      try {
        await vfs.writeText(`${ROOM}/held.txt`, 'one\n');
        await until('held.txt at the peer', () => (peer.read('held.txt') === 'one\n' ? true : undefined));
        assert.equal(proxy.dropReplies(), 1);
        const written = outcome(vfs.writeText(`${ROOM}/held.txt`, 'two\n'));
        await until('the write at the peer', () => (peer.read('held.txt') === 'two\n' ? true : undefined), NOTICED_MS);
        const files = peer.doc.getMap('fs');
        if (change === 'renamed') peer.write('moved.txt', peer.read('held.txt'));
        files.delete('held.txt');
        // The rejoin's replies trickle in, so that the peer's change is
        // shown here before the round trip that confirms the write.
        proxy.throttle(300);
        proxy.cut();
        assert.equal(await written, 'ok');
        proxy.throttle(null);
        const there = change === 'renamed' ? 'two\n' : /path not found/;
        await until('the peer\'s change here', async () => {
          const gone = /path not found/.test(await readOr(vfs, 'held.txt'));
          const moved = await readOr(vfs, 'moved.txt');
          return gone && (typeof there === 'string' ? moved === there : there.test(moved)) ? true : undefined;
        }, NOTICED_MS);
      } finally {
        proxy.throttle(null);
        await peer.leave();
        await vfs.editChange('rejoin', null, changes[change], false);
        proxy.cut();
      }
    });
  }

  // Regression: a write of x and a peer's x/inner.txt crossing left both in
  // the document; an instance that had seen the directory kept showing it
  // while the others showed the file.
  test('a file and a peer\'s directory of one name crossing: every replica shows the file, and the directory comes back when it goes', async () => {
    const change = changes.crossed;
    await viaProxy(change);
    const vfs = await attached(change);
    const other = await attached(change);
    const peer = await peerOf(change);
    const fresh = [];
    try {
      await vfs.writeText(`${ROOM}/seen.txt`, 'seen\n');
      await until('seen.txt at the peer', () => (peer.read('seen.txt') === 'seen\n' ? true : undefined));
      assert.equal(proxy.stall(), 1);
      // In this instance's document only, until it joins again.
      const written = outcome(vfs.writeText(`${ROOM}/x`, 'mine\n'));
      peer.write('x/inner.txt', 'inner\n');
      await until('the other instance to read x/inner.txt', async () =>
        ((await readOr(other, 'x/inner.txt')) === 'inner\n' ? true : undefined), NOTICED_MS);
      proxy.cut();
      assert.equal(await written, 'ok');
      await until('x at the peer', () => (peer.read('x') === 'mine\n' ? true : undefined), NOTICED_MS);
      // Both stay in the document: neither write is thrown away.
      assert.equal(peer.read('x/inner.txt'), 'inner\n');

      fresh.push(await attached(change));
      const replicas = { writer: vfs, other, fresh: fresh[0] };
      for (const [who, fs] of Object.entries(replicas)) {
        await until(`${who} to read the file x`, async () => ((await readOr(fs, 'x')) === 'mine\n' ? true : undefined),
          NOTICED_MS);
        assert.match(await readOr(fs, 'x/inner.txt'), /^error: (path is not a directory|path not found): /, who);
        assert.deepEqual((await fs.readdir(ROOM)).filter((n) => n === 'x'), ['x'], who);
      }

      peer.doc.getMap('fs').delete('x');
      for (const [who, fs] of Object.entries(replicas)) {
        await until(`${who} to read x/inner.txt again`, async () =>
          ((await readOr(fs, 'x/inner.txt')) === 'inner\n' ? true : undefined), NOTICED_MS);
      }
    } finally {
      await peer.leave();
      for (const fs of [vfs, other, ...fresh]) await fs.editChange('rejoin', null, change, false);
      proxy.cut();
    }
  });
});
