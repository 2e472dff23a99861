// Two instances on one change: A changes a name on the way to a file (it
// renames a directory above it, removes, re-points or replaces a link), then
// B writes, appends or copies through that name, alone or with another write
// of its own in flight beside it ("+tick"). B's call goes where the service's
// names lead now, or is refused as modified elsewhere with nothing of it at
// the service; it never lands where the old names led.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { loadVorn } from './load.mjs';
import { readOrNull } from './repo-views.mjs';
import { serviceConfig, startService } from './service.mjs';

const { VornFileSystem } = loadVorn().vorn;

let svc;
before(async () => {
  svc = await startService();
});
after(() => svc?.stop());

const R = '/acme/nw';
const P = (f) => `${R}/${f}`;
const ELSEWHERE = /the change was modified elsewhere/;

const FILES = {
  'T/U/u.txt': 'u\n',
  'X/x.txt': 'x\n',
  'd/g.txt': 'g\n',
  'd/L2': { symlink: 'g.txt' },
  'a.txt': 'a\n',
  'b.txt': 'b\n',
  L: { symlink: 'a.txt' },
  'n.txt': 'n\n',
  L1: { symlink: 'n.txt' },
  'src.txt': 'src\n',
  'keep.txt': 'k\n',
};

async function pair() {
  await svc.reset();
  const seeded = await svc.fixture({ repo: 'acme/nw', files: FILES, changes: { shared: { from: 'main' } } });
  const shared = seeded.changes.shared.reverseHex;
  const open = async () => {
    const fs = new VornFileSystem(serviceConfig(svc));
    await fs.editChange('nw', null, shared);
    return fs;
  };
  const [a, b] = [await open(), await open()];
  // B has listed the directories and read through every link.
  for (const dir of ['T', 'T/U', 'X', 'd']) await b.readdir(P(dir));
  for (const [link, text] of [['d/L2', 'g\n'], ['L', 'a\n'], ['L1', 'n\n'], ['src.txt', 'src\n']]) {
    assert.equal(await b.readText(P(link)), text);
  }
  // What a new instance finds at `file`: "-> target" for a link, else
  // "mode content"; null when missing.
  const fresh = async (file) => {
    const fs = await open();
    const own = await fs.lstat(P(file)).catch(() => null);
    if (own?.isSymbolicLink) return `-> ${await fs.readlink(P(file))}`;
    const text = await readOrNull(fs, R, file);
    if (text === null) return null;
    return `${(await fs.stat(P(file))).mode.toString(8)} ${text}`;
  };
  return { a, b, fresh, open };
}

// B's call, with its own write of another file started just before it when
// `tick`; the call's outcome (the tick resolves either way).
async function run(b, call, tick) {
  const beside = tick ? b.writeText(P('tickB.txt'), 'tick\n') : null;
  const [outcome] = await Promise.allSettled([call(b), beside]);
  if (beside) await beside;
  return outcome;
}

// `stored` when the call resolved, `refused` when it was refused as
// modified elsewhere: what the service holds at each path.
async function holds(outcome, fresh, { stored, refused }) {
  if (outcome.status === 'rejected') assert.match(outcome.reason.message, ELSEWHERE, 'refused with another text');
  const want = outcome.status === 'fulfilled' ? stored : refused;
  for (const [f, text] of Object.entries(want)) assert.equal(await fresh(f), text, `${outcome.status}: ${f}`);
}

const moved = async (a) => {
  // Refused once when B changed T first: A has not seen it yet.
  await a.mv(P('T'), P('V')).catch(() => a.mv(P('T'), P('V')));
  await a.writeText(P('V/U/n2.txt'), 'A\n');
  await a.mv(P('V'), P('W'));
};

const cases = [
  {
    name: 'an append to a file another writer wrote in a directory it renamed twice',
    a: moved,
    call: (b) => b.appendText(P('W/U/n2.txt'), 'B+\n'),
    want: { stored: { 'W/U/n2.txt': '644 A\nB+\n' }, refused: { 'W/U/n2.txt': '644 A\n' } },
    listed: { 'W/U': ['n2.txt', 'u.txt'] },
  },
  {
    name: 'a whole write of a file another writer wrote in a directory it renamed twice',
    a: async (a) => { await moved(a); await a.chmod(P('W/U/n2.txt'), 0o755); },
    call: (b) => b.writeText(P('W/U/n2.txt'), 'B\n'),
    want: { stored: { 'W/U/n2.txt': '755 B\n' }, refused: { 'W/U/n2.txt': '755 A\n' } },
  },
  {
    name: 'an append to a file another writer wrote, then renamed its directory',
    a: async (a) => { await a.writeText(P('T/U/n2.txt'), 'A\n'); await a.mv(P('T'), P('D1')); },
    call: (b) => b.appendText(P('D1/U/n2.txt'), 'B+\n'),
    want: { stored: { 'D1/U/n2.txt': '644 A\nB+\n' }, refused: { 'D1/U/n2.txt': '644 A\n' } },
    listed: { D1: ['U'], 'D1/U': ['n2.txt', 'u.txt'] },
  },
  {
    name: 'an append in a directory renamed twice that this instance had moved a directory into',
    before: (b) => b.mv(P('X'), P('T/X')),
    a: moved,
    call: (b) => b.appendText(P('W/U/n2.txt'), 'B+\n'),
    want: { stored: { 'W/U/n2.txt': '644 A\nB+\n', 'W/X/x.txt': '644 x\n' }, refused: { 'W/U/n2.txt': '644 A\n' } },
    listed: { W: ['U', 'X'] },
  },
  {
    name: 'a write through a link another writer removed makes the file, not its old target',
    a: (a) => a.rm(P('d/L2')),
    call: (b) => b.writeText(P('d/L2'), 'B\n'),
    want: { stored: { 'd/L2': '644 B\n', 'd/g.txt': '644 g\n' }, refused: { 'd/L2': null, 'd/g.txt': '644 g\n' } },
  },
  {
    name: 'an append through a link another writer re-pointed goes to its new target',
    a: async (a) => { await a.rm(P('L')); await a.symlink('b.txt', P('L')); },
    call: (b) => b.appendText(P('L'), 'B+\n'),
    want: {
      stored: { L: '-> b.txt', 'b.txt': '644 b\nB+\n', 'a.txt': '644 a\n' },
      refused: { L: '-> b.txt', 'b.txt': '644 b\n', 'a.txt': '644 a\n' },
    },
  },
  {
    name: 'a copy onto a link another writer replaced with a file writes that file',
    a: async (a) => { await a.rm(P('L1')); await a.writeText(P('L1'), 'A\n'); },
    call: (b) => b.cp(P('src.txt'), P('L1')),
    want: { stored: { L1: '644 src\n', 'n.txt': '644 n\n' }, refused: { L1: '644 A\n', 'n.txt': '644 n\n' } },
  },
  // A copy onto a link writes its target; refused, it takes back that file.
  {
    name: 'a copy onto a link, of a source another writer rewrote',
    a: (a) => a.writeText(P('src.txt'), 'A\n'),
    call: (b) => b.cp(P('src.txt'), P('L')),
    want: {
      stored: { L: '-> a.txt', 'a.txt': '644 A\n', 'src.txt': '644 A\n' },
      refused: { L: '-> a.txt', 'a.txt': '644 a\n', 'src.txt': '644 A\n' },
    },
  },
  {
    name: 'a copy onto a link whose target another writer made executable',
    a: (a) => a.chmod(P('a.txt'), 0o755),
    call: (b) => b.cp(P('src.txt'), P('L')),
    want: { stored: { L: '-> a.txt', 'a.txt': '644 src\n' }, refused: { L: '-> a.txt', 'a.txt': '755 a\n' } },
  },
];

describe('a call through names another writer changed', () => {
  for (const c of cases) {
    for (const tick of [false, true]) {
      test(`${c.name}${tick ? ' (+tick)' : ''}`, async () => {
        const { a, b, fresh } = await pair();
        if (c.before) await c.before(b);
        await c.a(a);
        const outcome = await run(b, c.call, tick);
        await holds(outcome, fresh, c.want);
        // What B shows of a directory another writer renamed is what the
        // service holds under it.
        for (const [dir, names] of Object.entries(c.listed ?? {})) {
          assert.deepEqual((await b.readdir(P(dir))).sort(), names, dir);
        }
        if (tick) assert.equal(await fresh('tickB.txt'), '644 tick\n');
        assert.equal(await fresh('keep.txt'), '644 k\n');
      });
    }
  }
});
