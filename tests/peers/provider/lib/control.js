'use strict';
// The test's side door: plain HTTP on loopback, JSON in and out.
//
//   POST /control/reset                              forget every token, script, setting and log
//   POST /control/config   {key: value, ...}         change the behaviour (see state.js)
//   POST /control/script   {route, responses: [...]} queue scripted answers for a route (router.js)
//   POST /control/unscript {route}                   drop the route's scripted answers
//   POST /control/grant    {refresh_token?, access_token?}  make tokens valid as if issued
//   GET  /control/requests[?route=name]              the requests received, oldest first
//   GET  /control/state                              issued device codes and tokens, settings
//   and the verbs the services add (lib/chat.js: /control/chat/...)

const http = require('node:http');

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

function createControlServer({ router, state, controls = {}, resets = [] }) {
  return http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://control');
    const answer = (status, value) => {
      const text = JSON.stringify(value === undefined ? {} : value);
      res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
      res.end(text);
    };
    try {
      const text = await readBody(req);
      const body = text.length ? JSON.parse(text) : {};
      const key = `${req.method} ${url.pathname}`;
      switch (key) {
        case 'POST /control/reset':
          state.reset();
          router.reset();
          for (const resetService of resets) resetService();
          return answer(200, { ok: true });
        case 'POST /control/config':
          state.configure(body);
          return answer(200, state.config);
        case 'POST /control/script':
          router.script(body.route, Array.isArray(body.responses) ? body.responses : [body.responses]);
          return answer(200, { ok: true });
        case 'POST /control/unscript':
          router.unscript(body.route);
          return answer(200, { ok: true });
        case 'POST /control/grant':
          if (body.refresh_token) state.refreshTokens.add(body.refresh_token);
          if (body.access_token) state.accessTokens.add(body.access_token);
          return answer(200, { ok: true });
        case 'GET /control/requests': {
          const route = url.searchParams.get('route');
          return answer(200, route ? router.log.filter((entry) => entry.route === route) : router.log);
        }
        case 'GET /control/state':
          return answer(200, state.snapshot());
        default:
          // The services' domain verbs (lib/chat.js, ...).
          if (controls[key]) return answer(200, (await controls[key](body)) || { ok: true });
          return answer(404, { error: `no control ${key}` });
      }
    } catch (error) {
      return answer(400, { error: String(error && error.message) });
    }
  });
}

module.exports = { createControlServer };
