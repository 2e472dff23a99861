// How long a write takes to resolve in a multiplayer session (once the
// session server holds it: one round trip after its update) beside the same
// write outside a session, against the fake service on loopback:
//
//   node bench/mp_write_bench.mjs [writes]      (after a build)
//
// Prints the median and p95 of each, in ms.
import { loadVorn } from '../test/napi/load.mjs';
import { seedChanges, serviceConfig, startService } from '../test/napi/service.mjs';

const { VornFileSystem } = loadVorn().vorn;
const N = Number(process.argv[2] ?? 200);

function stats(ms) {
  const s = [...ms].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return { median: at(0.5).toFixed(2), p95: at(0.95).toFixed(2) };
}

async function timed(vfs, root, prefix) {
  const ms = [];
  for (let i = 0; i < N; i++) {
    const t0 = performance.now();
    await vfs.writeText(`${root}/${prefix}${i % 20}.txt`, `write ${i}\n`);
    ms.push(performance.now() - t0);
  }
  return stats(ms);
}

const svc = await startService();
try {
  const changes = await seedChanges(svc, 'acme/bench', ['session', 'plain']);
  const root = '/acme/bench';
  const plain = new VornFileSystem(serviceConfig(svc));
  await plain.editChange('bench', null, changes.plain, false);
  const inSession = new VornFileSystem(serviceConfig(svc));
  await inSession.editChange('bench', null, changes.session, true);
  await timed(plain, root, 'warm');
  await timed(inSession, root, 'warm');
  const rows = { 'outside a session': await timed(plain, root, 'p'), 'in a session': await timed(inSession, root, 's') };
  console.log(`writeText of a small file, ${N} each (ms):`);
  for (const [name, r] of Object.entries(rows)) console.log(`  ${name.padEnd(18)} median ${r.median}  p95 ${r.p95}`);
  await inSession.editChange('bench', null, changes.session, false);
} finally {
  await svc.stop();
}
