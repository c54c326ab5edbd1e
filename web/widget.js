// The visitor widget: a chat box that a site adds with one script tag,
//
//   <script type="module" src="https://support.example/app/widget.js"
//           data-token="SESSION-TOKEN"></script>
//
// or data-token-function="nameOfAGlobalFunction" (it may return a promise).
// It finds the visitor's ticket (or opens one), follows the conversation
// live, sends messages and files, answers a screenshot request and rates the
// answer once the ticket is closed. Everything lives in a shadow root, so
// the site's styles and the widget's do not mix.
import { Client, Conversation, attachmentsOf, el, formatTime, isClosingNotice, saveBlob } from './api.js';

const STYLE = `
:host { all: initial; }
* { box-sizing: border-box; }
[hidden] { display: none !important; }
.root { position: fixed; right: 1rem; bottom: 1rem; z-index: 2147483000; font: 15px/1.4 system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; color: #1d2330; }
.launcher { border: 0; border-radius: 2rem; padding: .7rem 1.1rem; background: #1f5fbf; color: #fff; font: inherit; font-weight: 600; cursor: pointer; box-shadow: 0 2px 10px rgba(0,0,0,.25); }
.panel { width: min(24rem, calc(100vw - 2rem)); height: min(34rem, calc(100vh - 6rem)); background: #fff; border: 1px solid #d5d9e0; border-radius: 10px; box-shadow: 0 4px 24px rgba(0,0,0,.25); display: flex; flex-direction: column; overflow: hidden; margin-bottom: .6rem; }
.panel[hidden] { display: none; }
header { display: flex; justify-content: space-between; align-items: center; background: #1d2330; color: #fff; padding: .5rem .8rem; }
h2 { font-size: 1rem; margin: 0; }
.x { background: none; border: 0; color: #fff; font-size: 1.3rem; cursor: pointer; line-height: 1; }
.body { flex: 1; overflow-y: auto; padding: .6rem; display: flex; flex-direction: column; gap: .5rem; background: #f3f5f8; }
ol { list-style: none; margin: 0; padding: 0; display: flex; flex-direction: column; gap: .45rem; }
.msg { background: #fff; border: 1px solid #d5d9e0; border-radius: 8px; padding: .4rem .55rem; max-width: 85%; overflow-wrap: anywhere; white-space: pre-wrap; }
.msg.mine { align-self: flex-end; background: #e8f0fc; }
.msg.system { align-self: center; background: #fff8e0; font-style: italic; }
.who { display: block; font-size: .72rem; color: #5a6272; white-space: normal; }
form { display: grid; gap: .35rem; }
label { font-size: .85rem; font-weight: 600; }
input, textarea, button { font: inherit; }
input[type=text], textarea { width: 100%; border: 1px solid #c5cad3; border-radius: 5px; padding: .35rem .45rem; }
button { border: 1px solid #1f5fbf; background: #1f5fbf; color: #fff; border-radius: 5px; padding: .35rem .7rem; cursor: pointer; }
button.link { background: none; border: 0; color: #1f5fbf; padding: 0; text-decoration: underline; }
.composer { border-top: 1px solid #d5d9e0; padding: .5rem; background: #fff; }
.row { display: flex; gap: .4rem; align-items: center; flex-wrap: wrap; }
.row textarea { flex: 1; min-width: 10rem; }
.request { background: #fff8e0; border: 1px solid #e6d38a; border-radius: 8px; padding: .5rem; }
.stars { display: flex; gap: .6rem; border: 0; padding: 0; margin: 0; flex-wrap: wrap; }
.note { font-size: .85rem; color: #a32020; min-height: 1em; margin: 0; }
.status { font-size: .75rem; color: #c9d2e3; }
:focus-visible { outline: 3px solid #f0a000; outline-offset: 2px; }
.files { list-style: none; padding: 0; margin: .2rem 0 0; }
`;

function ownScript() {
  for (const s of document.querySelectorAll('script[src]')) {
    try {
      if (new URL(s.src, location.href).href === import.meta.url) return s;
    } catch { /* a src that is no URL */ }
  }
  return null;
}

async function tokenFrom(script) {
  if (!script) return '';
  if (script.dataset.token) return script.dataset.token;
  const name = script.dataset.tokenFunction;
  const fn = name && typeof window[name] === 'function' ? window[name] : null;
  return fn ? String((await fn()) || '') : '';
}

class Widget {
  constructor(base, token, title) {
    this.client = new Client(base, token);
    this.ticket = '';
    this.conversation = new Conversation();
    this.stream = null;
    this.voted = false;
    const host = el('div', { 'data-tovane-widget': '' });
    document.body.append(host);
    this.shadow = host.attachShadow({ mode: 'open' });
    const sheet = new CSSStyleSheet();
    sheet.replaceSync(STYLE);
    this.shadow.adoptedStyleSheets = [sheet];
    this.build(title);
  }

  build(title) {
    const $ = (tag, props, ...kids) => el(tag, props, ...kids);
    this.status = $('span', { class: 'status', role: 'status', 'aria-live': 'polite' });
    this.list = $('ol', { 'aria-label': 'Messages', 'aria-live': 'polite' });
    this.note = $('p', { class: 'note', role: 'alert' });
    this.start = $('form', { 'aria-label': 'Start a conversation', onsubmit: (e) => this.create(e) },
      $('label', { for: 'tq-title', text: 'Subject' }), $('input', { id: 'tq-title', type: 'text', required: true, autocomplete: 'off' }),
      $('label', { for: 'tq-first', text: 'How can we help?' }), $('textarea', { id: 'tq-first', rows: 3, required: true }),
      $('button', { type: 'submit', text: 'Start conversation' }));
    this.request = $('div', { class: 'request', hidden: true },
      $('form', { 'aria-label': 'Send a screenshot', onsubmit: (e) => this.sendScreenshot(e) },
        $('label', { for: 'tq-shot', text: 'Support asked for a screenshot' }),
        $('input', { id: 'tq-shot', type: 'file', accept: 'image/*', required: true }),
        $('button', { type: 'submit', text: 'Send screenshot' })));
    this.rating = $('form', { hidden: true, 'aria-label': 'Rate the answer', onsubmit: (e) => this.vote(e) },
      $('fieldset', { class: 'stars' }, $('legend', { text: 'How good was the answer?' }),
        ...[1, 2, 3, 4, 5].map((n) => $('label', {}, $('input', { type: 'radio', name: 'rate', value: String(n), required: true }), ` ${n}`))),
      $('button', { type: 'submit', text: 'Send rating' }));
    this.composer = $('form', { class: 'composer', hidden: true, 'aria-label': 'Write a message', onsubmit: (e) => this.send(e) },
      $('label', { for: 'tq-text', text: 'Your message' }),
      $('div', { class: 'row' }, $('textarea', { id: 'tq-text', rows: 2 }), $('button', { type: 'submit', text: 'Send' })),
      $('div', { class: 'row' }, $('label', { for: 'tq-files', text: 'Attach files' }),
        $('input', { id: 'tq-files', type: 'file', multiple: true })));
    this.panel = $('section', { class: 'panel', hidden: true, role: 'dialog', 'aria-modal': 'false', 'aria-labelledby': 'tq-heading',
      onkeydown: (e) => { if (e.key === 'Escape') this.toggle(false); } },
      $('header', {}, $('div', {}, $('h2', { id: 'tq-heading', text: title }), this.status),
        $('button', { type: 'button', class: 'x', 'aria-label': 'Close the chat', text: '×', onclick: () => this.toggle(false) })),
      $('div', { class: 'body' }, this.start, this.list, this.request, this.rating, this.note),
      this.composer);
    this.launcher = $('button', { type: 'button', class: 'launcher', 'aria-expanded': 'false', text: title,
      onclick: () => this.toggle() });
    this.shadow.append($('div', { class: 'root' }, this.panel, this.launcher));
  }

  q(sel) { return this.shadow.querySelector(sel); }

  toggle(open = this.panel.hidden) {
    this.panel.hidden = !open;
    this.launcher.setAttribute('aria-expanded', String(open));
    if (open) {
      if (!this.started) this.find();
      const first = this.ticket ? this.q('#tq-text') : this.q('#tq-title');
      if (first) first.focus();
    } else {
      this.launcher.focus();
    }
  }

  say(text) { this.note.textContent = text || ''; }

  // The visitor's ticket, when the session has one.
  find() {
    this.started = true;
    const feed = this.client.follow('/support/subscribe', {}, (v) => {
      feed.close();
      const tickets = (v && v.data) || [];
      const open = tickets.find((t) => t.state === 'open') || tickets[0];
      if (open) this.follow(open.id);
    }, (s) => {
      if (s === 'error' || s === 'ended') feed.close();
    }, { retry: false });
  }

  async create(e) {
    e.preventDefault();
    this.say('');
    try {
      const resp = await this.client.post('/support/create',
        { Title: this.q('#tq-title').value.trim(), Message: this.q('#tq-first').value.trim() });
      this.follow(resp.Ticket);
      this.q('#tq-text').focus();
    } catch (err) {
      this.say(err.message);
    }
  }

  follow(ticket) {
    if (this.ticket === ticket) return;
    this.ticket = ticket;
    this.start.hidden = true;
    this.composer.hidden = false;
    this.stream = this.client.follow('/support/ticket', { ticket }, (m) => {
      if (!m || !m.id || m.ticket_id !== ticket) return;
      if (this.conversation.put(m)) this.render();
    }, (s, text) => {
      this.status.textContent = s === 'live' ? 'connected' : s === 'error' ? text : 'connecting…';
    });
  }

  mine(m) {
    return m.user_id !== 'close' && !m.request_screenshot.startsWith('acq') && this.firstSession === m.session_id;
  }

  render() {
    const list = this.conversation.list();
    if (!this.firstSession && list.length) this.firstSession = list[0].session_id;
    const shown = new Set([...this.list.children].map((li) => li.dataset.id));
    for (const m of list) {
      if (shown.has(m.id)) continue;
      let li;
      if (isClosingNotice(m)) li = el('li', { class: 'msg system', text: 'The conversation was closed.' });
      else if (m.request_screenshot === 'acquisition') li = el('li', { class: 'msg system', text: 'Support asked for a screenshot.' });
      else {
        const mine = this.mine(m);
        li = el('li', { class: 'msg' + (mine ? ' mine' : '') },
          el('span', { class: 'who', text: (mine ? 'You' : 'Support') + ' · ' + formatTime(m.created_at) }));
        const files = attachmentsOf(m);
        if (files.length) {
          li.append(el('ul', { class: 'files', 'aria-label': 'Files' }, ...files.map((f) => el('li', {},
            el('button', { type: 'button', class: 'link', text: f.name, onclick: async () => {
              try { saveBlob(await this.client.file(this.ticket, f.object), f.name); } catch (err) { this.say(err.message); }
            } })))));
        } else {
          li.append(document.createTextNode(m.message));
        }
      }
      li.dataset.id = m.id;
      this.list.append(li);
    }
    const closed = this.conversation.closed();
    this.request.hidden = closed || !this.conversation.screenshotPending();
    this.composer.hidden = closed;
    this.rating.hidden = !closed || this.voted;
    const body = this.list.parentElement;
    body.scrollTop = body.scrollHeight;
  }

  async send(e) {
    e.preventDefault();
    this.say('');
    const text = this.q('#tq-text');
    const files = this.q('#tq-files');
    try {
      if (text.value.trim()) {
        await this.client.post('/support/send', { message: text.value.trim(), ticket: this.ticket });
        text.value = '';
      }
      if (files.files.length) {
        await this.client.upload('/support/sendFiles', this.ticket, [...files.files]);
        files.value = '';
      }
    } catch (err) {
      this.say(err.message);
    }
  }

  async sendScreenshot(e) {
    e.preventDefault();
    this.say('');
    const input = this.q('#tq-shot');
    try {
      await this.client.upload('/support/sendSC', this.ticket, [...input.files]);
      input.value = '';
    } catch (err) {
      this.say(err.message);
    }
  }

  async vote(e) {
    e.preventDefault();
    const picked = this.rating.querySelector('input[name=rate]:checked');
    if (!picked) return;
    try {
      await this.client.post('/support/vote', { ticket: this.ticket, rate: Number(picked.value) });
      this.voted = true;
      this.rating.replaceWith(el('p', { role: 'status', text: 'Thank you for your rating.' }));
    } catch (err) {
      this.say(err.message);
    }
  }
}

async function boot() {
  const script = ownScript();
  const token = await tokenFrom(script);
  if (!token) {
    console.warn('tovane widget: no session token (data-token or data-token-function)');
    return;
  }
  const base = new URL('..', import.meta.url).href.replace(/\/$/, '');
  const widget = new Widget(script && script.dataset.api ? script.dataset.api : base, token,
    (script && script.dataset.title) || 'Support');
  // Lets the page open the chat and reopen its live connection.
  window.tovaneWidget = {
    open: () => widget.toggle(true),
    reconnect: () => widget.stream && widget.stream.reconnect(),
  };
  if (script && script.dataset.open === 'true') widget.toggle(true);
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot);
else boot();
