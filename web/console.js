// The staff console: the ticket list (first page from the query route, kept
// current by the live ticket feed), one conversation at a time followed live,
// and the staff actions on it.
import { Client, Conversation, attachmentsOf, el, formatTime, isClosingNotice, saveBlob } from './api.js';

const PAGE_SIZE = 20;
const $ = (id) => document.getElementById(id);

const state = {
  client: null,
  feed: null,
  page: 0,
  count: 0,
  status: 'open',
  search: '',
  tickets: new Map(), // id -> ticket, the rows shown
  current: null, // the open ticket
  stream: null,
  conversation: null,
  previews: [],
};

function notice(text) {
  $('notice').textContent = text || '';
}

function fail(err) {
  notice(err && err.message ? err.message : String(err));
}

function tokenFromLink() {
  const hash = new URLSearchParams(location.hash.replace(/^#/, ''));
  const token = hash.get('token');
  if (token) {
    sessionStorage.setItem('tovane-token', token);
    history.replaceState(null, '', location.pathname + location.search);
  }
  return token || sessionStorage.getItem('tovane-token');
}

// ---- ticket list ----

function matchesFilter(t) {
  if (state.status && t.state !== state.status) return false;
  return true;
}

function renderTickets() {
  const rows = $('ticket-rows');
  rows.replaceChildren();
  const list = [...state.tickets.values()].sort((a, b) =>
    (a.state === b.state ? 0 : a.state === 'open' ? -1 : 1) || (a.updated_at < b.updated_at ? 1 : -1));
  for (const t of list) {
    const open = () => openTicket(t.id);
    const row = el('tr', { 'data-ticket': t.id, 'aria-selected': state.current === t.id ? 'true' : 'false', onclick: open },
      el('td', {}, el('span', { class: 'state ' + t.state, text: t.state === 'open' ? 'open' : 'closed' })),
      el('td', {}, el('button', { type: 'button', class: 'link', text: t.title || '(no title)',
        'aria-label': 'Open ticket ' + (t.title || t.id), onclick: (e) => { e.stopPropagation(); open(); } })),
      el('td', { text: formatTime(t.updated_at) }),
      el('td', { class: 'answerer', text: t.ans || '—' }),
      el('td', { class: 'rating', text: t.rate > 0 ? '★'.repeat(Math.min(t.rate, 5)) + ` ${t.rate}` : '—' }));
    rows.append(row);
  }
  $('ticket-empty').hidden = list.length > 0;
  const pages = Math.max(1, Math.ceil(state.count / PAGE_SIZE));
  $('page-info').textContent = `Page ${state.page + 1} of ${pages} · ${state.count} tickets`;
  $('prev-page').disabled = state.page === 0;
  $('next-page').disabled = state.page + 1 >= pages;
}

async function loadPage() {
  try {
    const resp = await state.client.post('/support/getTickets',
      { amt: PAGE_SIZE, page: state.page, srch: state.search, status: state.status });
    state.tickets = new Map((resp && resp.data ? resp.data : []).map((t) => [t.id, t]));
    state.count = resp ? resp.count : 0;
    renderTickets();
  } catch (err) {
    fail(err);
  }
}

// A change from the live feed: the row is updated in place; a ticket that
// is new and fits the filter appears on the first page.
function onTicketChange(t) {
  if (!t || !t.id) return;
  const shown = state.tickets.has(t.id);
  if (shown || (state.page === 0 && !state.search && matchesFilter(t))) {
    if (!shown) state.count += 1;
    state.tickets.set(t.id, t);
    renderTickets();
  }
  if (state.current === t.id) renderMeta(t);
}

function startFeed() {
  state.feed = state.client.follow('/support/subscribe', {}, onTicketChange, (s, text) => {
    if (s === 'live') {
      $('connection').textContent = 'Live';
      // Changes made while the feed was away are in the query's answer.
      loadPage();
    } else if (s === 'reconnecting' || s === 'connecting') {
      $('connection').textContent = 'Connecting…';
    } else if (s === 'error') {
      $('connection').textContent = 'Feed refused: ' + text;
    }
  });
}

// ---- conversation ----

function isVisitor(m, t) {
  return m.session_id === t.sess && m.user_id === t.user;
}

async function preview(ticket, file, img) {
  try {
    const url = URL.createObjectURL(await state.client.file(ticket, file.object));
    state.previews.push(url);
    img.src = url;
  } catch (err) {
    img.alt = 'Preview not available: ' + err.message;
  }
}

function renderMessage(m, t) {
  if (isClosingNotice(m)) return el('li', { class: 'msg system', 'data-id': m.id, text: 'The ticket was closed.' });
  if (m.request_screenshot === 'acquisition')
    return el('li', { class: 'msg system', 'data-id': m.id, text: 'Staff asked for a screenshot.' });
  const visitor = isVisitor(m, t);
  const li = el('li', { class: 'msg ' + (visitor ? 'visitor' : 'staff'), 'data-id': m.id },
    el('span', { class: 'who', text: (visitor ? 'Visitor' : 'Staff') + (m.request_screenshot === 'response' ? ' · screenshot' : '') +
      ' · ' + formatTime(m.created_at) }));
  const files = attachmentsOf(m);
  if (!files.length) li.append(el('span', { class: 'text', text: m.message }));
  if (files.length) {
    const list = el('ul', { class: 'files', 'aria-label': 'Files' });
    for (const f of files) {
      const item = el('li', {});
      if (/^image\/(png|jpeg|gif|webp)$/.test(f.type)) {
        const img = el('img', { alt: 'Preview of ' + f.name, class: 'preview' });
        item.append(img);
        preview(t.id, f, img);
      }
      item.append(el('button', { type: 'button', class: 'link', text: 'Download ' + f.name,
        onclick: async () => {
          try { saveBlob(await state.client.file(t.id, f.object), f.name); } catch (err) { fail(err); }
        } }));
      list.append(item);
    }
    li.append(list);
  }
  return li;
}

function renderMeta(t) {
  state.currentTicket = t;
  $('conversation-title').textContent = t.title || '(no title)';
  $('conversation-meta').textContent = `${t.state === 'open' ? 'Open' : 'Closed'} · answerer ${t.ans || 'none'}` +
    (t.rate > 0 ? ` · rated ${t.rate}` : '');
  $('close-ticket').disabled = t.state !== 'open';
}

function renderConversation() {
  const t = state.currentTicket;
  const list = $('messages');
  const known = new Set([...list.children].map((li) => li.dataset.id));
  for (const m of state.conversation.list()) {
    if (known.has(m.id)) continue;
    list.append(renderMessage(m, t));
  }
  list.scrollTop = list.scrollHeight;
}

function openTicket(id) {
  const t = state.tickets.get(id);
  if (!t) return;
  if (state.stream) state.stream.close();
  for (const url of state.previews) URL.revokeObjectURL(url);
  state.previews = [];
  state.current = id;
  state.conversation = new Conversation();
  $('messages').replaceChildren();
  notice('');
  renderMeta(t);
  renderTickets();
  $('ticket-tools').hidden = false;
  state.stream = state.client.follow('/support/ticket', { ticket: id }, (m) => {
    if (!m || !m.id || m.ticket_id !== id) return;
    if (state.conversation.put(m)) renderConversation();
  }, (s, text) => {
    if (s === 'error') notice('Conversation refused: ' + text);
  });
  $('conversation').focus();
}

// ---- actions ----

async function act(fn) {
  notice('');
  try {
    await fn();
  } catch (err) {
    fail(err);
  }
}

function wire() {
  $('filters').addEventListener('submit', (e) => {
    e.preventDefault();
    state.search = $('search').value.trim();
    state.page = 0;
    loadPage();
  });
  for (const radio of document.querySelectorAll('input[name="status"]')) {
    radio.addEventListener('change', () => {
      state.status = radio.value;
      state.page = 0;
      loadPage();
    });
  }
  $('prev-page').addEventListener('click', () => { if (state.page > 0) { state.page--; loadPage(); } });
  $('next-page').addEventListener('click', () => { state.page++; loadPage(); });
  $('answer-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const text = $('answer').value.trim();
    if (!text) return;
    act(async () => {
      await state.client.post('/support/send', { message: text, ticket: state.current });
      $('answer').value = '';
    });
  });
  $('pick').addEventListener('click', () => act(() => state.client.post('/support/pick', { ticket: state.current })));
  $('ask-screenshot').addEventListener('click', () =>
    act(() => state.client.post('/support/requestScreenshot', { ticket: state.current })));
  $('delegate-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const to = $('delegate-to').value.trim();
    act(async () => {
      await state.client.post('/support/delegate', { ticket: state.current, answerer: to });
      $('delegate-to').value = '';
    });
  });
  $('close-ticket').addEventListener('click', () => act(() => state.client.post('/support/close', { ticket: state.current })));
}

function signIn(token) {
  state.client = new Client(location.origin, token);
  $('signin').hidden = true;
  $('console').hidden = false;
  loadPage();
  startFeed();
}

function start() {
  wire();
  // Lets an operator drop and reopen the live connections from the devtools.
  window.tovaneConsole = {
    reconnect() {
      if (state.feed) state.feed.reconnect();
      if (state.stream) state.stream.reconnect();
    },
  };
  const token = tokenFromLink();
  if (token) return signIn(token);
  $('signin').hidden = false;
  $('signin-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const t = $('signin-token').value.trim();
    if (!t) return;
    sessionStorage.setItem('tovane-token', t);
    signIn(t);
  });
  $('signin-token').focus();
}

start();
