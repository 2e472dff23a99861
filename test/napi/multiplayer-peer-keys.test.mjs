// Keys a peer writes that could never be paths here (".git" in any letter
// case, as a name anywhere in the key) are left out like the other unsafe
// keys: the directory around them lists, copies and removes as if they
// were not there, and the peer's key itself stays in the session.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';
import { test } from 'node:test';

import { loadVorn, repoRoot } from './load.mjs';
import { seededService, serviceConfig } from './service.mjs';

const { VornFileSystem } = loadVorn().vorn;
const { joinSession, until } = createRequire(import.meta.url)(path.join(repoRoot, 'examples/multiplayer.js'));

const ROOM = '/acme/keys';
let svc;
let change;
seededService('acme/keys', ['git'], (s, c) => {
  svc = s;
  change = c.git;
});

// Regression: a peer's ".git" key listed as a directory that every call
// refused, so `rm -r` and `cp -r` of its parent failed (and the copy was
// left half made).
test('a peer\'s ".git" keys are skipped: their parent lists, copies and removes', async () => {
  const vfs = new VornFileSystem(serviceConfig(svc));
  await vfs.editChange('keys', null, change, true);
  const peer = await joinSession(serviceConfig(svc), 'acme', 'keys', change);
  try {
    for (const key of ['d/.git/config', 'd/.GIT', 'd/e/.Git/x', '.gIt/HEAD']) peer.write(key, 'peer\n');
    peer.write('d/ok.txt', 'ok\n');
    peer.write('d/e/f.txt', 'f\n');
    // The peer's last write: the ones before it are here too.
    await until('d/e/f.txt here', async () =>
      ((await vfs.readText(`${ROOM}/d/e/f.txt`).catch(() => undefined)) === 'f\n' ? true : undefined));
    assert.deepEqual((await vfs.readdir(`${ROOM}/d`)).sort(), ['e', 'ok.txt']);
    assert.deepEqual(await vfs.readdir(`${ROOM}/d/e`), ['f.txt']);
    assert.ok(!(await vfs.readdir(ROOM)).some((n) => n.toLowerCase() === '.git'));

    await vfs.cp(`${ROOM}/d`, `${ROOM}/copy`, true);
    assert.deepEqual((await vfs.readdir(`${ROOM}/copy`)).sort(), ['e', 'ok.txt']);
    assert.equal(await vfs.readText(`${ROOM}/copy/e/f.txt`), 'f\n');
    await vfs.rm(`${ROOM}/d`, true);
    await assert.rejects(vfs.readdir(`${ROOM}/d`), /path not found/);
    await until('the peer to see the copy', () => (peer.read('copy/e/f.txt') === 'f\n' ? true : undefined));
    // The peer's own keys are its business: nothing here touched them.
    assert.equal(peer.read('d/.git/config'), 'peer\n');
    assert.equal(peer.read('.gIt/HEAD'), 'peer\n');
  } finally {
    await peer.leave();
    await vfs.editChange('keys', null, change, false);
  }
});
