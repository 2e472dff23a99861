// TLS made by the addon inside Node. Node exports its own OpenSSL, c-ares,
// nghttp2 and zlib; the addon's gRPC, libcurl and OpenSSL must not bind to
// them. A child Node process mounts the fake service through two loopback
// TLS front ends (gRPC with ALPN h2, REST with http/1.1) that trust only the
// test CA, reads over both, and runs with every symbol bound at load
// (LD_BIND_NOW) and the dynamic linker's binding log on, so that no binding
// of the addon's libraries into Node hides behind lazy binding.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import tls from 'node:tls';
import { after, before, test } from 'node:test';

import { repoRoot } from './load.mjs';
import { certsDir, startService } from './service.mjs';

const sanitized = /libasan/.test(process.env.LD_PRELOAD || '');

let svc;
const servers = [];

// A TLS front end on loopback that forwards the plaintext bytes to `port`.
async function tlsFrontEnd(port, alpn) {
  const server = tls.createServer({
    key: fs.readFileSync(path.join(certsDir, 'server.key')),
    cert: fs.readFileSync(path.join(certsDir, 'server.crt')),
    ALPNProtocols: alpn,
  }, (socket) => {
    const upstream = net.connect(port, '127.0.0.1');
    socket.pipe(upstream).pipe(socket);
    socket.on('error', () => upstream.destroy());
    upstream.on('error', () => socket.destroy());
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  servers.push(server);
  return server.address().port;
}

before(async () => {
  svc = await startService();
  await svc.fixture(path.join(repoRoot, 'test/fake-service/fixtures/site'));
});

after(async () => {
  for (const s of servers) s.close();
  await svc?.stop();
});

// Runs the probe in a child Node; resolves with its exit code, output and
// the dynamic linker's binding lines.
async function probe(env) {
  const grpcPort = await tlsFrontEnd(svc.grpc_port, ['h2']);
  const restPort = await tlsFrontEnd(svc.rest_port, ['http/1.1']);
  const script = `
    const { VornFileSystem } = require(${JSON.stringify(repoRoot)});
    const fs = new VornFileSystem({
      org: 'acme', apiKey: 'k', repos: [],
      apiBaseUrl: 'https://localhost:${restPort}/v1', vcsUrl: 'https://localhost:${grpcPort}',
    });
    (async () => {
      const out = {};
      try { out.repos = await fs.readdir('/acme'); } catch (e) { out.rest = e.message; }
      try { out.readme = await fs.readText('/acme/site/README.md'); } catch (e) { out.grpc = e.message; }
      console.log(JSON.stringify(out));
    })();`;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-tls-'));
  const child = spawn(process.execPath, ['-e', script], {
    env: { ...process.env, LD_BIND_NOW: '1', LD_DEBUG: 'bindings', LD_DEBUG_OUTPUT: path.join(dir, 'ld'), ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => { stdout += d; });
  child.stderr.on('data', (d) => { stderr += d; });
  const timer = setTimeout(() => child.kill('SIGKILL'), 60_000);
  const code = await new Promise((resolve) => child.once('exit', resolve));
  clearTimeout(timer);
  const bindings = fs.readdirSync(dir).flatMap((f) => fs.readFileSync(path.join(dir, f), 'utf8').split('\n'))
    .map((l) => /binding file (\S+) \[\d+\] to (\S+) \[\d+\]: normal symbol `([^']+)'/.exec(l))
    .filter(Boolean)
    .map(([, from, to, symbol]) => ({ from: path.basename(from), to: path.basename(to), symbol }));
  fs.rmSync(dir, { recursive: true, force: true });
  return { code, stdout, stderr, bindings };
}

// Node itself and the libraries it brought are allowed to bind into Node.
const nodeOwn = /^(node|libc\.so\.6|libstdc\+\+\.so\.6|libm\.so\.6|libgcc_s\.so\.1|libpthread\.so\.0|libdl\.so\.2|ld-linux.*)$/;

test('the addon reads over TLS inside Node with its own OpenSSL, never Node\'s', { skip: sanitized && 'RTLD_DEEPBIND is off under AddressSanitizer' }, async () => {
  const r = await probe({ SSL_CERT_FILE: path.join(certsDir, 'ca.crt'), SSL_CERT_DIR: '' });
  assert.equal(r.code, 0, r.stderr);
  const out = JSON.parse(r.stdout);
  assert.deepEqual(out, { repos: ['site'], readme: fs.readFileSync(
    path.join(repoRoot, 'test/fake-service/fixtures/site/files/README.md'), 'utf8') });

  const intoNode = r.bindings.filter((b) => b.to === 'node' && !nodeOwn.test(b.from)
    && !/^(napi_|node_api_)/.test(b.symbol));
  assert.deepEqual(intoNode, [], 'nothing of the addon binds into Node but Node-API');
  // The TLS stacks are there and bound to the system's OpenSSL.
  for (const lib of [/^libgrpc\.so/, /^libcurl\.so/]) {
    assert.ok(r.bindings.some((b) => lib.test(b.from) && /^libssl\.so/.test(b.to) && b.symbol.startsWith('SSL_')),
      `${lib} binds SSL_ symbols to the system's libssl`);
  }
});

test('a server certificate from an untrusted CA fails both connections', { skip: sanitized && 'RTLD_DEEPBIND is off under AddressSanitizer' }, async () => {
  const r = await probe({ SSL_CERT_FILE: path.join(certsDir, 'other.crt'), SSL_CERT_DIR: '' });
  assert.equal(r.code, 0, r.stderr);
  const out = JSON.parse(r.stdout);
  assert.equal(out.repos, undefined);
  assert.equal(out.readme, undefined);
  // The mount lists the organisation's repositories first, so both reads stop at the REST request.
  for (const message of [out.rest, out.grpc]) {
    // The certificate problem is named, and it is not retried.
    assert.match(message, /^list_repos on acme: error sending request for url \(https:\/\/localhost:\d+\/v1\/acme\/repos\): .*certificate/);
  }
});
