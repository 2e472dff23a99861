// Local writes racing a peer's edits in one multiplayer session: a yjs peer
// edits its own file every few milliseconds while a file system writes its
// files, or deletes the files being written. Every write that resolved is
// read by the other file system and the peer (unless the peer deleted it
// since), one that rejected is nowhere, a local-only file stays, and no error
// is an internal fault.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';
import { test } from 'node:test';

import { loadVorn, repoRoot } from './load.mjs';
import { seededService, serviceConfig } from './service.mjs';
import { rng } from '../seeded.mjs';

const { VornFileSystem } = loadVorn().vorn;
const { joinSession, until } = createRequire(import.meta.url)(path.join(repoRoot, 'examples/multiplayer.js'));

const ROOM = '/acme/race';
let svc;
let change;
seededService('acme/race', ['busy'], (s, c) => {
  svc = s;
  change = c.busy;
});

async function attached() {
  const vfs = new VornFileSystem(serviceConfig(svc));
  assert.deepEqual(await vfs.editChange('race', null, change, true), { changeOid: change });
  return vfs;
}

test('writes racing a peer that edits another file every few ms all land, and local files stay', async () => {
  const a = await attached();
  const b = await attached();
  const peer = await joinSession(serviceConfig(svc), 'acme', 'race', change);
  // Local only (the default rules ignore "*~"): never sent, never reset away.
  await a.writeText(`${ROOM}/notes.txt~`, 'local\n');
  let edits = 0;
  let stop = false;
  const editing = (async () => {
    while (!stop) {
      peer.write('peer.txt', `edit ${++edits}\n`);
      await new Promise((resolve) => setTimeout(resolve, 2));
    }
  })();
  const N = 60;
  const outcomes = [];
  try {
    // A few at a time, so writes overlap each other as well as the edits.
    for (let i = 0; i < N; i += 4) {
      const batch = [];
      for (let j = i; j < Math.min(N, i + 4); j++) {
        const file = `w${j}.txt`;
        const text = `write ${j} ${'x'.repeat(j * 17)}\n`;
        batch.push(a.writeText(`${ROOM}/${file}`, text).then(
          () => ({ file, text, ok: true }),
          (e) => ({ file, text, ok: false, message: e.message })));
      }
      outcomes.push(...(await Promise.all(batch)));
    }
  } finally {
    stop = true;
    await editing;
  }
  try {
    assert.ok(edits > 10, `the peer made ${edits} edits`);
    for (const o of outcomes) assert.ok(!/internal vorn bug/.test(o.message ?? ''), o.message);
    const failed = outcomes.filter((o) => !o.ok);
    assert.deepEqual(failed, [], 'no write against a busy peer is refused');
    for (const o of outcomes) {
      assert.equal(await a.readText(`${ROOM}/${o.file}`), o.text, `${o.file} read back by its writer`);
      await until(`${o.file} at the peer`, () => (peer.read(o.file) === o.text ? true : undefined));
      await until(`${o.file} at the other file system`, async () =>
        ((await b.readText(`${ROOM}/${o.file}`).catch(() => undefined)) === o.text ? true : undefined));
    }
    assert.equal(await a.readText(`${ROOM}/notes.txt~`), 'local\n');
    assert.equal(peer.read('notes.txt~'), undefined);
  } finally {
    await peer.leave();
  }
});

test('writes racing a peer that deletes their files land or leave no trace', async () => {
  const a = await attached();
  const peer = await joinSession(serviceConfig(svc), 'acme', 'race', change);
  const files = peer.doc.getMap('fs');
  const seed = Number(process.env.VORN_RACE_SEED ?? 5);
  const rounds = Number(process.env.VORN_RACE_ROUNDS ?? 12);
  const next = rng(seed);
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const textOf = (vfs, file) => vfs.readText(`${ROOM}/${file}`).catch((e) => {
    if (/^path not found: /.test(e.message)) return undefined;
    throw e;
  });
  const races = [];
  try {
    // A large file makes each snapshot of the document take a while, so a
    // deletion sent as the peer sees a write often lands during the write.
    await a.writeText(`${ROOM}/large.bin`, 'x'.repeat(4 << 20));
    for (let round = 0; round < rounds; round++) {
      const batch = Array.from({ length: 8 }, (_, j) => ({ file: `gone/r${round}f${j}.txt`, text: `new ${round} ${j}\n` }));
      for (const { file } of batch) await a.writeText(`${ROOM}/${file}`, 'old\n');
      await until('the peer to read the old files', () =>
        (batch.every(({ file }) => peer.read(file) === 'old\n') ? true : undefined));
      // Half the deletions go out after a few milliseconds, whatever the
      // peer has seen; the others as soon as the peer sees the new text.
      const onSight = new Map();
      const watch = () => {
        for (const [file, text] of onSight) {
          if (peer.read(file) !== text) continue;
          onSight.delete(file);
          setImmediate(() => files.delete(file));
        }
      };
      peer.doc.on('update', watch);
      const outcomes = await Promise.all(batch.map(async (r) => {
        const sighted = next() < 0.5;
        if (sighted) onSight.set(r.file, r.text);
        const write = a.writeText(`${ROOM}/${r.file}`, r.text).then(() => ({ ok: true }), (e) => ({ ok: false, message: e.message }));
        if (!sighted) {
          await pause(Math.floor(next() * 4));
          files.delete(r.file);
        }
        return { ...r, ...(await write) };
      }));
      peer.doc.off('update', watch);
      races.push(...outcomes);
    }
    const faults = [];
    for (const o of races) {
      if (/internal vorn bug/.test(o.message ?? '')) faults.push(`${o.file}: ${o.message}`);
      // A rejection may only say that the path went away under the write.
      else if (!o.ok && o.message !== `path not found: ${ROOM}/${o.file}`) faults.push(`${o.file}: ${o.message}`);
    }
    // This instance and the document agree on every file.
    const settledTo = new Map();
    for (const o of races) {
      const { there } = await until(`${o.file} to settle at the peer and here`, async () => {
        const held = peer.read(o.file);
        return (await textOf(a, o.file)) === held ? { there: held } : undefined;
      });
      settledTo.set(o.file, there);
      if (o.ok ? ![undefined, o.text].includes(there) : there === o.text) {
        faults.push(`${o.file} ${o.ok ? 'resolved' : 'rejected'} and the document holds ${JSON.stringify(there)}`);
      }
    }
    // Joining again sends whatever this instance still holds unsent (a
    // rejected write that would go later goes now); a marker written after
    // it reaches the peer behind it.
    assert.deepEqual(await a.editChange('race', null, change, true), { changeOid: change });
    await a.writeText(`${ROOM}/marker.txt`, `seed ${seed}\n`);
    await until('the marker at the peer', () => (peer.read('marker.txt') === `seed ${seed}\n` ? true : undefined));
    const fresh = await attached();
    for (const o of races) {
      const there = settledTo.get(o.file);
      if (peer.read(o.file) !== there) faults.push(`${o.file} came back as ${JSON.stringify(peer.read(o.file))}`);
      else if ((await textOf(fresh, o.file)) !== there) faults.push(`${o.file} differs at a fresh file system`);
    }
    const tally = { writes: races.length, rejected: races.filter((o) => !o.ok).length, faulty: faults.length };
    console.log(`peer-delete races: seed ${seed} ${JSON.stringify(tally)}`);
    assert.deepEqual(faults, []);
  } finally {
    await peer.leave();
  }
});

// Regression: a peer that made a directory a file while a write below it ran
// left the write in the document and the call saying "internal vorn bug".
test('a write below a directory a peer turns into a file meanwhile is either taken or changes nothing', async () => {
  const a = await attached();
  const peer = await joinSession(serviceConfig(svc), 'acme', 'race', change);
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const next = rng(58);
  const faults = [];
  const kinds = {
    writeText: (file) => a.writeText(file, 'w\n'),
    appendText: (file) => a.appendText(file, 'a\n'),
    writeBytes: (file) => a.writeBytes(file, Buffer.from('b')),
    symlink: (file) => a.symlink('elsewhere', file),
  };
  let trials = 0;
  try {
    for (let round = 0; round < 5; round++) {
      for (const [kind, write] of Object.entries(kinds)) {
        const dir = `turned-${kind}-${round}`;
        peer.write(`${dir}/x.txt`, 'x\n');
        await until(`${dir} here`, async () =>
          ((await a.readText(`${ROOM}/${dir}/x.txt`).catch(() => undefined)) === 'x\n' ? true : undefined));
        const target = `${ROOM}/${dir}/b.txt`;
        const turning = (async () => {
          await pause(Math.floor(next() * 3));
          peer.doc.transact(() => {
            peer.doc.getMap('fs').delete(`${dir}/x.txt`);
            peer.write(dir, 'now a file\n');
          });
        })();
        const outcome = await write(target).then(() => 'ok', (e) => e.message);
        await turning;
        trials++;
        if (/internal vorn bug/.test(outcome)) faults.push(`${kind} ${dir}: ${outcome}`);
        if (outcome !== 'ok') {
          // Rejected: nothing of it may reach the session.
          await pause(50);
          if (peer.doc.getMap('fs').has(`${dir}/b.txt`)) faults.push(`${kind} ${dir}: rejected (${outcome}) but sent`);
        }
      }
    }
    console.log(`parent-turned-file races: ${trials} trials, faulty ${faults.length}`);
    assert.deepEqual(faults, []);
  } finally {
    await peer.leave();
  }
});

// Regression: a copy onto a file changes its mode first; when a peer
// removed the file before the content followed, the copy rejected but its
// mode could not be put back, and every later write of the repository, on
// any path, was refused "an earlier write to this change is not settled
// yet". What the peer did since is the peer's.
test('a copy a peer cut short does not hold up writes on other paths', async () => {
  const vfs = await attached();
  const peer = await joinSession(serviceConfig(svc), 'acme', 'race', change);
  const COUNT = 30;
  const files = peer.doc.getMap('fs');
  try {
    const tool = `${ROOM}/cut-tools/run.sh`;
    await vfs.writeText(tool, '#!/bin/sh\n');
    await vfs.chmod(tool, 0o755);
    for (let i = 0; i < COUNT; i++) await vfs.writeText(`${ROOM}/cut/f${i}.txt`, `old ${i}\n`);
    await until('the peer to read the last file', () => (peer.read(`cut/f${COUNT - 1}.txt`) === `old ${COUNT - 1}\n` ? true : undefined));
    // The peer removes a file as soon as its mode changes.
    peer.doc.on('update', () => {
      for (let i = 0; i < COUNT; i++) {
        const file = files.get(`cut/f${i}.txt`);
        if (file && file.get('mode') === 100755) files.delete(`cut/f${i}.txt`);
      }
    });
    const outcomes = [];
    for (let i = 0; i < COUNT; i++) {
      outcomes.push(await vfs.cp(tool, `${ROOM}/cut/f${i}.txt`).then(() => 'ok', (e) => e.message));
      const text = `elsewhere ${i}\n`;
      outcomes.push(await vfs.writeText(`${ROOM}/elsewhere-${i}.txt`, text).then(() => 'ok', (e) => e.message));
    }
    const cutShort = outcomes.filter((o, k) => k % 2 === 0 && o !== 'ok');
    console.log(`copies cut short: ${cutShort.length} of ${COUNT}`);
    for (const [k, o] of outcomes.entries()) {
      if (k % 2 === 1) assert.equal(o, 'ok', `elsewhere-${(k - 1) / 2}.txt`);
      else if (o !== 'ok') assert.match(o, /^path not found: \/acme\/race\/cut\/f\d+\.txt$/);
    }
    for (let i = 0; i < COUNT; i++) {
      await until(`the peer to read elsewhere-${i}.txt`, () => (peer.read(`elsewhere-${i}.txt`) === `elsewhere ${i}\n` ? true : undefined));
    }
  } finally {
    await peer.leave();
  }
});
