'use strict';
// A short tour of the module: mounts a repository, lists and reads files,
// writes and appends, makes a directory tree, renames and removes, creates
// a change and a bookmark, reads metadata, and ends with a short multiplayer
// exchange (examples/multiplayer.js).
//
// Without configuration it starts the fake service from test/fake-service
// on loopback, seeded with the small sample repository below, and stops it
// at the end. Against a real service set VORN_API_BASE_URL, VORN_VCS_URL and
// VORN_API_KEY, and name the repository with VORN_ORG and VORN_REPO; the
// demo then writes into that repository's current change.
const path = require('node:path');

const { VornFileSystem } = require('..');
const { multiplayerExchange } = require('./multiplayer');

const SAMPLE = {
  repo: 'demo/notes',
  message: 'start the notes\n',
  files: {
    'README.md': '# Notes\n\nA small repository for the demo.\n',
    'src/hello.js': "console.log('hello');\n",
    'docs/guide.md': '# Guide\n\nRead the notes, then write some.\n',
  },
  xattrs: { 'README.md': { 'user.owner': 'demo team' } },
};

// The service to mount: the configured one, or the fake one started here.
async function connect() {
  const env = process.env;
  if (env.VORN_API_BASE_URL) {
    const missing = ['VORN_VCS_URL', 'VORN_API_KEY', 'VORN_ORG', 'VORN_REPO'].filter((k) => !env[k]);
    if (missing.length) throw new Error(`set ${missing.join(', ')} as well as VORN_API_BASE_URL`);
    return {
      where: `the service at ${env.VORN_API_BASE_URL}`,
      org: env.VORN_ORG,
      repo: env.VORN_REPO,
      config: { org: env.VORN_ORG, apiKey: env.VORN_API_KEY, repos: [], apiBaseUrl: env.VORN_API_BASE_URL, vcsUrl: env.VORN_VCS_URL },
      stop: async () => {},
    };
  }
  const { startService, serviceConfig } = await import(path.join(__dirname, '..', 'test', 'napi', 'service.mjs'));
  const svc = await startService();
  try {
    await svc.fixture(SAMPLE);
  } catch (e) {
    await svc.stop();
    throw e;
  }
  const [org, repo] = SAMPLE.repo.split('/');
  return {
    where: 'the fake service on 127.0.0.1',
    org,
    repo,
    config: { ...serviceConfig(svc), org, apiKey: 'demo-key' },
    stop: () => svc.stop(),
  };
}

const say = (...words) => console.log(...words);
const listing = (entries) => entries.map((d) => (d.isDirectory ? `${d.name}/` : d.isSymbolicLink ? `${d.name}@` : d.name))
  .sort().join('  ');

async function tour(fs, org, repo) {
  const root = `/${org}/${repo}`;
  const at = (rel) => `${root}/${rel}`;

  say(`ls ${root}:  ${listing(await fs.readdirWithFileTypes(root))}`);
  const readme = await fs.readText(at('README.md'));
  say(`read README.md: ${JSON.stringify(readme.split('\n')[0])} (${readme.length} bytes)`);

  await fs.writeText(at('notes/today.md'), '# Today\n');
  await fs.appendText(at('notes/today.md'), '- tried the demo\n');
  say(`wrote and appended notes/today.md: ${JSON.stringify(await fs.readText(at('notes/today.md')))}`);

  await fs.mkdir(at('build/out/logs'), true);
  await fs.writeBytes(at('build/out/logs/run.log'), Buffer.from('ok\n'));
  say(`mkdir -p build/out/logs:  build/ holds ${(await fs.readdir(at('build'))).join(', ')}`);

  await fs.mv(at('notes/today.md'), at('notes/done.md'));
  await fs.rm(at('build'), true);
  say(`mv notes/today.md notes/done.md; rm -r build:  notes/ holds ${(await fs.readdir(at('notes'))).join(', ')}, `
    + `build ${(await fs.exists(at('build'))) ? 'still there' : 'gone'}`);

  const head = await fs.currentChange(repo);
  say(`current change: ${head.changeId} at commit ${head.commitOid.slice(0, 12)}`);
  await fs.createBookmark(repo, 'demo-mark');
  say(`bookmarks: ${(await fs.listBookmarks(repo)).sort().join(', ')}`);
  const made = await fs.newChange(repo, 'demo-mark', undefined, 'demo: next step');
  say(`new change on demo-mark: ${made.changeOid}`);
  say(`changes: ${(await fs.listChanges(repo, 5)).length} listed, newest ${(await fs.listChanges(repo, 1))[0].changeId}`);

  await fs.setMetadata(at('README.md'), { 'user.reviewed': 'yes' });
  const meta = await fs.getMetadata(at('README.md'));
  say(`metadata of README.md: ${Object.entries(meta).sort().map(([k, v]) => `${k}=${v}`).join(', ')}`);
}

async function main() {
  const service = await connect();
  say(`mounting ${service.org}/${service.repo} from ${service.where}`);
  try {
    const fs = new VornFileSystem(service.config);
    await tour(fs, service.org, service.repo);
    await multiplayerExchange(service.config, service.repo, say);
  } finally {
    await service.stop();
  }
  say('done');
}

main().catch((e) => {
  console.error(`demo failed: ${e.message}${e.code ? ` (${e.code})` : ''}`);
  process.exitCode = 1;
});
