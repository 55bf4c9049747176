'use strict';
// Local HTTPS fake of the provider's services for the tests. One process serves every host of the
// provider on one port (the test maps the host names to loopback) and routes by Host and path.
// A plain-HTTP control server on loopback lets the test script answers and read what the client
// sent (lib/control.js).
//
// Adding a service: a module in lib/ exporting register(router, state, options) for its HTTP
// routes and, when it needs the raw HTTPS servers (a web-socket endpoint), attach(servers, state,
// options); list it in `services` below. Its behaviour settings go into state.js's config.
//
//   node server.js --cert server.pem --key server.key [--port 443] [--listen 127.0.0.1,::1]
//                  [--control-port 0] [--api-host H] [--auth-host H] [--integrations-host H] [--chat-host H]
//                  [--gateway-path /kalto-softphone/oauth/] [--preferences-path /v3/preferences]
//
// Once every socket listens it prints one line: READY {"https":<port>,"control":<port>}.

const fs = require('node:fs');
const https = require('node:https');
const { parseArgs } = require('node:util');
const { listen } = require('../node/listen');

const { Router } = require('./lib/router');
const { State } = require('./lib/state');
const { createControlServer } = require('./lib/control');

const services = [
  require('./lib/oauth-gateway'),
  require('./lib/preferences'),
  require('./lib/chat'),
  require('./lib/attachments'),
  require('./lib/support-actions'),
  require('./lib/chat-live'),
];

const { values: args } = parseArgs({
  options: {
    cert: { type: 'string' },
    key: { type: 'string' },
    port: { type: 'string', default: '443' },
    listen: { type: 'string', default: '127.0.0.1,::1' },
    'control-port': { type: 'string', default: '0' },
    'api-host': { type: 'string', default: 'api.kalto.com.br' },
    'auth-host': { type: 'string', default: 'auth.kalto.com.br' },
    'integrations-host': { type: 'string', default: 'integrations.kalto.com.br' },
    'chat-host': { type: 'string', default: 'chat.kalto.com.br' },
    'gateway-path': { type: 'string', default: '/kalto-softphone/oauth/' },
    'preferences-path': { type: 'string', default: '/v3/preferences' },
  },
});

if (!args.cert || !args.key) {
  process.stderr.write('provider fake: --cert and --key are required\n');
  process.exit(2);
}

const options = {
  apiHost: args['api-host'],
  authHost: args['auth-host'],
  integrationsHost: args['integrations-host'],
  chatHost: args['chat-host'],
  gatewayPath: args['gateway-path'],
  preferencesPath: args['preferences-path'],
};

const router = new Router();
const state = new State();
for (const service of services) service.register(router, state, options);

const tls = { cert: fs.readFileSync(args.cert), key: fs.readFileSync(args.key) };

function handler(req, res) {
  const chunks = [];
  // A scripted answer may ask for a slow reader: the body is taken at that many bytes a second.
  const rate = router.readRate(req);
  req.on('data', (chunk) => {
    chunks.push(chunk);
    if (!rate) return;
    req.pause();
    setTimeout(() => req.resume(), (chunk.length * 1000) / rate);
  });
  req.on('end', () => {
    router.handle(req, res, Buffer.concat(chunks).toString('utf8')).catch((error) => {
      process.stderr.write(`provider fake: ${error && error.stack}\n`);
      if (!res.headersSent) res.writeHead(500);
      res.end();
    });
  });
}

async function main() {
  const servers = [];
  let httpsPort = Number(args.port);
  for (const address of args.listen.split(',').filter(Boolean)) {
    const server = https.createServer(tls, handler);
    try {
      httpsPort = await listen(server, httpsPort, address, address.includes(':'));
    } catch (error) {
      // A host without IPv6 still serves IPv4.
      if (address.includes(':') && error.code === 'EADDRNOTAVAIL') {
        process.stderr.write(`provider fake: ${address} unavailable, skipped\n`);
        continue;
      }
      throw error;
    }
    servers.push(server);
  }
  for (const service of services) if (service.attach) service.attach(servers, state, options);
  // A service's domain verbs join the control API; its own state is reset with everything else.
  const controls = {};
  const resets = [];
  for (const service of services) {
    if (service.controls) Object.assign(controls, service.controls(router, state));
    if (service.reset) resets.push(() => service.reset(state));
  }
  const control = createControlServer({ router, state, controls, resets });
  const controlPort = await listen(control, Number(args['control-port']), '127.0.0.1', false);
  process.stdout.write(`READY ${JSON.stringify({ https: httpsPort, control: controlPort })}\n`);
}

process.on('SIGTERM', () => process.exit(0));
main().catch((error) => {
  process.stderr.write(`provider fake: ${error && error.stack}\n`);
  process.exit(1);
});
