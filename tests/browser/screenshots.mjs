// Takes the README's pictures of the console and the widget in headless
// Chromium, against a running backend with a little conversation in it.
//
// Environment: BACKEND, JWT_SECRET (the backend's key, to sign the tokens),
// STAFF_ID (a staff profile), OUT (the folder of the pictures).
import crypto from 'node:crypto';
import path from 'node:path';
import { launch, png } from './lib.mjs';

const { BACKEND, JWT_SECRET, STAFF_ID, OUT } = process.env;

const b64 = (v) => Buffer.from(typeof v === 'string' ? v : JSON.stringify(v)).toString('base64url');
function newId() {
  const digits = '0123456789abcdefghijklmnopqrstuv';
  return Array.from(crypto.randomBytes(20), (b) => digits[b % 32]).join('');
}
// A session token as the site's services issue them.
function token(user = '') {
  const now = Date.now();
  const body = `${b64({ alg: 'HS256', typ: 'JWT' })}.${b64({ ID: newId(), Session: newId(), User: user, Tariff: 0, Created: now, LastSeen: now })}`;
  return `${body}.${crypto.createHmac('sha256', JWT_SECRET).update(body).digest('base64url')}`;
}

async function post(tok, route, body) {
  const r = await fetch(BACKEND + route, { method: 'POST', headers: { Authorization: 'Bearer ' + tok }, body: JSON.stringify(body) });
  if (!r.ok) throw new Error(`${route}: ${r.status} ${await r.text()}`);
  const text = await r.text();
  return text.trim() ? JSON.parse(text) : null;
}

async function upload(tok, ticket, name, type, bytes) {
  const form = new FormData();
  form.append('ticket', ticket);
  form.append(name, new Blob([bytes], { type }), name);
  const r = await fetch(BACKEND + '/support/sendSC', { method: 'POST', headers: { Authorization: 'Bearer ' + tok }, body: form });
  if (!r.ok) throw new Error(`upload: ${r.status} ${await r.text()}`);
}

const staff = token(STAFF_ID);
const visitor = token();
const { Ticket: main } = await post(visitor, '/support/create', { Title: 'Checkout keeps failing', Message: 'My card is refused at the last step, every time.' });
for (const [title, text] of [['Where is my order?', 'Ordered on Monday, no e-mail since.'], ['Change of address', 'I moved last week.']]) {
  await post(token(), '/support/create', { Title: title, Message: text });
}
await post(staff, '/support/pick', { ticket: main });
await post(staff, '/support/send', { message: 'Sorry about that! Which card type do you use?', ticket: main });
await post(visitor, '/support/send', { message: 'A debit card, issued abroad.', ticket: main });
await post(staff, '/support/requestScreenshot', { ticket: main });
await upload(visitor, main, 'checkout.png', 'image/png', png(240, 120, 3));

const browser = await launch();
try {
  const console_ = await (await browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage();
  await console_.goto(`${BACKEND}/app/#token=${encodeURIComponent(staff)}`);
  await console_.getByRole('status').filter({ hasText: 'Live' }).waitFor();
  await console_.getByRole('button', { name: 'Open ticket Checkout keeps failing' }).click();
  await console_.getByRole('img', { name: 'Preview of checkout.png' }).waitFor();
  await console_.waitForTimeout(300);
  await console_.screenshot({ path: path.join(OUT, 'console.png') });

  const phone = await (await browser.newContext({ viewport: { width: 390, height: 760 } })).newPage();
  await phone.goto(`${BACKEND}/app/demo.html#token=${encodeURIComponent(visitor)}`);
  await phone.getByRole('button', { name: 'Chat with support' }).click();
  await phone.getByText('A debit card, issued abroad.').waitFor();
  await phone.getByLabel('Your message', { exact: true }).fill('Here is the screenshot you asked for.');
  await phone.waitForTimeout(300);
  await phone.screenshot({ path: path.join(OUT, 'widget.png') });
} finally {
  await browser.close();
}
console.log('screenshots in', OUT);
