'use strict';
// The chat platform's REST catalogues on the chat host, behind the chat session (the
// "connect.sid" cookie and the "tovusessionid" header), with domain verbs on the control port so
// that a test speaks of conversations, contacts and tickets rather than of raw answers:
//
//   POST /control/chat/session {userId, sessionId, cookie}   accept this chat identity
//   POST /control/chat/refuse  {}                            refuse every session from now on (401)
//   POST /control/chat/conversation {id, name, phone, type, content, datetime, unread}
//   POST /control/chat/contact {id, name, phone, department}  a persona, or a user of a department
//   POST /control/chat/group   {id, name, content, datetime}
//   POST /control/chat/ticket  {list, id, name, state, phone, content, datetime, canChoose}
//        list: started | awaiting | visitors | offline | finished
//   POST /control/chat/queue   {total, hidden}               the waiting queue's total and hidden tickets
//   POST /control/chat/answer  {route, status, json, body, delayMs, hang}  the next request of a route
//   POST /control/chat/delay   {route: ms, ...}              hold each normal answer of these routes
//
// Routes: chat-recent, chat-contacts, chat-groups, supports-started, supports-awaiting,
// supports-visitors, supports-offline, supports-finished.

const routes = {
  'chat-recent': '/chat/recent-chats',
  'chat-contacts': '/contacts/list',
  'chat-groups': '/chat/groups/list',
  'supports-started': '/supports/catalog/started',
  'supports-awaiting': '/supports/awaiting-customer-service-list',
  'supports-visitors': '/supports/catalog/visitors',
  'supports-offline': '/supports/offline-customer-service-list',
  'supports-finished': '/supports/finished-supports-list',
};

function emptyChat() {
  return {
    identities: [],
    refused: false,
    recent: [],
    personas: [],
    departments: new Map(),
    groups: [],
    tickets: { started: [], awaiting: [], visitors: [], offline: [], finished: [] },
    queue: { total: 0, hidden: 0 },
    delays: {},
  };
}

function cookieValue(header, name) {
  for (const piece of (header || '').split(';')) {
    const text = piece.trim();
    if (text.startsWith(`${name}=`)) return text.slice(name.length + 1);
  }
  return null;
}

function lastMessage(item) {
  return item.content === undefined ? undefined : { content: item.content, datetime: item.datetime || '' };
}

function ticketRow(item) {
  const row = { id: item.id, name: item.name, state: item.state || 0 };
  if (item.phone) row.phone = item.phone;
  const last = lastMessage(item);
  if (last) row.last_message = last;
  if (item.canChoose !== undefined) row.queue_access = { can_choose: item.canChoose };
  return row;
}

function register(router, state, options) {
  state.chat = emptyChat();
  const host = options.chatHost;

  const signedIn = (req) => {
    const chat = state.chat;
    if (chat.refused) return false;
    const cookie = cookieValue(req.headers.cookie, 'connect.sid');
    const sessionId = req.headers.tovusessionid;
    return chat.identities.some((identity) => identity.cookie === cookie && identity.sessionId === sessionId);
  };

  const answers = {
    'chat-recent': (chat) => ({
      status: 0,
      data: chat.recent.map((item) => {
        const info = { id: item.id, name: item.name, type: item.type || 0 };
        if (item.phone) info.ramal = item.phone;
        if (item.unread !== undefined) info.unread_messages = item.unread;
        const row = { entity: { id: item.id, type: item.type || 0, info } };
        const last = lastMessage(item);
        if (last) row.last_message = last;
        return row;
      }),
    }),
    'chat-contacts': (chat) => ({
      status: 0,
      data: {
        personas: chat.personas,
        contacts: [{ departments: [...chat.departments].map(([name, users]) => ({ name, users })) }],
      },
    }),
    'chat-groups': (chat) => ({ status: 0, data: chat.groups }),
    'supports-awaiting': (chat) => ({
      status: 0,
      data: {
        total: chat.queue.total,
        list: [
          ...chat.tickets.awaiting.map(ticketRow),
          ...(chat.queue.hidden ? [{ queue_summary: true, hidden_total: chat.queue.hidden }] : []),
        ],
      },
    }),
  };
  for (const list of ['started', 'visitors', 'offline', 'finished'])
    answers[`supports-${list}`] = (chat) => ({ status: 0, data: chat.tickets[list].map(ticketRow) });

  for (const [name, path] of Object.entries(routes)) {
    router.add(name, { method: 'GET', host, path }, ({ req }) => {
      const delayMs = state.chat.delays[name] || 0;
      if (!signedIn(req)) return { status: 401, delayMs, json: { status: 1, message: 'Invalid session' } };
      return { status: 200, delayMs, json: answers[name](state.chat) };
    });
  }
}

function controls(router, state) {
  const chat = () => state.chat;
  return {
    'POST /control/chat/session': (body) => {
      chat().identities.push({ userId: body.userId, sessionId: body.sessionId, cookie: body.cookie });
      chat().refused = false;
    },
    'POST /control/chat/refuse': () => {
      chat().refused = true;
    },
    'POST /control/chat/conversation': (body) => {
      chat().recent.push(body);
    },
    'POST /control/chat/contact': (body) => {
      const row = { id: body.id, name: body.name };
      if (body.phone) row.ramal = body.phone;
      if (!body.department) {
        chat().personas.push(row);
        return;
      }
      const users = chat().departments.get(body.department) || [];
      users.push(row);
      chat().departments.set(body.department, users);
    },
    'POST /control/chat/group': (body) => {
      const row = { id: body.id, name: body.name };
      const last = lastMessage(body);
      if (last) row.last_message = last;
      chat().groups.push(row);
    },
    'POST /control/chat/ticket': (body) => {
      const list = chat().tickets[body.list || 'awaiting'];
      if (!list) throw new Error(`unknown ticket list ${body.list}`);
      list.push(body);
    },
    'POST /control/chat/queue': (body) => {
      chat().queue = { total: body.total || 0, hidden: body.hidden || 0 };
    },
    'POST /control/chat/answer': (body) => {
      const { route, ...answer } = body;
      router.script(route, [answer]);
    },
    'POST /control/chat/delay': (body) => {
      Object.assign(chat().delays, body);
    },
  };
}

function reset(state) {
  state.chat = emptyChat();
}

module.exports = { register, controls, reset, routes };
