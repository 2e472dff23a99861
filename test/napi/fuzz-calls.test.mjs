// A bounded fuzz run: every method of VornFileSystem called with hostile
// arguments (wrong kinds, huge, deep and odd paths, NUL bytes, the API key
// itself) against the fake service, part of the time made hostile too
// (echoing errors, repeated page tokens, wrong blobs). Whatever happens, no
// crash, no "internal vorn bug", no message past the bound, no secret in a
// message or a log record. Meanwhile another task switches the repository
// between changes with other trees, in and out of a session, and makes new
// changes: no call racing a switch fails in the service's words (a listing
// of a tree the service does not know). Seeded: VORN_FUZZ_SEED repeats a
// run, VORN_FUZZ_MS sets its length (default 8 s).
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { rng } from '../seeded.mjs';
import { loadVorn } from './load.mjs';
import { serviceConfig, startService } from './service.mjs';

const { vorn } = loadVorn();
const { VornFileSystem } = vorn;

const KEY = 'sk-fuzz-secret-key';
const BOUND = 1024;
const seed = Number(process.env.VORN_FUZZ_SEED ?? Date.now() % 1_000_000);
const budgetMs = Number(process.env.VORN_FUZZ_MS ?? 8000);

let svc;
let changes;
before(async () => {
  svc = await startService();
  const seeded = await svc.fixture({
    repo: 'acme/site',
    files: { 'a.txt': 'fuzz a\n', 'd/b.txt': 'fuzz b\n', 'l': { symlink: '../..' } },
    changes: {
      one: { from: 'main', files: { 'd/e/f.txt': 'one\n', 'd/b.txt': 'one b\n' } },
      two: { from: 'main', files: { 'd/e/g.txt': 'two\n' }, remove: ['a.txt'] },
    },
  });
  changes = [seeded.changes.one.reverseHex, seeded.changes.two.reverseHex];
});
after(() => svc?.stop());

const METHODS = [
  'readText', 'readBytes', 'writeText', 'appendText', 'writeBytes', 'appendBytes', 'chmod', 'utimes', 'mkdir', 'cp',
  'mv', 'rm', 'symlink', 'readlink', 'stat', 'lstat', 'exists', 'readdir', 'readdirWithFileTypes', 'realpath', 'link',
  'resolvePath', 'getAllPaths', 'currentChange', 'listChanges', 'newChange', 'editChange', 'createBookmark',
  'moveBookmark', 'listBookmarks', 'getMetadata', 'setMetadata', 'clearMetadata', 'mpPeerCount', 'mpSubscribe',
];

function hostileValue(r) {
  const paths = [
    '/acme/site/a.txt', '/acme/site/d', '/acme/site/d/e', '/acme/site/d/e/f.txt', '/acme/site/l/x', '/acme/site/new.txt', '/acme/other/x', '/acme', '/',
    '', 'relative', '/acme/site/../../..', '/acme/site/.git/config', '/acme/site/a\0b', `/acme/site/${KEY}`,
    `/acme/site/${'n'.repeat(3000)}`, `/acme/site/${Array(6000).fill('d').join('/')}`, '/acme/site/\u{1F600}/\uD800',
    `https://user:${KEY}@h/x?token=${KEY}`,
  ];
  switch (r.int(12)) {
    case 0: return undefined;
    case 1: return null;
    case 2: return r.pick([0, -1, NaN, Infinity, 2 ** 64, 0o7777, 1.5, 1e300]);
    case 3: return r.pick([true, false]);
    case 4: return r.pick([{}, [], { a: null }, new Date(0), () => 1, Symbol('s')]);
    case 5: return Buffer.from(r.pick(['x', '', KEY]));
    case 6: return r.pick(['site', 'other', 'nobm', 'main', 'k'.repeat(32), 'z'.repeat(31), KEY]);
    case 7: return { [r.pick(['k', 'org', ''])]: r.pick(['v', null, '', 5]) };
    default: return r.pick(paths);
  }
}

// The service's words for an object it does not have: a call racing a
// switch that asked for a tree or blob of the state left behind. (A listing
// a hostile plan breaks names the tree and what the service sent wrong.)
function raceWords(text) {
  return /(tree|blob|commit) not found|get_blob on [0-9a-f]{40}: .*not found/.test(text)
    || (/list_tree on/.test(text) && !/page token/.test(text));
}

function check(label, message, failures) {
  const text = String(message);
  if (text.length > BOUND) failures.push(`${label}: ${text.length} characters`);
  if (text.includes(KEY)) failures.push(`${label}: the key shows: ${text.slice(0, 200)}`);
  if (/internal vorn bug|panicked|bad_alloc/.test(text)) failures.push(`${label}: ${text.slice(0, 300)}`);
  if (raceWords(text)) failures.push(`${label}, in the service's words: ${text.slice(0, 300)}`);
}

// Switches of acme/site until `done()`: to either change, in a session or
// not, to the bookmark, and new changes on either.
async function switching(vfs, r, done, failures) {
  let count = 0;
  while (!done()) {
    const change = r.pick(changes);
    const step = r.int(4);
    count += 1;
    try {
      if (step === 0) await vfs.editChange('site', null, change, false);
      else if (step === 1) await vfs.editChange('site', null, change, true);
      else if (step === 2) await vfs.newChange('site', null, change);
      else await vfs.editChange('site', 'main', null, r.int(2) === 0);
    } catch (err) {
      check(`switch ${step}`, err.message, failures);
    }
  }
  return count;
}

test(`every method with hostile arguments, seed ${seed}`, { timeout: budgetMs + 120_000 }, async (t) => {
  const r = rng(seed);
  const failures = [];
  const records = [];
  const vfs = new VornFileSystem(serviceConfig(svc, { apiKey: KEY, telemetry: { logLevel: 'debug' } }),
    (record) => records.push(record));
  const hostilePlans = [
    { method: 'ListTree', response: { entries: [], next_page_token: Buffer.from('t').toString('base64') }, count: 3 },
    { method: 'GetBlob', chunks: [{ data: Buffer.from('wrong').toString('base64'), eof: true }] },
    { method: 'ResolveRef', code: 16, message: `Bearer ${KEY} ${'e'.repeat(5000)}` },
    { method: 'ApplyOps', code: 3, message: `bad path https://u:${KEY}@h/?k=${KEY}` },
  ];
  const end = Date.now() + budgetMs;
  let calls = 0;
  // Its own generator, so that the calls' sequence stays the seed's.
  const switches = switching(vfs, rng(seed + 1), () => Date.now() >= end, failures);
  while (Date.now() < end) {
    if (r.int(10) === 0) await svc.control('POST', '/plan', r.pick(hostilePlans));
    const method = r.pick(METHODS);
    const args = Array.from({ length: r.int(5) }, () => hostileValue(r));
    const label = `${method}(${args.map((a) => typeof a).join(', ')})`;
    calls += 1;
    let result;
    try {
      result = vfs[method](...args);
    } catch (err) {
      check(`${label} threw`, err.message, failures);
      continue;
    }
    if (result && typeof result.then === 'function') {
      // A hostile service may hold a call; each gets its limit, not more.
      try {
        await result;
      } catch (err) {
        check(`${label} rejected`, err.message, failures);
      }
    } else if (result && typeof result.unsubscribe === 'function') {
      result.unsubscribe();
    }
  }
  const switched = await switches;
  await svc.control('DELETE', '/plan');
  for (const rec of records) check(`record ${rec.target}`, rec.message, failures);
  for (const rec of records) {
    for (const value of Object.values(rec.fields)) {
      if (String(value).includes(KEY)) failures.push(`record field of ${rec.target} shows the key`);
      if (String(value).length > BOUND) failures.push(`record field of ${rec.target}: ${String(value).length} characters`);
    }
  }
  t.diagnostic(`${calls} calls, ${switched} switches, ${records.length} log records`);
  assert.ok(calls > 0);
  assert.deepEqual(failures.slice(0, 20), [], `seed ${seed}, ${calls} calls`);
});
