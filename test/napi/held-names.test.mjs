// Two instances on one change: A and B have read every directory; B's work
// resolves, then A makes a call whose destination or subtree B changed,
// alone or with another write of its own in flight beside it ("+tick").
// What the service holds decides: a link or a copied directory never goes
// where something is now, a removal takes what the service holds below the
// directory, and nothing B made or removed is reported with a false cause.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { loadVorn } from './load.mjs';
import { listFiles, readOrNull } from './repo-views.mjs';
import { serviceConfig, startService } from './service.mjs';

const { VornFileSystem } = loadVorn().vorn;

let svc;
before(async () => {
  svc = await startService();
});
after(() => svc?.stop());

const R = '/acme/hn';
const P = (f) => `${R}/${f}`;
const ELSEWHERE = /the change was modified elsewhere/;
const SOURCE = { 'd/f.txt': 'f\n', 'd/g.txt': 'g\n', 'd/e/c.txt': 'c\n', 'd/e/h/i.txt': 'i\n' };

async function pair() {
  await svc.reset();
  const seeded = await svc.fixture({
    repo: 'acme/hn',
    files: { ...SOURCE, 'keep.txt': 'k\n' },
    changes: { shared: { from: 'main' } },
  });
  const shared = seeded.changes.shared.reverseHex;
  const open = async () => {
    const fs = new VornFileSystem(serviceConfig(svc));
    await fs.editChange('hn', null, shared);
    return fs;
  };
  const [a, b] = [await open(), await open()];
  for (const fs of [a, b]) assert.deepEqual(await listFiles(fs, R), [...Object.keys(SOURCE), 'keep.txt'].sort());
  // What a new instance finds at `file` ("mode content", "-> target" for a
  // link, null when missing), and every file it lists.
  const fresh = async (file) => {
    const fs = await open();
    const st = await fs.lstat(P(file)).catch(() => null);
    if (st === null) return null;
    if (st.isSymbolicLink) return `-> ${await fs.readlink(P(file))}`;
    return `${st.mode.toString(8)} ${await readOrNull(fs, R, file)}`;
  };
  const files = async () => listFiles(await open(), R);
  return { a, b, fresh, files };
}

// A's call, with its own write of another file beside it when `tick`.
async function run(a, call, tick) {
  const beside = tick ? a.writeText(P('tick.txt'), 'tick\n') : null;
  const [outcome] = await Promise.allSettled([call(a), beside]);
  if (beside) await beside;
  return outcome;
}

const fulfilled = (outcome) => assert.equal(outcome.status, 'fulfilled', outcome.reason?.message);
function rejects(outcome, pattern) {
  assert.equal(outcome.status, 'rejected', 'the call resolved');
  assert.match(outcome.reason.message, pattern);
  assert.doesNotMatch(outcome.reason.message, /internal vorn bug/);
}

const cases = [
  // A link never replaces what the service holds at its path.
  {
    name: 'a link where B made a file is refused as existing',
    b: (b) => b.writeText(P('d/L'), 'B\n'),
    call: (a) => a.symlink('f.txt', P('d/L')),
    check: async (outcome, { fresh }) => {
      rejects(outcome, new RegExp(`^path already exists: ${P('d/L')}$`));
      assert.equal(await fresh('d/L'), '644 B\n');
    },
  },
  {
    name: 'a link where B made a directory is refused as existing',
    b: (b) => b.writeText(P('d/L/n.txt'), 'B\n'),
    call: (a) => a.symlink('f.txt', P('d/L')),
    check: async (outcome, { fresh }) => {
      rejects(outcome, new RegExp(`^path already exists: ${P('d/L')}$`));
      assert.equal(await fresh('d/L/n.txt'), '644 B\n');
    },
  },
  // A directory's copy never goes where the service holds something.
  {
    name: 'a directory copied to where B made a directory is refused as existing',
    b: (b) => b.writeText(P('x/n.txt'), 'B\n'),
    call: (a) => a.cp(P('d'), P('x'), true),
    check: async (outcome, { fresh, files }) => {
      rejects(outcome, new RegExp(`^path already exists: ${P('x')}$`));
      assert.equal(await fresh('x/n.txt'), '644 B\n');
      assert.deepEqual((await files()).filter((f) => f.startsWith('x/')), ['x/n.txt']);
    },
  },
  {
    name: 'a directory copied to where B made a file is refused as existing',
    b: (b) => b.writeText(P('x'), 'B\n'),
    call: (a) => a.cp(P('d'), P('x'), true),
    check: async (outcome, { fresh, files }) => {
      rejects(outcome, new RegExp(`^path already exists: ${P('x')}$`));
      assert.equal(await fresh('x'), '644 B\n');
      assert.deepEqual((await files()).filter((f) => f.startsWith('x')), ['x']);
    },
  },
  // A removal takes what the service holds below the directory.
  {
    name: 'a removal of a directory B added a file to takes it too',
    b: (b) => b.writeText(P('d/e/n.txt'), 'B\n'),
    call: (a) => a.rm(P('d'), true),
    check: async (outcome, { files }) => {
      fulfilled(outcome);
      assert.deepEqual((await files()).filter((f) => f.startsWith('d/')), []);
    },
  },
  {
    name: 'a removal of a directory B added a subdirectory to takes it too',
    b: (b) => b.writeText(P('d/n/m/o.txt'), 'B\n'),
    call: (a) => a.rm(P('d'), true),
    check: async (outcome, { files }) => {
      fulfilled(outcome);
      assert.deepEqual((await files()).filter((f) => f.startsWith('d/')), []);
    },
  },
  {
    name: 'a removal of a directory B removed a file from goes through',
    b: (b) => b.rm(P('d/e/c.txt')),
    call: (a) => a.rm(P('d'), true),
    check: async (outcome, { files }) => {
      fulfilled(outcome);
      assert.deepEqual((await files()).filter((f) => f.startsWith('d/')), []);
    },
  },
  {
    name: 'a removal of a directory B emptied of a subdirectory goes through',
    b: (b) => b.rm(P('d/e'), true),
    call: (a) => a.rm(P('d'), true),
    check: async (outcome, { files }) => {
      fulfilled(outcome);
      assert.deepEqual((await files()).filter((f) => f.startsWith('d/')), []);
    },
  },
  // A path B made or removed is found as the service holds it.
  {
    name: 'a move of a file in a directory B made finds it',
    b: (b) => b.writeText(P('D4/n.txt'), 'B\n'),
    call: (a) => a.mv(P('D4/n.txt'), P('D4/m.txt')),
    check: async (outcome, { fresh }) => {
      fulfilled(outcome);
      assert.equal(await fresh('D4/n.txt'), null);
      assert.equal(await fresh('D4/m.txt'), '644 B\n');
    },
  },
  {
    name: 'a move of a directory B made finds it',
    b: (b) => b.writeText(P('D4/n.txt'), 'B\n'),
    call: (a) => a.mv(P('D4'), P('D5')),
    check: async (outcome, { fresh }) => {
      fulfilled(outcome);
      assert.equal(await fresh('D4/n.txt'), null);
      assert.equal(await fresh('D5/n.txt'), '644 B\n');
    },
  },
  {
    name: 'a move into a directory B made finds it',
    b: (b) => b.writeText(P('D4/n.txt'), 'B\n'),
    call: (a) => a.mv(P('d/f.txt'), P('D4/f.txt')),
    check: async (outcome, { fresh }) => {
      fulfilled(outcome);
      assert.equal(await fresh('D4/f.txt'), '644 f\n');
      assert.equal(await fresh('D4/n.txt'), '644 B\n');
    },
  },
];

// A file B removed: a whole write or an append makes it anew, as a write
// after the removal would, once a write of A's own showed the removal;
// before that, it may be refused as modified elsewhere, leaving nothing.
// Never is the file said to be missing.
for (const [op, call] of [['writeText', (a) => a.writeText(P('d/f.txt'), 'A\n')],
  ['appendText', (a) => a.appendText(P('d/f.txt'), 'A\n')]]) {
  cases.push({
    name: `a ${op} of a file B removed makes it anew`,
    b: (b) => b.rm(P('d/f.txt')),
    call,
    check: async (outcome, { fresh }) => {
      if (outcome.status === 'rejected') {
        rejects(outcome, ELSEWHERE);
        assert.equal(await fresh('d/f.txt'), null);
        return;
      }
      fulfilled(outcome);
      assert.equal(await fresh('d/f.txt'), '644 A\n');
    },
  });
}

describe('a call whose destination or subtree another writer changed', () => {
  for (const c of cases) {
    for (const tick of [false, true]) {
      test(`${c.name}${tick ? ' (+tick)' : ''}`, async () => {
        const views = await pair();
        await c.b(views.b);
        const outcome = await run(views.a, c.call, tick);
        await c.check(outcome, views);
        if (tick) assert.equal(await views.fresh('tick.txt'), '644 tick\n');
        assert.equal(await views.fresh('keep.txt'), '644 k\n');
      });
    }
  }
});

// One instance's own copy to a new name and its link of that name, both in
// flight: one goes first and the other finds what it left. The copy's
// bytes are never lost to the link.
test('a copy and a link of one instance to one new name: the copy\'s bytes stay', async () => {
  const { a, fresh } = await pair();
  for (let i = 0; i < 4; i += 1) {
    const [copied, linked] = await Promise.allSettled([a.cp(P('d/f.txt'), P(`d/L${i}`)), a.symlink(`t${i}.txt`, P(`d/L${i}`))]);
    fulfilled(copied);
    if (linked.status === 'fulfilled') {
      // The link first: the copy went through it to its target.
      assert.equal(await fresh(`d/L${i}`), `-> t${i}.txt`);
      assert.equal(await fresh(`d/t${i}.txt`), '644 f\n');
    } else {
      rejects(linked, new RegExp(`^path already exists: ${P(`d/L${i}`)}$`));
      assert.equal(await fresh(`d/L${i}`), '644 f\n');
    }
  }
});

// Two instances copy one directory to one new name at once: not both
// resolve, and one that resolves left its whole source there.
test('two instances copying a directory to one new name do not both resolve', async () => {
  const { a, b, files, fresh } = await pair();
  for (let i = 0; i < 3; i += 1) {
    const to = `X${i}`;
    const outcomes = await Promise.allSettled([a.cp(P('d'), P(to), true), b.cp(P('d'), P(to), true)]);
    const resolved = outcomes.filter((o) => o.status === 'fulfilled').length;
    assert.ok(resolved <= 1, `both copies to ${to} resolved`);
    for (const o of outcomes) if (o.status === 'rejected') assert.doesNotMatch(o.reason.message, /internal vorn bug/);
    const there = (await files()).filter((f) => f.startsWith(`${to}/`));
    if (resolved === 1) {
      assert.deepEqual(there, Object.keys(SOURCE).map((f) => f.replace(/^d\//, `${to}/`)).sort());
      for (const [f, text] of Object.entries(SOURCE)) assert.equal(await fresh(f.replace(/^d\//, `${to}/`)), `644 ${text}`);
    } else {
      assert.deepEqual(there, []);
    }
  }
});
