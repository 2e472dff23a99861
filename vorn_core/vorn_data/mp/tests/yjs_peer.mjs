// A JavaScript peer of the shared document (yjs), for the file index and
// backend tests: it builds documents as a peer writes them and reads back
// documents we wrote. Prints {} first, then answers one JSON command per
// stdin line with one JSON line:
//   {"cmd":"build","set":[[key, V]...],"delete":[key...]}
//        a new document; the keys of root map "fs" are set in one
//        transaction, then the listed keys deleted in a second; {"update"}
//   {"cmd":"read","update"}   applies the update to a new document; {"fs"}
//                             with one description per live key
//   {"cmd":"awareness","states":[state...]}
//        an awareness update of one client per state (null: the client
//        cleared its state); {"update"}
// Updates travel as hex. A value V (and a description) is one of:
//   {"map":{key:V}} a nested map    {"bytes":hex} binary content
//   {"any_bytes":hex} a byte array of the any kind
//   {"num":x} a number    {"bigint":"decimal"}    {"str":s}
//   {"yarray":[json...]} a shared array    {"json":v} any other plain value
import readline from 'node:readline';
import * as Y from 'yjs';
import * as awarenessProtocol from 'y-protocols/awareness';

const hex = b => Buffer.from(b).toString('hex');
const unhex = h => new Uint8Array(Buffer.from(h, 'hex'));

function make(v) {
  if ('map' in v) {
    const m = new Y.Map();
    for (const [k, f] of Object.entries(v.map)) m.set(k, make(f));
    return m;
  }
  if ('bytes' in v) return unhex(v.bytes);
  if ('any_bytes' in v) {
    // A byte array that the map stores as an any-kind value, not as binary
    // content: yjs picks the content kind by constructor.
    const b = unhex(v.any_bytes);
    Object.defineProperty(b, 'constructor', { value: Object });
    return b;
  }
  if ('num' in v) return v.num;
  if ('bigint' in v) return BigInt(v.bigint);
  if ('str' in v) return v.str;
  if ('yarray' in v) {
    const a = new Y.Array();
    a.push(v.yarray);
    return a;
  }
  return v.json;
}

function describeAny(x) {
  if (x instanceof Uint8Array) return { any_bytes: hex(x) };
  if (typeof x === 'number') return { num: x };
  if (typeof x === 'bigint') return { bigint: x.toString() };
  if (typeof x === 'string') return { str: x };
  return { json: x };
}

function describe(map, key) {
  const item = map._map.get(key);
  const value = map.get(key);
  if (value instanceof Y.Map) {
    const out = {};
    for (const k of value.keys()) out[k] = describe(value, k);
    return { map: out };
  }
  if (value instanceof Y.Array) return { yarray: value.toJSON() };
  if (item.content instanceof Y.ContentBinary) return { bytes: hex(value) };
  return describeAny(value);
}

function build(cmd) {
  const doc = new Y.Doc();
  const fs = doc.getMap('fs');
  doc.transact(() => { for (const [k, v] of cmd.set ?? []) fs.set(k, make(v)); });
  if (cmd.delete) doc.transact(() => { for (const k of cmd.delete) fs.delete(k); });
  return { update: hex(Y.encodeStateAsUpdate(doc)) };
}

function read(cmd) {
  const doc = new Y.Doc();
  Y.applyUpdate(doc, unhex(cmd.update));
  const fs = doc.getMap('fs');
  const out = {};
  for (const k of fs.keys()) out[k] = describe(fs, k);
  return { fs: out };
}

function awareness(cmd) {
  const all = new awarenessProtocol.Awareness(new Y.Doc());
  all.setLocalState(null);
  const clients = [];
  for (const state of cmd.states) {
    const one = new awarenessProtocol.Awareness(new Y.Doc());
    one.setLocalState(state);
    awarenessProtocol.applyAwarenessUpdate(all, awarenessProtocol.encodeAwarenessUpdate(one, [one.clientID]), null);
    clients.push(one.clientID);
    one.destroy();
  }
  const update = awarenessProtocol.encodeAwarenessUpdate(all, clients);
  all.destroy();
  return { update: hex(update) };
}

process.stdout.write('{}\n');
const handlers = { build, read, awareness };
for await (const line of readline.createInterface({ input: process.stdin })) {
  let reply;
  try {
    const cmd = JSON.parse(line);
    reply = handlers[cmd.cmd](cmd);
  } catch (e) {
    reply = { error: String(e) };
  }
  process.stdout.write(JSON.stringify(reply, (k, v) => (typeof v === 'bigint' ? v.toString() : v)) + '\n');
}
