// Names above the repositories: the root's names are the organisations and
// an organisation's are its repositories' roots. A move, copy, removal,
// link or directory there is the caller's mistake: it rejects naming the
// path, before anything changes, links on the way followed.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { loadVorn } from './load.mjs';
import { serviceConfig, startService } from './service.mjs';

const { VornFileSystem } = loadVorn().vorn;

let svc;
before(async () => {
  svc = await startService();
  await svc.fixture({ repo: 'acme/site', files: { 'src/a.txt': 'a\n', up: { symlink: '..' } } });
  await svc.fixture({ repo: 'acme/web', files: { 'index.html': '<p>\n' } });
});
after(() => svc?.stop());

const refused = (verb, path) => `invalid argument: cannot ${verb} ${path}: only names inside a repository can change`;

// What the instance and a new one see of the tree, and the writes sent.
async function state(vfs) {
  const fresh = new VornFileSystem(serviceConfig(svc));
  const view = async (fs) => ({
    root: (await fs.readdir('/')).sort(),
    acme: (await fs.readdir('/acme')).sort(),
    site: (await fs.readdir('/acme/site')).sort(),
    src: (await fs.readdir('/acme/site/src')).sort(),
    web: (await fs.readdir('/acme/web')).sort(),
  });
  const writes = (await svc.log()).filter((r) => !/^(Get|List|Resolve)/.test(r.method)).map((r) => r.method);
  return { here: await view(vfs), fresh: await view(fresh), writes };
}

test('every tree method refuses, naming the path, at the root, an organisation and a repository root', async () => {
  const vfs = new VornFileSystem(serviceConfig(svc));
  const was = await state(vfs);
  const cases = [
    // A repository root or an organisation moved, or a name moved to either level.
    [() => vfs.mv('/acme/site', '/acme/site2'), refused('move', '/acme/site')],
    [() => vfs.mv('/acme/site', '/acme/site/src/site'), refused('move', '/acme/site')],
    [() => vfs.mv('/acme', '/acme2'), refused('move', '/acme')],
    [() => vfs.mv('/acme/web', '/acme/site/web'), refused('move', '/acme/web')],
    [() => vfs.mv('/acme/site/src', '/acme/src'), refused('move to', '/acme/src')],
    [() => vfs.mv('/acme/site/src', '/acme/web'), refused('move to', '/acme/web')],
    [() => vfs.mv('/acme/site/src', '/src'), refused('move to', '/src')],
    [() => vfs.mv('/acme/site/src/a.txt', '/acme/site/up/a.txt'), refused('move to', '/acme/site/up/a.txt')],
    // Copies land nowhere above a repository, files or trees.
    [() => vfs.cp('/acme/site/src', '/acme/src', true), refused('create', '/acme/src')],
    [() => vfs.cp('/acme/site', '/acme/site3', true), refused('create', '/acme/site3')],
    [() => vfs.cp('/acme/site/src/a.txt', '/acme/a.txt'), refused('create', '/acme/a.txt')],
    [() => vfs.cp('/acme/site/src/a.txt', '/a.txt'), refused('create', '/a.txt')],
    [() => vfs.cp('/acme/site/src/a.txt', '/acme/site/up/a.txt'), refused('create', '/acme/site/up/a.txt')],
    // Links and directories likewise.
    [() => vfs.symlink('site', '/acme/l'), refused('create', '/acme/l')],
    [() => vfs.symlink('acme', '/l'), refused('create', '/l')],
    [() => vfs.symlink('web', '/acme/site/up/l'), refused('create', '/acme/site/up/l')],
    [() => vfs.mkdir('/acme/blog'), refused('create', '/acme/blog')],
    // Below a name that is no repository, the missing directory is that repository.
    [() => vfs.mkdir('/acme/blog/posts', true), "repo 'acme/blog' not found"],
    [() => vfs.mkdir('/newco'), refused('create', '/newco')],
    [() => vfs.mkdir('/newco/site', true), refused('create', '/newco')],
    [() => vfs.mkdir('/acme/site/up/blog'), refused('create', '/acme/site/up/blog')],
    [() => vfs.writeText('/acme/notes.txt', 'x'), refused('create', '/acme/notes.txt')],
    // Removals name what they will not remove.
    [() => vfs.rm('/acme/site', true), 'invalid argument: cannot remove a repository root'],
    [() => vfs.rm('/acme/site/up/site', true, true), 'invalid argument: cannot remove a repository root'],
    [() => vfs.rm('/acme', true), 'invalid argument: cannot remove an organisation'],
    [() => vfs.rm('/', true), 'invalid argument: cannot remove the root directory'],
    [() => vfs.rm('/acme/site'), 'path is a directory: /acme/site'],
  ];
  const wrong = [];
  for (const [call, message] of cases) {
    const got = await call().then(() => 'resolved', (e) => `${e.code}: ${e.message}`);
    if (got !== `GenericFailure: ${message}`) wrong.push(`${call}\n  got      ${got}\n  expected ${message}`);
  }
  assert.deepEqual(wrong, []);
  assert.deepEqual(await state(vfs), was);
  // The same names inside the repository change as asked.
  await vfs.mv('/acme/site/src', '/acme/site/lib');
  await vfs.mkdir('/acme/site/blog');
  assert.deepEqual((await vfs.readdir('/acme/site')).sort(), ['blog', 'lib', 'up']);
});
