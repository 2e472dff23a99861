// Seeded stress with no fault at all: two or three instances on one change
// write, append, copy and move overlapping paths at the repository's root
// and one and two directories deep, one operation after another in a
// random order of instances, then all append to one file at once. After
// each round, once every instance has written once more (which shows it
// what the others did): each resolved operation's effect is at the service
// (each resolved append's bytes exactly once), every instance reads what a
// new instance reads, and nothing rejected left a trace. A rejection is
// only ever "the change was modified elsewhere" (counted apart), or a path
// this instance had not seen made by another one; a retry of it goes
// through.
//
// VORN_COHERENCE_SEEDS="1,2,3" picks the seeds; VORN_COHERENCE_ROUNDS the rounds.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { loadVorn } from './load.mjs';
import { rng } from '../seeded.mjs';
import { listFiles, readOrNull } from './repo-views.mjs';
import { serviceConfig, startService } from './service.mjs';

const { VornFileSystem } = loadVorn().vorn;

const SEEDS = (process.env.VORN_COHERENCE_SEEDS ?? '5,17,29,43').split(',').map(Number);
const ROUNDS = Number(process.env.VORN_COHERENCE_ROUNDS ?? 4);
const R = '/acme/cs';
const ELSEWHERE = /the change was modified elsewhere/;
const NOT_SEEN = /path not found|ENOENT|no such file/i;
const DIRS = ['', 'd/', 'd/e/'];
const NAMES = ['f0.txt', 'f1.txt', 'f2.txt'];
const PATHS = DIRS.flatMap((d) => NAMES.map((n) => `${d}${n}`));

let svc;
before(async () => {
  svc = await startService();
});
after(() => svc?.stop());

const read = (vfs, file) => readOrNull(vfs, R, file);
const listing = (vfs) => listFiles(vfs, R);

test('instances building on each other\'s work lose nothing and read what the service holds', async (t) => {
  const figures = {
    seeds: 0, rounds: 0, instances: 0, writes: { write: 0, append: 0, cp: 0, mv: 0 }, resolved: 0,
    refusedElsewhere: 0, refusedNotSeen: 0, noDirectory: 0, retried: 0, losses: 0, traces: 0, differences: 0, otherRejections: 0,
  };
  const problems = [];
  for (const seed of SEEDS) {
    figures.seeds += 1;
    const rnd = rng(seed);
    await svc.reset();
    const files = Object.fromEntries(PATHS.filter(() => rnd() < 0.6).map((f) => [f, `${f} initial\n`]));
    const seeded = await svc.fixture({ repo: 'acme/cs', files: { ...files, 'keep.txt': 'k\n' }, changes: { shared: { from: 'main' } } });
    const shared = seeded.changes.shared.reverseHex;
    const model = new Map(PATHS.map((f) => [f, files[f] ?? null]));
    model.set('keep.txt', 'k\n');
    const seededFiles = Object.keys(files).join(' ');
    const count = 2 + (seed % 2);
    const all = [];
    let logged = [];
    for (let i = 0; i < count; i += 1) {
      const fs = new VornFileSystem(serviceConfig(svc, { telemetry: { logLevel: 'debug' } }),
        (r) => { if (!/cache|evicting/.test(r.message)) logged.push(`${i} ${r.level} ${r.message} ${JSON.stringify(r.fields)}`); });
      await fs.editChange('cs', null, shared);
      for (const f of PATHS) await read(fs, f);  // each has read every path
      all.push(fs);
    }
    figures.instances += count;
    let serial = 0;
    const token = (who) => `s${seed}i${who}n${(serial += 1)}`;

    for (let round = 0; round < ROUNDS && problems.length === 0; round += 1) {
      figures.rounds += 1;
      const opsDone = [];
      // One operation at a time, each by a random instance.
      for (let k = 0; k < 10; k += 1) {
        const who = rnd.int(count);
        const fs = all[who];
        const present = PATHS.filter((f) => model.get(f) !== null);
        let kind = rnd.pick(['write', 'append', 'append', 'cp', 'mv']);
        if (present.length === 0 && (kind === 'cp' || kind === 'mv')) kind = 'write';
        const f = rnd.pick(PATHS);
        let run;
        let effect;
        let label = `${kind} by ${who} of ${f}`;
        if (kind === 'write') {
          const text = `${token(who)}\n`;
          run = () => fs.writeText(`${R}/${f}`, text);
          effect = () => model.set(f, text);
        } else if (kind === 'append') {
          const text = `${token(who)}+\n`;
          run = () => fs.appendText(`${R}/${f}`, text);
          effect = () => model.set(f, (model.get(f) ?? '') + text);
        } else {
          const src = rnd.pick(present);
          const dst = rnd.pick(PATHS.filter((g) => g !== src));
          run = kind === 'cp' ? () => fs.cp(`${R}/${src}`, `${R}/${dst}`) : () => fs.mv(`${R}/${src}`, `${R}/${dst}`);
          label = `${kind} by ${who} of ${src} to ${dst}`;
          effect = () => {
            model.set(dst, model.get(src));
            if (kind === 'mv') model.set(src, null);
          };
        }
        figures.writes[kind] += 1;
        logged.push(`--- ${label}`);
        for (let attempt = 0; ; attempt += 1) {
          try {
            await run();
            figures.resolved += 1;
            effect();
            opsDone.push(`${label}: resolved`);
            break;
          } catch (e) {
            opsDone.push(`${label}: ${e.message}`);
            // A move into a directory no file holds any more: there is no
            // such directory, as for a new instance.
            const dir = kind === 'mv' ? label.replace(/.* to /, '').replace(/[^/]*$/, '') : '';
            if (dir !== '' && NOT_SEEN.test(e.message) && ![...model].some(([g, v]) => v !== null && g.startsWith(dir))) {
              figures.noDirectory += 1;
              break;
            }
            if (ELSEWHERE.test(e.message)) figures.refusedElsewhere += 1;
            else if (NOT_SEEN.test(e.message)) figures.refusedNotSeen += 1;
            else {
              figures.otherRejections += 1;
              problems.push(`seed ${seed} round ${round}: ${label} rejected: ${e.message}`);
              break;
            }
            // A path another instance made or removed: this one writes
            // elsewhere once, which shows it the others' work.
            if (NOT_SEEN.test(e.message)) await fs.writeText(`${R}/keep.txt`, 'k\n');
            if (attempt >= 2) {
              problems.push(`seed ${seed} round ${round}: ${label} refused ${attempt + 1} times: ${e.message}`);
              break;
            }
            figures.retried += 1;
          }
        }
      }
      // All append to one file at once; each rejected append is retried.
      const log = rnd.pick(DIRS) + 'log.txt';
      if (!model.has(log)) model.set(log, null);
      const appended = await Promise.all(all.map(async (fs, who) => {
        const text = `${token(who)}+\n`;
        figures.writes.append += 1;
        for (let attempt = 0; attempt < 10; attempt += 1) {
          try {
            await fs.appendText(`${R}/${log}`, text);
            figures.resolved += 1;
            return text;
          } catch (e) {
            if (!ELSEWHERE.test(e.message)) {
              figures.otherRejections += 1;
              problems.push(`seed ${seed} round ${round}: concurrent append by ${who}: ${e.message}`);
              return null;
            }
            figures.refusedElsewhere += 1;
            figures.retried += 1;
          }
        }
        problems.push(`seed ${seed} round ${round}: concurrent append by ${who} never went through`);
        return null;
      }));
      // Each instance writes once more: it then shows what the others did.
      for (const fs of all) await fs.writeText(`${R}/keep.txt`, 'k\n');

      const fresh = new VornFileSystem(serviceConfig(svc));
      await fresh.editChange('cs', null, shared);
      const there = await read(fresh, log);
      const before = model.get(log) ?? '';
      for (const text of appended) {
        if (text === null) continue;
        const times = there === null ? 0 : there.split(text).length - 1;
        if (times !== 1) {
          figures.losses += 1;
          problems.push(`seed ${seed} round ${round}: ${log} holds ${JSON.stringify(text)} ${times} times`);
        }
      }
      if (there !== null && !there.startsWith(before)) {
        figures.losses += 1;
        problems.push(`seed ${seed} round ${round}: ${log} lost what it held: ${JSON.stringify(there)}, expected to start ${JSON.stringify(before)}`);
      }
      model.set(log, there);
      const listed = await listing(fresh);
      for (const f of listed) {
        if (!model.has(f) || model.get(f) === null) {
          figures.traces += 1;
          problems.push(`seed ${seed} round ${round}: ${f} at the service, never resolved`);
        }
      }
      for (const [f, want] of model) {
        const got = await read(fresh, f);
        if (got !== want) {
          figures.losses += 1;
          problems.push(`seed ${seed} round ${round}: ${f} at the service ${JSON.stringify(got)}, expected ${JSON.stringify(want)}`);
        }
        for (const [who, fs] of all.entries()) {
          const seen = await read(fs, f);
          if (seen !== got) {
            figures.differences += 1;
            problems.push(`seed ${seed} round ${round}: instance ${who} reads ${f} as ${JSON.stringify(seen)}, a new instance ${JSON.stringify(got)}`);
          }
        }
      }
      if (problems.length > 0) problems.push(`  seeded: ${seededFiles}`, ...opsDone.map((o) => `  ${o}`), ...(process.env.VORN_COHERENCE_LOG ? logged : []));
      logged = [];
    }
    if (problems.length > 0) break;
  }
  t.diagnostic(JSON.stringify(figures));
  assert.deepEqual(problems, []);
  assert.equal(figures.losses + figures.traces + figures.differences + figures.otherRejections, 0);
});
