// Take-backs with several writers on one change: an instance whose replies
// are lost (its requests still reach the service) takes back only what its
// own write made; a path another instance wrote since is left as it is,
// with a WARN record naming it.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { loadVorn } from './load.mjs';
import { seedChanges, serviceConfig, startService } from './service.mjs';

const { VornFileSystem } = loadVorn().vorn;

let svc;
before(async () => {
  svc = await startService();
});
after(() => svc?.stop());

const R = '/acme/tb';
// What the client makes of a reply that never came within its limit.
const SILENCE = { code: 4, message: 'no answer from the VCS service to the call within 20s' };

// A fresh repository with one change, and `n` instances on it, each with
// its own key (so the fake can lose one instance's replies) and log.
async function instances(n) {
  await svc.reset();
  const { shared } = await seedChanges(svc, 'acme/tb', ['shared']);
  const out = [];
  for (let i = 0; i < n; i += 1) {
    const key = `sk-instance-${i}`;
    const logs = [];
    const fs = new VornFileSystem(serviceConfig(svc, { apiKey: key, telemetry: { logLevel: 'info' } }), (r) => logs.push(r));
    await fs.editChange('tb', null, shared);
    out.push({ fs, key, logs });
  }
  return { shared, all: out };
}

async function freshRead(shared, file) {
  const fs = new VornFileSystem(serviceConfig(svc));
  await fs.editChange('tb', null, shared);
  return (await fs.exists(`${R}/${file}`)) ? fs.readText(`${R}/${file}`) : null;
}

async function freshMode(shared, file) {
  const fs = new VornFileSystem(serviceConfig(svc));
  await fs.editChange('tb', null, shared);
  return (await fs.stat(`${R}/${file}`)).mode;
}

const loseAll = (key) => svc.control('POST', '/lose', { key, ...SILENCE });
const heal = () => svc.control('DELETE', '/lose');
const takenBack = /did not confirm whether it was applied, and it will be taken back/;

// Waits (for up to a minute) until `inst` has settled its unsettled writes.
async function settled(inst) {
  for (let i = 0; i < 600; i += 1) {
    if (inst.logs.some((r) => r.message === 'unsettled writes were taken back')) return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.fail(`never settled: ${JSON.stringify(inst.logs.map((r) => r.message))}`);
}

const warnedAbout = (inst, file) => inst.logs.some((r) => r.level === 'WARN' && JSON.stringify(r).includes(file)
  && /another writer/.test(r.message));

describe('a take-back after another instance wrote the path', () => {
  // b.txt is in the change from the start; f.txt is new.
  const cases = [
    { name: 'a rewrite', file: 'b.txt', write: (fs, p) => fs.writeText(p, 'A\n') },
    { name: 'an append', file: 'b.txt', write: (fs, p) => fs.appendText(p, 'A\n') },
    { name: 'a new file', file: 'f.txt', write: (fs, p) => fs.writeText(p, 'A\n') },
    // B's rewrite keeps the mode A set: the mode alone is no sign of A's work.
    { name: 'a chmod', file: 'b.txt', write: (fs, p) => fs.chmod(p, 0o755), mode: 0o755 },
  ];
  for (const c of cases) {
    test(`${c.name}: the other instance's write stays`, async () => {
      const { shared, all: [a, b, c3] } = await instances(3);
      const f = `${R}/${c.file}`;
      // What A reads for its write is read before its replies are lost.
      assert.equal(await a.fs.readText(`${R}/b.txt`), 'beta\n');
      await a.fs.exists(f);
      await loseAll(a.key);
      await assert.rejects(c.write(a.fs, f), takenBack);
      // B goes on top of A's unconfirmed write (elsewhere first, so that
      // it has seen the change as it stands), then rewrites the path.
      await b.fs.writeText(`${R}/g.txt`, 'g\n');
      await b.fs.writeText(f, 'B\n');
      // A third instance writes elsewhere meanwhile.
      await c3.fs.writeText(`${R}/k.txt`, 'k\n');
      await heal();
      await settled(a);
      await a.fs.writeText(`${R}/h.txt`, 'h\n');
      assert.equal(await freshRead(shared, c.file), 'B\n');
      assert.equal(await b.fs.readText(f), 'B\n');
      for (const name of ['g', 'h', 'k']) assert.equal(await freshRead(shared, `${name}.txt`), `${name}\n`);
      if (c.mode !== undefined) assert.equal(await freshMode(shared, c.file), c.mode);
      assert.ok(warnedAbout(a, c.file), JSON.stringify(a.logs.map((r) => r.message)));
    });
  }

  test('a cp whose mode went first: the other instance\'s rewrite keeps its content, the bits go back', async () => {
    const { shared, all: [a, b] } = await instances(2);
    await a.fs.writeText(`${R}/x.txt`, 'x\n');
    await a.fs.chmod(`${R}/x.txt`, 0o755);
    assert.equal(await a.fs.readText(`${R}/b.txt`), 'beta\n');
    // The mode's ApplyOps goes through; the copy's bytes land but get no
    // answer; the take-backs' ops never reach the service until the
    // connection heals, so that B's rewrite comes first however long B takes.
    await svc.control('POST', '/lose', { key: a.key, methods: ['ApplyOps'], skip: 1, count: 1, ...SILENCE });
    await svc.control('POST', '/lose', { key: a.key, methods: ['ApplyOps'], skip: 2, drop: true, ...SILENCE });
    await assert.rejects(a.fs.cp(`${R}/x.txt`, `${R}/b.txt`), takenBack);
    await b.fs.writeText(`${R}/g.txt`, 'g\n');
    await b.fs.writeText(`${R}/b.txt`, 'B\n');
    await heal();
    await settled(a);
    await a.fs.writeText(`${R}/h.txt`, 'h\n');
    assert.equal(await freshRead(shared, 'b.txt'), 'B\n');
    assert.equal(await freshMode(shared, 'b.txt'), 0o644);
    assert.ok(warnedAbout(a, 'b.txt'), JSON.stringify(a.logs.map((r) => r.message)));
  });

  test('a path nobody else wrote is taken back', async () => {
    const { shared, all: [a, b] } = await instances(2);
    const f = `${R}/f.txt`;
    await a.fs.writeText(f, 'base\n');
    await loseAll(a.key);
    await assert.rejects(a.fs.writeText(f, 'A\n'), takenBack);
    await b.fs.writeText(`${R}/g.txt`, 'g\n');
    await heal();
    await settled(a);
    await a.fs.writeText(`${R}/h.txt`, 'h\n');
    assert.equal(await freshRead(shared, 'f.txt'), 'base\n');
    assert.ok(!warnedAbout(a, 'f.txt'), JSON.stringify(a.logs.filter((r) => r.level === 'WARN')));
    assert.equal(await a.fs.readText(f), 'base\n');
    assert.equal(await freshRead(shared, 'g.txt'), 'g\n');
  });
});

describe('a take-back on a change nobody else wrote', () => {
  // Its change is read once, a snapshot shows what the path holds, the
  // undoing goes out and a snapshot records it: no bookmark is read, as no
  // snapshot of the change was taken since the write.
  test('asks for what it needs, about what a write asks for', async () => {
    const { shared, all: [a] } = await instances(1);
    const f = `${R}/f.txt`;
    await a.fs.writeText(f, 'base\n');
    // Read: the content the take-back puts back is held here.
    assert.equal(await a.fs.readText(f), 'base\n');
    await loseAll(a.key);
    await assert.rejects(a.fs.writeText(f, 'A\n'), takenBack);
    const mark = (await svc.log()).length;
    await heal();
    await settled(a);
    // Those answered: a try the loss met before the heal is left out.
    const calls = (await svc.log()).slice(mark)
      .filter((c) => !c.fault && String(c.metadata.authorization).endsWith(a.key)).map((c) => c.method);
    assert.deepEqual(calls, ['GetChange', 'SnapshotChange', 'GetCommit', 'ListTree', 'ApplyOps', 'SnapshotChange']);
    assert.equal(await freshRead(shared, 'f.txt'), 'base\n');
    await a.fs.writeText(`${R}/g.txt`, 'g\n');
    assert.equal(await a.fs.readText(f), 'base\n');
  });
});

describe('a take-back after another instance closed the change', () => {
  // B's snapshot holds A's write; B's new change goes on top of it.
  async function closedUnder(bookmarked) {
    const { shared, all: [a, b] } = await instances(2);
    const f = `${R}/b.txt`;
    assert.equal(await a.fs.readText(f), 'beta\n');
    await loseAll(a.key);
    await assert.rejects(a.fs.writeText(f, 'A\n'), takenBack);
    await b.fs.writeText(`${R}/g.txt`, 'g\n');
    await b.fs.newChange('tb', null, shared);
    const { changeId: next } = await b.fs.currentChange('tb');
    if (bookmarked) await b.fs.createBookmark('tb', 'next-mark');
    await heal();
    await settled(a);
    const inNext = new VornFileSystem(serviceConfig(svc));
    await inNext.editChange('tb', null, next);
    assert.equal(await inNext.readText(`${R}/g.txt`), 'g\n');
    assert.equal(await freshRead(shared, 'b.txt'), 'beta\n');
    return { a, b, f, inNext };
  }

  test('goes into the change that continues it when a bookmark shows it; the closed change keeps its snapshot', async () => {
    const { a, b, f, inNext } = await closedUnder(true);
    assert.equal(await inNext.readText(f), 'beta\n');
    assert.ok(a.logs.some((r) => r.message === 'a write was taken back in the change that continues its own'
      && /^[k-z]{32}$/.test(r.fields?.change ?? '') && String(r.fields?.write).endsWith('/b.txt')),
    JSON.stringify(a.logs.filter((r) => r.level !== 'DEBUG')));
    // B goes on in its change.
    await b.fs.writeText(`${R}/k.txt`, 'k\n');
    assert.equal(await b.fs.readText(f), 'beta\n');
  });

  test('stays in a continuing change no bookmark shows, and the WARN says so', async () => {
    const { a, f, inNext } = await closedUnder(false);
    assert.equal(await inNext.readText(f), 'A\n');
    assert.ok(a.logs.some((r) => r.level === 'WARN' && /may keep it/.test(r.message)
      && String(r.fields?.write).endsWith('/b.txt')), JSON.stringify(a.logs.filter((r) => r.level === 'WARN')));
  });
});

describe('a take-back that also went into another change', () => {
  test('leaves the next write to this change expecting what this instance saw of it', async () => {
    const { shared, all: [a] } = await instances(1);
    await a.fs.writeText(`${R}/f.txt`, 'base\n');
    // A new change the service made, but this instance did not switch to
    // (its tree could not be read): it continues the shared change.
    for (const method of ['GetCommit', 'ListTree']) {
      await svc.control('POST', '/plan', { method, count: 10, code: 9, message: 'refused by the test' });
    }
    await assert.rejects(a.fs.newChange('tb', null, shared));
    await svc.control('DELETE', '/plan');
    assert.equal((await a.fs.currentChange('tb')).changeId, shared);
    await loseAll(a.key);
    await assert.rejects(a.fs.writeText(`${R}/g.txt`, 'A\n'), takenBack);
    await heal();
    await settled(a);
    // Nobody else wrote: nothing is refused as modified elsewhere.
    await a.fs.writeText(`${R}/h.txt`, 'h\n');
    await a.fs.appendText(`${R}/f.txt`, 'more\n');
    assert.equal(await freshRead(shared, 'h.txt'), 'h\n');
    assert.equal(await freshRead(shared, 'f.txt'), 'base\nmore\n');
    assert.equal(await freshRead(shared, 'g.txt'), null);
  });
});

describe('a lost reply whose ops a snapshot already committed', () => {
  // The reply of the write's ApplyOps is lost (its ops land); the recovery's
  // snapshot commits them; the write's own snapshots are then refused.
  const ops = [
    { name: 'a rewrite', call: (fs) => fs.writeText(`${R}/f.txt`, 'W\n'), file: 'f.txt', after: 'W\n' },
    { name: 'an append', call: (fs) => fs.appendText(`${R}/f.txt`, 'W\n'), file: 'f.txt', after: 'base\nW\n' },
    { name: 'a new file', call: (fs) => fs.writeText(`${R}/n.txt`, 'W\n'), file: 'n.txt', after: 'W\n' },
    { name: 'a removal', call: (fs) => fs.rm(`${R}/f.txt`), file: 'f.txt', after: null },
    { name: 'a move', call: (fs) => fs.mv(`${R}/f.txt`, `${R}/m.txt`), file: 'm.txt', after: 'base\n' },
  ];
  for (const op of ops) {
    test(`${op.name} resolves, and this instance and a fresh one show it`, async () => {
      const { shared, all: [a] } = await instances(1);
      await a.fs.writeText(`${R}/f.txt`, 'base\n');
      await svc.control('POST', '/plan', { method: 'ApplyOps', lose_reply: true });
      await svc.control('POST', '/plan', { method: 'SnapshotChange', skip: 1, count: 3, code: 9, message: 'refused by the test' });
      await op.call(a.fs);
      await svc.control('DELETE', '/plan');
      const here = (await a.fs.exists(`${R}/${op.file}`)) ? await a.fs.readText(`${R}/${op.file}`) : null;
      assert.equal(here, op.after);
      assert.equal(await freshRead(shared, op.file), op.after);
    });
  }
});

describe('a cp -r that fails after its first file', () => {
  test('leaves no copied file, here or at the service', async () => {
    const { shared, all: [a] } = await instances(1);
    for (const name of ['a', 'b', 'c']) await a.fs.writeText(`${R}/src/${name}.txt`, `${name}\n`);
    await a.fs.writeText(`${R}/dst-b.txt`, 'kept\n');
    // The first file's ApplyOps goes through; the next one is refused.
    await svc.control('POST', '/plan', { method: 'ApplyOps', skip: 1, code: 9, message: 'refused by the test' });
    await assert.rejects(a.fs.cp(`${R}/src`, `${R}/dst`, true), /refused by the test/);
    await svc.control('DELETE', '/plan');
    for (const name of ['a', 'b', 'c']) {
      assert.equal(await a.fs.exists(`${R}/dst/${name}.txt`), false, `${name} here`);
      assert.equal(await freshRead(shared, `dst/${name}.txt`), null, `${name} at the service`);
    }
    // Retried, it copies everything.
    await a.fs.cp(`${R}/src`, `${R}/dst`, true);
    for (const name of ['a', 'b', 'c']) assert.equal(await freshRead(shared, `dst/${name}.txt`), `${name}\n`);
  });
});

// The take-back of a copy gives back what the copy changed while the path
// still holds what the copy made of it; a chmod or a rewrite that resolved
// meanwhile, by this instance or another, stays.
describe('a cp -r refused after its first file, with that file changed meanwhile', () => {
  const D = `${R}/dst/a.txt`;
  const cases = [
    { name: 'a chmod by this instance', by: 'a', act: (fs) => fs.chmod(D, 0o755), after: ['S-a\n', 0o755] },
    { name: 'a chmod by another instance', by: 'b', act: (fs) => fs.chmod(D, 0o755), after: ['S-a\n', 0o755] },
    { name: 'a rewrite by this instance', by: 'a', act: (fs) => fs.writeText(D, 'A2\n'), after: ['A2\n', 0o644] },
    { name: 'a rewrite by another instance', by: 'b', act: (fs) => fs.writeText(D, 'B\n'), after: ['B\n', 0o644] },
  ];
  for (const c of cases) {
    test(`${c.name} stays`, async () => {
      const { shared, all: [a, b] } = await instances(2);
      await a.fs.writeText(`${R}/src/a.txt`, 'S-a\n');
      // Another instance's file, whose bytes A reads only for the copy.
      await b.fs.writeText(`${R}/src/b.txt`, 'S-b\n');
      await a.fs.writeText(`${R}/x.txt`, 'x\n');
      assert.equal(await a.fs.readText(`${R}/src/a.txt`), 'S-a\n');
      const planned = async (what) => {
        for (let i = 0; (await svc.control('GET', '/plans')).pending > 0; i += 1) {
          assert.ok(i < 600, what);
          await new Promise((resolve) => setTimeout(resolve, 100));
        }
      };
      // The prefetch of src/b.txt that its listing starts fails (and is not
      // tried again), so that the copy reads it itself.
      await svc.control('POST', '/plan', { method: 'GetBlob', code: 9, message: 'refused by the test' });
      assert.deepEqual(await a.fs.readdir(`${R}/src`), ['a.txt', 'b.txt']);
      await planned('nothing prefetched src/b.txt');
      // The copy's read of src/b.txt is held until the other write resolved,
      // then refused.
      await svc.control('POST', '/plan', { method: 'GetBlob', delay_ms: 600000, code: 9, message: 'refused by the test' });
      const copy = a.fs.cp(`${R}/src`, `${R}/dst`, true).then(() => null, (e) => e);
      await planned('the copy never read src/b.txt');
      assert.equal(await freshRead(shared, 'dst/a.txt'), 'S-a\n');
      // B writes elsewhere first, so that it has seen the change as it stands.
      if (c.by === 'b') await b.fs.writeText(`${R}/g.txt`, 'g\n');
      await c.act((c.by === 'a' ? a : b).fs);
      await svc.control('POST', '/release');
      const e = await copy;
      await svc.control('DELETE', '/plan');
      assert.match(String(e?.message), /refused by the test/);
      assert.deepEqual([await freshRead(shared, 'dst/a.txt'), await freshMode(shared, 'dst/a.txt')], c.after);
      assert.equal(await freshRead(shared, 'dst/b.txt'), null);
      assert.ok(warnedAbout(a, 'dst/a.txt'), JSON.stringify(a.logs.filter((r) => r.level === 'WARN')));
      assert.deepEqual([await a.fs.readText(D), (await a.fs.stat(D)).mode], c.after);
    });
  }
});

// A copy refused because another writer changed its source keeps the
// destination's write lock until its take-back is done: an append or a
// write of the same instance issued meanwhile lands on what the take-back
// left, never on the refused copy's bytes. The take-back is this instance's
// own work: the call builds on it, and makes the file anew where the
// take-back removed it.
describe('an own append or write while a copy that gets refused is in flight', () => {
  const cases = [
    { name: 'an append onto an existing file', before: 'old\n', call: 'appendText', after: 'old\nA+\n' },
    { name: 'an append onto a file the copy makes', before: null, call: 'appendText', after: 'A+\n' },
    { name: 'a write onto an existing file', before: 'old\n', call: 'writeText', after: 'A+\n' },
    { name: 'a write onto a file the copy makes', before: null, call: 'writeText', after: 'A+\n' },
  ];
  for (const c of cases) {
    test(`${c.name}: the copy's bytes are never kept`, async () => {
      const { shared, all: [a, b] } = await instances(2);
      const S = `${R}/d/s.txt`;
      const T = `${R}/d/t.txt`;
      if (c.before !== null) await a.fs.writeText(T, c.before);
      await b.fs.writeText(S, 'S1\n');
      await a.fs.stat(S);
      assert.equal(await a.fs.readText(S), 'S1\n');
      // Another writer changes the source: A's copy reads the old bytes and
      // learns of the change from its own write, so it is refused.
      await b.fs.writeText(S, 'S2\n');
      // The copy's first write is held while the other call is issued.
      await svc.control('POST', '/plan', { method: 'ApplyOps', delay_ms: 600000 });
      const copy = a.fs.cp(S, T).then(() => null, (e) => e);
      for (let i = 0; (await svc.control('GET', '/plans')).pending > 0; i += 1) {
        assert.ok(i < 600, 'the copy never wrote');
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      const call = a.fs[c.call](T, 'A+\n').then(() => null, (e) => e);
      // Time for the call to reach the file's lock (waiting there either way).
      await new Promise((resolve) => setTimeout(resolve, 300));
      await svc.control('POST', '/release');
      const [copied, called] = [await copy, await call];
      assert.match(String(copied?.message), /changed since this instance read it/);
      assert.equal(called, null, String(called?.message));
      assert.equal(await freshRead(shared, 'd/t.txt'), c.after);
      assert.equal(await freshRead(shared, 'd/s.txt'), 'S2\n');
      assert.equal(await a.fs.readText(T), c.after);
    });
  }
});

describe('rejections in the module\'s terms', () => {
  test('a stale write whose change cannot be read again names no operation IDs', async () => {
    const { all: [a, b] } = await instances(2);
    assert.equal(await a.fs.readText(`${R}/b.txt`), 'beta\n');
    await b.fs.writeText(`${R}/g.txt`, 'g\n');
    // A's write is refused as stale; every read of the change is refused.
    await svc.control('POST', '/plan', { method: 'GetChange', count: 20, code: 9, message: 'refused by the test' });
    const e = await a.fs.writeText(`${R}/b.txt`, 'A\n').then(() => null, (err) => err);
    await svc.control('DELETE', '/plan');
    assert.ok(e, 'the write resolved');
    assert.doesNotMatch(e.message, /is at op|expected_last_op_id|internal vorn bug/);
    assert.match(e.message, /b\.txt/);
    assert.match(e.message, /not applied, so it can be retried/);
  });

  test('a new change on a silent service names the change by its ID, not as bytes', async () => {
    const { shared, all: [a] } = await instances(1);
    await svc.control('POST', '/lose', { key: a.key, ...SILENCE });
    const e = await a.fs.newChange('tb', null, shared).then(() => null, (err) => err);
    await heal();
    assert.ok(e, 'the new change resolved');
    assert.doesNotMatch(e.message, /ChangeId\(|\[\d+, \d+/);
    assert.match(e.message, new RegExp(shared));
  });
});

// The take-back of a move puts a path back only while its new path holds
// exactly what the move put there and its old path is free. When another
// writer changed the new path, that stays, and the source is given back
// alone while its old path is free; a WARN record names each path and why.
describe('the take-back of a move after another instance acted on what it made', () => {
  // What the service holds at `paths` (file contents, null when absent).
  async function held(shared, paths) {
    const out = {};
    for (const p of paths) out[p] = await freshRead(shared, p);
    return out;
  }
  // What `inst` shows at `paths`, as held() does.
  async function shown(inst, paths) {
    const out = {};
    for (const p of paths) out[p] = (await inst.fs.exists(`${R}/${p}`)) ? await inst.fs.readText(`${R}/${p}`) : null;
    return out;
  }
  // `d`: the directory the files are in ('' at the root). Each case moves
  // `from` to `to` in A (its replies lost), lets B act, and lists what the
  // service holds once A has settled, and which paths A's WARN names.
  const cases = (d) => [
    { name: 'a rewrite of the new path', from: `${d}f.txt`, to: `${d}m.txt`,
      b: (fs) => fs.writeText(`${R}/${d}m.txt`, 'B\n'),
      after: { [`${d}f.txt`]: 'base\n', [`${d}m.txt`]: 'B\n' }, warned: [`${d}m.txt`, `${d}f.txt`] },
    { name: 'a chmod of the new path', from: `${d}f.txt`, to: `${d}m.txt`,
      b: (fs) => fs.chmod(`${R}/${d}m.txt`, 0o755), mode: [`${d}m.txt`, 0o755],
      after: { [`${d}f.txt`]: 'base\n', [`${d}m.txt`]: 'base\n' }, warned: [`${d}m.txt`, `${d}f.txt`] },
    { name: 'a rewrite of the file the move replaced', from: `${d}f.txt`, to: `${d}g.txt`,
      b: (fs) => fs.writeText(`${R}/${d}g.txt`, 'B\n'),
      after: { [`${d}f.txt`]: 'base\n', [`${d}g.txt`]: 'B\n' }, warned: [`${d}g.txt`, `${d}f.txt`] },
    { name: 'a removal of the new path', from: `${d}f.txt`, to: `${d}m.txt`,
      b: (fs) => fs.rm(`${R}/${d}m.txt`),
      after: { [`${d}f.txt`]: 'base\n', [`${d}m.txt`]: null }, warned: [`${d}m.txt`, `${d}f.txt`] },
    { name: 'a move of the new path', from: `${d}f.txt`, to: `${d}m.txt`,
      b: (fs) => fs.mv(`${R}/${d}m.txt`, `${R}/${d}n.txt`),
      after: { [`${d}f.txt`]: 'base\n', [`${d}m.txt`]: null, [`${d}n.txt`]: 'base\n' }, warned: [`${d}m.txt`, `${d}f.txt`] },
    { name: 'a directory move, a file below rewritten', from: `${d}dir`, to: `${d}dir2`,
      b: (fs) => fs.writeText(`${R}/${d}dir2/a.txt`, 'B\n'),
      after: { [`${d}dir/a.txt`]: 'a\n', [`${d}dir2/a.txt`]: 'B\n', [`${d}dir/b.txt`]: 'b\n', [`${d}dir2/b.txt`]: null },
      warned: [`${d}dir2/a.txt`, `${d}dir/a.txt`] },
    { name: 'a directory move nobody touched', from: `${d}dir`, to: `${d}dir2`, b: null,
      after: { [`${d}dir/a.txt`]: 'a\n', [`${d}dir/b.txt`]: 'b\n', [`${d}dir2/a.txt`]: null }, warned: [] },
    { name: 'a file move nobody touched', from: `${d}f.txt`, to: `${d}g.txt`, b: null,
      after: { [`${d}f.txt`]: 'base\n', [`${d}g.txt`]: 'g\n' }, warned: [] },
  ];
  for (const d of ['', 'p/q/']) {
    for (const c of cases(d)) {
      test(`${c.name}${d ? ', two directories deep' : ''}`, async () => {
        const { shared, all: [a, , c3] } = await instances(3);
        await a.fs.writeText(`${R}/${d}f.txt`, 'base\n');
        await a.fs.writeText(`${R}/${d}g.txt`, 'g\n');
        await a.fs.writeText(`${R}/${d}dir/a.txt`, 'a\n');
        await a.fs.writeText(`${R}/${d}dir/b.txt`, 'b\n');
        // What A reads for its move is read before its replies are lost.
        await a.fs.readdir(d ? `${R}/${d.slice(0, -1)}` : R);
        await a.fs.readdir(`${R}/${d}dir`);
        await a.fs.exists(`${R}/${c.to}`);
        await a.fs.exists(`${R}/${c.from}`);
        // The move's ops land unanswered, and so would its take-back's
        // until the connection heals; A's readings are answered (a reading
        // that the module makes again after a write is no part of the case).
        await svc.control('POST', '/lose', { key: a.key, methods: ['ApplyOps', 'SnapshotChange', 'GetChange'], ...SILENCE });
        await assert.rejects(a.fs.mv(`${R}/${c.from}`, `${R}/${c.to}`), takenBack);
        // A third instance writes elsewhere: its snapshot holds the move.
        await c3.fs.writeText(`${R}/k.txt`, 'k\n');
        // B joins once the move landed, and acts on what it made.
        if (c.b) {
          const b = new VornFileSystem(serviceConfig(svc));
          await b.editChange('tb', null, shared);
          await c.b(b);
        }
        await heal();
        await settled(a);
        await a.fs.writeText(`${R}/h.txt`, 'h\n');
        const paths = Object.keys(c.after);
        assert.deepEqual(await held(shared, paths), c.after);
        if (c.mode) assert.equal(await freshMode(shared, c.mode[0]), c.mode[1]);
        for (const name of ['h', 'k']) assert.equal(await freshRead(shared, `${name}.txt`), `${name}\n`);
        const warns = a.logs.filter((r) => r.level === 'WARN' && /another writer/.test(r.message));
        for (const p of c.warned) assert.ok(warns.some((r) => JSON.stringify(r).includes(`"${p}"`)), `${p}: ${JSON.stringify(warns)}`);
        if (c.warned.length === 0) assert.deepEqual(warns, []);
        // A shows what the service holds.
        assert.deepEqual(await shown(a, paths), c.after);
      });
    }
  }

  test('a move whose request never landed leaves a file another instance made at its new path', async () => {
    const { shared, all: [a, b] } = await instances(2);
    await a.fs.writeText(`${R}/f.txt`, 'base\n');
    assert.equal(await b.fs.exists(`${R}/m.txt`), false);
    await svc.control('POST', '/lose', { key: a.key, methods: ['ApplyOps', 'SnapshotChange', 'GetChange'], drop: true, ...SILENCE });
    await assert.rejects(a.fs.mv(`${R}/f.txt`, `${R}/m.txt`), takenBack);
    await b.fs.writeText(`${R}/m.txt`, 'B\n');
    await heal();
    await settled(a);
    assert.deepEqual(await held(shared, ['f.txt', 'm.txt']), { 'f.txt': 'base\n', 'm.txt': 'B\n' });
  });
});
