// What the README's "Use" section shows is what the module does: its example
// is examples/use.js (run here), its method table names every method, and
// the errors and configuration it describes are the ones seen here.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { loadVorn, repoRoot } from '../napi/load.mjs';
import { serviceConfig, startService } from '../napi/service.mjs';

const readme = fs.readFileSync(path.join(repoRoot, 'README.md'), 'utf8');
const useSection = readme.split('\n## Use\n')[1].split('\n## ')[0];
const { VornFileSystem } = loadVorn().vorn;

function runNode(args, env) {
  const child = spawn(process.execPath, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => { stdout += d; });
  child.stderr.on('data', (d) => { stderr += d; });
  const timer = setTimeout(() => child.kill('SIGKILL'), 120_000);
  return new Promise((resolve) => child.once('exit', (code) => {
    clearTimeout(timer);
    resolve({ code, stdout, stderr });
  }));
}

// The environment that makes the example start its own fake service.
function exampleEnv() {
  const env = { ...process.env };
  for (const key of ['VORN_API_BASE_URL', 'VORN_VCS_URL', 'VORN_API_KEY', 'VORN_ORG', 'VORN_REPO']) delete env[key];
  return env;
}

test('the README example is examples/use.js, and it runs to the end against the fake service', async () => {
  const file = path.join(repoRoot, 'examples/use.js');
  const source = fs.readFileSync(file, 'utf8');
  const shown = useSection.split('```js\n')[1].split('```')[0];
  const marked = source.split('// --- from the README ---\n')[1].split('// --- end ---\n')[0];
  assert.equal(shown, marked);

  const { code, stdout, stderr } = await runNode([file], exampleEnv());
  assert.equal(stderr, '');
  assert.equal(code, 0);
  const id = '[k-z]{32}';
  const expected = [
    /^ls: README\.md pages$/,
    /^README\.md: "# Site" 25 bytes, file: true$/,
    /^today\.md: "# Today\\n- read the README\\n"$/,
    /^notes\/: 2024\/$/,
    /^missing\.md: GenericFailure "path not found: \/acme\/site\/missing\.md" not found: true$/,
    new RegExp(`^current change: ${id} at commit [0-9a-f]{12}$`),
    new RegExp(`^new change: ${id} bookmarks: main use-example$`),
    new RegExp(`^latest changes: ${id} ${id}$`),
    /^shared\.md: "written by the other one\\n" events: remote-change( peers-changed)?$/,
    // Neither file system publishes presence.
    /^peers publishing presence: 0$/,
  ];
  const lines = stdout.trim().split('\n');
  assert.equal(lines.length, expected.length, stdout);
  lines.forEach((line, i) => assert.match(line, expected[i]));
});

test('the example ends, saying so, when the other one\'s write does not arrive in time', async () => {
  // With no time to wait, the write has not been seen: the example goes on
  // to its end instead of waiting for it.
  const file = path.join(repoRoot, 'examples/use.js');
  const { code, stdout, stderr } = await runNode(['-e', `require(${JSON.stringify(file)}).run(0)`], exampleEnv());
  assert.equal(stderr, '');
  assert.equal(code, 0);
  const lines = stdout.trim().split('\n');
  assert.deepEqual(lines.slice(-2), ["shared.md: the other one's write did not arrive within 0 ms", 'peers publishing presence: 0']);
});

test('the method table names every method of VornFileSystem once', () => {
  const table = useSection.split('\n### Methods\n')[1].split('\n### ')[0];
  // The second column of each row: its code spans that start a call.
  const rows = table.split('\n').filter((l) => l.startsWith('| ') && !l.startsWith('| family'));
  const named = rows.flatMap((row) => [...row.split(' | ')[1].matchAll(/(?:^|, )`([a-zA-Z]+)\(/g)].map((m) => m[1]));
  const methods = Object.getOwnPropertyNames(VornFileSystem.prototype).filter((n) => n !== 'constructor');
  assert.deepEqual([...named].sort(), [...methods].sort());
  assert.equal(new Set(named).size, named.length);
});

describe('errors and configuration as the README describes them', () => {
  let svc;
  before(async () => {
    svc = await startService();
    await svc.fixture({ repo: 'acme/site', message: 'start\n', files: { 'a.txt': 'a\n' } });
  });
  after(() => svc?.stop());

  test('wrong argument kinds throw at the call; other failures reject with GenericFailure and the system text', async () => {
    const vfs = new VornFileSystem(serviceConfig(svc));
    assert.throws(() => vfs.chmod('/acme/site/a.txt', '755'), { code: 'NumberExpected' });
    assert.throws(() => vfs.readText(5), { code: 'StringExpected' });
    assert.throws(() => vfs.mkdir('/acme/site/d', 'yes'), { code: 'BooleanExpected' });
    assert.throws(() => new VornFileSystem({ apiKey: 'k', repos: [] }), { code: 'InvalidArg', message: 'Missing field `org`' });
    const rejected = [
      [() => vfs.readText('/acme/site/missing.md'), 'path not found: /acme/site/missing.md'],
      [() => vfs.mkdir('/acme/site/a.txt'), 'path already exists: /acme/site/a.txt'],
      [() => vfs.readText('/acme/site'), 'path is a directory: /acme/site'],
      [() => vfs.currentChange('nope'), "repo 'acme/nope' not found"],
      [() => vfs.readText('/acme/site/a.txt', 'utf16le'), "unsupported encoding: 'utf16le'"],
      [() => vfs.link('/acme/site/a.txt', '/acme/site/b.txt'), "'hard links' is not supported"],
    ];
    for (const [call, message] of rejected) await assert.rejects(call(), { code: 'GenericFailure', message });
    await assert.rejects(vfs.utimes('/acme/site/a.txt', -1, 0), { code: 'InvalidArg' });
    await assert.rejects(vfs.moveBookmark('site', 'main', 'abc'), { code: 'InvalidArg' });
    assert.equal(await vfs.exists('/acme/site/missing.md'), false);
    assert.equal(await vfs.exists('/acme/nope/x'), false);
    assert.throws(() => vfs.mpSubscribe('site', () => {}), { code: 'InvalidArg' });
  });

  test('each value the README says a method refuses rejects with InvalidArg and changes nothing', async () => {
    const methods = useSection.split('\n### Methods\n')[1].split('\n### ')[0];
    const sentence = methods.split('Values of the right kind')[1].split('\n\n')[0];
    const vfs = new VornFileSystem(serviceConfig(svc));
    const file = '/acme/site/a.txt';
    const before = { stat: await vfs.stat(file), changes: await vfs.listChanges('site'), marks: await vfs.listBookmarks('site') };
    const id = (await vfs.currentChange('site')).changeId;
    const refused = [
      ['chmod', () => vfs.chmod(file, 2 ** 32)],
      ['chmod', () => vfs.chmod(file, 1.5)],
      ['chmod', () => vfs.chmod(file, -1)],
      ['utimes', () => vfs.utimes(file, 0, NaN)],
      ['utimes', () => vfs.utimes(file, -1, 0)],
      ['listChanges', () => vfs.listChanges('site', -1)],
      ['listChanges', () => vfs.listChanges('site', NaN)],
      ['listChanges', () => vfs.listChanges('site', Infinity)],
      ['newChange', () => vfs.newChange('site', 'main', id)],
      ['editChange', () => vfs.editChange('site', 'main', id)],
      ['newChange', () => vfs.newChange('site', null, 'abc')],
      ['editChange', () => vfs.editChange('site', null, 'a'.repeat(32))],
      ['moveBookmark', () => vfs.moveBookmark('site', 'main', 'abc')],
    ];
    for (const [method, call] of refused) {
      assert.match(sentence, new RegExp(`\`${method}\``), `the README names ${method}`);
      await assert.rejects(call(), { code: 'InvalidArg' }, `${method}: ${call}`);
    }
    assert.deepEqual(
      { stat: await vfs.stat(file), changes: await vfs.listChanges('site'), marks: await vfs.listBookmarks('site') }, before);
    assert.equal((await vfs.currentChange('site')).changeId, id);
  });

  test('every encoding the README lists reads a file', async () => {
    const vfs = new VornFileSystem(serviceConfig(svc));
    const sentence = useSection.split('Encodings: ')[1].split('.\n')[0];
    const names = [...sentence.matchAll(/"([a-z0-9-]+)"/g)].map((m) => m[1]);
    assert.deepEqual(names, ['utf8', 'utf-8', 'ascii', 'latin1', 'binary', 'base64', 'hex']);
    for (const name of names) assert.equal(typeof await vfs.readText('/acme/site/a.txt', name), 'string', name);
  });

  test('a read-only instance refuses writes, new changes and bookmarks with "mount is read-only"', async () => {
    const vfs = new VornFileSystem(serviceConfig(svc, { mode: 'ro' }));
    const refused = { code: 'GenericFailure', message: 'mount is read-only' };
    await assert.rejects(vfs.writeText('/acme/site/new.txt', 'x'), refused);
    await assert.rejects(vfs.newChange('site', 'main'), refused);
    await assert.rejects(vfs.createBookmark('site', 'ro-mark'), refused);
    assert.equal(await vfs.readText('/acme/site/a.txt'), 'a\n');
  });

  test('log records reach onLog with the fields the README names', async () => {
    const records = [];
    const vfs = new VornFileSystem(serviceConfig(svc, { telemetry: { logLevel: 'debug' } }), (r) => records.push(r));
    await vfs.readText('/acme/site/a.txt');
    for (let i = 0; i < 1000 && records.length === 0; i++) await new Promise((r) => setTimeout(r, 20));
    assert.ok(records.length > 0);
    for (const r of records) {
      assert.deepEqual(Object.keys(r), ['level', 'target', 'message', 'timestamp', 'fields']);
      assert.ok(['DEBUG', 'INFO', 'WARN', 'ERROR'].includes(r.level), r.level);
    }
  });
});
