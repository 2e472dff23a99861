// Drives the C++ document (`crdt_peer`) from the JavaScript tests that hold
// the reference `yjs` documents, and converts both sides' map contents into
// one tagged form so they can be compared.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import * as Y from 'yjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const peerBinary = path.resolve(root, process.env.VORN_BUILD_DIR || 'build', 'platform/crdt/tests/crdt_peer');

export const hex = (u8) => Buffer.from(u8).toString('hex');
export const unhex = (s) => new Uint8Array(Buffer.from(s, 'hex'));

export class Peer {
  constructor(clientId) {
    if (!existsSync(peerBinary)) {
      throw new Error(`crdt_peer is not built: ${peerBinary} is missing (build the crdt_peer target first)`);
    }
    this.proc = spawn(peerBinary, [String(clientId)], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.buf = '';
    this.waiting = [];
    this.proc.stdout.setEncoding('utf8');
    this.proc.stdout.on('data', (d) => {
      this.buf += d;
      let i;
      while ((i = this.buf.indexOf('\n')) >= 0) {
        const line = this.buf.slice(0, i);
        this.buf = this.buf.slice(i + 1);
        this.waiting.shift().resolve(JSON.parse(line));
      }
    });
    this.proc.on('exit', (code, signal) => {
      for (const w of this.waiting.splice(0)) w.reject(new Error(`crdt_peer exited (${code ?? signal})`));
    });
  }
  call(req) {
    return new Promise((resolve, reject) => {
      this.waiting.push({ resolve, reject });
      this.proc.stdin.write(JSON.stringify(req) + '\n');
    });
  }
  async apply(update) {
    const r = await this.call({ op: 'apply', update: hex(update) });
    if (r.error) throw new Error(`apply failed: ${r.error}`);
  }
  async tryApply(update) { return this.call({ op: 'apply', update: hex(update) }); }
  async sv() { return unhex((await this.call({ op: 'sv' })).sv); }
  async diff(sv = new Uint8Array([0])) {
    const r = await this.call({ op: 'diff', sv: hex(sv) });
    if (r.error) throw new Error(`diff failed: ${r.error}`);
    return unhex(r.update);
  }
  async dump(root = 'fs') { return (await this.call({ op: 'dump', root })).value; }
  // Updates observed since the last call: [{origin: 'local'|'remote', update}].
  async observed() {
    return (await this.call({ op: 'updates' })).updates.map((u) => ({ origin: u.origin, update: unhex(u.update) }));
  }
  // The updates of our own edits since the last call.
  async updates() { return (await this.observed()).filter((u) => u.origin === 'local').map((u) => u.update); }
  async set(pathKeys, key, value, root = 'fs') { return this.call({ op: 'set', root, path: pathKeys, key, value }); }
  async map(pathKeys, key, root = 'fs') { return this.call({ op: 'map', root, path: pathKeys, key }); }
  async remove(pathKeys, key, root = 'fs') { return this.call({ op: 'remove', root, path: pathKeys, key }); }
  async pending() { return (await this.call({ op: 'pending' })).pending; }
  async reencode(update) { return this.call({ op: 'reencode', update: hex(update) }); }
  close() {
    this.proc.stdin.end();
    return new Promise((resolve) => (this.proc.exitCode !== null ? resolve() : this.proc.on('exit', resolve)));
  }
}

// A JavaScript value in the tagged form crdt_peer uses.
export function tag(v) {
  if (v === undefined) return { undefined: true };
  if (v === null) return { null: true };
  if (typeof v === 'boolean') return { bool: v };
  if (typeof v === 'number') return { num: v };
  if (typeof v === 'bigint') return { int: v.toString() };
  if (typeof v === 'string') return { str: v };
  if (v instanceof Uint8Array) return { bytes: hex(v) };
  if (v instanceof Y.XmlHook) return { other: 'xml hook' };
  if (v instanceof Y.Map) return { map: dumpMap(v) };
  if (v instanceof Y.XmlText) return { other: 'xml text' };
  if (v instanceof Y.Text) return { other: 'text' };
  if (v instanceof Y.Array) return { other: 'array' };
  if (v instanceof Y.XmlElement) return { other: 'xml element' };
  if (v instanceof Y.XmlFragment) return { other: 'xml fragment' };
  if (v instanceof Y.Doc) return { other: 'document' };
  if (Array.isArray(v)) return { arr: v.map(tag) };
  return { obj: Object.fromEntries(Object.entries(v).map(([k, e]) => [k, tag(e)])) };
}

export function dumpMap(m) {
  const out = {};
  for (const [k, v] of m.entries()) out[k] = tag(v);
  return out;
}

// Sorted keys, so that two dumps compare regardless of insertion order.
export function canon(v) {
  if (Array.isArray(v)) return v.map(canon);
  if (v && typeof v === 'object') {
    return Object.fromEntries(Object.keys(v).sort().map((k) => [k, canon(v[k])]));
  }
  return v;
}
