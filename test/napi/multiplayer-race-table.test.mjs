// Every kind of write against each way a yjs peer can change the paths it
// names meanwhile: the parent made a file, the target deleted, the target
// renamed, the target rewritten. A write either resolves (where it is still
// valid) or rejects with the path layer's own error and changes nothing in
// the session's document; no message is an internal fault or another
// layer's text; the document never holds a file below a file; and at the end
// the peer, this file system and a fresh one read the same files.
//
// In the table the peer's change has landed in this instance's document
// (its remote-change event arrived) before the write starts; in the seeded
// rounds the write starts a few ms after the change went out, so the change
// often lands while the write runs.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';
import { test } from 'node:test';

import { loadVorn, repoRoot } from './load.mjs';
import { seededService, serviceConfig } from './service.mjs';
import { rng } from '../seeded.mjs';

const { VornFileSystem } = loadVorn().vorn;
const { joinSession, until } = createRequire(import.meta.url)(path.join(repoRoot, 'examples/multiplayer.js'));

const REPO = 'table';
const ROOM = `/acme/${REPO}`;
let svc;
let change;
seededService(`acme/${REPO}`, ['shared'], (s, c) => {
  svc = s;
  change = c.shared;
});

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function attached() {
  const vfs = new VornFileSystem(serviceConfig(svc));
  assert.deepEqual(await vfs.editChange(REPO, null, change, true), { changeOid: change });
  return vfs;
}

// What the peer does to the directory `dir` (holding f.txt and keep.txt).
const CHANGES = {
  'parent turned file': (peer, dir) => peer.doc.transact(() => {
    const files = peer.doc.getMap('fs');
    for (const key of [...files.keys()]) if (key.startsWith(`${dir}/`)) files.delete(key);
    peer.write(dir, 'now a file\n');
  }),
  'target deleted': (peer, dir) => peer.doc.getMap('fs').delete(`${dir}/f.txt`),
  'target renamed': (peer, dir) => peer.doc.transact(() => {
    peer.doc.getMap('fs').delete(`${dir}/f.txt`);
    peer.write(`${dir}/renamed.txt`, 'old\n');
  }),
  'target rewritten': (peer, dir) => peer.write(`${dir}/f.txt`, 'new\n'),
};

// Each write kind: the call, and the paths (below `dir`, '' for `dir`
// itself) it names, any of which a refusal may name.
const KINDS = {
  'writeText': { run: (a, d) => a.writeText(`${d}/f.txt`, 'mine\n'), names: ['f.txt'] },
  'writeBytes (new file)': { run: (a, d) => a.writeBytes(`${d}/new.bin`, Buffer.from('n')), names: ['new.bin'] },
  'appendText': { run: (a, d) => a.appendText(`${d}/f.txt`, 'more\n'), names: ['f.txt'] },
  'chmod': { run: (a, d) => a.chmod(`${d}/f.txt`, 0o755), names: ['f.txt'] },
  'utimes': { run: (a, d) => a.utimes(`${d}/f.txt`, 1_000_000, 2_000_000), names: ['f.txt'] },
  'mv (file)': { run: (a, d) => a.mv(`${d}/f.txt`, `${d}/moved.txt`), names: ['f.txt', 'moved.txt'] },
  'mv (directory)': { run: (a, d) => a.mv(d, `${d}-moved`), names: [''] },
  'rm': { run: (a, d) => a.rm(`${d}/f.txt`), names: ['f.txt'] },
  'rm -r': { run: (a, d) => a.rm(d, true), names: [''] },
  'mkdir': { run: (a, d) => a.mkdir(`${d}/sub`), names: ['sub'] },
  'symlink': { run: (a, d) => a.symlink('f.txt', `${d}/link`), names: ['link'] },
  'cp': { run: (a, d) => a.cp(`${d}/f.txt`, `${d}/copy.txt`), names: ['f.txt', 'copy.txt'] },
  'setMetadata': { run: (a, d) => a.setMetadata(`${d}/f.txt`, { note: 'x' }), names: ['f.txt'] },
};

// The document's files as { key: "mode content" }.
function documentOf(peer) {
  const out = {};
  for (const [key, value] of peer.doc.getMap('fs').entries()) {
    if (typeof value?.get !== 'function') continue;
    const content = value.get('content');
    out[key] = `${value.get('mode')} ${content instanceof Uint8Array ? Buffer.from(content).toString('utf8') : ''}`;
  }
  return out;
}

// Keys with a file above them: a directory and a file of one name.
function filesBelowFiles(doc) {
  return Object.keys(doc).filter((key) => {
    for (let i = key.indexOf('/'); i > 0; i = key.indexOf('/', i + 1)) if (key.slice(0, i) in doc) return true;
    return false;
  });
}

// Every file below `dir` as { relative path: content } (links as "-> target").
async function filesOf(vfs, dir) {
  const out = {};
  const walk = async (at, rel) => {
    for (const e of await vfs.readdirWithFileTypes(at)) {
      const p = `${at}/${e.name}`;
      const r = rel ? `${rel}/${e.name}` : e.name;
      if (e.isDirectory) await walk(p, r);
      else if (e.isSymbolicLink) out[r] = `-> ${await vfs.readlink(p)}`;
      else out[r] = await vfs.readText(p);
    }
  };
  await walk(dir, '');
  return out;
}

// The peer's files as a file system lists them: a key below a file is
// shadowed by the file.
function peerFiles(peer, prefix) {
  const out = {};
  const shadowed = new Set(filesBelowFiles(documentOf(peer)));
  for (const [key, value] of peer.doc.getMap('fs').entries()) {
    if (!key.startsWith(prefix) || typeof value?.get !== 'function' || shadowed.has(key)) continue;
    const content = Buffer.from(value.get('content') ?? []).toString('utf8');
    out[key.slice(prefix.length)] = value.get('symlink_target') !== undefined ? `-> ${value.get('symlink_target')}` : content;
  }
  return out;
}

// Runs every (change, kind) pair once. `landed` decides how the peer's
// change meets the write: 'before' waits until this instance's document
// holds it; otherwise the write starts that many ms after the change went
// out, so the change often lands while the write runs.
async function runTable(a, peer, events, tag, landed) {
  const faults = [];
  const tally = { ok: 0, refused: 0 };
  let marker = 0;
  for (const [changeName, makeChange] of Object.entries(CHANGES)) {
    for (const [kindName, kind] of Object.entries(KINDS)) {
      const dir = `${tag}-${Object.keys(CHANGES).indexOf(changeName)}-${kindName.replace(/[^a-z]+/g, '')}`;
      const label = `${changeName} x ${kindName} (${dir})`;
      await a.writeText(`${ROOM}/${dir}/f.txt`, 'old\n');
      await a.writeText(`${ROOM}/${dir}/keep.txt`, 'keep\n');
      await until(`${dir} at the peer`, () => (peer.read(`${dir}/keep.txt`) === 'keep\n' ? true : undefined));
      // Read once, so this file system knows the files it writes.
      assert.equal(await a.readText(`${ROOM}/${dir}/f.txt`), 'old\n');

      let outcome;
      let before;
      if (landed === 'before') {
        const seen = events.length;
        makeChange(peer, dir);
        before = documentOf(peer);
        await until(`${label}: the peer's change here`, () => (events.length > seen ? true : undefined));
        outcome = await kind.run(a, `${ROOM}/${dir}`).then(() => 'ok', (e) => e.message);
      } else {
        makeChange(peer, dir);
        before = documentOf(peer);
        await pause(landed);
        outcome = await kind.run(a, `${ROOM}/${dir}`).then(() => 'ok', (e) => e.message);
      }
      // Whatever the write sent reaches the peer before a marker written
      // after it.
      const mark = `markers/${tag}-${++marker}`;
      await a.writeText(`${ROOM}/${mark}`, 'm\n');
      await until(`${label}: the marker at the peer`, () => (peer.read(mark) === 'm\n' ? true : undefined));
      const after = documentOf(peer);
      delete after[mark];

      const named = kind.names.map((n) => (n ? `${ROOM}/${dir}/${n}` : `${ROOM}/${dir}`));
      const allowed = named.map((p) => `path not found: ${p}`);
      if (changeName === 'parent turned file') allowed.push(`path is not a directory: ${ROOM}/${dir}`);
      // A resolved write is checked with the document below and at the end.
      if (outcome === 'ok') {
        tally.ok++;
      } else {
        tally.refused++;
        if (!allowed.includes(outcome)) faults.push(`${label}: refused with ${JSON.stringify(outcome)}`);
        else if (changeName === 'target rewritten') faults.push(`${label}: refused although still valid: ${outcome}`);
        // Refused: nothing of it in the document.
        const changed = Object.keys({ ...before, ...after })
          .filter((k) => k.startsWith(`${dir}`) && before[k] !== after[k]);
        if (changed.length) faults.push(`${label}: refused (${outcome}) but changed ${changed.join(', ')}`);
      }
      // A write that starts once the peer's change is here cannot put a file
      // below a file. (One that starts before may be taken first: then the
      // peer's change makes the clash, which every reader resolves alike.)
      const wrong = filesBelowFiles(after).filter((key) => key.startsWith(`${dir}/`));
      if (landed === 'before' && wrong.length) faults.push(`${label}: ${outcome}; the document holds ${wrong.join(', ')} below a file`);
    }
  }
  return { faults, tally };
}

test('each write kind against each change a peer makes first: the path layer\'s errors, nothing half done', async () => {
  const a = await attached();
  const peer = await joinSession(serviceConfig(svc), 'acme', REPO, change);
  const events = [];
  const sub = a.mpSubscribe(REPO, (e) => { if (e.type === 'remote-change') events.push(e); });
  try {
    const landedFirst = await runTable(a, peer, events, 'first', 'before');
    const next = rng(Number(process.env.VORN_RACE_SEED ?? 58));
    const rounds = Number(process.env.VORN_RACE_ROUNDS ?? 3);
    const racing = { faults: [], tally: { ok: 0, refused: 0 } };
    for (let round = 0; round < rounds; round++) {
      const r = await runTable(a, peer, events, `race${round}`, next.int(8));
      racing.faults.push(...r.faults);
      racing.tally.ok += r.tally.ok;
      racing.tally.refused += r.tally.refused;
    }
    console.log(`race table: landed first ${JSON.stringify(landedFirst.tally)}, racing ${JSON.stringify(racing.tally)}`);
    assert.deepEqual([...landedFirst.faults, ...racing.faults], []);

    // The peer, this file system and a fresh one read the same files.
    const fresh = await attached();
    try {
      const expected = peerFiles(peer, '');
      delete expected['a.txt'];
      delete expected['b.txt'];
      const read = async (vfs) => {
        const got = await filesOf(vfs, ROOM);
        delete got['a.txt'];
        delete got['b.txt'];
        return got;
      };
      assert.deepEqual(await read(fresh), expected, 'a fresh file system reads what the peer holds');
      await until('this file system to read what the peer holds', async () => {
        const got = await read(a).catch(() => undefined);
        return JSON.stringify(got) === JSON.stringify(await read(fresh)) ? true : undefined;
      }).catch(async () => assert.deepEqual(await read(a), expected));
    } finally {
      await fresh.editChange(REPO, null, change, false);
    }
  } finally {
    sub.unsubscribe();
    await peer.leave();
  }
});

test('reads racing a peer\'s rewrites of the file return one whole version', async () => {
  const a = await attached();
  const peer = await joinSession(serviceConfig(svc), 'acme', REPO, change);
  const versions = new Set(['v0\n']);
  try {
    await a.writeText(`${ROOM}/rewritten.txt`, 'v0\n');
    await until('the file at the peer', () => (peer.read('rewritten.txt') === 'v0\n' ? true : undefined));
    let stop = false;
    const rewriting = (async () => {
      for (let i = 1; !stop; i++) {
        const text = `v${i} ${'x'.repeat((i * 37) % 5000)}\n`;
        versions.add(text);
        peer.write('rewritten.txt', text);
        await pause(1);
      }
    })();
    const bad = [];
    try {
      for (let i = 0; i < 400; i++) {
        const got = await a.readText(`${ROOM}/rewritten.txt`).catch((e) => `error: ${e.message}`);
        if (!versions.has(got)) bad.push(got.slice(0, 80));
      }
    } finally {
      stop = true;
      await rewriting;
    }
    assert.deepEqual(bad, []);
  } finally {
    await peer.leave();
  }
});
