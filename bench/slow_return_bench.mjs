// A service that comes back slowly after a silence: a write meets the
// silence (it is left to take back), then every reply comes this late and
// seven writes follow, one after another. Against the fake service on
// loopback:
//
//   node bench/slow_return_bench.mjs [late ms ...]      (after a build; default 1500 4000 8000)
//
// Prints, for each delay, the writes that landed of seven, when the first
// one settled, and the calls the take-back made before the first write's
// own (in the service's log, in order).
import { loadVorn } from '../test/napi/load.mjs';
import { seedChanges, serviceConfig, startService } from '../test/napi/service.mjs';

const { VornFileSystem } = loadVorn().vorn;
const LATE = process.argv.length > 2 ? process.argv.slice(2).map(Number) : [1500, 4000, 8000];
const WRITES = 7;

async function timed(promise) {
  const began = Date.now();
  try {
    await promise;
    return { ok: true, s: (Date.now() - began) / 1000 };
  } catch (error) {
    return { ok: false, s: (Date.now() - began) / 1000, why: error.message };
  }
}

for (const late of LATE) {
  const svc = await startService();
  try {
    const { slow: change } = await seedChanges(svc, 'acme/slow', ['slow']);
    const root = '/acme/slow';
    const fs = new VornFileSystem(serviceConfig(svc));
    await fs.editChange('slow', null, change);
    await fs.writeText(`${root}/lost.txt`, 'before\n');
    svc.freeze();
    let lost;
    try {
      lost = await timed(fs.writeText(`${root}/lost.txt`, 'lost\n'));
    } finally {
      svc.thaw();
    }
    const mark = (await svc.log()).length;
    await svc.control('POST', '/late', { delay_ms: late });
    const writes = [];
    for (let i = 0; i < WRITES; i += 1) writes.push(await timed(fs.writeText(`${root}/w${i}.txt`, `w${i}\n`)));
    await svc.control('DELETE', '/late');
    const calls = (await svc.log()).slice(mark).map((c) => c.method);
    // The take-back's calls: those before the first write's ApplyOps of w0.
    const log = (await svc.log()).slice(mark);
    const first = log.findIndex((c) => c.method === 'ApplyOps' && JSON.stringify(c.request).includes('w0.txt'));
    console.log(JSON.stringify({
      late_ms: late,
      lost: lost.ok ? 'resolved' : 'rejected',
      landed: `${writes.filter((w) => w.ok).length} of ${WRITES}`,
      first_write_s: writes[0].s,
      first_write: writes[0].ok ? 'landed' : writes[0].why,
      turned_away: writes.map((w, i) => (w.ok ? null : `${i}: ${w.why}`)).filter(Boolean),
      take_back_calls: calls.slice(0, first < 0 ? calls.length : first),
    }, null, 1));
  } finally {
    svc.stop();
  }
}
