// The multiplayer session's costs beside yjs, one table from one run:
//
//   node --expose-gc bench/mp_bench.mjs      (after building the mp_bench target)
//
// Each row makes its input here (with yjs, or by hand where yjs cannot make
// it fast), measures yjs on it in this process, and runs bench/mp_bench.cpp
// on the same bytes in a fresh process of its own, so that its memory
// figure is the module's alone. yjs's memory is its heap growth after a
// full collection (V8 heap, external and array buffers), with the document
// still held; ours is the resident set's growth (kept, and the peak while
// applying). VORN_MP_BENCH_HUGE=1 adds the row of a file over 256 MiB.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import * as Y from 'yjs';
import * as awarenessProtocol from 'y-protocols/awareness';
import * as encoding from 'lib0/encoding';
import { WebSocketServer } from 'ws';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const build = path.resolve(root, process.env.VORN_BUILD_DIR || 'build');
const bin = path.join(build, 'bench', 'mp_bench');
if (!existsSync(bin)) {
  console.error(`${bin} is missing: build the mp_bench target first`);
  process.exit(1);
}
if (typeof global.gc !== 'function') {
  console.error('run with node --expose-gc');
  process.exit(1);
}
const tmp = mkdtempSync(path.join(os.tmpdir(), 'mp-bench-'));
const MiB = 1024 * 1024;

function ours(...args) {
  const r = spawnSync(bin, args.map(String), { encoding: 'utf8', maxBuffer: 1 << 20 });
  if (r.status !== 0) throw new Error(`mp_bench ${args.join(' ')} failed: ${r.stderr}`);
  return JSON.parse(r.stdout.trim().split('\n').pop());
}

function heap() {
  global.gc();
  global.gc();
  const m = process.memoryUsage();
  return (m.heapUsed + m.external + m.arrayBuffers) / MiB;
}

// yjs applying `update` to a fresh document: time and heap growth.
function yjsApply(update) {
  const before = heap();
  const t0 = performance.now();
  const doc = new Y.Doc();
  Y.applyUpdate(doc, update);
  const ms = performance.now() - t0;
  const grown = heap() - before;
  doc.destroy();
  return { ms, mib: grown };
}

// A sync Update message carrying `update` (what the session receives).
function syncMessage(update) {
  const e = encoding.createEncoder();
  encoding.writeVarUint(e, 0);
  encoding.writeVarUint(e, 2);
  encoding.writeVarUint8Array(e, update);
  return encoding.toUint8Array(e);
}

// Ours receiving `update` as a sync message over a loopback WebSocket, as
// a session does (the client's read included).
async function oursReceive(update) {
  const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, maxPayload: 8 * 1024 * MiB });
  await new Promise((resolve) => wss.once('listening', resolve));
  let message = syncMessage(update);
  wss.on('connection', (ws) => ws.send(message, { binary: true }));
  const child = spawn(bin, ['receive', `ws://127.0.0.1:${wss.address().port}/doc`], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '', err = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { err += d; });
  const code = await new Promise((resolve) => child.on('close', resolve));
  message = null;
  for (const c of wss.clients) c.terminate();
  await new Promise((resolve) => wss.close(resolve));
  if (code !== 0) throw new Error(`mp_bench receive failed: ${err}`);
  return JSON.parse(out.trim().split('\n').pop());
}

function oursApply(update) {
  const file = path.join(tmp, 'payload.bin');
  writeFileSync(file, syncMessage(update));
  const r = ours('apply', file);
  rmSync(file);
  return r;
}

const rows = [];
const row = (what, goal, oursText, yjsText) => {
  rows.push({ what, goal, ours: oursText, yjs: yjsText });
  console.error(`  ${what}: ${oursText}${yjsText ? ` | yjs ${yjsText}` : ''}`);
};
const f1 = (x) => x.toFixed(1);
const f3 = (x) => x.toFixed(3);

// yjs's own cost of the same edit: one content set in a map of 5k files.
function yjsWrite(files, bytes) {
  const doc = new Y.Doc();
  const fs = doc.getMap('fs');
  doc.transact(() => {
    for (let i = 0; i < files; i++) {
      const m = new Y.Map();
      fs.set(`src/dir${i % 50}/file${i}.txt`, m);
      m.set('content', new Uint8Array(Math.floor(bytes / files)).fill(i & 255));
      m.set('mode', 100644);
    }
  });
  const times = [];
  for (let i = 0; i < 60; i++) {
    const t0 = performance.now();
    const k = (i * 7919) % files;
    fs.get(`src/dir${k % 50}/file${k}.txt`).set('content', new Uint8Array([i]));
    times.push(performance.now() - t0);
  }
  times.sort((a, b) => a - b);
  return times[times.length >> 1];
}

console.error('measuring (each row: ours | yjs)');

// 1, 2: a 1-byte write in a large session.
for (const [files, bytes, goal] of [
  [5000, 10 * MiB, '<= 5 ms'],
  [5000, 160 * MiB, '<= 5 ms, independent of size'],
]) {
  const r = ours('write', files, bytes);
  row(`writeText 1 byte, ${files} files + ${bytes / MiB} MiB`, goal,
    `${f3(r.median_ms)} ms median, ${f3(r.p90_ms)} p90, ${f3(r.max_ms)} max (first full read ${f1(r.first_refresh_ms)} ms)`,
    `${f3(yjsWrite(files, bytes))} ms (the map set alone)`);
}

// 3: updates a new file costs.
row('a peer sees a new file', 'one update per write',
  'one update holding the content (counted at a yjs peer by test/napi/multiplayer-new-files.test.mjs)', '');

// 4: one key of 8,000 components.
{
  const r = ours('deep', 8000);
  row('one key of 8,000 components', 'linear',
    `create ${f1(r.create_ms)} ms, write ${f1(r.write_ms)} ms, +${f1(r.rss_growth_mib)} MiB (${r.key_bytes}-byte key)`, '');
}

// 5: awareness churn.
function yjsAwareness(n, moves) {
  const doc = new Y.Doc();
  const aw = new awarenessProtocol.Awareness(doc);
  aw.setLocalState(null);
  let peers = 0;
  aw.on('change', () => { peers = aw.getStates().size; });
  const state = (c, cursor) => ({ user: { name: `user ${c}`, color: '#30bced' }, cursor: { anchor: cursor, head: cursor + 3 } });
  const encode = (records) => {
    const e = encoding.createEncoder();
    encoding.writeVarUint(e, records.length);
    for (const [c, clock, s] of records) {
      encoding.writeVarUint(e, c);
      encoding.writeVarUint(e, clock);
      encoding.writeVarString(e, JSON.stringify(s));
    }
    return encoding.toUint8Array(e);
  };
  const before = heap();
  for (let first = 0; first < n; first += 1000) {
    const batch = [];
    for (let c = first; c < Math.min(n, first + 1000); c++) batch.push([c + 10, 1, state(c, 0)]);
    awarenessProtocol.applyAwarenessUpdate(aw, encode(batch), 'remote');
  }
  const table = heap() - before;
  let seed = 3;
  const t0 = performance.now();
  for (let m = 0; m < moves; m++) {
    seed = (seed * 1103515245 + 12345) & 0x7fffffff;
    const c = seed % n;
    awarenessProtocol.applyAwarenessUpdate(aw, encode([[c + 10, 2 + m, state(c, m + 1)]]), 'remote');
  }
  const perMove = (performance.now() - t0) / moves;
  aw.destroy();
  return { table, perMove, peers };
}
for (const n of [10000, 50000, 100000]) {
  const r = ours('awareness', n, 2000);
  const y = yjsAwareness(n, 2000);
  row(`awareness change at ${n / 1000}k entries`, 'proportional to the change',
    `${f3(r.per_move_ms)} ms per change; 2,000 moves then an update read in ${f1(r.moves_then_update_ms)} ms`,
    `${f3(y.perMove)} ms per change`);
}
{
  const r = ours('awareness', 200000, 100);
  const y = yjsAwareness(200000, 100);
  row('awareness table of 200k entries', 'proportional', `+${f1(r.table_mib)} MiB RSS`, `+${f1(y.table)} MiB heap`);
}

// 6: 2M collected ranges from one client (hand-made: GC structs of length 1).
function gcUpdate(clients, perClient) {
  const e = encoding.createEncoder();
  encoding.writeVarUint(e, clients);
  for (let c = 0; c < clients; c++) {
    encoding.writeVarUint(e, perClient);
    encoding.writeVarUint(e, 1000 + c);
    encoding.writeVarUint(e, 0);
    for (let i = 0; i < perClient; i++) {
      encoding.writeUint8(e, 0);
      encoding.writeVarUint(e, 1);
    }
  }
  encoding.writeVarUint(e, 0);
  return encoding.toUint8Array(e);
}
for (const [what, update, goal] of [
  ['2M GC structs from one client', gcUpdate(1, 2000000), '<= 3x yjs heap, time <= yjs'],
  ['1M clients, one struct each', gcUpdate(1000000, 1), '<= 3x yjs'],
]) {
  const y = yjsApply(update);
  const r = oursApply(update);
  row(`${what} (${f1(update.length / MiB)} MiB)`, goal,
    `${f1(r.apply_ms)} ms, +${f1(r.rss_growth_mib)} MiB kept, +${f1(r.peak_growth_mib)} MiB peak (message included)`,
    `${f1(y.ms)} ms, +${f1(y.mib)} MiB`);
}

// 8, 9: a large file from a peer.
function fileUpdate(size) {
  const doc = new Y.Doc();
  const m = new Y.Map();
  doc.getMap('fs').set('big.bin', m);
  const content = new Uint8Array(size);
  for (let i = 0; i < size; i += 4096) content[i] = i & 255;
  m.set('content', content);
  m.set('mode', 100644);
  const u = Y.encodeStateAsUpdate(doc);
  doc.destroy();
  return u;
}
const sizes = [[100 * MiB, "<= yjs's time, <= 2x the file in memory"]];
if (process.env.VORN_MP_BENCH_HUGE === '1') sizes.push([300 * MiB, 'handled like any file']);
for (const [size, goal] of sizes) {
  let update = fileUpdate(size);
  const y = yjsApply(update);
  const r = await oursReceive(update);
  update = null;
  row(`a ${size / MiB} MiB file from a peer`, goal,
    r.error ? `refused: ${r.error}`
      : `${f1(r.apply_ms)} ms apply + ${f1(r.index_ms)} ms index (SHA-1), +${f1(r.rss_growth_mib)} MiB kept, +${f1(r.peak_growth_mib)} MiB peak (WebSocket read and message included; read ${f1(r.receive_ms)} ms)`,
    `${f1(y.ms)} ms, +${f1(y.mib)} MiB`);
}

rmSync(tmp, { recursive: true, force: true });
console.log('| what | goal | vorn | yjs |');
console.log('|---|---|---|---|');
for (const r of rows) console.log(`| ${r.what} | ${r.goal} | ${r.ours} | ${r.yjs || 'n/a'} |`);
