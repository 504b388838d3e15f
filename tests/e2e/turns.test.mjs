// A reply in the page against the real program: one that goes on while the page reloads, one the
// model service refuses, and the person's Stop, from the page that reads the reply and from one that
// came back to it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { PROGRAM, until } from './program.mjs';
import { launch, look, openPage } from './page_kit.mjs';
import { startStandIn } from './stand_in.mjs';

let server;
let browser;

before(async () => {
  server = await startStandIn({ program: PROGRAM });
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

async function openWren(t, options = {}) {
  const page = await openPage(t, browser, server.url, options);
  await page.waitForSelector('.agent-card');
  await page.click('.agent-card[data-slug="wren"]');
  await page.waitForSelector('#view-chat:not([hidden])');
  return page;
}

async function sendText(page, text) {
  await page.fill('#input', text);
  await page.keyboard.press('Enter');
}

// Sends and waits until the reply has ended. The send button is disabled in the same step that
// shows the person's message, so the wait cannot end before the reply began.
async function sendAndWait(page, text) {
  const before = await page.locator('#messages .msg.user').count();
  await sendText(page, text);
  await until(async () => (await page.locator('#messages .msg.user').count()) > before, 10000, 'the message');
  await replyEnded(page);
}

const lastReply = (page) => page.locator('#messages .msg:not(.user)').last();
const replyText = async (page) => ((await lastReply(page).count()) ? lastReply(page).innerText() : '');
// The reply this page reads has ended: the page takes the next message.
const replyEnded = (page) => until(async () => !(await page.evaluate(() => document.querySelector('#send').disabled)), 10000, 'the end of the reply');
// After a reload the chat is drawn from the node: its person's message is there.
async function reopened(page, text) {
  await page.reload();
  await until(async () => (await page.locator('#messages .msg.user .bubble').allTextContents()).includes(text), 10000, 'the reopened chat');
}
const shows = (page, selector) => page.evaluate((s) => { const el = document.querySelector(s); return !!el && !el.hidden; }, selector);

test('a reply goes on through a reload: the chat shows it running, then the stored reply', async (t) => {
  let release;
  server.hooks.hold = new Promise((r) => { release = r; });
  t.after(() => { release(); server.hooks.hold = null; });
  const page = await openWren(t);
  await sendText(page, 'please hold the line');
  await until(async () => (await replyText(page)).includes('First part of the answer.'), 10000, 'the first part');
  assert.equal(await shows(page, '#stop'), true);
  assert.equal(await shows(page, '#send'), false);

  // The page that comes back follows the reply still being written, with its Stop.
  await reopened(page, 'please hold the line');
  await until(async () => (await page.locator('#messages .msg.assistant .bubble.caret').count())
    && (await page.locator('#messages .msg.assistant .bubble.caret').innerText()).includes('First part of the answer.'), 10000, 'the running reply');
  await until(() => shows(page, '#stop'), 10000, 'the Stop button');
  assert.equal(await shows(page, '#send'), true);
  await look(page, 'reply-running-after-reload', null, { moving: true });

  release();
  await until(async () => (await page.locator('#messages .msg.assistant .bubble').allInnerTexts())
    .includes('First part of the answer. Second part.'), 10000, 'the stored reply');
  await until(async () => !(await page.locator('#messages .bubble.caret').count()), 10000, 'the end of the live reply');
  await until(async () => !(await shows(page, '#stop')), 10000, 'Stop to go');
});

test('a send the service refuses keeps the message with the error under it, after a reload too', async (t) => {
  // The browser notes the refused send (400) as a failed load: that is the answer under test.
  const page = await openWren(t, { allow: [/status of 400/] });
  const refused = 'Error: Test service did not accept the key (401 Unauthorized: Refused with 401). Check the key in Settings › Your models › Test service.';
  await sendAndWait(page, 'status 401 please');
  assert.equal(await lastReply(page).getAttribute('class'), 'msg error');
  assert.equal(await lastReply(page).locator('.bubble').innerText(), refused);
  await look(page, 'failed-send');

  await reopened(page, 'status 401 please');
  await until(async () => (await replyText(page)).includes('Test service did not accept the key'), 10000, 'the stored failure');
  assert.equal(await lastReply(page).getAttribute('class'), 'msg error');
  assert.equal(await lastReply(page).locator('.bubble').innerText(), refused);

  await sendAndWait(page, 'status 500 now');
  assert.equal(await lastReply(page).locator('.bubble').innerText(),
    'Error: Test service failed on its side (500 Internal Server Error: Refused with 500). Try again in a moment; if it keeps failing, check the service in Settings › Your models › Test service or pick another model.');
  assert.deepEqual(await page.locator('#messages .msg.user .bubble').allTextContents(), ['status 401 please', 'status 500 now']);
});

test('Stop ends a reply in progress and keeps what came, here and from a page that came back', async (t) => {
  const page = await openWren(t);
  await sendText(page, 'keep going');
  await until(async () => (await replyText(page)).includes('Still thinking'), 10000, 'the first words');
  await page.click('#stop');
  await replyEnded(page);
  assert.equal(await lastReply(page).locator('.bubble').innerText(), 'Still thinking');
  assert.equal(await shows(page, '#stop'), false);
  assert.equal(await shows(page, '#send'), true);

  await sendText(page, 'keep going again');
  await until(async () => (await page.locator('#messages .msg.assistant .bubble').allInnerTexts()).length === 2
    && (await replyText(page)).includes('Still thinking'), 10000, 'the second reply');
  await reopened(page, 'keep going again');
  await until(() => shows(page, '#stop'), 10000, 'the Stop button');
  await page.click('#stop');
  await until(async () => !(await shows(page, '#stop')), 10000, 'Stop to go');
  await until(async () => (await page.locator('#messages .msg.assistant .bubble').allInnerTexts())
    .filter((b) => b === 'Still thinking').length === 2, 10000, 'both stored replies');
  assert.equal(await page.locator('#messages .bubble.caret').count(), 0);
});

// The chats of Wren the node keeps, and the messages of one.
const wrenChats = async () => (await server.chats()).filter((c) => c.agent === 'wren');
const storedMessages = async (id) => (await fetch(`${server.url}api/sessions/${encodeURIComponent(id)}/messages`)).json();

test('a second Enter while a send is still on its way sends nothing more', async (t) => {
  // The step before the reply is held until both Enters were pressed: the new chat's making, or
  // the upload of an attached file.
  const cases = [
    { what: 'the new chat', held: '**/api/sessions', file: null },
    { what: 'the upload', held: '**/api/sessions/*/files', file: { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('notes') } },
  ];
  for (const c of cases) {
    const page = await openWren(t);
    const before = (await wrenChats()).length;
    let release;
    const pressed = new Promise((r) => { release = r; });
    let reached = false;
    await page.route(c.held, async (route) => {
      if (route.request().method() === 'POST') { reached = true; await pressed; }
      await route.continue();
    });
    if (c.file) {
      await page.setInputFiles('#attach-input', c.file);
      await until(async () => (await page.locator('#attach-chips .chip').count()) === 1, 10000, 'the attached file');
    }
    await page.fill('#input', `only once, past ${c.what}`);
    await page.keyboard.press('Enter');
    await until(async () => reached, 10000, c.what);
    await page.keyboard.press('Enter');
    release();
    await until(async () => (await page.locator('#messages .msg.user').count()) > 0, 10000, 'the message');
    await replyEnded(page);
    assert.equal(await page.locator('#messages .msg.user').count(), 1, c.what);
    const chats = await wrenChats();
    assert.equal(chats.length, before + 1, c.what);
    // Newest first: the chat this send made.
    const users = (await storedMessages(chats[0].id)).filter((m) => m.role === 'user');
    assert.equal(users.length, 1, c.what);
  }
});

test('a send that never reaches the node puts the text and files back in the box; one the node answers does not', async (t) => {
  // The browser notes the dropped send and the refused one (400) as failed loads.
  const page = await openWren(t, { allow: [/net::ERR_FAILED/, /status of 400/] });
  const chips = () => page.locator('#attach-chips .chip').evaluateAll((list) => list.map((c) => c.title));
  await page.route('**/send', (route) => route.abort());
  await page.setInputFiles('#attach-input', { name: 'plan.txt', mimeType: 'text/plain', buffer: Buffer.from('plan') });
  await sendText(page, 'lost on the way');
  await until(async () => (await page.locator('#messages .msg.error').count()) === 1, 10000, 'the failure');
  await replyEnded(page);
  assert.equal(await page.inputValue('#input'), 'lost on the way');
  assert.deepEqual(await chips(), ['plan.txt']);
  assert.equal(await page.locator('#messages .msg.user').count(), 0, 'the message that did not go is shown');
  await look(page, 'send-not-reached');

  // Once the node is reached, the same press sends them; a failure the node answers is kept with
  // the message, so the box stays empty.
  await page.unroute('**/send');
  await page.keyboard.press('Enter');
  await replyEnded(page);
  assert.equal(await page.inputValue('#input'), '');
  assert.deepEqual(await chips(), []);
  await sendAndWait(page, 'status 401 please');
  assert.equal(await lastReply(page).getAttribute('class'), 'msg error');
  assert.equal(await page.inputValue('#input'), '');
  const [chat] = await wrenChats();
  assert.deepEqual((await storedMessages(chat.id)).filter((m) => m.role === 'user').map((m) => m.content),
    ['lost on the way', 'status 401 please']);
  assert.deepEqual(await page.locator('#messages .msg.user .bubble').allTextContents(), ['lost on the way', 'status 401 please']);
});

test('a message the node refuses to take stays in the box with its files, and the refusal shows', async (t) => {
  // The browser notes the refused send (400) as a failed load: that is the answer under test.
  const page = await openWren(t, { allow: [/status of 400/] });
  const chips = () => page.locator('#attach-chips .chip').evaluateAll((list) => list.map((c) => c.title));
  const shownMessages = () => page.locator('#messages .msg.user .bubble').allTextContents();
  const TOO_LONG = 'Error: That message is too long to send. Attach it as a file instead.';
  // Pasted past the most a send may bring: the node refuses it before keeping anything.
  const long = `A long paste. ${'x'.repeat(2 * 1024 * 1024)}`;
  await page.setInputFiles('#attach-input', { name: 'plan.txt', mimeType: 'text/plain', buffer: Buffer.from('plan') });
  await page.fill('#input', long);
  await page.keyboard.press('Enter');
  await until(async () => (await page.locator('#messages .msg.error').count()) === 1, 20000, 'the refusal');
  await replyEnded(page);
  assert.equal(await lastReply(page).locator('.bubble').innerText(), TOO_LONG);
  // Once the page has asked the chat's messages, the text is back in the box and the message is
  // not shown, as the node keeps nothing of it.
  await until(async () => (await page.inputValue('#input')) === long, 10000, 'the pasted text back in the box');
  assert.deepEqual(await chips(), ['plan.txt']);
  assert.equal(await page.locator('#messages .msg.user').count(), 0, 'the refused message is shown');
  const [chat] = await wrenChats();
  assert.deepEqual(await storedMessages(chat.id), []);
  await look(page, 'send-refused');

  // Made shorter, the same press sends the text and the file, once; the file sent again takes the
  // place of the one sent with the refused message.
  await page.fill('#input', 'A short note.');
  await page.keyboard.press('Enter');
  await replyEnded(page);
  assert.equal(await page.inputValue('#input'), '');
  assert.deepEqual(await chips(), []);
  assert.deepEqual((await storedMessages(chat.id)).filter((m) => m.role === 'user').map((m) => m.content), ['A short note.']);
  assert.deepEqual(await shownMessages(), ['A short note.']);
  const files = await (await fetch(`${server.url}api/sessions/${encodeURIComponent(chat.id)}/files`)).json();
  assert.deepEqual(files.map((f) => f.name), ['plan.txt']);

  // The same text as the message before it, refused, is back in the box too: the text alone fits
  // in a send, with a file's name beside it the send is past the most it may bring.
  const head = 'Almost too long. ';
  const almost = head + 'x'.repeat(2 * 1024 * 1024 - 16 - JSON.stringify({ text: head, attachments: [], agent: '' }).length);
  await sendAndWait(page, almost);
  assert.equal(await page.inputValue('#input'), '');
  await page.setInputFiles('#attach-input', { name: 'the-attached-plan.txt', mimeType: 'text/plain', buffer: Buffer.from('plan') });
  await page.fill('#input', almost);
  await page.keyboard.press('Enter');
  await until(async () => (await page.locator('#messages .msg.error').count()) === 2, 20000, 'the second refusal');
  await replyEnded(page);
  assert.equal(await lastReply(page).locator('.bubble').innerText(), TOO_LONG);
  await until(async () => (await page.inputValue('#input')) === almost, 10000, 'the text back in the box');
  assert.deepEqual(await chips(), ['the-attached-plan.txt']);
  assert.equal(await page.locator('#messages .msg.user').count(), 2, 'the refused message is shown');
  assert.ok((await storedMessages(chat.id)).filter((m) => m.role === 'user').map((m) => m.content).join('|') === `A short note.|${almost}`,
    'the chat holds the first of the two only');
});

test('a file bigger than a chat takes is refused by its name before anything is sent', async (t) => {
  const page = await openWren(t);
  // The page knows the chat's limit: a file past it is not sent at all.
  const uploads = [];
  page.on('request', (r) => { if (/\/api\/sessions\/[^/]+\/files$/.test(r.url()) && r.method() === 'POST') uploads.push(r.url()); });
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cvn-film-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  // A name holding words the failure rules know ("credit", "401") is still only the file's name.
  for (const name of ['film.bin', 'credit-report 401.pdf']) {
    const film = path.join(dir, name);
    fs.writeFileSync(film, '');
    fs.truncateSync(film, 50 * 1024 * 1024 + 1);  // one byte more than a chat takes
    await page.setInputFiles('#attach-input', film);
    await sendText(page, 'see the film');
    await until(async () => (await page.locator('#toasts .toast.err').count()) === 1, 20000, 'the refusal');
    assert.equal(await page.locator('#toasts .toast.err .toast-text').textContent(),
      `"${name}" could not be attached. The file is larger than 50 MB, the most a chat takes.`);
    assert.equal(await page.locator('#messages .msg.user').count(), 0);
    assert.equal(await page.inputValue('#input'), 'see the film');
    await page.click('#toasts .toast.err');
    await page.locator('#attach-chips .chip button').click();
    await until(async () => !(await page.locator('#toasts .toast.err').count()), 10000, 'the notice to go');
  }
  assert.deepEqual(uploads, []);
});

test('a message typed and not sent comes back after a reload and a switch, in its own chat only, until it goes', async (t) => {
  const page = await openWren(t);
  const box = () => page.inputValue('#input');
  const boxShows = (text, what) => until(async () => (await box()) === text, 10000, what);
  const plan = 'A long plan, typed and not sent yet:\n\nfirst the list, then the letters.';
  await page.fill('#input', plan);
  await page.reload();
  await page.waitForSelector('#view-chat:not([hidden])');
  await boxShows(plan, 'the new chat\'s text after the reload');
  await look(page, 'draft-after-reload');

  // Sent, it makes the chat, and the new chat's box is empty from then on.
  await page.focus('#input');
  await page.keyboard.press('Enter');
  await replyEnded(page);
  assert.equal(await box(), '');
  const chat = await page.evaluate(() => window.location.hash);
  assert.match(chat, /^#\/c\//);

  const more = 'One more thing for this chat.';
  await page.fill('#input', more);
  await reopened(page, plan);
  await boxShows(more, 'the chat\'s text after the reload');
  await page.click('#btn-new-chat');
  await boxShows('', 'the empty new chat');
  // What is typed there and wiped again is not kept either.
  await page.fill('#input', 'gone again');
  await page.fill('#input', '');
  await page.evaluate((h) => { window.location.hash = h; }, chat);
  await boxShows(more, 'the chat\'s text after a switch');
  await page.click('#btn-new-chat');
  await boxShows('', 'the new chat still empty');

  await page.evaluate((h) => { window.location.hash = h; }, chat);
  await boxShows(more, 'the chat\'s text again');
  await page.focus('#input');
  await page.keyboard.press('Enter');
  await replyEnded(page);
  assert.equal(await box(), '');
  await reopened(page, more);
  assert.equal(await box(), '');
});
