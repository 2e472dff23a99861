// Method calls, constructor configuration and encodings, through instances
// built with the test hooks' stub factory, which builds no file system: bodies
// that pass their checks fail with the "not built yet" fault.
import assert from 'node:assert/strict';
import path from 'node:path';
import { before, describe, test } from 'node:test';

import { config, loadVorn } from './load.mjs';

const { vorn, hooks } = loadVorn({ hooks: true });
const { VornFileSystem } = vorn;
const MISSING = 'internal vorn bug: the path layer is not built yet';
const TIME_RANGE = ' time is out of range: times are kept in nanoseconds since 1970 and end at 2262-04-11T23:47:16.854775807Z';

function construct(cfg, onLog) {
  return new VornFileSystem(cfg, onLog);
}

describe('constructor', () => {
  test('the constructor builds the file system, connecting nowhere yet', () => {
    hooks.useStubFactory(false);
    assert.ok(construct(config({ apiBaseUrl: 'http://127.0.0.1:9/v1', vcsUrl: 'http://127.0.0.1:9' })) instanceof VornFileSystem);
  });

  test('failure rows', () => {
    hooks.useStubFactory();
    const cases = [
      [undefined, 'ObjectExpected', 'expected an object, got undefined'],
      [{ apiKey: 'k', repos: [] }, 'InvalidArg', 'Missing field `org`'],
      [{ org: 'a', apiKey: 'k' }, 'InvalidArg', 'Missing field `repos`'],
      [config({ org: 5 }), 'StringExpected', 'expected a string, got a number (5) on JsVornFileSystemConfig.org'],
      [config({ apiKey: null }), 'StringExpected', 'expected a string, got null on JsVornFileSystemConfig.apiKey'],
      [config({ apiKey: { key: 'sk-hidden' } }), 'StringExpected',
        'expected a string, got an object on JsVornFileSystemConfig.apiKey'],
      // Regression: a blank key was taken and sent as "Bearer".
      ...['', '   ', ' \t\n'].map((apiKey) => [config({ apiKey }), 'InvalidArg',
        'the API key is empty or only whitespace on JsVornFileSystemConfig.apiKey']),
      [config({ repos: 'x' }), 'ArrayExpected', 'Failed to get Array length on JsVornFileSystemConfig.repos'],
      [config({ repos: [{}] }), 'InvalidArg', 'Missing field `name` on JsVornFileSystemConfig.repos'],
      [config({ repos: [{ name: 'r', bookmark: 7 }] }), 'StringExpected',
        'expected a string, got a number (7) on JsRepoConfig.bookmark on JsVornFileSystemConfig.repos'],
      [config({ mountedRepos: null }), 'InvalidArg',
        'Value is none of these types `Array<T>`, `String`,  on JsVornFileSystemConfig.mountedRepos'],
      [config({ mountedRepos: 3 }), 'InvalidArg',
        'Value is none of these types `Array<T>`, `String`,  on JsVornFileSystemConfig.mountedRepos'],
      [config({ mountedRepos: [1] }), 'StringExpected', 'expected a string, got a number (1) on JsVornFileSystemConfig.mountedRepos'],
      [config({ cache: { diskCache: {} } }), 'InvalidArg',
        'Missing field `path` on JsCacheConfig.diskCache on JsVornFileSystemConfig.cache'],
      [config({ cache: { diskCache: { path: '/c', maxSizeBytes: '1' } } }), 'NumberExpected',
        'expected a number, got a string on JsDiskCacheConfig.maxSizeBytes on JsCacheConfig.diskCache on JsVornFileSystemConfig.cache'],
      [config({ telemetry: { logLevel: 1 } }), 'StringExpected',
        'expected a string, got a number (1) on JsTelemetryConfig.logLevel on JsVornFileSystemConfig.telemetry'],
      [config({ mode: 'RW' }), 'InvalidArg',
        'value `"RW"` does not match any variant of enum `RwMode` on JsVornFileSystemConfig.mode'],
      [config({ mode: 'a"b\\c\n' }), 'InvalidArg',
        'value `"a\\"b\\\\c\\n"` does not match any variant of enum `RwMode` on JsVornFileSystemConfig.mode'],
      [config({ mode: 1 }), 'StringExpected',
        'value could not be converted into enum `RwMode`: expected a string, got a number (1) on JsVornFileSystemConfig.mode'],
      [config({ repos: [{ name: 'r', bookmark: 'b', changeId: 'bad' }] }), 'InvalidArg',
        'bookmark and change_id are mutually exclusive'],
      [config({ repos: [{ name: 'r', changeId: 'abc' }] }), 'InvalidArg',
        "invalid reverse-hex change ID 'abc': expected 16 bytes, got 1"],
      [config({ mountedRepos: 'All' }), 'InvalidArg',
        'mountedRepos must be an array of repo names or the string "all", got "All"'],
      [config({ mountedRepos: 'x'.repeat(1 << 20) }), 'InvalidArg',
        `mountedRepos must be an array of repo names or the string "all", got "${'x'.repeat(32)}..."`],
      [config({ cache: { diskCache: { path: '/c', maxSizeBytes: -1 } } }), 'InvalidArg',
        'disk_cache.max_size_bytes must be a non-negative finite number, got -1'],
      [config({ cache: { diskCache: { path: '/c', maxSizeBytes: NaN } } }), 'InvalidArg',
        'disk_cache.max_size_bytes must be a non-negative finite number, got NaN'],
      [config({ cache: { diskCache: { path: '/c', maxSizeBytes: -Infinity } } }), 'InvalidArg',
        'disk_cache.max_size_bytes must be a non-negative finite number, got -inf'],
    ];
    for (const [cfg, code, message] of cases) {
      assert.throws(() => construct(cfg), (e) => {
        assert.equal(e.message, message, JSON.stringify(cfg));
        assert.equal(e.code, code, message);
        assert.ok(!e.message.includes('sk-'), 'the API key never shows');
        return true;
      });
    }
  });

  test('successful readings fill the core configuration', () => {
    hooks.useStubFactory();
    const cases = [
      [config(), { repos: [], mounted: null, readOnly: false, disk: { kind: 'disabled' } }],
      [config({ repos: [{ name: 'a' }, { name: 'a', bookmark: '' }, { name: 'b', changeId: 'z'.repeat(32) }] }),
        { repos: [{ name: 'a', rev: null }, { name: 'a', rev: 'Bookmark("")' },
          { name: 'b', rev: `Change(ChangeId([${Array(16).fill(0).join(', ')}]))` }] }],
      [config({ mountedRepos: [] }), { mounted: null }],
      [config({ mountedRepos: 'all' }), { mounted: null }],
      [config({ mountedRepos: ['a', 'a'] }), { mounted: ['a'] }],
      [config({ mode: 'ro' }), { readOnly: true }],
      [config({ mode: 'rw' }), { readOnly: false }],
      [config({ cache: { diskCache: { path: '/c', maxSizeBytes: -0 } } }), { disk: { kind: 'enabled', path: '/c', max: '0' } }],
      [config({ cache: { diskCache: { path: '/c', maxSizeBytes: 1.9 } } }), { disk: { kind: 'enabled', path: '/c', max: '1' } }],
      [config({ cache: { diskCache: { path: '/c', maxSizeBytes: 1e30 } } }),
        { disk: { kind: 'enabled', path: '/c', max: '18446744073709551615' } }],
      [config({ cache: { diskCache: { path: '/c' } } }), { disk: { kind: 'auto', path: '/c' } }],
      [config({ cache: {} }), { disk: { kind: 'disabled' } }],
      [config({ apiBaseUrl: 'https://h/v1' }), { apiBaseUrl: 'https://h' }],
      [config({ apiBaseUrl: 'https://h/v1/v1' }), { apiBaseUrl: 'https://h/v1' }],
      [config({ apiBaseUrl: 'https://h/v1/' }), { apiBaseUrl: 'https://h/v1/' }],
      [config({ apiBaseUrl: '/v1' }), { apiBaseUrl: '' }],
      [config({ vcsUrl: 'https://v/v1' }), { vcsUrl: 'https://v/v1' }],
    ];
    for (const [cfg, expected] of cases) {
      construct(cfg);
      const got = JSON.parse(hooks.lastConfig());
      assert.equal(got.orgs, 1);
      assert.equal(got.org, 'acme');
      assert.ok(!got.apiKey.includes('sk-'), 'the key is held as a secret');
      assert.ok(!hooks.lastConfig().includes('sk-secret-key'));
      for (const [k, v] of Object.entries(expected)) assert.deepEqual(got[k], v, `${JSON.stringify(cfg)}: ${k}`);
    }
  });

  test('instance numbers advance only past a successful configuration read', () => {
    hooks.useStubFactory();
    const first = hooks.nextInstanceId();
    assert.throws(() => construct({ org: 'a' }));
    assert.equal(hooks.nextInstanceId(), first);
    construct(config());
    construct(config());
    assert.equal(hooks.nextInstanceId(), first + 2);
    assert.throws(() => construct(config(), 5), { code: 'FunctionExpected', message: 'expected a function, got a number (5)' });
    assert.equal(hooks.nextInstanceId(), first + 3);
    assert.throws(() => construct(config({ mountedRepos: 'x' })), { code: 'InvalidArg' });
    assert.equal(hooks.nextInstanceId(), first + 4);
    construct(config(), null);
    construct(config(), undefined);
  });
});

describe('method calls', () => {
  let fs;
  before(() => {
    hooks.useStubFactory();
    fs = construct(config());
  });

  test('argument kinds are checked at the call, in order', () => {
    const cases = [
      [() => fs.stat(5), 'StringExpected', 'expected a string, got a number (5)'],
      [() => fs.stat(), 'StringExpected', 'expected a string, got undefined'],
      [() => fs.stat(null), 'StringExpected', 'expected a string, got null'],
      [() => fs.stat(NaN), 'StringExpected', 'expected a string, got a number (NaN)'],
      [() => fs.stat(-1.5e-7), 'StringExpected', 'expected a string, got a number (-1.5e-7)'],
      [() => fs.stat(true), 'StringExpected', 'expected a string, got a boolean (true)'],
      [() => fs.stat(10n ** 40n), 'StringExpected', `expected a string, got a bigint (${'1'.padEnd(32, '0')}...)`],
      [() => fs.stat(Symbol('sk-secret')), 'StringExpected', 'expected a string, got a symbol'],
      [() => fs.stat(function named() {}), 'StringExpected', 'expected a string, got function named'],
      [() => fs.stat(() => {}), 'StringExpected', 'expected a string, got a function'],
      [() => fs.stat(Object.defineProperty(() => {}, 'name', { value: 'é'.repeat(1 << 20) })), 'StringExpected',
        `expected a string, got function ${'é'.repeat(16)}...`],
      // An object's contents never show: a configuration holds the API key,
      // and a large one would make a message as large.
      [() => fs.stat({ org: 'acme', apiKey: 'sk-secret' }), 'StringExpected', 'expected a string, got an object'],
      [() => fs.stat({ a: 'x'.repeat(1 << 20) }), 'StringExpected', 'expected a string, got an object'],
      [() => fs.stat(['sk-secret']), 'StringExpected', 'expected a string, got an array'],
      [() => fs.stat(new Proxy({}, { ownKeys() { throw new Error('read'); } })), 'StringExpected',
        'expected a string, got an object'],
      [() => fs.stat(Buffer.from('sk-secret')), 'StringExpected', 'expected a string, got an object'],
      [() => fs.cp('/a'), 'StringExpected', 'expected a string, got undefined'],
      [() => fs.chmod('/a', 'sk-secret'), 'NumberExpected', 'expected a number, got a string'],
      [() => fs.chmod('/a', { apiKey: 'sk-secret' }), 'NumberExpected', 'expected a number, got an object'],
      [() => fs.utimes('/a', 1, null), 'NumberExpected', 'expected a number, got null'],
      [() => fs.rm('/a', 'yes'), 'BooleanExpected', 'expected a boolean, got a string'],
      [() => fs.rm('/a', 1), 'BooleanExpected', 'expected a boolean, got a number (1)'],
      [() => fs.readText('/a', 5), 'StringExpected', 'expected a string, got a number (5)'],
      [() => fs.listChanges('r', '5'), 'NumberExpected', 'expected a number, got a string'],
      [() => fs.writeBytes('/a', 'text'), 'InvalidArg', 'expected a Buffer, got a string'],
      [() => fs.setMetadata('/a', null), 'ObjectExpected',
        'Failed to get property names of given object: metadata must be an object, got null'],
      [() => fs.setMetadata('/a', { a: 5 }), 'StringExpected', 'metadata key "a": expected a string, got a number (5)'],
      [() => fs.link(1, '/b'), 'StringExpected', 'expected a string, got a number (1)'],
    ];
    for (const [call, code, message] of cases) assert.throws(call, { code, message }, message);
  });

  test('bodies reject: argument checks first, then the missing path layer', async () => {
    const cases = [
      [fs.stat('/a'), 'GenericFailure', MISSING],
      [fs.readText('/missing', 'utf16le'), 'GenericFailure', "unsupported encoding: 'utf16le'"],
      [fs.readText('/missing', 'x'.repeat(1 << 20)), 'GenericFailure', `unsupported encoding: '${'x'.repeat(32)}...'`],
      [fs.readText('/a', null), 'GenericFailure', MISSING],
      [fs.writeText('/a', 'zz', 'hex'), 'GenericFailure', 'invalid hex: invalid hex string'],
      [fs.appendText('/a', 'é', 'ascii'), 'GenericFailure', 'invalid ascii: string contains non-ASCII characters'],
      [fs.utimes('/a', -1, NaN), 'InvalidArg',
        'invalid epoch_millis -1: cannot convert float seconds to Duration: value is negative'],
      [fs.utimes('/a', NaN, 0), 'InvalidArg',
        'invalid epoch_millis NaN: cannot convert float seconds to Duration: value is either too big or NaN'],
      [fs.utimes('/a', -Infinity, 0), 'InvalidArg',
        'invalid epoch_millis -inf: cannot convert float seconds to Duration: value is negative'],
      [fs.utimes('/a', 0, 2 ** 63 * 1000), 'InvalidArg', `invalid epoch_millis 9223372036854775808000:${TIME_RANGE}`],
      [fs.utimes('/a', 1e16, 0), 'InvalidArg', `invalid epoch_millis 10000000000000000:${TIME_RANGE}`],
      [fs.newChange('r', 'b', 'bad'), 'InvalidArg', 'bookmark and change_id are mutually exclusive'],
      [fs.editChange('r', null, 'abc'), 'InvalidArg', "invalid reverse-hex change ID 'abc': expected 16 bytes, got 1"],
      [fs.editChange('r', null, 'z'.repeat(34)), 'InvalidArg',
        `invalid reverse-hex change ID '${'z'.repeat(32)}...': expected 16 bytes, got 17`],
      [fs.newChange('r'), 'GenericFailure', 'specify either bookmark or changeId'],
      [fs.listChanges('r', -1), 'InvalidArg', 'limit must be a non-negative finite number, got -1'],
      [fs.listChanges('r', null), 'GenericFailure', MISSING],
      [fs.moveBookmark('r', 'b', 'a'.repeat(32)), 'InvalidArg',
        `invalid reverse-hex change ID '${'a'.repeat(32)}': invalid character: a`],
      [fs.link('/nope', '/nada'), 'GenericFailure', "'hard links' is not supported"],
      [fs.rm('/a', null, null), 'GenericFailure', MISSING],
      [fs.writeBytes('/a', Buffer.alloc(0)), 'GenericFailure', MISSING],
      [fs.setMetadata('/a', { a: null, b: undefined }), 'GenericFailure', MISSING],
      [fs.setMetadata('/missing', { a: 'x', org: 'y' }), 'GenericFailure',
        "invalid argument: 'org' is a reserved, read-only metadata key"],
      [fs.setMetadata('/missing', { repo: null }), 'GenericFailure',
        "invalid argument: 'repo' is a reserved, read-only metadata key"],
      [fs.setMetadata('/missing', Object.create({ repo: '' })), 'GenericFailure',
        "invalid argument: 'repo' is a reserved, read-only metadata key"],
      [fs.setMetadata('/a', { org: undefined, Org: 'x', 'repo ': 'y', REPO: '' }), 'GenericFailure', MISSING],
      [fs.readlink('/a', 5), 'GenericFailure', MISSING],
    ];
    // Every promise has a handler before any of them settles.
    for (const [promise] of cases) promise.catch(() => {});
    for (const [promise, code, message] of cases) {
      assert.ok(promise instanceof Promise);
      await assert.rejects(promise, (e) => {
        assert.ok(e instanceof Error);
        assert.equal(e.message, message);
        assert.equal(e.code, code, message);
        return true;
      });
    }
  });

  test('synchronous methods', () => {
    assert.deepEqual(fs.getAllPaths(1, 2), []);
    assert.throws(() => VornFileSystem.prototype.getAllPaths.call({}), { code: 'InvalidArg' });
    assert.throws(() => VornFileSystem.prototype.resolvePath.call({}, '/', 'a'), { code: 'InvalidArg' });
    assert.throws(() => fs.resolvePath('/a'), { code: 'StringExpected', message: 'expected a string, got undefined' });
    assert.throws(() => fs.mpSubscribe('r', () => {}), { code: 'GenericFailure', message: MISSING });
  });

  test('resolvePath joins and normalises as path.posix does, lexically', () => {
    const cases = [
      ['/org/repo', 'src/../lib', '/org/repo/lib'], ['/x', '/abs//x/', '/abs/x'], ['/', '../../x', '/x'],
      ['/org/repo/', '', '/org/repo'], ['/a', '.', '/a'], ['/a/b', '../../../..', '/'], ['/', '', '/'],
      ['/a//b/./', 'c/./d/..', '/a/b/c'], ['rel', '/abs', '/abs'], ['/a', '..x/y.', '/a/..x/y.'],
      ['/é', 'ü/../ß', '/é/ß'], ['/a', 'b\\c', '/a/b\\c'],
    ];
    for (const [base, p, expected] of cases) {
      assert.equal(fs.resolvePath(base, p), expected, `${base} + ${p}`);
      const joined = p.startsWith('/') ? p : (base === '' || base.endsWith('/') ? base + p : `${base}/${p}`);
      const posix = path.posix.normalize(joined);
      assert.equal(expected, posix.length > 1 ? posix.replace(/\/$/, '') : posix, `path.posix agrees on ${joined}`);
    }
    for (const [base, p, joined] of [['', 'x', 'x'], ['rel', 'x', 'rel/x'], ['', '', '']]) {
      assert.throws(() => fs.resolvePath(base, p),
        { code: 'GenericFailure', message: `invalid argument: path must be absolute, got '${joined}'` });
    }
  });

  test('promise settlement: every result kind, and a panicking body', async () => {
    assert.equal(await hooks.resolveWith('nothing'), undefined);
    assert.equal(await hooks.resolveWith('string'), 'text');
    assert.deepEqual(await hooks.resolveWith('strings'), ['a', 'b']);
    assert.deepEqual(await hooks.resolveWith('object'), { k: 'v' });
    assert.equal(await hooks.resolveWith('number'), 4294967295);
    assert.equal(await hooks.resolveWith('boolean'), true);
    assert.deepEqual(await hooks.resolveWith('buffer'), Buffer.from([0, 255]));
    // A panicking body: host.test.mjs (it prints the panic report, so it runs in a child).
  });

  test('result records: plain objects, properties in order with the default attributes', async () => {
    const plain = (o) => {
      assert.equal(Object.getPrototypeOf(o), Object.prototype);
      for (const d of Object.values(Object.getOwnPropertyDescriptors(o))) {
        assert.deepEqual([d.writable, d.enumerable, d.configurable], [true, true, true]);
      }
      return Object.entries(o);
    };
    assert.deepEqual(plain(await hooks.resolveWith('stats')), [
      ['isFile', false], ['isDirectory', true], ['isSymbolicLink', false],
      ['mode', 493], ['size', 9007199254740992], ['mtime', 1500.25]]);
    const dirents = await hooks.resolveWith('dirents');
    assert.ok(Array.isArray(dirents));
    assert.deepEqual(dirents.map(plain), [
      [['name', 'a'], ['isFile', true], ['isDirectory', false], ['isSymbolicLink', false]],
      [['name', 'b'], ['isFile', false], ['isDirectory', true], ['isSymbolicLink', false]],
      [['name', 'c'], ['isFile', false], ['isDirectory', false], ['isSymbolicLink', true]]]);
    assert.deepEqual(await hooks.resolveWith('noDirents'), []);
    assert.deepEqual(plain(await hooks.resolveWith('change')), [['changeId', 'z'.repeat(32)], ['commitOid', '0'.repeat(40)]]);
    assert.deepEqual((await hooks.resolveWith('changes')).map(plain),
      [[['changeId', 'c1'], ['commitOid', 'o1']], [['changeId', 'c2'], ['commitOid', 'o2']]]);
    assert.deepEqual(plain(await hooks.resolveWith('newChange')), [['changeOid', 'k'.repeat(32)]]);
    const empty = await hooks.resolveWith('emptyBuffer');
    assert.ok(Buffer.isBuffer(empty));
    assert.equal(empty.length, 0);
  });

  test('calls started in one burst, or while a burst is starting, each settle with their own outcome', async () => {
    const burst = (n, tag) => Array.from({ length: n }, (_, i) => (i % 3 === 2
      ? fs.stat(`/${tag}${i}`).then(() => assert.fail('stat resolved'), (e) => e.message)
      : hooks.resolveWithDirents([`${tag}${i}`], 'f', i % 3 === 0).then((d) => d[0].name)));
    const want = (n, tag) => Array.from({ length: n }, (_, i) => (i % 3 === 2 ? MISSING : `${tag}${i}`));
    // One burst, then bursts that start while the earlier ones are still starting.
    assert.deepEqual(await Promise.all(burst(3000, 'a')), want(3000, 'a'));
    const spread = [];
    for (let round = 0; round < 20; round++) {
      spread.push(...burst(50, `r${round}-`));
      await new Promise((r) => setImmediate(r));
    }
    assert.deepEqual(await Promise.all(spread),
      Array.from({ length: 20 }, (_, round) => want(50, `r${round}-`)).flat());
    // A lone call after the bursts settled still starts.
    assert.equal((await hooks.resolveWithDirents(['last'], 'd', true))[0].isDirectory, true);
  });

  test('listing records built from the packed result equal the ones built record by record', async () => {
    const shape = (list) => list.map((o) => [Object.getPrototypeOf(o) === Object.prototype,
      Object.entries(Object.getOwnPropertyDescriptors(o))]);
    const many = Array.from({ length: 1000 }, (_, i) => `n${i}`);
    // Names that text splitting could get wrong: empty, multi-byte, NUL,
    // separators of other systems, a name holding "/" (which no name should).
    const cases = [
      [[], ''],
      [['a', 'b', 'c', 'x'], 'fdl-'],
      [['', 'é', '😀 x', 'a\u0000b', 'back\\slash', '__proto__', 'constructor'], 'ffddll-'],
      [['a/b', 'c'], 'fd'],
      [['c', 'é', 'a/b', 'd/', '/'], 'fdlf-'],
      [many, 'fdl'.repeat(334).slice(0, 1000)],
    ];
    for (const [names, kinds] of cases) {
      const packed = await hooks.resolveWithDirents(names, kinds, true);
      const records = await hooks.resolveWithDirents(names, kinds, false);
      assert.ok(Array.isArray(packed));
      assert.equal(packed.length, names.length);
      assert.deepEqual(shape(packed), shape(records));
      assert.deepEqual(packed.map((d) => d.name), names);
    }
    // Built-ins replaced by a script later do not reach the builder.
    const split = String.prototype.split;
    String.prototype.split = () => ['patched'];
    try {
      assert.deepEqual((await hooks.resolveWithDirents(['a', 'b'], 'fd', true)).map((d) => d.name), ['a', 'b']);
    } finally {
      String.prototype.split = split;
    }
  });
});

describe('text encodings match Node Buffer', () => {
  const texts = ['', 'hello', 'é', 'ÿ\u0000x', '€uro', '😀', 'a\nb'];
  const bytes = [[], [0], [0xff], [0xe9], [0xc3, 0xa9], [1, 2, 3], [0xfb, 0xff], Array.from({ length: 256 }, (_, i) => i)]
    .map((b) => Buffer.from(b));

  test('writing', () => {
    for (const t of texts) {
      for (const enc of [undefined, null, 'utf8', 'utf-8']) assert.deepEqual(hooks.stringToBytes(t, enc), Buffer.from(t, 'utf8'));
      if (/^[\x00-\x7f]*$/.test(t)) assert.deepEqual(hooks.stringToBytes(t, 'ascii'), Buffer.from(t, 'ascii'));
      else assert.throws(() => hooks.stringToBytes(t, 'ascii'), { message: 'invalid ascii: string contains non-ASCII characters' });
      if ([...t].every((c) => c.codePointAt(0) < 256)) {
        for (const enc of ['latin1', 'binary']) assert.deepEqual(hooks.stringToBytes(t, enc), Buffer.from(t, 'latin1'));
      } else {
        assert.throws(() => hooks.stringToBytes(t, 'latin1'),
          { code: 'GenericFailure', message: 'invalid latin1: string contains characters outside Latin-1 range' });
      }
    }
    for (const b of bytes) {
      assert.deepEqual(hooks.stringToBytes(b.toString('base64'), 'base64'), b);
      assert.deepEqual(hooks.stringToBytes(b.toString('hex'), 'hex'), b);
      assert.deepEqual(hooks.stringToBytes(b.toString('hex').toUpperCase(), 'hex'), b);
    }
    for (const bad of ['QQ', 'QQ==\n', 'QR==', ' QQ==']) {
      assert.throws(() => hooks.stringToBytes(bad, 'base64'), { message: 'invalid base64: invalid base64 string' });
    }
    for (const bad of ['abc', 'zz']) assert.throws(() => hooks.stringToBytes(bad, 'hex'), { message: 'invalid hex: invalid hex string' });
    for (const bad of ['UTF8', 'Hex', '']) {
      assert.throws(() => hooks.stringToBytes('x', bad), { code: 'GenericFailure', message: `unsupported encoding: '${bad}'` });
    }
  });

  test('reading', () => {
    for (const b of bytes) {
      assert.equal(hooks.bytesToString(b, 'latin1'), b.toString('latin1'));
      assert.equal(hooks.bytesToString(b, 'binary'), b.toString('latin1'));
      assert.equal(hooks.bytesToString(b, 'base64'), b.toString('base64'));
      assert.equal(hooks.bytesToString(b, 'hex'), b.toString('hex'));
      const valid = Buffer.compare(Buffer.from(b.toString('utf8'), 'utf8'), b) === 0;
      if (valid) assert.equal(hooks.bytesToString(b), b.toString('utf8'));
      else assert.throws(() => hooks.bytesToString(b), { code: 'GenericFailure' });
    }
    assert.throws(() => hooks.bytesToString(Buffer.from([0xff])), { message: 'invalid utf-8 sequence of 1 bytes from index 0' });
    assert.throws(() => hooks.bytesToString(Buffer.from([0xe9])), { message: 'incomplete utf-8 byte sequence from index 0' });
    assert.throws(() => hooks.bytesToString(Buffer.from('é'), 'ascii'), { message: 'invalid ascii: string contains non-ASCII characters' });
    assert.throws(() => hooks.bytesToString(Buffer.from([0x61, 0xff]), 'ascii'),
      { message: 'invalid ascii: invalid utf-8 sequence of 1 bytes from index 1' });
  });
});
