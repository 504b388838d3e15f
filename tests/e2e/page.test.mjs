// The page in Debian's Chromium against the real program (its page, node, models, agents, projects
// and chat routes, turns included) with a scripted model service.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';

import { CHROMIUM, PROGRAM, until } from './program.mjs';
import { collectPageErrors } from './page_checks.mjs';
import { SIZES, clickUntil, holdNotices, look, noticeSaying, noticesCovering, settled } from './page_kit.mjs';
import { startStandIn } from './stand_in.mjs';

let server;
let browser;
// The program's link opener: a stub on its PATH that writes down what it was given.
const openerDir = fs.mkdtempSync(path.join(os.tmpdir(), 'cvn-open-'));
const openedFile = path.join(openerDir, 'opened');
const opened = () => (fs.existsSync(openedFile) ? fs.readFileSync(openedFile, 'utf8').split('\n').filter(Boolean) : []);

before(async () => {
  fs.writeFileSync(path.join(openerDir, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${openedFile}'\n`, { mode: 0o755 });
  server = await startStandIn({ program: PROGRAM, env: { PATH: `${openerDir}:${process.env.PATH}` } });
  browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--disable-background-networking'] });
});
after(async () => {
  await browser?.close();
  await server?.stop();
  fs.rmSync(openerDir, { recursive: true, force: true });
});

// A fresh page; every console error or page error fails the test that opened it.
async function openPage(t, { allow = [] } = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 840 } });
  const page = await context.newPage();
  const errors = collectPageErrors(page, allow);
  t.after(async () => {
    await context.close();
    assert.deepEqual(errors, [], 'the page logged errors');
  });
  await page.goto(server.url);
  await page.waitForSelector('.agent-card');
  return page;
}

// From home, which may still fill in.
async function openAgent(page, slug) {
  await clickUntil(page, `.agent-card[data-slug="${slug}"]`, '#view-chat:not([hidden])');
}

async function sendText(page, text) {
  await page.fill('#input', text);
  await page.keyboard.press('Enter');
}

const lastReply = (page) => page.locator('#messages .msg:not(.user)').last();

// The reply has ended: the page takes the next message.
const replyEnded = (page) => until(async () => !(await page.evaluate(() => document.querySelector('#send').disabled)), 10000, 'the end of the reply');

// Sends and waits until the reply has ended. The send button is disabled in the same step that
// shows the person's message, so the wait cannot end before the reply began.
async function sendAndWait(page, text) {
  const before = await page.locator('#messages .msg.user').count();
  await sendText(page, text);
  await until(async () => (await page.locator('#messages .msg.user').count()) > before, 10000, 'the message');
  await replyEnded(page);
}

test('home lists the agents and the model list comes from the real node', async (t) => {
  const page = await openPage(t);
  assert.deepEqual(await page.locator('.agent-card .card-name').allTextContents(), ['Ada', 'Leo', 'Wren']);
  await until(async () => (await page.locator('.agent-card[data-slug=wren] .card-projects').textContent()) === 'Garden plans');
  const models = await page.evaluate(() => fetch('/api/models').then((r) => r.json()));
  assert.deepEqual(models.map((m) => m.key), ['fake/gpt-4o', 'fake/gpt-4o-mini']);
  assert.equal((await fetch(`${server.url}api/no-such-route`)).status, 404);
});

test('a reply streams in piece by piece and takes a rating', async (t) => {
  const page = await openPage(t);
  await openAgent(page, 'wren');
  await page.evaluate(() => {
    window.__seen = new Set();
    // The reading-aloud and rating buttons seen under the reply while it is still coming ("•••" first).
    window.__earlyButtons = 0;
    new MutationObserver(() => {
      const b = [...document.querySelectorAll('#messages .msg.assistant .bubble')].pop();
      if (b && b.textContent) window.__seen.add(b.textContent);
      const last = [...document.querySelectorAll('#messages .msg')].pop();
      if (last && document.querySelector('#send').disabled) {
        window.__earlyButtons += [...last.querySelectorAll('.read-aloud, .thumb')].filter((x) => x.checkVisibility()).length;
      }
    }).observe(document.querySelector('#messages'), { subtree: true, childList: true, characterData: true });
  });
  // The model holds its last piece until the page has drawn the earlier ones, so a busy machine
  // cannot join every piece into one draw.
  server.hooks.beforeLastPiece = () => until(() => page.evaluate(() => window.__seen.size > 0), 10000, 'a first draw');
  t.after(() => { server.hooks.beforeLastPiece = null; });
  // The node's done event carries no token counts, so no length line is drawn.
  await sendAndWait(page, 'Hello Wren');
  assert.equal(await lastReply(page).locator('.bubble').innerText(), 'You said: Hello Wren\n\none point\nanother point');
  const seen = await page.evaluate(() => [...window.__seen]);
  // Drawn before its end at least once.
  assert.ok(seen.length >= 2, `the reply was drawn ${seen.length} times`);
  assert.equal(await page.evaluate(() => window.__earlyButtons), 0, 'no reading aloud or rating before the reply ends');
  assert.equal(await lastReply(page).locator('.read-aloud:visible, .thumb:visible').count(), 3);
  assert.equal(await page.locator('#messages .msg.user .bubble').textContent(), 'Hello Wren');
  // The list takes the chat's new title when it is next drawn, a moment after the reply.
  await page.waitForFunction(
    () => document.querySelector('#sessions .side-row.active .row-title')?.textContent === 'Hello Wren');
  assert.match(await page.evaluate(() => location.hash), /^#\/c\//);

  const release = await holdNotices(page);
  await lastReply(page).locator('.thumb.up').click();
  await page.waitForSelector('.toast:has-text("Thank you for the rating.")');
  assert.deepEqual(await noticesCovering(page, ['#send', '#input']), [], 'the notice leaves the composer clear');
  await look(page, 'chat-notice');
  await release();
  assert.ok(await lastReply(page).locator('.thumb.up.lit').count());
  const chat = (await server.chats()).find((c) => c.title === 'Hello Wren');
  assert.deepEqual(Object.values(await server.ratings(chat.id)), [1]);
  // The lit thumb pressed again withdraws the rating.
  await lastReply(page).locator('.thumb.up').click();
  await page.waitForSelector('.toast:has-text("The rating is withdrawn.")');
  assert.equal(await lastReply(page).locator('.thumb.lit').count(), 0);
  assert.deepEqual(Object.values(await server.ratings(chat.id)), [0]);
});

test('a reply that fails midway keeps its text; a chat whose computer is away says so in place', async (t) => {
  // The browser notes the away answer (409) as a failed load: that is the answer under test.
  const page = await openPage(t, { allow: [/status of 409 \(Conflict\) \S+\/api\/sessions\/[^/]+\/(send|interview)$/] });
  await openAgent(page, 'leo');
  await sendAndWait(page, 'please fail midway');
  const failed = lastReply(page);
  assert.equal(await failed.getAttribute('class'), 'msg error');
  assert.equal(await failed.locator('.bubble').innerText(),
    'Half of an answer\n\nError: The app could not reach the service. Check its address and this computer\'s connection.');
  assert.equal(await failed.locator('.read-aloud:visible, .thumb:visible').count(), 0, 'a failure is neither read aloud nor rated');

  // Its computer becomes one of the account that this computer cannot reach.
  // The page takes the chat's new record from a reload: what it offers depends on that record, and
  // the page's own refresh of it may or may not have come by the time the next message is sent.
  await server.pinAway((await server.chats()).find((c) => c.title === 'please fail midway').id);
  await page.reload();
  await page.locator('#messages .msg.user').first().waitFor();
  await sendText(page, 'are you away?');
  const notice = page.locator('#messages .msg.notice');
  await notice.waitFor();
  assert.match(await notice.locator('.bubble').innerText(), /^Your computer is off or out of reach\./i);
  assert.deepEqual(await notice.locator('.away-actions button').allTextContents(),
    ['Answer with GPT 4o for this chat', 'Pick a model on this device']);
  assert.equal(await page.locator('#send').isDisabled(), false);
  await notice.getByRole('button', { name: 'Pick a model on this device' }).click();
  await page.waitForSelector('.picker');
});

test('a desktop action is allowed on its card, and refused on the next', async (t) => {
  const page = await openPage(t);
  await openAgent(page, 'wren');
  await sendText(page, 'please approve a click');
  const card = page.locator('.approval-card').last();
  await card.waitFor();
  assert.equal(await card.locator('.ac-text').textContent(), 'Wren wants to click at 120, 49 on this computer.');
  await card.getByRole('button', { name: 'Allow', exact: true }).click();
  await card.locator('.ac-done:has-text("Allowed")').waitFor();
  // The tool ran (this computer has no desktop tools yet, so its result is an error the model reads).
  await until(async () => (await lastReply(page).textContent()).includes('The click came back.'));

  await replyEnded(page);
  await sendText(page, 'approve another');
  const second = page.locator('.approval-card').nth(1);
  await second.getByRole('button', { name: 'Don\'t allow' }).click();
  await second.locator('.ac-done:has-text("Not allowed")').waitFor();
  await until(async () => (await lastReply(page).textContent()).includes('Alright, I left it alone.'));
  assert.equal(await lastReply(page).locator('.tool-card .tc-state').textContent(), 'not done');
  await look(page, 'tool-not-done');

  // Text to type shows whole, each Enter it presses marked.
  await replyEnded(page);
  await sendText(page, 'approve typing');
  const typing = page.locator('.approval-card').nth(2);
  await typing.waitFor();
  assert.equal(await typing.locator('.ac-text').innerText(),
    `Wren wants to type: “echo hello⏎\nrm -rf ~/Documents⏎\n${'x'.repeat(130)} tail end” on this computer.`);
  await look(page, 'approval-typing', '.approval-card');
  await typing.getByRole('button', { name: 'Don\'t allow' }).click();
  await typing.locator('.ac-done:has-text("Not allowed")').waitFor();
});

test('chats switch, rename, move to a project and delete', async (t) => {
  const page = await openPage(t);
  await openAgent(page, 'ada');
  await sendAndWait(page, 'first chat');
  await page.click('#btn-new-chat');
  await sendAndWait(page, 'second chat');
  await until(async () => (await page.locator('#sessions .side-row').count()) === 2);

  // Switching shows the other chat's messages, never the previous chat's. The list is drawn again as
  // the second chat's title comes.
  await clickUntil(page, '#sessions .side-row:has-text("first chat")', '#sessions .side-row.active:has-text("first chat")');
  await until(async () => (await page.locator('#messages .msg.user .bubble').allTextContents()).join() === 'first chat');
  assert.equal(await page.locator('#head-title').textContent(), 'first chat');

  // Rename: Enter in the single field presses Rename.
  await clickUntil(page, '#sessions .side-row:has-text("first chat") .row-btn[aria-label="Rename chat"]', '#dlg-ask[open] input');
  await page.fill('#dlg-ask input', 'Renamed chat');
  await page.keyboard.press('Enter');
  await until(async () => (await page.locator('#head-title').textContent()) === 'Renamed chat');
  assert.ok((await server.chats()).some((c) => c.title === 'Renamed chat'));

  // Move it to another agent's project: it goes to that agent too.
  await page.click('#btn-chat-menu');
  await page.click('#chat-menu [data-act=move]');
  await page.locator('#dlg-info .pick-row:has-text("Garden plans")').click();
  await page.waitForSelector('.toast:has-text("The chat is now in Garden plans, with Wren.")');
  const moved = (await server.chats()).find((c) => c.title === 'Renamed chat');
  assert.deepEqual([moved.agent, moved.project], ['wren', 'garden-plans']);
  assert.equal(await page.locator('#sw-name').textContent(), 'Wren');

  // Delete from the chat menu.
  await page.click('#btn-chat-menu');
  await page.click('#chat-menu [data-act=delete]');
  await page.click('#dlg-ask button[type=submit]');
  await page.waitForSelector('.toast:has-text("Chat deleted. Settings › Recently deleted brings it back.")');
  assert.ok(!(await server.chats()).some((c) => c.title === 'Renamed chat'));
  const trash = await (await fetch(`${server.url}api/trash`)).json();
  assert.ok(trash.some((item) => item.chats === 1));
});

test('the model menu changes a chat\'s model', async (t) => {
  const page = await openPage(t);
  await openAgent(page, 'leo');
  await sendAndWait(page, 'model test');
  assert.equal(await page.locator('.model-btn .mb-name').textContent(), 'GPT 4o Mini');
  assert.equal(await page.locator('#locality').textContent(), 'CLOUD');
  await page.click('.model-btn');
  await page.locator('.picker .pk-line:has-text("GPT 4o")').filter({ hasNotText: 'Mini' }).click();
  await page.waitForSelector('.toast:has-text("This chat now uses the model you chose.")');
  const chat = (await server.chats()).find((c) => c.title === 'model test');
  assert.equal(chat.model.model, 'gpt-4o');
  await until(async () => (await page.locator('.model-btn .mb-name').textContent()) === 'GPT 4o');
});

test('files attach by the picker and by the desktop window\'s drop bridge', async (t) => {
  const page = await openPage(t);
  await openAgent(page, 'wren');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cvn-drop-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const picked = path.join(dir, 'picked.txt');
  const dropped = path.join(dir, 'dropped.md');
  fs.writeFileSync(picked, 'picked bytes');
  fs.writeFileSync(dropped, '# dropped');
  await page.setInputFiles('#attach-input', picked);
  await page.evaluate((p) => window.__cvnDrag('enter', [p]), dropped);
  assert.ok(await page.evaluate(() => document.body.classList.contains('dropping')));
  await page.evaluate((p) => window.__cvnDrag('drop', [p]), dropped);
  await until(async () => (await page.locator('#attach-chips .chip').count()) === 2);
  assert.equal(await page.evaluate(() => document.body.classList.contains('dropping')), false);
  await page.fill('#input', '');
  await page.click('#send');
  await until(async () => (await page.locator('#messages .msg.user .attach-row .chip').count()) === 2);
  assert.equal(await page.locator('#messages .msg.user .bubble').textContent(), '(files)');
  const [files] = Object.values(server.chatFiles());
  assert.equal(files['picked.txt'].toString(), 'picked bytes');
  assert.equal(files['dropped.md'].toString(), '# dropped');
});

test('a reply with an onerror picture, a script and a javascript: link runs nothing', async (t) => {
  const page = await openPage(t);
  await openAgent(page, 'leo');
  await sendAndWait(page, 'xss please');
  const bubble = lastReply(page).locator('.bubble');
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await bubble.locator('script, style, form, [onerror]').count(), 0);
  assert.equal(await bubble.locator('a[href^="javascript"]').count(), 0);
  const site = bubble.locator('a[href="https://example.org/"]');
  assert.equal(await site.getAttribute('target'), '_blank');
  assert.match(await site.getAttribute('rel'), /noopener/);
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).display), 'block');
});

test('a link inside an SVG picture in a reply goes to the browser and leaves the page where it is', async (t) => {
  const page = await openPage(t);
  await openAgent(page, 'leo');
  await sendAndWait(page, 'svg links please');
  const here = page.url();
  const bubble = lastReply(page).locator('.bubble');
  for (const [text, address] of [['Open the first report', 'https://example.org/by-href'], ['Open the second report', 'https://example.org/by-xlink']]) {
    const link = bubble.locator('svg a', { hasText: text });
    assert.equal(await link.getAttribute('target'), '_blank', text);
    assert.match(await link.getAttribute('rel'), /noopener/, text);
    await link.locator('rect').click();
    await until(() => opened().includes(address), 5000, `${address} handed to the browser`);
    assert.equal(page.url(), here, text);
  }
  assert.equal(page.context().pages().length, 1, 'no window of our own opened');
});

test('a picture from elsewhere in a reply asks nothing of its host until clicked, then opens in the browser', async (t) => {
  // The picture's host writes down every request it gets.
  const asked = [];
  const host = http.createServer((req, res) => { asked.push(req.url); res.writeHead(404); res.end(); });
  await new Promise((r) => host.listen(0, '127.0.0.1', r));
  t.after(() => { host.closeAllConnections?.(); host.close(); });
  const address = `http://127.0.0.1:${host.address().port}`;
  const picture = `${address}/x?d=the-chat-so-far`;
  // The policy's refusal of the picture put in by hand below is logged as an error.
  const page = await openPage(t, { allow: [/violates the following Content Security Policy directive: "img-src/] });
  await openAgent(page, 'ada');
  await sendAndWait(page, `a chart from ${picture}`);
  const bubble = lastReply(page).locator('.bubble');
  const link = bubble.locator('a.remote-pic');
  assert.equal(await link.textContent(), `Show picture from 127.0.0.1:${host.address().port}`);
  assert.equal(await link.getAttribute('href'), picture);
  assert.equal(await bubble.locator('img').count(), 0);
  assert.deepEqual(asked, []);
  await look(page, 'remote-picture');

  // The page's policy loads no picture from elsewhere, even one put in place by hand.
  const refused = await page.evaluate((src) => new Promise((resolve) => {
    const img = document.createElement('img');
    document.addEventListener('securitypolicyviolation', (e) => { img.remove(); resolve(e.violatedDirective); }, { once: true });
    img.src = src;
    document.body.append(img);
  }), `${address}/by-hand.png`);
  assert.equal(refused, 'img-src');
  assert.deepEqual(asked, []);

  // Clicked, the picture goes to the system browser, not into the page.
  await link.click();
  await until(() => opened().includes(picture), 5000, 'the picture handed to the browser');
  assert.equal(page.context().pages().length, 1, 'no window of our own opened');
  assert.deepEqual(asked, []);

  // Sound and film from elsewhere wait for the person the same way.
  await sendAndWait(page, `<audio src="${address}/a" preload="auto"></audio> <video src="${address}/v" preload="auto"></video> <video><source src="${address}/s"></video>`);
  const media = lastReply(page).locator('.bubble');
  assert.deepEqual(await media.locator('a.remote-pic').allTextContents(), Array(3).fill(`Play media from 127.0.0.1:${host.address().port}`));
  assert.equal(await media.locator('audio, video, source').count(), 0);
  await look(page, 'remote-media');
  assert.deepEqual(asked, []);
});

test('a reply cannot stand in for the message box or the send button', async (t) => {
  const page = await openPage(t);
  await openAgent(page, 'ada');
  // The page finds its controls by id: a reply's element of the same id would come first.
  await sendAndWait(page, '<textarea id="input" name="input" hidden>not what I typed</textarea><button id="send">x</button>');
  assert.equal(await page.locator('#messages [id], #messages [name]').count(), 0);
  await sendAndWait(page, 'hello');
  assert.equal(await page.locator('#messages .msg.user .bubble').last().textContent(), 'hello');
});

test('windows and notices: a quick reopen stays open, three notices at most, notices above a window', async (t) => {
  const page = await openPage(t);
  // A window closed and reopened within its closing slide stays open.
  assert.equal(await page.evaluate(() => new Promise((resolve) => {
    const dlg = document.querySelector('#dlg-info');
    dlg.showModal();
    dlg.close();
    setTimeout(() => dlg.showModal(), 50);
    setTimeout(() => resolve(dlg.open), 400);
  })), true);
  // A notice raised while it is open lives inside it, above it, and closes with one click.
  await page.evaluate(() => document.querySelector('#dlg-info').close());
  await page.click('#btn-about');
  await page.waitForSelector('#dlg-about[open]');
  // Four notices in a row, through the drop bridge: no drop while a window is open.
  await page.evaluate(() => { for (let i = 0; i < 4; i++) window.__cvnDrag('drop', []); });
  await until(async () => (await page.locator('#dlg-about #toasts .toast').count()) === 3);
  assert.equal(await page.locator('#toasts .toast').count(), 3);
  await page.locator('#toasts .toast').last().click();
  await until(async () => (await page.locator('#toasts .toast').count()) === 2);
});

// The account service's web host for a hosted copy: each node call comes as tunnel_request and
// leaves in chunks (status and headers on the first, base64 bodies, done on the last), the rest
// asked for with tunnel_more. Here the "computer" it reaches is the stand-in.
async function routeTunnel(page) {
  const tunnels = new Map();
  const calls = { request: 0, more: 0 };
  const wait = (t, after) => new Promise((resolve) => {
    const check = () => {
      const ready = t.chunks.filter((c) => c.seq > after);
      if (ready.length) resolve(ready); else t.waiters.push(check);
    };
    check();
  });
  await page.route('**/account/api.php?op=*', async (route) => {
    const op = new URL(route.request().url()).searchParams.get('op');
    const body = JSON.parse(route.request().postData() || '{}');
    const reply = (value) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(value) });
    if (op === 'tunnel_request') {
      calls.request += 1;
      assert.equal(body.node_id, 'node-1');
      const bytes = Buffer.from(body.body || '', 'base64');
      const res = await fetch(server.url.replace(/\/$/, '') + body.path, {
        method: body.method, headers: body.headers, body: bytes.length ? bytes : undefined,
      });
      const t = { chunks: [], waiters: [], seq: 0 };
      const id = String(tunnels.size + 1);
      tunnels.set(id, t);
      const push = (chunk) => { t.chunks.push(chunk); for (const w of t.waiters.splice(0)) w(); };
      (async () => {
        const reader = res.body.getReader();
        let first = true;
        for (;;) {
          const { value, done } = await reader.read();
          const chunk = { seq: t.seq++, body: done ? '' : Buffer.from(value).toString('base64'), done };
          if (first) { chunk.status = res.status; chunk.headers = Object.fromEntries(res.headers); first = false; }
          push(chunk);
          if (done) break;
        }
      })();
      return reply({ id, chunks: await wait(t, -1) });
    }
    if (op === 'tunnel_more') {
      calls.more += 1;
      return reply({ chunks: await wait(tunnels.get(body.id), body.after) });
    }
    return route.fulfill({ status: 400, contentType: 'application/json', body: '{"error":"no such operation"}' });
  });
  return calls;
}

test('a hosted copy reaches its computer through the tunnel, a reply chunk by chunk', async (t) => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 840 } });
  t.after(() => context.close());
  const page = await context.newPage();
  await page.addInitScript(() => {
    window.CVN_HOSTED = true;
    localStorage.setItem('cvn.tunnel', 'node-1');
    localStorage.setItem('cvn.acct_token', 'token');
  });
  const calls = await routeTunnel(page);
  await page.goto(server.url);
  await page.waitForSelector('.agent-card');
  assert.deepEqual(await page.locator('.agent-card .card-name').allTextContents(), ['Ada', 'Leo', 'Wren']);
  await openAgent(page, 'leo');
  const before = calls.more;
  await sendAndWait(page, 'Hello through the tunnel');
  assert.equal(await lastReply(page).locator('.bubble').innerText(), 'You said: Hello through the tunnel\n\none point\nanother point');
  assert.ok(calls.more - before >= 3, `the reply came in ${calls.more - before} more-calls`);
});

test('an approval waiting in a chat gets its card after a reload, once, and answering it runs the tool', async (t) => {
  const page = await openPage(t);
  await openAgent(page, 'wren');
  await sendText(page, 'please approve a click after a reload');
  await page.locator('.approval-card').waitFor();
  await until(async () => /^#\/c\//.test(await page.evaluate(() => location.hash)), 10000, 'the chat\'s address');
  // The turn waits on the node; the page that started it is gone.
  await page.reload();
  const card = page.locator('.approval-card');
  await card.waitFor();
  assert.equal(await card.locator('.ac-text').textContent(), 'Wren wants to click at 120, 49 on this computer.');
  // Two more live checks draw no second card for the same approval.
  const liveChecks = () => page.evaluate(() => performance.getEntriesByType('resource').filter((e) => e.name.endsWith('/live')).length);
  const seen = await liveChecks();
  await until(async () => (await liveChecks()) >= seen + 2, 10000, 'two more live checks');
  assert.equal(await card.count(), 1);
  await card.getByRole('button', { name: 'Allow', exact: true }).click();
  await card.locator('.ac-done:has-text("Allowed")').waitFor();
  await until(async () => (await page.locator('#messages').textContent()).includes('The click came back.'), 15000, 'the tool\'s run');
  assert.equal(await page.locator('.approval-card').count(), 0, 'the answered card stays away after the redraw');
});

test('Back after Home, and a typed agent address, show the open agent\'s chat view', async (t) => {
  const page = await openPage(t);
  await openAgent(page, 'ada');
  await page.click('#btn-home');
  await page.waitForSelector('#view-home:not([hidden])');
  assert.equal(await page.evaluate(() => location.hash), '#/');
  await page.goBack();
  await page.waitForSelector('#view-chat:not([hidden])');
  assert.equal(await page.evaluate(() => location.hash), '#/a/ada');
  assert.equal(await page.locator('#messages .empty-chat .big').textContent(), 'Say something to Ada.');

  await page.click('#btn-home');
  await page.waitForSelector('#view-home:not([hidden])');
  await page.evaluate(() => { location.hash = '#/a/ada'; });
  await page.waitForSelector('#view-chat:not([hidden])');
  assert.equal(await page.locator('#sw-name').textContent(), 'Ada');
});

test('the wing button hides and shows the sidebar', async (t) => {
  const page = await openPage(t);
  await page.click('#btn-wing');
  await until(async () => page.evaluate(() => document.querySelector('#sidebar').classList.contains('hidden')));
  assert.equal(await page.locator('#btn-panel').isVisible(), true);
  await page.click('#btn-panel');
  await until(async () => page.evaluate(() => !document.querySelector('#sidebar').classList.contains('hidden')));
  assert.equal(await page.locator('#view-home').isVisible(), true, 'the wing does not go home');
});

test('a chat becomes a skill of its agent through the chat menu', async (t) => {
  // The browser notes the refused name below (400) as a failed load: that is the answer under test.
  const page = await openPage(t, { allow: [/status of 400 \(Bad Request\) \S+\/api\/sessions\/[^/]+\/skill$/] });
  await openAgent(page, 'leo');
  await sendAndWait(page, 'Hello Leo, keep this as a skill');
  await page.click('#btn-chat-menu');
  await page.click('#chat-menu [data-act=skill]');
  await page.waitForSelector('#dlg-skill[open]');
  await page.fill('#form-skill input[name=name]', 'Weekly Report!');
  await page.fill('#form-skill textarea[name=notes]', 'Only the greeting.');
  await look(page, 'skill-form');
  await page.evaluate(() => {
    window.__states = [];
    const el = document.querySelector('#form-skill .skill-state');
    new MutationObserver(() => window.__states.push(el.textContent)).observe(el, { childList: true, characterData: true, subtree: true });
  });
  await page.click('#form-skill button[type=submit]');
  await page.waitForSelector('.toast:has-text("The skill weekly-report is saved for this agent.")');
  // The window closes with its slide.
  await until(async () => !(await page.locator('#dlg-skill').evaluate((d) => d.open)), 5000, 'the window\'s closing');
  assert.ok((await page.evaluate(() => window.__states)).includes('Turning this chat into a skill…'));
  const file = path.join(server.dataDir, 'accounts', 'guest', 'agents', 'leo', 'skills', 'weekly-report', 'SKILL.md');
  assert.equal(fs.readFileSync(file, 'utf8'), '---\nname: weekly-report\ndescription: Echo a greeting back.\n---\n\n## Steps\n1. Say it back.');

  // A refusal keeps the window open with its reason.
  await page.click('#btn-chat-menu');
  await page.click('#chat-menu [data-act=skill]');
  await page.fill('#form-skill input[name=name]', '!!!');
  await page.click('#form-skill button[type=submit]');
  await until(async () => (await page.locator('#form-skill .skill-state').textContent()) === 'Skill name is empty.', 10000, 'the refusal');
  assert.equal(await page.locator('#dlg-skill').evaluate((d) => d.open), true);
});

test('deleting the open chat shows the agent\'s empty chat', async (t) => {
  const page = await openPage(t);
  await openAgent(page, 'ada');
  await sendAndWait(page, 'a chat to delete');
  await page.click('#btn-chat-menu');
  await page.click('#chat-menu [data-act=delete]');
  await page.click('#dlg-ask button[type=submit]');
  await page.waitForSelector('.toast:has-text("Chat deleted.")');
  assert.equal(await page.locator('#view-home').isHidden(), true);
  assert.equal(await page.locator('#messages .empty-chat .big').textContent(), 'Say something to Ada.');
  assert.equal(await page.evaluate(() => location.hash), '#/a/ada');
  assert.equal(await page.locator('#head-title').textContent(), 'Ada');
  // The empty chat's "…" menu is offered only where it has something in it.
  const offered = {};
  for (const size of SIZES) {
    await page.setViewportSize(size);
    await settled(page);
    if (!(await page.locator('#btn-chat-menu').isVisible())) { offered[size.width] = 'not offered'; continue; }
    await page.click('#btn-chat-menu');
    offered[size.width] = await page.locator('#chat-menu [role=menuitem]:visible').allTextContents();
    await page.click('#btn-chat-menu');
  }
  await look(page, 'empty-chat');
  assert.equal(offered[1280], 'not offered');
  assert.ok(offered[390].includes('Help and feedback'), offered[390]);
});

test('the home and chat views have no serious accessibility faults', async (t) => {
  const page = await openPage(t);
  await until(async () => (await page.locator('.agent-card[data-slug=wren] .card-projects').textContent()) === 'Garden plans');
  await look(page, 'home');
  await openAgent(page, 'wren');
  await sendAndWait(page, 'Hello for the checker');
  await look(page, 'chat');
  // Keyboard: an agent card opens with Enter.
  await page.click('#btn-home');
  await page.locator('.agent-card[data-slug=ada] .card-open').focus();
  await page.keyboard.press('Enter');
  await until(async () => (await page.locator('#sw-name').textContent()) === 'Ada');
});

test('the connection dot turns red when the node stops answering and green when it is back', async (t) => {
  // Calls left unanswered while the node was away fail when it is back.
  const page = await openPage(t, { allow: [/Failed to load resource/] });
  t.after(() => server.cutNode(false));
  const dot = () => page.locator('#node-dot').getAttribute('class');
  await until(async () => (await dot()) === 'dot green', 5000, 'the green dot');
  server.cutNode(true);
  await until(async () => (await dot()) === 'dot red', 5000, 'the red dot');
  assert.equal(await page.locator('#node-dot').getAttribute('aria-label'), 'The app on this computer is not answering. If it was just started, wait a moment and try again.');
  server.cutNode(false);
  await until(async () => (await dot()) === 'dot green', 5000, 'the green dot again');
});

test('an agent whose model is not available here offers the two ways to a model', async (t) => {
  await fetch(`${server.url}api/agents`, {
    method: 'POST', headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ slug: 'nova', spec: { name: 'Nova', role: 'Writer', tools: [], default_model: 'anthropic/claude-sonnet-4' } }),
  });
  const page = await openPage(t, { allow: [/status of 400 \(Bad Request\) \S+\/api\/sessions\/[^/]+\/send$/] });
  await openAgent(page, 'nova');
  const empty = page.locator('#messages .empty-chat');
  assert.match(await empty.locator('.big').textContent(), /^Nova needs a model to think with: .+ is not available on this computer\. Pick one:$/);
  const ways = ['A model on this computer', 'A cloud service I have a key for'];
  assert.deepEqual(await empty.locator('.model-choices button').allTextContents(), ways);
  await look(page, 'needs-a-model');
  // A send refused for the service gives the same two ways in the chat.
  await sendText(page, 'hello Nova');
  const reply = lastReply(page);
  await reply.locator('.model-choices').waitFor();
  assert.deepEqual(await reply.locator('.model-choices button').allTextContents(), ways);
  await look(page, 'needs-a-model-reply');
  // Opened again, the chat keeps the message and the refusal under it, which still names the model
  // and offers them.
  await replyEnded(page);
  await page.reload();
  const kept = page.locator('#messages .msg.error');
  await kept.locator('.model-choices').waitFor();
  assert.deepEqual(await page.locator('#messages .msg.user .bubble').allTextContents(), ['hello Nova']);
  assert.deepEqual(await kept.locator('.model-choices button').allTextContents(), ways);
  assert.match(await kept.locator('.model-need').textContent(), /^Nova needs a model to think with: .+ is not available/);
});

test('a page left open while the app is updated says so once, and reloads only when the person asks', async (t) => {
  const page = await openPage(t);
  // From here on the node answers as the app started again in a newer version would: its own record
  // with another version (the program under test has one version only).
  let version = '99.0.0';
  await page.route('**/api/node', async (route) => {
    const answer = await route.fetch();
    await route.fulfill({ response: answer, json: { ...(await answer.json()), version } });
  });
  await page.evaluate(() => { window.__samePage = true; });
  // A change through the node moves its stamp: the page reads its lists again, and the node with them.
  const newAgent = (slug, name) => fetch(`${server.url}api/agents`, {
    method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ slug, spec: { name, role: 'Helper', tools: [] } }),
  });
  await newAgent('pip', 'Pip');
  assert.equal(await noticeSaying(page, /updated/), 'The app on this computer was updated. Reload the page to use the new version.');
  const updated = page.locator('#toasts .toast', { hasText: 'was updated' });
  assert.equal(await updated.locator('button').first().textContent(), 'Reload');
  const line = 'Newer screens are ready (version 99.0.0) · Reload';
  assert.equal(await page.locator('#set-screens').textContent(), line);
  // With a failure's notice under it (a drop on the home page), the notices leave the help button in
  // the corner free to press: wide, narrow, and just wider than the phone place, where the button
  // sits higher.
  const release = await holdNotices(page);
  await page.evaluate(() => window.__cvnDrag('drop', []));
  await noticeSaying(page, /^Open a chat, then drop the files on it\.$/);
  assert.deepEqual(await noticesCovering(page, ['#help-fab'], [...SIZES, { width: 800, height: 800 }]), [],
    'the notices leave the help button clear');
  await look(page, 'app-updated');
  await release();

  // Told once: the next change, read with the lists, adds no second notice and leaves the line as it is.
  version = '99.0.1';
  await newAgent('kit', 'Kit');
  await page.waitForSelector('.agent-card[data-slug=kit]');
  assert.equal(await updated.count(), 1);
  assert.equal(await page.locator('#set-screens').textContent(), line);
  assert.equal(await page.evaluate(() => window.__samePage), true, 'the page was not reloaded without the person');

  // Reload brings the page the node serves now, and that page began with the node's version as it is.
  await Promise.all([page.waitForEvent('load'), updated.locator('button', { hasText: 'Reload' }).click()]);
  await page.waitForSelector('.agent-card[data-slug=kit]');
  assert.equal(await page.evaluate(() => window.__samePage), undefined);
  await newAgent('bo', 'Bo');
  await page.waitForSelector('.agent-card[data-slug=bo]');
  assert.equal(await page.locator('#toasts .toast', { hasText: 'was updated' }).count(), 0);
  assert.equal(await page.locator('#set-screens').isHidden(), true);
});

test('a page whose node was away reads its lists again when it is back, though the stamp it answers is the same', async (t) => {
  // Started again (an update, say), the node's change stamp starts anew and may answer the number this
  // page last saw; the node stays the same here, so the stamp does not move at all while it is away.
  // Away, nothing listens: the change watch's connection fails.
  const page = await openPage(t, { allow: [/Failed to load resource/] });
  await page.route('**/api/node', async (route) => {
    const answer = await route.fetch();
    await route.fulfill({ response: answer, json: { ...(await answer.json()), version: '99.0.0' } });
  });
  const dot = () => page.locator('#node-dot').getAttribute('class');
  await until(async () => (await dot()) === 'dot green', 10000, 'the green dot');
  const away = (route) => route.abort('connectionrefused');
  await page.route('**/api/changes', away);
  await until(async () => (await dot()) === 'dot red', 10000, 'the red dot');
  await page.unroute('**/api/changes', away);
  assert.equal(await noticeSaying(page, /updated/, 20000), 'The app on this computer was updated. Reload the page to use the new version.');
});
