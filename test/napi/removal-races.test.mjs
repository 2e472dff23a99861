// Removals racing writes in one instance: `rm(d, true, true)` runs while two
// writes of files in d run, started at seeded offsets. A write either
// resolves, and then the file holds its bytes unless the removal came after
// it, or it rejects for its path and its bytes are nowhere; this instance and
// a fresh instance at the same change read the same files; no failure is an
// internal fault.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { loadVorn } from './load.mjs';
import { serviceConfig, startService } from './service.mjs';
import { rng } from '../seeded.mjs';

const { VornFileSystem } = loadVorn().vorn;

const REPO = 'rmrace';
const ROOT = `/acme/${REPO}`;
const FILES = ['a', 'b', 'c'];
// The calls start up to this many milliseconds apart: about as long as the
// removal of a small directory takes.
const SPREAD_MS = Number(process.env.VORN_RACE_SPREAD ?? 25);

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const settled = (promise) => promise.then(() => ({ ok: true }), (e) => ({ ok: false, message: e.message }));

// The file's text, or null when it does not exist.
async function textOf(vfs, file) {
  try {
    return await vfs.readText(file);
  } catch (e) {
    if (/^path not found: /.test(e.message)) return null;
    throw e;
  }
}

async function filesOf(vfs, dir) {
  const out = {};
  for (const name of FILES) out[name] = await textOf(vfs, `${dir}/${name}`);
  return out;
}

// The writes name their files in the directory itself, or through a link in
// another repository that leads to the directory's.
const ways = [
  { name: 'in one repository', via: (dir) => dir },
  { name: 'through a link from another repository', via: (dir) => dir.replace(ROOT, '/acme/other/via') },
];

for (const way of ways) test(`writes racing the removal of their directory land whole or leave no trace: ${way.name}`, async () => {
  const svc = await startService();
  try {
    await svc.fixture({ repo: `acme/${REPO}`, files: { 'seed.txt': 'seed\n' } });
    await svc.fixture({ repo: 'acme/other', files: { 'seed.txt': 'seed\n' } });
    const vfs = new VornFileSystem(serviceConfig(svc));
    await vfs.symlink(`../${REPO}`, '/acme/other/via');
    const seeds = process.env.VORN_RACE_SEED ? [Number(process.env.VORN_RACE_SEED)] : [11, 29, 47];
    const rounds = Number(process.env.VORN_RACE_ROUNDS ?? 20);
    const tally = { rounds: 0, resolved: 0, rejected: 0, rmRejected: 0 };
    const faults = [];  // one line per round that broke the rule
    for (const seed of seeds) {
      const next = rng(seed);
      const delay = () => Math.floor(next() * SPREAD_MS);
      for (let round = 0; round < rounds; round++) {
        const dir = `${ROOT}/s${seed}r${round}`;
        for (const name of FILES) await vfs.writeText(`${dir}/${name}`, 'old');
        const [rmDelay, bDelay, cDelay] = [delay(), delay(), delay()];
        const [removal, b, c] = await Promise.all([
          pause(rmDelay).then(() => settled(vfs.rm(dir, true, true))),
          pause(bDelay).then(() => settled(vfs.writeText(`${way.via(dir)}/b`, 'new b'))),
          pause(cDelay).then(() => settled(vfs.writeText(`${way.via(dir)}/c`, 'new c'))),
        ]);
        const writes = [['b', b], ['c', c]];
        const broken = [];
        for (const o of [removal, b, c]) if (/internal vorn bug/.test(o.message ?? '')) broken.push(o.message);
        // A rejection may only say that the path went away under the write.
        for (const [name, w] of writes) {
          if (!w.ok && w.message !== `path not found: ${way.via(dir)}/${name}`) broken.push(`${name} rejected: ${w.message}`);
        }
        const here = await filesOf(vfs, dir);
        // A resolved write is there unless the removal followed it; a
        // rejected one is nowhere.
        for (const [name, w] of writes) {
          if (w.ok ? ![null, `new ${name}`].includes(here[name]) : here[name] === `new ${name}`) {
            broken.push(`${name} ${w.ok ? 'resolved' : 'rejected'} and reads ${JSON.stringify(here[name])}`);
          }
        }
        if (removal.ok && here.a !== null) broken.push('a is still here after the removal');

        // Entering the change again sends whatever this instance still
        // holds unsent, so a rejected write that would go later goes now.
        const { changeId } = await vfs.currentChange(REPO);
        await vfs.editChange(REPO, null, changeId);
        const fresh = new VornFileSystem(serviceConfig(svc));
        await fresh.editChange(REPO, null, changeId);
        const there = await filesOf(fresh, dir);
        if (JSON.stringify(there) !== JSON.stringify(here)) {
          broken.push(`here ${JSON.stringify(here)}, a fresh instance ${JSON.stringify(there)}`);
        }
        if (broken.length > 0) faults.push(`seed ${seed} round ${round}: ${broken.join('; ')}`);

        tally.rounds += 1;
        for (const [, w] of writes) tally[w.ok ? 'resolved' : 'rejected'] += 1;
        if (!removal.ok) tally.rmRejected += 1;
      }
    }
    console.log(`removal races ${way.name}: ${JSON.stringify({ ...tally, faulty: faults.length })}`);
    assert.deepEqual(faults, []);
  } finally {
    await svc.stop();
  }
});

// A move of a local directory to a tracked name reads the files it uploads
// before it lands; a write through a link from another repository to one
// of them, racing the move, either goes with it or finds its directory gone
// (and makes it anew): its bytes are never lost.
test('writes through a link racing the move of their directory are never lost', async () => {
  const svc = await startService();
  try {
    await svc.fixture({ repo: `acme/${REPO}`, files: { 'seed.txt': 'seed\n', '.gitignore': 'tmp*/\n' } });
    await svc.fixture({ repo: 'acme/other', files: { 'seed.txt': 'seed\n' } });
    const vfs = new VornFileSystem(serviceConfig(svc));
    await vfs.symlink(`../${REPO}`, '/acme/other/via');
    const next = rng(Number(process.env.VORN_RACE_SEED ?? 5));
    const rounds = Number(process.env.VORN_RACE_ROUNDS ?? 20) * 3;
    const faults = [];
    for (let round = 0; round < rounds; round++) {
      const [from, to] = [`${ROOT}/tmp${round}`, `${ROOT}/kept${round}`];
      await vfs.writeText(`${from}/a`, 'old');
      const [move, write] = await Promise.all([
        pause(Math.floor(next() * SPREAD_MS)).then(() => settled(vfs.mv(from, to))),
        pause(Math.floor(next() * SPREAD_MS)).then(() => settled(vfs.writeText(`/acme/other/via/tmp${round}/a`, 'new'))),
      ]);
      const [moved, left] = [await textOf(vfs, `${to}/a`), await textOf(vfs, `${from}/a`)];
      if (!move.ok) faults.push(`round ${round}: the move rejected: ${move.message}`);
      if (write.ok && moved !== 'new' && left !== 'new') faults.push(`round ${round}: resolved write lost (${moved}, ${left})`);
    }
    assert.deepEqual(faults, []);
  } finally {
    await svc.stop();
  }
});
