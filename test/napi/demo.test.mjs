// The demo script runs to the end against the fake service it starts itself.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import { test } from 'node:test';

import { repoRoot } from './load.mjs';

test('examples/demo.js tours the sample repository and stops its service', async () => {
  const env = { ...process.env };
  for (const key of ['VORN_API_BASE_URL', 'VORN_VCS_URL', 'VORN_API_KEY', 'VORN_ORG', 'VORN_REPO']) delete env[key];
  const child = spawn(process.execPath, [path.join(repoRoot, 'examples/demo.js')], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => { stdout += d; });
  child.stderr.on('data', (d) => { stderr += d; });
  const timer = setTimeout(() => child.kill('SIGKILL'), 120_000);
  const code = await new Promise((resolve) => child.once('exit', resolve));
  clearTimeout(timer);
  assert.equal(stderr, '');
  assert.equal(code, 0);
  const lines = stdout.trim().split('\n');
  const expected = [
    /^mounting demo\/notes from the fake service on 127\.0\.0\.1$/,
    /^ls \/demo\/notes: {2}README\.md {2}docs\/ {2}src\/$/,
    /^read README\.md: "# Notes" \(42 bytes\)$/,
    /^wrote and appended notes\/today\.md: "# Today\\n- tried the demo\\n"$/,
    /^mkdir -p build\/out\/logs: {2}build\/ holds out$/,
    /^mv notes\/today\.md notes\/done\.md; rm -r build: {2}notes\/ holds done\.md, build gone$/,
    /^current change: [k-z]{32} at commit [0-9a-f]{12}$/,
    /^bookmarks: demo-mark, main$/,
    /^new change on demo-mark: [k-z]{32}$/,
    /^changes: \d+ listed, newest [k-z]{32}$/,
    /^metadata of README\.md: org=demo, repo=notes, user\.owner=demo team, user\.reviewed=yes$/,
    /^multiplayer: two file systems share change [k-z]{32}$/,
    /^multiplayer: a yjs peer joined, alice counts 1 peer\(s\)$/,
    /^multiplayer: alice wrote shared\.md; bob and the yjs peer read "alice was here"$/,
    /^multiplayer: the yjs peer wrote from-peer\.md; alice reads "hello from yjs"$/,
    /^multiplayer: bob's subscription saw [a-z, -]+$/,
    /^done$/,
  ];
  assert.equal(lines.length, expected.length, stdout);
  lines.forEach((line, i) => assert.match(line, expected[i]));
});
