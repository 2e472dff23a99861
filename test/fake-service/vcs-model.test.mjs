// Tests of the fake VCS service's model. Every request and reply goes through
// the schema's own serialisers (the loader options of server.mjs), so the
// shapes are those that travel over the wire; object ids are checked against
// git itself.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import protoLoader from '@grpc/proto-loader';
import { Status, createVcsModel } from './vcs-model.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const definition = protoLoader.loadSync('vorn/vcs.proto', {
  includeDirs: [path.resolve(here, '../../sdk/proto')],
  keepCase: true,
  longs: String,
  enums: Number,
  bytes: String,
  defaults: false,
  oneofs: true,
});
const service = definition['vorn.vcs.VCSService'];

// Calls `method` of `model` as the server would: the request is encoded and
// decoded by the schema, and so is the reply (each chunk for GetBlob).
function rpc(model, method, request) {
  const def = service[method];
  const decoded = def.requestDeserialize(def.requestSerialize(request));
  const reply = model[method](decoded);
  const wire = (m) => def.responseDeserialize(def.responseSerialize(m));
  return def.responseStream ? reply.map(wire) : wire(reply);
}

const REPO = 'acme/site';
const oid = (hex) => ({ value: Buffer.from(hex, 'hex') });
const hexOf = (m) => Buffer.from(m?.value ?? '', 'base64').toString('hex');
const b64 = (text) => Buffer.from(text).toString('base64');
const text = (base64) => Buffer.from(base64 ?? '', 'base64').toString('utf8');
const status = (code, details) => ({ code, details });

// A model with one repository and one open change on its first commit.
function setup(files = { 'a.txt': 'alpha\n', 'dir/b.txt': 'beta\n' }, options = {}) {
  const model = createVcsModel(options);
  const info = model.loadFixture({ repo: REPO, files });
  const change = rpc(model, 'CreateChange', { repo_id: REPO, parent_oids: [oid(info.commits['@'])] }).change;
  return { model, info, change, changeId: { value: Buffer.from(change.id.value, 'base64') } };
}

function applyOps(ctx, ops, expected) {
  const last = expected ?? Number(rpc(ctx.model, 'GetChange', { repo_id: REPO, change_id: ctx.changeId }).change.last_op_id ?? 0);
  return rpc(ctx.model, 'ApplyOps', { repo_id: REPO, change_id: ctx.changeId, expected_last_op_id: last, ops });
}

function workingFiles(ctx) {
  const out = {};
  for (const [p, e] of Object.entries(ctx.model.snapshotOf(REPO, hexOf(ctx.change.id)))) {
    out[p] = e.mode === 100644 ? e.content.toString('utf8') : `${e.mode}:${e.content.toString('utf8')}`;
  }
  return out;
}

// ---- git as the reference for object ids

const tempDirs = [];
after(() => { for (const d of tempDirs) fs.rmSync(d, { recursive: true, force: true }); });

function git(cwd, args, input, env = {}) {
  const result = spawnSync('git', ['-c', 'core.autocrlf=false', '-c', 'core.filemode=true', '-c', 'core.symlinks=true', ...args], {
    cwd, input, env: { ...process.env, ...env }, timeout: 60_000,
  });
  assert.equal(result.status, 0, `git ${args.join(' ')}: ${result.stderr}`);
  return result.stdout.toString('utf8').trim();
}

// A git repository whose work tree holds `files` (the shape of snapshotOf).
function gitRepoWith(files) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vcs-model-'));
  tempDirs.push(dir);
  git(dir, ['init', '-q']);
  for (const [p, e] of Object.entries(files)) {
    const full = path.join(dir, p);
    fs.mkdirSync(path.dirname(full), { recursive: true });
    if (e.mode === 120000) fs.symlinkSync(e.content.toString('utf8'), full);
    else fs.writeFileSync(full, e.content, { mode: e.mode === 100755 ? 0o755 : 0o644 });
  }
  git(dir, ['add', '-A']);
  return dir;
}

describe('object ids', () => {
  // Names chosen around git's ordering rule: a directory sorts as if its
  // name ended in "/", after "a-b" and "a.txt" and before "a0".
  const files = {
    'a.txt': 'text\n',
    'a-b': '',
    'a/x': 'in a directory',
    a0: 'zero',
    'deep/er/still/file.bin': { base64: Buffer.from([0, 1, 2, 255, 10, 0]).toString('base64') },
    'run.sh': { text: '#!/bin/sh\n', executable: true },
    link: { symlink: 'a/x' },
    'ünïcode.txt': 'utf-8 name',
  };

  test('blob, tree and commit ids equal what git computes for the same content', () => {
    const model = createVcsModel();
    const info = model.loadFixture({ repo: REPO, files, message: 'first commit\n' });
    const snapshot = model.snapshotOf(REPO, info.commits['@']);
    assert.deepEqual(Object.keys(snapshot).sort(), Object.keys(files).sort());

    const dir = gitRepoWith(snapshot);
    for (const [p, e] of Object.entries(snapshot)) {
      assert.equal(e.oid, git(dir, ['hash-object', '--stdin'], e.content), p);
    }
    const commit = rpc(model, 'GetCommit', { repo_id: REPO, oid: oid(info.commits['@']) }).commit;
    const tree = git(dir, ['write-tree']);
    assert.equal(hexOf(commit.tree_oid), tree);

    // The empty root is the commit's only parent and is not written into it.
    assert.deepEqual(commit.parent_oids, [{}]);
    fs.writeFileSync(path.join(dir, 'msg'), commit.message);
    const when = `${commit.committer_time.seconds} +0000`;
    const commitId = git(dir, ['commit-tree', tree, '-F', 'msg'], undefined, {
      GIT_AUTHOR_NAME: commit.author_name,
      GIT_AUTHOR_EMAIL: commit.author_email,
      GIT_AUTHOR_DATE: `${commit.author_time.seconds} +0000`,
      GIT_COMMITTER_NAME: commit.committer_name,
      GIT_COMMITTER_EMAIL: commit.committer_email,
      GIT_COMMITTER_DATE: when,
    });
    assert.equal(hexOf(commit.oid), commitId);
  });

  test('a tree listed entry by entry matches git mktree, modes in decimal', () => {
    const model = createVcsModel();
    const info = model.loadFixture({ repo: REPO, files });
    const commit = rpc(model, 'GetCommit', { repo_id: REPO, oid: oid(info.commits['@']) }).commit;
    const entries = rpc(model, 'ListTree', { repo_id: REPO, tree_oid: oid(hexOf(commit.tree_oid)), flag: true, page: {} }).entries;
    assert.deepEqual(entries.map((e) => [e.name, e.mode, e.kind]), [
      ['a-b', 100644, 1], ['a.txt', 100644, 1], ['a', 40000, 2], ['a0', 100644, 1],
      ['deep', 40000, 2], ['link', 120000, 4], ['run.sh', 100755, 1], ['ünïcode.txt', 100644, 1],
    ]);
    const link = entries.find((e) => e.name === 'link');
    assert.equal(link.symlink_target, 'a/x');
    assert.equal(link.size_bytes, '3');
    assert.equal(entries.find((e) => e.name === 'a-b').size_bytes, undefined, 'an empty file leaves size_bytes out');

    const dir = gitRepoWith(model.snapshotOf(REPO, info.commits['@']));
    const mktreeInput = entries.map((e) => {
      const type = e.kind === 2 ? 'tree' : 'blob';
      return `${String(e.mode).padStart(6, '0')} ${type} ${hexOf(e.target_oid)}\t${e.name}`;
    }).join('\n');
    git(dir, ['write-tree']); // stores the subtrees mktree refers to
    assert.equal(git(dir, ['mktree'], `${mktreeInput}\n`), hexOf(commit.tree_oid));
  });
});

describe('ApplyOps', () => {
  test('a stale expected_last_op_id is refused with ABORTED and changes nothing', () => {
    const ctx = setup();
    const ok = applyOps(ctx, [{ create_file: { path: 'new.txt', inline_content: b64('n'), mode: 100644 } }], 0);
    assert.deepEqual(ok, {
      change_id: { value: ctx.change.id.value }, last_op_id: '1', applied_ops_count: 1,
    }, 'previous_last_op_id 0 is left out');
    const before = workingFiles(ctx);
    for (const stale of [0, 2, 7]) {
      assert.throws(
        () => applyOps(ctx, [{ delete_path: { path: 'a.txt' } }], stale),
        status(Status.ABORTED, `change ${changeText(ctx)} is at op 1, expected ${stale}`),
        `expected ${stale}`,
      );
    }
    assert.deepEqual(workingFiles(ctx), before);
    const next = applyOps(ctx, [{ delete_path: { path: 'a.txt' } }, { set_symlink: { path: 'l', target: 'dir/b.txt' } }], 1);
    assert.equal(next.previous_last_op_id, '1');
    assert.equal(next.last_op_id, '3');
    assert.equal(next.applied_ops_count, 2);
  });

  test('without expected_last_op_id no check is made', () => {
    const ctx = setup();
    applyOps(ctx, [{ create_file: { path: 'x', inline_content: '' } }], 0);
    const reply = rpc(ctx.model, 'ApplyOps', {
      repo_id: REPO, change_id: ctx.changeId, ops: [{ delete_path: { path: 'x' } }],
    });
    assert.equal(reply.last_op_id, '2');
  });

  test('a failing op leaves the whole request unapplied', () => {
    const ctx = setup();
    const before = workingFiles(ctx);
    assert.throws(() => applyOps(ctx, [
      { create_file: { path: 'c.txt', inline_content: b64('c') } },
      { modify_file: { path: 'nope.txt', inline_content: b64('x') } },
    ]), status(Status.NOT_FOUND, 'op 1: path not found: nope.txt'));
    assert.deepEqual(workingFiles(ctx), before);
    const change = rpc(ctx.model, 'GetChange', { repo_id: REPO, change_id: ctx.changeId }).change;
    assert.equal(change.last_op_id, undefined);
  });

  test('an unknown repository or change is NOT_FOUND', () => {
    const ctx = setup();
    assert.throws(() => rpc(ctx.model, 'ApplyOps', { repo_id: 'acme/none', change_id: ctx.changeId }),
      status(Status.NOT_FOUND, 'repository not found: acme/none'));
    assert.throws(() => rpc(ctx.model, 'ApplyOps', { repo_id: REPO, change_id: { value: Buffer.alloc(16, 0xff) } }),
      status(Status.NOT_FOUND, `change not found: ${'k'.repeat(32)}`));
    assert.throws(() => rpc(ctx.model, 'ApplyOps', { repo_id: REPO, change_id: { value: Buffer.alloc(15) } }),
      status(Status.INVALID_ARGUMENT, 'change_id must be 16 bytes, got 15'));
  });

  const BASE = { 'a.txt': 'alpha\n', 'dir/b.txt': 'beta\n' };
  const cases = [
    { name: 'create with empty inline content', ops: [{ create_file: { path: 'e', inline_content: '', mode: 100644 } }], files: { ...BASE, e: '' } },
    { name: 'create without mode is a regular file', ops: [{ create_file: { path: 'n/m.txt', inline_content: b64('m') } }], files: { ...BASE, 'n/m.txt': 'm' } },
    { name: 'create executable', ops: [{ create_file: { path: 'x.sh', inline_content: b64('#!'), mode: 100755 } }], files: { ...BASE, 'x.sh': '100755:#!' } },
    { name: 'create from a stored blob', ops: [{ create_file: { path: 'copy', blob_oid: oid('ce1b2a8a1fd8e0bd4d6e21f9b13e4e6d8d8bcf85') } }], error: status(Status.NOT_FOUND, 'op 0: blob not found: ce1b2a8a1fd8e0bd4d6e21f9b13e4e6d8d8bcf85') },
    { name: 'create over an existing file', ops: [{ create_file: { path: 'a.txt', inline_content: '' } }], error: status(Status.ALREADY_EXISTS, 'op 0: path already exists: a.txt') },
    { name: 'create over a directory', ops: [{ create_file: { path: 'dir', inline_content: '' } }], error: status(Status.FAILED_PRECONDITION, 'op 0: is a directory: dir') },
    { name: 'create below a file', ops: [{ create_file: { path: 'a.txt/c', inline_content: '' } }], error: status(Status.FAILED_PRECONDITION, 'op 0: not a directory: a.txt') },
    { name: 'create with a directory mode', ops: [{ create_file: { path: 'd2', inline_content: '', mode: 40000 } }], error: status(Status.INVALID_ARGUMENT, 'op 0: invalid mode: 40000') },
    { name: 'modify keeps the mode', ops: [{ set_mode: { path: 'a.txt', mode: 100755 } }, { modify_file: { path: 'a.txt', inline_content: b64('A') } }], files: { ...BASE, 'a.txt': '100755:A' } },
    { name: 'modify a directory', ops: [{ modify_file: { path: 'dir', inline_content: '' } }], error: status(Status.FAILED_PRECONDITION, 'op 0: is a directory: dir') },
    { name: 'modify a symlink', ops: [{ set_symlink: { path: 'l', target: 'a.txt' } }, { modify_file: { path: 'l', inline_content: '' } }], error: status(Status.FAILED_PRECONDITION, 'op 1: not a regular file: l') },
    { name: 'delete a file', ops: [{ delete_path: { path: 'a.txt' } }], files: { 'dir/b.txt': 'beta\n' } },
    { name: 'delete the last file of a directory removes the directory', ops: [{ delete_path: { path: 'dir/b.txt' } }], files: { 'a.txt': 'alpha\n' } },
    { name: 'delete a directory without recursive', ops: [{ delete_path: { path: 'dir' } }], error: status(Status.FAILED_PRECONDITION, 'op 0: directory not empty: dir') },
    { name: 'delete a directory recursively', ops: [{ delete_path: { path: 'dir', recursive: true } }], files: { 'a.txt': 'alpha\n' } },
    { name: 'delete a missing path', ops: [{ delete_path: { path: 'dir/zz' } }], error: status(Status.NOT_FOUND, 'op 0: path not found: dir/zz') },
    { name: 'move a file over another replaces it', ops: [{ move_path: { from_path: 'a.txt', to_path: 'dir/b.txt' } }], files: { 'dir/b.txt': 'alpha\n' } },
    { name: 'move a directory', ops: [{ move_path: { from_path: 'dir', to_path: 'new/place' } }], files: { 'a.txt': 'alpha\n', 'new/place/b.txt': 'beta\n' } },
    { name: 'move a directory into itself', ops: [{ move_path: { from_path: 'dir', to_path: 'dir/sub' } }], error: status(Status.INVALID_ARGUMENT, 'op 0: cannot move dir into itself') },
    { name: 'move a file onto a directory', ops: [{ move_path: { from_path: 'a.txt', to_path: 'dir' } }], error: status(Status.FAILED_PRECONDITION, 'op 0: is a directory: dir') },
    { name: 'move a missing path', ops: [{ move_path: { from_path: 'zz', to_path: 'yy' } }], error: status(Status.NOT_FOUND, 'op 0: path not found: zz') },
    { name: 'set a symlink over a file', ops: [{ set_symlink: { path: 'a.txt', target: 'dir/b.txt' } }], files: { 'a.txt': '120000:dir/b.txt', 'dir/b.txt': 'beta\n' } },
    { name: 'set mode on a directory', ops: [{ set_mode: { path: 'dir', mode: 100755 } }], error: status(Status.FAILED_PRECONDITION, 'op 0: is a directory: dir') },
    { name: 'set mode to a symlink mode', ops: [{ set_mode: { path: 'a.txt', mode: 120000 } }], error: status(Status.INVALID_ARGUMENT, 'op 0: invalid mode: 120000') },
    { name: 'a path with ..', ops: [{ create_file: { path: '../x', inline_content: '' } }], error: status(Status.INVALID_ARGUMENT, 'op 0: invalid path: "../x"') },
    { name: 'a path with an empty component', ops: [{ delete_path: { path: 'dir//b.txt' } }], error: status(Status.INVALID_ARGUMENT, 'op 0: invalid path: "dir//b.txt"') },
    { name: 'an empty path', ops: [{ modify_file: { inline_content: '' } }], error: status(Status.INVALID_ARGUMENT, 'op 0: invalid path: ""') },
    { name: 'an op with no variant', ops: [{}], error: status(Status.INVALID_ARGUMENT, 'op 0: empty operation') },
  ];
  for (const c of cases) {
    test(`op table: ${c.name}`, () => {
      const ctx = setup();
      if (c.error) {
        assert.throws(() => applyOps(ctx, c.ops), c.error);
      } else {
        const reply = applyOps(ctx, c.ops);
        assert.equal(reply.applied_ops_count, c.ops.length);
        assert.deepEqual(workingFiles(ctx), c.files);
      }
    });
  }

  test('create_file with blob_oid reuses a stored blob', () => {
    const ctx = setup();
    const blob = ctx.model.snapshotOf(REPO, hexOf(ctx.change.id))['a.txt'].oid;
    applyOps(ctx, [{ create_file: { path: 'copy.txt', blob_oid: oid(blob) } }]);
    assert.equal(workingFiles(ctx)['copy.txt'], 'alpha\n');
  });
});

function changeText(ctx) {
  const bytes = Buffer.from(ctx.change.id.value, 'base64');
  return [...bytes].map((b) => 'zyxwvutsrqponmlk'[b >> 4] + 'zyxwvutsrqponmlk'[b & 15]).join('');
}

describe('SnapshotChange', () => {
  test('a snapshot makes a commit whose tree lists the edits', () => {
    const ctx = setup();
    applyOps(ctx, [
      { create_file: { path: 'dir/new.sh', inline_content: b64('#!/bin/sh\n'), mode: 100755 } },
      { modify_file: { path: 'a.txt', inline_content: b64('ALPHA\n') } },
    ], 0);
    const snap = rpc(ctx.model, 'SnapshotChange', {
      repo_id: REPO, change_id: ctx.changeId, expected_last_op_id: 2, message: 'edit two files\n',
    });
    assert.equal(hexOf(snap.change_id), hexOf(ctx.change.id));
    assert.equal(snap.evolog_id, '1');
    assert.equal(snap.compacted_through_op_id, '2');

    const commit = rpc(ctx.model, 'GetCommit', { repo_id: REPO, oid: oid(hexOf(snap.commit_oid)) }).commit;
    assert.equal(commit.message, 'edit two files\n');
    assert.deepEqual(commit.parent_oids.map(hexOf), [hexOf(ctx.change.current_commit.parent_oids[0])]);
    const root = rpc(ctx.model, 'ListTree', { repo_id: REPO, tree_oid: commit.tree_oid, page: {} }).entries;
    assert.deepEqual(root.map((e) => e.name), ['a.txt', 'dir']);
    const a = root.find((e) => e.name === 'a.txt');
    const blob = rpc(ctx.model, 'GetBlob', { repo_id: REPO, oid: a.target_oid, range: {} });
    assert.equal(text(blob[0].data), 'ALPHA\n');
    const sub = rpc(ctx.model, 'ListTree', { repo_id: REPO, tree_oid: root.find((e) => e.name === 'dir').target_oid, page: {} }).entries;
    assert.deepEqual(sub.map((e) => [e.name, e.mode]), [['b.txt', 100644], ['new.sh', 100755]]);

    const change = rpc(ctx.model, 'GetChange', { repo_id: REPO, change_id: ctx.changeId });
    assert.equal(hexOf(change.change.current_commit_oid), hexOf(snap.commit_oid));
    assert.equal(hexOf(change.change.current_commit.oid), hexOf(snap.commit_oid));
    assert.equal(change.change.last_op_id, '2', 'a snapshot leaves last_op_id alone');
    assert.deepEqual(change.files, ['a.txt', 'dir/new.sh']);
  });

  test('a snapshot without edits keeps the commit; without a message keeps the message', () => {
    const ctx = setup();
    const first = rpc(ctx.model, 'SnapshotChange', { repo_id: REPO, change_id: ctx.changeId, expected_last_op_id: 0 });
    assert.equal(hexOf(first.commit_oid), hexOf(ctx.change.current_commit_oid));
    assert.equal(first.evolog_id, undefined);

    rpc(ctx.model, 'SnapshotChange', { repo_id: REPO, change_id: ctx.changeId, expected_last_op_id: 0, message: 'named' });
    applyOps(ctx, [{ delete_path: { path: 'a.txt' } }], 0);
    const second = rpc(ctx.model, 'SnapshotChange', { repo_id: REPO, change_id: ctx.changeId, expected_last_op_id: 1 });
    const commit = rpc(ctx.model, 'GetCommit', { repo_id: REPO, oid: second.commit_oid }).commit;
    assert.equal(commit.message, 'named');
    assert.equal(second.evolog_id, '2');
  });

  test('a stale expected_last_op_id is refused', () => {
    const ctx = setup();
    applyOps(ctx, [{ delete_path: { path: 'a.txt' } }], 0);
    assert.throws(
      () => rpc(ctx.model, 'SnapshotChange', { repo_id: REPO, change_id: ctx.changeId, expected_last_op_id: 0 }),
      status(Status.ABORTED, `change ${changeText(ctx)} is at op 1, expected 0`),
    );
  });
});

describe('changes', () => {
  test('CreateChange on the empty root starts from an empty tree', () => {
    const ctx = setup();
    const change = rpc(ctx.model, 'CreateChange', { repo_id: REPO, parent_oids: [oid('0'.repeat(40))], message: '' }).change;
    assert.equal(hexOf(change.current_commit.tree_oid), '4b825dc642cb6eb9a060e54bf8d69288fbee4904');
    assert.deepEqual(change.current_commit.parent_oids, [{}]);
    assert.equal(change.last_op_id, undefined);
    assert.notEqual(hexOf(change.id), hexOf(ctx.change.id));
  });

  test('CreateChange refuses an unknown parent or none', () => {
    const ctx = setup();
    assert.throws(() => rpc(ctx.model, 'CreateChange', { repo_id: REPO, parent_oids: [oid('12'.repeat(20))] }),
      status(Status.NOT_FOUND, `commit not found: ${'12'.repeat(20)}`));
    assert.throws(() => rpc(ctx.model, 'CreateChange', { repo_id: REPO }),
      status(Status.INVALID_ARGUMENT, 'a change needs a parent commit'));
  });

  test('ListChanges walks the history from a commit, newest first', () => {
    const model = createVcsModel();
    const info = model.loadFixture({
      repo: REPO,
      files: { f: '0' },
      changes: {
        one: { from: '@', files: { f: '1' } },
        two: { from: 'one', files: { f: '2' } },
        side: { from: '@', files: { g: 's' } },
      },
    });
    const list = (from) => (rpc(model, 'ListChanges', { repo_id: REPO, from_oid: oid(from), page: {} }).changes ?? [])
      .map((c) => hexOf(c.id));
    const { one, two, side } = info.changes;
    assert.deepEqual(list(two.commit), [two.id, one.id, info.initialChange]);
    assert.deepEqual(list(side.commit), [side.id, info.initialChange]);
    // The empty root's history holds no change.
    assert.deepEqual(list('0'.repeat(40)), []);
    assert.throws(() => list('ab'.repeat(20)), status(Status.NOT_FOUND, `commit not found: ${'ab'.repeat(20)}`));
  });

  test('UpdateChangeMetadata rewrites the message only when it differs', () => {
    const ctx = setup();
    const req = (message) => rpc(ctx.model, 'UpdateChangeMetadata', { repo_id: REPO, change_id: ctx.changeId, message });
    const same = req(undefined);
    assert.equal(same.unchanged, true);
    assert.equal(hexOf(same.commit_oid), hexOf(ctx.change.current_commit_oid));
    const changed = req('describe it');
    assert.equal(changed.unchanged, undefined);
    const commit = rpc(ctx.model, 'GetCommit', { repo_id: REPO, oid: changed.commit_oid }).commit;
    assert.equal(commit.message, 'describe it');
    assert.equal(hexOf(commit.tree_oid), hexOf(ctx.change.current_commit.tree_oid));
    assert.equal(req('describe it').unchanged, true);
  });

  test('a conflicted change reports its conflicts', () => {
    const model = createVcsModel();
    const info = model.loadFixture({
      repo: REPO,
      files: { f: 'base' },
      changes: { c: { files: { f: 'ours' }, conflicts: [{ path: 'f', adds: ['ours', 'theirs'], removes: ['base'] }] } },
    });
    const reply = rpc(model, 'GetChange', { repo_id: REPO, change_id: oid(info.changes.c.id) });
    assert.equal(reply.change.is_conflicted, true);
    assert.equal(reply.change.current_commit.has_conflicts, true);
    const blobs = model.repo(REPO);
    assert.deepEqual(reply.conflicts.map((c) => [c.path, c.adds.map((a) => blobs.blob(hexOf(a)).toString()), c.removes.map((r) => blobs.blob(hexOf(r)).toString())]),
      [['f', ['ours', 'theirs'], ['base']]]);
  });
});

// Follows next_page_token until it is empty; returns the items and the calls.
function drain(model, method, request, field) {
  const items = [];
  let token = request.page?.page_token;
  let calls = 0;
  do {
    const reply = rpc(model, method, { ...request, page: { ...request.page, page_token: token } });
    calls += 1;
    items.push(...(reply[field] ?? []));
    token = reply.next_page_token;
  } while (token && calls < 100);
  return { items, calls };
}

describe('pagination', () => {
  const files = Object.fromEntries(Array.from({ length: 7 }, (_, i) => [`f${i}`, String(i)]));

  const listings = [
    { name: 'ListTree with the server page size', pageSize: 3, asked: 0, expectCalls: 3 },
    { name: 'ListTree with a page size asked for', pageSize: 100, asked: 2, expectCalls: 4 },
    { name: 'ListTree whose last page is exactly full', pageSize: 100, asked: 7, expectCalls: 1 },
    { name: 'ListTree with a page size above the cap', pageSize: 100, asked: 5000, expectCalls: 1 },
  ];
  for (const l of listings) {
    test(`${l.name} returns every item once, in order`, () => {
      const model = createVcsModel({ pageSize: l.pageSize });
      const info = model.loadFixture({ repo: REPO, files });
      const tree = rpc(model, 'GetCommit', { repo_id: REPO, oid: oid(info.commits['@']) }).commit.tree_oid;
      const { items, calls } = drain(model, 'ListTree', { repo_id: REPO, tree_oid: tree, flag: true, page: { page_size: l.asked } }, 'entries');
      assert.deepEqual(items.map((e) => e.name), Object.keys(files));
      assert.equal(calls, l.expectCalls);
    });
  }

  test('ListRefs pages by name, so refs made between pages are neither repeated nor skipped', () => {
    const model = createVcsModel({ pageSize: 2 });
    const info = model.loadFixture({ repo: REPO, files, bookmarks: { b: '@', d: '@', f: '@' }, refs: { 'refs/tags/t': '@' } });
    const first = rpc(model, 'ListRefs', { repo_id: REPO, prefix: 'refs/heads/', page: {} });
    assert.deepEqual(first.refs.map((r) => r.ref_name), ['refs/heads/b', 'refs/heads/d']);
    rpc(model, 'CreateBookmark', { repo_id: REPO, bookmark_name: 'a', target_oid: oid(info.commits['@']) });
    rpc(model, 'CreateBookmark', { repo_id: REPO, bookmark_name: 'e', target_oid: oid(info.commits['@']) });
    const rest = drain(model, 'ListRefs', { repo_id: REPO, prefix: 'refs/heads/', page: { page_token: first.next_page_token } }, 'refs');
    assert.deepEqual(rest.items.map((r) => r.ref_name), ['refs/heads/e', 'refs/heads/f']);
  });

  test('ListChanges pages through every change', () => {
    const model = createVcsModel({ pageSize: 2 });
    const changes = Object.fromEntries(Array.from({ length: 4 }, (_, i) => [`c${i}`, { from: i === 0 ? '@' : `c${i - 1}`, files: { f: String(i) } }]));
    const info = model.loadFixture({ repo: REPO, files: { f: '' }, changes });
    const { items, calls } = drain(model, 'ListChanges', { repo_id: REPO, from_oid: oid(info.changes.c3.commit), page: {} }, 'changes');
    assert.deepEqual(items.map((c) => hexOf(c.id)), ['c3', 'c2', 'c1', 'c0'].map((n) => info.changes[n].id).concat(info.initialChange));
    assert.equal(calls, 3);
  });

  test('an empty listing is one page with no token', () => {
    const model = createVcsModel();
    model.loadFixture({ repo: REPO, files });
    const reply = rpc(model, 'ListRefs', { repo_id: REPO, prefix: 'refs/nothing/', page: {} });
    assert.deepEqual(reply, {});
  });

  test('a foreign or garbled page token is refused', () => {
    const model = createVcsModel({ pageSize: 2 });
    const info = model.loadFixture({ repo: REPO, files });
    const tree = rpc(model, 'GetCommit', { repo_id: REPO, oid: oid(info.commits['@']) }).commit.tree_oid;
    const refsToken = rpc(model, 'ListRefs', { repo_id: REPO, page: { page_size: 1 } });
    model.setRef(REPO, 'refs/tags/x', info.commits['@']);
    const token = rpc(model, 'ListRefs', { repo_id: REPO, page: { page_size: 1 } }).next_page_token;
    assert.ok(token);
    assert.equal(refsToken.next_page_token, undefined);
    for (const bad of [token, b64('garbage'), b64('["tree:x",1]')]) {
      assert.throws(() => rpc(model, 'ListTree', { repo_id: REPO, tree_oid: tree, page: { page_token: bad } }),
        status(Status.INVALID_ARGUMENT, 'invalid page token'));
    }
  });
});

describe('GetBlob', () => {
  const content = Buffer.from(Array.from({ length: 10 }, (_, i) => 65 + i)); // "ABCDEFGHIJ"
  const cases = [
    { name: 'whole blob in chunks', chunk: 4, range: { offset: 0, length: 0 }, sizes: [4, 4, 2], data: 'ABCDEFGHIJ' },
    { name: 'no range reads the whole blob', chunk: 64, range: undefined, sizes: [10], data: 'ABCDEFGHIJ' },
    { name: 'size a multiple of the chunk', chunk: 5, range: {}, sizes: [5, 5], data: 'ABCDEFGHIJ' },
    { name: 'offset and length', chunk: 2, range: { offset: 3, length: 5 }, sizes: [2, 2, 1], data: 'DEFGH' },
    { name: 'length past the end stops at the end', chunk: 64, range: { offset: 8, length: 100 }, sizes: [2], data: 'IJ' },
    { name: 'offset at the end gives one empty eof chunk', chunk: 4, range: { offset: 10 }, sizes: [0], data: '' },
  ];
  for (const c of cases) {
    test(`chunking: ${c.name}`, () => {
      const model = createVcsModel({ blobChunkSize: c.chunk });
      model.addRepo({ id: REPO });
      const blob = model.repo(REPO).putBlob(content);
      const chunks = rpc(model, 'GetBlob', { repo_id: REPO, oid: oid(blob), range: c.range });
      assert.deepEqual(chunks.map((m) => Buffer.from(m.data ?? '', 'base64').length), c.sizes);
      assert.deepEqual(chunks.map((m) => m.eof === true), c.sizes.map((_, i) => i === c.sizes.length - 1));
      assert.equal(chunks.map((m) => text(m.data)).join(''), c.data);
    });
  }

  test('an empty blob is one eof chunk without data', () => {
    const model = createVcsModel();
    model.addRepo({ id: REPO });
    const blob = model.repo(REPO).putBlob(Buffer.alloc(0));
    assert.deepEqual(rpc(model, 'GetBlob', { repo_id: REPO, oid: oid(blob), range: {} }), [{ eof: true }]);
  });

  test('an offset beyond the end, an unknown blob or a tree are refused', () => {
    const model = createVcsModel();
    const info = model.loadFixture({ repo: REPO, files: { a: 'abc' } });
    const blob = model.snapshotOf(REPO, 'main').a.oid;
    const tree = rpc(model, 'GetCommit', { repo_id: REPO, oid: oid(info.commits['@']) }).commit.tree_oid;
    assert.throws(() => rpc(model, 'GetBlob', { repo_id: REPO, oid: oid(blob), range: { offset: 4 } }),
      status(Status.OUT_OF_RANGE, "offset 4 is beyond the blob's 3 bytes"));
    assert.throws(() => rpc(model, 'GetBlob', { repo_id: REPO, oid: oid('00'.repeat(19) + '01') }),
      status(Status.NOT_FOUND, `blob not found: ${'00'.repeat(19)}01`));
    assert.throws(() => rpc(model, 'GetBlob', { repo_id: REPO, oid: tree }),
      status(Status.NOT_FOUND, `blob not found: ${hexOf(tree)}`));
  });
});

describe('refs and bookmarks', () => {
  function repoWithBookmark() {
    const model = createVcsModel();
    const info = model.loadFixture({
      repo: REPO, files: { a: '1' }, refs: { 'refs/tags/v1': '@' }, changes: { next: { files: { a: '2' } } },
    });
    return { model, info };
  }

  test('bookmarks live under refs/heads/ and are taken bare or prefixed', () => {
    const { model, info } = repoWithBookmark();
    const made = rpc(model, 'CreateBookmark', { repo_id: REPO, bookmark_name: 'refs/heads/feature/x', target_oid: oid(info.changes.next.commit) });
    assert.equal(made.bookmark.bookmark_name, 'feature/x');
    assert.equal(made.bookmark.update_seq, '1');
    const heads = rpc(model, 'ListRefs', { repo_id: REPO, prefix: 'refs/heads/', page: {} }).refs;
    assert.deepEqual(heads.map((r) => [r.ref_name, r.kind]), [['refs/heads/feature/x', 1], ['refs/heads/main', 1]]);
    const all = rpc(model, 'ListRefs', { repo_id: REPO, page: {} }).refs;
    assert.deepEqual(all.map((r) => r.ref_name), ['refs/heads/feature/x', 'refs/heads/main', 'refs/tags/v1']);
    assert.throws(() => rpc(model, 'CreateBookmark', { repo_id: REPO, bookmark_name: 'feature/x', target_oid: oid(info.commits['@']) }),
      status(Status.ALREADY_EXISTS, 'bookmark already exists: feature/x'));
  });

  test('ResolveRef gives the target, its change and the update sequence', () => {
    const { model, info } = repoWithBookmark();
    const ref = rpc(model, 'ResolveRef', { repo_id: REPO, ref_name: 'refs/heads/main' }).ref;
    assert.equal(ref.ref_name, 'refs/heads/main');
    assert.equal(hexOf(ref.target_oid), info.commits['@']);
    assert.equal(hexOf(ref.change_id), info.initialChange);
    assert.equal(ref.update_seq, '1');
    assert.throws(() => rpc(model, 'ResolveRef', { repo_id: REPO, ref_name: 'main' }),
      status(Status.NOT_FOUND, 'ref not found: main'));
  });

  test('MoveBookmark checks the expected update sequence', () => {
    const { model, info } = repoWithBookmark();
    const move = (seq, name = 'main', target = info.changes.next.commit) => rpc(model, 'MoveBookmark', {
      repo_id: REPO, bookmark_name: name, expected_update_seq: seq, target_oid: oid(target),
    });
    for (const stale of [0, 2]) {
      assert.throws(() => move(stale), status(Status.ABORTED, `bookmark main is at update_seq 1, expected ${stale}`));
    }
    const moved = move(1);
    assert.equal(moved.bookmark.update_seq, '2');
    assert.equal(hexOf(moved.bookmark.commit_oid), info.changes.next.commit);
    const ref = rpc(model, 'ResolveRef', { repo_id: REPO, ref_name: 'refs/heads/main' }).ref;
    assert.equal(hexOf(ref.change_id), info.changes.next.id);
    assert.throws(() => move(1), status(Status.ABORTED, 'bookmark main is at update_seq 2, expected 1'));
    assert.throws(() => move(1, 'gone'), status(Status.NOT_FOUND, 'bookmark not found: gone'));
    assert.throws(() => move(2, 'main', '34'.repeat(20)), status(Status.NOT_FOUND, `commit not found: ${'34'.repeat(20)}`));
  });
});

describe('extended attributes', () => {
  test('set, remove, list and clear per path', () => {
    const model = createVcsModel();
    model.loadFixture({ repo: REPO, files: { a: '1' } });
    const get = (p) => rpc(model, 'GetXattrs', { repo_id: REPO, path: p }).xattrs ?? {};
    const set = (p, entries) => rpc(model, 'SetXattrs', { repo_id: REPO, path: p, entries });

    assert.deepEqual(get('a'), {});
    assert.deepEqual(set('a', [{ name: 'user.x', value: b64('1') }, { name: 'user.empty', value: '' }, { name: 'user.y', value: b64('2') }]), {});
    assert.deepEqual(get('a'), { 'user.x': b64('1'), 'user.empty': '', 'user.y': b64('2') });
    assert.deepEqual(get('b'), {}, 'attributes belong to one path');

    const removed = set('a', [{ name: 'user.x' }, { name: 'user.never' }, { name: 'user.y', value: b64('3') }]);
    assert.deepEqual(removed, { removed: ['user.x'] });
    assert.deepEqual(get('a'), { 'user.empty': '', 'user.y': b64('3') });

    assert.deepEqual(rpc(model, 'ClearXattrs', { repo_id: REPO, path: 'a' }), { cleared: true });
    assert.deepEqual(get('a'), {});
    assert.deepEqual(rpc(model, 'ClearXattrs', { repo_id: REPO, path: 'a' }), {});
  });

  test('an empty name or a bad path is refused', () => {
    const model = createVcsModel();
    model.loadFixture({ repo: REPO, files: { a: '1' } });
    assert.throws(() => rpc(model, 'SetXattrs', { repo_id: REPO, path: 'a', entries: [{ name: '', value: '' }] }),
      status(Status.INVALID_ARGUMENT, 'xattr name must not be empty'));
    assert.throws(() => rpc(model, 'GetXattrs', { repo_id: REPO, path: 'a/../b' }),
      status(Status.INVALID_ARGUMENT, 'invalid path: "a/../b"'));
  });
});

describe('fixtures', () => {
  test('a fixture directory keeps executable bits, links, bookmarks, refs and xattrs', () => {
    const model = createVcsModel();
    const info = model.loadFixture(path.join(here, 'fixtures/site'));
    assert.equal(info.repoId, 'repo-site');
    const files = model.snapshotOf('repo-site', 'main');
    assert.deepEqual(Object.entries(files).map(([p, e]) => [p, e.mode]), [
      ['README.md', 100644], ['bin/run.sh', 100755], ['docs/readme-link', 120000], ['src/index.js', 100644],
    ]);
    assert.equal(files['docs/readme-link'].content.toString(), '../README.md');
    assert.deepEqual(Object.keys(model.snapshotOf('repo-site', 'draft')).includes('docs/draft.md'), true);
    const refs = rpc(model, 'ListRefs', { repo_id: 'repo-site', page: {} }).refs.map((r) => r.ref_name);
    assert.deepEqual(refs, ['refs/heads/draft', 'refs/heads/main', 'refs/tags/v1']);
    const xattrs = rpc(model, 'GetXattrs', { repo_id: 'repo-site', path: 'README.md' }).xattrs;
    assert.deepEqual(xattrs, { 'user.owner': b64('docs team') });

    // The same tree as git makes of the directory itself.
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vcs-model-'));
    tempDirs.push(dir);
    fs.cpSync(path.join(here, 'fixtures/site/files'), dir, { recursive: true, verbatimSymlinks: true });
    git(dir, ['init', '-q']);
    git(dir, ['add', '-A']);
    const commit = rpc(model, 'GetCommit', { repo_id: 'repo-site', oid: oid(info.commits['@']) }).commit;
    assert.equal(hexOf(commit.tree_oid), git(dir, ['write-tree']));
  });

  test('a fixture JSON file loads by path', () => {
    const model = createVcsModel();
    const info = model.loadFixture(path.join(here, 'fixtures/small.json'));
    const files = model.snapshotOf(info.repoId, info.commits['@']);
    assert.deepEqual(Object.fromEntries(Object.entries(files).map(([p, e]) => [p, [e.mode, e.content.toString('base64')]])), {
      'data/blob.bin': [100644, 'AAEC/f7/'],
      'hello-link': [120000, b64('hello.txt')],
      'hello.txt': [100644, b64('hello\n')],
      'tool.sh': [100755, b64('#!/bin/sh\necho hi\n')],
    });
  });

  test('a fixture naming an unknown revision fails to load', () => {
    const model = createVcsModel();
    assert.throws(() => model.loadFixture({ repo: 'r', bookmarks: { main: 'nowhere' } }),
      { message: 'fixture r: unknown revision nowhere' });
  });
});
