// The backend's routes as the browser pages use them: requests that carry
// the session token (and take the refreshed one from each answer), uploads,
// and event streams that reconnect by themselves.

export class ApiError extends Error {
  constructor(status, text) {
    super(`HTTP ${status}${text ? ': ' + text.trim() : ''}`);
    this.status = status;
  }
}

export class Client {
  // `base`: the backend's origin (and path prefix, if any); `token`: the
  // session token, with or without "Bearer ".
  constructor(base, token) {
    this.base = String(base).replace(/\/+$/, '');
    this.token = String(token || '').replace(/^Bearer\s+/i, '');
  }

  url(path, params = {}) {
    const u = new URL(this.base + path);
    for (const [k, v] of Object.entries(params)) u.searchParams.set(k, v);
    return u;
  }

  // The URL of a GET that carries the session in its query, as event
  // streams and file downloads do.
  signed(path, params = {}) {
    return this.url(path, { ...params, Authorization: this.token });
  }

  keep(response) {
    const fresh = response.headers.get('Authorization');
    if (fresh) this.token = fresh.replace(/^Bearer\s+/i, '');
  }

  async post(path, body) {
    const r = await fetch(this.url(path), {
      method: 'POST',
      headers: { Authorization: 'Bearer ' + this.token },
      body: JSON.stringify(body),
      credentials: 'omit',
    });
    this.keep(r);
    const text = await r.text();
    if (!r.ok) throw new ApiError(r.status, text);
    return text.trim() ? JSON.parse(text) : null;
  }

  // Sends files as one message of the ticket; each file goes in a field of
  // its own name, which also gives the stored object its extension.
  async upload(path, ticket, files) {
    const form = new FormData();
    form.append('ticket', ticket);
    const used = new Set();
    for (const f of files) {
      let field = f.name || 'file';
      for (let i = 2; used.has(field); i++) field = `${i}-${f.name || 'file'}`;
      used.add(field);
      form.append(field, f, f.name || field);
    }
    const r = await fetch(this.url(path), {
      method: 'POST',
      headers: { Authorization: 'Bearer ' + this.token },
      body: form,
      credentials: 'omit',
    });
    this.keep(r);
    const text = await r.text();
    if (!r.ok) throw new ApiError(r.status, r.status === 413 ? 'the files are too large' : text);
    return text.trim() ? JSON.parse(text) : null;
  }

  // An attachment of a ticket as a Blob (its type as stored).
  async file(ticket, name) {
    const r = await fetch(this.signed('/support/file', { ticket, name }), { credentials: 'omit' });
    if (!r.ok) throw new ApiError(r.status, await r.text());
    return r.blob();
  }

  // Follows an event stream. `onValue` gets each JSON frame, `onState` the
  // connection's state ("connecting", "live", "reconnecting") and, for a
  // frame that is no JSON (the server's error text, after which the stream
  // ends), ("error", text). After a drop the stream is opened again, with a
  // growing pause; close() ends it for good.
  follow(path, params, onValue, onState = () => {}, { retry = true } = {}) {
    let source = null;
    let closed = false;
    let pause = 500;
    let timer = null;
    const open = () => {
      if (closed) return;
      onState('connecting');
      source = new EventSource(this.signed(path, params));
      source.onopen = () => {
        pause = 500;
        onState('live');
      };
      source.onmessage = (e) => {
        let value;
        try {
          value = JSON.parse(e.data);
        } catch {
          onState('error', e.data);
          return;
        }
        onValue(value);
      };
      source.onerror = () => {
        source.close();
        if (closed) return;
        if (!retry) return onState('ended');
        onState('reconnecting');
        timer = setTimeout(open, pause);
        pause = Math.min(pause * 2, 10000);
      };
    };
    open();
    return {
      close() {
        closed = true;
        clearTimeout(timer);
        if (source) source.close();
      },
      // Drops the connection now and opens it again at once.
      reconnect() {
        if (closed) return;
        clearTimeout(timer);
        if (source) source.close();
        open();
      },
    };
  }
}

// The messages of one conversation by id: a replay after a reconnect
// replaces what is known instead of adding it again, and the list stays in
// message order.
export class Conversation {
  constructor() {
    this.byId = new Map();
  }
  // True when the message was new.
  put(m) {
    const known = this.byId.has(m.id);
    this.byId.set(m.id, m);
    return !known;
  }
  list() {
    return [...this.byId.values()].sort((a, b) =>
      a.created_at < b.created_at ? -1 : a.created_at > b.created_at ? 1 : a.id < b.id ? -1 : a.id > b.id ? 1 : 0);
  }
  // Whether the last screenshot request has no answer yet.
  screenshotPending() {
    let pending = false;
    for (const m of this.list()) {
      if (m.request_screenshot === 'acquisition') pending = true;
      else if (m.request_screenshot === 'response') pending = false;
    }
    return pending;
  }
  closed() {
    return this.list().some(isClosingNotice);
  }
}

export function isClosingNotice(m) {
  return m.user_id === 'close' && m.session_id === 'close' && m.message === 'close';
}

// The attachments of a message: its object names with the name and type
// they were uploaded with, where the message keeps them.
export function attachmentsOf(m) {
  const info = new Map((m.attachments || []).map((a) => [a.object, a]));
  return (m.files || []).map((object) => ({
    object,
    name: (info.get(object) || {}).name || object,
    type: (info.get(object) || {}).type || '',
  }));
}

export function formatTime(text) {
  const d = new Date(text);
  if (Number.isNaN(d.getTime()) || d.getTime() <= 0) return '';
  return d.toLocaleString(undefined, { dateStyle: 'short', timeStyle: 'short' });
}

// Makes an element: el('li', { class: 'x', text: 'hi' }, child, ...).
export function el(tag, props = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'text') e.textContent = v;
    else if (k === 'class') e.className = v;
    else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else e.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children) if (c !== null && c !== undefined) e.append(c);
  return e;
}

// Saves a Blob under a file name.
export function saveBlob(blob, name) {
  const url = URL.createObjectURL(blob);
  const a = el('a', { href: url, download: name });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}
