// Content-addressed objects of the fake VCS service: blobs, trees and commits
// hashed exactly as git hashes them (SHA-1 over "<type> <len>\0<body>"), so a
// test can compute the id it expects with git itself. Also the text forms of
// identifiers (hex for object ids, reverse hex for change ids) and the path
// rules of a repository. Pure functions, no state.
import crypto from 'node:crypto';

export const MODE_FILE = 100644;
export const MODE_EXECUTABLE = 100755;
export const MODE_SYMLINK = 120000;
export const MODE_DIRECTORY = 40000;

export const ZERO_OID = '0'.repeat(40);

export function sha1(buffer) {
  return crypto.createHash('sha1').update(buffer).digest();
}

function hashObject(type, body) {
  const header = Buffer.from(`${type} ${body.length}\0`, 'latin1');
  return sha1(Buffer.concat([header, body])).toString('hex');
}

// `data` is a Buffer; returns the 40-digit hex id.
export function hashBlob(data) {
  return hashObject('blob', data);
}

// Git orders tree entries by name bytes, a directory's name compared as if it
// ended in "/".
function sortKey(entry) {
  const name = Buffer.from(entry.name, 'utf8');
  return entry.mode === MODE_DIRECTORY ? Buffer.concat([name, Buffer.from('/')]) : name;
}

export function sortTreeEntries(entries) {
  return [...entries].sort((a, b) => Buffer.compare(sortKey(a), sortKey(b)));
}

// `entries`: [{ name, mode (decimal number as git writes it), oid (hex) }].
// Returns { oid, entries } with the entries in git order.
export function hashTree(entries) {
  const sorted = sortTreeEntries(entries);
  const parts = [];
  for (const e of sorted) {
    parts.push(Buffer.from(`${e.mode} ${e.name}\0`, 'utf8'), Buffer.from(e.oid, 'hex'));
  }
  return { oid: hashObject('tree', Buffer.concat(parts)), entries: sorted };
}

function signature(who, time) {
  return `${who.name} <${who.email}> ${time.seconds} +0000`;
}

// The commit text git would store: the all-zero parent (the empty root) is
// not written, so a change made on the empty root is a root commit.
export function commitText({ tree, parents, author, committer, authorTime, committerTime, message }) {
  let text = `tree ${tree}\n`;
  for (const p of parents) if (p !== ZERO_OID) text += `parent ${p}\n`;
  text += `author ${signature(author, authorTime)}\n`;
  text += `committer ${signature(committer, committerTime)}\n`;
  return `${text}\n${message}`;
}

export function hashCommit(fields) {
  return hashObject('commit', Buffer.from(commitText(fields), 'utf8'));
}

const REVERSE_HEX = 'zyxwvutsrqponmlk';

export function toReverseHex(bytes) {
  let out = '';
  for (const b of bytes) out += REVERSE_HEX[b >> 4] + REVERSE_HEX[b & 15];
  return out;
}

// Returns a 16-byte Buffer, or null when `text` is not 32 letters 'k'..'z'.
export function fromReverseHex(text) {
  if (typeof text !== 'string' || !/^[k-z]{32}$/.test(text)) return null;
  const out = Buffer.alloc(16);
  for (let i = 0; i < 16; i += 1) {
    out[i] = (REVERSE_HEX.indexOf(text[2 * i]) << 4) | REVERSE_HEX.indexOf(text[2 * i + 1]);
  }
  return out;
}

// A repository-relative path: non-empty components separated by single
// slashes, none of them "." or "..", no NUL.
export function isValidPath(path) {
  if (typeof path !== 'string' || path === '' || path.includes('\0')) return false;
  return path.split('/').every((c) => c !== '' && c !== '.' && c !== '..');
}

export function parentOf(path) {
  const i = path.lastIndexOf('/');
  return i < 0 ? '' : path.slice(0, i);
}
