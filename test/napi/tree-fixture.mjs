// A small repository for the method tests, the same tree checked out on the
// local disk for comparisons with Node's own file system, and the error
// classes both sides' failures fall into.
import fsp from 'node:fs/promises';
import path from 'node:path';

export const TREE = {
  repo: 'acme/tree',
  files: {
    'README.md': '# tree\n',
    'empty.txt': '',
    'bin/run.sh': { text: '#!/bin/sh\necho run\n', executable: true },
    'data/blob.bin': { base64: 'AAEC/f7/' },
    'data/ff.bin': { base64: '/w==' },
    'docs/guide/intro.md': 'intro\n',
    'docs/readme-link': { symlink: '../README.md' },
    'docs/guide-link': { symlink: 'guide' },
    'dangling': { symlink: 'nowhere/file' },
    'loop-a': { symlink: 'loop-b' },
    'loop-b': { symlink: 'loop-a' },
  },
  xattrs: {
    'README.md': { 'user.owner': 'docs team', org: 'stored-org' },
    'data/ff.bin': { 'user.raw': { base64: '/w==' } },
  },
};

// Writes `description`'s files under `dir` (made fresh).
export async function checkout(description, dir) {
  await fsp.rm(dir, { recursive: true, force: true });
  await fsp.mkdir(dir, { recursive: true });
  for (const [rel, item] of Object.entries(description.files)) {
    const where = path.join(dir, rel);
    await fsp.mkdir(path.dirname(where), { recursive: true });
    if (typeof item === 'string') await fsp.writeFile(where, item);
    else if (item.symlink !== undefined) await fsp.symlink(item.symlink, where);
    else if (item.base64 !== undefined) await fsp.writeFile(where, Buffer.from(item.base64, 'base64'));
    else await fsp.writeFile(where, item.text, { mode: item.executable ? 0o755 : 0o644 });
  }
}

// The class of a failure on either side: Node's error code, or the kind of
// this module's message.
export function errorClass(e) {
  if (e.code === 'ERR_FS_EISDIR') return 'EISDIR';
  if (e.code && e.code.startsWith('E')) return e.code;
  const kinds = [
    [/^path not found: /, 'ENOENT'],
    [/^path is not a directory: /, 'ENOTDIR'],
    [/^path is a directory: /, 'EISDIR'],
    [/^path already exists: /, 'EEXIST'],
    [/^symlink loop resolving /, 'ELOOP'],
    [/^invalid argument: not a symlink$/, 'EINVAL'],
    // A rename of a missing name is refused by the service.
    [/: code: 'Some requested entity was not found', /, 'ENOENT'],
  ];
  for (const [pattern, kind] of kinds) if (pattern.test(e.message)) return kind;
  return `unclassified: ${e.code} ${e.message}`;
}

// What a promise gives: { value } or { error: class }.
export async function outcome(promise) {
  try {
    return { value: await promise };
  } catch (e) {
    return { error: errorClass(e) };
  }
}

// Every name under `dir` (relative, "/"-separated) with what it is: a
// directory, a file's content (base64) or a link's target. `side` offers
// readdir, lstat, readBytes and readlink.
export async function snapshot(side, dir) {
  const out = {};
  const walk = async (rel) => {
    for (const name of await side.readdir(rel)) {
      const child = rel ? `${rel}/${name}` : name;
      const st = await side.lstat(child);
      if (st.isDirectory) {
        out[child] = 'dir';
        await walk(child);
      } else if (st.isSymbolicLink) {
        out[child] = `link -> ${await side.readlink(child)}`;
      } else {
        out[child] = `file ${(await side.readBytes(child)).toString('base64')}`;
      }
    }
  };
  await walk(dir);
  return out;
}
