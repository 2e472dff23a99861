// Request decoding and reply building for the fake VCS service, in the object
// shapes that @grpc/proto-loader gives and takes with keepCase, longs: String,
// bytes: String (base64), defaults: false and oneofs: true. Replies leave out
// fields at their default value (0, false, empty), as a protobuf writer would.
// Decoders also take Buffers and numbers, so handlers can be called directly.
import { MODE_DIRECTORY, MODE_SYMLINK, ZERO_OID } from './vcs-objects.mjs';
import { Status, fail } from './vcs-status.mjs';

export function bytesOf(value) {
  if (value === undefined || value === null) return Buffer.alloc(0);
  if (typeof value === 'string') return Buffer.from(value, 'base64');
  return Buffer.from(value);
}

export const b64 = (buffer) => Buffer.from(buffer).toString('base64');

function idOf(message, length, field) {
  const bytes = bytesOf(message?.value);
  if (bytes.length === 0) return Buffer.alloc(length);
  if (bytes.length !== length) {
    fail(Status.INVALID_ARGUMENT, `${field} must be ${length} bytes, got ${bytes.length}`);
  }
  return bytes;
}

// An `Oid` message as 40 hex digits; an absent one is the all-zero id.
export const oidOf = (message, field) => idOf(message, 20, field).toString('hex');

// A `ChangeId` message as a 16-byte Buffer.
export const changeIdOf = (message, field) => idOf(message, 16, field);

// A 64-bit unsigned field as a Number; `undefined` when absent.
export function u64Of(value, field) {
  if (value === undefined || value === null) return undefined;
  let n;
  try {
    n = BigInt(typeof value === 'object' ? value.toString() : value);
  } catch {
    fail(Status.INVALID_ARGUMENT, `${field} is not a number`);
  }
  if (n < 0n || n > BigInt(Number.MAX_SAFE_INTEGER)) fail(Status.INVALID_ARGUMENT, `${field} is out of range`);
  return Number(n);
}

const OP_KINDS = ['create_file', 'delete_path', 'move_path', 'set_mode', 'set_symlink', 'modify_file'];

function contentOf(body) {
  if (body.blob_oid !== undefined && body.blob_oid !== null) return { blob: oidOf(body.blob_oid, 'blob_oid') };
  if (body.inline_content !== undefined && body.inline_content !== null) return { data: bytesOf(body.inline_content) };
  return {};
}

// One wire `Op` as the work tree's op: { type, path, ... }; an op with no
// variant gets type undefined, which the work tree refuses.
export function decodeOp(op) {
  const type = op?.op ?? OP_KINDS.find((k) => op?.[k] !== undefined && op[k] !== null);
  const body = type === undefined ? {} : op[type];
  switch (type) {
    case 'create_file': return { type, path: body.path ?? '', mode: body.mode ?? 0, ...contentOf(body) };
    case 'modify_file': return { type, path: body.path ?? '', ...contentOf(body) };
    case 'delete_path': return { type, path: body.path ?? '', recursive: Boolean(body.recursive) };
    case 'move_path': return { type, from: body.from_path ?? '', to: body.to_path ?? '' };
    case 'set_mode': return { type, path: body.path ?? '', mode: body.mode ?? 0 };
    case 'set_symlink': return { type, path: body.path ?? '', target: body.target ?? '' };
    default: return { type: undefined };
  }
}

// Copies the entries of `fields` whose value is not a default into a message.
export function message(fields) {
  const out = {};
  for (const [key, value] of Object.entries(fields)) {
    if (value === undefined || value === null || value === false || value === 0 || value === '0' || value === '') continue;
    if (Array.isArray(value) && value.length === 0) continue;
    out[key] = value;
  }
  return out;
}

export const oidMessage = (hex) => (hex === undefined ? undefined : message({ value: hex === ZERO_OID ? undefined : b64(Buffer.from(hex, 'hex')) }));
export const changeIdMessage = (bytes) => message({ value: bytes.every((b) => b === 0) ? undefined : b64(bytes) });
export const timestampMessage = (t) => message({ seconds: String(t.seconds), nanos: t.nanos });

// Kind numbers of a `TreeEntry`: 1 file, 2 directory, 4 symbolic link.
export function treeKind(mode) {
  if (mode === MODE_DIRECTORY) return 2;
  if (mode === MODE_SYMLINK) return 4;
  return 1;
}

// Pagination: tokens name the listing they belong to and the position after
// the last item handed out, so a token from another listing is refused.
export function pageSizeOf(page, options) {
  const asked = Number(page?.page_size ?? 0);
  if (!asked) return options.pageSize;
  return Math.min(asked, options.maxPageSize);
}

export function makeToken(listing, position) {
  return b64(Buffer.from(JSON.stringify([listing, position]), 'utf8'));
}

// The position stored in `page.page_token`, or `undefined` on the first page.
export function tokenPosition(page, listing) {
  const raw = bytesOf(page?.page_token);
  if (raw.length === 0) return undefined;
  let parsed;
  try {
    parsed = JSON.parse(raw.toString('utf8'));
  } catch {
    parsed = null;
  }
  if (!Array.isArray(parsed) || parsed.length !== 2 || parsed[0] !== listing) {
    fail(Status.INVALID_ARGUMENT, 'invalid page token');
  }
  return parsed[1];
}
