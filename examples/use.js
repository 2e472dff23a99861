'use strict';
// The example of the README's "Use" section, runnable: `node examples/use.js`.
// Without configuration it starts the fake service from test/fake-service on
// loopback with a small repository "acme/site"; against a real service set
// VORN_API_BASE_URL, VORN_VCS_URL, VORN_API_KEY, VORN_ORG and VORN_REPO (the
// example writes into that repository's current change and creates the
// bookmark "use-example").
const nodeFs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

// --- from the README ---
const { VornFileSystem, RwMode } = require('..'); // require('vorn') from another package

async function example({ org, apiKey, apiBaseUrl, vcsUrl }, repo, cacheDir, waitMs = 20_000) {
  const vfs = new VornFileSystem({
    org,                                      // the organisation to mount (required)
    apiKey,                                   // (required)
    repos: [{ name: repo, bookmark: 'main' }], // starting revisions (required, may be [])
    mountedRepos: [repo],                     // default: every repository of org
    mode: RwMode.Rw,                          // 'rw' (default) or 'ro'
    apiBaseUrl,                               // REST API, a trailing /v1 is dropped
    vcsUrl,                                   // VCS endpoint (gRPC)
    cache: { diskCache: { path: cacheDir, maxSizeBytes: 256 * 1024 * 1024 } },
    telemetry: { logLevel: 'warn' },          // level of the records onLog gets
  }, (record) => { if (record.level === 'ERROR') console.error(record.message); });

  // Paths are absolute: /<org>/<repo>/<path in the repository>.
  const root = `/${org}/${repo}`;
  console.log('ls:', (await vfs.readdir(root)).sort().join(' '));
  const readme = await vfs.readText(`${root}/README.md`);
  const st = await vfs.stat(`${root}/README.md`);
  console.log('README.md:', JSON.stringify(readme.split('\n')[0]), st.size, 'bytes, file:', st.isFile);

  // A write resolves once its bytes are stored in the repository's current change
  // (a write to an ignored name stays local; see "Ignored names").
  await vfs.mkdir(`${root}/notes/2024`, true);
  await vfs.writeText(`${root}/notes/2024/today.md`, '# Today\n');
  await vfs.appendBytes(`${root}/notes/2024/today.md`, Buffer.from('- read the README\n'));
  console.log('today.md:', JSON.stringify(await vfs.readText(`${root}/notes/2024/today.md`)));
  const entries = await vfs.readdirWithFileTypes(`${root}/notes`);
  console.log('notes/:', entries.map((d) => `${d.name}${d.isDirectory ? '/' : ''}`).join(' '));

  // Failures reject with an Error carrying `code` and `message`.
  try {
    await vfs.readText(`${root}/missing.md`);
  } catch (e) {
    const notFound = e.message.startsWith('path not found: ');
    console.log('missing.md:', e.code, JSON.stringify(e.message), 'not found:', notFound);
  }

  // Changes and bookmarks.
  const { changeId, commitOid } = await vfs.currentChange(repo);
  console.log('current change:', changeId, 'at commit', commitOid.slice(0, 12));
  await vfs.createBookmark(repo, 'use-example');
  const { changeOid } = await vfs.newChange(repo, 'use-example', null, 'example: next step');
  console.log('new change:', changeOid, 'bookmarks:', (await vfs.listBookmarks(repo)).sort().join(' '));
  const recent = await vfs.listChanges(repo, 2);
  console.log('latest changes:', recent.map((c) => c.changeId).join(' '));

  // Multiplayer: two file systems join one change and see each other's writes.
  const other = new VornFileSystem({ org, apiKey, repos: [], apiBaseUrl, vcsUrl });
  const { changeId: shared } = await vfs.currentChange(repo);
  await vfs.editChange(repo, null, shared, true);
  await other.editChange(repo, null, shared, true);
  const events = [];
  const sub = vfs.mpSubscribe(repo, (event) => events.push(event));
  await other.writeText(`${root}/shared.md`, 'written by the other one\n');
  // The write reaches this instance shortly after, as a remote change;
  // waitMs bounds the wait.
  const arrived = (text) => text === 'written by the other one\n' && events.some((e) => e.type === 'remote-change');
  let text = null;
  for (const end = Date.now() + waitMs; !arrived(text) && Date.now() < end;) {
    await new Promise((resolve) => setTimeout(resolve, 50));
    text = await vfs.readText(`${root}/shared.md`).catch(() => null);
  }
  sub.unsubscribe();
  if (!arrived(text)) console.log(`shared.md: the other one's write did not arrive within ${waitMs} ms`);
  else console.log('shared.md:', JSON.stringify(text), 'events:', [...new Set(events.map((e) => e.type))].join(' '));
  // Counts the peers that publish presence (editors); file systems publish none.
  console.log('peers publishing presence:', await vfs.mpPeerCount(repo));
}
// --- end ---

// The service: the configured one, or the fake one started here.
async function service() {
  const env = process.env;
  if (env.VORN_API_BASE_URL) {
    return {
      config: { org: env.VORN_ORG, apiKey: env.VORN_API_KEY, apiBaseUrl: env.VORN_API_BASE_URL, vcsUrl: env.VORN_VCS_URL },
      repo: env.VORN_REPO,
      stop: async () => {},
    };
  }
  const { startService, serviceConfig } = await import(path.join(__dirname, '..', 'test', 'napi', 'service.mjs'));
  const svc = await startService();
  try {
    await svc.fixture({
      repo: 'acme/site',
      message: 'start the site\n',
      files: { 'README.md': '# Site\n\nPages and notes.\n', 'pages/index.html': '<h1>Hello</h1>\n' },
    });
  } catch (e) {
    await svc.stop();
    throw e;
  }
  return { config: serviceConfig(svc), repo: 'site', stop: () => svc.stop() };
}

async function main(waitMs) {
  const { config, repo, stop } = await service();
  const cacheDir = nodeFs.mkdtempSync(path.join(os.tmpdir(), 'vorn-example-'));
  try {
    await example(config, repo, cacheDir, waitMs);
  } finally {
    await stop();
    nodeFs.rmSync(cacheDir, { recursive: true, force: true });
  }
}

// Runs the example; `waitMs`: how long it waits for the other one's write.
function run(waitMs) {
  return main(waitMs).catch((e) => {
    console.error(`example failed: ${e.message}${e.code ? ` (${e.code})` : ''}`);
    process.exitCode = 1;
  });
}

if (require.main === module) run();

module.exports = { run };
