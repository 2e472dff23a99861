// Memory of a long multiplayer session: one instance edits about 85 live
// files (writes, appends, removals and new files) against the fake service
// on loopback, for a while, then leaves the session:
//
//   node --expose-gc bench/mp_memory_bench.mjs [seconds]   (default 600; 45 for a short run)
//
// Prints the resident memory every 30 s, its growth per minute (over the
// session after its first minute) beside that of a plain yjs document fed
// the same edits (a yjs peer in the session, in a process of its own: what
// its heap holds after a full collection, sampled as often; its resident
// memory is shown too, but says little of the document: the engine sizes
// its heap by the garbage of the peer's traffic, so for minutes the document
// grows into room taken earlier), the JavaScript heap, the encoded size of
// the document (the yjs peer's copy), and the resident memory once the
// session was left. Fails (exit code 1) when
// - the session grows more than RATIO (1.5) times as fast as the yjs
//   document: a document must keep its history, but a session should keep
//   no more of it than yjs does (the figures are noisy, hence the margin);
// - the memory kept after leaving (anonymous resident memory above what the
//   process held before it joined: the code pages of libraries touched
//   meanwhile are not kept memory) exceeds the bound: 32 MiB + 8 x the
//   document's size + 8 KiB per path (paths: the live files at the end).
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';

import { loadVorn, repoRoot } from '../test/napi/load.mjs';
import { rng } from '../test/seeded.mjs';
import { seedChanges, serviceConfig, startService } from '../test/napi/service.mjs';

const { VornFileSystem } = loadVorn().vorn;

const SECONDS = Number(process.argv[2] ?? 600);
const RATIO = 1.5;
const LIVE = 85;
const MiB = 1024 * 1024;
const ROOM = '/acme/memory';

const mib = (n) => (n / MiB).toFixed(1);

// Resident memory in anonymous mappings (the allocators' heaps, V8's, the
// threads' stacks), apart from mapped files (the code of the libraries,
// whose pages count once touched and are no memory kept): Linux only,
// else all resident memory.
function anonymous() {
  let text;
  try {
    text = readFileSync('/proc/self/smaps', 'utf8');
  } catch {
    return process.memoryUsage().rss;
  }
  let total = 0;
  let counted = true;
  for (const line of text.split('\n')) {
    const head = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/.exec(line);
    if (head) {
      counted = head[1] === '' || head[1].startsWith('[');
      continue;
    }
    const rss = /^Rss:\s+(\d+) kB/.exec(line);
    if (rss && counted) total += Number(rss[1]) * 1024;
  }
  return total;
}
// A yjs peer in the session, in a process of its own: it holds the same
// document as this instance, fed the same edits, and every 5 s (as this
// process samples its own) notes its resident memory and what its heap
// holds after a full collection. `finish()` hands back its samples and its
// document's encoded size, and leaves.
async function yjsPeer(config, change) {
  const child = spawn(process.execPath, ['--expose-gc', '-e', `
    const { joinSession } = require(${JSON.stringify(path.join(repoRoot, 'examples/multiplayer.js'))});
    const [config, change] = JSON.parse(process.argv[1]);
    (async () => {
      const Y = await import('yjs');  // as the example loads it: one copy
      const peer = await joinSession(config, 'acme', 'memory', change, 'measure');
      const samples = [];
      const tick = setInterval(() => {
        globalThis.gc();
        const { rss, heapUsed, external } = process.memoryUsage();
        samples.push([Date.now(), rss, heapUsed + external]);
      }, 5000);
      process.stdout.write('joined\\n');
      process.stdin.once('data', async () => {
        clearInterval(tick);
        process.stdout.write(JSON.stringify({ samples, size: Y.encodeStateAsUpdate(peer.doc).length }) + '\\n');
        await peer.leave();
        process.exit(0);
      });
    })().catch((e) => { console.error(e); process.exit(1); });
  `, JSON.stringify([config, change])], { cwd: repoRoot, stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const line = () => new Promise((resolve, reject) => {
    const look = () => {
      const i = out.indexOf('\n');
      if (i < 0) return false;
      const first = out.slice(0, i);
      out = out.slice(i + 1);
      child.stdout.off('data', onData);
      resolve(first);
      return true;
    };
    const onData = (d) => { out += d; look(); };
    if (look()) return;
    child.stdout.on('data', onData);
    exited.then((code) => reject(new Error(`the yjs peer ended with ${code}`)));
  });
  if ((await line()) !== 'joined') throw new Error('the yjs peer did not join');
  return {
    async finish() {
      child.stdin.write('end\n');
      const result = JSON.parse(await line());
      await exited;
      return result;
    },
  };
}
const rss = () => process.memoryUsage().rss;
const gc = () => globalThis.gc?.();
const settle = () => new Promise((resolve) => setTimeout(resolve, 2000));

// Least-squares slope of (t, v) in units of v per minute.
function perMinute(samples) {
  if (samples.length < 2) return 0;
  const n = samples.length;
  const mt = samples.reduce((s, [t]) => s + t, 0) / n;
  const mv = samples.reduce((s, [, v]) => s + v, 0) / n;
  let num = 0;
  let den = 0;
  for (const [t, v] of samples) {
    num += (t - mt) * (v - mv);
    den += (t - mt) * (t - mt);
  }
  return den === 0 ? 0 : (num / den) * 60_000;
}

const svc = await startService();
let failed = false;
try {
  const { session: change } = await seedChanges(svc, 'acme/memory', ['session']);
  const rnd = rng(77);
  const body = (i) => `${String(i).padStart(8, '0')} ${'x'.repeat(1000)}\n`;

  gc();
  await settle();
  const before = rss();
  const anonBefore = anonymous();
  const vfs = new VornFileSystem(serviceConfig(svc));
  await vfs.editChange('memory', null, change, true);
  const yjs = await yjsPeer(serviceConfig(svc), change);
  const live = new Set();
  let next = 0;
  for (; next < LIVE; next++) {
    await vfs.writeText(`${ROOM}/f${next}.txt`, body(next));
    live.add(next);
  }

  const began = Date.now();
  const samples = [];
  let calls = 0;
  let refused = 0;
  let lastShown = began;
  console.log(`session of ${SECONDS} s on ${LIVE} live files; resident before joining ${mib(before)} MiB`);
  // Four writers at once, as a busy program would.
  const writer = async () => {
    while (Date.now() - began < SECONDS * 1000) {
      const files = [...live];
      const f = files[Math.floor(rnd() * files.length)];
      const roll = rnd();
      let call;
      if (roll < 0.55) call = vfs.writeText(`${ROOM}/f${f}.txt`, body(calls));
      else if (roll < 0.9) call = vfs.appendText(`${ROOM}/f${f}.txt`, `line ${calls}\n`);
      else if (live.size > LIVE) {
        // About LIVE files all along: a file goes for each one made.
        live.delete(f);
        call = vfs.rm(`${ROOM}/f${f}.txt`);
      } else {
        const n = next++;
        live.add(n);
        call = vfs.writeText(`${ROOM}/f${n}.txt`, body(n));
      }
      calls += 1;
      await call.catch(() => { refused += 1; });
      const now = Date.now();
      if (now - lastShown >= 30_000) {
        lastShown = now;
        samples.push([now - began, rss()]);
        const { heapUsed } = process.memoryUsage();
        console.log(`  ${Math.round((now - began) / 1000)} s: resident ${mib(rss())} MiB, js heap ${mib(heapUsed)} MiB, ` +
          `${calls} calls`);
      }
    }
  };
  // Samples in the first minute are the warm-up; the short run keeps them.
  const tick = setInterval(() => samples.push([Date.now() - began, rss()]), 5000);
  await Promise.all([writer(), writer(), writer(), writer()]);
  clearInterval(tick);
  const during = rss();
  const window = ([t]) => SECONDS < 120 || t >= 60_000;
  const growth = perMinute(samples.filter(window));

  await settle();
  const mirror = await yjs.finish();
  const docBytes = mirror.size;
  const yjsGrowth = perMinute(mirror.samples.map(([at, , held]) => [at - began, held]).filter(window));
  const yjsResident = perMinute(mirror.samples.map(([at, v]) => [at - began, v]).filter(window));

  await vfs.editChange('memory', null, change, false);
  gc();
  await settle();
  gc();
  const after = rss();
  const kept = anonymous() - anonBefore;
  const bound = 32 * MiB + 8 * docBytes + 8 * 1024 * live.size;
  console.log(`${calls} calls (${refused} refused) in ${SECONDS} s, ${live.size} live files at the end`);
  console.log(`document ${(docBytes / 1024).toFixed(0)} KiB; js heap ${mib(process.memoryUsage().heapUsed)} MiB`);
  console.log(`resident: before ${mib(before)} MiB, end of session ${mib(during)} MiB, after leaving ${mib(after)} MiB`);
  const ratio = yjsGrowth > 0 ? growth / yjsGrowth : Infinity;
  const callsPerMinute = (calls / SECONDS) * 60;
  console.log(`growth during the session: ${mib(growth)} MiB a minute (${Math.round(growth / callsPerMinute)} bytes a call); ` +
    `a yjs peer of the same document: ${mib(yjsGrowth)} MiB a minute held (${Math.round(yjsGrowth / callsPerMinute)} ` +
    `bytes a call), ${mib(yjsResident)} MiB a minute resident; ratio ${ratio.toFixed(2)} (bound ${RATIO})`);
  console.log(`anonymous memory kept after leaving ${mib(kept)} MiB; bound ${mib(bound)} MiB (32 MiB + 8 x document + 8 KiB a path)`);
  failed = kept > bound || ratio > RATIO;
  if (kept > bound) console.log('OVER THE BOUND');
  if (ratio > RATIO) console.log('GROWS FASTER THAN THE YJS DOCUMENT');
} finally {
  await svc.stop();
}
process.exitCode = failed ? 1 : 0;
