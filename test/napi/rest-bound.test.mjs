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

// `n` fake services of the suite's own, each with acme/slow, started before
// its tests and stopped after them.
function useServices(n) {
  const services = [];
  before(async () => {
    for (let i = 0; i < n; i += 1) {
      const svc = await startService();
      await svc.fixture({ repo: 'acme/slow', files: { 'a.txt': 'first\n' } });
      services.push(svc);
    }
  });
  after(() => Promise.all(services.map((svc) => svc.stop())));
  return services;
}

describe('a REST API that does not answer', { concurrency: true }, () => {
  const services = useServices(MODES.length);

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

// A step that failed is not asked for again in the same call: a write ends
// with the cause a read names (not with the bound a second ask ran into),
// and a reply too large, which will not change, is fetched once.
describe('a REST step that failed in a call', { concurrency: true }, () => {
  const CASES = [
    ['list_repos', 'silent', { delay_ms: 600_000 }, /list_repos on acme: .*Timeout was reached/],
    ['list_repos', 'trickling one byte a second', { trickle_ms: 1000 }, /list_repos on acme: .*Timeout was reached/],
    ['list_repos', 'too large', { status: 200, body: 'x'.repeat((16 << 20) + 1) }, /list_repos on acme: .*reply is longer than 16777216 bytes/],
    ['get_repo', 'too large', { status: 200, body: 'x'.repeat((16 << 20) + 1) }, /vcs_channel on acme\/slow: .*reply is longer than 16777216 bytes/],
  ];
  const services = useServices(CASES.length);

  CASES.forEach(([route, name, fault, cause], i) => {
    test(`${route} ${name}: a write names the cause, having asked once`, { timeout: 240_000 }, async () => {
      const svc = services[i];
      const rest = (verb, body) => fetch(`http://127.0.0.1:${svc.rest_port}/control/${verb}`, { method: body ? 'POST' : 'GET', body });
      assert.equal((await rest('fault', JSON.stringify({ route, count: 1000, ...fault }))).status, 200);
      const writer = new VornFileSystem(serviceConfig(svc));
      const write = await timed(writer.writeText('/acme/slow/dir/new.txt', 'new\n'));
      assert.equal(write.ok, false, 'the write resolved');
      assert.ok(write.ms <= BOUND_MS + SLACK_MS, `settled after ${write.ms} ms: ${write.error.message}`);
      assert.match(write.error.message, cause);
      assert.doesNotMatch(write.error.message, /time limit was spent/);
      const asked = (await (await rest('log')).json()).filter((e) => e.route === route).length;
      assert.equal(asked, 1, `${route} asked ${asked} times`);
    });
  });
});
