// A WebSocket server on loopback for the client's tests. Prints one JSON
// line with its ports, then serves until its stdin ends.
//   /echo          echoes every message; texts "ping", "text", "close" and
//                  "drop" (as any message kind) make it ping, send a text, close
//                  or cut the connection
//   /headers       first sends the request's headers as a JSON text, then echoes
//   /reject        answers the handshake with 401 and a short body
//   /cut           closes the connection without answering the handshake
//   /script?send=  sends the comma-separated hex payloads as binary messages,
//                  then answers every binary message with the text "got <hex>"
//   /frames        answers a text "a,b,.." with one binary message sent as
//                  frames of a, b, .. bytes (byte i of the message is i % 251)
// Plain on `port`, TLS with the test server certificate on `tls_port`, TLS
// with a certificate for another host name on `mismatch_port`.
import { execFileSync } from 'node:child_process';
import { readFileSync, mkdtempSync, rmSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { WebSocketServer } from 'ws';

const certs = process.env.VORN_TEST_CERTS;

function otherHostCert() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'ws-cert-'));
  try {
    execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2',
      '-keyout', path.join(dir, 'k.pem'), '-out', path.join(dir, 'c.pem'), '-subj', '/CN=other.example',
      '-addext', 'subjectAltName=DNS:other.example',
      '-CA', path.join(certs, 'ca.crt'), '-CAkey', path.join(certs, 'ca.key')], { stdio: 'ignore' });
    return { cert: readFileSync(path.join(dir, 'c.pem')), key: readFileSync(path.join(dir, 'k.pem')) };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

function serve(server) {
  const wss = new WebSocketServer({ noServer: true });
  server.on('upgrade', (req, socket, head) => {
    const url = new URL(req.url, 'http://x');
    if (url.pathname === '/cut') {
      socket.destroy();
      return;
    }
    if (url.pathname === '/reject') {
      socket.end('HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain\r\nContent-Length: 8\r\n' +
        'Connection: close\r\n\r\nno token');
      return;
    }
    wss.handleUpgrade(req, socket, head, ws => {
      if (url.pathname === '/headers') ws.send(JSON.stringify(req.headers));
      if (url.pathname === '/frames') {
        ws.on('message', data => {
          const sizes = Buffer.from(data).toString().split(',').map(Number);
          let at = 0;
          sizes.forEach((n, i) => {
            const frame = Buffer.alloc(n);
            for (let j = 0; j < n; j++) frame[j] = (at + j) % 251;
            at += n;
            ws.send(frame, { binary: true, fin: i === sizes.length - 1 });
          });
        });
        return;
      }
      if (url.pathname === '/script') {
        for (const hex of (url.searchParams.get('send') || '').split(',').filter(Boolean)) {
          ws.send(Buffer.from(hex, 'hex'), { binary: true });
        }
        ws.on('message', (data, isBinary) => {
          if (isBinary) ws.send('got ' + Buffer.from(data).toString('hex'));
        });
        return;
      }
      ws.on('message', (data, isBinary) => {
        const text = Buffer.from(data).toString();
        if (text === 'ping') ws.ping(Buffer.from('p'));
        else if (text === 'text') ws.send('hello');
        else if (text === 'close') ws.close(1000, 'bye');
        else if (text === 'drop') ws.terminate();
        else ws.send(data, { binary: isBinary });
      });
    });
  });
  return new Promise(resolve => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

const port = await serve(http.createServer());
const tls_port = await serve(https.createServer({
  cert: readFileSync(path.join(certs, 'server.crt')), key: readFileSync(path.join(certs, 'server.key')) }));
const mismatch_port = await serve(https.createServer(otherHostCert()));
process.stdout.write(JSON.stringify({ port, tls_port, mismatch_port }) + '\n');
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
