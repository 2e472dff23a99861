// Seeded stress: three instances on one change, each with several calls in
// flight at once, as a program with Promise.all has: whole writes, appends,
// copies, moves, chmods and removals of overlapping files at the root and
// one and two directories deep, and directories made here (which hold
// nothing at the service until a file is stored in them) moved and removed
// whole. After each batch, once every instance has written once more (which
// settles what it left unsettled and shows it the others' work): the
// service holds what some order of the batch's resolved calls makes of what
// it held before, with nothing of a rejected one; and, with no fault, every
// instance reads what the service holds. Then again under the hard fault
// mix (refusals, retried failures and replies lost after the service
// applied the call); a call whose outcome the service did not confirm may
// then have stayed where another writer built on it, so it may be in the
// order or not. A refusal is one of a few known texts, counted by text.
//
// One more kind of call may be in the order or not, whatever its outcome:
// one whose write got no answer (a lost reply or an unavailable service:
// the client cannot tell which) on a path another instance's write then
// changed. Its retry finds that path as the other writer left it, whether
// the first try was applied or not (a move's destination removed since, or
// a removed path), and no answer of the service says which operation last
// touched a path: the outcome told is the better guess, not a certainty.
// Every other call is held to its outcome.
//
// With VORN_INFLIGHT_WIDE=1 the batches also move directories the other
// instances have listed, make, re-point (remove, then make again) and
// remove symbolic links and write, append, copy and chmod through them, and
// copy and remove whole directories (`cp -r`, `rm -r`), each one call of
// the order.
//
// Every call has a guard: one that has not settled within
// VORN_INFLIGHT_GUARD_S seconds (120) fails the test, and the process ends
// soon after (a call that never settles holds its repository's gate).
//
// VORN_INFLIGHT_SEEDS="1,2" and VORN_INFLIGHT_FAULT_SEEDS pick the seeds;
// VORN_INFLIGHT_BATCHES the batches of each; VORN_INFLIGHT_LOG=1 adds to a
// problem the writes the service was sent in its batch, with the planted
// fault each got.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { loadVorn } from './load.mjs';
import { rng } from '../seeded.mjs';
import { listFiles } from './repo-views.mjs';
import { serviceConfig, startService } from './service.mjs';

const { VornFileSystem } = loadVorn().vorn;

const seeds = (name, fallback) => (process.env[name] ?? fallback).split(',').filter(Boolean).map(Number);
const SEEDS = seeds('VORN_INFLIGHT_SEEDS', '3,8,21,34');
const FAULT_SEEDS = seeds('VORN_INFLIGHT_FAULT_SEEDS', '5,13,55');
const BATCHES = Number(process.env.VORN_INFLIGHT_BATCHES ?? 5);
const LOG = Boolean(process.env.VORN_INFLIGHT_LOG);
const WIDE = process.env.VORN_INFLIGHT_WIDE === '1';
const GUARD_S = Number(process.env.VORN_INFLIGHT_GUARD_S ?? 120);
const R = '/acme/fl';
const FILES = ['', 'd/', 'd/e/'].flatMap((d) => ['f0.txt', 'f1.txt', 'f2.txt'].map((n) => `${d}${n}`));
const LOCAL = ['L1', 'd/L2'];
// Directories the wide batches move (each onto one of the others) and copy
// and remove whole, and where they copy them to.
const DIRS = ['d/e', 'x', 'd/y'];
const COPIES = ['c0', 'c1'];
const LINKS = ['l0', 'd/l1', 'd/e/l2'];
const CALLS_EACH = 3;

// The hard fault mix, for any ApplyOps or SnapshotChange of a batch.
const FAULTS = [
  { code: 10, message: 'refused by the stress test' },
  { code: 3, message: 'refused by the stress test' },
  { code: 9, message: 'refused by the stress test' },
  { code: 14, count: 2, message: 'unavailable in the stress test' },
  { lose_reply: true },
  { lose_reply: true, lose_reply_code: 4 },
  { lose_reply: true, lose_reply_code: 13 },
];
// What a call may be refused with, by the name it is counted under.
const REFUSALS = [
  ['modified elsewhere', /the change was modified elsewhere/],
  ['not confirmed', /did not confirm|will be taken back/],
  ['path not found', /path not found|ENOENT/i],
  ['exists', /EEXIST|already exists|not empty|ENOTEMPTY/i],
  // A link moved to the name it points to leads to itself.
  ['loop', /symlink loop|ELOOP/i],
  // Under the fault mix a write whose change moved on may not read it again
  // (a planned fault hits that reading): refused, as not applied.
  ['fault', /refused by the stress test|unavailable in the stress test|INTERNAL|DEADLINE|UNAVAILABLE|earlier write|could not|not settled|reading the change again failed/i],
];
const UNCONFIRMED = /did not confirm|will be taken back/;

let svc;
before(async () => {
  svc = await startService();
});
after(() => svc?.stop());

// ---- the model: path -> { text, mode } for a file, { link } for a symbolic
// link (its target text); each step gives the next state, or null when the
// call could not have resolved there.
const below = (dir) => (p) => p.startsWith(`${dir}/`);
const dirOf = (p) => (p.includes('/') ? p.slice(0, p.lastIndexOf('/')) : '');
const isLink = (e) => e !== undefined && 'link' in e;
// The path link `p` with target `target` leads to.
function linked(p, target) {
  const names = target.startsWith('/') ? target.slice(R.length + 1).split('/') : [...dirOf(p).split('/'), ...target.split('/')];
  const out = [];
  for (const n of names) {
    if (n === '..') out.pop();
    else if (n !== '' && n !== '.') out.push(n);
  }
  return out.join('/');
}
// Where a call that follows links lands for `p`; null in a loop.
function follow(s, p) {
  for (let i = 0; i < 8 && isLink(s.get(p)); i += 1) p = linked(p, s.get(p).link);
  return isLink(s.get(p)) ? null : p;
}
const fileAt = (s, p) => (p === null ? undefined : s.get(p));
const STEPS = {
  write: (s, { f, text }) => {
    const at = follow(s, f);
    return at === null ? null : s.set(at, { text, mode: fileAt(s, at)?.mode ?? 0o644 });
  },
  append: (s, { f, text }) => {
    const at = follow(s, f);
    return at === null ? null : s.set(at, { text: (fileAt(s, at)?.text ?? '') + text, mode: fileAt(s, at)?.mode ?? 0o644 });
  },
  cp: (s, { f, to }) => {
    const from = fileAt(s, follow(s, f));
    const at = follow(s, to);
    return from && at !== null ? s.set(at, { ...from }) : null;
  },
  mv: (s, { f, to }) => {
    if (!s.has(f)) return null;
    if (f === to) return s;
    const moved = s.get(f);
    s.delete(f);
    return s.set(to, moved);
  },
  chmod: (s, { f, mode }) => {
    const at = follow(s, f);
    return fileAt(s, at) ? s.set(at, { ...s.get(at), mode }) : null;
  },
  rm: (s, { f }) => (s.delete(f) ? s : null),
  mkdir: (s) => s,
  mvdir: (s, { f, to }) => {
    if ([...s.keys()].some(below(to))) return null;
    for (const p of [...s.keys()].filter(below(f))) {
      const moved = s.get(p);
      s.delete(p);
      s.set(`${to}${p.slice(f.length)}`, moved);
    }
    return s;
  },
  rmdir: (s, { f }) => {
    for (const p of [...s.keys()].filter(below(f))) s.delete(p);
    return s;
  },
  cpdir: (s, { f, to }) => {
    if ([...s.keys()].some(below(to))) return null;
    for (const p of [...s.keys()].filter(below(f))) s.set(`${to}${p.slice(f.length)}`, { ...s.get(p) });
    return s;
  },
  symlink: (s, { f, target }) => (s.has(f) ? null : s.set(f, { link: target })),
};
const key = (s) => JSON.stringify([...s.entries()].sort(([a], [b]) => (a < b ? -1 : 1)));

// Whether some order of `must` (each applied) and any of `may` turns `from`
// into `want`.
function someOrder(from, must, may, want) {
  const calls = must.concat(may);
  const target = key(want);
  const seen = new Set();
  const all = (1 << must.length) - 1;
  const search = (state, mask) => {
    const k = `${mask}|${key(state)}`;
    if (seen.has(k)) return false;
    seen.add(k);
    if ((mask & all) === all && key(state) === target) return true;
    for (let i = 0; i < calls.length; i += 1) {
      if (mask & (1 << i)) continue;
      const first = calls.indexOf(calls[i].after);
      if (first >= 0 && !(mask & (1 << first))) continue;
      const next = STEPS[calls[i].kind](new Map(state), calls[i]);
      if (next !== null && search(next, mask | (1 << i))) return true;
    }
    return false;
  };
  return search(from, 0);
}

// What the service holds (a new instance's reading), settlement files left out.
async function held(shared) {
  const fs = new VornFileSystem(serviceConfig(svc));
  await fs.editChange('fl', null, shared);
  return shown(fs);
}

async function shown(fs) {
  const out = new Map();
  for (const p of await listFiles(fs, R)) {
    if (p.startsWith('settle') || p === 'keep.txt') continue;
    if ((await fs.lstat(`${R}/${p}`)).isSymbolicLink) out.set(p, { link: await fs.readlink(`${R}/${p}`) });
    else out.set(p, { text: await fs.readText(`${R}/${p}`), mode: (await fs.stat(`${R}/${p}`)).mode });
  }
  return out;
}

// A batch's calls for instance `who`, on what the model last held.
function pickCalls(rnd, who, state, token) {
  const calls = [];
  const present = () => FILES.filter((f) => state.has(f));
  for (let k = 0; k < CALLS_EACH; k += 1) {
    const kind = rnd.pick(['write', 'append', 'append', 'cp', 'cp', 'mv', 'chmod', 'rm', 'local', 'local']);
    const some = present().length > 0 ? rnd.pick(present()) : rnd.pick(FILES);
    const other = rnd.pick(FILES);
    const text = `${token()}\n`;
    if (kind === 'write' || kind === 'append') calls.push({ kind, f: rnd.pick(FILES), text });
    else if (kind === 'cp') calls.push({ kind, f: some, to: rnd() < 0.15 ? some : other });
    else if (kind === 'mv') calls.push({ kind, f: some, to: other });
    else if (kind === 'chmod') calls.push({ kind, f: some, mode: rnd() < 0.5 ? 0o755 : 0o644 });
    else if (kind === 'rm') calls.push({ kind, f: some });
    else {
      const dir = rnd.pick(LOCAL);
      const step = rnd.pick(['mkdir', 'write', 'write', 'mvdir', 'rmdir']);
      if (step === 'mkdir') calls.push({ kind: 'mkdir', f: dir });
      else if (step === 'write') calls.push({ kind: 'write', f: `${dir}/x${rnd.int(2)}.txt`, text });
      else if (step === 'mvdir') calls.push({ kind: 'mvdir', f: dir, to: LOCAL.find((d) => d !== dir) });
      else calls.push({ kind: 'rmdir', f: dir });
    }
    calls[calls.length - 1].who = who;
  }
  return calls;
}

// A target for a new link at `l`: a file of its own directory or the one
// above, by its name or by its whole path.
function linkTarget(rnd, l) {
  const name = rnd.pick(['f0.txt', 'f1.txt', 'f2.txt']);
  const depth = dirOf(l) === '' ? 0 : dirOf(l).split('/').length;
  const up = depth > 0 && rnd() < 0.4 ? '../' : '';
  const target = `${up}${name}`;
  return rnd() < 0.2 ? `${R}/${linked(l, target)}` : target;
}

// The wide batches' calls for instance `who`: those of `pickCalls` and the
// kinds it leaves out. A re-pointing is two calls, the second made once the
// first resolved (`after`).
function pickWideCalls(rnd, who, state, token) {
  const calls = [];
  const files = [...new Set([...FILES, ...state.keys()])].filter((p) => !isLink(state.get(p)));
  const present = () => [...state.keys()];
  const add = (c) => calls.push({ ...c, who });
  for (let k = 0; k < CALLS_EACH; k += 1) {
    const kind = rnd.pick(['write', 'append', 'cp', 'mv', 'chmod', 'rm', 'link', 'link', 'through', 'dir', 'dir']);
    const some = present().length > 0 ? rnd.pick(present()) : rnd.pick(FILES);
    const text = `${token()}\n`;
    if (kind === 'write' || kind === 'append') add({ kind, f: rnd.pick(files), text });
    else if (kind === 'cp') add({ kind, f: some, to: rnd.pick(files) });
    else if (kind === 'mv') add({ kind, f: some, to: rnd.pick(files) });
    else if (kind === 'chmod') add({ kind, f: some, mode: rnd() < 0.5 ? 0o755 : 0o644 });
    else if (kind === 'rm') add({ kind, f: some });
    else if (kind === 'link') {
      const l = rnd.pick(LINKS);
      const step = rnd.pick(['symlink', 'symlink', 'repoint', 'rm']);
      if (step === 'rm') add({ kind: 'rm', f: l });
      else if (step === 'symlink') add({ kind: 'symlink', f: l, target: linkTarget(rnd, l) });
      else {
        add({ kind: 'rm', f: l });
        const first = calls[calls.length - 1];
        add({ kind: 'symlink', f: l, target: linkTarget(rnd, l), after: first });
      }
    } else if (kind === 'through') {
      const l = rnd.pick(LINKS);
      const step = rnd.pick(['write', 'append', 'cp', 'cpfrom', 'chmod']);
      if (step === 'write' || step === 'append') add({ kind: step, f: l, text });
      else if (step === 'cp') add({ kind: 'cp', f: rnd.pick(files), to: l });
      else if (step === 'cpfrom') add({ kind: 'cp', f: l, to: rnd.pick(files) });
      else add({ kind: 'chmod', f: l, mode: rnd() < 0.5 ? 0o755 : 0o644 });
    } else {
      const dir = rnd.pick(DIRS);
      const step = rnd.pick(['mvdir', 'mvdir', 'cpdir', 'rmdir', 'write']);
      if (step === 'mvdir') add({ kind: 'mvdir', f: dir, to: rnd.pick(DIRS.filter((d) => d !== dir)) });
      else if (step === 'cpdir') add({ kind: 'cpdir', f: dir, to: rnd.pick(COPIES) });
      else if (step === 'rmdir') add({ kind: 'rmdir', f: rnd() < 0.3 ? rnd.pick(COPIES) : dir });
      else add({ kind: 'write', f: `${dir}/${rnd.pick(['f0.txt', 'n.txt'])}`, text });
    }
  }
  return calls;
}

function run(fs, c) {
  const P = (p) => `${R}/${p}`;
  switch (c.kind) {
    case 'write': return fs.writeText(P(c.f), c.text);
    case 'append': return fs.appendText(P(c.f), c.text);
    case 'cp': return fs.cp(P(c.f), P(c.to));
    case 'mv': case 'mvdir': return fs.mv(P(c.f), P(c.to));
    case 'chmod': return fs.chmod(P(c.f), c.mode);
    case 'rm': return fs.rm(P(c.f));
    case 'mkdir': return fs.mkdir(P(c.f));
    case 'cpdir': return fs.cp(P(c.f), P(c.to), true);
    case 'symlink': return fs.symlink(c.target, P(c.f));
    default: return fs.rm(P(c.f), true);
  }
}

// `promise`, or a rejection with `Unsettled` once it has not settled within
// the guard's time. Once one fires, the process ends soon after the test
// fails: the call holds its repository's gate for ever.
class Unsettled extends Error {}
function guarded(promise, what) {
  let timer;
  const limit = new Promise((resolve, reject) => {
    timer = setTimeout(() => {
      setTimeout(() => {
        console.error(`${what} never settled: ending the process`);
        process.exit(1);
      }, 10000).unref();
      reject(new Unsettled(`${what} did not settle within ${GUARD_S} s`));
    }, GUARD_S * 1000);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// Each call of `calls` on its instance, the second of a re-pointing once
// the first resolved (not made when it did not: SKIPPED), each guarded.
const SKIPPED = Symbol('not made');
function runAll(all, calls) {
  const started = [];
  calls.forEach((c, i) => {
    const go = () => run(all[c.who], c);
    const first = calls.indexOf(c.after);
    const call = first >= 0 ? started[first].then(go, () => SKIPPED) : go();
    started.push(guarded(call, name(c)));
  });
  return Promise.allSettled(started);
}

const writer = (e) => String(e.metadata.authorization).replace('Bearer sk-inflight-', '');

// The writes among the service's log entries `entries`, one a line, with the
// planted fault each got.
function sent(entries) {
  const field = (k, v) => (k === 'inline_content' ? JSON.stringify(Buffer.from(v, 'base64').toString()) : v);
  const op = (o) => `${o.op}(${Object.entries(o[o.op]).map(([k, v]) => field(k, v)).join(', ')})`;
  const fault = (f) => (f ? ` !${f.lose_reply ? 'lost reply ' : ''}${f.code}` : '');
  return entries
    .filter((e) => e.method === 'ApplyOps' || e.method === 'SnapshotChange')
    .map((e) => `${writer(e)}: ${e.method} @${e.request.expected_last_op_id} ${(e.request.ops ?? []).map(op).join(' ')}${fault(e.fault)}`);
}

const within = (a, b) => a === b || a.startsWith(`${b}/`) || b.startsWith(`${a}/`);
const opPaths = (e) => (e.request.ops ?? []).flatMap((o) => [o[o.op].path, o[o.op].from_path, o[o.op].to_path]).filter(Boolean);
const callPaths = (c) => [c.f, c.to].filter(Boolean);
// No answer: the client sees a lost reply as it sees an unavailable service.
const unanswered = (e) => e.method === 'ApplyOps' && (e.fault?.lose_reply || e.fault?.code === 14);

const expected = (e) => Number(e.request.expected_last_op_id ?? 0);

// The calls whose outcome the service's answers cannot settle: an ApplyOps
// of their instance on one of their paths got no answer, and another
// instance's ApplyOps on that path came after what that one expected.
function unsettled(calls, entries) {
  const out = new Set();
  for (const e of entries.filter(unanswered)) {
    const after = entries.filter((g) => g.method === 'ApplyOps' && writer(g) !== writer(e) && expected(g) >= expected(e));
    const between = opPaths(e).filter((p) => after.flatMap(opPaths).some((q) => within(p, q)));
    for (const c of calls) {
      if (String(c.who) === writer(e) && callPaths(c).some((p) => between.some((q) => within(p, q)))) out.add(c);
    }
  }
  return out;
}

const name = (c) =>
  `${c.who}:${c.kind}(${c.f}${c.to ? ` -> ${c.to}` : ''}${c.target ? ` -> ${c.target}` : ''}${c.mode ? ` ${c.mode.toString(8)}` : ''})`;

async function stress(t, seedList, faulty) {
  const figures = { seeds: 0, batches: 0, calls: {}, resolved: 0, refusals: {}, unsettled: 0, unexplained: 0, views: 0 };
  const problems = [];
  for (const seed of seedList) {
    figures.seeds += 1;
    const rnd = rng(seed);
    await svc.reset();
    const files = Object.fromEntries(FILES.filter(() => rnd() < 0.6).map((f) => [f, `${f} initial\n`]));
    const seeded = await svc.fixture({ repo: 'acme/fl', files: { ...files, 'keep.txt': 'k\n' }, changes: { shared: { from: 'main' } } });
    const shared = seeded.changes.shared.reverseHex;
    const all = [];
    for (let i = 0; i < 3; i += 1) {
      const fs = new VornFileSystem(serviceConfig(svc, { apiKey: `sk-inflight-${i}` }));
      await fs.editChange('fl', null, shared);
      for (const f of FILES) if (await fs.exists(`${R}/${f}`)) await fs.readText(`${R}/${f}`);
      all.push(fs);
    }
    let state = await held(shared);
    let serial = 0;
    const token = () => `s${seed}n${(serial += 1)}`;
    for (let batch = 0; batch < BATCHES; batch += 1) {
      figures.batches += 1;
      const calls = all.flatMap((_, who) => (WIDE ? pickWideCalls : pickCalls)(rnd, who, state, token));
      const logged = (await svc.log()).length;
      if (faulty) {
        for (let i = rnd.int(4); i > 0; i -= 1) {
          await svc.plan({ method: rnd() < 0.6 ? 'ApplyOps' : 'SnapshotChange', ...rnd.pick(FAULTS), skip: rnd.int(6) });
        }
      }
      const outcomes = await runAll(all, calls);
      const hung = outcomes.filter((o) => o.status === 'rejected' && o.reason instanceof Unsettled);
      assert.deepEqual(hung.map((o) => `seed ${seed} batch ${batch}: ${o.reason.message}`), []);
      if (faulty) await svc.control('DELETE', '/plan');
      const entries = (await svc.log()).slice(logged);
      const unsure = unsettled(calls, entries);
      figures.unsettled += unsure.size;
      const must = [];
      const may = [];
      outcomes.forEach((o, i) => {
        const c = calls[i];
        figures.calls[c.kind] = (figures.calls[c.kind] ?? 0) + 1;
        if (o.status === 'fulfilled' && o.value === SKIPPED) return;
        if (o.status === 'fulfilled') {
          figures.resolved += 1;
          (unsure.has(c) ? may : must).push(c);
          return;
        }
        const message = o.reason.message;
        const [label] = REFUSALS.find(([, re]) => re.test(message)) ?? ['other'];
        figures.refusals[label] = (figures.refusals[label] ?? 0) + 1;
        if (label === 'other' || /internal vorn bug/.test(message) || (!faulty && label === 'fault')) {
          problems.push(`seed ${seed} batch ${batch}: ${name(c)} rejected: ${message}`);
        }
        if ((faulty && UNCONFIRMED.test(message)) || unsure.has(c)) may.push(c);
      });
      // Each writes once more: settles and catches up.
      for (const [who, fs] of all.entries()) {
        for (let i = 0; ; i += 1) {
          try {
            await guarded(fs.writeText(`${R}/settle${who}.txt`, token()), `${who}:settle`);
            break;
          } catch (e) {
            if (e instanceof Unsettled || i >= 4) throw e;
          }
        }
      }
      const now = await guarded(held(shared), 'a new instance\'s reading');
      if (!someOrder(state, must, may, now)) {
        figures.unexplained += 1;
        problems.push(`seed ${seed} batch ${batch}: no order of the resolved calls makes what the service holds\n` +
          `  before: ${key(state)}\n  after:  ${key(now)}\n` +
          `  calls: ${calls.map((c, i) => `${name(c)} ${outcomes[i].status === 'fulfilled' ? 'ok' : outcomes[i].reason.message}`).join('\n         ')}` +
          (unsure.size > 0 ? `\n  unsettled: ${[...unsure].map(name).join(', ')}` : '') +
          (LOG ? `\n  sent:  ${sent((await svc.log()).slice(logged)).join('\n         ')}` : ''));
      }
      if (!faulty) {
        for (const [who, fs] of all.entries()) {
          const view = await guarded(shown(fs), `${who}:reading`);
          if (key(view) !== key(now)) {
            figures.views += 1;
            problems.push(`seed ${seed} batch ${batch}: instance ${who} reads ${key(view)}, the service holds ${key(now)}`);
          }
        }
      }
      state = now;
    }
  }
  t.diagnostic(JSON.stringify(figures));
  assert.deepEqual(problems, []);
}

test('several calls in flight per instance: the service holds some order of the resolved calls', async (t) => {
  await stress(t, SEEDS, false);
});

test('the same under the hard fault mix', async (t) => {
  await stress(t, FAULT_SEEDS, true);
});
