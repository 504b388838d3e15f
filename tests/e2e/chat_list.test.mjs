// A long chat list in Debian's Chromium against the real program: read in pages as it scrolls,
// drawn only where it shows, and kept current as chats come.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { PROGRAM, until } from './program.mjs';
import { launch, look, nodeCall, openPage } from './page_kit.mjs';
import { startStandIn } from './stand_in.mjs';

const COUNT = 300;
let server;
let browser;

before(async () => {
  server = await startStandIn({ program: PROGRAM });
  const base = Date.now() - 60_000;
  // "Chat 300" is the newest, "Chat 1" the oldest; "Chat 101" and "Chat 100", where the page reads
  // its third page, share their time.
  const chats = [];
  for (let i = COUNT; i >= 1; i--) chats.push({ agent: 'wren', title: `Chat ${i}`, at: base - (COUNT - (i === 100 ? 101 : i)) * 1000 });
  server.seedChats(chats);
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

// What the list shows: the titles of the rows drawn, and how many rows the whole list stands for
// (the rows drawn and the spacers' height in rows).
const listState = (page) => page.evaluate(() => {
  const list = document.querySelector('#sessions');
  const rows = [...list.querySelectorAll('.side-row')];
  const row = rows[0] ? rows[0].offsetHeight : 0;
  const spaced = [...list.querySelectorAll('.side-spacer')].reduce((n, s) => n + s.offsetHeight, 0);
  return { titles: rows.map((r) => r.querySelector('.row-title').textContent), rows: rows.length, stands: row ? rows.length + Math.round(spaced / row) : 0 };
});

const scrollSide = (page, where) => page.evaluate((w) => {
  const s = document.querySelector('.side-scroll');
  s.scrollTop = w === 'end' ? s.scrollHeight : 0;
}, where);

test('a long chat list scrolls to its oldest chat, opens it and takes a new chat at the top', async (t) => {
  const page = await openPage(t, browser, `${server.url}#/a/wren`);
  await page.waitForSelector('#sessions .side-row .row-title');
  const first = await listState(page);
  assert.equal(first.titles[0], 'Chat 300');
  assert.ok(first.rows < 60, `${first.rows} rows drawn for a list that shows about 20`);

  // Scrolled to the end again and again, the list reads its further pages until the oldest shows.
  await until(async () => {
    await scrollSide(page, 'end');
    return (await listState(page)).titles.includes('Chat 1');
  }, 20000, 'the oldest chat');
  const end = await listState(page);
  assert.equal(end.titles.at(-1), 'Chat 1');
  assert.equal(end.stands, COUNT, 'every chat once, none repeated or left out');
  assert.ok(end.rows < 60, `${end.rows} rows drawn at the end`);

  await page.locator('#sessions .row-title', { hasText: /^Chat 1$/ }).click();
  await until(async () => (await page.locator('#head-title').textContent()) === 'Chat 1', 10000, 'the oldest chat open');
  assert.equal(await page.locator('#sessions .side-row.active .row-title').textContent(), 'Chat 1');
  assert.match(await page.evaluate(() => location.hash), /^#\/c\//);
  await look(page, 'chat-list-end', '#sidebar');

  // A chat made elsewhere comes to the top of the list with the next look at the node's changes.
  await nodeCall({ port: server.nodePort }, 'POST', '/api/sessions', { agent: 'wren', title: 'Newest chat' });
  await until(async () => {
    await scrollSide(page, 'top');
    return (await listState(page)).titles[0] === 'Newest chat';
  }, 20000, 'the new chat at the top');
  const top = await listState(page);
  assert.deepEqual(top.titles.slice(0, 3), ['Newest chat', 'Chat 300', 'Chat 299']);
  assert.equal(top.stands, COUNT + 1);
});
