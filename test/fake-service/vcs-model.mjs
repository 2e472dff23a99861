// The stateful fake VCS service: repositories with changes, commits, trees,
// blobs, refs and extended attributes, and one handler per method of
// vorn.vcs.VCSService. Unary handlers take the decoded request and return the
// reply; GetBlob returns the list of BlobChunk messages to stream. Failures
// are thrown as VcsStatusError ({ code, details }). Object shapes are those
// of @grpc/proto-loader with keepCase, longs: String, bytes: String,
// defaults: false, oneofs: true (see vcs-wire.mjs). Single-threaded: each
// handler runs to completion, so no call sees another half done.
//
// Service rules that the client leaves to the service:
// - ApplyOps and SnapshotChange refuse a present expected_last_op_id that
//   differs from the change's with ABORTED; ApplyOps applies all of its ops or
//   none, and each op advances the change's last_op_id by one.
// - MoveBookmark refuses an expected_update_seq that differs with ABORTED.
// - Bookmark names are taken bare or with "refs/heads/" in front.
// - GetBlob with length 0 reads to the end; the last chunk carries eof.
// - ListChanges walks the history of from_oid, newest first, one entry per
//   change; the all-zero id is the empty root, whose history is empty.
import { ZERO_OID, isValidPath, toReverseHex } from './vcs-objects.mjs';
import { BOOKMARK_PREFIX, REF_KIND_BOOKMARK, REF_KIND_UNSPECIFIED, Repo } from './vcs-repo.mjs';
import { Status, VcsStatusError, fail } from './vcs-status.mjs';
import {
  b64, bytesOf, changeIdMessage, changeIdOf, decodeOp, makeToken, message, oidMessage, oidOf,
  pageSizeOf, timestampMessage, tokenPosition, treeKind, u64Of,
} from './vcs-wire.mjs';
import { applyOps, readTree } from './vcs-worktree.mjs';
import { loadFixture } from './vcs-fixture.mjs';

export { Status, VcsStatusError };

export const DEFAULT_OPTIONS = Object.freeze({
  blobChunkSize: 64 * 1024,
  pageSize: 100,
  maxPageSize: 1000,
  // Seconds since the epoch; times handed out are made strictly increasing,
  // so the constant default gives a reproducible clock.
  clock: () => 1700000000,
  author: { name: 'Vorn Fake Service', email: 'fake-service@vorn.invalid' },
});

export function createVcsModel(options = {}) {
  const opts = { ...DEFAULT_OPTIONS, ...options };
  const repos = new Map();
  let lastSecond = -Infinity;
  const now = () => {
    lastSecond = Math.max(Math.floor(opts.clock()), lastSecond + 1);
    return { seconds: lastSecond, nanos: 0 };
  };

  function addRepo({ id, name } = {}) {
    if (typeof id !== 'string' || id === '') throw new TypeError('addRepo needs a non-empty id');
    if (repos.has(id)) throw new Error(`repository ${id} already exists`);
    const repo = new Repo(id, name ?? id, now, () => opts.author);
    repos.set(id, repo);
    return repo;
  }

  function repoOf(request) {
    const repo = repos.get(request?.repo_id ?? '');
    if (repo === undefined) fail(Status.NOT_FOUND, `repository not found: ${request?.repo_id ?? ''}`);
    return repo;
  }

  // ---- reply messages

  function commitMessage(repo, oid) {
    const c = repo.commit(oid);
    return message({
      oid: oidMessage(oid),
      tree_oid: oidMessage(c.tree),
      parent_oids: c.parents.map(oidMessage),
      author_name: c.author.name,
      author_email: c.author.email,
      author_time: timestampMessage(c.authorTime),
      committer_name: c.committer.name,
      committer_email: c.committer.email,
      committer_time: timestampMessage(c.committerTime),
      message: c.message,
      has_conflicts: c.hasConflicts,
    });
  }

  function changeMessage(repo, change) {
    return message({
      id: changeIdMessage(change.id),
      current_commit_oid: oidMessage(change.commit),
      created_at: timestampMessage(change.createdAt),
      updated_at: timestampMessage(change.updatedAt),
      last_op_id: String(change.lastOpId),
      is_conflicted: change.conflicted,
      current_commit: commitMessage(repo, change.commit),
    });
  }

  function refMessage(repo, name, ref) {
    const owner = repo.ownerOf(ref.target);
    return message({
      ref_name: name,
      target_oid: oidMessage(ref.target),
      kind: ref.kind,
      update_seq: String(ref.updateSeq),
      updated_at: timestampMessage(ref.updatedAt),
      change_id: owner && changeIdMessage(owner.id),
    });
  }

  function bookmarkMessage(name, ref) {
    return message({
      bookmark_name: name,
      commit_oid: oidMessage(ref.target),
      update_seq: String(ref.updateSeq),
      updated_at: timestampMessage(ref.updatedAt),
    });
  }

  function treeEntryMessage(repo, entry) {
    const isDir = treeKind(entry.mode) === 2;
    const data = isDir ? undefined : repo.blob(entry.oid);
    return message({
      name: entry.name,
      mode: entry.mode,
      kind: treeKind(entry.mode),
      target_oid: oidMessage(entry.oid),
      size_bytes: data === undefined ? undefined : String(data.length),
      symlink_target: treeKind(entry.mode) === 4 ? data.toString('utf8') : undefined,
    });
  }

  // One page of `items` (an array) by offset.
  function offsetPage(items, page, listing) {
    const start = tokenPosition(page, listing) ?? 0;
    if (!Number.isInteger(start) || start < 0 || start > items.length) fail(Status.INVALID_ARGUMENT, 'invalid page token');
    const end = Math.min(items.length, start + pageSizeOf(page, opts));
    return { slice: items.slice(start, end), next: end < items.length ? makeToken(listing, end) : undefined };
  }

  // ---- bookmarks and refs

  function bookmarkName(request) {
    let name = request.bookmark_name ?? '';
    if (name.startsWith(BOOKMARK_PREFIX)) name = name.slice(BOOKMARK_PREFIX.length);
    if (!isValidPath(name)) fail(Status.INVALID_ARGUMENT, `invalid bookmark name: ${JSON.stringify(request.bookmark_name ?? '')}`);
    return name;
  }

  function targetCommit(repo, request) {
    const target = oidOf(request.target_oid, 'target_oid');
    if (target === ZERO_OID) fail(Status.INVALID_ARGUMENT, 'a bookmark needs a target commit');
    repo.commit(target);
    return target;
  }

  function checkOpId(change, expectedField) {
    const expected = u64Of(expectedField, 'expected_last_op_id');
    if (expected !== undefined && expected !== change.lastOpId) {
      fail(Status.ABORTED, `change ${toReverseHex(change.id)} is at op ${change.lastOpId}, expected ${expected}`);
    }
  }

  function xattrPath(request) {
    const path = request.path ?? '';
    if (path !== '' && !isValidPath(path)) fail(Status.INVALID_ARGUMENT, `invalid path: ${JSON.stringify(path)}`);
    return path;
  }

  // ---- handlers, in the order of the service definition

  const handlers = {
    GetChange(request) {
      const repo = repoOf(request);
      const change = repo.change(changeIdOf(request.change_id, 'change_id'));
      const base = readTree(repo.treeOfCommit(change.parents[0]), repo);
      const files = [];
      for (const path of new Set([...base.keys(), ...change.files.keys()])) {
        const a = base.get(path);
        const b = change.files.get(path);
        if (a?.oid !== b?.oid || a?.mode !== b?.mode) files.push(path);
      }
      files.sort();
      const conflicts = change.conflicts.map((c) => message({
        path: c.path, adds: c.adds.map(oidMessage), removes: c.removes.map(oidMessage),
      }));
      return message({ change: changeMessage(repo, change), files, conflicts });
    },

    GetCommit(request) {
      const repo = repoOf(request);
      return { commit: commitMessage(repo, oidOf(request.oid, 'oid')) };
    },

    GetXattrs(request) {
      const repo = repoOf(request);
      const xattrs = {};
      for (const [name, value] of repo.xattrs.get(xattrPath(request)) ?? []) xattrs[name] = b64(value);
      return { xattrs };
    },

    SetXattrs(request) {
      const repo = repoOf(request);
      const path = xattrPath(request);
      const entries = request.entries ?? [];
      for (const e of entries) if (!e.name) fail(Status.INVALID_ARGUMENT, 'xattr name must not be empty');
      const attrs = repo.xattrs.get(path) ?? new Map();
      const removed = [];
      for (const e of entries) {
        if (e.value === undefined || e.value === null) {
          if (attrs.delete(e.name)) removed.push(e.name);
        } else {
          attrs.set(e.name, bytesOf(e.value));
        }
      }
      if (attrs.size === 0) repo.xattrs.delete(path);
      else repo.xattrs.set(path, attrs);
      return message({ removed });
    },

    ResolveRef(request) {
      const repo = repoOf(request);
      const name = request.ref_name ?? '';
      const ref = repo.refs.get(name);
      if (ref === undefined) fail(Status.NOT_FOUND, `ref not found: ${name}`);
      return { ref: refMessage(repo, name, ref) };
    },

    ClearXattrs(request) {
      const repo = repoOf(request);
      return message({ cleared: repo.xattrs.delete(xattrPath(request)) });
    },

    ListChanges(request) {
      const repo = repoOf(request);
      const from = oidOf(request.from_oid, 'from_oid');
      let order;
      if (from === ZERO_OID) {
        order = [];
      } else {
        repo.commit(from);
        order = [];
        const seen = new Set([from]);
        const listed = new Set();
        for (let queue = [from]; queue.length > 0;) {
          const oid = queue.shift();
          const owner = repo.commitChange.get(oid);
          if (owner !== undefined && !listed.has(owner)) {
            listed.add(owner);
            order.push(owner);
          }
          for (const p of repo.commit(oid).parents) {
            if (p !== ZERO_OID && !seen.has(p)) {
              seen.add(p);
              queue.push(p);
            }
          }
        }
      }
      const { slice, next } = offsetPage(order, request.page, `changes:${from}`);
      return message({
        changes: slice.map((hex) => changeMessage(repo, repo.changes.get(hex))),
        next_page_token: next,
      });
    },

    CreateChange(request) {
      const repo = repoOf(request);
      const parents = (request.parent_oids ?? []).map((p) => oidOf(p, 'parent_oids'));
      if (parents.length === 0) fail(Status.INVALID_ARGUMENT, 'a change needs a parent commit');
      if (parents.length > 1 && parents.includes(ZERO_OID)) {
        fail(Status.INVALID_ARGUMENT, 'the empty root can only be the sole parent');
      }
      const change = repo.createChange(parents, request.message ?? '');
      return { change: changeMessage(repo, change) };
    },

    MoveBookmark(request) {
      const repo = repoOf(request);
      const name = bookmarkName(request);
      const ref = repo.refs.get(BOOKMARK_PREFIX + name);
      if (ref === undefined) fail(Status.NOT_FOUND, `bookmark not found: ${name}`);
      const expected = u64Of(request.expected_update_seq, 'expected_update_seq') ?? 0;
      if (expected !== ref.updateSeq) {
        fail(Status.ABORTED, `bookmark ${name} is at update_seq ${ref.updateSeq}, expected ${expected}`);
      }
      const target = targetCommit(repo, request);
      return { bookmark: bookmarkMessage(name, repo.setRef(BOOKMARK_PREFIX + name, target, REF_KIND_BOOKMARK)) };
    },

    CreateBookmark(request) {
      const repo = repoOf(request);
      const name = bookmarkName(request);
      if (repo.refs.has(BOOKMARK_PREFIX + name)) fail(Status.ALREADY_EXISTS, `bookmark already exists: ${name}`);
      const target = targetCommit(repo, request);
      return { bookmark: bookmarkMessage(name, repo.setRef(BOOKMARK_PREFIX + name, target, REF_KIND_BOOKMARK)) };
    },

    SnapshotChange(request) {
      const repo = repoOf(request);
      const change = repo.change(changeIdOf(request.change_id, 'change_id'));
      checkOpId(change, request.expected_last_op_id);
      repo.snapshot(change, request.message ?? undefined);
      return message({
        change_id: changeIdMessage(change.id),
        commit_oid: oidMessage(change.commit),
        evolog_id: String(change.evologId),
        compacted_through_op_id: String(change.lastOpId),
      });
    },

    UpdateChangeMetadata(request) {
      const repo = repoOf(request);
      const change = repo.change(changeIdOf(request.change_id, 'change_id'));
      const text = request.message;
      const made = text !== undefined && text !== null && repo.setMessage(change, text);
      return message({
        change_id: changeIdMessage(change.id),
        commit_oid: oidMessage(change.commit),
        unchanged: !made,
      });
    },

    GetBlob(request) {
      const repo = repoOf(request);
      const oid = oidOf(request.oid, 'oid');
      const data = repo.blob(oid);
      const offset = u64Of(request.range?.offset, 'range.offset') ?? 0;
      const length = u64Of(request.range?.length, 'range.length') ?? 0;
      if (offset > data.length) fail(Status.OUT_OF_RANGE, `offset ${offset} is beyond the blob's ${data.length} bytes`);
      const part = data.subarray(offset, length === 0 ? data.length : Math.min(data.length, offset + length));
      const size = Math.max(1, opts.blobChunkSize);
      const chunks = [];
      for (let at = 0; at < part.length; at += size) {
        chunks.push(message({ data: b64(part.subarray(at, at + size)) }));
      }
      if (chunks.length === 0) chunks.push({});
      chunks[chunks.length - 1].eof = true;
      return chunks;
    },

    ApplyOps(request) {
      const repo = repoOf(request);
      const change = repo.change(changeIdOf(request.change_id, 'change_id'));
      checkOpId(change, request.expected_last_op_id);
      const ops = (request.ops ?? []).map(decodeOp);
      const files = new Map(change.files);
      applyOps(files, ops, repo);
      const previous = change.lastOpId;
      change.files = files;
      change.lastOpId += ops.length;
      if (ops.length > 0) change.updatedAt = now();
      return message({
        change_id: changeIdMessage(change.id),
        previous_last_op_id: String(previous),
        last_op_id: String(change.lastOpId),
        applied_ops_count: ops.length,
      });
    },

    ListRefs(request) {
      const repo = repoOf(request);
      const prefix = request.prefix ?? '';
      const listing = `refs:${prefix}`;
      const after = tokenPosition(request.page, listing);
      if (after !== undefined && typeof after !== 'string') fail(Status.INVALID_ARGUMENT, 'invalid page token');
      // Keyed by the last name handed out, so refs made between pages
      // neither repeat nor shift an item out of the listing.
      const names = [...repo.refs.keys()]
        .filter((n) => n.startsWith(prefix) && (after === undefined || n > after))
        .sort();
      const slice = names.slice(0, pageSizeOf(request.page, opts));
      const more = slice.length < names.length;
      return message({
        refs: slice.map((n) => refMessage(repo, n, repo.refs.get(n))),
        next_page_token: more ? makeToken(listing, slice[slice.length - 1]) : undefined,
      });
    },

    ListTree(request) {
      const repo = repoOf(request);
      const oid = oidOf(request.tree_oid, 'tree_oid');
      const { entries } = repo.tree(oid);
      const { slice, next } = offsetPage(entries, request.page, `tree:${oid}`);
      return message({ entries: slice.map((e) => treeEntryMessage(repo, e)), next_page_token: next });
    },
  };

  // ---- helpers for tests and fixtures

  function repo(id) {
    const r = repos.get(id);
    if (r === undefined) throw new Error(`no repository ${id}`);
    return r;
  }

  // The files of a revision of `repoId`: a change id (32 hex digits or the
  // reverse-hex text; its working tree), a commit id (40 hex digits) or a
  // bookmark name. Returns { path: { mode, oid, content: Buffer } }.
  function snapshotOf(repoId, rev) {
    const r = repo(repoId);
    let files;
    const change = r.changes.get(rev) ?? [...r.changes.values()].find((c) => toReverseHex(c.id) === rev);
    if (change !== undefined) files = change.files;
    else if (r.objects.get(rev)?.type === 'commit') files = readTree(r.commit(rev).tree, r);
    else if (r.refs.has(BOOKMARK_PREFIX + rev)) files = readTree(r.commit(r.refs.get(BOOKMARK_PREFIX + rev).target).tree, r);
    else throw new Error(`no revision ${rev} in ${repoId}`);
    const out = {};
    for (const [path, e] of [...files].sort(([a], [b]) => (a < b ? -1 : 1))) {
      out[path] = { mode: e.mode, oid: e.oid, content: r.blob(e.oid) };
    }
    return out;
  }

  // Points `name` (a full ref name) at `commitHex`; makes or bumps the ref.
  function setRef(repoId, name, commitHex) {
    const r = repo(repoId);
    r.commit(commitHex);
    const kind = name.startsWith(BOOKMARK_PREFIX) ? REF_KIND_BOOKMARK : REF_KIND_UNSPECIFIED;
    return r.setRef(name, commitHex, kind);
  }

  // Marks a change conflicted with `conflicts` ([{ path, adds, removes }],
  // the terms as Buffers) and snapshots it, pending edits included; returns
  // the new commit's id.
  function setConflicts(repoId, changeHex, conflicts) {
    const r = repo(repoId);
    const change = r.change(Buffer.from(changeHex, 'hex'));
    change.conflicted = conflicts.length > 0;
    change.conflicts = conflicts.map((c) => ({
      path: c.path, adds: c.adds.map((d) => r.putBlob(d)), removes: c.removes.map((d) => r.putBlob(d)),
    }));
    r.snapshot(change, undefined);
    return change.commit;
  }

  const model = {
    ...handlers,
    handlers,
    options: opts,
    addRepo,
    repo,
    // Every repository, in creation order.
    repos: () => [...repos.values()],
    snapshotOf,
    setRef,
    setConflicts,
    reset() { repos.clear(); },
  };
  model.loadFixture = (description) => loadFixture(model, description);
  return model;
}
