'use strict';
// The chat platform's live side on the chat host: conversation histories in pages, the
// attendant's profile and availability actions, and the Socket.IO socket (the stock server of
// ../../chatsocket/peer.js attached to the fake's own HTTPS port). Messages a client sends over the
// socket join the conversation's history, and their confirmation carries the id they got there.
// Every route wants the chat session that lib/chat.js accepted.
//
//   POST /control/chat/message   {conversation: "direct:3", id?, userId, name?, content, datetime?}
//   POST /control/chat/messages  {conversation, from, to, userId}   messages from..to, one each
//   POST /control/chat/push      {conversation, userId, content, event?}  a message that arrives now:
//        stored, then the event ("chat_message_input") pushed to every socket
//   POST /control/chat/attendant {isAttendant, status, id?}   the signed-in user's support profile
//   POST /control/chat/history   {conversation}              what the history holds
//   POST /control/chat/ignore-cursor {ignore}   history pages answer with the newest messages
//        whatever last_message_id asks for, as a platform that ignores the cursor does
//   POST /control/socket/<verb>  the socket peer's controls (reset, config, emit, drop, raw)
//   GET  /control/socket/clients
//   GET  /control/socket/events  everything the socket peer reported, oldest first
//
// Routes: chat-history, group-history, support-history, logged-user, user-change-status,
// supports-set-status.

const { createChatSocketPeer } = require('../../chatsocket/peer');

const historyRoutes = {
  'chat-history': { path: '/chat/previous-messages', kind: 'direct', param: 'contact_id' },
  'group-history': { path: '/chat/groups/previous-messages', kind: 'group', param: 'group_id' },
  'support-history': { path: '/supports/previous-messages', kind: 'support', param: 'support_id' },
};

function emptyLive() {
  return {
    histories: new Map(),
    nextId: 1000,
    ignoreCursor: false,
    profile: { isAttendant: false, status: undefined, id: null },
    events: [],
  };
}

function cookieValue(header, name) {
  for (const piece of (header || '').split(';')) {
    const text = piece.trim();
    if (text.startsWith(`${name}=`)) return text.slice(name.length + 1);
  }
  return null;
}

let peer = null;

function register(router, state, options) {
  state.live = emptyLive();
  const host = options.chatHost;

  // The identity of the request's chat session, or null when the platform does not accept it.
  const identity = (req) => {
    const chat = state.chat;
    if (!chat || chat.refused) return null;
    const cookie = cookieValue(req.headers.cookie, 'connect.sid');
    const sessionId = req.headers.tovusessionid;
    return chat.identities.find((item) => item.cookie === cookie && item.sessionId === sessionId) || null;
  };
  const refused = { status: 401, json: { status: 1, message: 'Invalid session' } };
  // lib/chat.js's "delay" verb holds these routes' answers too.
  const held = (name, answer) => ({ delayMs: (state.chat && state.chat.delays[name]) || 0, ...answer });

  for (const [name, route] of Object.entries(historyRoutes)) {
    router.add(name, { method: 'GET', host, path: route.path }, ({ req, url }) => {
      if (!identity(req)) return refused;
      const query = url.searchParams;
      const all = state.live.histories.get(`${route.kind}:${query.get(route.param)}`) || [];
      const cursor = state.live.ignoreCursor ? null : query.get('last_message_id');
      const count = Number(query.get('count') || '80');
      const before = cursor ? all.filter((message) => Number(message.id) < Number(cursor)) : all;
      const messages = before.slice(Math.max(0, before.length - count));
      return held(name, { json: { status: 0, data: { messages, has_more: before.length > messages.length } } });
    });
  }

  router.add('logged-user', { method: 'GET', host, path: '/user/logged-user' }, ({ req }) => {
    const user = identity(req);
    if (!user) return refused;
    const profile = state.live.profile;
    const support = { is_attendant: profile.isAttendant };
    if (profile.status !== undefined) support.attendant_status = profile.status;
    const id = profile.id === null ? Number(user.userId) : profile.id;
    return held('logged-user', { json: { status: 0, data: { id, name: 'Maria Teste', enterprise: { plan: { support } } } } });
  });

  router.add('user-change-status', { method: 'POST', host, path: '/user/change-status' }, ({ req }) => {
    if (!identity(req)) return refused;
    return held('user-change-status', { json: { status: '0' } });
  });
  router.add('supports-set-status', { method: 'POST', host, path: '/supports/user/set-status' }, ({ req, json }) => {
    if (!identity(req)) return refused;
    state.live.profile.status = json && json.status;
    return held('supports-set-status', { json: { status: 0 } });
  });

  peer = createChatSocketPeer({
    report: (event) => state.live.events.push(event),
    store: (data) => store(state, data),
  });
}

// A message sent over the socket joins its conversation's history; its id is the server id.
function store(state, data) {
  if (!data || !data.entity) return 0;
  const id = data.entity.id;
  let kind = 'direct';
  if (data.group_id !== null && data.group_id !== undefined) kind = 'group';
  else if (Object.values(state.chat.tickets).some((list) => list.some((ticket) => ticket.id === id))) kind = 'support';
  const message = { userId: data.user_id, content: data.content, datetime: data.datetime };
  if (Array.isArray(data.attachments)) message.attachments = data.attachments;
  return add(state, `${kind}:${id}`, message).id;
}

function add(state, conversation, { id, userId, name, content, datetime, attachments }) {
  const live = state.live;
  const messageId = id === undefined ? ++live.nextId : id;
  live.nextId = Math.max(live.nextId, messageId);
  const message = {
    id: messageId,
    user_id: userId,
    content,
    // To the second, as the client writes it: the history orders by this text.
    datetime: datetime || new Date().toISOString().replace(/\.\d{3}Z$/, 'Z'),
  };
  if (name) message.name = name;
  if (attachments) message.attachments = attachments;
  const history = live.histories.get(conversation) || [];
  history.push(message);
  history.sort((a, b) => Number(a.id) - Number(b.id));
  live.histories.set(conversation, history);
  return message;
}

function attach(servers, state, options) {
  const host = options.chatHost.toLowerCase();
  for (const server of servers) {
    server.on('upgrade', (req, socket, head) => {
      const name = (req.headers.host || '').toLowerCase().replace(/:\d+$/, '');
      if (name !== host) return socket.destroy();
      return peer.upgrade(req, socket, head);
    });
  }
}

function controls(router, state) {
  const socketVerb = (method, verb) => (body) => {
    const [status, value] = peer.act(method, `/control/${verb}`, body);
    if (status !== 200) throw new Error(value.error);
    return value;
  };
  return {
    'POST /control/chat/message': (body) => add(state, body.conversation, body),
    'POST /control/chat/messages': (body) => {
      for (let id = body.from; id <= body.to; ++id)
        add(state, body.conversation, {
          id,
          userId: body.userId,
          content: `mensagem ${id}`,
          datetime: new Date(Date.UTC(2026, 11, 1, 10, 0, 0) + id * 1000).toISOString().replace(/\.\d{3}Z$/, 'Z'),
        });
    },
    'POST /control/chat/push': (body) => {
      const message = add(state, body.conversation, body);
      peer.act('POST', '/control/emit', { event: body.event || 'chat_message_input', data: { message } });
      return message;
    },
    'POST /control/chat/attendant': (body) => {
      state.live.profile = {
        isAttendant: Boolean(body.isAttendant),
        status: body.status,
        id: body.id === undefined ? null : body.id,
      };
    },
    'POST /control/chat/history': (body) => state.live.histories.get(body.conversation) || [],
    'POST /control/chat/ignore-cursor': (body) => {
      state.live.ignoreCursor = Boolean(body.ignore);
    },
    'POST /control/socket/reset': socketVerb('POST', 'reset'),
    'POST /control/socket/config': socketVerb('POST', 'config'),
    'POST /control/socket/emit': socketVerb('POST', 'emit'),
    'POST /control/socket/drop': socketVerb('POST', 'drop'),
    'POST /control/socket/raw': socketVerb('POST', 'raw'),
    'GET /control/socket/clients': socketVerb('GET', 'clients'),
    'GET /control/socket/events': () => state.live.events,
  };
}

function reset(state) {
  state.live = emptyLive();
  if (peer) peer.act('POST', '/control/reset', {});
}

module.exports = { register, attach, controls, reset };
