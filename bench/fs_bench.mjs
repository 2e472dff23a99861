// The module side by side with Node's own file system, in one process, on the
// same content: the same files are written to a local directory and seeded
// into the fake service as repositories of the organisation "acme", and every
// figure is taken on both sides. Prints times and ratios (ours / Node's), and the
// service requests the cold reads cost (from the fake service's request log).
//
//   npm run bench                       (builds first)
//   node --expose-gc bench/fs_bench.mjs (after a build; VORN_BUILD_DIR as for the tests)
//   VORN_BENCH_ROWS=memory,warm         only those sections (memory, warm, cold, herd, walk, deep, large, rewrites,
//                                       writes)
import grpc from '@grpc/grpc-js';
import protoLoader from '@grpc/proto-loader';
import { execFile } from 'node:child_process';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { loadVorn, repoRoot } from '../test/napi/load.mjs';
import { serviceConfig, startService } from '../test/napi/service.mjs';

const { VornFileSystem } = loadVorn().vorn;
const MiB = 1 << 20;
const quick = process.env.VORN_BENCH_QUICK === '1';
const only = (process.env.VORN_BENCH_ROWS ?? '').split(',').filter(Boolean);
const runs = (section) => only.length === 0 || only.includes(section);

// ---- content --------------------------------------------------------------

// Printable text that differs per `seed`, so that no two files share a blob.
function text(size, seed) {
  const line = `${String(seed).padStart(8, '0')} the quick brown fox jumps over the lazy dog 0123456789\n`;
  return line.repeat(Math.ceil(size / line.length)).slice(0, size);
}

// Seeds `repo` into the fake service from a description and writes the same
// files under `dir` on the local disk; returns `dir`.
async function makeRepo(svc, dir, repo, files) {
  const description = { repo, files: Object.fromEntries(files) };
  const entries = Object.entries(description.files);
  for (const sub of new Set(entries.map(([rel]) => path.dirname(rel)))) {
    await fsp.mkdir(path.join(dir, sub), { recursive: true });
  }
  for (let i = 0; i < entries.length; i += 64) {
    await Promise.all(entries.slice(i, i + 64).map(([rel, content]) => fsp.writeFile(path.join(dir, rel), content)));
  }
  await seed(svc, description);
  return dir;
}

// The fixture request, sent again when the service had closed the kept-alive
// connection it went out on (EPIPE while writing the body: nothing was seeded).
async function seed(svc, description) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await svc.fixture(description);
    } catch (e) {
      if (attempt >= 3 || e?.cause?.code !== 'EPIPE') throw e;
    }
  }
}

// `top` x `mid` directories of `leaf` files each, below `top` directories
// and the root: 10 x 10 x 100 is 10,000 files below 111 directories, where a
// walk's time goes to the entries; 20 x 10 x 10 is 2,000 files below 221
// directories of about 10 entries each, where it goes to the calls.
function* treeFiles(top, mid, leaf) {
  for (let a = 0; a < top; a++) {
    for (let b = 0; b < mid; b++) {
      for (let c = 0; c < leaf; c++) yield [`d${a}/e${b}/f${c}.txt`, `${a}.${b}.${c}\n`];
    }
  }
}

// ---- measuring ------------------------------------------------------------

const now = () => performance.now();

// Runs `a` and `b` alternately in `rounds` rounds of `n` sequential calls and
// returns each side's median time per call in milliseconds.
async function sideBySide(a, b, { n, rounds }) {
  const times = { a: [], b: [] };
  for (let r = 0; r < rounds; r++) {
    for (const [key, fn] of [['a', a], ['b', b]]) {
      const t = now();
      for (let i = 0; i < n; i++) await fn(i);
      times[key].push((now() - t) / n);
    }
  }
  return { a: median(times.a), b: median(times.b) };
}

const median = (xs) => [...xs].sort((x, y) => x - y)[Math.floor(xs.length / 2)];

const fmtTime = (ms) => (ms >= 1 ? `${ms.toFixed(2)} ms` : `${(ms * 1000).toFixed(1)} µs`);
const results = [];

function report(name, ours, theirs, goal) {
  const ratio = ours / theirs;
  const verdict = goal === undefined ? '' : ratio <= goal ? `  goal ≤ ${goal}×: met` : `  goal ≤ ${goal}×: MISSED`;
  results.push({ name, ratio, goal });
  console.log(`  ${name.padEnd(34)} vorn ${fmtTime(ours).padStart(10)}   node ${fmtTime(theirs).padStart(10)}   `
    + `${ratio.toFixed(2)}×${verdict}`);
}

const logLength = async (svc) => (await svc.log()).length;

// ---- the sections ---------------------------------------------------------

async function warmReads(vfs, local) {
  console.log('warm reads (readText vs fs.promises.readFile, utf8)');
  for (const [name, rel, n, goal] of [['4 KiB', 'small.txt', 500, 1.0], ['1 MiB', 'large.txt', 20, 1.0]]) {
    const ours = `/acme/read/${rel}`;
    const theirs = path.join(local, rel);
    if ((await vfs.readText(ours)) !== (await fsp.readFile(theirs, 'utf8'))) throw new Error(`${rel} differs`);
    const t = await sideBySide(() => vfs.readText(ours), () => fsp.readFile(theirs, 'utf8'),
      { n: quick ? n / 10 : n, rounds: 7 });
    report(`readText ${name}`, t.a, t.b, goal);
  }
}

async function walk(readdir, dir, isDir) {
  const entries = await readdir(dir);
  let files = 0;
  const below = [];
  for (const e of entries) {
    if (isDir(e)) below.push(walk(readdir, `${dir}/${e.name}`, isDir));
    else files++;
  }
  for (const count of await Promise.all(below)) files += count;
  return files;
}

async function treeWalk(svc, vfs, local, repo, files, dirs) {
  console.log(`recursive readdir walk of ${files.toLocaleString('en')} files in ${dirs} directories `
    + '(readdirWithFileTypes vs fs.promises.readdir)');
  const ours = () => walk((d) => vfs.readdirWithFileTypes(d), `/acme/${repo}`, (e) => e.isDirectory);
  const theirs = () => walk((d) => fsp.readdir(d, { withFileTypes: true }), local, (e) => e.isDirectory());
  const mark = await logLength(svc);
  const t = now();
  const count = await ours();
  const cold = now() - t;
  const counts = {};
  for (const e of (await svc.log()).slice(mark)) counts[e.method] = (counts[e.method] ?? 0) + 1;
  if (count !== files || (await theirs()) !== files) throw new Error(`walk found ${count} files`);
  console.log(`  cold walk: ${fmtTime(cold)}, requests meanwhile ${JSON.stringify(counts)}`);
  const end = await quiet(svc);
  console.log(`  background prefetch after the listing: ${end - mark - Object.values(counts).reduce((x, y) => x + y, 0)} `
    + 'more requests, waited out');
  // A walk takes a few milliseconds, as long as one scheduling hiccup of a
  // loaded machine: each side warms up first, and a sample is three walks.
  for (let i = 0; i < 3; i++) { await ours(); await theirs(); }
  const w = await sideBySide(ours, theirs, { n: 3, rounds: quick ? 3 : 9 });
  report(`warm walk, ${dirs} directories`, w.a, w.b, 1.0);
}

// GetBlob requests for `repo` in the log entries `entries`: the count and the
// number of distinct blobs they asked for.
function blobRequests(entries, repo) {
  const gets = entries.filter((e) => e.method === 'GetBlob' && e.request.repo_id === repo);
  return { count: gets.length, blobs: new Set(gets.map((e) => e.request.oid.value)).size };
}

async function coldReads(svc, config) {
  console.log('cold reads counted in service requests (a fresh instance; files read by path, no listing)');
  const vfs = new VornFileSystem(config);
  keep.push(vfs);
  let mark = await logLength(svc);
  const times = [];
  for (let i = 0; i < 20; i++) {
    const t = now();
    await vfs.readBytes(`/acme/cold/f${i}.txt`);
    times.push(now() - t);
  }
  let log = await svc.log();
  let got = blobRequests(log.slice(mark), 'acme/cold');
  console.log(`  20 files of 64 KiB read once each: median ${fmtTime(median(times))}; `
    + `GetBlob ${got.count} for ${got.blobs} blobs (goal 20)`);
  mark = log.length;
  await Promise.all(Array.from({ length: 20 }, (_, i) => vfs.readBytes(`/acme/cold/f${i}.txt`)));
  log = await svc.log();
  got = blobRequests(log.slice(mark), 'acme/cold');
  console.log(`  the same 20 read again: GetBlob ${got.count}`);
  mark = log.length;
  const t = now();
  const reads = await Promise.all(Array.from({ length: 32 }, () => vfs.readBytes('/acme/cold/shared.txt')));
  const all = now() - t;
  got = blobRequests((await svc.log()).slice(mark), 'acme/cold');
  if (reads.some((r) => r.length !== MiB)) throw new Error('a concurrent read came back short');
  console.log(`  32 concurrent readers of one cold 1 MiB file: all done in ${fmtTime(all)}; `
    + `GetBlob ${got.count} for ${got.blobs} blob`);
}

// Cold 1 MiB reads timed from a fresh instance each round: one reader alone,
// then 32 concurrent readers of another file just after a listing of its
// directory started the prefetcher. The readers' median latency against the
// lone reader's, and the GetBlob requests the herd cost.
async function herdReads(svc, config) {
  console.log('32 concurrent cold readers of one 1 MiB file (+ the prefetcher), a fresh instance per round');
  const lone = [];
  const herd = [];
  let worst = 0;
  const rounds = quick ? 3 : 7;
  for (let r = 0; r < rounds; r++) {
    const vfs = new VornFileSystem(config);
    keep.push(vfs);
    let t = now();
    if ((await vfs.readBytes(`/acme/herd/solo/s${r}.bin`)).length !== MiB) throw new Error('the lone read came back short');
    lone.push(now() - t);
    await quiet(svc);
    const mark = await logLength(svc);
    await vfs.readdir(`/acme/herd/h${r}`);
    const times = await Promise.all(Array.from({ length: 32 }, async () => {
      const start = now();
      const b = await vfs.readBytes(`/acme/herd/h${r}/shared.bin`);
      if (b.length !== MiB) throw new Error('a concurrent read came back short');
      return now() - start;
    }));
    await quiet(svc);
    const got = blobRequests((await svc.log()).slice(mark), 'acme/herd');
    worst = Math.max(worst, got.count);
    herd.push(median(times));
  }
  report('32 readers + prefetcher vs 1 reader', median(herd), median(lone), 1.5);
  console.log(`  vorn: one reader ${fmtTime(median(lone))}, 32 readers ${fmtTime(median(herd))} median each; `
    + `GetBlob per round at most ${worst} (goal 1: ${worst === 1 ? 'met' : 'MISSED'})`);
  results.push({ name: 'GetBlob for 32 readers', ratio: worst, goal: 1 });
}

// One whole-file write of a new file `depth` directories below the repository
// root, on a fresh instance: its time and the ListTree requests it cost.
async function deepWrite(svc, config, repo, depth) {
  const vfs = new VornFileSystem(config);
  keep.push(vfs);
  await vfs.readdir(`/${repo}`);
  await quiet(svc);
  const mark = await logLength(svc);
  const dir = Array.from({ length: depth }, (_, i) => `d${i}`).join('/');
  const t = now();
  await vfs.writeText(`/${repo}/${dir}/f.txt`, 'deep\n');
  const took = now() - t;
  const listings = (await svc.log()).slice(mark).filter((e) => e.method === 'ListTree').length;
  return { took, listings };
}

// A write far down costs time and listings in proportion to its depth: the
// 1,000-deep write against ten times the 100-deep one, and at most one
// listing per new tree (the new file and its content each make a new tree
// at every level).
async function deepWrites(svc, config) {
  console.log('one write of a new file 100 and 1,000 directories deep, a fresh instance each');
  const shallow = await deepWrite(svc, config, 'acme/deep100', 100);
  const deep = await deepWrite(svc, config, 'acme/deep1000', 1000);
  const ratio = deep.took / (10 * shallow.took);
  results.push({ name: '1,000 deep vs 10 x 100 deep', ratio, goal: 1.5 });
  console.log(`  100 deep ${fmtTime(shallow.took)} (${shallow.listings} ListTree), 1,000 deep ${fmtTime(deep.took)} `
    + `(${deep.listings} ListTree): ${ratio.toFixed(2)}× of linear${ratio <= 1.5 ? '  goal ≤ 1.5×: met' : '  goal ≤ 1.5×: MISSED'}`);
  results.push({ name: 'ListTree per new tree, 1,000 deep', ratio: deep.listings / (2 * 1001), goal: 1 });
}

// A rewrite of a tracked file 0, 2 and 8 directories deep on a change no
// other writer touched, after a first write made the change: the requests
// each one makes (goal: the edit, its snapshot and the snapshot's commit,
// 3 at every depth) and its median time; then a new file, a link and a
// removal, and a rewrite after another writer's write.
async function rewrites(svc, config) {
  console.log('writes 0, 2 and 8 directories deep on a change no other writer touched, and after another writer');
  const vfs = new VornFileSystem(config);
  keep.push(vfs);
  for (const depth of rewriteDepths) {
    const file = `/acme/rewrite/${rewriteDir(depth)}f.txt`;
    await vfs.writeText(file, 'first\n');
    await quiet(svc);
    const { times, worst, counts } = await requestsOf(svc, (i) => vfs.writeText(file, `rewrite ${i}\n`));
    console.log(`  ${depth} deep: ${fmtTime(median(times))}, requests ${JSON.stringify(counts)}, at most ${worst} `
      + `(goal 3: ${worst <= 3 ? 'met' : 'MISSED'})`);
    results.push({ name: `requests of a rewrite ${depth} deep`, ratio: worst / 3, goal: 1 });
  }
  // A new file, a link and a removal beside it: the same three requests.
  const writes = [
    ['new file', (dir, i) => vfs.writeText(`${dir}n${i}.txt`, 'new\n')],
    ['link', (dir, i) => vfs.symlink('f.txt', `${dir}l${i}`)],
    ['removal', (dir, i) => vfs.rm(`${dir}n${i}.txt`)],
  ];
  for (const [kind, write] of writes) {
    for (const depth of rewriteDepths) {
      const dir = `/acme/rewrite/${rewriteDir(depth)}`;
      const { times, worst, counts } = await requestsOf(svc, (i) => write(dir, i));
      console.log(`  ${kind} ${depth} deep: ${fmtTime(median(times))}, requests ${JSON.stringify(counts)}, `
        + `at most ${worst} (goal 3: ${worst <= 3 ? 'met' : 'MISSED'})`);
      results.push({ name: `requests of a ${kind} ${depth} deep`, ratio: worst / 3, goal: 1 });
    }
  }
  // After another instance's write at the root: the refused edit, a read and
  // a snapshot of the change, the old and new root, the edit again on top,
  // its snapshot and commit, and the new root: 9 at every depth.
  const other = new VornFileSystem(config);
  keep.push(other);
  await other.editChange('rewrite', null, (await vfs.currentChange('rewrite')).changeId);
  await other.readText('/acme/rewrite/f.txt');
  await quiet(svc);
  for (const depth of rewriteDepths) {
    const file = `/acme/rewrite/${rewriteDir(depth)}f.txt`;
    const { times, worst, counts } = await requestsOf(svc, (i) => vfs.writeText(file, `after ${i}\n`),
      async (i) => {
        await other.writeText(`/acme/rewrite/other${i}.txt`, `other ${depth} ${i}\n`);
        await quiet(svc);
      });
    console.log(`  ${depth} deep after another writer: ${fmtTime(median(times))}, requests ${JSON.stringify(counts)}, `
      + `at most ${worst} (goal 9: ${worst <= 9 ? 'met' : 'MISSED'})`);
    results.push({ name: `requests of a rewrite ${depth} deep after another writer`, ratio: worst / 9, goal: 1 });
  }
}

// The time and requests of `write(i)` over a few rounds, each after
// `before(i)` (not counted).
async function requestsOf(svc, write, before = async () => {}) {
  const times = [];
  let worst = 0;
  let counts = {};
  for (let i = 0; i < (quick ? 3 : 9); i++) {
    await before(i);
    const mark = await logLength(svc);
    const t = now();
    await write(i);
    times.push(now() - t);
    const log = (await svc.log()).slice(mark);
    worst = Math.max(worst, log.length);
    counts = {};
    for (const e of log) counts[e.method] = (counts[e.method] ?? 0) + 1;
  }
  return { times, worst, counts };
}

const rewriteDepths = [0, 2, 8];
const rewriteDir = (depth) => Array.from({ length: depth }, (_, i) => `d${i}/`).join('');

// What this process holds: address space, resident memory, descriptors and
// mappings of heap chunk files (from /proc/self).
async function footprint() {
  const status = await fsp.readFile('/proc/self/status', 'utf8');
  const kib = (key) => Number(status.match(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm'))[1]) * 1024;
  const maps = await fsp.readFile('/proc/self/maps', 'utf8');
  return {
    vm: kib('VmSize'),
    rss: kib('VmRSS'),
    fds: (await fsp.readdir('/proc/self/fd')).length,
    chunks: maps.split('\n').filter((l) => /\/chunk_\d+\.bin/.test(l)).length,
  };
}

// Instances that were built and never used: what each one costs, and whether
// any heap was made before a write needs it.
async function idleInstances(config) {
  const n = 8;
  console.log(`${n} idle instances (built, never used)`);
  await settle();
  const before = await footprint();
  for (let i = 0; i < n; i++) keep.push(new VornFileSystem(config));
  await settle();
  const after = await footprint();
  const per = (key) => (after[key] - before[key]) / n;
  console.log(`  each: address space ${(per('vm') / MiB).toFixed(1)} MiB, ${per('fds').toFixed(1)} fds, `
    + `RSS ${(per('rss') / 1024).toFixed(0)} KiB; heap chunk mappings ${after.chunks - before.chunks} `
    + `(goal 0: ${after.chunks === before.chunks ? 'met' : 'MISSED'})`);
  results.push({ name: 'idle heap mappings', ratio: after.chunks - before.chunks, goal: 0 });
}

// Waits (at most 30 s) until the service has had no request for half a
// second: listings start background prefetches that would disturb later figures.
async function quiet(svc) {
  const t = now();
  let last = await logLength(svc);
  while (now() - t < 30000) {
    await new Promise((r) => setTimeout(r, 500));
    const n = await logLength(svc);
    if (n === last) return n;
    last = n;
  }
  return last;
}

// The two service calls a whole-file write ends in, sent straight to the fake
// service: the ApplyOps and SnapshotChange the module itself sent for the
// same write, as the request log holds them (with the op-id check dropped so
// that they can be repeated).
function replayer(svc, applyOps, snapshot, metadata) {
  const def = protoLoader.loadSync('vorn/vcs.proto', {
    includeDirs: [path.join(repoRoot, 'sdk/proto')], keepCase: true, longs: String, enums: Number, bytes: String,
    oneofs: true,
  });
  const Vcs = grpc.loadPackageDefinition(def).vorn.vcs.VCSService;
  const client = new Vcs(`127.0.0.1:${svc.grpc_port}`, grpc.credentials.createInsecure(),
    { 'grpc.max_send_message_length': 64 * MiB, 'grpc.max_receive_message_length': 64 * MiB });
  const md = new grpc.Metadata();
  md.set('authorization', metadata.authorization);
  const strip = ({ expected_last_op_id: _a, _expected_last_op_id: _b, ...rest }) => rest;
  const call = (method, request) => new Promise((resolve, reject) => {
    client[method](request, md, (err, reply) => (err ? reject(err) : resolve(reply)));
  });
  return {
    async roundTrips() {
      await call('ApplyOps', strip(applyOps));
      await call('SnapshotChange', strip(snapshot));
    },
    close: () => client.close(),
  };
}

async function writes(svc, vfs, local) {
  console.log('writeText 1 MiB vs fs.promises.writeFile + ApplyOps + SnapshotChange on the same service');
  const ours = '/acme/write/big.txt';
  const theirs = path.join(local, 'big.txt');
  const contents = [text(MiB, 1), text(MiB, 2)];
  // The round trips are replayed on a change of their own (acme/replay),
  // which the module never writes again, so both sides' op ids stay in step.
  let mark = await logLength(svc);
  await vfs.writeText('/acme/replay/big.txt', contents[0]);
  let log = (await svc.log()).slice(mark);
  const apply = log.findLast((e) => e.method === 'ApplyOps' && e.request.repo_id === 'acme/replay');
  const snap = log.findLast((e) => e.method === 'SnapshotChange' && e.request.repo_id === 'acme/replay');
  if (!apply || !snap) throw new Error('the write sent no ApplyOps / SnapshotChange');
  await vfs.writeText(ours, contents[1]);
  mark = await logLength(svc);
  await vfs.writeText(ours, contents[0]);
  log = (await svc.log()).slice(mark);
  const counts = {};
  for (const e of log) counts[e.method] = (counts[e.method] ?? 0) + 1;
  console.log(`  requests of one rewrite: ${JSON.stringify(counts)}`);
  const replay = replayer(svc, apply.request, snap.request, apply.metadata);
  try {
    const t = await sideBySide((i) => vfs.writeText(ours, contents[i % 2]), async (i) => {
      await fsp.writeFile(theirs, contents[i % 2]);
      await replay.roundTrips();
    }, { n: quick ? 2 : 4, rounds: 5 });
    report('writeText 1 MiB', t.a, t.b, 2.0);
  } finally {
    replay.close();
  }
  if ((await vfs.readText(ours)) !== contents[1]) throw new Error('the last write did not read back');
}

const rss = () => process.memoryUsage.rss();
const settle = async () => {
  for (let i = 0; i < 3; i++) {
    globalThis.gc?.();
    await new Promise((r) => setTimeout(r, 50));
  }
};

// Every instance of the process stays alive to the end, so the automatic cache
// shares (the process-wide budget divided among the live instances) are known.
const keep = [];

async function memory(svc, config, fileCount) {
  // The budget is a fixed fraction of physical memory; the instances of the
  // process share it, so more idle instances make this one's share smaller.
  const budget = Math.max(Math.floor(os.totalmem() / 32), 320 * MiB);
  const share = Math.floor(budget / (keep.length + 1));
  console.log(`resident memory reading ${fileCount} MiB through one instance whose cache share is `
    + `${(share / MiB).toFixed(1)} MiB (process budget ${(budget / MiB).toFixed(0)} MiB over ${keep.length + 1} instances)`);
  const vfs = new VornFileSystem(config);
  keep.push(vfs);
  await settle();
  const before = rss();
  const mark = await logLength(svc);
  const t = now();
  for (let i = 0; i < fileCount; i++) {
    const b = await vfs.readBytes(`/acme/mem/m${i}.bin`);
    if (b.length !== MiB) throw new Error(`m${i}.bin came back with ${b.length} bytes`);
  }
  const elapsed = now() - t;
  const got = blobRequests((await svc.log()).slice(mark), 'acme/mem');
  await settle();
  const grown = rss() - before;
  const limit = share * 1.1;
  console.log(`  read in ${fmtTime(elapsed)} with GetBlob ${got.count}; resident memory grew by `
    + `${(grown / MiB).toFixed(1)} MiB = ${(grown / share).toFixed(2)}× the share `
    + `(goal ≤ 1.10×: ${grown <= limit ? 'met' : 'MISSED'})`);
  results.push({ name: 'memory / share', ratio: grown / share, goal: 1.1 });
  await instanceLeftovers(config);
}

// Resident memory a child process gained per instance over `n` rounds of
// `perInstance` (a statement that builds an instance and drops it), after a
// warm-up round brought caches, pools and arenas to their size. The child's
// own growth over a round (thread arenas, caches) is about 1 MB whatever `n`
// is, so `n` stays large.
function leftPerInstance(n, perInstance) {
  const script = `
    const { VornFileSystem } = require(${JSON.stringify(repoRoot)});
    const settle = async () => { for (let i = 0; i < 3; i++) { global.gc(); await new Promise((r) => setTimeout(r, 50)); } };
    async function round(n) {
      for (let i = 0; i < n; i++) {
        ${perInstance}
        if (i % 100 === 0) { global.gc(); await new Promise((r) => setTimeout(r, 1)); } // finalisers run
      }
      await settle();
    }
    (async () => {
      await round(300);
      const before = process.memoryUsage.rss();
      await round(${n});
      console.log(Math.round((process.memoryUsage.rss() - before) / ${n}));
      process.exit(0);
    })();`;
  return new Promise((resolve, reject) => {
    execFile(process.execPath, ['--expose-gc', '-e', script], { timeout: 600_000 }, (err, stdout, stderr) => {
      if (err || stderr) reject(new Error(`instance round failed: ${err ?? stderr}`));
      else resolve(Number(stdout));
    });
  });
}

// What an instance leaves in its process once dropped, built alone and after
// a read (every instance used to keep its gRPC channel for the life of the
// process: about 4.6 KB, 10 KB and more once it had read).
async function instanceLeftovers(config) {
  console.log('resident memory left per instance built and dropped, in a child process');
  const cfg = JSON.stringify(config);
  for (const [name, n, perInstance, goal] of [
    ['built', 2000, `new VornFileSystem(${cfg});`, 2048],
    ['built and read a file', 1000, `await new VornFileSystem(${cfg}).readText('/acme/read/small.txt');`, 6144],
  ]) {
    const per = await leftPerInstance(n, perInstance);
    console.log(`  ${name}: ${per} bytes each over ${n} instances (goal ≤ ${goal}: ${per <= goal ? 'met' : 'MISSED'})`);
    results.push({ name: `RSS left per instance ${name}`, ratio: per / goal, goal: 1 });
  }
}

// One 64 MiB file read whole (readText) by a fresh instance in a process of
// its own: alone, and with 24 idle instances alive beside it, whose claims
// on the process's cache budget leave the reader a share far below the
// file. Each read runs in a child process (this script with
// VORN_BENCH_LARGE_READ set), since instances live as long as their
// process; rounds alternate the two sides. The reader's time and the
// GetBlob requests each read cost (the prefetcher's walk of the repository
// fetches the file too, sharing the reader's request).
const largeMiB = 64;

async function largeReads(svc, config) {
  const idle = 24;
  console.log(`one ${largeMiB} MiB readText, a process of its own each: alone and with ${idle} idle instances`);
  await seed(svc, { repo: 'acme/large', files: { 'big.txt': text(largeMiB * MiB, 4000) } });
  await seed(svc, { repo: 'acme/large-warm', files: { 'w.txt': 'warm\n' } });
  const script = fileURLToPath(import.meta.url);
  const child = (idleCount) => new Promise((resolve, reject) => {
    const env = { ...process.env, VORN_BENCH_LARGE_READ: JSON.stringify({ config, idle: idleCount }) };
    execFile(process.execPath, ['--expose-gc', script], { env, maxBuffer: MiB }, (err, stdout) => {
      if (err) reject(err);
      else resolve(JSON.parse(stdout.trim().split('\n').at(-1)).ms);
    });
  });
  const sides = { alone: { idle: 0, times: [], gets: [] }, crowded: { idle, times: [], gets: [] } };
  for (let r = 0; r < (quick ? 1 : 3); r++) {
    for (const side of Object.values(sides)) {
      const mark = await logLength(svc);
      side.times.push(await child(side.idle));
      side.gets.push(blobRequests((await svc.log()).slice(mark), 'acme/large').count);
    }
  }
  const { alone, crowded } = sides;
  const ratio = median(crowded.times) / median(alone.times);
  const worst = Math.max(...alone.gets, ...crowded.gets);
  console.log(`  alone ${fmtTime(median(alone.times))} (GetBlob ${alone.gets.join(', ')}), with ${idle} idle `
    + `${fmtTime(median(crowded.times))} (GetBlob ${crowded.gets.join(', ')}): ${ratio.toFixed(2)}×`
    + `${ratio <= 1.3 ? '  goal ≤ 1.3×: met' : '  goal ≤ 1.3×: MISSED'}; GetBlob per read at most ${worst} `
    + `(goal 1: ${worst === 1 ? 'met' : 'MISSED'})`);
  results.push({ name: `${largeMiB} MiB read, ${idle} idle vs alone`, ratio, goal: 1.3 });
  results.push({ name: `GetBlob per ${largeMiB} MiB read`, ratio: worst, goal: 1 });
}

// The child's side of largeReads: `idle` instances, then a reader that first
// reads a file of another repository (the organisation's connections made)
// and then the large file, timed. Prints { ms } as its last line.
async function largeReadChild({ config, idle }) {
  const idlers = Array.from({ length: idle }, () => new VornFileSystem(config));
  const vfs = new VornFileSystem(config);
  await vfs.readText('/acme/large-warm/w.txt');
  const t = now();
  const got = await vfs.readText('/acme/large/big.txt');
  const ms = now() - t;
  if (got.length !== largeMiB * MiB) throw new Error(`the large read came back with ${got.length} bytes`);
  console.log(JSON.stringify({ ms, instances: idlers.length + 1 }));
}

// The machine's load averages (1, 5, 15 minutes) over its cores: the figures
// of a loaded machine are read with it.
const load = () => `load ${os.loadavg().map((l) => l.toFixed(2)).join(' ')} on ${os.cpus().length} cores`;

// ---- main -----------------------------------------------------------------

async function main() {
  console.log(`start: ${load()}`);
  const tmp = await fsp.mkdtemp(path.join(os.tmpdir(), 'vorn-bench-'));
  const svc = await startService();
  try {
    const t = now();
    const read = await makeRepo(svc, path.join(tmp, 'read'), 'acme/read',
      [['small.txt', text(4096, 0)], ['large.txt', text(MiB, 0)]]);
    const tree = await makeRepo(svc, path.join(tmp, 'tree'), 'acme/tree', treeFiles(10, 10, 100));
    const small = await makeRepo(svc, path.join(tmp, 'small'), 'acme/small', treeFiles(20, 10, 10));
    await makeRepo(svc, path.join(tmp, 'cold'), 'acme/cold',
      [...Array.from({ length: 20 }, (_, i) => [`f${i}.txt`, text(64 * 1024, 100 + i)]), ['shared.txt', text(MiB, 99)]]);
    const write = await makeRepo(svc, path.join(tmp, 'write'), 'acme/write', [['big.txt', text(MiB, 0)]]);
    await makeRepo(svc, path.join(tmp, 'rewrite'), 'acme/rewrite',
      rewriteDepths.map((depth) => [`${rewriteDir(depth)}f.txt`, 'old\n']));
    await makeRepo(svc, path.join(tmp, 'replay'), 'acme/replay', [['big.txt', text(MiB, 0)]]);
    await makeRepo(svc, path.join(tmp, 'herd'), 'acme/herd', Array.from({ length: 7 }, (_, r) => [
      [`solo/s${r}.bin`, text(MiB, 2000 + r)], [`h${r}/shared.bin`, text(MiB, 3000 + r)]]).flat());
    const memFiles = quick ? 24 : 64;
    await makeRepo(svc, path.join(tmp, 'mem'), 'acme/mem',
      Array.from({ length: memFiles }, (_, i) => [`m${i}.bin`, text(MiB, 1000 + i)]));
    console.log(`content written locally and seeded into the fake service in ${fmtTime(now() - t)}`);

    const config = serviceConfig(svc);
    await idleInstances(config);
    const vfs = new VornFileSystem(config);
    keep.push(vfs);
    // First, while little of the heap has been used and freed: idle instances
    // shrink the reading one's share to about 1/16 of the budget, so that the
    // files it reads exceed it.
    while (keep.length < 15) keep.push(new VornFileSystem(config));
    if (runs('memory')) await memory(svc, config, memFiles);
    if (runs('warm')) await warmReads(vfs, read);
    if (runs('cold')) await coldReads(svc, config);
    if (runs('herd')) await herdReads(svc, config);
    if (runs('walk')) {
      await treeWalk(svc, vfs, tree, 'tree', 10000, 111);
      await treeWalk(svc, vfs, small, 'small', 2000, 221);
    }
    if (runs('deep')) {
      await makeRepo(svc, path.join(tmp, 'deep100'), 'acme/deep100', [['top.txt', 'top\n']]);
      await makeRepo(svc, path.join(tmp, 'deep1000'), 'acme/deep1000', [['top.txt', 'top\n']]);
      await deepWrites(svc, config);
    }
    if (runs('large')) await largeReads(svc, config);
    if (runs('rewrites')) await rewrites(svc, config);
    // Last: the request log holds every written byte from here on.
    if (runs('writes')) {
      await writes(svc, vfs, write);
      console.log(`heap chunk mappings after the writes: ${(await footprint()).chunks} (the writing instance's buffers)`);
    }

    console.log(`end: ${load()}`);
    const missed = results.filter((r) => r.goal !== undefined && r.ratio > r.goal);
    console.log(missed.length ? `goals missed: ${missed.map((r) => `${r.name} ${r.ratio.toFixed(2)}×`).join(', ')}`
      : 'all goals met');
  } finally {
    await svc.stop();
    await fsp.rm(tmp, { recursive: true, force: true });
  }
}

if (process.env.VORN_BENCH_LARGE_READ) await largeReadChild(JSON.parse(process.env.VORN_BENCH_LARGE_READ));
else await main();
