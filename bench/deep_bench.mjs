// Deep creation: mkdir -p of a chain of N directories and one write at its
// bottom (a local-only file, then a tracked one), for several N, so that the
// growth with depth shows (linear: time / N stays flat).
//
//   node bench/deep_bench.mjs   (after a build; VORN_DEEP_DEPTHS=500,1000,2000,4000)
import { loadVorn } from '../test/napi/load.mjs';
import { serviceConfig, startService } from '../test/napi/service.mjs';

const { VornFileSystem } = loadVorn().vorn;
const depths = (process.env.VORN_DEEP_DEPTHS ?? '500,1000,2000,4000').split(',').map(Number);

const svc = await startService();
try {
  console.log('depth  mkdir-p ms  us/level  local write ms  tracked write ms');
  for (const depth of depths) {
    const repo = `deep${depth}`;
    await svc.fixture({ repo: `acme/${repo}`, files: { '.gitignore': '*~\n' } });
    const vfs = new VornFileSystem(serviceConfig(svc));
    const dir = `/acme/${repo}/${Array.from({ length: depth - 1 }, () => 'd').join('/')}`;
    let t = performance.now();
    await vfs.mkdir(dir, true);
    const made = performance.now() - t;
    t = performance.now();
    await vfs.writeText(`${dir}/f~`, 'local\n');
    const local = performance.now() - t;
    t = performance.now();
    // The fake service's own tree code may not reach that deep.
    const tracked = await vfs.writeText(`${dir}/f`, 'tracked\n').then(() => performance.now() - t, () => NaN);
    console.log(`${String(depth).padStart(5)}  ${made.toFixed(0).padStart(10)}  ${(made * 1000 / depth).toFixed(0).padStart(8)}  ${local.toFixed(0).padStart(14)}  ${tracked.toFixed(0).padStart(16)}`);
  }
} finally {
  await svc.stop();
}
