'use strict';
// The chat platform's support-ticket actions on the chat host, behind the same chat session as
// lib/chat.js. The writes answer {"status":"0"} and the destination lists answer empty unless the
// test scripts them (POST /control/script with the route name); every request, its JSON body
// included, stays in the request log. A state change moves the ticket between the lists.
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
  router.add('support-set-state', { method: 'POST', host, path: '/supports/set-state' }, (request) => {
    const answer = written(request);
    if (answer.json && answer.json.status === '0') moveTicket(state.chat, request.json);
    return answer;
  });
  router.add('support-reactivate', { method: 'POST', host, path: '/supports/reactivate' }, written);
  router.add('support-transfer', { method: 'POST', host, path: '/supports/transfer' }, written);

  const empty = guarded(() => ({ json: { status: 0, data: [] } }));
  router.add('support-agents', { method: 'GET', host, path: '/supports/transfer-users' }, empty);
  router.add('support-queues', { method: 'GET', host, path: '/supports/queues' }, empty);
}

// A taken ticket ("next" takes the queue's first) joins the started list and a finished one the
// finished list, as the platform's lists show them afterwards.
function moveTicket(chat, body) {
  const target = { 1: 'started', 2: 'finished' }[Number(body && body.state)];
  if (!chat || !target) return;
  let from = null;
  let ticket = null;
  if (body.next === true) {
    from = chat.tickets.awaiting;
    ticket = from[0] || null;
    if (ticket && chat.queue.total > 0) chat.queue.total -= 1;
  } else {
    for (const list of Object.values(chat.tickets)) {
      const found = list.find((item) => String(item.id) === String(body.id));
      if (found) [from, ticket] = [list, found];
    }
  }
  if (!ticket) return;
  from.splice(from.indexOf(ticket), 1);
  ticket.state = Number(body.state);
  chat.tickets[target].push(ticket);
}

module.exports = { register };
