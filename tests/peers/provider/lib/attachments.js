'use strict';
// Attachments. Uploads: the chat platform's two storage upload endpoints parse the multipart body
// and keep its parts in the request log (entry.multipart: name, filename, contentType, headers,
// data; the router reads bodies as UTF-8 text, so upload tests send text files), and answer
// {"status":"0","data":"77"} unless scripted.
//
// Downloads: the chat platform's two storage download endpoints (scripted by the test, 16 bytes of
// the file pattern by default) and building blocks under "/dl/" that answer on every host the fake
// serves, so a test can chain redirects and download envelopes across the chat host, the
// content-delivery host, storage hosts and an outside host. The request log shows which host saw
// which credentials.
//
//   /dl/file?size=N[&type=T][&chunked=1][&cookie=C]
//        N bytes of "0123456789abcdef" repeated; Content-Type T (application/octet-stream);
//        chunked: no Content-Length; cookie: a Set-Cookie header with that value
//   /dl/redirect?to=URL[&status=302][&cookie=C][&bodysize=N]
//        a redirect to URL (relative allowed), with a body of N bytes when given
//   /dl/envelope?to=URL[&depth=1][&key=url][&status=S]
//        a JSON download envelope whose URL sits `depth` levels below the top object, under
//        "data" members and then under `key`; a top-level "status" S when given
//   /dl/announce?length=N   announces N bytes, sends 1 KiB and then nothing more
//   /dl/json?text=T          the JSON text T as a file (Content-Type application/json)

const PATTERN = Buffer.from('0123456789abcdef');

function patternBytes(size) {
  const bytes = Buffer.alloc(size);
  for (let offset = 0; offset < size; offset += PATTERN.length) PATTERN.copy(bytes, offset);
  return bytes;
}

function file(res, query) {
  const size = Number(query.get('size') || '16');
  const headers = { 'Content-Type': query.get('type') || 'application/octet-stream' };
  if (query.get('cookie')) headers['Set-Cookie'] = query.get('cookie');
  const bytes = patternBytes(size);
  if (query.get('chunked') !== '1') headers['Content-Length'] = String(size);
  res.writeHead(200, headers);
  // In pieces, so that a client that stops reading at its limit is seen to stop.
  let offset = 0;
  const more = () => {
    while (offset < bytes.length) {
      const piece = bytes.subarray(offset, offset + 65536);
      offset += piece.length;
      if (!res.write(piece)) return res.once('drain', more);
    }
    res.end();
  };
  res.on('error', () => {});
  more();
}

function envelope(query) {
  let value = { [query.get('key') || 'url']: query.get('to') };
  for (let level = 1; level < Number(query.get('depth') || '1'); ++level) value = { data: value };
  if (query.get('status') !== null) value = { status: query.get('status'), ...value };
  return { json: value };
}

// A header parameter value: a token, or a quoted string whose backslash escapes the next character.
function parameters(text) {
  const result = {};
  const pattern = /;\s*([^=;\s]+)\s*=\s*/g;
  let match;
  while ((match = pattern.exec(text))) {
    let index = pattern.lastIndex;
    let value = '';
    if (text[index] === '"') {
      for (++index; index < text.length && text[index] !== '"'; ++index) {
        if (text[index] === '\\') ++index;
        value += text[index];
      }
      ++index;
    } else {
      while (index < text.length && text[index] !== ';') value += text[index++];
      value = value.trim();
    }
    result[match[1].toLowerCase()] = value;
    pattern.lastIndex = index;
  }
  return result;
}

function parseMultipart(contentType, body) {
  const boundary = parameters(`;${(contentType || '').replace(/^[^;]*;/, '')}`).boundary;
  if (!boundary) throw new Error('no boundary');
  const delimiter = `--${boundary}`;
  if (!body.startsWith(`${delimiter}\r\n`)) throw new Error('body does not open with the boundary');
  const parts = [];
  let rest = body.slice(delimiter.length + 2);
  for (;;) {
    const end = rest.indexOf(`\r\n${delimiter}`);
    if (end < 0) throw new Error('part without a closing boundary');
    const part = rest.slice(0, end);
    const split = part.indexOf('\r\n\r\n');
    if (split < 0) throw new Error('part without a blank line');
    const headers = {};
    for (const line of part.slice(0, split).split('\r\n')) {
      const colon = line.indexOf(':');
      headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
    }
    const disposition = headers['content-disposition'] || '';
    if (!disposition.startsWith('form-data')) throw new Error(`not form-data: ${disposition}`);
    const params = parameters(disposition.slice('form-data'.length));
    parts.push({
      name: params.name,
      filename: params.filename === undefined ? null : params.filename,
      contentType: headers['content-type'] || null,
      headers: Object.keys(headers),
      data: part.slice(split + 4),
    });
    rest = rest.slice(end + 2 + delimiter.length);
    if (rest === '--\r\n') return parts;
    if (!rest.startsWith('\r\n')) throw new Error('junk after a boundary');
    rest = rest.slice(2);
  }
}

function register(router) {
  const upload = ({ req, body, entry }) => {
    try {
      entry.multipart = parseMultipart(req.headers['content-type'], body);
    } catch (error) {
      entry.multipartError = String(error.message);
      return { status: 400, json: { status: '1', message: entry.multipartError } };
    }
    return { json: { status: '0', data: '77' } };
  };
  router.add('upload', { method: 'POST', path: '/storage/files/upload' }, upload);
  router.add('support-upload', { method: 'POST', path: '/storage/supports/user/files/upload' }, upload);

  // The platform's own endpoints: the test scripts what each answers.
  const small = () => ({ headers: { 'Content-Type': 'application/pdf' }, body: PATTERN.toString() });
  router.add('download', { method: 'GET', path: '/storage/files/download' }, small);
  router.add('support-download', { method: 'GET', path: '/storage/supports/user/files/download' }, small);

  router.add('dl', { method: 'GET', path: /^\/dl\// }, ({ res, url }) => {
    const query = url.searchParams;
    switch (url.pathname) {
      case '/dl/file':
        file(res, query);
        return { hang: true };
      case '/dl/redirect': {
        const headers = { Location: query.get('to') };
        if (query.get('cookie')) headers['Set-Cookie'] = query.get('cookie');
        const body = query.get('bodysize') ? 'm'.repeat(Number(query.get('bodysize'))) : 'moved';
        return { status: Number(query.get('status') || '302'), headers, body };
      }
      case '/dl/envelope':
        return envelope(query);
      case '/dl/announce':
        res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': query.get('length') });
        res.on('error', () => {});
        res.write(patternBytes(1024));
        return { hang: true };
      case '/dl/json':
        return { headers: { 'Content-Type': 'application/json' }, body: query.get('text') };
      default:
        return { status: 404, json: { error: 'no such download' } };
    }
  });
}

module.exports = { register };
