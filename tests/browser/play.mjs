// The whole conversation in two browser windows: a visitor on a page of
// another origin with the widget, and staff in the console.
//
// Environment: BACKEND (the backend's base URL), VISITOR_TOKEN, STAFF_TOKEN,
// STAFF_ID (the staff profile id), COLLEAGUE_ID (another one), HOST_PORT (the port of the shop's page,
// the origin the backend lists), OUT (a folder for the downloaded file and
// the report). Exits 0 when every step passed; the report (report.json)
// tells what the pages showed.
import fs from 'node:fs';
import path from 'node:path';
import { check, launch, png, relay, servePage } from './lib.mjs';

const { BACKEND: DIRECT, VISITOR_TOKEN, STAFF_TOKEN, STAFF_ID, COLLEAGUE_ID, HOST_PORT, OUT } = process.env;
// The pages reach the backend through a relay that can cut their connections.
const net = await relay(DIRECT);
const BACKEND = net.origin;
const STEP_MS = 15000;
const report = { steps: [] };
const started = Date.now();
const step = (name) => { report.steps.push(name); console.log(`step at ${Date.now() - started} ms:`, name); };

const title = 'Printer on fire';
const first = 'The printer in room 4 smokes';
const answer = 'Unplug it, we are on our way <b>now</b>';
const after = 'It is unplugged';
const shot = png(64, 48, 7);

function hostPage() {
  return `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>A shop</title><link rel="icon" href="data:,">
<script type="module" src="${BACKEND}/app/widget.js" data-token="${VISITOR_TOKEN}"></script></head>
<body><h1>A shop that embeds the support widget</h1></body></html>`;
}

// The message ids in a list, checked to be unique.
async function messageIds(list) {
  const ids = await list.evaluate((ol) => [...ol.querySelectorAll(':scope > li')].map((li) => li.dataset.id));
  check(new Set(ids).size === ids.length, 'no message shown twice: ' + ids.join(','));
  return ids;
}

async function main() {
  const host = await servePage(hostPage(), Number(HOST_PORT || 0));
  const browser = await launch();
  try {
    const visitorCtx = await browser.newContext({ viewport: { width: 420, height: 760 } });
    const staffCtx = await browser.newContext({ viewport: { width: 1280, height: 860 }, acceptDownloads: true });
    const visitor = await visitorCtx.newPage();
    const staff = await staffCtx.newPage();
    for (const [who, page] of [['visitor', visitor], ['staff', staff]]) {
      page.on('pageerror', (e) => { report.pageErrors = (report.pageErrors || []).concat(`${who}: ${e.message}`); });
      page.on('console', (m) => { if (m.type() === 'error') console.log(`${who} console:`, m.text()); });
    }
    page_defaults(visitor);
    page_defaults(staff);

    step('staff signs in with a token link');
    await staff.goto(`${BACKEND}/app/#token=${encodeURIComponent(STAFF_TOKEN)}`);
    await staff.getByRole('status').filter({ hasText: 'Live' }).waitFor();
    check(!staff.url().includes('token='), 'the token leaves the address bar');

    step('the visitor opens a ticket from another origin');
    await visitor.goto(host.origin + '/');
    check(new URL(visitor.url()).origin !== new URL(BACKEND).origin, 'the shop is of another origin');
    // By keyboard: the launcher opens the chat with its first field focused,
    // Escape closes it and gives the focus back.
    const launcher = visitor.getByRole('button', { name: 'Support' });
    await launcher.focus();
    await visitor.keyboard.press('Enter');
    await visitor.waitForFunction(() => document.querySelector('[data-tovane-widget]').shadowRoot.activeElement?.id === 'tq-title');
    await visitor.keyboard.press('Escape');
    check(await launcher.getAttribute('aria-expanded') === 'false', 'Escape closes the chat');
    check(await launcher.evaluate((b) => b.getRootNode().activeElement === b), 'the focus is back on the launcher');
    await launcher.click();
    await visitor.getByLabel('Subject').fill(title);
    await visitor.getByLabel('How can we help?').fill(first);
    await visitor.getByRole('button', { name: 'Start conversation' }).click();
    const vList = visitor.getByRole('list', { name: 'Messages' });
    await vList.getByText(first).waitFor();

    step('staff sees it appear in the feed without reloading');
    const row = staff.locator('#ticket-rows tr', { hasText: title });
    await row.waitFor();
    report.reloads = 0;
    await row.getByRole('button', { name: `Open ticket ${title}` }).click();
    const sList = staff.getByRole('list', { name: 'Messages' });
    await sList.getByText(first).waitFor();

    step('staff picks and answers');
    await staff.getByRole('button', { name: 'Pick this ticket' }).click();
    await row.locator('td', { hasText: STAFF_ID }).waitFor();
    await staff.getByLabel('Answer').fill(answer);
    await staff.getByRole('button', { name: 'Send answer' }).click();

    step('the visitor sees the answer live');
    await vList.getByText(answer).waitFor();
    check(await vList.locator('b').count() === 0, 'message text is shown as text');

    step('every connection drops; both windows come back without duplicates');
    // The relay cuts the open event streams as a failing network would;
    // each page reconnects by itself and gets the conversation replayed.
    check(net.dropAll() >= 3, 'the feed and both conversations were open');
    await visitor.getByRole('status').filter({ hasText: 'connecting' }).waitFor();
    await staff.getByRole('status').filter({ hasText: 'Connecting' }).waitFor();
    await visitor.getByRole('status').filter({ hasText: 'connected' }).waitFor();
    await staff.getByRole('status').filter({ hasText: 'Live' }).waitFor();
    await visitor.getByLabel('Your message', { exact: true }).fill(after);
    await visitor.getByRole('button', { name: 'Send', exact: true }).click();
    await sList.getByText(after).waitFor();
    await vList.getByText(after).waitFor();
    // Give a replay that would add copies the time to arrive.
    await staff.waitForTimeout(1000);
    report.visitorAfterDrop = await messageIds(vList);
    report.staffAfterDrop = await messageIds(sList);
    check(report.visitorAfterDrop.length === 3 && report.staffAfterDrop.length === 3, 'three messages in each window');

    step('staff asks for a screenshot, the visitor uploads one');
    await staff.getByRole('button', { name: 'Ask for a screenshot' }).click();
    const shotInput = visitor.getByLabel('Support asked for a screenshot');
    await shotInput.waitFor();
    await shotInput.setInputFiles({ name: 'screen shot.png', mimeType: 'image/png', buffer: shot });
    await visitor.getByRole('button', { name: 'Send screenshot' }).click();

    step('staff sees the preview and downloads the file byte for byte');
    const preview = sList.getByRole('img', { name: 'Preview of screen shot.png' });
    await preview.waitFor();
    await staff.waitForFunction((img) => img.complete && img.naturalWidth === 64 && img.naturalHeight === 48,
      await preview.elementHandle(), { timeout: STEP_MS });
    const [download] = await Promise.all([
      staff.waitForEvent('download'),
      sList.getByRole('button', { name: 'Download screen shot.png' }).click(),
    ]);
    report.downloadName = download.suggestedFilename();
    const saved = path.join(OUT, 'downloaded.png');
    await download.saveAs(saved);
    check(Buffer.compare(fs.readFileSync(saved), shot) === 0, 'the download is the uploaded file');
    check(report.downloadName === 'screen shot.png', 'the download keeps the file name');

    step('staff delegates the ticket to a colleague');
    await staff.getByLabel('Delegate to profile id').fill(COLLEAGUE_ID);
    await staff.getByRole('button', { name: 'Delegate' }).click();
    await row.locator('td', { hasText: COLLEAGUE_ID }).waitFor();

    step('staff closes, the visitor rates, the feed shows the rating');
    await staff.getByRole('button', { name: 'Close ticket' }).click();
    await vList.getByText('The conversation was closed.').waitFor();
    await visitor.getByRole('radio', { name: '4' }).check();
    await visitor.getByRole('button', { name: 'Send rating' }).click();
    await visitor.getByText('Thank you for your rating.').waitFor();
    await row.locator('td.rating', { hasText: '4' }).waitFor();
    await row.locator('.state', { hasText: 'closed' }).waitFor();

    step('staff finds the ticket by search among the closed ones, and nothing for other words');
    await staff.getByRole('radio', { name: 'Closed' }).check();
    await staff.getByRole('searchbox', { name: 'Search' }).fill('printer');
    await staff.getByRole('button', { name: 'Search', exact: true }).click();
    await row.waitFor();
    await staff.getByRole('searchbox', { name: 'Search' }).fill('zebra');
    await staff.getByRole('button', { name: 'Search', exact: true }).click();
    await staff.getByText('No tickets.').waitFor();
    check(await staff.locator('#ticket-rows tr').count() === 0, 'no rows for a word nobody wrote');

    step('both pages fit a phone-width screen');
    const box = await visitor.getByRole('dialog').boundingBox();
    check(box && box.x >= 0 && box.x + box.width <= 420, 'the chat fits the visitor\'s 420 px screen');
    const phone = await (await browser.newContext({ viewport: { width: 390, height: 760 } })).newPage();
    await phone.goto(`${BACKEND}/app/#token=${encodeURIComponent(STAFF_TOKEN)}`);
    await phone.getByRole('radio', { name: 'Closed' }).check();
    await phone.locator('#ticket-rows tr', { hasText: title }).waitFor();
    check(await phone.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth),
      'the console needs no sideways scrolling at 390 px');

    report.visitorFinal = await messageIds(vList);
    report.staffFinal = await messageIds(sList);
    check(JSON.stringify(report.visitorFinal) === JSON.stringify(report.staffFinal), 'both windows show one conversation');
    check(!report.pageErrors, 'no script errors: ' + (report.pageErrors || []).join('; '));
    report.ok = true;
  } finally {
    await browser.close();
    await host.close();
    await net.close();
  }
}

function page_defaults(page) {
  page.setDefaultTimeout(STEP_MS);
}

main().then(() => {
  fs.writeFileSync(path.join(OUT, 'report.json'), JSON.stringify(report));
  process.exit(0);
}, (err) => {
  report.error = String(err && err.stack ? err.stack : err);
  fs.writeFileSync(path.join(OUT, 'report.json'), JSON.stringify(report));
  console.error(report.error);
  process.exit(1);
});
