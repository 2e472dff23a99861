// Applying a 10,000-operation update to a fresh document and encoding the
// full state: yjs in Node beside our document (crdt_bench), on the same
// update bytes.
//
//   node bench/crdt_bench.mjs          (after building the crdt_bench target)
//
// Writes the update to ${VORN_BUILD_DIR:-build}/crdt_bench_update.bin, times
// yjs on it, then runs crdt_bench on the same file and prints both.
import { spawnSync } from 'node:child_process';
import { existsSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import * as Y from 'yjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const build = path.resolve(root, process.env.VORN_BUILD_DIR || 'build');
const OPS = 10000;

// Three peers edit the "fs" map as files: nested maps with content and mode,
// rewrites, mode changes and deletes, syncing every 50 operations so that
// some sets of one key are concurrent.
function makeUpdate() {
  let seed = 12345;
  const rand = (n) => {
    seed = (seed * 1103515245 + 12345) & 0x7fffffff;
    return seed % n;
  };
  const docs = [1, 2, 3].map((id) => {
    const d = new Y.Doc();
    d.clientID = id;
    return d;
  });
  for (let op = 0; op < OPS; op++) {
    const d = docs[rand(3)];
    const fs = d.getMap('fs');
    const key = `src/dir${rand(20)}/file${rand(100)}.txt`;
    const cur = fs.get(key);
    const kind = rand(10);
    if (kind < 4 || !(cur instanceof Y.Map)) {
      const m = new Y.Map();
      fs.set(key, m);
      const content = new Uint8Array(64 + rand(64));
      for (let i = 0; i < content.length; i++) content[i] = rand(256);
      m.set('content', content);
      m.set('mode', 100644);
    } else if (kind < 7) {
      cur.set('content', new Uint8Array(32).fill(rand(256)));
    } else if (kind < 9) {
      cur.set('mode', rand(2) ? 100644 : 100755);
    } else {
      fs.delete(key);
    }
    if (op % 50 === 49) {
      const all = Y.mergeUpdates(docs.map((x) => Y.encodeStateAsUpdate(x)));
      for (const x of docs) Y.applyUpdate(x, all);
    }
  }
  const all = Y.mergeUpdates(docs.map((x) => Y.encodeStateAsUpdate(x)));
  const d = new Y.Doc();
  Y.applyUpdate(d, all);
  return Y.encodeStateAsUpdate(d);
}

function time(fn, minMs = 2000) {
  for (let i = 0; i < 3; i++) fn(); // warm-up
  let n = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0;
  while (elapsed < minMs * 1e6) {
    fn();
    n++;
    elapsed = Number(process.hrtime.bigint() - start);
  }
  return elapsed / n / 1e6; // ms per call
}

const update = makeUpdate();
const file = path.join(build, 'crdt_bench_update.bin');
writeFileSync(file, update);

let doc;
const apply = time(() => {
  doc = new Y.Doc();
  Y.applyUpdate(doc, update);
});
const encode = time(() => Y.encodeStateAsUpdate(doc));
console.log(`update: ${update.length} bytes, ${OPS} operations, ${doc.getMap('fs').size} live files`);
console.log(`yjs apply:  ${apply.toFixed(3)} ms`);
console.log(`yjs encode: ${encode.toFixed(3)} ms`);

const bin = path.join(build, 'bench', 'crdt_bench');
if (!existsSync(bin)) {
  console.error(`${bin} is missing: build the crdt_bench target to compare`);
  process.exit(1);
}
const r = spawnSync(bin, ['--benchmark_min_time=2'], {
  env: { ...process.env, VORN_CRDT_BENCH_UPDATE: file },
  encoding: 'utf8',
});
process.stdout.write(r.stdout);
process.stderr.write(r.stderr);
process.exit(r.status ?? 1);
