// A service whose ListTree replies arrive but cannot be read: the call
// rejects on the first such reply, naming what it was for, without asking
// again (the same service would send the same bytes), and leaves nothing
// stored at the service and nothing cached.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { loadVorn } from './load.mjs';
import { serviceConfig, startService } from './service.mjs';

const { vorn } = loadVorn();
const { VornFileSystem } = vorn;

let svc;
before(async () => {
  svc = await startService();
});
after(() => svc?.stop());

// Length-delimited field `tag` holding `bytes` (lengths below 128).
const field = (tag, bytes) => Buffer.from([(tag << 3) | 2, bytes.length, ...bytes]);
const text = (s) => [...Buffer.from(s)];

// ListTreeResponse bodies no reader accepts.
const modes = [
  ['garbage', Buffer.alloc(11, 0xff), /invalid varint|invalid key value/],
  ['truncated', Buffer.from([0x0a, 0x10, 0x0a, 0x05, ...text('a.')]), /buffer underflow/],
  ['wrong wire types', Buffer.from([0x08, 0x01]), /invalid wire type: Varint \(expected LengthDelimited\)/],
  ['a name that is not UTF-8', field(1, field(1, [0xff, 0xfe])), /invalid string value: data is not UTF-8 encoded/],
  ['a short id', field(1, Buffer.concat([field(1, text('a.txt')), field(4, field(1, Array(19).fill(7)))])),
    /OID length mismatch: expected 20, got 19/],
];

// Each call meets the mode at its first listing (the repository's root).
const ops = [
  ['readText', (vfs, root) => vfs.readText(`${root}/a.txt`)],
  ['writeText', (vfs, root) => vfs.writeText(`${root}/new.txt`, 'new')],
  ['appendText', (vfs, root) => vfs.appendText(`${root}/a.txt`, '+more')],
];

let serial = 0;

test('an undecodable ListTree reply rejects the call at once, stores nothing and caches nothing', { timeout: 120000 }, async () => {
  for (const [label, body, reason] of modes) {
    for (const [op, run] of ops) {
      const name = `u${serial}`;
      // Content of its own: trees and blobs are cached process-wide by id.
      const original = `content ${serial++}`;
      await svc.reset();
      await svc.fixture({ repo: `acme/${name}`, files: { 'a.txt': original } });
      const vfs = new VornFileSystem(serviceConfig(svc));
      const root = `/acme/${name}`;
      await svc.plan({ method: 'ListTree', count: 1000, raw: body.toString('base64') });
      const listed = await svc.calls('ListTree');
      await assert.rejects(run(vfs, root), (err) => {
        assert.match(err.message, /failed to decode Protobuf message: /, `${label}, ${op}`);
        assert.match(err.message, reason, `${label}, ${op}`);
        assert.match(err.message, new RegExp(`list_tree on [0-9a-f]{40} \\(resolving ${root}`), `${label}, ${op}: names the path`);
        assert.doesNotMatch(err.message, /internal vorn bug/, `${label}, ${op}`);
        return true;
      });
      // Never asked for again by a retry: a read lists the root once; a
      // write's steps look the root up a few times, each asking once (a
      // retry would ask until the 30 s budget ends, dozens of times).
      const asked = await svc.calls('ListTree') - listed;
      assert.ok(asked >= 1 && asked <= (op === 'readText' ? 1 : 3), `${label}, ${op}: asked ${asked} times`);
      assert.equal(await svc.calls('ApplyOps'), 0, `${label}, ${op}: nothing sent`);

      // Healed: the same instance reads the stored content, nothing of the
      // failed call having been cached or stored.
      await svc.control('DELETE', '/plan');
      assert.equal(await vfs.readText(`${root}/a.txt`), original, `${label}, ${op}`);
      assert.equal(await vfs.exists(`${root}/new.txt`), false, `${label}, ${op}`);
      const fresh = new VornFileSystem(serviceConfig(svc));
      assert.equal(await fresh.readText(`${root}/a.txt`), original, `${label}, ${op}: at the service`);
      assert.equal(await fresh.exists(`${root}/new.txt`), false, `${label}, ${op}: at the service`);
    }
  }
});

test('a reply larger than the client accepts is named as such and not asked for again', { timeout: 120000 }, async () => {
  // [call, its method, the reply (a plan's), what the message says]
  const cases = [
    ['readText', 'ListTree', { raw_field: { tag: 2, bytes: 8_500_000 } }, /reply to ListTree is larger than this client accepts \(\d+ bytes; at most 4194304\)/],
    ['writeText', 'ListTree', { raw_field: { tag: 2, bytes: 8_500_000 } }, /reply to ListTree is larger than this client accepts/],
    ['getMetadata', 'GetXattrs', { raw_field: { tag: 15, bytes: 5_500_000 } }, /get_xattrs on acme\/\w+:a\.txt.*reply to GetXattrs is larger than this client accepts/],
    ['getMetadata', 'GetXattrs', { raw: Buffer.alloc(11, 0xff).toString('base64') }, /get_xattrs on acme\/\w+:a\.txt.*failed to decode Protobuf message: /],
  ];
  const run = {
    readText: (vfs, root) => vfs.readText(`${root}/a.txt`),
    writeText: (vfs, root) => vfs.writeText(`${root}/new.txt`, 'new'),
    getMetadata: (vfs, root) => vfs.getMetadata(`${root}/a.txt`),
  };
  for (const [op, method, reply, reason] of cases) {
    const name = `o${serial}`;
    const original = `content ${serial++}`;
    await svc.reset();
    await svc.fixture({ repo: `acme/${name}`, files: { 'a.txt': original } });
    const vfs = new VornFileSystem(serviceConfig(svc));
    const root = `/acme/${name}`;
    // The lookups before a reading of metadata first.
    if (op === 'getMetadata') await vfs.stat(`${root}/a.txt`);
    await svc.plan({ method, count: 1000, ...reply });
    const before = await svc.calls(method);
    await assert.rejects(run[op](vfs, root), (err) => {
      assert.match(err.message, reason, `${method}, ${op}`);
      assert.doesNotMatch(err.message, /internal vorn bug|posix errno|no answer/, `${method}, ${op}`);
      return true;
    });
    const asked = await svc.calls(method) - before;
    assert.ok(asked >= 1 && asked <= (op === 'writeText' ? 3 : 1), `${method}, ${op}: asked ${asked} times`);
    await svc.control('DELETE', '/plan');
  }
});
