// mv of a directory in a session moves every file below it for everyone:
// the yjs peer and a file system attached later see the new names only.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';
import { test } from 'node:test';

import { loadVorn, repoRoot } from './load.mjs';
import { seededService, serviceConfig } from './service.mjs';

const { VornFileSystem } = loadVorn().vorn;
const { joinSession, until } = createRequire(import.meta.url)(path.join(repoRoot, 'examples/multiplayer.js'));

const ROOM = '/acme/room';
let svc;
let change;
seededService('acme/room', ['moves'], (s, c) => {
  svc = s;
  change = c.moves;
});

const outcome = (p) => p.then(() => 'ok', (e) => e.message);

test('a moved directory reaches a peer and a new file system under its new name', async () => {
  const vfs = new VornFileSystem(serviceConfig(svc));
  await vfs.editChange('room', null, change, true);
  const peer = await joinSession(serviceConfig(svc), 'acme', 'room', change);
  try {
    const files = { 'a.txt': 'a\n', 'sub/b.txt': 'b\n', 'sub/deep/c.txt': 'c\n' };
    for (const [file, text] of Object.entries(files)) await vfs.writeText(`${ROOM}/dir/${file}`, text);
    await vfs.symlink('a.txt', `${ROOM}/dir/link`);
    // Shares the prefix "dir" but is not below it.
    await vfs.writeText(`${ROOM}/dir2/keep.txt`, 'keep\n');
    await until('the peer to read the last file', () => (peer.read('dir2/keep.txt') === 'keep\n' ? true : undefined));

    await vfs.mv(`${ROOM}/dir`, `${ROOM}/moved`);
    for (const [file, text] of Object.entries(files)) assert.equal(await vfs.readText(`${ROOM}/moved/${file}`), text);

    await until('the peer to see the move', () => (peer.read('moved/sub/deep/c.txt') === 'c\n' ? true : undefined));
    // The seeded a.txt and b.txt aside.
    const keys = [...peer.doc.getMap('fs').keys()].filter((k) => k.includes('/')).sort();
    assert.deepEqual(keys, ['dir2/keep.txt', 'moved/a.txt', 'moved/link', 'moved/sub/b.txt', 'moved/sub/deep/c.txt']);

    const fresh = new VornFileSystem(serviceConfig(svc));
    await fresh.editChange('room', null, change, true);
    assert.deepEqual((await fresh.readdir(ROOM)).sort(), ['a.txt', 'b.txt', 'dir2', 'moved']);
    for (const [file, text] of Object.entries(files)) assert.equal(await fresh.readText(`${ROOM}/moved/${file}`), text);
    assert.equal(await fresh.readlink(`${ROOM}/moved/link`), 'a.txt');
    assert.equal(await fresh.readText(`${ROOM}/dir2/keep.txt`), 'keep\n');
    assert.equal(await outcome(fresh.readText(`${ROOM}/dir/a.txt`)), `path not found: ${ROOM}/dir/a.txt`);

    // A source that is not there is not found, as with any other repository.
    assert.equal(await outcome(vfs.mv(`${ROOM}/dir`, `${ROOM}/again`)), `path not found: ${ROOM}/dir`);
  } finally {
    await peer.leave();
  }
});

// rm -r is one document update too: a yjs peer and a second file system
// never see the tree half removed.
test('a removed directory tree reaches a peer in one update and is never seen half removed', async () => {
  const COUNT = 300;
  const vfs = new VornFileSystem(serviceConfig(svc));
  await vfs.editChange('room', null, change, true);
  const other = new VornFileSystem(serviceConfig(svc));
  await other.editChange('room', null, change, true);
  const peer = await joinSession(serviceConfig(svc), 'acme', 'room', change);
  const below = (k) => k.startsWith('tree/');
  try {
    peer.doc.transact(() => {
      for (let i = 0; i < COUNT; i++) peer.write(`tree/d${i % 7}/f${i}.txt`, `${i}\n`);
      peer.write('tree2/keep.txt', 'keep\n');
    });
    const listed = async (fs) => {
      let n = 0;
      for (const d of await fs.readdir(`${ROOM}/tree`).catch(() => [])) {
        n += (await fs.readdir(`${ROOM}/tree/${d}`).catch(() => [])).length;
      }
      return n;
    };
    for (const fs of [vfs, other]) await until('the tree to reach a file system', async () => ((await listed(fs)) === COUNT ? true : undefined));

    // Every update the peer gets, and how many files of the tree it left.
    const counts = [];
    peer.doc.on('update', () => counts.push([...peer.doc.getMap('fs').keys()].filter(below).length));
    // What the other file system shows of the tree meanwhile.
    const shown = new Set();
    let watching = true;
    const watch = (async () => {
      while (watching) {
        const entries = await other.readdir(`${ROOM}/tree/d0`).catch(() => []);
        shown.add(entries.length);
        await new Promise((r) => setTimeout(r, 1));
      }
    })();
    await vfs.rm(`${ROOM}/tree`, true, false);
    await until('the peer to see the tree gone', () => ([...peer.doc.getMap('fs').keys()].some(below) ? undefined : true));
    await until('the other file system to see the tree gone', async () =>
      (await other.readdir(ROOM)).includes('tree') ? undefined : true);
    watching = false;
    await watch;

    assert.deepEqual(counts, [0], 'one update that removes the whole tree');
    const d0 = Math.ceil(COUNT / 7);
    assert.deepEqual([...shown].filter((n) => n !== 0 && n !== d0), [], 'no half-removed directory shown');
    assert.equal(peer.read('tree2/keep.txt'), 'keep\n');
    assert.equal(await vfs.readText(`${ROOM}/tree2/keep.txt`), 'keep\n');
    assert.equal(await outcome(vfs.readdir(`${ROOM}/tree`)), `path not found: ${ROOM}/tree`);
  } finally {
    await peer.leave();
  }
});
