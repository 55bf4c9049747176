'use strict';
// Request routing, scripted answers and the request log shared by every service of the fake.
//
// A route is matched by method, Host header (port stripped) and path. A test can queue scripted
// answers for a route by name; each request to the route takes the oldest one, and when none is
// queued the service's own behaviour answers. An answer is a plain object:
//   { status = 200, headers = {}, json, body, delayMs = 0,
//     cut = false,   // send the status line, headers and half the body, then reset the connection
//     drop = false,  // close the connection without any answer (Qt resends such a request on a
//                    // new connection, again and again, until its transfer time-out)
//     garbage = false, // answer bytes that are no HTTP at all, then close: a quick "no answer"
//     hang = false,  // never answer (the client's time-out ends it)
//     trickle = false, // the status line and headers, then one blank every 100 ms for ever
//                      // (a number: every that many ms)
//     padding = 0,   // blanks added after the body (a large answer that is still valid JSON)
//     readBytesPerSecond = 0, // read the request body this slowly (a slow line for uploads)
//     own = false,   // the route's own answer, with this answer's delayMs and readBytesPerSecond
//     sticky = false } // stays queued and answers every request until the route is unscripted

class Router {
  constructor() {
    this.routes = [];
    this.scripts = new Map();
    this.log = [];
  }

  add(name, { method, host, path }, handler) {
    this.routes.push({ name, method, host: host ? host.toLowerCase() : null, path, handler });
  }

  script(name, responses) {
    if (!this.routes.some((route) => route.name === name)) throw new Error(`unknown route ${name}`);
    const queue = this.scripts.get(name) || [];
    queue.push(...responses);
    this.scripts.set(name, queue);
  }

  unscript(name) {
    this.scripts.delete(name);
  }

  reset() {
    this.scripts.clear();
    this.log = [];
  }

  // A request addressed to a loopback address itself (no host name) matches by path alone.
  find(method, host, path) {
    const anyHost = host === '127.0.0.1' || host === '::1';
    return this.routes.find(
      (route) =>
        route.method === method &&
        (!route.host || anyHost || route.host === host) &&
        (typeof route.path === 'string' ? route.path === path : route.path.test(path)),
    );
  }

  // The read rate the answer next in line for this request asks for, or 0 to read at once.
  readRate(req) {
    const route = this.find(req.method, hostOf(req.headers.host), new URL(req.url, 'https://localhost').pathname);
    const queue = route && this.scripts.get(route.name);
    return queue && queue.length ? Number(queue[0].readBytesPerSecond) || 0 : 0;
  }

  async handle(req, res, bodyText) {
    const host = hostOf(req.headers.host);
    const url = new URL(req.url, `https://${host || 'localhost'}`);
    let json;
    try {
      json = bodyText.length ? JSON.parse(bodyText) : undefined;
    } catch {
      json = undefined;
    }
    const route = this.find(req.method, host, url.pathname);
    const entry = {
      route: route ? route.name : null,
      method: req.method,
      host,
      path: url.pathname,
      query: Object.fromEntries(url.searchParams),
      headers: req.headers,
      body: bodyText,
    };
    this.log.push(entry);
    if (!route) return send(req, res, { status: 404, json: { error: 'not found' } });

    const queue = this.scripts.get(route.name);
    const scripted = queue && queue.length ? (queue[0].sticky ? queue[0] : queue.shift()) : null;
    if (scripted && !scripted.own) return send(req, res, scripted);
    let answer;
    try {
      answer = await route.handler({ req, res, url, json, body: bodyText, entry });
    } catch (error) {
      answer = { status: 500, json: { error: String(error && error.message) } };
    }
    if (scripted && scripted.delayMs) answer = { ...answer, delayMs: scripted.delayMs };
    return send(req, res, answer);
  }
}

function hostOf(header) {
  if (!header) return '';
  const text = header.toLowerCase();
  if (text.startsWith('[')) return text.slice(1, text.indexOf(']'));
  const colon = text.lastIndexOf(':');
  return colon >= 0 ? text.slice(0, colon) : text;
}

function send(req, res, answer) {
  const reply = () => {
    if (answer.drop) {
      req.socket.destroy();
      return;
    }
    if (answer.garbage) {
      req.socket.end('SSH-2.0-not-http\r\n\r\n');
      return;
    }
    if (answer.hang) return;
    if (answer.trickle) {
      res.writeHead(answer.status || 200, { 'Content-Type': 'application/json' });
      const every = typeof answer.trickle === 'number' ? answer.trickle : 100;
      const timer = setInterval(() => res.write(' '), every);
      req.socket.on('close', () => clearInterval(timer));
      return;
    }
    const status = answer.status || 200;
    const headers = { ...(answer.headers || {}) };
    let payload = '';
    if (answer.json !== undefined) {
      payload = JSON.stringify(answer.json);
      if (!Object.keys(headers).some((name) => name.toLowerCase() === 'content-type'))
        headers['Content-Type'] = 'application/json';
    } else if (answer.body !== undefined) {
      payload = String(answer.body);
    }
    if (answer.padding) payload += ' '.repeat(answer.padding);
    const bytes = Buffer.from(payload, 'utf8');
    headers['Content-Length'] = String(bytes.length);
    res.writeHead(status, headers);
    if (answer.cut) {
      // Half the promised body, then a reset: the client sees a status line but no complete answer.
      res.write(bytes.subarray(0, Math.floor(bytes.length / 2)), () => {
        setTimeout(() => req.socket.destroy(), 20);
      });
      return;
    }
    res.end(bytes);
  };
  if (answer.delayMs) setTimeout(reply, answer.delayMs);
  else reply();
}

module.exports = { Router };
