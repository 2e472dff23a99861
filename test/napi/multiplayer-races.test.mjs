// Local writes racing a peer's edits in one multiplayer session: a yjs peer
// edits its own file every few milliseconds while a file system writes its
// files. Every write that resolved is read by the other file system and the
// peer, a local-only file stays, and no error is an internal fault.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';
import { test } from 'node:test';

import { loadVorn, repoRoot } from './load.mjs';
import { seededService, serviceConfig } from './service.mjs';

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
