'use strict';
// Chat socket peers for the tests, on one HTTPS port of the chat host (443 in the private network
// namespace of tools/run-isolated.sh, where the chat host maps to loopback):
//
//   socketio  the stock Socket.IO 4 server (Engine.IO 4 over WebSocket), as the chat platform
//             speaks it: namespace auth in the "40" frame, events, "41" and "44" refusals;
//   raw       a bare WebSocket peer (ws) that sends whatever frames the test gives it, or nothing;
//   refuse    an upgrade answered with a plain HTTP status (401, 403, 429, ...).
//
// The mode is switched through a plain-HTTP control server on 127.0.0.1 (the control API is in
// peer.js). Everything the peer sees is printed to stdout as one line "EVENT <json>", so the test
// waits on lines instead of polling.
//
//   node server.js --cert server.pem --key server.key [--port 443] [--listen 127.0.0.1,::1]
//                  [--ping-interval 25000] [--ping-timeout 20000]
//
// Once every socket listens it prints: READY {"https":<port>,"control":<port>}.

const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const { parseArgs } = require('node:util');
const { createChatSocketPeer } = require('./peer');
const { listen } = require('../node/listen');

const { values: args } = parseArgs({
  options: {
    cert: { type: 'string' },
    key: { type: 'string' },
    port: { type: 'string', default: '443' },
    listen: { type: 'string', default: '127.0.0.1,::1' },
    'ping-interval': { type: 'string', default: '25000' },
    'ping-timeout': { type: 'string', default: '20000' },
  },
});
if (!args.cert || !args.key) {
  process.stderr.write('chat socket peer: --cert and --key are required\n');
  process.exit(2);
}

function report(event) {
  process.stdout.write(`EVENT ${JSON.stringify(event)}\n`);
}

const { upgrade, control } = createChatSocketPeer({
  pingInterval: Number(args['ping-interval']),
  pingTimeout: Number(args['ping-timeout']),
  report,
});

async function main() {
  const tls = { cert: fs.readFileSync(args.cert), key: fs.readFileSync(args.key) };
  let port = Number(args.port);
  for (const address of args.listen.split(',').filter(Boolean)) {
    const server = https.createServer(tls, (req, res) => {
      report({ type: 'request', method: req.method, url: req.url });
      res.writeHead(404);
      res.end();
    });
    server.on('upgrade', upgrade);
    try {
      port = await listen(server, port, address, address.includes(':'));
    } catch (error) {
      // A host without IPv6 still serves IPv4.
      if (address.includes(':') && error.code === 'EADDRNOTAVAIL') continue;
      throw error;
    }
  }
  const controlServer = http.createServer((req, res) =>
    control(req, res).catch((error) => {
      process.stderr.write(`chat socket peer: ${error && error.stack}\n`);
      if (!res.headersSent) res.writeHead(500);
      res.end();
    }));
  const controlPort = await listen(controlServer, 0, '127.0.0.1', false);
  process.stdout.write(`READY ${JSON.stringify({ https: port, control: controlPort })}\n`);
}

process.on('SIGTERM', () => process.exit(0));
main().catch((error) => {
  process.stderr.write(`chat socket peer: ${error && error.stack}\n`);
  process.exit(1);
});
