// Multiplayer peer count and event subscriptions. Instances over the fake
// service show the single-player answers; the forwarding itself is driven
// through a test channel that stands in for a session's event channel.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { after, before, describe, test } from 'node:test';

import { loadVorn, requireTestAddon } from './load.mjs';
import { serviceConfig, startService } from './service.mjs';

const { vorn, hooks } = loadVorn({ hooks: true });
const { VornFileSystem, MpSubscription } = vorn;
const NO_SESSION = 'multiplayer events require an active multiplayer session \u2014 call editChange with multiplayer: true first';

let svc;
before(async () => {
  svc = await startService();
  await svc.fixture({ repo: 'acme/solo', files: { 'a.txt': 'a\n' } });
  hooks.useStubFactory(false);
});
after(() => svc?.stop());

// Resolves once `n` events have reached the returned list.
function collector(n) {
  const events = [];
  let done;
  const full = new Promise((resolve) => { done = resolve; });
  const callback = (e) => {
    events.push(e);
    if (events.length === n) done(events);
  };
  return { events, full, callback };
}

describe('without a multiplayer session', () => {
  test('mpPeerCount is 0 for a repository unused, unknown, given as a path, or single-player', async () => {
    const vfs = new VornFileSystem(serviceConfig(svc));
    for (const repo of ['solo', 'nope', '/acme/solo']) assert.equal(await vfs.mpPeerCount(repo), 0, repo);
    await vfs.readdir('/acme/solo');
    assert.equal(await vfs.mpPeerCount('solo'), 0);
    assert.throws(() => vfs.mpPeerCount(5), { code: 'StringExpected' });
  });

  test('mpSubscribe throws InvalidArg, before or after the repository is used', async () => {
    const vfs = new VornFileSystem(serviceConfig(svc));
    assert.throws(() => vfs.mpSubscribe('solo', () => {}), { code: 'InvalidArg', message: NO_SESSION });
    await vfs.readdir('/acme/solo');
    assert.throws(() => vfs.mpSubscribe('solo', () => {}), { code: 'InvalidArg', message: NO_SESSION });
    assert.throws(() => vfs.mpSubscribe(1, () => {}), { code: 'StringExpected' });
  });
});

describe('subscriptions', () => {
  test('events reach the callback in order as {type, generation, count}', async () => {
    const ch = hooks.mpChannel();
    const got = collector(3);
    const sub = hooks.mpSubscribe(ch, got.callback);
    assert.ok(sub instanceof MpSubscription);
    hooks.mpSend(ch, 'remote-change', 7);
    hooks.mpSend(ch, 'peers-changed', 2);
    hooks.mpSend(ch, 'remote-change', 2 ** 53);
    const events = await got.full;
    assert.deepEqual(events.map((e) => Object.entries(e)), [
      [['type', 'remote-change'], ['generation', 7], ['count', 0]],
      [['type', 'peers-changed'], ['generation', 0], ['count', 2]],
      [['type', 'remote-change'], ['generation', 2 ** 53], ['count', 0]],
    ]);
    for (const d of Object.values(Object.getOwnPropertyDescriptors(events[0]))) {
      assert.deepEqual([d.writable, d.enumerable, d.configurable], [true, true, true]);
    }
    assert.equal(sub.unsubscribe(), undefined);
    assert.equal(sub.unsubscribe(), undefined);
    hooks.mpClose(ch);
  });

  test('two subscriptions each see every event; events before a subscription are not delivered', async () => {
    const ch = hooks.mpChannel();
    hooks.mpSend(ch, 'peers-changed', 9);
    const a = collector(2);
    const b = collector(2);
    const subs = [hooks.mpSubscribe(ch, a.callback), hooks.mpSubscribe(ch, b.callback)];
    hooks.mpSend(ch, 'peers-changed', 1);
    hooks.mpSend(ch, 'remote-change', 3);
    for (const events of [await a.full, await b.full]) {
      assert.deepEqual(events.map((e) => [e.type, e.generation, e.count]), [['peers-changed', 0, 1], ['remote-change', 3, 0]]);
    }
    for (const s of subs) s.unsubscribe();
    hooks.mpClose(ch);
  });

  test('a callback that is not a function is refused at the call', () => {
    const ch = hooks.mpChannel();
    for (const bad of [undefined, 5]) {
      assert.throws(() => hooks.mpSubscribe(ch, bad), (e) => e.code === 'FunctionExpected' && /^expected a function, got /.test(e.message));
    }
    hooks.mpClose(ch);
  });

  test('unsubscribe on a foreign receiver, and new MpSubscription, throw', () => {
    assert.throws(() => MpSubscription.prototype.unsubscribe.call({}),
      { code: 'InvalidArg', message: 'Failed to unwrap exclusive reference of `MpSubscription` type from napi value' });
    assert.throws(() => new MpSubscription(), { message: 'Class contains no `constructor`, can not new it!' });
  });
});

// A child process: a subscription holds the event loop until it ends.
function runChild(code, flags = []) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [...flags, '-e', code], {
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), 30_000);
    child.once('exit', (status, signal) => {
      clearTimeout(timer);
      resolve({ status, signal, out, err });
    });
  });
}

describe('subscription lifetime', () => {
  const prelude = `${requireTestAddon}; const h = globalThis.__vornNapiTestHooks; const ch = h.mpChannel();`;

  test('unsubscribing, or the channel closing, lets the process exit', async () => {
    for (const end of ['sub.unsubscribe()', 'h.mpClose(ch)']) {
      const r = await runChild(`${prelude}
        const sub = h.mpSubscribe(ch, (e) => { console.log(e.type); ${end}; });
        h.mpSend(ch, 'peers-changed', 1);`);
      assert.deepEqual([r.status, r.signal, r.out, r.err], [0, null, 'peers-changed\n', ''], end);
    }
  });

  // Regression: a subscription whose object was not kept stopped silently
  // once the object was collected.
  test('a subscription lives on without its object until it ends, then its object is collected', async () => {
    // Collects until `done()` holds (finalisers run between turns).
    const collect = `const collectUntil = (done, then, n = 0) => {
      globalThis.gc();
      if (done() || n === 200) then(); else setTimeout(() => collectUntil(done, then, n + 1), 10);
    };`;
    const delivered = await runChild(`${prelude} ${collect}
      let got = 0;
      h.mpSubscribe(ch, () => { got += 1; if (got === 50) { console.log(got); h.mpClose(ch); } });
      let rounds = 0;
      collectUntil(() => ++rounds === 5, () => {
        for (let i = 1; i <= 50; i++) h.mpSend(ch, 'peers-changed', i);
      });`, ['--expose-gc']);
    assert.deepEqual([delivered.status, delivered.signal, delivered.out, delivered.err], [0, null, '50\n', '']);

    for (const end of ['sub.unsubscribe()', 'h.mpClose(ch)']) {
      const r = await runChild(`${prelude} ${collect}
        let collected = false;
        const registry = new FinalizationRegistry(() => { collected = true; });
        (() => {
          const sub = h.mpSubscribe(ch, () => {});
          registry.register(sub, 'sub');
          ${end};
        })();
        collectUntil(() => collected, () => { console.log(collected ? 'collected' : 'kept'); h.mpClose(ch); });`,
      ['--expose-gc']);
      assert.deepEqual([r.status, r.signal, r.out, r.err], [0, null, 'collected\n', ''], end);
    }
  });

  test('an active subscription keeps the process alive', async () => {
    const r = await runChild(`${prelude}
      h.mpSubscribe(ch, () => {});
      setTimeout(() => { console.log('still alive'); process.exit(3); }, 500).unref();`);
    assert.deepEqual([r.status, r.out], [3, 'still alive\n']);
  });

  test('a throwing callback becomes an uncaught exception; the subscription goes on', async () => {
    const r = await runChild(`${prelude}
      let n = 0;
      process.on('uncaughtException', (e) => console.log('uncaught ' + e.message));
      const sub = h.mpSubscribe(ch, (e) => {
        n += 1;
        if (n === 1) throw new Error('boom');
        console.log('second ' + e.count);
        sub.unsubscribe();
      });
      h.mpSend(ch, 'peers-changed', 1);
      h.mpSend(ch, 'peers-changed', 2);`);
    assert.deepEqual([r.status, r.out], [0, 'uncaught boom\nsecond 2\n']);
  });
});
