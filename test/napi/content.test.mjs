// File content and attribute methods against the fake service: reads in
// every encoding, checks that make no request, chmod and utimes.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { loadVorn } from './load.mjs';
import { serviceConfig, startService } from './service.mjs';
import { TREE } from './tree-fixture.mjs';

const { VornFileSystem } = loadVorn().vorn;

let svc;
let vfs;
const ROOT = '/acme/tree';
before(async () => {
  svc = await startService();
  await svc.fixture(TREE);
  vfs = new VornFileSystem(serviceConfig(svc));
});
after(() => svc?.stop());

const requests = async () => (await svc.log()).length;

describe('reads', () => {
  test('readText in every encoding, against Buffer', async () => {
    const blob = Buffer.from('AAEC/f7/', 'base64');
    const readme = Buffer.from('# tree\n');
    for (const enc of [undefined, null, 'utf8', 'utf-8', 'ascii', 'latin1', 'binary', 'base64', 'hex']) {
      const nodeEnc = enc === 'binary' ? 'latin1' : (enc ?? 'utf8');
      assert.equal(await vfs.readText(`${ROOT}/README.md`, enc), readme.toString(nodeEnc), `README.md ${enc}`);
      if (['latin1', 'binary', 'base64', 'hex'].includes(enc)) {
        assert.equal(await vfs.readText(`${ROOT}/data/blob.bin`, enc), blob.toString(nodeEnc), `blob ${enc}`);
      }
      assert.equal(await vfs.readText(`${ROOT}/empty.txt`, enc), '', `empty ${enc}`);
    }
    const cases = [
      ['data/ff.bin', undefined, 'invalid utf-8 sequence of 1 bytes from index 0'],
      ['data/blob.bin', 'utf8', 'invalid utf-8 sequence of 1 bytes from index 3'],
      ['data/blob.bin', 'ascii', 'invalid ascii: invalid utf-8 sequence of 1 bytes from index 3'],
      ['docs', undefined, `path is a directory: ${ROOT}/docs`],
      ['nope.txt', 'hex', `path not found: ${ROOT}/nope.txt`],
    ];
    for (const [rel, enc, message] of cases) {
      await assert.rejects(vfs.readText(`${ROOT}/${rel}`, enc), { code: 'GenericFailure', message });
    }
    assert.equal(await vfs.readText(`${ROOT}/data/ff.bin`, 'latin1'), '\u00ff');
    assert.equal(await vfs.readText(`${ROOT}/docs/readme-link`), '# tree\n');
  });

  test('readText checks long texts as Buffer reads them: faults found past runs of ASCII', async () => {
    const ascii = (n) => Buffer.from('a'.repeat(n));
    const cases = [
      // bytes, the UTF-8 error (none: the text), the ascii error
      [Buffer.concat([ascii(5000), Buffer.from([0, 0x7f])]), null, null],
      [Buffer.concat([ascii(100), Buffer.from('é€😀'), ascii(50)]), null, 'string contains non-ASCII characters'],
      ...[0, 7, 8, 31, 32, 33, 70].map((n) => [Buffer.concat([ascii(n), Buffer.from([0xff]), ascii(40)]),
        `invalid utf-8 sequence of 1 bytes from index ${n}`]),
      [Buffer.concat([ascii(40), Buffer.from('é'), ascii(40), Buffer.from([0xe2, 0x82])]),
        'incomplete utf-8 byte sequence from index 82'],
    ];
    for (const [i, [bytes, error, asciiError = error]] of cases.entries()) {
      const file = `${ROOT}/long-${i}.txt`;
      await vfs.writeBytes(file, bytes);
      if (error === null) assert.equal(await vfs.readText(file), bytes.toString('utf8'));
      else await assert.rejects(vfs.readText(file), { code: 'GenericFailure', message: error });
      if (asciiError === null) assert.equal(await vfs.readText(file, 'ascii'), bytes.toString('ascii'));
      else await assert.rejects(vfs.readText(file, 'ascii'), { message: `invalid ascii: ${asciiError}` });
    }
  });

  test('readBytes of large files: the bytes whole, on both sides of the size that gets its own mapping', async () => {
    for (const size of [128 * 1024 - 1, 128 * 1024, 300 * 1024 + 7]) {
      const bytes = Buffer.alloc(size);
      for (let i = 0; i < size; i++) bytes[i] = (i * 31 + (i >> 9)) & 0xff;
      const file = `${ROOT}/large-${size}.bin`;
      await vfs.writeBytes(file, bytes);
      const [a, b] = await Promise.all([vfs.readBytes(file), vfs.readBytes(file)]);
      assert.ok(a.equals(bytes) && b.equals(bytes), `${size} bytes`);
      a[0] ^= 0xff;  // each read is a Buffer of its own
      assert.ok(b.equals(bytes));
    }
  });

  test('an unsupported encoding fails before any request, also for a missing path', async () => {
    const before = await requests();
    for (const enc of ['utf16le', 'UTF8', 'Hex', '']) {
      await assert.rejects(vfs.readText(`${ROOT}/not-there`, enc),
        { code: 'GenericFailure', message: `unsupported encoding: '${enc}'` });
    }
    assert.equal(await requests(), before);
  });

  test('readBytes: the bytes, an empty Buffer, a directory refused', async () => {
    assert.deepEqual(await vfs.readBytes(`${ROOT}/data/blob.bin`), Buffer.from('AAEC/f7/', 'base64'));
    const empty = await vfs.readBytes(`${ROOT}/empty.txt`);
    assert.ok(Buffer.isBuffer(empty));
    assert.equal(empty.length, 0);
    await assert.rejects(vfs.readBytes(`${ROOT}/bin`), { code: 'GenericFailure', message: `path is a directory: ${ROOT}/bin` });
  });
});

describe('attributes', () => {
  test('chmod keeps only the execute bits, follows links', async () => {
    for (const [mode, want] of [[0o700, 0o755], [0o600, 0o644], [0o7777, 0o755], [0, 0o644]]) {
      await vfs.chmod(`${ROOT}/empty.txt`, mode);
      assert.equal((await vfs.stat(`${ROOT}/empty.txt`)).mode, want, `mode ${mode.toString(8)}`);
    }
    await vfs.chmod(`${ROOT}/docs/readme-link`, 0o755);
    assert.equal((await vfs.stat(`${ROOT}/README.md`)).mode, 0o755);
    assert.equal((await vfs.lstat(`${ROOT}/docs/readme-link`)).mode, 0o777);
    await assert.rejects(vfs.chmod(`${ROOT}/gone`, 0o644), { code: 'GenericFailure', message: `path not found: ${ROOT}/gone` });
    assert.throws(() => vfs.chmod(`${ROOT}/README.md`, '755'), { code: 'NumberExpected' });
  });

  // Regression: any number was taken (-1 stored as 0o755, 2 ** 32 + 0o755 as
  // 0o755, NaN and fractions as something).
  test('a mode that is not an integer from 0 to 2^32 - 1 rejects before any request, changing nothing', async () => {
    const file = `${ROOT}/bin/run.sh`;
    const mode = (await vfs.stat(file)).mode;
    const before = await requests();
    const cases = [[-1, '-1'], [NaN, 'NaN'], [Infinity, 'inf'], [-Infinity, '-inf'], [0.5, '0.5'],
      [1e20, '100000000000000000000'], [2 ** 32 + 0o755, '4294967789']];
    for (const [bad, shown] of cases) {
      await assert.rejects(vfs.chmod(file, bad),
        { code: 'InvalidArg', message: `mode must be an integer from 0 to 4294967295, got ${shown}` }, String(bad));
    }
    assert.equal(await requests(), before);
    assert.equal((await vfs.stat(file)).mode, mode);
  });

  // Each stat is a new lookup of a file no one pins: the set time outlives
  // the entry the call changed.
  test('utimes sets the modification time in milliseconds', async () => {
    const file = `${ROOT}/docs/guide/intro.md`;
    for (const [mtime, want] of [[1500.5, 1500.5], [-0, 0], [999.9999999, 1000], [1.7e12, 1.7e12]]) {
      await vfs.utimes(file, 0, mtime);
      assert.equal((await vfs.stat(file)).mtime, want, `mtime ${mtime}`);
    }
  });

  test('invalid times reject before the path is looked at', async () => {
    const before = await requests();
    const cases = [
      [-1, 0, 'invalid epoch_millis -1: cannot convert float seconds to Duration: value is negative'],
      [NaN, -1, 'invalid epoch_millis NaN: cannot convert float seconds to Duration: value is either too big or NaN'],
      [0, -Infinity, 'invalid epoch_millis -inf: cannot convert float seconds to Duration: value is negative'],
      [0, 2 ** 64 * 1000, `invalid epoch_millis ${BigInt(2 ** 64) * 1000n}: cannot convert float seconds to Duration: `
        + 'value is either too big or NaN'],
    ];
    for (const [atime, mtime, message] of cases) {
      await assert.rejects(vfs.utimes(`${ROOT}/missing`, atime, mtime), { code: 'InvalidArg', message });
    }
    assert.equal(await requests(), before);
  });
});
