// A REST API that takes the request and never answers, or answers one byte a
// second: the repository lookup is a step of the call that needs it, so a
// new instance's first read and first write settle within the call's one
// bound (the 30 s retry budget plus one attempt's 20 s), however many steps
// ask for the lookup, and say why.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { loadVorn } from './load.mjs';
import { serviceConfig, startService } from './service.mjs';

const { VornFileSystem } = loadVorn().vorn;

const BOUND_MS = 50_000;
// Generous: a loaded machine, and the process's first connections.
const SLACK_MS = 25_000;

const MODES = [
  ['silent', { delay_ms: 600_000 }],
  ['trickling one byte a second', { trickle_ms: 1000 }],
];

async function timed(promise) {
  const began = Date.now();
  try {
    return { ok: true, value: await promise, ms: Date.now() - began };
  } catch (error) {
    return { ok: false, error, ms: Date.now() - began };
  }
}

describe('a REST API that does not answer', { concurrency: true }, () => {
  const services = [];
  before(async () => {
    for (let i = 0; i < MODES.length; i += 1) {
      const svc = await startService();
      await svc.fixture({ repo: 'acme/slow', files: { 'a.txt': 'first\n' } });
      services.push(svc);
    }
  });
  after(() => Promise.all(services.map((svc) => svc.stop())));

  MODES.forEach(([name, fault], i) => {
    test(`${name}: a new instance's first read and first write settle within the bound`, { timeout: 240_000 }, async () => {
      const svc = services[i];
      const restFault = await fetch(`http://127.0.0.1:${svc.rest_port}/control/fault`, {
        method: 'POST', body: JSON.stringify({ route: 'get_repo', count: 1000, ...fault }),
      });
      assert.equal(restFault.status, 200);
      const reader = new VornFileSystem(serviceConfig(svc));
      const writer = new VornFileSystem(serviceConfig(svc));
      const [read, write] = await Promise.all([
        timed(reader.readText('/acme/slow/a.txt')),
        timed(writer.writeText('/acme/slow/dir/new.txt', 'new\n')),
      ]);
      for (const [label, o] of [['read', read], ['write', write]]) {
        assert.equal(o.ok, false, `${label} resolved`);
        assert.ok(o.ms <= BOUND_MS + SLACK_MS, `${label} settled after ${o.ms} ms: ${o.error.message}`);
        assert.doesNotMatch(o.error.message, /internal vorn bug/, label);
        assert.match(o.error.message, /time|limit/i, `${label}: ${o.error.message}`);
      }
    });
  });
});
