// The fake service for the binding's tests: started as a child on loopback
// ports, seeded with fixtures through its control endpoint, and the
// configuration of an instance that mounts its organisation "acme".
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';
import { after, before } from 'node:test';

import { repoRoot } from './load.mjs';

export const certsDir = process.env.VORN_TEST_CERTS
  || path.resolve(repoRoot, process.env.VORN_BUILD_DIR || 'build', 'test-certs');

// Starts the service; `stop()` ends it (closing its stdin).
export async function startService() {
  const script = path.join(repoRoot, 'test/fake-service/server.mjs');
  const child = spawn(process.execPath, [script], { stdio: ['pipe', 'pipe', 'inherit'] });
  const line = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', (code) => reject(new Error(`fake service exited with ${code}`)));
  });
  const ports = JSON.parse(line);
  const exited = new Promise((resolve) => child.once('exit', resolve));
  return {
    ...ports,
    async control(method, url, body) {
      const res = await fetch(`http://127.0.0.1:${ports.control_port}${url}`, {
        method, body: body === undefined ? undefined : JSON.stringify(body),
      });
      const reply = await res.json();
      if (res.status !== 200) throw new Error(`${method} ${url}: ${res.status} ${JSON.stringify(reply)}`);
      return reply;
    },
    // Seeds a repository from a description or a fixture directory's path.
    fixture(description) { return this.control('POST', '/fixture', description); },
    async log() { return this.control('GET', '/log'); },
    // Plans a fault (POST /plan) for the calls it names.
    plan(p) { return this.control('POST', '/plan', p); },
    // How many calls of `method` the service has received.
    async calls(method) { return (await this.log()).filter((e) => e.method === method).length; },
    async reset() { return this.control('POST', '/reset'); },
    // Stops the service's process with its connections open (SIGSTOP), or
    // lets it go on (SIGCONT).
    freeze() { child.kill('SIGSTOP'); },
    thaw() { child.kill('SIGCONT'); },
    stop() {
      child.kill('SIGCONT');
      child.stdin.end();
      return exited;
    },
  };
}

// The configuration of an instance over `svc` (plaintext endpoints).
export const serviceConfig = (svc, extra = {}) => ({
  org: 'acme',
  apiKey: 'sk-test-key',
  repos: [],
  apiBaseUrl: `http://127.0.0.1:${svc.rest_port}/v1`,
  vcsUrl: `http://127.0.0.1:${svc.grpc_port}`,
  ...extra,
});

// Seeds `repo` ("org/name") with a.txt on main and one change per name,
// each adding b.txt; the changes' IDs (reverse hex) by name.
export async function seedChanges(svc, repo, names) {
  const seeded = await svc.fixture({
    repo,
    files: { 'a.txt': 'first\n' },
    changes: Object.fromEntries(names.map((name) => [name, { from: 'main', files: { 'b.txt': 'beta\n' } }])),
  });
  return Object.fromEntries(names.map((name) => [name, seeded.changes[name].reverseHex]));
}

// For the calling test file: starts the fake service before its tests, seeds
// one change per name (seedChanges), hands both to `ready`, and stops the
// service after the tests.
export function seededService(repo, names, ready) {
  let svc;
  before(async () => {
    svc = await startService();
    ready(svc, await seedChanges(svc, repo, names));
  });
  after(() => svc?.stop());
}

// The next session request answers the session of `change` of `repo`
// ("org/name") reached through the proxy on `proxyPort`, with the token the
// service granted.
export async function nextSessionThrough(svc, repo, change, proxyPort) {
  const res = await fetch(`http://127.0.0.1:${svc.rest_port}/v1/${repo}/changes/${change}/mp`, {
    method: 'POST', headers: { authorization: 'Bearer sk-test-key' },
  });
  assert.equal(res.status, 200);
  const { session_uri: uri, token } = await res.json();
  const proxied = uri.replace(`127.0.0.1:${svc.rest_port}/`, `127.0.0.1:${proxyPort}/`);
  assert.notEqual(proxied, uri);
  const fault = await fetch(`http://127.0.0.1:${svc.rest_port}/control/fault`, {
    method: 'POST',
    body: JSON.stringify({ route: 'create_mp_session', status: 200, body: { session_uri: proxied, token } }),
  });
  assert.equal(fault.status, 200);
}
