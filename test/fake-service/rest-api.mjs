// The fake REST API, as a module: repository lookup, the paginated repository
// listing and the multiplayer session request under "/v1", answered from the
// repositories of a fake VCS model (vcs-model.mjs), with a request log and
// fault injection per route. Single-threaded like the model it reads.
//
//   const api = createRestApi({ model, log, sessionBase });
//   http.createServer(api).listen(0, '127.0.0.1');
//
// Options:
//   model        the fake VCS model (required); its repositories are the API's.
//                A repository named "org/name" belongs to org "org"; a name
//                without "/" belongs to the org `defaultOrg` (default "acme").
//   log          optional array that receives one entry per API request
//                (default: a new array); `api.log` is that array.
//   sessionBase  the WebSocket address that session URIs start with
//                (default "ws://127.0.0.1:1/mp", which points nowhere).
//   onSession    optional (repo, changeText, token) => void, told of every
//                session granted (the session server checks tokens with it).
//
// `api(req, res)` is the Node `http` request handler. Routes:
//   GET  /v1/{org}/repos?cursor=&limit=          one page, by name; limit 1..100 (default 20)
//   GET  /v1/{org}/{repo}                         one repository
//   POST /v1/{org}/{repo}/changes/{change_id}/mp  a session: { session_uri, token }
// Errors answer with the API's error body {"error":{"code","message"}}:
// 400 bad_request (limit, cursor, malformed path), 404 not_found (route,
// repository, change).
//
// Log entries: { route, method, path, headers, remote_port } with `path` the
// request target as received (path and query), `headers` as Node gives them
// (lower-case names) and `remote_port` the client's port (one per
// connection); `route` is "get_repo", "list_repos", "create_mp_session" or
// null.
//
// Control (also reachable over HTTP through `api.control`, see below):
//   api.fault({ route, count = 1, status, body, delay_ms, refuse, trickle_ms })
//       queues a fault for the next `count` requests of `route`; faults of one
//       route are used in order. Each faulted request is logged, then waits
//       `delay_ms`, then: `refuse` closes the connection without an answer;
//       `status` answers with it and `body` (an object is sent as JSON, a text
//       as it is, nothing as an empty body); without either it is answered
//       normally. With `trickle_ms` that answer's body goes out one byte
//       every `trickle_ms` (its headers at once).
//   api.reset()      clears the log and every pending fault.
//   api.control(method, path, body) -> { status, body }: the same over HTTP
//       verbs: GET /log, POST /reset, POST /fault (body: the fault),
//       POST /fixture (body: a fixture description for model.loadFixture;
//       answers its result).
import crypto from 'node:crypto';
import { toReverseHex } from './vcs-objects.mjs';
import { BOOKMARK_PREFIX } from './vcs-repo.mjs';

export const ROUTES = Object.freeze(['get_repo', 'list_repos', 'create_mp_session']);
const DEFAULT_LIMIT = 20;
const MAX_LIMIT = 100;

class ApiError extends Error {
  constructor(status, code, message) {
    super(message);
    this.status = status;
    this.code = code;
  }
}

const errorBody = (code, message) => ({ error: { code, message } });
const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function send(res, status, body, trickleMs = 0) {
  const text = body === undefined ? '' : typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
  if (!trickleMs) {
    res.end(text);
    return;
  }
  const bytes = Buffer.from(text);
  let at = 0;
  const timer = setInterval(() => {
    if (res.destroyed || at >= bytes.length) {
      clearInterval(timer);
      res.end();
      return;
    }
    res.write(bytes.subarray(at, at + 1));
    at += 1;
  }, trickleMs);
  res.on('close', () => clearInterval(timer));
}

function decodeSegment(segment) {
  try {
    return decodeURIComponent(segment);
  } catch {
    throw new ApiError(400, 'bad_request', `malformed path segment: ${segment}`);
  }
}

// The route of a request: { route, params } or null.
function matchRoute(method, pathname) {
  const parts = pathname.split('/');
  if (parts[0] !== '' || parts[1] !== 'v1') return null;
  const segs = parts.slice(2);
  if (method === 'GET' && segs.length === 2 && segs[1] === 'repos') {
    return { route: 'list_repos', segs };
  }
  if (method === 'GET' && segs.length === 2) return { route: 'get_repo', segs };
  if (method === 'POST' && segs.length === 5 && segs[2] === 'changes' && segs[4] === 'mp') {
    return { route: 'create_mp_session', segs };
  }
  return null;
}

const rfc3339 = (seconds) => new Date(seconds * 1000).toISOString().replace('.000Z', 'Z');

export function createRestApi({
  model, log = [], sessionBase = 'ws://127.0.0.1:1/mp', defaultOrg = 'acme', onSession = () => {},
} = {}) {
  if (model === undefined) throw new TypeError('createRestApi needs a model');
  const faults = new Map(); // route -> [{ remaining, status?, body?, delay_ms?, refuse? }]

  function orgAndName(repo) {
    const i = repo.name.indexOf('/');
    return i < 0 ? { org: defaultOrg, name: repo.name } : { org: repo.name.slice(0, i), name: repo.name.slice(i + 1) };
  }

  function defaultBookmark(repo) {
    const names = [...repo.refs.keys()].filter((n) => n.startsWith(BOOKMARK_PREFIX)).sort();
    if (names.length === 0 || names.includes(`${BOOKMARK_PREFIX}main`)) return 'main';
    return names[0].slice(BOOKMARK_PREFIX.length);
  }

  // The change that made the default bookmark's commit, else the newest one.
  function headChange(repo, bookmark) {
    const ref = repo.refs.get(BOOKMARK_PREFIX + bookmark);
    const owner = ref === undefined ? undefined : repo.ownerOf(ref.target);
    if (owner !== undefined) return owner;
    const newest = repo.changeOrder[repo.changeOrder.length - 1];
    return newest === undefined ? undefined : repo.changes.get(newest);
  }

  function record(repo) {
    const { org, name } = orgAndName(repo);
    const bookmark = defaultBookmark(repo);
    const head = headChange(repo, bookmark);
    const first = repo.changes.get(repo.changeOrder[0]);
    return {
      id: repo.id,
      org,
      name,
      default_bookmark: bookmark,
      head_change_id: head === undefined ? '' : toReverseHex(head.id),
      created_at: rfc3339(first?.createdAt.seconds ?? 0),
      tags: {},
    };
  }

  const reposOf = (org) =>
    model.repos()
      .filter((r) => orgAndName(r).org === org)
      .sort((a, b) => (orgAndName(a).name < orgAndName(b).name ? -1 : 1));

  function findRepo(org, name) {
    const repo = reposOf(org).find((r) => orgAndName(r).name === name);
    if (repo === undefined) throw new ApiError(404, 'not_found', `repository ${org}/${name} not found`);
    return repo;
  }

  function getRepo([org, name]) {
    return record(findRepo(decodeSegment(org), decodeSegment(name)));
  }

  function listPage([org], query) {
    let limit = DEFAULT_LIMIT;
    if (query.has('limit')) {
      const text = query.get('limit');
      limit = /^[0-9]+$/.test(text) ? Number(text) : NaN;
      if (!(limit >= 1 && limit <= MAX_LIMIT)) {
        throw new ApiError(400, 'bad_request', `limit must be between 1 and ${MAX_LIMIT}`);
      }
    }
    let after;
    if (query.has('cursor')) {
      after = Buffer.from(query.get('cursor'), 'base64url').toString('utf8');
      if (query.get('cursor') === '' || Buffer.from(after, 'utf8').toString('base64url') !== query.get('cursor')) {
        throw new ApiError(400, 'bad_request', 'invalid cursor');
      }
    }
    const names = reposOf(decodeSegment(org)).map((r) => [orgAndName(r).name, r]);
    const rest = names.filter(([n]) => after === undefined || n > after);
    const page = rest.slice(0, limit);
    const hasMore = rest.length > page.length;
    const body = { repos: page.map(([, r]) => record(r)), has_more: hasMore };
    if (hasMore) body.next_cursor = Buffer.from(page[page.length - 1][0], 'utf8').toString('base64url');
    return body;
  }

  function createSession([org, name, , changeId]) {
    const repo = findRepo(decodeSegment(org), decodeSegment(name));
    const text = decodeSegment(changeId);
    const change = [...repo.changes.values()].find((c) => toReverseHex(c.id) === text);
    if (change === undefined) throw new ApiError(404, 'not_found', `change ${text} not found`);
    const token = crypto.randomBytes(16).toString('hex');
    onSession(repo, text, token);
    return { session_uri: `${sessionBase}/${encodeURIComponent(repo.id)}/${text}`, token };
  }

  const handlers = { get_repo: getRepo, list_repos: listPage, create_mp_session: createSession };

  function takeFault(route) {
    const list = faults.get(route);
    if (!list || list.length === 0) return null;
    const fault = list[0];
    fault.remaining -= 1;
    if (fault.remaining <= 0) list.shift();
    return fault;
  }

  async function api(req, res) {
    const url = new URL(req.url, 'http://fake.invalid');
    const match = matchRoute(req.method, url.pathname);
    log.push({
      route: match?.route ?? null,
      method: req.method,
      path: req.url,
      headers: { ...req.headers },
      remote_port: req.socket.remotePort,
    });
    req.resume(); // the API takes no request bodies
    try {
      if (match === null) throw new ApiError(404, 'not_found', `no route for ${req.method} ${url.pathname}`);
      const fault = takeFault(match.route);
      if (fault?.delay_ms) await delay(fault.delay_ms);
      if (fault?.refuse) {
        req.socket.destroy();
        return;
      }
      if (fault?.status !== undefined) {
        send(res, fault.status, fault.body, fault.trickle_ms);
        return;
      }
      send(res, 200, handlers[match.route](match.segs, url.searchParams), fault?.trickle_ms);
    } catch (err) {
      if (err instanceof ApiError) send(res, err.status, errorBody(err.code, err.message));
      else send(res, 500, errorBody('internal', String(err)));
    }
  }

  api.log = log;

  api.fault = (fault) => {
    if (!ROUTES.includes(fault?.route)) throw new TypeError(`unknown route ${fault?.route}`);
    const entry = { ...fault, remaining: fault.count ?? 1 };
    if (!faults.has(fault.route)) faults.set(fault.route, []);
    faults.get(fault.route).push(entry);
  };

  api.reset = () => {
    log.length = 0;
    faults.clear();
  };

  api.control = (method, path, body) => {
    try {
      if (method === 'GET' && path === '/log') return { status: 200, body: log };
      if (method === 'POST' && path === '/reset') {
        api.reset();
        return { status: 200, body: {} };
      }
      if (method === 'POST' && path === '/fault') {
        api.fault(body);
        return { status: 200, body: {} };
      }
      if (method === 'POST' && path === '/fixture') return { status: 200, body: model.loadFixture(body) };
      return { status: 404, body: { error: `no control endpoint ${method} ${path}` } };
    } catch (err) {
      return { status: 400, body: { error: String(err.message ?? err) } };
    }
  };

  return api;
}
