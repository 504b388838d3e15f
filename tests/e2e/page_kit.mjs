// What the browser tests of the sign-in, settings, help and people screens share: Debian's Chromium
// with a fake microphone and camera, a fresh page whose errors fail the test, and a look at a window
// or page (at 1280×840 and at 390×800, axe with no serious or critical finding and a screenshot into
// build/screens/ for the developer to look at).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { chromium } from 'playwright-core';

import { CHROMIUM, until } from './program.mjs';
import { collectPageErrors, seriousViolations } from './page_checks.mjs';

export const SCREENS = path.resolve('build/screens');
export const SIZES = [{ width: 1280, height: 840 }, { width: 390, height: 800 }];

// A WAV of a tone the fake microphone plays: `seconds` of 440 Hz at 48 kHz, 16-bit mono.
export function toneWav(file, seconds = 3) {
  const rate = 48000;
  const n = rate * seconds;
  const b = Buffer.alloc(44 + 2 * n);
  b.write('RIFF', 0, 'latin1'); b.writeUInt32LE(36 + 2 * n, 4); b.write('WAVEfmt ', 8, 'latin1');
  b.writeUInt32LE(16, 16); b.writeUInt16LE(1, 20); b.writeUInt16LE(1, 22); b.writeUInt32LE(rate, 24); b.writeUInt32LE(rate * 2, 28);
  b.writeUInt16LE(2, 32); b.writeUInt16LE(16, 34); b.write('data', 36, 'latin1'); b.writeUInt32LE(2 * n, 40);
  for (let i = 0; i < n; i++) b.writeInt16LE(Math.round(Math.sin((2 * Math.PI * 440 * i) / rate) * 12000), 44 + 2 * i);
  fs.writeFileSync(file, b);
  return file;
}

export function launch({ wav = null } = {}) {
  const args = ['--no-sandbox', '--disable-background-networking', '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream'];
  if (wav) args.push(`--use-file-for-fake-audio-capture=${wav}`);
  return chromium.launch({ executablePath: CHROMIUM, args });
}

// `stop` ends what the test started, once the page is closed.
export async function openPage(t, browser, url, { allow = [], viewport = SIZES[0], before = null, stop = async () => {} } = {}) {
  const context = await browser.newContext({ viewport });
  await context.grantPermissions(['microphone', 'camera', 'clipboard-read', 'clipboard-write']);
  const page = await context.newPage();
  const errors = collectPageErrors(page, allow);
  t.after(async () => {
    await context.close();
    await stop();
    assert.deepEqual(errors, [], 'the page logged errors');
  });
  if (before) await before(page);
  await page.goto(url);
  return page;
}

// Waits until nothing animates, so that colours are judged where they stand still.
export const still = (page) => page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));

// Waits until the page has drawn a whole frame as it now is (a new size laid out, the transitions
// that started from it running) and then nothing animates.
export async function settled(page) {
  await drawn(page);
  await still(page);
}

const drawn = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

// The page's animations at `rate` times their speed (1: as the page has them), through the
// browser's own animation controls: each still ends where it would, in fewer frames.
const devtools = new WeakMap();
async function animationRate(page, rate) {
  if (!devtools.has(page)) devtools.set(page, page.context().newCDPSession(page));
  await (await devtools.get(page)).send('Animation.setPlaybackRate', { playbackRate: rate });
}

// A new size set and waited out. The layout's transitions that the new size starts (the side
// column sliding in or out, widths easing) run at a hundred times their speed meanwhile: they end
// where they would, and drawn frame by frame they cost the browser more than axe and the picture.
async function resized(page, size, wait) {
  await animationRate(page, 100);
  try {
    await page.setViewportSize(size);
    await wait(page);
  } finally {
    await animationRate(page, 1);
  }
}

// At each of the two sizes, axe on `selector` (the page when none) and a screenshot. Notices come
// and go by themselves (one may be fading out while axe looks); the page's own test judges them.
// A page where something keeps moving (`moving`: a reply being written blinks its caret) is looked
// at once a frame is drawn, its animations held still for the picture.
export async function look(page, name, selector = null, { moving = false } = {}) {
  fs.mkdirSync(SCREENS, { recursive: true });
  const size = page.viewportSize();
  const resize = moving ? async (s) => { await page.setViewportSize(s); await drawn(page); } : (s) => resized(page, s, settled);
  for (const s of SIZES) {
    await resize(s);
    assert.deepEqual(await seriousViolations(page, selector, ['#toasts']), [], `axe on ${name} at ${s.width}x${s.height}`);
    await page.screenshot({ path: path.join(SCREENS, `${name}-${s.width}x${s.height}.png`), animations: moving ? 'disabled' : 'allow' });
  }
  // Back at the test's size, the layout moves again (the side column comes back) before the next click.
  await resize(size);
}

// Keeps each notice shown from now on where it is until `release` is called (as a pointer resting
// on it would), so that a test can measure one however long the machine takes.
export async function holdNotices(page) {
  await page.evaluate(() => {
    window.__noticeHold = new MutationObserver((records) => {
      for (const r of records) {
        for (const n of r.addedNodes) if (n.classList && n.classList.contains('toast')) n.dispatchEvent(new MouseEvent('mouseenter'));
      }
    });
    window.__noticeHold.observe(document.body, { childList: true, subtree: true });
  });
  return () => page.evaluate(() => {
    window.__noticeHold.disconnect();
    for (const n of document.querySelectorAll('#toasts .toast')) n.dispatchEvent(new MouseEvent('mouseleave'));
  });
}

// At both sizes (or at each of `sizes`), the elements of `selectors` that the box of the shown
// notices covers, each as "<size> <selector>"; fails when no notice shows. The box is measured
// whole: a press between two notices lands on it too.
export async function noticesCovering(page, selectors, sizes = SIZES) {
  const size = page.viewportSize();
  const covered = [];
  for (const s of sizes) {
    await resized(page, s, settled);
    const found = await page.evaluate((sels) => {
      const box = (el) => el.getBoundingClientRect();
      if (!document.querySelector('#toasts .toast')) return null;
      const notices = box(document.querySelector('#toasts'));
      const meets = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
      return sels.filter((sel) => [...document.querySelectorAll(sel)].some((el) => el.checkVisibility() && meets(notices, box(el))));
    }, selectors);
    assert.ok(found, `a notice shows at ${s.width}x${s.height}`);
    covered.push(...found.map((sel) => `${s.width}x${s.height} ${sel}`));
  }
  await resized(page, size, settled);
  return covered;
}

// Presses Escape in the open window `selector` names and tells whether it stayed: once the window
// has had the key (its cancel event), it is still open and not sliding shut.
export async function escapeKeeps(page, selector) {
  await page.evaluate((s) => {
    const dlg = document.querySelector(s);
    dlg.__cancelled = false;
    dlg.addEventListener('cancel', () => { dlg.__cancelled = true; }, { once: true });
  }, selector);
  await page.keyboard.press('Escape');
  await page.waitForFunction((s) => document.querySelector(s).__cancelled, selector);
  return page.evaluate((s) => { const dlg = document.querySelector(s); return dlg.open && !dlg.classList.contains('closing'); }, selector);
}

// The text of the newest notice, once one shows that matches.
export async function noticeSaying(page, re, limit = 10000) {
  let shown = [];
  try {
    return await until(async () => {
      shown = await page.locator('#toasts .toast-text').allTextContents();
      return shown.find((t) => re.test(t)) || null;
    }, limit, `a notice saying ${re}`);
  } catch (e) {
    // The notices that did show say what happened instead.
    e.message += `; notices shown: ${shown.length ? shown.map((t) => JSON.stringify(t)).join(', ') : 'none'}`;
    throw e;
  }
}

// Clicks `target` and waits for `shown` (each a selector or a locator). While the page starts or
// redraws, its parts still move (the home page fills in, the side column's foot grows as the devices
// list comes in, a list is drawn again), so a click aimed at an element can land beside it: the page
// tells where each click landed, and one that missed is made again. One that reached the element
// (or the element drawn in its place) is never repeated, however long `shown` takes: a second press
// would land on the window the first opened, or undo what it did.
export async function clickUntil(page, target, shown) {
  const aim = typeof target === 'string' ? page.locator(target) : target;
  const goal = typeof shown === 'string' ? page.locator(shown) : shown;
  for (let i = 0; !(await goal.count()); i++) {
    if (i === 5) throw new Error(`${goal} did not show after ${i} clicks on ${aim}`);
    await aim.first().waitFor();
    await aim.evaluateAll((els) => {
      for (const el of els) el.__aimedAt = true;
      window.__clickLanded = null;
      document.addEventListener('click', (e) => {
        let aimed = false;
        for (let n = e.target; n && !aimed; n = n.parentNode) aimed = n.__aimedAt === true;
        window.__clickLanded = { target: e.target, aimed };
      }, { capture: true, once: true });
    });
    await aim.first().click();
    const reached = await aim.evaluateAll((els) => {
      const landed = window.__clickLanded;
      return !!landed && (landed.aimed || els.some((el) => el.contains(landed.target)));
    });
    if (reached) {
      await goal.first().waitFor();
      return;
    }
  }
}

// Opens the settings window from the side column (behind the menu button on a narrow screen).
export async function openSettingsWindow(page) {
  if (await page.locator('#dlg-settings[open]').count()) return;
  if (page.viewportSize().width <= 820) await clickUntil(page, '#btn-menu', '#sidebar.open');
  await clickUntil(page, '#btn-settings', '#dlg-settings[open]');
}

export async function openSettingsAt(page, tab) {
  await page.evaluate(() => document.querySelectorAll('dialog[open]').forEach((d) => { if (d.id !== 'dlg-settings') d.close(); }));
  await openSettingsWindow(page);
  // The page now shown is marked, so that the wait is for the new one.
  await page.evaluate(() => { const p = document.querySelector('#settings-body .settings-page'); if (p) p.dataset.old = '1'; });
  await clickUntil(page, `#dlg-settings .rail-item[data-tab="${tab}"]`, '#settings-body .settings-page:not([data-old])');
  await page.waitForFunction(() => {
    const p = document.querySelector('#settings-body .settings-page:not([data-old])');
    return p && p.childNodes.length && !p.querySelector('.set-loading');
  });
}

// One call of the program's API as the test's own client: the JSON of a JSON answer, else its text.
export async function nodeCall(program, method, route, body) {
  const r = await fetch(`http://127.0.0.1:${program.port}${route}`, { method, headers: { 'content-type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await r.text();
  if (!r.ok) throw new Error(`${method} ${route}: ${r.status} ${text}`);
  return (r.headers.get('content-type') || '').includes('json') && text ? JSON.parse(text) : text;
}

// A scripted OpenAI-style service: one model, the person's last text echoed in a few pieces, and
// the key each call carried.
export async function startEchoService() {
  const keys = [];
  const server = http.createServer((req, res) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', async () => {
      keys.push(req.headers.authorization || '');
      if (req.url.endsWith('/models')) {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ object: 'list', data: [{ id: 'echo-1', object: 'model' }] }));
        return;
      }
      if (!req.url.endsWith('/chat/completions')) { res.writeHead(404); res.end(); return; }
      const body = JSON.parse(Buffer.concat(parts).toString() || '{}');
      const user = [...(body.messages || [])].reverse().find((m) => m.role === 'user');
      const text = typeof user?.content === 'string' ? user.content : (user?.content || []).map((p) => p.text || '').join('');
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      for (const piece of ['Echo: ', text, ' (done)']) {
        res.write(`data: ${JSON.stringify({ id: 'c1', object: 'chat.completion.chunk', choices: [{ index: 0, delta: { content: piece }, finish_reason: null }] })}\n\n`);
        await new Promise((r) => setTimeout(r, 40));
      }
      res.write(`data: ${JSON.stringify({ id: 'c1', object: 'chat.completion.chunk', choices: [{ index: 0, delta: {}, finish_reason: 'stop' }] })}\n\n`);
      res.end('data: [DONE]\n\n');
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/v1`, keys, stop: () => { server.closeAllConnections?.(); server.close(); } };
}

// Sends and waits until the reply has ended. The send button is disabled in the same step that
// shows the person's message, so the wait cannot end before the reply began.
export async function sendAndRead(page, text) {
  const before = await page.locator('#messages .msg.user').count();
  await page.fill('#input', text);
  await page.keyboard.press('Enter');
  await until(async () => (await page.locator('#messages .msg.user').count()) > before, 10000, 'the message');
  await until(async () => !(await page.evaluate(() => document.querySelector('#send').disabled)), 20000, 'the end of the reply');
  return page.locator('#messages .msg:not(.user)').last().locator('.bubble').innerText();
}

// Picks a model in the menu at the top of the chat.
export async function chooseModel(page, key) {
  // The menu is drawn from the chat's model list when it opens; a model set up a moment ago joins
  // that list when the page has heard of it.
  await page.waitForSelector(`#model-select option[value="${key}"]`, { state: 'attached' });
  await page.click('#model-select + .model-btn');
  const line = page.locator(`.picker .pk-line[data-value="${key}"]`);
  if (!(await line.isVisible())) await page.locator(`.picker .pk-group:has(.pk-line[data-value="${key}"]) > .pk-head`).first().click();
  await line.click();
  await until(async () => (await page.evaluate(() => document.querySelector('#model-select').value)) === key, 5000, 'the chosen model');
}
