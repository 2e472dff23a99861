// The fixture of the refusal tests: one fake service per test file, and a
// repository whose change the instance made with its first write.
import { after, before } from 'node:test';

import { loadVorn } from './load.mjs';
import { serviceConfig, startService } from './service.mjs';

const { VornFileSystem } = loadVorn().vorn;

export let svc;
export function useService() {
  before(async () => {
    svc = await startService();
  });
  after(() => svc?.stop());
}

export const R = '/acme/r';
export const plan = (p) => svc.plan(p);

// A new repository (with metadata `xattrs` by path, as the fixture takes
// them) and an instance whose first write made the change.
export async function fresh(files = {}, xattrs = {}) {
  await svc.reset();
  await svc.fixture({ repo: 'acme/r', files: { 'f.txt': 'X1', 'seed.txt': 'seed', ...files }, xattrs });
  const vfs = new VornFileSystem(serviceConfig(svc));
  await vfs.writeText(`${R}/seed.txt`, 'seed 2');
  return vfs;
}

// What a new instance reads at the change `vfs` writes to (null: no file).
export async function atService(vfs, file) {
  const other = await freshAt(vfs);
  return (await other.exists(`${R}/${file}`)) ? other.readText(`${R}/${file}`) : null;
}

// A new instance at the change `vfs` writes to.
export async function freshAt(vfs) {
  const { changeId } = await vfs.currentChange('r');
  return new VornFileSystem(serviceConfig(svc, { repos: [{ name: 'r', changeId }] }));
}

// Applies what the service holds but no snapshot has recorded yet: a refused
// write left there would show from here on.
export const settle = (vfs) => vfs.writeText(`${R}/seed.txt`, `seed ${Math.random()}`);

export const read = async (vfs, file) => ((await vfs.exists(`${R}/${file}`)) ? vfs.readText(`${R}/${file}`) : null);
