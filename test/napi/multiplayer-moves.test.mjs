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
