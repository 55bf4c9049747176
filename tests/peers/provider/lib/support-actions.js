'use strict';
// The chat platform's support-ticket actions on the chat host, behind the same chat session as
// lib/chat.js. The writes answer {"status":"0"} and the destination lists answer empty unless the
// test scripts them (POST /control/script with the route name); every request, its JSON body
// included, stays in the request log.
//
// Routes: support-set-state, support-reactivate, support-transfer (POST), support-agents,
// support-queues (GET).

function cookieValue(header, name) {
  for (const piece of (header || '').split(';')) {
    const text = piece.trim();
    if (text.startsWith(`${name}=`)) return text.slice(name.length + 1);
  }
  return null;
}

function register(router, state, options) {
  const host = options.chatHost;
  const signedIn = (req) => {
    const chat = state.chat;
    if (!chat || chat.refused) return false;
    const cookie = cookieValue(req.headers.cookie, 'connect.sid');
    return chat.identities.some(
      (identity) => identity.cookie === cookie && identity.sessionId === req.headers.tovusessionid,
    );
  };
  const guarded = (answer) => ({ req }) =>
    signedIn(req) ? answer() : { status: 401, json: { status: 1, message: 'Invalid session' } };

  const written = guarded(() => ({ json: { status: '0' } }));
  router.add('support-set-state', { method: 'POST', host, path: '/supports/set-state' }, written);
  router.add('support-reactivate', { method: 'POST', host, path: '/supports/reactivate' }, written);
  router.add('support-transfer', { method: 'POST', host, path: '/supports/transfer' }, written);

  const empty = guarded(() => ({ json: { status: 0, data: [] } }));
  router.add('support-agents', { method: 'GET', host, path: '/supports/transfer-users' }, empty);
  router.add('support-queues', { method: 'GET', host, path: '/supports/queues' }, empty);
}

module.exports = { register };
