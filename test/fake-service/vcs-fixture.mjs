// Seeds a repository of the fake VCS service from a small description, or
// from a directory on disk, through the model's own service methods (so a
// fixture is built exactly as a client would build it). Description:
//
//   { repo: "acme/site", id: "r1",            // id defaults to repo
//     message: "initial",                     // message of the first commit
//     files: { "a.txt": "text", "b.bin": { base64: "..." },
//              "run.sh": { text: "...", executable: true },
//              "link": { symlink: "a.txt" } },
//     bookmarks: { main: "@" },               // default { main: "@" }
//     refs: { "refs/tags/v1": "@" },
//     xattrs: { "a.txt": { "user.k": "v" | { base64 } } },
//     changes: { wip: { from: "main", message, files, remove: [paths],
//                       snapshot: true, conflicts: [{ path, adds, removes }] } } }
//
// A revision in `bookmarks`, `refs` and `from` is "@" (the first commit),
// "root" (the empty root, `from` only), a change's name, a bookmark's name or
// a 40-digit commit id. A directory holds the files themselves, or a
// fixture.json with the rest of the description beside a files/ folder.
import fs from 'node:fs';
import path from 'node:path';
import {
  MODE_EXECUTABLE, MODE_FILE, MODE_SYMLINK, ZERO_OID, toReverseHex,
} from './vcs-objects.mjs';

const oid = (hex) => ({ value: Buffer.from(hex, 'hex').toString('base64') });
const hexOf = (message) => Buffer.from(message?.value ?? '', 'base64').toString('hex').padEnd(40, '0');

function contentOf(item) {
  if (typeof item === 'string') return Buffer.from(item, 'utf8');
  if (item.base64 !== undefined) return Buffer.from(item.base64, 'base64');
  return Buffer.from(item.text ?? '', 'utf8');
}

function fileOf(item) {
  if (typeof item === 'object' && item.symlink !== undefined) return { symlink: item.symlink };
  const mode = item.mode ?? (item.executable ? MODE_EXECUTABLE : MODE_FILE);
  return { mode, data: contentOf(item) };
}

function walkFiles(root, prefix, out) {
  for (const name of fs.readdirSync(root).sort()) {
    const full = path.join(root, name);
    const rel = prefix + name;
    const stat = fs.lstatSync(full);
    if (stat.isSymbolicLink()) out[rel] = { symlink: fs.readlinkSync(full) };
    else if (stat.isDirectory()) walkFiles(full, `${rel}/`, out);
    else out[rel] = { base64: fs.readFileSync(full).toString('base64'), executable: (stat.mode & 0o111) !== 0 };
  }
  return out;
}

// The description of a fixture directory (or of a .json file).
export function readFixtureDir(where) {
  if (where.endsWith('.json')) return JSON.parse(fs.readFileSync(where, 'utf8'));
  const jsonPath = path.join(where, 'fixture.json');
  if (!fs.existsSync(jsonPath)) return { repo: path.basename(where), files: walkFiles(where, '', {}) };
  const description = JSON.parse(fs.readFileSync(jsonPath, 'utf8'));
  const filesDir = path.join(where, 'files');
  const disk = fs.existsSync(filesDir) ? walkFiles(filesDir, '', {}) : {};
  return { repo: path.basename(where), ...description, files: { ...disk, ...(description.files ?? {}) } };
}

// Returns { repoId, initialChange, commits: { "@": hex },
//           changes: { name: { id: hex, reverseHex, commit: hex } } }.
export function loadFixture(model, description) {
  const desc = typeof description === 'string' ? readFixtureDir(description) : description;
  const repoId = desc.id ?? desc.repo;
  model.addRepo({ id: repoId, name: desc.repo ?? repoId });
  const call = (method, request) => model[method]({ repo_id: repoId, ...request });
  const info = { repoId, commits: {}, changes: {} };

  const newChange = (parent, message) => call('CreateChange', { parent_oids: [oid(parent)], message }).change;

  const edit = (change, files = {}, remove = []) => {
    const current = model.snapshotOf(repoId, Buffer.from(change.id.value, 'base64').toString('hex'));
    const ops = [];
    for (const [p, item] of Object.entries(files)) {
      const file = fileOf(item);
      const old = current[p];
      if (file.symlink !== undefined) {
        ops.push({ set_symlink: { path: p, target: file.symlink } });
      } else if (old === undefined || old.mode === MODE_SYMLINK) {
        if (old !== undefined) ops.push({ delete_path: { path: p } });
        ops.push({ create_file: { path: p, mode: file.mode, inline_content: file.data } });
      } else {
        ops.push({ modify_file: { path: p, inline_content: file.data } });
        if (old.mode !== file.mode) ops.push({ set_mode: { path: p, mode: file.mode } });
      }
    }
    for (const p of remove) ops.push({ delete_path: { path: p, recursive: true } });
    if (ops.length > 0) call('ApplyOps', { change_id: change.id, ops });
  };
  const snapshot = (change) => hexOf(call('SnapshotChange', { change_id: change.id }).commit_oid);

  const first = newChange(ZERO_OID, desc.message ?? 'initial');
  edit(first, desc.files);
  info.commits['@'] = snapshot(first);
  info.initialChange = Buffer.from(first.id.value, 'base64').toString('hex');

  const bookmarks = desc.bookmarks ?? { main: '@' };
  const resolve = (item, seen = new Set()) => {
    if (item === '@') return info.commits['@'];
    if (item === 'root') return ZERO_OID;
    if (info.changes[item] !== undefined) return info.changes[item].commit;
    if (bookmarks[item] !== undefined && !seen.has(item)) return resolve(bookmarks[item], seen.add(item));
    if (/^[0-9a-f]{40}$/.test(item)) return item;
    throw new Error(`fixture ${repoId}: unknown revision ${item}`);
  };

  for (const [name, item] of Object.entries(desc.changes ?? {})) {
    const change = newChange(resolve(item.from ?? '@'), item.message ?? '');
    const id = Buffer.from(change.id.value, 'base64').toString('hex');
    edit(change, item.files, item.remove);
    let commit = item.snapshot === false ? hexOf(change.current_commit_oid) : snapshot(change);
    if (item.conflicts?.length) {
      commit = model.setConflicts(repoId, id, item.conflicts.map((c) => ({
        path: c.path, adds: (c.adds ?? []).map(contentOf), removes: (c.removes ?? []).map(contentOf),
      })));
    }
    info.changes[name] = { id, reverseHex: toReverseHex(Buffer.from(id, 'hex')), commit };
  }

  for (const [name, item] of Object.entries(bookmarks)) {
    call('CreateBookmark', { bookmark_name: name, target_oid: oid(resolve(item)) });
  }
  for (const [name, item] of Object.entries(desc.refs ?? {})) model.setRef(repoId, name, resolve(item));
  for (const [p, attrs] of Object.entries(desc.xattrs ?? {})) {
    const entries = Object.entries(attrs).map(([name, v]) => ({ name, value: contentOf(v) }));
    call('SetXattrs', { path: p, entries });
  }
  return info;
}
