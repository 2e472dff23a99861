// A copy onto its own source and chmod with any 32-bit mode: a file copied
// onto itself is read whole and rewritten as it was, a directory onto itself
// is refused as an existing destination; chmod takes Node's whole st_mode
// (file-type bits included) and any execute bit makes a file executable.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { loadVorn } from './load.mjs';
import { serviceConfig, startService } from './service.mjs';

const { VornFileSystem } = loadVorn().vorn;
const R = '/acme/self';

let svc;
let vfs;
before(async () => {
  svc = await startService();
  await svc.fixture({
    repo: 'acme/self',
    files: {
      'a.txt': 'alpha\n',
      'run.sh': { text: '#!/bin/sh\n', executable: true },
      'd/x.txt': 'x\n',
      'd/e/y.txt': 'y\n',
      'to-a': { symlink: 'a.txt' },
    },
  });
  vfs = new VornFileSystem(serviceConfig(svc));
});
after(() => svc?.stop());

// Names, kinds, contents and execute bits below `dir`, as `fsys` shows them.
async function tree(fsys, dir) {
  const out = {};
  for (const e of await fsys.readdirWithFileTypes(dir)) {
    const p = `${dir}/${e.name}`;
    if (e.isDirectory) Object.assign(out, { [p]: 'dir' }, await tree(fsys, p));
    else if (e.isSymbolicLink) out[p] = `link ${await fsys.readlink(p)}`;
    else out[p] = `${(await fsys.stat(p)).mode.toString(8)} ${await fsys.readText(p)}`;
  }
  return out;
}

// What a new instance at this instance's current change reads.
async function stored() {
  const other = new VornFileSystem(serviceConfig(svc));
  await other.editChange('self', null, (await vfs.currentChange('self')).changeId);
  return tree(other, R);
}

test('a file copied onto itself resolves and stays as it was; a directory onto itself is refused', async () => {
  const before = await tree(vfs, R);
  for (const [from, to] of [['a.txt', 'a.txt'], ['run.sh', 'run.sh'], ['to-a', 'a.txt'], ['a.txt', 'to-a']]) {
    await vfs.cp(`${R}/${from}`, `${R}/${to}`);
    assert.deepEqual(await tree(vfs, R), before, `${from} onto ${to}`);
  }
  for (const recursive of [true, false]) {
    // Without recursive the source is refused first, as for any directory.
    const message = recursive ? `path already exists: ${R}/d` : `path is a directory: ${R}/d`;
    await assert.rejects(vfs.cp(`${R}/d`, `${R}/d`, recursive), { code: 'GenericFailure', message });
  }
  assert.deepEqual(await tree(vfs, R), before);
  assert.deepEqual(await stored(), before);
});

test('chmod takes a whole st_mode and any execute bit', async () => {
  // Node's own modes of a regular file, file-type bits included.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-modes-'));
  const local = path.join(dir, 'f');
  fs.writeFileSync(local, '');
  const nodeMode = (perm) => {
    fs.chmodSync(local, perm);
    return fs.statSync(local).mode;
  };
  const cases = [
    [nodeMode(0o755), 0o755], [nodeMode(0o644), 0o644], [0o100755, 0o755], [0o100600, 0o644],
    [0o070, 0o755], [0o001, 0o755], [0o010, 0o755], [0o666, 0o644], [0o4644, 0o644], [2 ** 32 - 1, 0o755],
  ];
  fs.rmSync(dir, { recursive: true });
  assert.equal(cases[0][0], 0o100755);
  for (const [mode, want] of cases) {
    await vfs.chmod(`${R}/a.txt`, mode);
    assert.equal((await vfs.stat(`${R}/a.txt`)).mode, want, `mode 0o${mode.toString(8)}`);
    assert.equal((await stored())[`${R}/a.txt`], `${want.toString(8)} alpha\n`, `stored after 0o${mode.toString(8)}`);
  }
});

test('a mode that is not an integer from 0 to 2^32 - 1 rejects, changing nothing', async () => {
  const before = await tree(vfs, R);
  for (const [bad, shown] of [[-1, '-1'], [1.5, '1.5'], [NaN, 'NaN'], [2 ** 32, '4294967296'], [-Infinity, '-inf']]) {
    await assert.rejects(vfs.chmod(`${R}/run.sh`, bad),
      { code: 'InvalidArg', message: `mode must be an integer from 0 to 4294967295, got ${shown}` }, String(bad));
  }
  assert.deepEqual(await tree(vfs, R), before);
});
