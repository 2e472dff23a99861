// A directory move shows as one step: while `mv` of a directory is in
// flight, calls made one after another see the directory at its old place or
// at its new one, never at both and never at neither. Each round moves the
// directory one way (the next round moves it back) while observer loops run
// these sequences until the move has resolved:
//   readdir(old parent) then readdir(new parent): not in neither;
//   stat(old/f) then stat(new/f): not missing from both;
//   stat(new/f) then stat(old/f): not found at both;
//   readdir(old parent) without the name, then stat(old/f): not found.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { loadVorn } from './load.mjs';
import { serviceConfig, startService } from './service.mjs';

const { VornFileSystem } = loadVorn().vorn;

const ROUNDS = Number(process.env.VORN_MOVE_ROUNDS ?? 240);
// Observer loops running side by side: the calls of each are made one after
// another, those of different loops at once, on the runtime's threads.
const OBSERVERS = Number(process.env.VORN_MOVE_OBSERVERS ?? 2);

const split = (p) => {
  const cut = p.lastIndexOf('/');
  return { parent: p.slice(0, cut), name: p.slice(cut + 1) };
};

// Whether the path exists; any failure other than its absence is a fault.
async function present(vfs, p) {
  try {
    await vfs.stat(p);
    return true;
  } catch (e) {
    if (e.message === `path not found: ${p}`) return false;
    throw e;
  }
}

async function listed(vfs, p) {
  const { parent, name } = split(p);
  return (await vfs.readdir(parent)).includes(name);
}

// Runs the sequences over a move from `from` to `to` until `moving` has
// settled; returns what broke the rule, one line each, and how many
// sequences ran.
async function observe(vfs, from, to, moving) {
  let done = false;
  const ended = moving.finally(() => {
    done = true;
  });
  const faults = [];
  let runs = 0;
  while (!done) {
    runs += 1;
    const atOld = await listed(vfs, from);
    const atNew = await listed(vfs, to);
    if (!atOld && !atNew) faults.push(`readdir: ${from} and ${to} both unlisted`);
    if (!(await present(vfs, `${from}/f`)) && !(await present(vfs, `${to}/f`)))
      faults.push(`stat: ${from}/f not found, then ${to}/f not found`);
    if ((await present(vfs, `${to}/f`)) && (await present(vfs, `${from}/f`)))
      faults.push(`stat: ${to}/f found, then ${from}/f found`);
    if (!(await listed(vfs, from)) && (await present(vfs, `${from}/f`)))
      faults.push(`readdir of ${split(from).parent} without ${split(from).name}, then ${from}/f found`);
  }
  await ended;
  return { faults, runs };
}

const shapes = [
  { name: 'to another parent', a: 'left/d', b: 'right/d' },
  { name: 'within its parent', a: 'same/d', b: 'same/e' },
];

// In a session the moves go to the session's document, which lookups and
// listings of names not yet seen read at once.
const modes = [
  { name: '', session: false },
  { name: ', in a session', session: true },
];

for (const mode of modes) for (const shape of shapes) test(`a directory move is seen at one place or the other: ${shape.name}${mode.name}`, async () => {
  const svc = await startService();
  try {
    const repo = 'moves';
    const seeded = await svc.fixture({
      repo: `acme/${repo}`,
      files: { 'a.txt': 'a\n' },
      changes: { live: { from: 'main', files: {} } },
    });
    const vfs = new VornFileSystem(serviceConfig(svc));
    if (mode.session) await vfs.editChange(repo, null, seeded.changes.live.reverseHex, true);
    const root = `/acme/${repo}`;
    const a = `${root}/${shape.a}`;
    const b = `${root}/${shape.b}`;
    await vfs.writeText(`${a}/f`, 'f\n');
    await vfs.writeText(`${a}/sub/g`, 'g\n');
    await vfs.writeText(`${split(b).parent}/keep`, 'keep\n');
    const faults = [];
    let runs = 0;
    for (let round = 0; round < ROUNDS; round++) {
      const [from, to] = round % 2 === 0 ? [a, b] : [b, a];
      // Both ends read before the move, as a caller that just looked would.
      assert.equal(await present(vfs, `${from}/f`), true);
      assert.equal(await present(vfs, `${to}/f`), false);
      const moving = vfs.mv(from, to);
      const loops = await Promise.all(Array.from({ length: OBSERVERS }, () => observe(vfs, from, to, moving)));
      for (const seen of loops) {
        runs += seen.runs;
        faults.push(...seen.faults.map((f) => `round ${round}: ${f}`));
      }
      assert.equal(await present(vfs, `${to}/f`), true);
      assert.equal(await vfs.readText(`${to}/sub/g`), 'g\n');
    }
    assert.ok(runs >= ROUNDS, `the observer ran ${runs} sequences in ${ROUNDS} rounds`);
    assert.deepEqual(faults, []);
  } finally {
    await svc.stop();
  }
});
