// Multiplayer sessions of the fake service: one shared document per
// (repository, change), served by the websocket-server package on the REST
// API's port at "/mp/{repository id}/{change id}", the address the REST API's
// session request answers with.
//
//   const sessions = createMpSessions({ model });
//   rest.on('upgrade', (req, socket, head) => sessions.upgrade(req, socket, head));
//   createRestApi({ model, sessionBase: `ws://127.0.0.1:${port}/mp`, onSession: sessions.grant });
//
// A connection must carry, as its "token" query value, a token that the REST
// API granted for that session; without one the handshake is answered with
// 401 and a short text body. Any other path under the port is answered 404.
//
// A session's document is made when its first client connects and holds the
// change's files as the change has them then: root map "fs", one key per
// file path, each a map { content: bytes, mode: number (100644, 100755,
// 120000) and, for a symlink, symlink_target: text }. It then lives, shared
// by every client of the session, until `reset()`.
//
// `sessions.reset()` closes every session connection and forgets the
// documents and tokens; `sessions.connections()` counts open connections.
//
// For tests, `sessions.control(method, path, body)` (the control endpoint's
// "/mp/..." requests) answers { status, body }:
//   GET  /connections        { all, module }: open connections, and those of
//                            the module (its handshake offers no extension)
//   POST /drop               closes the module's connections (a close frame;
//                            what they sent before is still applied); { dropped }
//   POST /end                ends the sessions the module is connected to:
//                            closes their connections (a close frame) and
//                            revokes their tokens, so joining them again is
//                            answered 401; { ended }: connections closed
//   POST /delay {"ms"}       connections made from now on handle each incoming
//                            message `ms` later (in order), so a session's
//                            answer to a SyncStep1 comes late; 0 ends it
import * as Y from 'yjs';
import { WebSocketServer } from 'ws';
import { docs, getYDoc, setupWSConnection } from '@y/websocket-server/utils';
import { fromReverseHex, MODE_SYMLINK } from './vcs-objects.mjs';

const PREFIX = '/mp/';

export function createMpSessions({ model }) {
  const wss = new WebSocketServer({ noServer: true });
  const tokens = new Map(); // document name -> Set of granted tokens
  const open = new Set();   // open connections
  let delayMs = 0;          // per incoming message, for new connections
  const isModule = (conn) => conn.module === true;

  // Handles each incoming message of `conn` `ms` later, in order.
  function delayMessages(conn, ms) {
    const on = conn.on.bind(conn);
    let chain = Promise.resolve();
    conn.on = (event, listener) => {
      if (event !== 'message') return on(event, listener);
      return on(event, (...args) => {
        chain = chain.then(() => new Promise((r) => setTimeout(r, ms))).then(() => listener(...args));
      });
    };
  }

  // The session's document name: "{repository id}/{change id text}".
  const nameOf = (repoId, changeText) => `${repoId}/${changeText}`;

  function seed(doc, repoId, changeText) {
    const repo = model.repos().find((r) => r.id === repoId);
    if (repo === undefined) return;
    let change;
    try {
      change = repo.change(fromReverseHex(changeText));
    } catch {
      return;
    }
    const fs = doc.getMap('fs');
    doc.transact(() => {
      for (const [path, { mode, oid }] of change.files) {
        const content = repo.blob(oid);
        const file = new Y.Map();
        file.set('content', new Uint8Array(content));
        file.set('mode', mode);
        if (mode === MODE_SYMLINK) file.set('symlink_target', content.toString('utf8'));
        fs.set(path, file);
      }
    });
  }

  function refuse(socket, status, reason, text) {
    const body = Buffer.from(text, 'utf8');
    socket.end(`HTTP/1.1 ${status} ${reason}\r\nContent-Type: text/plain\r\n` +
      `Content-Length: ${body.length}\r\nConnection: close\r\n\r\n${text}`);
  }

  const api = {
    // Called by the REST API for each session it grants.
    grant(repo, change, token) {
      const name = nameOf(repo.id, change);
      if (!tokens.has(name)) tokens.set(name, new Set());
      tokens.get(name).add(token);
    },

    // Handles an HTTP upgrade of the REST port.
    upgrade(req, socket, head) {
      const url = new URL(req.url, 'http://fake.invalid');
      if (!url.pathname.startsWith(PREFIX)) {
        refuse(socket, 404, 'Not Found', 'no session here');
        return;
      }
      const segs = url.pathname.slice(PREFIX.length).split('/').map(decodeURIComponent);
      if (segs.length !== 2) {
        refuse(socket, 404, 'Not Found', 'no session here');
        return;
      }
      const name = nameOf(segs[0], segs[1]);
      if (!tokens.get(name)?.has(url.searchParams.get('token') ?? '')) {
        refuse(socket, 401, 'Unauthorized', 'invalid session token');
        return;
      }
      wss.handleUpgrade(req, socket, head, (conn) => {
        // The module's client offers no extension; the ws package offers
        // permessage-deflate.
        conn.module = req.headers['sec-websocket-extensions'] === undefined;
        conn.docName = name;
        if (delayMs > 0) delayMessages(conn, delayMs);
        open.add(conn);
        conn.on('close', () => open.delete(conn));
        if (!docs.has(name)) seed(getYDoc(name), segs[0], segs[1]);
        setupWSConnection(conn, req, { docName: name });
      });
    },

    connections: () => open.size,

    control(method, path, body) {
      if (method === 'GET' && path === '/connections') {
        return { status: 200, body: { all: open.size, module: [...open].filter(isModule).length } };
      }
      if (method === 'POST' && path === '/drop') {
        const dropped = [...open].filter(isModule);
        for (const conn of dropped) conn.close(1001, 'dropped');
        return { status: 200, body: { dropped: dropped.length } };
      }
      if (method === 'POST' && path === '/end') {
        const ended = [...open].filter(isModule);
        for (const conn of ended) {
          tokens.delete(conn.docName);
          conn.close(1001, 'session ended');
        }
        return { status: 200, body: { ended: ended.length } };
      }
      if (method === 'POST' && path === '/delay' && Number.isInteger(body?.ms) && body.ms >= 0) {
        delayMs = body.ms;
        return { status: 200, body: {} };
      }
      return { status: 404, body: { error: `no multiplayer control ${method} ${path}` } };
    },

    reset() {
      delayMs = 0;
      for (const conn of open) conn.terminate();
      open.clear();
      tokens.clear();
      for (const doc of docs.values()) doc.destroy();
      docs.clear();
    },
  };
  return api;
}
