// The multiplayer tests' TCP proxy: cutting its connections never leaves a
// socket open behind, so a test process that used it can always exit.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import net from 'node:net';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { startProxy } from './mp-proxy.mjs';

const proxyModule = path.join(path.dirname(fileURLToPath(import.meta.url)), 'mp-proxy.mjs');

// Runs `body` (module code that may use `net`, `once` and `startProxy`) in
// a child process; its exit code and output once it has exited.
async function runChild(t, body) {
  const script = `import net from 'node:net';
import { once } from 'node:events';
import { startProxy } from ${JSON.stringify(proxyModule)};
${body}`;
  const child = spawn(process.execPath, ['--input-type=module', '-e', script], { stdio: ['ignore', 'pipe', 'pipe'] });
  t.after(() => child.exitCode === null && child.signalCode === null && child.kill('SIGKILL'));
  let output = '';
  for (const s of [child.stdout, child.stderr]) s.on('data', (d) => { output += d; });
  const [code] = await once(child, 'exit');
  return { code, output };
}

// Regression: a cut that came while the proxy was passing one side's end on
// to the other failed to reset that socket (EINVAL) and left its handle
// open; the test process then never exited after its tests had passed.
test('a cut while a connection is ending leaves nothing open and the process exits', { timeout: 60_000 }, async (t) => {
  const { code, output } = await runChild(t, `
// The server ends each connection at once; the proxy passes that end on to
// its client, and the cut comes right then, with that end under way.
const server = net.createServer((s) => { s.on('error', () => {}); s.end(); });
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const proxy = await startProxy(server.address().port);
const client = net.connect(proxy.port, '127.0.0.1');
client.on('error', () => {});
await once(client, 'connect');
const end = net.Socket.prototype.end;
let cuts = 0;
net.Socket.prototype.end = function (...args) {
  const r = end.apply(this, args);
  if (this.remotePort === client.localPort) cuts += proxy.cut();
  return r;
};
client.resume();
await once(client, 'close');
await proxy.close();
server.close();
console.log('cut', cuts);
`);
  assert.equal(output.trim(), 'cut 1');
  assert.equal(code, 0);
});


// The modes the session tests build on: after dropReplies() the server
// still gets what the client sends and the client gets nothing back; after
// stall(true) a new connection carries nothing until heal().
test('dropReplies passes the client on and drops the server; stall(true) holds new connections', { timeout: 30_000 }, async () => {
  const got = [];
  const server = net.createServer((s) => {
    s.on('error', () => {});
    s.on('data', (d) => {
      got.push(String(d));
      s.write(`echo ${d}`);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const p = await startProxy(server.address().port);
  const connect = async () => {
    const c = net.connect(p.port, '127.0.0.1');
    c.on('error', () => {});
    await once(c, 'connect');
    const heard = [];
    c.on('data', (d) => heard.push(String(d)));
    return { c, heard };
  };
  const until = async (probe) => {
    for (let i = 0; i < 200 && !probe(); i++) await new Promise((resolve) => setTimeout(resolve, 20));
    return probe();
  };
  try {
    const first = await connect();
    first.c.write('a');
    assert.ok(await until(() => first.heard.join('') === 'echo a'));
    assert.equal(p.dropReplies(), 1);
    first.c.write('b');
    assert.ok(await until(() => got.includes('b')));
    await new Promise((resolve) => setTimeout(resolve, 200));
    assert.equal(first.heard.join(''), 'echo a');

    p.stall(true);
    const held = await connect();
    held.c.write('c');
    await new Promise((resolve) => setTimeout(resolve, 200));
    assert.ok(!got.includes('c'));
    p.heal();
    const later = await connect();
    later.c.write('d');
    assert.ok(await until(() => later.heard.join('') === 'echo d'));
    for (const s of [first, held, later]) s.c.destroy();
  } finally {
    await p.close();
    server.close();
  }
});
