// Reads racing switches: readers walk deep paths (readdir, stat, readText)
// while another task moves the repository between changes with different
// trees, in and out of a multiplayer session, and makes new changes. A read
// of a path both changes hold gives what one of them holds; no read fails
// in the service's words (a listing of a tree the service does not know).
// Single switches out of a session, or whose join fails, leave reads
// showing the change the head names.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { rng } from '../seeded.mjs';
import { loadVorn } from './load.mjs';
import { serviceConfig, startService } from './service.mjs';

const { VornFileSystem } = loadVorn().vorn;

const seed = Number(process.env.VORN_SWITCH_SEED ?? Date.now() % 1_000_000);
const ROUNDS = Number(process.env.VORN_SWITCH_ROUNDS ?? 40);
const DEEP = 'd1/d2/d3/d4';

let svc;
let ids;
before(async () => {
  svc = await startService();
  const seeded = await svc.fixture({
    repo: 'acme/sw',
    files: { [`${DEEP}/f.txt`]: 'main\n', 'top.txt': 'top\n' },
    changes: {
      one: { from: 'main', files: { [`${DEEP}/f.txt`]: 'one\n', [`${DEEP}/only-one.txt`]: '1\n' } },
      two: { from: 'main', files: { [`${DEEP}/f.txt`]: 'two\n', 'd1/d2/two.txt': '2\n' } },
    },
  });
  ids = { one: seeded.changes.one.reverseHex, two: seeded.changes.two.reverseHex };
});
after(() => svc?.stop());

const SERVICE_WORDS = /list_tree on|tree not found|not found: [0-9a-f]{40}|get_blob on|internal vorn bug/;

test(`reads racing switches read one tree or the other, seed ${seed}`, { timeout: 600_000 }, async (t) => {
  const r = rng(seed);
  const vfs = new VornFileSystem(serviceConfig(svc));
  const root = '/acme/sw';
  const failures = [];
  let reads = 0;
  let switches = 0;
  for (let round = 0; round < ROUNDS; round++) {
    let switching = true;
    const readers = Array.from({ length: 6 }, async () => {
      while (switching) {
        reads += 1;
        const op = r.int(4);
        try {
          if (op === 0) {
            const names = await vfs.readdir(`${root}/${DEEP}`);
            if (!names.includes('f.txt')) failures.push(`readdir lists ${JSON.stringify(names)}`);
          } else if (op === 1) {
            const st = await vfs.stat(`${root}/${DEEP}/f.txt`);
            if (!st.isFile) failures.push('stat: not a file');
          } else if (op === 2) {
            const text = await vfs.readText(`${root}/${DEEP}/f.txt`);
            if (!['main\n', 'one\n', 'two\n'].includes(text)) failures.push(`read ${JSON.stringify(text)}`);
          } else {
            await vfs.readdir(`${root}/d1/d2`);
          }
        } catch (err) {
          failures.push(`${['readdir', 'stat', 'readText', 'readdir d2'][op]}: ${err.message}`);
        }
      }
    });
    const plan = Array.from({ length: 1 + r.int(3) }, () => r.int(5));
    for (const step of plan) {
      switches += 1;
      try {
        if (step === 0) await vfs.editChange('sw', null, ids.one, false);
        else if (step === 1) await vfs.editChange('sw', null, ids.two, false);
        else if (step === 2) await vfs.editChange('sw', null, r.pick([ids.one, ids.two]), true);
        else if (step === 3) await vfs.newChange('sw', null, r.pick([ids.one, ids.two]));
        else await vfs.editChange('sw', 'main', null, r.int(2) === 0);
      } catch (err) {
        failures.push(`switch ${step}: ${err.message}`);
      }
    }
    switching = false;
    await Promise.all(readers);
  }
  t.diagnostic(`${ROUNDS} rounds, ${switches} switches, ${reads} reads, ${failures.length} failed`);
  // Each kind of failure once, with how often it came.
  const kinds = new Map();
  for (const f of failures) {
    const kind = f.replace(/[0-9a-f]{40}/g, 'OID').replace(/\d+/g, 'N');
    kinds.set(kind, (kinds.get(kind) ?? 0) + 1);
  }
  const words = [...kinds].filter(([k]) => SERVICE_WORDS.test(k));
  assert.deepEqual(words, [], `seed ${seed}: in the service's words`);
  assert.deepEqual([...kinds], [], `seed ${seed}`);
});

const restFault = (body) => fetch(`http://127.0.0.1:${svc.rest_port}/control/fault`, { method: 'POST', body: JSON.stringify(body) });

// Switches that leave a session, or fail to join one, one at a time: the
// files read afterwards are the change the head names.
test('after a switch out of a session or a failed join, reads show the change the head names', async () => {
  const refuseSession = () => restFault({
    route: 'create_mp_session', status: 403, body: { error: { code: 'forbidden', message: 'no sessions' } },
  });
  const cases = [
    { name: 'a new change made in a session', session: true, to: (vfs) => vfs.newChange('sw', null, ids.two) },
    { name: 'a join refused, from a session', session: true, to: async (vfs) => {
      await refuseSession();
      await assert.rejects(vfs.editChange('sw', null, ids.two, true), /no sessions|403|forbidden/i);
    } },
    { name: 'a join refused, from a plain change', session: false, to: async (vfs) => {
      await refuseSession();
      await assert.rejects(vfs.editChange('sw', null, ids.two, true), /no sessions|403|forbidden/i);
    } },
  ];
  for (const c of cases) {
    const vfs = new VornFileSystem(serviceConfig(svc));
    await vfs.editChange('sw', null, ids.one, c.session);
    // Resolved before the switch: these directories' trees are the first change's.
    assert.equal(await vfs.readText(`/acme/sw/${DEEP}/f.txt`), 'one\n', c.name);
    assert.ok((await vfs.readdir(`/acme/sw/${DEEP}`)).includes('only-one.txt'), c.name);
    await c.to(vfs);
    assert.equal(await vfs.readText(`/acme/sw/${DEEP}/f.txt`), 'two\n', c.name);
    assert.deepEqual((await vfs.readdir(`/acme/sw/${DEEP}`)).sort(), ['f.txt'], c.name);
    assert.equal(await vfs.readText('/acme/sw/d1/d2/two.txt'), '2\n', c.name);
  }
});
