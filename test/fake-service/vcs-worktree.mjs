// The working tree of one change in the fake VCS service: a flat Map from
// repository-relative path to { mode, oid } for files and symbolic links.
// Directories are implied by the paths below them, as in a git tree, so an
// emptied directory disappears. Also the conversions between such a map and
// stored tree objects. Pure functions over the map and a blob store; the
// caller owns the map and passes a copy when a failure must leave it intact.
import {
  MODE_DIRECTORY, MODE_EXECUTABLE, MODE_FILE, MODE_SYMLINK, hashTree, isValidPath, parentOf,
} from './vcs-objects.mjs';
import { Status, fail } from './vcs-status.mjs';

const FILE_MODES = new Set([MODE_FILE, MODE_EXECUTABLE]);

export function isDirectory(files, path) {
  const prefix = `${path}/`;
  for (const key of files.keys()) if (key.startsWith(prefix)) return true;
  return false;
}

// The nearest proper ancestor of `path` that is a file or link, or null.
function fileAncestor(files, path) {
  for (let p = parentOf(path); p !== ''; p = parentOf(p)) {
    if (files.has(p)) return p;
  }
  return null;
}

// Ops carry their position so that a refusal names the offending op.
function refuse(index, code, text) {
  fail(code, `op ${index}: ${text}`);
}

function checkPath(index, path) {
  if (!isValidPath(path)) refuse(index, Status.INVALID_ARGUMENT, `invalid path: ${JSON.stringify(path ?? '')}`);
}

// A new entry may go to `path` when its parents are directories (or absent)
// and `path` itself is not a directory.
function checkPlaceable(index, files, path) {
  const blocker = fileAncestor(files, path);
  if (blocker !== null) refuse(index, Status.FAILED_PRECONDITION, `not a directory: ${blocker}`);
  if (isDirectory(files, path)) refuse(index, Status.FAILED_PRECONDITION, `is a directory: ${path}`);
}

function contentOid(index, op, store) {
  if (op.blob !== undefined) {
    if (!store.hasBlob(op.blob)) refuse(index, Status.NOT_FOUND, `blob not found: ${op.blob}`);
    return op.blob;
  }
  return store.putBlob(op.data ?? Buffer.alloc(0));
}

function existingFile(index, files, path) {
  const entry = files.get(path);
  if (entry !== undefined) return entry;
  if (isDirectory(files, path)) refuse(index, Status.FAILED_PRECONDITION, `is a directory: ${path}`);
  return refuse(index, Status.NOT_FOUND, `path not found: ${path}`);
}

const apply = {
  create_file(index, files, op, store) {
    checkPath(index, op.path);
    const mode = op.mode || MODE_FILE;
    if (!FILE_MODES.has(mode) && mode !== MODE_SYMLINK) refuse(index, Status.INVALID_ARGUMENT, `invalid mode: ${mode}`);
    if (files.has(op.path)) refuse(index, Status.ALREADY_EXISTS, `path already exists: ${op.path}`);
    checkPlaceable(index, files, op.path);
    files.set(op.path, { mode, oid: contentOid(index, op, store) });
  },

  modify_file(index, files, op, store) {
    checkPath(index, op.path);
    const entry = existingFile(index, files, op.path);
    if (!FILE_MODES.has(entry.mode)) refuse(index, Status.FAILED_PRECONDITION, `not a regular file: ${op.path}`);
    files.set(op.path, { mode: entry.mode, oid: contentOid(index, op, store) });
  },

  delete_path(index, files, op) {
    checkPath(index, op.path);
    if (files.delete(op.path)) return;
    if (!isDirectory(files, op.path)) refuse(index, Status.NOT_FOUND, `path not found: ${op.path}`);
    // A directory always holds something; dropping it without `recursive`
    // would lose that content silently.
    if (!op.recursive) refuse(index, Status.FAILED_PRECONDITION, `directory not empty: ${op.path}`);
    const prefix = `${op.path}/`;
    for (const key of [...files.keys()]) if (key.startsWith(prefix)) files.delete(key);
  },

  move_path(index, files, op) {
    checkPath(index, op.from);
    checkPath(index, op.to);
    if (op.from === op.to) {
      if (!files.has(op.from) && !isDirectory(files, op.from)) refuse(index, Status.NOT_FOUND, `path not found: ${op.from}`);
      return;
    }
    const blocker = fileAncestor(files, op.to);
    if (blocker !== null) refuse(index, Status.FAILED_PRECONDITION, `not a directory: ${blocker}`);
    const entry = files.get(op.from);
    if (entry !== undefined) {
      // A file or link replaces a file or link at the destination.
      if (isDirectory(files, op.to)) refuse(index, Status.FAILED_PRECONDITION, `is a directory: ${op.to}`);
      files.delete(op.from);
      files.set(op.to, entry);
      return;
    }
    if (!isDirectory(files, op.from)) refuse(index, Status.NOT_FOUND, `path not found: ${op.from}`);
    if (op.to.startsWith(`${op.from}/`)) refuse(index, Status.INVALID_ARGUMENT, `cannot move ${op.from} into itself`);
    if (files.has(op.to)) refuse(index, Status.FAILED_PRECONDITION, `not a directory: ${op.to}`);
    if (isDirectory(files, op.to)) refuse(index, Status.FAILED_PRECONDITION, `directory not empty: ${op.to}`);
    const prefix = `${op.from}/`;
    for (const [key, value] of [...files]) {
      if (!key.startsWith(prefix)) continue;
      files.delete(key);
      files.set(`${op.to}/${key.slice(prefix.length)}`, value);
    }
  },

  set_mode(index, files, op) {
    checkPath(index, op.path);
    if (!FILE_MODES.has(op.mode)) refuse(index, Status.INVALID_ARGUMENT, `invalid mode: ${op.mode}`);
    const entry = existingFile(index, files, op.path);
    if (!FILE_MODES.has(entry.mode)) refuse(index, Status.FAILED_PRECONDITION, `not a regular file: ${op.path}`);
    files.set(op.path, { mode: op.mode, oid: entry.oid });
  },

  set_symlink(index, files, op, store) {
    checkPath(index, op.path);
    if (!op.target) refuse(index, Status.INVALID_ARGUMENT, `empty symlink target: ${op.path}`);
    checkPlaceable(index, files, op.path);
    files.set(op.path, { mode: MODE_SYMLINK, oid: store.putBlob(Buffer.from(op.target, 'utf8')) });
  },
};

// Applies `ops` (decoded, see the model) to `files` in order. Throws the
// status of the first op that cannot be applied; `files` is then partly
// edited, so callers apply to a copy.
export function applyOps(files, ops, store) {
  ops.forEach((op, index) => {
    const handler = apply[op.type];
    if (handler === undefined) refuse(index, Status.INVALID_ARGUMENT, 'empty operation');
    handler(index, files, op, store);
  });
}

// Stores the tree objects of `files` (via store.putTree) and returns the
// root tree's id.
export function writeTree(files, store) {
  const root = new Map();
  for (const [path, entry] of files) {
    const parts = path.split('/');
    let dir = root;
    for (const part of parts.slice(0, -1)) {
      if (!dir.has(part)) dir.set(part, new Map());
      dir = dir.get(part);
    }
    dir.set(parts[parts.length - 1], entry);
  }
  const write = (dir) => {
    const entries = [];
    for (const [name, value] of dir) {
      if (value instanceof Map) entries.push({ name, mode: MODE_DIRECTORY, oid: write(value) });
      else entries.push({ name, mode: value.mode, oid: value.oid });
    }
    return store.putTree(hashTree(entries));
  };
  return write(root);
}

// The flat map of the tree `treeOid`, read through store.tree(oid).
export function readTree(treeOid, store) {
  const files = new Map();
  const walk = (oid, prefix) => {
    for (const e of store.tree(oid).entries) {
      const path = prefix + e.name;
      if (e.mode === MODE_DIRECTORY) walk(e.oid, `${path}/`);
      else files.set(path, { mode: e.mode, oid: e.oid });
    }
  };
  walk(treeOid, '');
  return files;
}
