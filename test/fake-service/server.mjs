// Fake VCS service for tests: serves vorn.vcs.VCSService from the project's
// own schema on 127.0.0.1, keeps a log of every request and answers with
// injected faults or replies when a test asks for them. See README.md.
import grpc from '@grpc/grpc-js';
import protoLoader from '@grpc/proto-loader';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createMpSessions } from './mp-sessions.mjs';
import { createRestApi } from './rest-api.mjs';
import { createVcsModel } from './vcs-model.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const protoRoot = path.resolve(here, '../../sdk/proto');

const definition = protoLoader.loadSync('vorn/vcs.proto', {
  includeDirs: [protoRoot],
  keepCase: true,
  longs: String,
  enums: Number,
  bytes: String, // base64 in the log and in injected replies
  defaults: false,
  oneofs: true,
});
const pkg = grpc.loadPackageDefinition(definition);

// A reply given as bytes by a plan's raw mode: sent as it is, unencoded.
class RawBytes {
  constructor(bytes) {
    this.bytes = bytes;
  }
}

// Every method's reply encoder passes raw bytes through unchanged.
const service = {};
for (const [name, def] of Object.entries(pkg.vorn.vcs.VCSService.service)) {
  const encode = def.responseSerialize;
  service[name] = { ...def, responseSerialize: (value) => (value instanceof RawBytes ? value.bytes : encode(value)) };
}

const state = {
  log: [],
  // method -> list of plans, each { remaining, code?, message?, delay_ms?, response?, chunks?, after? }
  plans: new Map(),
  // method -> calls seen so far
  calls: new Map(),
  // How late every unary call is answered (POST /late).
  lateMs: 0,
};

function metadataObject(md) {
  const out = {};
  for (const [key, value] of Object.entries(md.getMap())) {
    out[key] = Buffer.isBuffer(value) ? value.toString('base64') : value;
  }
  return out;
}

const callsOf = (method) => state.calls.get(method) ?? 0;

// The plan for the next call of `method`, consumed by one. A plan with
// `after` (a method name) waits, and the plans behind it with it, until a
// call of that method came after the plan was made; one with `skip` lets
// that many calls by first.
function takePlan(method) {
  state.calls.set(method, callsOf(method) + 1);
  const list = state.plans.get(method);
  if (!list || list.length === 0) return null;
  const plan = list[0];
  if (plan.after !== undefined && callsOf(plan.after) <= plan.since) return null;
  if (plan.skip > 0) {
    plan.skip -= 1;
    return null;
  }
  plan.remaining -= 1;
  if (plan.remaining <= 0) list.shift();
  return plan;
}

// A failure with `code`; `metadata` (key -> text) goes out in the trailers.
function statusError(code, message, metadata) {
  const err = new Error(message ?? '');
  err.code = code;
  err.details = message ?? '';
  if (metadata) {
    err.metadata = new grpc.Metadata();
    for (const [key, value] of Object.entries(metadata)) err.metadata.add(key, value);
  }
  return err;
}

// A plan's wait, which POST /release ends early: a test holds a call with a
// long delay and lets it go once it has seen what happens meanwhile, so the
// window does not depend on the machine's speed.
const held = new Set();
function delay(ms) {
  return new Promise((resolve) => {
    const release = () => {
      clearTimeout(timer);
      held.delete(release);
      resolve();
    };
    const timer = setTimeout(release, ms);
    held.add(release);
  });
}

// ---- Lost replies of one instance: calls whose authorization carries a
// given key are applied by the model and then answered with a failure, as
// when that instance's connection drops after each request went through;
// a `drop` rule loses the request instead, so the model never sees it.
// Other instances (other keys) are answered as usual. See README.md.
const losing = { rules: [] };

// The failure of the first rule of kind `drop` that takes the call, if any.
function lostCall(method, call, drop) {
  const auth = String(call.metadata.get('authorization')[0] ?? '');
  for (const rule of losing.rules) {
    if (rule.drop !== drop) continue;
    if (!auth.includes(rule.key)) continue;
    if (rule.methods && !rule.methods.includes(method)) continue;
    if (rule.skip > 0) {
      rule.skip -= 1;
      continue;
    }
    if (rule.remaining !== undefined) {
      if (rule.remaining <= 0) continue;
      rule.remaining -= 1;
    }
    rule.lost += 1;
    return statusError(rule.code ?? grpc.status.UNAVAILABLE, rule.message ?? 'connection dropped');
  }
  return null;
}

const lostReply = (method, call) => lostCall(method, call, false);
const droppedRequest = (method, call) => lostCall(method, call, true);

function loseControl(method, body) {
  if (method === 'DELETE') {
    const lost = losing.rules.reduce((n, r) => n + r.lost, 0);
    losing.rules = [];
    return { lost };
  }
  if (typeof body?.key !== 'string' || body.key === '') throw new Error('lose: a key is required');
  losing.rules.push({ key: body.key, methods: body.methods, skip: body.skip ?? 0, remaining: body.count, code: body.code, message: body.message, drop: body.drop === true, lost: 0 });
  return {};
}

// Calls without an injected plan are answered by the stateful fake VCS.
const model = createVcsModel();
const unaryHandlers = {};
for (const [name, def] of Object.entries(service)) {
  if (!def.responseStream) unaryHandlers[name] = (request) => model[name](request);
}

// The call's log entry; a planted failure it then gets is added as `fault`.
function record(method, call) {
  const entry = { method, metadata: metadataObject(call.metadata), request: call.request };
  state.log.push(entry);
  return entry;
}

// Fails the call with a planted fault, noting in its log entry which:
// `{ code }` for a refusal, with `lose_reply: true` when the model had
// applied the call first, with `drop: true` when it never saw it.
function failPlanted(call, callback, entry, err, how = {}) {
  entry.fault = { code: err.code, ...how };
  failUnary(call, callback, err);
}

// Failures are sent after (empty) response headers, never as a
// trailers-only response, so that their metadata holds only what the plan
// gave (Node puts a "date" on every response head).
function failUnary(call, callback, err) {
  call.sendMetadata(new grpc.Metadata());
  callback(err);
}

function unary(name) {
  return async (call, callback) => {
    const entry = record(name, call);
    const plan = takePlan(name);
    try {
      if (state.lateMs) await delay(state.lateMs);
      if (plan?.delay_ms) await delay(plan.delay_ms);
      if (plan?.code !== undefined && plan.code !== 0) {
        failPlanted(call, callback, entry, statusError(plan.code, plan.message, plan.metadata));
        return;
      }
      if (plan?.raw !== undefined) {
        callback(null, new RawBytes(Buffer.from(plan.raw, 'base64')));
        return;
      }
      if (plan?.raw_field !== undefined) {
        callback(null, new RawBytes(oneField(plan.raw_field.tag, plan.raw_field.bytes)));
        return;
      }
      if (plan?.no_message) {
        // Status OK without a message: grpc-js sends an error value's code as it is.
        callback({ code: grpc.status.OK, details: '' });
        return;
      }
      if (plan?.response !== undefined) {
        callback(null, plan.response);
        return;
      }
      const dropped = droppedRequest(name, call);
      if (dropped) {
        failPlanted(call, callback, entry, dropped, { drop: true });
        return;
      }
      const answer = await unaryHandlers[name](call.request);
      const lost = lostReply(name, call);
      if (lost) {
        failPlanted(call, callback, entry, lost, { lose_reply: true });
        return;
      }
      if (plan?.lose_reply) {
        // The model has applied the call; its reply is lost on the way back.
        const err = statusError(plan.lose_reply_code ?? grpc.status.UNAVAILABLE, plan.lose_reply_message ?? 'connection dropped');
        failPlanted(call, callback, entry, err, { lose_reply: true });
        return;
      }
      callback(null, answer);
    } catch (err) {
      const lost = plan ? null : lostReply(name, call);
      if (lost) failPlanted(call, callback, entry, lost, { lose_reply: true });
      else failUnary(call, callback, err.code !== undefined ? err : statusError(grpc.status.INTERNAL, String(err)));
    }
  };
}

function failStream(call, err) {
  call.sendMetadata(new grpc.Metadata());
  call.emit('error', err);
}

// ---- hostile service controls
// `endless: { data: <base64>, limit_bytes? }` on a GetBlob plan: after its
// chunks, the chunk `data` (never eof) is written again and again, with
// back-pressure, until the client cancels the call (or `limit_bytes` are
// sent, then the stream stays open). Counted in `endlessBytesSent`.
let endlessBytesSent = 0;

async function writeEndlessly(call, endless) {
  const data = Buffer.from(endless.data ?? 'eA==', 'base64');
  const limit = endless.limit_bytes ?? Infinity;
  let sent = 0;
  while (!call.cancelled && sent < limit) {
    const flushed = call.write({ data, eof: false });
    sent += data.length;
    endlessBytesSent += data.length;
    if (!flushed) await new Promise((resolve) => { call.once('drain', resolve); call.once('cancelled', resolve); });
  }
  while (!call.cancelled) await delay(50);
}

// `trickle: { interval_ms, data? }` on a GetBlob plan: `data` (base64), or
// else the model's answer, one byte per chunk, `interval_ms` apart (a
// stream far slower than any link), the last byte marked eof.
async function writeTrickling(call, trickle) {
  let data;
  if (trickle.data !== undefined) {
    data = Buffer.from(trickle.data, 'base64');
  } else {
    try {
      data = Buffer.concat(model.GetBlob(call.request).map((m) => Buffer.from(m.data ?? '', 'base64')));
    } catch (err) {
      failStream(call, err.code !== undefined ? err : statusError(grpc.status.INTERNAL, String(err)));
      return;
    }
  }
  for (let i = 0; i < data.length; i += 1) {
    if (call.cancelled) return;
    call.write({ data: data.subarray(i, i + 1).toString('base64'), eof: i === data.length - 1 });
    await delay(trickle.interval_ms ?? 1000);
  }
  if (!call.cancelled) call.end();
}
// ---- end of hostile service controls

function getBlob(call) {
  record('GetBlob', call);
  const plan = takePlan('GetBlob');
  (async () => {
    if (plan?.delay_ms) await delay(plan.delay_ms);
    for (const chunk of plan?.chunks ?? []) {
      if (call.cancelled) return;
      call.write(chunk);
    }
    for (const frame of plan?.frames ?? []) {
      if (call.cancelled) return;
      call.write(new RawBytes(Buffer.from(frame, 'base64')));
    }
    // ---- hostile service: a stream that never ends
    if (plan?.endless) {
      await writeEndlessly(call, plan.endless);
      return;
    }
    if (plan?.trickle) {
      await writeTrickling(call, plan.trickle);
      return;
    }
    // A stream that stalls after its first messages.
    if (plan?.hold_ms) await delay(plan.hold_ms);
    if (call.cancelled) return;
    if (plan?.code !== undefined && plan.code !== 0) {
      failStream(call, statusError(plan.code, plan.message, plan.metadata));
      return;
    }
    if (!plan?.chunks && !plan?.frames) {
      let messages;
      try {
        messages = model.GetBlob(call.request);
      } catch (err) {
        failStream(call, err.code !== undefined ? err : statusError(grpc.status.INTERNAL, String(err)));
        return;
      }
      for (const m of messages) {
        if (call.cancelled) return;
        call.write(m);
      }
    }
    call.end();
  })();
}

const impl = {};
for (const [name, def] of Object.entries(service)) {
  impl[name] = def.responseStream ? getBlob : unary(name);
}

// A message of one length-delimited field `tag` holding `bytes` bytes
// ("a"s): a reply of any size that decodes (an unknown field, a page token).
function oneField(tag, bytes) {
  const head = [(tag << 3) | 2];
  for (let n = bytes; ; n = Math.floor(n / 128)) {
    if (n < 0x80) {
      head.push(n);
      break;
    }
    head.push((n & 0x7f) | 0x80);
  }
  return Buffer.concat([Buffer.from(head), Buffer.alloc(bytes, 0x61)]);
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (d) => { body += d; });
    req.on('end', () => resolve(body));
    req.on('error', reject);
  });
}

function reply(res, status, value) {
  const body = JSON.stringify(value);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) });
  res.end(body);
}

const control = http.createServer(async (req, res) => {
  try {
    if (req.method === 'GET' && req.url === '/log') return reply(res, 200, state.log);
    // Hostile service: what the endless streams have sent so far.
    if (req.method === 'GET' && req.url === '/hostile/endless-bytes') return reply(res, 200, { bytes: endlessBytesSent });
    if (req.method === 'POST' && req.url === '/reset') {
      state.log = [];
      state.plans.clear();
      state.lateMs = 0;
      losing.rules = [];
      model.reset();
      api.reset();
      sessions.reset();
      return reply(res, 200, {});
    }
    if (req.url.startsWith('/mp/')) {
      const text = await readBody(req);
      const answer = sessions.control(req.method, req.url.slice('/mp'.length), text === '' ? undefined : JSON.parse(text));
      return reply(res, answer.status, answer.body);
    }
    if (req.method === 'POST' && req.url === '/fixture') {
      return reply(res, 200, model.loadFixture(JSON.parse(await readBody(req))));
    }
    if (req.method === 'POST' && req.url === '/plans/clear') {
      state.plans.clear();
      return reply(res, 200, {});
    }
    if (req.method === 'POST' && req.url === '/plan') {
      const plan = JSON.parse(await readBody(req));
      if (typeof plan.method !== 'string' || !(plan.method in service)) {
        return reply(res, 400, { error: `unknown method ${plan.method}` });
      }
      plan.remaining = plan.count ?? 1;
      if (plan.after !== undefined) plan.since = callsOf(plan.after);
      if (!state.plans.has(plan.method)) state.plans.set(plan.method, []);
      state.plans.get(plan.method).push(plan);
      return reply(res, 200, {});
    }
    // How many planned faults have not hit yet.
    if (req.method === 'GET' && req.url === '/plans') {
      let pending = 0;
      for (const list of state.plans.values()) pending += list.length;
      return reply(res, 200, { pending });
    }
    if (req.method === 'POST' && req.url === '/release') {
      const released = held.size;
      for (const release of [...held]) release();
      return reply(res, 200, { released });
    }
    if (req.url === '/lose' && (req.method === 'POST' || req.method === 'DELETE')) {
      const text = await readBody(req);
      return reply(res, 200, loseControl(req.method, text === '' ? undefined : JSON.parse(text)));
    }
    if (req.url === '/late' && (req.method === 'POST' || req.method === 'DELETE')) {
      const text = req.method === 'POST' ? await readBody(req) : '';
      state.lateMs = text === '' ? 0 : Number(JSON.parse(text).delay_ms ?? 0);
      return reply(res, 200, {});
    }
    if (req.method === 'DELETE' && req.url === '/plan') {
      state.plans.clear();
      return reply(res, 200, {});
    }
    reply(res, 404, { error: 'no such control endpoint' });
  } catch (err) {
    reply(res, 400, { error: String(err) });
  }
});

const server = new grpc.Server();
server.addService(service, impl);

const grpcPort = await new Promise((resolve, reject) => {
  server.bindAsync('127.0.0.1:0', grpc.ServerCredentials.createInsecure(), (err, port) =>
    err ? reject(err) : resolve(port));
});
const controlPort = await new Promise((resolve) => {
  control.listen(0, '127.0.0.1', () => resolve(control.address().port));
});

// The REST API over the same model; its own control surface is under
// "/control" on its port (see rest-api.mjs). Multiplayer sessions are
// WebSocket connections on the same port (mp-sessions.mjs), so the session
// URIs it grants name that port.
const sessions = createMpSessions({ model });
let api;
const rest = http.createServer(async (req, res) => {
  if (!req.url.startsWith('/control/')) {
    api(req, res);
    return;
  }
  let answer;
  try {
    const url = new URL(req.url, 'http://fake.invalid');
    const text = (await readBody(req)) || (url.searchParams.get('json') ?? '');
    answer = api.control(req.method, url.pathname.slice('/control'.length), text === '' ? undefined : JSON.parse(text));
  } catch (err) {
    answer = { status: 400, body: { error: String(err) } };
  }
  reply(res, answer.status, answer.body);
});
rest.on('upgrade', (req, socket, head) => sessions.upgrade(req, socket, head));
const restArg = process.argv.indexOf('--rest-port');
const restPort = await new Promise((resolve, reject) => {
  rest.once('error', reject);
  rest.listen(restArg > 0 ? Number(process.argv[restArg + 1]) : 0, '127.0.0.1', () => resolve(rest.address().port));
});
api = createRestApi({ model, sessionBase: `ws://127.0.0.1:${restPort}/mp`, onSession: sessions.grant });

process.stdout.write(`${JSON.stringify({ grpc_port: grpcPort, control_port: controlPort, rest_port: restPort })}\n`);

// The parent closing our stdin (or dying) ends the service.
function stop() {
  sessions.reset();
  control.close();
  rest.close();
  rest.closeAllConnections();
  server.forceShutdown();
  process.exit(0);
}
process.stdin.on('end', stop);
process.stdin.on('error', stop);
process.stdin.resume();
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
