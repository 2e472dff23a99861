// Writing and tree methods against the fake service: results and exact
// messages (the differential test covers agreement with fs.promises).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { loadVorn } from './load.mjs';
import { serviceConfig, startService } from './service.mjs';

const { VornFileSystem } = loadVorn().vorn;

let svc;
let vfs;
const R = '/acme/w';
before(async () => {
  svc = await startService();
  await svc.fixture({ repo: 'acme/w', files: { 'keep.txt': 'keep\n', 'dir/inner.txt': 'inner\n' } });
  vfs = new VornFileSystem(serviceConfig(svc));
});
after(() => svc?.stop());

describe('writes', () => {
  test('a round trip per encoding', async () => {
    const text = 'zürich ÿ 123';
    for (const enc of [undefined, 'utf8', 'utf-8', 'latin1', 'binary']) {
      await vfs.writeText(`${R}/enc.txt`, text, enc);
      assert.deepEqual(await vfs.readBytes(`${R}/enc.txt`), Buffer.from(text, enc === 'binary' ? 'latin1' : (enc ?? 'utf8')));
      assert.equal(await vfs.readText(`${R}/enc.txt`, enc), text, `${enc}`);
    }
    for (const [enc, encoded] of [['hex', '00ff10AB'], ['base64', 'AP8Qqw=='], ['ascii', 'plain ascii']]) {
      await vfs.writeText(`${R}/enc.txt`, encoded, enc);
      assert.equal(await vfs.readText(`${R}/enc.txt`, enc), enc === 'hex' ? encoded.toLowerCase() : encoded, enc);
    }
  });

  test('a text the encoding refuses leaves the file as it was and makes no request', async () => {
    const before = (await svc.log()).length;
    await assert.rejects(vfs.writeText(`${R}/keep.txt`, 'zz', 'hex'), { code: 'GenericFailure', message: 'invalid hex: invalid hex string' });
    await assert.rejects(vfs.appendText(`${R}/new-from-hex.txt`, 'abc', 'hex'),
      { code: 'GenericFailure', message: 'invalid hex: invalid hex string' });
    await assert.rejects(vfs.writeText(`${R}/keep.txt`, 'é', 'ascii'),
      { code: 'GenericFailure', message: 'invalid ascii: string contains non-ASCII characters' });
    await assert.rejects(vfs.writeText(`${R}/keep.txt`, 'x', 'utf16le'), { code: 'GenericFailure', message: "unsupported encoding: 'utf16le'" });
    assert.equal((await svc.log()).length, before);
    assert.equal(await vfs.readText(`${R}/keep.txt`), 'keep\n');
    assert.equal(await vfs.exists(`${R}/new-from-hex.txt`), false);
  });

  test('empty writes, appends that create, parents made', async () => {
    await vfs.writeBytes(`${R}/keep-copy.txt`, Buffer.from('x'));
    await vfs.writeBytes(`${R}/keep-copy.txt`, Buffer.alloc(0));
    assert.equal((await vfs.readBytes(`${R}/keep-copy.txt`)).length, 0);
    await vfs.appendText(`${R}/made/by/append.txt`, 'first\n');
    await vfs.appendBytes(`${R}/made/by/append.txt`, Buffer.from('second\n'));
    assert.equal(await vfs.readText(`${R}/made/by/append.txt`), 'first\nsecond\n');
    await assert.rejects(vfs.writeText(`${R}/dir`, 'x'), { code: 'GenericFailure', message: `path is a directory: ${R}/dir` });
  });
});

describe('tree methods', () => {
  test('messages of refused tree operations', async () => {
    const cases = [
      ['rm', [`${R}/dir`], `path is a directory: ${R}/dir`],
      ['rm', [`${R}/dir`, null, null], `path is a directory: ${R}/dir`],
      ['rm', [`${R}/nothing`], `path not found: ${R}/nothing`],
      ['cp', [`${R}/dir`, `${R}/dir2`], `path is a directory: ${R}/dir`],
      ['mkdir', [`${R}/dir`], `path already exists: ${R}/dir`],
      ['symlink', ['a'.repeat(5000), `${R}/long`], 'name too long: 5000 > 4096'],
      ['readlink', [`${R}/keep.txt`], 'invalid argument: not a symlink'],
    ];
    for (const [method, args, message] of cases) {
      await assert.rejects(vfs[method](...args), { code: 'GenericFailure', message }, `${method} ${args[0]}`);
    }
    await assert.rejects(vfs.mkdir(`${R}/no/parent`), (e) => e.message.startsWith('path not found: '));
    await assert.rejects(vfs.mv(`${R}/keep.txt`, `${R}/no/such/keep.txt`), (e) => e.message.startsWith('path not found: '));
    assert.equal(await vfs.readText(`${R}/keep.txt`), 'keep\n');
  });

  test('rm with force, mkdir -p of an existing tree, readlink as written, cp -r onto an existing dest', async () => {
    assert.equal(await vfs.rm(`${R}/nothing`, undefined, true), undefined);
    await vfs.mkdir(`${R}/dir`, true);
    await vfs.mkdir(`${R}/p/q/r`, true);
    assert.deepEqual(await vfs.readdir(`${R}/p/q`), ['r']);
    assert.deepEqual(await vfs.readdirWithFileTypes(`${R}/p/q/r`), []);
    await vfs.symlink('../docs', `${R}/p/up`);
    assert.equal(await vfs.readlink(`${R}/p/up`, 'surplus'), '../docs');
    await vfs.cp(`${R}/dir`, `${R}/p`, true).then(() => assert.fail('cp onto an existing dest'), (e) => {
      assert.equal(e.message, `path already exists: ${R}/p`);
    });
    assert.deepEqual((await vfs.readdir(`${R}/p`)).sort(), ['q', 'up']);
    await vfs.rm(`${R}/p`, true);
    assert.equal(await vfs.exists(`${R}/p`), false);
  });
});
