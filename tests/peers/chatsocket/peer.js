'use strict';
// The chat socket peers as a module: an upgrade handler for the chat host's HTTPS servers that
// serves the stock Socket.IO 4 server, a raw WebSocket peer or a refusal by HTTP status, and the
// control handler that switches between them (see server.js for the stand-alone process). A fake
// that already owns the chat host's port can attach `upgrade` to its own servers instead.

const http = require('node:http');
const { Server } = require('socket.io');
const { WebSocketServer } = require('ws');

// `store(data)`, when given, keeps a sent message and returns the server id its confirmation carries.
function createChatSocketPeer({ pingInterval = 25000, pingTimeout = 20000, report, store }) {
  const defaults = () => ({
    mode: 'socketio', // socketio | raw | refuse
    status: 401, // the refusal's HTTP status
    refuse: null, // a message: the namespace middleware refuses with it ("44")
    session: null, // when set, a "40" whose tovusessionid differs is refused ("44")
    confirm: true, // answer "chat_message_output" with "chat_delivery_confirmation"
    serverId: 900, // the server id of the next confirmation
  });
  let config = defaults();

  // Socket.IO on an engine of its own: the upgrade handler below decides per request whether the
  // engine gets it, so refusals and the raw peer share the same host and port.
  const io = new Server(http.createServer(), {
    pingInterval,
    pingTimeout,
    maxHttpBufferSize: 8 * 1024 * 1024,
    transports: ['websocket'],
    destroyUpgrade: false,
  });

  io.use((socket, next) => {
    const auth = socket.handshake.auth || {};
    report({ type: 'namespace', auth });
    if (config.refuse) return next(new Error(config.refuse));
    if (config.session !== null && auth.tovusessionid !== config.session)
      return next(new Error('1 - Invalid session: unknown tovusessionid'));
    return next();
  });

  io.on('connection', (socket) => {
    report({ type: 'connected', id: socket.id });
    socket.conn.on('packet', (packet) => {
      if (packet.type === 'pong') report({ type: 'pong' });
    });
    socket.onAny((name, data) => {
      report({ type: 'event', name, data });
      if (name === 'chat_message_output' && config.confirm && data && typeof data === 'object') {
        const serverId = (store && store(data)) || config.serverId++;
        socket.emit('chat_delivery_confirmation', { client_id: data.id, server_id: serverId, status: '0' });
      }
    });
    socket.on('disconnect', (reason) => report({ type: 'disconnected', id: socket.id, reason }));
  });

  const raw = new WebSocketServer({ noServer: true, maxPayload: 16 * 1024 * 1024 });
  const rawClients = new Set();
  raw.on('connection', (client) => {
    rawClients.add(client);
    report({ type: 'raw-connected' });
    client.on('message', (data) => report({ type: 'raw-frame', data: data.toString('utf8') }));
    client.on('close', () => {
      rawClients.delete(client);
      report({ type: 'raw-closed' });
    });
  });

  const reasons = { 400: 'Bad Request', 401: 'Unauthorized', 403: 'Forbidden', 429: 'Too Many Requests' };

  function upgrade(req, socket, head) {
    report({ type: 'upgrade', url: req.url, headers: req.headers, mode: config.mode });
    if (config.mode === 'refuse') {
      const status = Number(config.status);
      socket.end(`HTTP/1.1 ${status} ${reasons[status] || 'Refused'}\r\nConnection: close\r\n` +
        'Content-Type: text/plain\r\nContent-Length: 7\r\n\r\nrefused');
      return;
    }
    if (config.mode === 'raw') {
      raw.handleUpgrade(req, socket, head, (client) => raw.emit('connection', client, req));
      return;
    }
    io.engine.handleUpgrade(req, socket, head);
  }

  function readBody(req) {
    return new Promise((resolve, reject) => {
      const chunks = [];
      req.on('data', (chunk) => chunks.push(chunk));
      req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
      req.on('error', reject);
    });
  }

  // The test's side door: plain HTTP on loopback, JSON in and out.
  //
  //   POST /control/reset                      defaults again; every connection closed
  //   POST /control/config {key: value, ...}   mode, status, refuse, session, confirm, serverId
  //   POST /control/emit   {event, data}       a Socket.IO event to every connected client
  //   POST /control/drop   {how}               "close" (transport close), "destroy" (TCP reset),
  //                                            "namespace" (a "41" frame, the connection stays)
  //   POST /control/raw    {frames: [...], close?: bool}   text frames to every raw client
  //   POST /control/mark   {n}                 reports {"type":"mark","n":n}: what came before is read
  //   GET  /control/clients                    how many clients of each kind are connected
  // One control call: [HTTP status, answer].
  function act(method, path, body) {
    const sockets = [...io.of('/').sockets.values()];
    switch (`${method} ${path}`) {
      case 'POST /control/reset':
        config = defaults();
        io.disconnectSockets(true);
        for (const client of rawClients) client.terminate();
        return [200, config];
      case 'POST /control/config':
        Object.assign(config, body);
        return [200, config];
      case 'POST /control/emit':
        io.emit(body.event, body.data);
        return [200, { sent: sockets.length }];
      case 'POST /control/drop':
        for (const socket of sockets) {
          if (body.how === 'namespace') socket.disconnect(false);
          else if (body.how === 'destroy') socket.conn.transport.socket._socket.destroy();
          else socket.conn.close();
        }
        return [200, { dropped: sockets.length }];
      case 'POST /control/raw':
        for (const client of rawClients) {
          for (const frame of body.frames || []) client.send(frame);
          if (body.close) client.close(1000);
        }
        return [200, { sent: rawClients.size }];
      case 'POST /control/mark':
        report({ type: 'mark', n: body.n });
        return [200, { ok: true }];
      case 'GET /control/clients':
        return [200, { socketio: sockets.length, raw: rawClients.size }];
      default:
        return [404, { error: `no control ${method} ${path}` }];
    }
  }

  async function control(req, res) {
    const answer = (status, value) => {
      const text = JSON.stringify(value === undefined ? {} : value);
      res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
      res.end(text);
    };
    const url = new URL(req.url, 'http://control');
    const text = await readBody(req);
    const body = text.length ? JSON.parse(text) : {};
    return answer(...act(req.method, url.pathname, body));
  }

  return { upgrade, control, act };
}

module.exports = { createChatSocketPeer };
