// A seeded random session: a file system writes and appends to its own files
// through a proxy that now and then cuts or stalls its connection, while a
// yjs peer edits files of its own and removes some of the file system's.
// After every round, every write that resolved is at the session server (a
// new yjs peer's initial sync holds it) and a fresh instance reads it; a
// write that rejected either said the server did not confirm it, or names
// what a peer did, and the server never held it (the peer, joined all
// along, saw every update the server applied). The closing note gives the
// figures.
// VORN_MP_SEEDS="1,2,3" picks the seeds; VORN_MP_ROUNDS the rounds.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';
import { after, test } from 'node:test';
import * as Y from 'yjs';

import { startProxy } from '../fake-service/mp-proxy.mjs';
import { rng } from '../seeded.mjs';
import { loadVorn, repoRoot } from './load.mjs';
import { nextSessionThrough, seededService, serviceConfig } from './service.mjs';

const { VornFileSystem } = loadVorn().vorn;
const { joinSession, until } = createRequire(import.meta.url)(path.join(repoRoot, 'examples/multiplayer.js'));

const SEEDS = (process.env.VORN_MP_SEEDS ?? '3,17,29').split(',').map(Number);
const ROUNDS = Number(process.env.VORN_MP_ROUNDS ?? 6);
const ROOM = '/acme/dice';
const ARRIVES_MS = 30_000;

let svc;
let changes = {};
let proxy;
seededService('acme/dice', SEEDS.flatMap((s) => [`seed${s}`, `dirs${s}`]), (s, c) => {
  svc = s;
  changes = c;
});
after(() => proxy?.close());

// The next session request for `change` is answered with the proxy's address.
async function viaProxy(change) {
  proxy ??= await startProxy(svc.rest_port);
  await nextSessionThrough(svc, 'acme/dice', change, proxy.port);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const outcome = (p) => p.then(() => 'ok', (e) => e.message);
const UNCONFIRMED = /did not confirm whether it was applied/;

const figures = { seeds: 0, rounds: 0, writes: 0, resolved: 0, unconfirmed: 0, peerRefused: 0,
  resolvedNotSent: 0, lost: 0, spurious: 0, faults: 0, rejectedButHeld: 0 };
after(() => console.log(`random sessions: ${JSON.stringify(figures)}`));

// The texts of every file content in the updates `doc` applied.
function contentsSeen(doc) {
  const seen = [];
  doc.on('update', (update) => {
    for (const s of Y.decodeUpdate(update).structs) {
      if (s.content instanceof Y.ContentBinary) seen.push(Buffer.from(s.content.content).toString('utf8'));
    }
  });
  return { includes: (text) => seen.some((c) => c.includes(text)) };
}

for (const seed of SEEDS) {
  test(`a random session keeps every resolved write (seed ${seed})`, async () => {
    const rnd = rng(seed);
    const change = changes[`seed${seed}`];
    await viaProxy(change);
    const vfs = new VornFileSystem(serviceConfig(svc));
    await vfs.editChange('dice', null, change, true);
    const peer = await joinSession(serviceConfig(svc), 'acme', 'dice', change);
    // What the server applied reaches the peer (it stays joined).
    const atServer = contentsSeen(peer.doc);
    figures.seeds += 1;
    // What the file system's files hold, by its own resolved writes; a file
    // the peer removed is no longer expected anywhere.
    const model = new Map();
    const removedByPeer = new Set();
    const problems = [];
    try {
      for (let round = 0; round < ROUNDS; round++) {
        figures.rounds += 1;
        const pending = [];
        // Writes of one name are made one after another (concurrent ones
        // may land in any order); those of different names at once.
        const chains = new Map();
        for (let i = 0; i < 12; i++) {
          const name = `s${seed}-f${rnd.int(6)}.txt`;
          const text = `r${round}-${i}\n`;
          const append = model.has(name) && rnd() < 0.5;
          const write = () => (append ? vfs.appendText(`${ROOM}/${name}`, text) : vfs.writeText(`${ROOM}/${name}`, text));
          const done = (chains.get(name) ?? Promise.resolve()).then(() => outcome(write()));
          chains.set(name, done);
          pending.push({ name, text, append, done });
          figures.writes += 1;
          if (rnd() < 0.3) peer.write(`peer-${seed}-${rnd.int(4)}.txt`, `peer ${round} ${i}\n`);
          if (rnd() < 0.05 && model.size > 0) {
            const victim = rnd.pick([...model.keys()]);
            peer.doc.getMap('fs').delete(victim);
            removedByPeer.add(victim);
          }
          if (rnd() < 0.06) proxy.cut();
          else if (rnd() < 0.03) proxy.stall();
          await sleep(rnd.int(5));
        }
        // The model follows each name's writes in their order.
        const rejected = [];
        for (const w of pending) {
          const result = await w.done;
          if (result === 'ok') {
            figures.resolved += 1;
            model.set(w.name, (w.append ? model.get(w.name) ?? '' : '') + w.text);
            continue;
          }
          if (/internal vorn bug/.test(result)) figures.faults += 1;
          if (UNCONFIRMED.test(result)) {
            figures.unconfirmed += 1;
          } else {
            rejected.push({ ...w, result });
            if (removedByPeer.has(w.name) && /^path not found: /.test(result)) {
              figures.peerRefused += 1;
            } else {
              figures.spurious += 1;
              problems.push(`round ${round} ${w.name}: ${result}`);
            }
          }
          // Unknown from here: left out of the checks until written again.
          model.delete(w.name);
        }
        for (const name of removedByPeer) model.delete(name);
        // Every resolved write is at the server (a new peer's first sync)
        // and reads back in a fresh instance.
        const witness = await joinSession(serviceConfig(svc), 'acme', 'dice', change, 'witness');
        const fresh = new VornFileSystem(serviceConfig(svc));
        await fresh.editChange('dice', null, change, true);
        try {
          // A rejected write had no effect: the server never held it.
          for (const w of rejected) {
            if (!atServer.includes(w.text)) continue;
            figures.rejectedButHeld += 1;
            problems.push(`round ${round} ${w.name}: rejected "${w.result}" but the server holds it`);
          }
          for (const [name, text] of model) {
            const atServer = await until(`${name} at the server`, () => (witness.read(name) === text ? true : undefined),
              ARRIVES_MS).then(() => true, () => false);
            if (!atServer) {
              figures.resolvedNotSent += 1;
              problems.push(`round ${round} ${name}: resolved but the server holds ${JSON.stringify(witness.read(name))}`);
              continue;
            }
            const read = await fresh.readText(`${ROOM}/${name}`).catch((e) => `error: ${e.message}`);
            if (read !== text) {
              figures.lost += 1;
              problems.push(`round ${round} ${name}: a fresh instance reads ${JSON.stringify(read)}`);
            }
          }
        } finally {
          await witness.leave();
          await fresh.editChange('dice', null, change, false);
        }
      }
    } finally {
      await peer.leave();
      await vfs.editChange('dice', null, change, false);
      proxy.cut();
    }
    assert.deepEqual(problems, []);
  });
}

// Regression: in a session with cuts, writes below a directory a peer turned
// into a file were refused (as they should be), and then writes on paths
// nothing else touched were refused too, "an earlier write to this change is
// not settled yet". A write on an untouched path resolves or is reported
// unconfirmed; one below a peer's change names what the peer did.
for (const seed of SEEDS) {
  test(`writes on untouched paths are not refused for another path's write (seed ${seed})`, async () => {
    const rnd = rng(seed);
    const change = changes[`dirs${seed}`];
    await viaProxy(change);
    const vfs = new VornFileSystem(serviceConfig(svc));
    await vfs.editChange('dice', null, change, true);
    const peer = await joinSession(serviceConfig(svc), 'acme', 'dice', change);
    const refused = [];
    let touchedRefusals = 0;
    // Copies onto the peer's directories change the mode first, and take
    // it back when the peer's change refuses the rest.
    const tool = `${ROOM}/tools-${seed}/run.sh`;
    await vfs.writeText(tool, '#!/bin/sh\n');
    await vfs.chmod(tool, 0o755);
    try {
      for (let round = 0; round < ROUNDS; round++) {
        const touched = new Set();
        const pending = [];
        for (let i = 0; i < 16; i++) {
          const dir = `d${rnd.int(3)}`;
          const own = rnd() < 0.5;
          const name = own ? `own-${seed}-${rnd.int(6)}.txt` : `${dir}/f${rnd.int(4)}.txt`;
          const text = `r${round}-${i}\n`;
          const how = rnd.pick(['mkdir', 'cp', 'appendText', 'writeText', 'writeText']);
          const at = `${ROOM}/${name}`;
          let done;
          if (how === 'mkdir' && !own) done = outcome(vfs.mkdir(`${ROOM}/${dir}/sub${rnd.int(3)}`, true));
          else if (how === 'cp' && !own) done = outcome(vfs.cp(tool, at, false));
          else done = outcome(how === 'appendText' ? vfs.appendText(at, text) : vfs.writeText(at, text));
          pending.push({ name: own ? name : dir, own, done });
          if (rnd() < 0.15) {
            // The peer makes a directory a file.
            const files = peer.doc.getMap('fs');
            peer.doc.transact(() => {
              for (const key of [...files.keys()]) if (key.startsWith(`${dir}/`)) files.delete(key);
              peer.write(dir, `now a file ${round} ${i}\n`);
            });
            touched.add(dir);
          } else if (rnd() < 0.1) {
            peer.doc.getMap('fs').delete(dir);
          }
          if (rnd() < 0.08) proxy.cut();
          await sleep(rnd.int(8));
        }
        for (const w of pending) {
          const result = await w.done;
          if (result === 'ok' || UNCONFIRMED.test(result)) continue;
          if (/not settled yet|internal vorn bug/.test(result) || w.own) refused.push(`round ${round} ${w.name}: ${result}`);
          else touchedRefusals += 1;
        }
      }
    } finally {
      await peer.leave();
      await vfs.editChange('dice', null, change, false);
      proxy.cut();
    }
    console.log(`seed ${seed}: ${touchedRefusals} writes below a peer's change refused`);
    assert.deepEqual(refused, []);
  });
}
