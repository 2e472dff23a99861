// One repository of the fake VCS service: its object store (blobs, trees,
// commits keyed by git-style hex ids), its changes, refs and extended
// attributes, and the state transitions on them (new change, snapshot,
// metadata rewrite). Reply building and request checks live in the model;
// everything here is synchronous and owned by the model that made it.
import {
  ZERO_OID, hashBlob, hashCommit, sha1, toReverseHex,
} from './vcs-objects.mjs';
import { Status, fail } from './vcs-status.mjs';
import { readTree, writeTree } from './vcs-worktree.mjs';

export const BOOKMARK_PREFIX = 'refs/heads/';
export const REF_KIND_UNSPECIFIED = 0;
export const REF_KIND_BOOKMARK = 1;

export class Repo {
  // `now()` gives strictly increasing { seconds, nanos }; `author()` gives the
  // { name, email } written into new commits.
  constructor(id, name, now, author) {
    this.id = id;
    this.name = name;
    this.now = now;
    this.author = author;
    this.objects = new Map();   // hex -> { type: 'blob', data } | { type: 'tree', entries } | { type: 'commit', ... }
    this.changes = new Map();   // 32 hex digits -> change
    this.changeOrder = [];      // change hex ids, oldest first
    this.commitChange = new Map(); // commit hex -> hex id of the change that made it
    this.refs = new Map();      // full ref name -> { target, kind, updateSeq, updatedAt }
    this.xattrs = new Map();    // path -> Map(name -> Buffer)
    this.changeSeq = 0;
    this.emptyTree = writeTree(new Map(), this);
  }

  putBlob(data) {
    const oid = hashBlob(data);
    if (!this.objects.has(oid)) this.objects.set(oid, { type: 'blob', data: Buffer.from(data) });
    return oid;
  }

  hasBlob(oid) {
    return this.objects.get(oid)?.type === 'blob';
  }

  putTree({ oid, entries }) {
    if (!this.objects.has(oid)) this.objects.set(oid, { type: 'tree', entries });
    return oid;
  }

  object(type, oid) {
    const object = this.objects.get(oid);
    if (object?.type !== type) fail(Status.NOT_FOUND, `${type} not found: ${oid}`);
    return object;
  }

  blob(oid) { return this.object('blob', oid).data; }
  tree(oid) { return this.object('tree', oid); }
  commit(oid) { return this.object('commit', oid); }

  change(idBytes) {
    const change = this.changes.get(Buffer.from(idBytes).toString('hex'));
    if (change === undefined) fail(Status.NOT_FOUND, `change not found: ${toReverseHex(idBytes)}`);
    return change;
  }

  // The change that made `commitOid`, if this service made it.
  ownerOf(commitOid) {
    const hex = this.commitChange.get(commitOid);
    return hex === undefined ? undefined : this.changes.get(hex);
  }

  treeOfCommit(oid) {
    return oid === ZERO_OID ? this.emptyTree : this.commit(oid).tree;
  }

  makeCommit(change, tree, message, authorTime, committerTime) {
    const who = this.author();
    const fields = {
      tree, parents: change.parents, author: who, committer: who, authorTime, committerTime, message,
    };
    const oid = hashCommit(fields);
    if (!this.objects.has(oid)) {
      this.objects.set(oid, { type: 'commit', oid, ...fields, hasConflicts: change.conflicted });
    }
    if (!this.commitChange.has(oid)) this.commitChange.set(oid, change.hex);
    return oid;
  }

  // A new change on `parents` (hex ids, the all-zero id for the empty root),
  // its working tree that of the first parent, its commit already made.
  createChange(parents, message) {
    for (const p of parents) if (p !== ZERO_OID) this.commit(p);
    this.changeSeq += 1;
    const id = sha1(Buffer.from(`${this.id}\0change\0${this.changeSeq}`, 'utf8')).subarray(0, 16);
    const time = this.now();
    const tree = this.treeOfCommit(parents[0]);
    const change = {
      id: Buffer.from(id),
      hex: id.toString('hex'),
      parents: [...parents],
      lastOpId: 0,
      conflicted: false,
      conflicts: [],
      files: readTree(tree, this),
      createdAt: time,
      updatedAt: time,
      evologId: 0,
    };
    this.changes.set(change.hex, change);
    this.changeOrder.push(change.hex);
    change.commit = this.makeCommit(change, tree, message, time, time);
    return change;
  }

  // Records the working tree as the change's commit. Without an edit (same
  // tree, message and conflict state) the current commit stays.
  snapshot(change, message) {
    const current = this.commit(change.commit);
    const tree = writeTree(change.files, this);
    const text = message ?? current.message;
    return this.rewrite(change, tree, text);
  }

  // A new commit with the committed tree and `message`; none when unchanged.
  setMessage(change, message) {
    return this.rewrite(change, this.commit(change.commit).tree, message);
  }

  rewrite(change, tree, message) {
    const current = this.commit(change.commit);
    if (tree === current.tree && message === current.message && current.hasConflicts === change.conflicted) {
      return false;
    }
    const time = this.now();
    change.commit = this.makeCommit(change, tree, message, current.authorTime, time);
    change.updatedAt = time;
    change.evologId += 1;
    return true;
  }

  setRef(name, target, kind) {
    const existing = this.refs.get(name);
    const ref = {
      target, kind, updateSeq: (existing?.updateSeq ?? 0) + 1, updatedAt: this.now(),
    };
    this.refs.set(name, ref);
    return ref;
  }
}
