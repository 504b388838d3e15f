// The newcomer's road in Debian's Chromium against the real program, with nothing outside but the
// model service the person adds: a fresh install keeps its accounts itself, so "Create an account"
// works at once (the code shows on this computer's page, there being no mail server), then a model
// service and a streamed reply. And a second computer that signs in at the first one's accounts by
// its address, approved from the first with the number it shows.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { PROGRAM, startProgram, until } from './program.mjs';
import { chooseModel, launch, look, nodeCall, noticeSaying, openPage, openSettingsAt, openSettingsWindow, sendAndRead, startEchoService, still } from './page_kit.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

// The accounts of this computer itself: no account service is named for the program.
const OWN = { MG_ACCOUNT_URL: '' };
const PASSWORD = 'correct horse battery';
const shown = (page, step) => page.waitForSelector(`#dlg-signin[open] section[data-step=${step}]:not([hidden])`);
// The page asks for speech settings the program has no route for (404).
const ALLOWED = [/status of 404/];

test('a newcomer makes an account on this computer, adds a model service and gets a streamed reply', async (t) => {
  const service = await startEchoService();
  const program = await startProgram({ program: PROGRAM, env: OWN });
  const stop = async () => { await program.stop(); service.stop(); };
  // The first message goes to a model this computer lacks (400), as the page then explains.
  const page = await openPage(t, browser, `http://127.0.0.1:${program.port}/`, { stop, allow: [...ALLOWED, /status of 400/] });

  await shown(page, 'login');
  assert.match(await page.locator('#dlg-signin section[data-step=login] .si-service-line').textContent(), /^Accounts are kept on this computer\./);
  await page.click('#dlg-signin [data-r=to-create]');
  await shown(page, 'create');
  await page.fill('[name=name]', 'Ann');
  await page.fill('[name=new_email]', 'ann@example.test');
  await page.fill('[name=new_password]', PASSWORD);
  await page.check('[name=terms]');
  await page.click('#dlg-signin section[data-step=create] [data-main]');

  // No mail server: the code is on this very page.
  await shown(page, 'code');
  assert.match(await page.locator('#dlg-signin section[data-step=code] .si-code-text').textContent(), /no mail server for the accounts on this computer/);
  await page.waitForSelector('#dlg-signin .si-host-codes:not([hidden])');
  await look(page, 'signin-code-here', '#dlg-signin');
  const line = await page.locator('#dlg-signin .si-host-codes').textContent();
  assert.match(line, /^Sign-up code for ann@example\.test: \d{6}\.$/);
  await page.fill('[name=code]', line.match(/(\d{6})\.$/)[1]);
  await page.keyboard.press('Enter');
  await noticeSaying(page, /^Welcome, Ann\. Your assistant is ready — ask it anything\.$/, 30000);
  await page.waitForSelector('#dlg-ask[open]');
  await page.click('#dlg-ask [data-r=cancel]');
  const account = await nodeCall(program, 'GET', '/api/account');
  assert.equal(account.signed_in, true);
  assert.equal(account.service_url, '/account/');

  // No model yet (this computer's accounts come with none): the first message leads the person to
  // add a model service of their own.
  await page.waitForSelector('#view-chat:not([hidden])');
  await until(async () => !(await page.evaluate(() => document.querySelector('#dlg-ask').open)), 5000, 'the question to close');
  await still(page);
  await sendAndRead(page, 'Hello');
  await page.waitForSelector('#messages :text("needs a model to think with")');
  await page.click('#messages button:has-text("A cloud service I have a key for")');
  await page.waitForSelector('#dlg-provider[open]');
  await page.selectOption('#dlg-provider select[name=service]', 'custom');
  await page.fill('#dlg-provider input[name=key]', 'sk-echo-key');
  await page.fill('#dlg-provider input[name=label]', 'Echo service');
  await page.fill('#dlg-provider input[name=base_url]', service.url);
  await page.click('#dlg-provider [data-r=save]');
  await page.waitForSelector('.toast:has-text("Your changes are saved.")');
  await until(async () => !(await page.evaluate(() => document.querySelector('#dlg-provider').open)), 5000, 'the editor to close');
  if (await page.evaluate(() => document.querySelector('#dlg-settings').open)) {
    // This computer's accounts come with no models of their own: none is offered as included.
    assert.equal(await page.locator('#dlg-settings :text("Included with your account")').count(), 0);
    await still(page);
    await page.click('#settings-close');
    await until(async () => !(await page.evaluate(() => document.querySelector('#dlg-settings').open)), 5000, 'the settings to close');
  }
  // The code was used: the page shows it no more.
  assert.equal(await page.locator('#host-codes').isVisible(), false);
  const key = await until(() => page.evaluate(() => [...document.querySelectorAll('#model-select option')].map((o) => o.value).find((v) => v.endsWith('/echo-1'))), 10000, 'the new service in the menu');
  await chooseModel(page, key);
  assert.equal(await sendAndRead(page, 'Hello there'), 'Echo: Hello there (done)');
});

test('a second computer signs in at the first one\'s accounts by its address, approved from the first', async (t) => {
  const first = await startProgram({ program: PROGRAM, env: OWN, nodeId: 'first-node', nodeName: 'Desk' });
  const second = await startProgram({ program: PROGRAM, env: OWN, nodeId: 'second-node', nodeName: 'Laptop' });
  const stop = async () => { await second.stop(); await first.stop(); };
  // The first computer's account, made as its own window makes it.
  await nodeCall(first, 'POST', '/api/account/signup-code', { email: 'ann@example.test' });
  const { codes } = await nodeCall(first, 'GET', '/api/account/service-codes');
  await nodeCall(first, 'POST', '/api/account/signup', { name: 'Ann', email: 'ann@example.test', password: PASSWORD, terms: '2026-11-15-2', email_code: codes[0].code });

  // The address refused below shows as a failed load.
  const page = await openPage(t, browser, `http://127.0.0.1:${second.port}/`, { stop, allow: [...ALLOWED, /status of 400/] });
  await shown(page, 'login');
  await page.click('#dlg-signin section[data-step=login] .si-service-line button');
  await shown(page, 'service');
  await look(page, 'signin-service', '#dlg-signin');
  // An address where no account service answers is not kept.
  await page.fill('[name=service]', 'http://127.0.0.1:9');
  await page.click('#dlg-signin section[data-step=service] [data-main]');
  await until(async () => /Could not reach the account service/.test(await page.locator('#dlg-signin section[data-step=service] .si-err').textContent()), 15000, 'the refusal');
  await page.fill('[name=service]', `127.0.0.1:${first.port}`);
  await page.click('#dlg-signin section[data-step=service] [data-main]');
  await shown(page, 'login');
  assert.equal(await page.locator('#dlg-signin section[data-step=login] .si-service-line').textContent(), `Accounts are kept at 127.0.0.1:${first.port}. Change`);

  await page.fill('[name=email]', 'ann@example.test');
  await page.fill('[name=password]', PASSWORD);
  await page.click('#dlg-signin section[data-step=login] [data-main]');
  await shown(page, 'approve');
  const number = Number(await until(async () => (await page.locator('#dlg-signin .si-number').textContent()).trim().match(/^\d\d$/)?.[0], 10000, 'the number'));
  // The first computer approves it with that number.
  const ask = await until(async () => (await nodeCall(first, 'GET', '/api/account/events?since=0')).approvals[0], 10000, 'the question on the first computer');
  assert.equal(ask.name, 'Laptop');
  await nodeCall(first, 'POST', '/api/account/approval/decide', { id: ask.id, approve: true, number });
  await until(async () => !(await page.evaluate(() => document.querySelector('#dlg-signin').open)), 20000, 'the window to close');
  const account = await nodeCall(second, 'GET', '/api/account');
  assert.equal(account.signed_in, true);
  assert.equal(account.pending, false);
  assert.equal(account.service_url, `http://127.0.0.1:${first.port}/account/`);

  // The first computer, which keeps the accounts, is turned off: the second names it, instead of
  // blaming its own internet connection.
  await first.stop();
  await openSettingsAt(page, 'computers');
  assert.equal(await page.locator('#settings-body .set-failed').first().textContent(),
    `Could not reach 127.0.0.1:${first.port}, the computer that keeps your accounts. Changes wait until it is back.`);
  await look(page, 'devices-accounts-computer-off', '#dlg-settings');
});

test('a forgotten password on this computer\'s own accounts: the reset code shows on the page, and the new password signs in', async (t) => {
  const program = await startProgram({ program: PROGRAM, env: OWN });
  await nodeCall(program, 'POST', '/api/account/signup-code', { email: 'ann@example.test' });
  const { codes } = await nodeCall(program, 'GET', '/api/account/service-codes');
  await nodeCall(program, 'POST', '/api/account/signup', { name: 'Ann', email: 'ann@example.test', password: PASSWORD, terms: '2026-11-15-2', email_code: codes[0].code });
  await nodeCall(program, 'POST', '/api/account/logout');
  // Once signed in, the page asks for an update this computer cannot look up (400).
  const page = await openPage(t, browser, `http://127.0.0.1:${program.port}/`, { stop: () => program.stop(), allow: [...ALLOWED, /status of 400/] });

  await shown(page, 'login');
  await page.fill('[name=email]', 'Ann@example.test');
  await page.click('#dlg-signin section[data-step=login] [data-r=forgot]');
  const text = await page.locator('#dlg-ask[open] .ask-text').textContent();
  assert.match(text, /^No mail server is set for the accounts on this computer, so the code shows here: Password reset code for ann@example\.test: \d{6}\.$/);
  await look(page, 'signin-reset-code-here', '#dlg-ask');
  await page.fill('#dlg-ask [name=v]', text.match(/(\d{6})\.$/)[1]);
  await page.click('#dlg-ask button[type=submit]');
  await page.locator('#dlg-ask[open] .dlg-title', { hasText: 'New password' }).waitFor();
  await page.fill('#dlg-ask [name=v]', 'a new long password');
  await page.click('#dlg-ask button[type=submit]');
  await page.locator('#dlg-signin section[data-step=login] .si-err', { hasText: 'Password set. Sign in with it.' }).waitFor();
  await page.fill('[name=password]', 'a new long password');
  await page.click('#dlg-signin section[data-step=login] [data-main]');
  await until(async () => (await nodeCall(program, 'GET', '/api/account')).signed_in === true, 15000, 'signed in with the new password');
});
