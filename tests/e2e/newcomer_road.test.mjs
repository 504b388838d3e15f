// The newcomer's first hour in one walk, in Debian's Chromium against the real program from a fresh
// install: an account on this computer's own accounts, a model service of their own, a streamed
// reply, a second agent that may use the desktop and asks before it acts, a reload while a reply is
// being written, and a chat deleted and brought back from Recently deleted. Every step is looked at
// (axe, then screenshots at 1280×840 and 390×800 in build/screens/road-*.png).
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { PROGRAM, startProgram, until } from './program.mjs';
import { chooseModel, launch, look, nodeCall, noticeSaying, openPage, openSettingsAt, still } from './page_kit.mjs';
import { startScriptedService } from './stand_in.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

// The accounts of this computer itself: no account service is named for the program.
const OWN = { MG_ACCOUNT_URL: '' };
const shown = (page, step) => page.waitForSelector(`#dlg-signin[open] section[data-step=${step}]:not([hidden])`);
const closed = (page, id) => until(async () => !(await page.evaluate((s) => document.querySelector(s).open, id)), 10000, `${id} to close`);
const lastReply = (page) => page.locator('#messages .msg:not(.user)').last();
const replyText = async (page) => ((await lastReply(page).count()) ? lastReply(page).innerText() : '');
const replyEnded = (page) => until(async () => !(await page.evaluate(() => document.querySelector('#send').disabled)), 20000, 'the end of the reply');

async function send(page, text) {
  const before = await page.locator('#messages .msg.user').count();
  await page.fill('#input', text);
  await page.keyboard.press('Enter');
  await until(async () => (await page.locator('#messages .msg.user').count()) > before, 10000, 'the message');
}

test('the newcomer\'s road: account, model service, reply, approval, reload, second agent, a chat brought back', async (t) => {
  const service = await startScriptedService();
  const program = await startProgram({ program: PROGRAM, env: OWN });
  const stop = async () => { await program.stop(); service.stop(); };
  // The page asks for speech settings the program has no route for (404); the first message goes to
  // a model this computer lacks (400), as the page then explains; one answer to an approval is
  // refused below (503).
  const page = await openPage(t, browser, `http://127.0.0.1:${program.port}/`, { stop, allow: [/status of 404/, /status of 400/, /status of 503/] });

  // A fresh install asks for an account, kept on this computer.
  await shown(page, 'login');
  await look(page, 'road-1-signin', '#dlg-signin');
  await page.click('#dlg-signin [data-r=to-create]');
  await shown(page, 'create');
  await page.fill('[name=name]', 'Ann');
  await page.fill('[name=new_email]', 'ann@example.test');
  await page.fill('[name=new_password]', 'correct horse battery');
  await page.check('[name=terms]');
  await look(page, 'road-2-create', '#dlg-signin');
  await page.click('#dlg-signin section[data-step=create] [data-main]');
  await shown(page, 'code');
  await page.waitForSelector('#dlg-signin .si-host-codes:not([hidden])');
  await look(page, 'road-3-code', '#dlg-signin');
  const line = await page.locator('#dlg-signin .si-host-codes').textContent();
  await page.fill('[name=code]', line.match(/(\d{6})\.$/)[1]);
  await page.keyboard.press('Enter');
  await noticeSaying(page, /^Welcome, Ann\. Your assistant is ready — ask it anything\.$/, 30000);
  await page.waitForSelector('#dlg-ask[open]');
  await look(page, 'road-4-welcome-question', '#dlg-ask');
  await page.click('#dlg-ask [data-r=cancel]');
  await closed(page, '#dlg-ask');
  await page.waitForSelector('#view-chat:not([hidden])');
  assert.equal((await nodeCall(program, 'GET', '/api/account')).signed_in, true);

  // No model yet: the first message leads to adding a model service.
  await still(page);
  await send(page, 'Hello');
  await page.waitForSelector('#messages :text("needs a model to think with")');
  await replyEnded(page);
  await look(page, 'road-5-no-model');
  await page.click('#messages button:has-text("A cloud service I have a key for")');
  await page.waitForSelector('#dlg-provider[open]');
  await page.selectOption('#dlg-provider select[name=service]', 'custom');
  await page.fill('#dlg-provider input[name=key]', 'sk-road-key');
  await page.fill('#dlg-provider input[name=label]', 'Road service');
  await page.fill('#dlg-provider input[name=base_url]', service.url);
  await look(page, 'road-6-provider', '#dlg-provider');
  await page.click('#dlg-provider [data-r=save]');
  await page.waitForSelector('.toast:has-text("Your changes are saved.")');
  await closed(page, '#dlg-provider');
  if (await page.evaluate(() => document.querySelector('#dlg-settings').open)) {
    await still(page);
    await page.click('#settings-close');
    await closed(page, '#dlg-settings');
  }
  const key = await until(() => page.evaluate(() => [...document.querySelectorAll('#model-select option')].map((o) => o.value).find((v) => v.endsWith('/gpt-4o-mini'))), 10000, 'the new service in the menu');
  await chooseModel(page, key);

  // A streamed reply: its first pieces are on screen while the last one is still held back.
  let letGo;
  const held = new Promise((r) => { letGo = r; });
  service.hooks.beforeLastPiece = () => held;
  t.after(() => { letGo(); service.hooks.beforeLastPiece = null; });
  await send(page, 'Hello there');
  await until(async () => (await replyText(page)).includes('one point'), 30000, 'the first pieces');
  assert.ok(!(await replyText(page)).includes('another point'), 'the last piece is not there yet');
  await look(page, 'road-7-reply-streaming', null, { moving: true });
  letGo();
  service.hooks.beforeLastPiece = null;
  await until(async () => (await replyText(page)).includes('another point'), 10000, 'the whole reply');
  await replyEnded(page);
  assert.match(await lastReply(page).locator('.bubble').innerText(), /^You said: Hello there\s+one point\s+another point$/);
  await look(page, 'road-8-reply');

  // A second agent, who may use the desktop and asks before each action.
  await page.click('#btn-home');
  await page.waitForSelector('.agent-card.add-card');
  await page.waitForSelector('#home-people .people-invite');
  assert.match(await page.locator('#home-people').textContent(), /Your username is @ann-\d{4}\. /, 'a username from the name');
  await look(page, 'road-9-home');
  await page.click('.agent-card.add-card');
  await page.waitForSelector('#dlg-agent[open] #agent-grants input[value="builtin:desktop"]');
  await page.fill('#form-agent [name=name]', 'Dot');
  await page.check('#dlg-agent #agent-grants input[value="builtin:desktop"]');
  await page.waitForSelector('#dlg-agent #desktop-mode-row:not([hidden])');
  assert.ok(await page.locator('#dlg-agent input[name=desktop_mode][value=""]').isChecked(), 'asks before each action');
  await look(page, 'road-10-new-agent', '#dlg-agent');
  await page.click('#form-agent [data-r=save]');
  await noticeSaying(page, /^Dot is ready\.?$/);
  await page.locator('#dlg-agent[open]').waitFor({ state: 'detached' });
  await page.waitForSelector('#view-chat:not([hidden])');
  const dot = (await nodeCall(program, 'GET', '/api/agents')).find((a) => a.spec.name === 'Dot');
  assert.ok(dot.spec.tools.includes('builtin:desktop'), 'Dot may use the desktop');
  await until(async () => (await page.locator('#sw-name').textContent()) === 'Dot', 10000, 'Dot\'s chat');

  // A tool approval: Dot asks to click, and the person allows it.
  if ((await page.evaluate(() => document.querySelector('#model-select').value)) !== key) await chooseModel(page, key);
  await send(page, 'please approve a click');
  const card = page.locator('.approval-card').last();
  await card.waitFor();
  assert.equal(await card.locator('.ac-text').textContent(), 'Dot wants to click at 120, 49 on this computer.');
  await look(page, 'road-11-approval');
  // An answer that does not arrive leaves the question to answer again, never "Allowed".
  await page.route('**/api/approvals/*', (route) => route.fulfill({ status: 503, contentType: 'application/json', body: JSON.stringify({ error: 'The app is busy.' }) }), { times: 1 });
  await card.getByRole('button', { name: 'Allow', exact: true }).click();
  await page.waitForSelector('.toast:has-text("The app is busy.")');
  await until(async () => !(await card.getByRole('button', { name: 'Allow', exact: true }).isDisabled()), 5000, 'the question again');
  assert.equal(await card.locator('.ac-done').count(), 0);
  await card.getByRole('button', { name: 'Allow', exact: true }).click();
  await card.locator('.ac-done:has-text("Allowed")').waitFor();
  await until(async () => (await replyText(page)).includes('The click came back.'), 20000, 'the reply after the tool');
  await replyEnded(page);
  await look(page, 'road-12-approved');

  // A reload while a reply is being written: the page that comes back shows it running, then its
  // stored end.
  let release;
  service.hooks.hold = new Promise((r) => { release = r; });
  t.after(() => { release(); service.hooks.hold = null; });
  await page.click('#btn-new-chat');
  await until(async () => (await page.locator('#messages .msg.user').count()) === 0, 10000, 'the new chat');
  await send(page, 'please hold the line');
  await until(async () => (await replyText(page)).includes('First part of the answer.'), 10000, 'the first part');
  await page.reload();
  await until(async () => (await page.locator('#messages .msg.user .bubble').allTextContents()).includes('please hold the line'), 15000, 'the reopened chat');
  await until(async () => (await replyText(page)).includes('First part of the answer.'), 10000, 'the running reply after the reload');
  await page.waitForSelector('#stop:not([hidden])');
  await look(page, 'road-13-running-after-reload', null, { moving: true });
  release();
  await until(async () => (await replyText(page)).includes('Second part.'), 15000, 'the rest of the reply');
  await replyEnded(page);
  await look(page, 'road-14-after-reload');
  const chats = () => nodeCall(program, 'GET', '/api/sessions');
  const heldChat = await page.evaluate(() => document.querySelector('#sessions .side-row.active').dataset.id);
  assert.equal((await chats()).find((c) => c.id === heldChat).title, 'please hold the line');

  // The chat deleted, and brought back from Recently deleted.
  await page.click('#btn-chat-menu');
  await page.click('#chat-menu [data-act=delete]');
  await page.waitForSelector('#dlg-ask[open]');
  await look(page, 'road-15-delete', '#dlg-ask');
  await page.click('#dlg-ask button[type=submit]');
  await page.waitForSelector('.toast:has-text("Chat deleted. Settings › Recently deleted brings it back.")');
  // It comes back under a new id.
  const back = async () => (await chats()).find((c) => c.agent === dot.slug && c.title === 'please hold the line');
  assert.equal(await back(), undefined);
  await openSettingsAt(page, 'trash');
  await page.waitForSelector('.trash-row');
  await look(page, 'road-16-trash', '#dlg-settings');
  await page.click('.trash-row:not(.nested) [data-r=restore]');
  await page.waitForSelector('.settings-page:has-text("Nothing deleted in the last 30 days.")');
  const restored = (await until(back, 10000, 'the chat back')).id;
  assert.notEqual(restored, heldChat);
  await page.click('#settings-close');
  await closed(page, '#dlg-settings');
  await page.click(`#sessions .side-row[data-id="${restored}"] .row-open`);
  await until(async () => (await replyText(page)).includes('Second part.'), 10000, 'the restored chat\'s reply');
  await look(page, 'road-17-restored');
});
