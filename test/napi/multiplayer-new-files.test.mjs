// A file made by a session's file system reaches the other clients whole:
// one document update that already holds its content, never an empty file
// that is filled by a second update.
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
seededService('acme/room', ['made'], (s, c) => {
  svc = s;
  change = c.made;
});

test('a new file reaches a yjs peer in one update that holds its content', async () => {
  const vfs = new VornFileSystem(serviceConfig(svc));
  await vfs.editChange('room', null, change, true);
  const peer = await joinSession(serviceConfig(svc), 'acme', 'room', change);
  const cases = [
    { how: 'writeText', file: 'written.txt', text: 'written\n' },
    { how: 'appendText', file: 'appended.txt', text: 'appended\n' },
    { how: 'writeText', file: 'empty.txt', text: '' },
    { how: 'writeText', file: 'new/dirs/nested.txt', text: 'nested\n' },
    { how: 'writeBytes', file: 'bytes.bin', text: 'bytes' },
  ];
  // What the peer held of each file after every update that changed it.
  const seen = new Map(cases.map((c) => [c.file, []]));
  peer.doc.on('update', () => {
    for (const [file, states] of seen) {
      const now = peer.read(file);
      if (now !== undefined && now !== states.at(-1)) states.push(now);
    }
  });
  try {
    for (const { how, file, text } of cases) {
      const at = `${ROOM}/${file}`;
      if (how === 'writeBytes') await vfs.writeBytes(at, Buffer.from(text));
      else await vfs[how](at, text);
      // Stored locally when the promise resolves.
      assert.equal(await vfs.readText(at), text, `${how} ${file}`);
      await until(`the peer to read ${file}`, () => (peer.read(file) === text ? true : undefined));
    }
    for (const { how, file, text } of cases) assert.deepEqual(seen.get(file), [text], `${how} ${file}`);

    // A second write of a file made this way is one more update.
    await vfs.writeText(`${ROOM}/written.txt`, 'again\n');
    await until('the peer to read the overwrite', () => (peer.read('written.txt') === 'again\n' ? true : undefined));
    assert.deepEqual(seen.get('written.txt'), ['written\n', 'again\n']);
  } finally {
    await peer.leave();
  }
});
