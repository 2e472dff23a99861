// Seeded stress: writers (write, append, new file, truncate by rewrite, rm,
// rm of a whole tree, mv, cp, chmod) on one instance, with a new change made
// amid its writes now and then, and a second and third instance on the same
// change, while the service refuses, fails or loses the replies
// (applied, then answered with UNAVAILABLE, DEADLINE_EXCEEDED or INTERNAL)
// of random ApplyOps and SnapshotChange calls, some of them after letting a
// few calls by (so that they hit a write's undoing), and refuses the
// readings of ListTree and GetCommit after a stored snapshot. After every
// round, once each instance has written again (which settles what it left
// unsettled): each write that resolved is stored and read back by a new
// instance; each that rejected is nowhere (here, at the service, in a new
// change made from this one); each instance reads what the service holds;
// a rejected append retried is stored once; the change left by a new change
// holds none of the rejected writes either. The first instance's replies
// are also lost on its own connection now and then (its requests still land),
// and the second instance rewrites some paths of the first one's rejected
// writes (a rejected move's new path among them) while their take-backs may
// still be pending: those keep the second one's write, and a move's old path
// is either put back or left moved, here as at the service. No write is refused as modified elsewhere unless another
// instance wrote one of its paths, and none is refused in a round without
// faults.
//
// VORN_STRESS_SEEDS="1,2,3" picks the seeds; VORN_STRESS_ROUNDS the rounds.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { loadVorn } from './load.mjs';
import { rng } from '../seeded.mjs';
import { listFiles, readOrNull } from './repo-views.mjs';
import { serviceConfig, startService } from './service.mjs';

const { VornFileSystem } = loadVorn().vorn;

const SEEDS = (process.env.VORN_STRESS_SEEDS ?? '11,23,37,41').split(',').map(Number);
const ROUNDS = Number(process.env.VORN_STRESS_ROUNDS ?? 6);
const R = '/acme/s';

let svc;
before(async () => {
  svc = await startService();
});
after(() => svc?.stop());

// What the service may do to one call.
const FAULTS = [
  { label: 'ABORTED', plan: { code: 10, message: 'refused by the stress test' } },
  { label: 'INVALID_ARGUMENT', plan: { code: 3, message: 'refused by the stress test' } },
  { label: 'FAILED_PRECONDITION', plan: { code: 9, message: 'refused by the stress test' } },
  // Retried within the budget (the budget's end is in refusals.test.mjs).
  { label: 'UNAVAILABLE', plan: { code: 14, count: 2, message: 'unavailable in the stress test' } },
  // Applied, and the reply lost on the way back.
  { label: 'lost reply', plan: { lose_reply: true } },
  { label: 'lost reply, deadline', plan: { lose_reply: true, lose_reply_code: 4 } },
  { label: 'lost reply, internal', plan: { lose_reply: true, lose_reply_code: 13 } },
  // Applied, and the client could not tell: the failure it reports then.
  {
    label: 'lost reply, unconfirmed',
    plan: { lose_reply: true, lose_reply_code: 2, lose_reply_message: 'no answer; the service did not confirm whether it was applied' },
  },
];
// Readings refused once a snapshot was stored.
const READ_FAULTS = [
  { label: 'GetChange refused', plan: { method: 'GetChange', code: 10, message: 'refused by the stress test', after: 'SnapshotChange' } },
  { label: 'ListTree refused', plan: { method: 'ListTree', code: 10, message: 'refused by the stress test', after: 'SnapshotChange' } },
  { label: 'GetCommit refused', plan: { method: 'GetCommit', code: 10, message: 'refused by the stress test', after: 'SnapshotChange' } },
];
const UNCONFIRMED = /the service did not confirm whether it was applied/;
const TAKEN_BACK_LATER = /, and it will be taken back/;
const ELSEWHERE = /the change was modified elsewhere/;

const read = (vfs, file) => readOrNull(vfs, R, file);
const listing = (vfs) => listFiles(vfs, R);

test('refused, failed and lost writes leave no trace; resolved writes are stored', async (t) => {
  const figures = {
    seeds: 0, rounds: 0, writes: 0, resolved: 0, rejected: 0, unconfirmed: 0, unsettled: 0, faults: 0, losses: 0, traces: 0,
    settleRetries: 0, unsettledLeft: 0, newChanges: 0, newChangesRejected: 0, spurious: 0, lostReplies: 0, crossWrites: 0,
    crossMoves: 0, movesLeft: 0, byKind: {},
  };
  const problems = [];
  for (const seed of SEEDS) {
    figures.seeds += 1;
    const rnd = rng(seed);
    await svc.reset();
    const files = {};
    for (let i = 0; i < 6; i += 1) files[`a${i}.txt`] = `a${i} initial`;
    for (let i = 0; i < 3; i += 1) files[`b${i}.txt`] = `b${i} initial`;
    for (let i = 0; i < 2; i += 1) files[`c${i}.txt`] = `c${i} initial`;
    await svc.fixture({ repo: 'acme/s', files: { ...files, 'd/keep.txt': 'keep' } });
    // `model`: what every file holds as far as the callers were told.
    const model = new Map(Object.entries(files).concat([['d/keep.txt', 'keep'], ['sentinel.txt', null]]));
    // The modes of the files, where a caller set one (0o644 otherwise).
    const modes = new Map();
    // Files whose mode a take-back may have left (another instance rewrote them).
    const lenient = new Set();
    // What the instances logged of the round, shown when it goes wrong.
    let logged = [];
    const log = (who) => (r) => logged.push(`${who} ${r.level} ${r.message} ${JSON.stringify(r.fields)}`);
    const keyed = (who) => serviceConfig(svc, { apiKey: `sk-stress-${who}` });
    const a = new VornFileSystem(keyed('a'), log('a'));
    await a.writeText(`${R}/sentinel.txt`, 'start');
    model.set('sentinel.txt', 'start');
    let { changeId } = await a.currentChange('s');
    const b = new VornFileSystem(keyed('b'), log('b'));
    await b.editChange('s', null, changeId);
    const third = new VornFileSystem(keyed('c'), log('c'));
    await third.editChange('s', null, changeId);
    // Whose view of a file is checked: its writer's.
    const viewer = new Map();
    const owner = (f) => viewer.get(f) ?? (f.startsWith('b') ? b : f.startsWith('c') ? third : a);
    let serial = 0;

    for (let round = 0; round < ROUNDS; round += 1) {
      figures.rounds += 1;
      const token = () => `s${seed}r${round}n${(serial += 1)}`;
      // Each operation of a round has files of its own.
      const busy = new Set();
      // Files the second instance rewrote are its own from then on.
      const free = (prefix) => [...model.keys()].filter((f) => f.startsWith(prefix) && !busy.has(f) && !viewer.has(f));
      const ops = [];
      const take = (f) => { busy.add(f); return f; };
      for (let i = 0; i < 5; i += 1) {
        const kind = rnd.pick(['write', 'append', 'new', 'truncate', 'rm', 'mv', 'cp', 'chmod']);
        const present = free('a').filter((f) => model.get(f) !== null).concat(free('d/').filter((f) => model.get(f) !== null));
        if (kind === 'new' || present.length === 0) {
          const f = take(rnd() < 0.5 ? `n${serial}-${round}-${i}.txt` : `d/n${serial}-${round}-${i}.txt`);
          const text = token();
          ops.push({ who: a, kind: 'new', f, run: () => a.writeText(`${R}/${f}`, text), done: () => model.set(f, text) });
          continue;
        }
        const f = take(rnd.pick(present));
        if (kind === 'write') {
          const text = token();
          ops.push({ who: a, kind, f, run: () => a.writeText(`${R}/${f}`, text), done: () => model.set(f, text) });
        } else if (kind === 'append') {
          const text = `+${token()}`;
          ops.push({ who: a, kind, f, run: () => a.appendText(`${R}/${f}`, text), done: () => model.set(f, model.get(f) + text), retry: true });
        } else if (kind === 'truncate') {
          ops.push({ who: a, kind, f, run: () => a.writeText(`${R}/${f}`, ''), done: () => model.set(f, '') });
        } else if (kind === 'rm') {
          ops.push({ who: a, kind, f, run: () => a.rm(`${R}/${f}`), done: () => { model.set(f, null); modes.delete(f); } });
        } else if (kind === 'chmod') {
          const mode = (modes.get(f) ?? 0o644) === 0o644 ? 0o755 : 0o644;
          ops.push({ who: a, kind, f, run: () => a.chmod(`${R}/${f}`, mode), done: () => { modes.set(f, mode); lenient.delete(f); } });
        } else if (kind === 'cp') {
          // Onto another file of its own: a mode that differs goes first.
          const onto = free('a').filter((g) => g !== f && model.get(g) !== null);
          const to = take(onto.length > 0 && rnd() < 0.5 ? rnd.pick(onto) : `a-copied-${serial += 1}.txt`);
          if (!model.has(to)) model.set(to, null);
          ops.push({
            who: a, kind, f: to, also: [f], run: () => a.cp(`${R}/${f}`, `${R}/${to}`),
            done: () => {
              model.set(to, model.get(f));
              if (lenient.has(f)) { lenient.add(to); modes.delete(to); } else { lenient.delete(to); modes.set(to, modes.get(f) ?? 0o644); }
            },
          });
        } else {
          const to = take(`a-moved-${serial += 1}.txt`);
          model.set(to, null);
          ops.push({
            who: a, kind, f, also: [to], run: () => a.mv(`${R}/${f}`, `${R}/${to}`),
            done: () => { model.set(to, model.get(f)); model.set(f, null); if (modes.has(f)) modes.set(to, modes.get(f)); modes.delete(f); if (lenient.delete(f)) lenient.add(to); },
          });
        }
      }
      // A tree made beforehand and taken away whole, one name at a time.
      if (rnd() < 0.5) {
        const dir = `t${round}`;
        const tree = [`${dir}/x.txt`, `${dir}/y.txt`, `${dir}/s/z.txt`];
        for (const f of tree) {
          const text = token();
          await a.writeText(`${R}/${f}`, text);
          model.set(f, text);
        }
        const done = () => { for (const f of tree) model.set(f, null); };
        ops.push({ who: a, kind: 'rm -r', f: tree[0], also: tree.slice(1), run: () => a.rm(`${R}/${dir}`, true), done });
      }
      // Now and then a new change on top of this one amid the first
      // instance's writes: the others follow it once it resolved.
      const switching = round > 0 && rnd() < 0.3;
      if (switching) ops.push({ who: a, kind: 'newChange', f: null, run: () => a.newChange('s', null, changeId), done: () => {} });
      const firstBatch = ops.length;
      // The second and third instances write and append their own files meanwhile.
      for (const f of ['b0.txt', 'b1.txt', 'b2.txt', 'c0.txt', 'c1.txt']) {
        if (rnd() < 0.5) continue;
        const who = owner(f);
        const text = token();
        if (rnd() < 0.5) ops.push({ who, kind: 'write', f, run: () => who.writeText(`${R}/${f}`, text), done: () => model.set(f, text) });
        else ops.push({ who, kind: 'append', f, run: () => who.appendText(`${R}/${f}`, `+${text}`), done: () => model.set(f, model.get(f) + `+${text}`), retry: true });
      }
      for (const op of ops) if (op.f !== null && !model.has(op.f)) model.set(op.f, null);
      // What each file may hold in the change left behind: what it held, or
      // what a resolved write made it.
      const before = new Map(model);
      // Faults for any of the round's calls.
      const faults = Math.floor(rnd() * (ops.length + 1));
      // A refusal needs a fault, or another instance writing one of its paths.
      const writers = new Map();
      for (const op of ops) for (const f of op.f === null ? [] : [op.f, ...(op.also ?? [])]) writers.set(f, (writers.get(f) ?? new Set()).add(op.who));
      const spurious = (op, message, faulted) => {
        const paths = [op.f, ...(op.also ?? [])];
        const crossed = paths.some((f) => [...(writers.get(f) ?? [])].some((w) => w !== op.who));
        if (crossed || (faulted && !ELSEWHERE.test(message))) return;
        figures.spurious += 1;
        problems.push(`seed ${seed} round ${round}: ${op.kind} ${op.f} refused with no ${faulted ? 'same-path writer' : 'fault'}: ${message}`);
      };
      for (let i = 0; i < faults; i += 1) {
        const skip = Math.floor(rnd() * 3);
        if (rnd() < 0.15) {
          await svc.control('POST', '/plan', { ...rnd.pick(READ_FAULTS).plan, count: 1 + Math.floor(rnd() * 3), skip });
        } else {
          const fault = rnd.pick(FAULTS);
          const method = rnd() < 0.6 ? 'ApplyOps' : 'SnapshotChange';
          await svc.control('POST', '/plan', { method, ...fault.plan, skip });
        }
        figures.faults += 1;
      }
      // The first instance's own connection loses a reply or two.
      const losing = rnd() < 0.3;
      if (losing) {
        const methods = [rnd.pick([['ApplyOps'], ['SnapshotChange'], ['ApplyOps', 'SnapshotChange']])];
        const silent = rnd() < 0.5;
        await svc.control('POST', '/lose', {
          key: 'sk-stress-a', methods: methods[0], skip: Math.floor(rnd() * 3), count: 1 + Math.floor(rnd() * 2),
          ...(silent ? { code: 4, message: 'no answer from the VCS service to the call within 20s' } : {}),
        });
        figures.faults += 1;
      }

      logged = [];
      let outcomes;
      let left = null;
      if (!switching) {
        outcomes = await Promise.allSettled(ops.map((op) => op.run()));
      } else {
        outcomes = await Promise.allSettled(ops.slice(0, firstBatch).map((op) => op.run()));
        const made = outcomes[firstBatch - 1];
        figures.newChanges += 1;
        const now = (await a.currentChange('s')).changeId;
        if (made.status === 'fulfilled') {
          if (now === changeId) problems.push(`seed ${seed} round ${round}: newChange resolved, the instance stayed on its change`);
          left = changeId;
          changeId = made.value.changeOid;
          for (const who of [b, third]) {
            for (let i = 0; ; i += 1) {
              try {
                await who.editChange('s', null, changeId);
                break;
              } catch (e) {
                if (i >= 5) throw e;
                if (i >= 2) await svc.control('DELETE', '/plan');
              }
            }
          }
        } else {
          figures.newChangesRejected += 1;
          if (now !== changeId) problems.push(`seed ${seed} round ${round}: newChange rejected (${made.reason.message}), the instance switched`);
        }
        outcomes = outcomes.concat(await Promise.allSettled(ops.slice(firstBatch).map((op) => op.run())));
      }
      const refused = new Set();
      const retries = [];
      outcomes.forEach((o, i) => {
        if (ops[i].kind === 'newChange') {
          if (o.status === 'rejected') ops[i].reason = o.reason.message;
          if (o.status === 'rejected' && /internal vorn bug/.test(o.reason.message)) problems.push(`seed ${seed} round ${round}: ${o.reason.message}`);
          return;
        }
        figures.writes += 1;
        figures.byKind[ops[i].kind] = (figures.byKind[ops[i].kind] ?? 0) + 1;
        if (o.status === 'fulfilled') {
          figures.resolved += 1;
          ops[i].done();
        } else {
          figures.rejected += 1;
          for (const f of [ops[i].f, ...(ops[i].also ?? [])]) refused.add(f);
          ops[i].reason = o.reason.message;
          if (UNCONFIRMED.test(o.reason.message)) figures.unconfirmed += 1;
          if (TAKEN_BACK_LATER.test(o.reason.message)) figures.unsettled += 1;
          if (/internal vorn bug/.test(o.reason.message)) problems.push(`seed ${seed} round ${round}: ${o.reason.message}`);
          if (ops[i].retry) retries.push(ops[i]);
          spurious(ops[i], o.reason.message, faults > 0 || losing);
        }
      });
      // A caller retries a rejected append: its bytes are stored once.
      for (const op of retries) {
        figures.writes += 1;
        const { pending } = await svc.control('GET', '/plans');
        try {
          await op.run();
          figures.resolved += 1;
          op.done();
        } catch (e) {
          figures.rejected += 1;
          spurious(op, e.message, pending > 0 || losing);
        }
      }
      // The second instance rewrites files of the first one's rejected
      // writes, while their take-backs may be pending: the rewrite stays.
      // A rejected move's new path rewritten so leaves its old path as the
      // take-back found it: put back (the move not applied, or taken back
      // before the rewrite) or left moved, whichever the service holds.
      const eitherWay = [];
      if (rnd() < 0.6) {
        for (const op of ops) {
          if (op.who !== a || !op.reason || !['write', 'append', 'new', 'truncate', 'chmod', 'mv'].includes(op.kind)) continue;
          if (op.kind !== 'mv' && rnd() < 0.5) continue;
          const onto = op.kind === 'mv' ? op.also[0] : op.f;
          const text = `b over ${token()}`;
          writers.get(onto).add(b);
          figures.crossWrites += 1;
          if (op.kind === 'mv') figures.crossMoves += 1;
          try {
            await b.writeText(`${R}/${onto}`, text);
            model.set(onto, text);
            viewer.set(onto, b);
            // Its mode is the first instance's if its take-back left it.
            modes.delete(onto);
            lenient.add(onto);
            if (op.kind === 'mv') eitherWay.push([op.f, model.get(op.f)]);
          } catch (e) {
            if (ELSEWHERE.test(e.message)) continue;
            spurious({ who: b, kind: 'cross write', f: onto }, e.message, true);
          }
        }
      }
      // Faults left over go; then each instance writes once more, which
      // settles first what it left unsettled, and records, in one
      // snapshot, whatever the service holds of this change.
      await svc.control('DELETE', '/plan');
      figures.lostReplies += (await svc.control('DELETE', '/lose')).lost;
      for (const [who, f] of [[b, 'b0.txt'], [third, 'c0.txt'], [a, 'sentinel.txt']]) {
        for (let i = 0; ; i += 1) {
          const text = token();
          try {
            await who.writeText(`${R}/${f}`, text);
            model.set(f, text);
            break;
          } catch (e) {
            figures.settleRetries += 1;
            spurious({ who, kind: 'settle', f }, e.message, false);
            if (i >= 200) {
              figures.unsettledLeft += 1;
              problems.push(`seed ${seed} round ${round}: still not settled: ${e.message}`);
              break;
            }
            await new Promise((resolve) => setTimeout(resolve, 100));
          }
        }
      }

      // This instance, the second one for its own files, and a new instance.
      const c = new VornFileSystem(serviceConfig(svc, { repos: [{ name: 's', changeId }] }));
      for (const [f, was] of eitherWay) {
        const there = await read(c, f);
        if (there === was || there === null) {
          model.set(f, there);
          if (there === null) modes.delete(f);
          if (there === null) figures.movesLeft += 1;
        } else {
          figures.traces += 1;
          problems.push(`seed ${seed} round ${round}: ${f} at the service ${JSON.stringify(there)}, expected ${JSON.stringify(was)} or nothing`);
        }
      }
      const expected = [...model].filter(([, v]) => v !== null).map(([f]) => f).sort();
      const listed = await listing(c);
      for (const f of listed) if (!model.has(f) || model.get(f) === null) { figures.traces += 1; problems.push(`seed ${seed} round ${round}: ${f} at the service, never resolved`); }
      for (const [f, want] of model) {
        const mine = owner(f);
        const [here, there] = [await read(mine, f), await read(c, f)];
        if (there !== want) {
          if (refused.has(f)) figures.traces += 1; else figures.losses += 1;
          problems.push(`seed ${seed} round ${round}: ${f} at the service ${JSON.stringify(there)}, expected ${JSON.stringify(want)}`);
        }
        if (here !== want) {
          figures.traces += 1;
          problems.push(`seed ${seed} round ${round}: ${f} here ${JSON.stringify(here)}, expected ${JSON.stringify(want)}`);
        }
      }
      for (const f of expected) if (!listed.includes(f)) problems.push(`seed ${seed} round ${round}: ${f} not listed`);
      for (const [f, want] of modes) {
        if (model.get(f) === null) continue;
        const [here, there] = [(await owner(f).stat(`${R}/${f}`)).mode, (await c.stat(`${R}/${f}`)).mode];
        if (here !== want || there !== want) {
          figures.traces += 1;
          problems.push(`seed ${seed} round ${round}: ${f} mode here ${here.toString(8)}, at the service ${there.toString(8)}, expected ${want.toString(8)}`);
        }
      }
      // The change the first instance left: no rejected write there either.
      if (left !== null) {
        const old = new VornFileSystem(serviceConfig(svc, { repos: [{ name: 's', changeId: left }] }));
        for (const op of ops) {
          if (op.f === null || op.who !== a) continue;
          for (const f of [op.f, ...(op.also ?? [])]) {
            const there = await read(old, f);
            const allowed = [before.get(f), model.get(f)];
            if (!allowed.includes(there)) {
              figures.traces += 1;
              problems.push(`seed ${seed} round ${round}: ${f} in the change left behind ${JSON.stringify(there)}, expected one of ${JSON.stringify(allowed)}`);
            }
          }
        }
      }
      if (problems.length > 0) {
        for (const op of ops) problems.push(`  ${op.kind} ${op.f}: ${op.reason ?? 'resolved'}`);
        problems.push(...logged.map((l) => `  log: ${l}`));
        break;
      }
    }
    if (problems.length > 0) break;

    // A new change from this one holds what was stored, nothing refused.
    const made = await a.newChange('s', null, changeId);
    const d = new VornFileSystem(serviceConfig(svc, { repos: [{ name: 's', changeId: made.changeOid }] }));
    for (const [f, want] of model) {
      const there = await read(d, f);
      if (there !== want) problems.push(`seed ${seed} new change: ${f} ${JSON.stringify(there)}, expected ${JSON.stringify(want)}`);
    }
  }
  t.diagnostic(JSON.stringify(figures));
  assert.deepEqual(problems, []);
  assert.equal(figures.losses + figures.traces + figures.spurious, 0);
  assert.ok(figures.rejected > 0 && figures.resolved > 0, JSON.stringify(figures));
});
