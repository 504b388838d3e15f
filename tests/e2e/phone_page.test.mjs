// Settings › Phone in Debian's Chromium against the real program, whose carrier is the fakes' site
// (MG_TELNYX_BASE): the line set up with a key that is stored and never shown again, an answering
// rule saved as the node reads it, a test text and a test call that reach the carrier with the
// stored key, and the line's activity shown.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { PROGRAM, startProgram } from './program.mjs';
import { startFakes } from './fakes.mjs';
import { launch, openPage, look, noticeSaying, nodeCall, openSettingsAt } from './page_kit.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

const KEY = 'KEY-carrier-test-4711';

test('the phone line set up, a rule saved, a test text and a test call sent to the carrier', async (t) => {
  const fakes = await startFakes();
  await fakes.site({ method: 'POST', path: '/v2/messages', body: { data: { id: 'msg-1' } } });
  await fakes.site({ method: 'POST', path: '/v2/calls', body: { data: { call_control_id: 'cc-1' } } });
  const program = await startProgram({ program: PROGRAM, fakes, env: { MG_TELNYX_BASE: `${fakes.siteUrl.replace(/\/$/, '')}/v2` } });
  await nodeCall(program, 'POST', '/api/agents', { slug: 'ann', spec: { name: 'Ann', role: 'Receptionist' } });
  await nodeCall(program, 'POST', '/api/agents', { slug: 'bob', spec: { name: 'Bob', role: 'Sales' } });
  await program.signIn();
  const page = await openPage(t, browser, `http://127.0.0.1:${program.port}/`, {
    stop: async () => { await program.stop(); await fakes.stop(); },
  });
  await page.waitForSelector('.agent-card[data-slug=ann]');
  await openSettingsAt(page, 'phone');
  const pane = page.locator('.phone-page');
  await pane.waitFor();
  assert.equal(await pane.locator('.phone-status .badge').textContent(), 'NOT SET UP');
  await pane.locator('.phone-steps').waitFor();
  await page.locator('.phone-tests', { hasText: 'appear once the line is set up' }).waitFor();
  await look(page, 'phone-page', '#dlg-settings');

  // The line's own fields, one rule for Bob on Saturday texts taking turns in a group.
  await pane.locator('[name=enabled]').check();
  await pane.locator('[name=key]').fill(KEY);
  await pane.locator('[name=connection_id]').fill('app-1');
  await pane.locator('[name=numbers]').fill(' +15550001 \n\n+15550009');
  await pane.locator('[name=agent]').selectOption('ann');
  await pane.locator('[name=outbound][value=ann]').check();
  await page.locator('.phone-page button', { hasText: 'Add a rule' }).click();
  const rule = pane.locator('.phone-rule').first();
  assert.equal(await rule.locator('[name=agent]').inputValue(), 'ann', 'a new rule starts with the first agent');
  assert.equal(await rule.locator('[name=from]').inputValue(), '09:00');
  assert.equal(await rule.locator('[name=day][value="5"]').isChecked(), true);
  await rule.locator('[name=agent]').selectOption('bob');
  await rule.locator('[name=kind]').selectOption('texts');
  await rule.locator('[name=tz]').selectOption('Europe/Berlin');
  await rule.locator('[name=day][value="6"]').check();
  await rule.locator('[name=callers]').fill('+49, , +43 ');
  await rule.locator('[name=group]').fill('desk');
  await rule.locator('[name=weight]').fill('0');
  await pane.locator('[name=instructions]').fill('Be brief.');
  await pane.locator('details.phone-adv summary').click();
  await look(page, 'phone-page-filled', '#dlg-settings');
  await page.locator('.phone-page button', { hasText: /^Save$/ }).click();
  await noticeSaying(page, /^The phone line settings are saved\.$/);

  const { config, ready } = await nodeCall(program, 'GET', '/api/phone/config');
  assert.equal(ready, true);
  assert.match(config.api_secret, /^secret:/, 'the key is stored as a reference');
  assert.deepEqual(config.numbers, ['+15550001', '+15550009']);
  assert.equal(config.connection_id, 'app-1');
  assert.equal(config.agent, 'ann');
  assert.deepEqual(config.outbound_agents, ['ann']);
  assert.equal(config.instructions, 'Be brief.');
  assert.equal(config.messaging_profile_id ?? null, null);
  assert.deepEqual(config.rules, [{ agent: 'bob', label: '', kind: 'texts', hours: '09:00-17:00', tz: 'Europe/Berlin', days: [1, 2, 3, 4, 5, 6], caller_prefixes: ['+49', '+43'], our_numbers: [], group: 'desk', weight: 1 }]);

  // Drawn again: ready, the rule read back, the key field empty and the key nowhere in the page.
  await page.locator('.phone-page .phone-status .badge', { hasText: 'READY' }).waitFor();
  assert.equal(await page.locator('.phone-page [name=key]').inputValue(), '');
  assert.equal(await page.locator('.phone-page [name=key]').getAttribute('placeholder'), 'saved (leave blank to keep it)');
  assert.equal(await page.locator('.phone-rule [name=agent]').inputValue(), 'bob');
  assert.equal(await page.locator('.phone-rule [name=day][value="6"]').isChecked(), true);
  assert.ok(!(await page.content()).includes(KEY), 'the saved key is never shown');

  // Saved again with the key field left blank: the stored key stays (the test text below uses it).
  await page.evaluate(() => document.querySelectorAll('#toasts .toast').forEach((el) => el.remove()));
  await page.locator('.phone-page [name=instructions]').fill('Be brief and kind.');
  await page.locator('.phone-page button', { hasText: /^Save$/ }).click();
  await noticeSaying(page, /^The phone line settings are saved\.$/);
  assert.equal((await nodeCall(program, 'GET', '/api/phone/config')).config.instructions, 'Be brief and kind.');

  // A test text: asked for the number, sent to the carrier with the stored key.
  await page.locator('.phone-page button', { hasText: 'Send a test text' }).click();
  await page.locator('#dlg-ask[open] input').fill('+19075551234');
  await look(page, 'phone-test-text', '#dlg-ask');
  await page.locator('#dlg-ask[open] button[type=submit]').click();
  await noticeSaying(page, /^The test text was sent to \+19075551234\.$/);
  const texts = await fakes.control('site-bodies', { method: 'POST', path: '/v2/messages' });
  assert.deepEqual(texts.map((c) => c.body), [{ from: '+15550001', text: 'Test from Corvane.', to: '+19075551234' }]);
  const [sent] = await fakes.siteCalls('POST', '/v2/messages');
  assert.equal(sent.headers.authorization, `Bearer ${KEY}`);
  await page.locator('.phone-page .phone-log', { hasText: 'sms to +19075551234' }).waitFor();

  // A test call: the number, then what the agent should say, prefilled.
  await page.locator('.phone-page button', { hasText: 'Place a test call' }).click();
  await page.locator('#dlg-ask[open] input').fill('+19075550000');
  await page.locator('#dlg-ask[open] button[type=submit]').click();
  const purpose = page.locator('#dlg-ask[open] input');
  await page.waitForFunction(() => document.querySelector('#dlg-ask[open] input')?.value.startsWith('Say this is a test call'));
  await purpose.fill('Say hello and hang up.');
  await page.locator('#dlg-ask[open] button[type=submit]').click();
  await noticeSaying(page, /^The test call is being placed now\.$/);
  const calls = await fakes.control('site-bodies', { method: 'POST', path: '/v2/calls' });
  assert.equal(calls.length, 1);
  assert.equal(calls[0].body.to, '+19075550000');
  assert.equal(calls[0].body.from, '+15550001');
  assert.equal(calls[0].body.connection_id, 'app-1');
  assert.equal(JSON.parse(Buffer.from(calls[0].body.client_state, 'base64')).purpose, 'Say hello and hang up.');
  await look(page, 'phone-page-ready', '#dlg-settings');
});
