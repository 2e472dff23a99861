// Two and three instances editing one change with no fault at all: once the
// change has moved on under another instance's work, an instance reads that
// work, and builds on it, at the repository's root and two directories
// deep. A resolved write is never lost to a later append or copy based on
// what was there before it; an operation that read what another instance
// changed since refuses as modified elsewhere, and a retry works on the new
// content.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { loadVorn } from './load.mjs';
import { serviceConfig, startService } from './service.mjs';

const { VornFileSystem } = loadVorn().vorn;

let svc;
before(async () => {
  svc = await startService();
});
after(() => svc?.stop());

const R = '/acme/co';
const ELSEWHERE = /the change was modified elsewhere/;

// A fresh repository whose change holds f.txt at the root and two
// directories deep, and `n` instances on that change that have read both.
async function instances(n) {
  await svc.reset();
  const seeded = await svc.fixture({
    repo: 'acme/co',
    files: { 'f.txt': 'old\n', 'g.txt': 'g\n', 'd/e/f.txt': 'old\n', 'd/e/g.txt': 'g\n', 'd/h.txt': 'h\n' },
    changes: { shared: { from: 'main', files: { 'b.txt': 'beta\n' } } },
  });
  const shared = seeded.changes.shared.reverseHex;
  const all = [];
  for (let i = 0; i < n; i += 1) {
    const fs = new VornFileSystem(serviceConfig(svc));
    await fs.editChange('co', null, shared);
    for (const f of ['f.txt', 'g.txt', 'd/e/f.txt', 'd/e/g.txt', 'd/h.txt']) assert.equal((await fs.readText(`${R}/${f}`)).length > 0, true);
    all.push(fs);
  }
  const fresh = async (file) => {
    const fs = new VornFileSystem(serviceConfig(svc));
    await fs.editChange('co', null, shared);
    return (await fs.exists(`${R}/${file}`)) ? fs.readText(`${R}/${file}`) : null;
  };
  return { all, fresh };
}

const depths = [{ name: 'at the root', dir: '' }, { name: 'two directories deep', dir: 'd/e/' }];

for (const { name, dir } of depths) {
  const P = `${R}/${dir}f.txt`;
  const file = `${dir}f.txt`;
  // Another file B writes first: its write goes on top of A's, as A's
  // path is untouched by it.
  const other = `${R}/o/other.txt`;

  describe(`after B's own write went on top of A's, ${name}`, () => {
    test('B\'s append keeps A\'s write, once', async () => {
      const { all: [a, b], fresh } = await instances(2);
      await a.writeText(P, 'A-NEW\n');
      await b.writeText(other, 'b\n');
      await b.appendText(P, 'B+\n');
      assert.equal(await fresh(file), 'A-NEW\nB+\n');
      assert.equal(await b.readText(P), 'A-NEW\nB+\n');
    });

    test('A\'s append then B\'s append: both bytes, once each', async () => {
      const { all: [a, b], fresh } = await instances(2);
      await a.appendText(P, 'A+\n');
      await b.writeText(other, 'b\n');
      await b.appendText(P, 'B+\n');
      assert.equal(await fresh(file), 'old\nA+\nB+\n');
    });

    test('B\'s read and copy see A\'s content', async () => {
      const { all: [a, b], fresh } = await instances(2);
      await a.writeText(P, 'A-NEW\n');
      await b.writeText(other, 'b\n');
      assert.equal(await b.readText(P), 'A-NEW\n');
      await b.cp(P, `${R}/${dir}c.txt`);
      assert.equal(await fresh(`${dir}c.txt`), 'A-NEW\n');
      assert.equal(await b.readText(`${R}/${dir}c.txt`), 'A-NEW\n');
    });

    test('after A removed the file, B writes and appends it as a fresh instance would', async () => {
      const { all: [a, b], fresh } = await instances(2);
      await a.rm(P);
      await b.writeText(other, 'b\n');
      assert.equal(await b.exists(P), false);
      await b.appendText(P, 'B+\n');
      assert.equal(await fresh(file), 'B+\n');
      // A sees B's file once its own write went on top of B's.
      await a.writeText(`${R}/${dir}a.txt`, 'a\n');
      await a.rm(P);
      await b.writeText(other, 'b2\n');
      await b.writeText(P, 'B-NEW\n');
      assert.equal(await fresh(file), 'B-NEW\n');
      await a.writeText(`${R}/${dir}a.txt`, 'a2\n');
      assert.equal(await a.readText(P), 'B-NEW\n');
    });

    test('a directory A removed and made again with other files is read anew', async () => {
      const { all: [a, b], fresh } = await instances(2);
      const top = dir === '' ? 'd' : dir.replace(/\/$/, '');
      await a.rm(`${R}/${top}`, true);
      await a.writeText(`${R}/${top}/z.txt`, 'z\n');
      await b.writeText(`${R}/g.txt`, 'b\n');
      assert.deepEqual((await b.readdir(`${R}/${top}`)).sort(), ['z.txt']);
      assert.equal(await fresh(`${top}/z.txt`), 'z\n');
    });
  });

  describe(`a read-before-write on a view A changed since, ${name}`, () => {
    // B has not written since A did: its operation is refused, and a retry
    // works on A's content.
    const cases = [
      { op: 'append', run: (b) => b.appendText(P, 'B+\n'), want: { [file]: 'A-NEW\nB+\n' } },
      { op: 'copy', run: (b) => b.cp(P, `${R}/${dir}c.txt`), want: { [`${dir}c.txt`]: 'A-NEW\n', [file]: 'A-NEW\n' } },
      { op: 'chmod', run: (b) => b.chmod(P, 0o755), want: { [file]: 'A-NEW\n' } },
      { op: 'move', run: (b) => b.mv(P, `${R}/${dir}m.txt`), want: { [`${dir}m.txt`]: 'A-NEW\n', [file]: null } },
    ];
    for (const c of cases) {
      test(`${c.op}: refused as modified elsewhere or built on A's content, never on the old one`, async () => {
        const { all: [a, b], fresh } = await instances(2);
        await a.writeText(P, 'A-NEW\n');
        let refused = 0;
        for (let i = 0; ; i += 1) {
          try {
            await c.run(b);
            break;
          } catch (e) {
            assert.match(e.message, ELSEWHERE);
            assert.ok(e.message.includes(file), e.message);
            refused += 1;
            assert.ok(i < 2, `refused again: ${e.message}`);
          }
        }
        assert.equal(refused, 1);
        for (const [f, want] of Object.entries(c.want)) {
          assert.equal(await fresh(f), want, f);
          assert.equal(await b.exists(`${R}/${f}`) ? await b.readText(`${R}/${f}`) : null, want, `${f} as B reads it`);
        }
      });
    }
  });

  test(`three instances: each one's append is stored once, ${name}`, async () => {
    const { all, fresh } = await instances(3);
    let want = 'old\n';
    for (let round = 0; round < 3; round += 1) {
      for (const [i, fs] of all.entries()) {
        const bytes = `${i}.${round}\n`;
        for (let tries = 0; ; tries += 1) {
          try {
            await fs.appendText(P, bytes);
            break;
          } catch (e) {
            assert.match(e.message, ELSEWHERE);
            assert.ok(tries < 2, e.message);
          }
        }
        want += bytes;
      }
    }
    assert.equal(await fresh(file), want);
    // Each reads the others' appends once a write of its own went on top of them.
    for (const [i, fs] of all.entries()) {
      await fs.writeText(`${R}/${dir}own${i}.txt`, 'x\n');
      assert.equal(await fs.readText(P), want);
    }
  });
}

describe('a write of a path another instance removed', () => {
  test('says "path not found" when the service does', async () => {
    const { all: [a, b] } = await instances(2);
    // B's counter caught up by a refusal it could not read past: the write
    // reaches the service, which no longer holds the path.
    await a.rm(`${R}/d/e/f.txt`);
    let last;
    for (let i = 0; i < 3; i += 1) {
      try {
        await b.appendText(`${R}/d/e/f.txt`, 'B+\n');
        last = null;
        break;
      } catch (e) {
        last = e.message;
        assert.doesNotMatch(e.message, /Some requested entity was not found/);
      }
    }
    assert.equal(last, null, `never went through: ${last}`);
    assert.equal(await b.readText(`${R}/d/e/f.txt`), 'B+\n');
  });
});
