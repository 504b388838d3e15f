// Settings › Phone in Debian's Chromium against the real program, whose carrier is the fakes' site
// (MG_TELNYX_BASE): the line set up with a key that is stored and never shown again, an answering
// rule saved as the node reads it, a test text and a test call that reach the carrier with the
// stored key, and the line's activity shown; and a call whose agent's tool waits for the owner,
// announced over every screen until it is answered.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { PROGRAM, startProgram, until } from './program.mjs';
import { startFakes } from './fakes.mjs';
import { launch, openPage, look, noticeSaying, nodeCall, openSettingsAt, clickUntil } from './page_kit.mjs';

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
  // The accounts are kept on this computer, as on a first computer: its web host is a loopback one.
  const hookBox = `${fakes.accountUrl.replace(/\/$/, '')}/hook.php?box=box-1`;
  await fakes.answer('hook_url', { url: hookBox });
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
  // The carrier on the internet can never call a web host at a loopback address, and the page says so.
  const events = pane.locator('.phone-events');
  assert.equal(await events.locator('code').first().textContent(), hookBox);
  assert.equal(await events.locator('.phone-host-note').textContent(),
    'The carrier cannot reach this address: your accounts are kept on this computer, which the internet cannot call. The carrier needs an address it can reach from the internet, such as this computer\'s direct (IPv6) address, which shows here when it has one.');
  await events.scrollIntoViewIfNeeded();
  await look(page, 'phone-events-at-home', '#dlg-settings');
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

// A scripted OpenAI-style service for the agent on the line: its first answer asks to text another
// number (which waits for the owner in a call's chat), every later one says it is done.
async function startLineModel() {
  let asked = 0;
  const server = http.createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      if (req.url.endsWith('/models')) {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ object: 'list', data: [{ id: 'line-1', object: 'model' }] }));
        return;
      }
      asked += 1;
      const chunk = (delta, finish = null) => `data: ${JSON.stringify({ choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      if (asked === 1) {
        const args = JSON.stringify({ to: '+15559999', text: 'Running ten minutes late.' });
        res.write(chunk({ tool_calls: [{ index: 0, id: 'c1', type: 'function', function: { name: 'builtin__phone__sms', arguments: args } }] }));
        res.write(chunk({}, 'tool_calls'));
      } else {
        res.write(chunk({ content: 'I have sent the text.' }));
        res.write(chunk({}, 'stop'));
      }
      res.end('data: [DONE]\n\n');
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { port: server.address().port, close: () => new Promise((r) => { server.closeAllConnections?.(); server.close(r); }) };
}

test('a caller waiting on an approval is announced over every screen and leads to the chat, until it is answered', async (t) => {
  const fakes = await startFakes();
  for (const action of ['answer', 'speak', 'hangup', 'transcription_start']) await fakes.site({ method: 'POST', path: `/v2/calls/cc-1/actions/${action}`, body: {} });
  await fakes.site({ method: 'POST', path: '/v2/messages', body: { data: { id: 'msg-1' } } });
  const model = await startLineModel();
  const program = await startProgram({
    program: PROGRAM, fakes, env: { MG_TELNYX_BASE: `${fakes.siteUrl.replace(/\/$/, '')}/v2` },
    config: `default_model = "line/line-1"\n\n[providers.line]\nkind = "openai_compat"\nbase_url = "http://127.0.0.1:${model.port}/v1"\nlocality = "cloud"\nlabel = "Line"\n`,
  });
  await nodeCall(program, 'POST', '/api/agents', { slug: 'ann', spec: { name: 'Ann', role: 'Receptionist', tools: ['builtin:phone'] } });
  const carrier = crypto.generateKeyPairSync('ed25519');
  const publicKey = carrier.publicKey.export({ format: 'der', type: 'spki' }).subarray(-32).toString('base64');
  await nodeCall(program, 'POST', '/api/phone/config', {
    config: { enabled: true, provider: 'telnyx', numbers: ['+15550001'], agent: 'ann', connection_id: 'app-1', webhook_public_key: publicKey },
    api_key: 'KEY-line',
  });
  await nodeCall(program, 'GET', '/api/phone/config');
  const secrets = fs.readFileSync(path.join(program.dataDir, 'accounts', 'guest', 'secrets.toml'), 'utf8');
  const eventsKey = secrets.match(/^phone_events_key\s*=\s*"([^"]+)"/m)[1];
  // The carrier's events, signed as the carrier signs them.
  const carrierSays = async (type, payload) => {
    const body = JSON.stringify({ data: { event_type: type, payload: { call_control_id: 'cc-1', ...payload } } });
    const ts = String(Math.floor(Date.now() / 1000));
    const signature = crypto.sign(null, Buffer.from(`${ts}|${body}`), carrier.privateKey).toString('base64');
    const r = await fetch(`http://127.0.0.1:${program.port}/api/phone/events?key=${encodeURIComponent(eventsKey)}`, {
      method: 'POST', headers: { 'content-type': 'application/json', 'telnyx-timestamp': ts, 'telnyx-signature-ed25519': signature }, body,
    });
    assert.equal(r.status, 200, `${type}: ${await r.text()}`);
  };
  await program.signIn();
  const page = await openPage(t, browser, `http://127.0.0.1:${program.port}/`, {
    stop: async () => { await program.stop(); await fakes.stop(); await model.close(); },
  });
  await page.waitForSelector('.agent-card[data-slug=ann]');
  await openSettingsAt(page, 'phone');

  await carrierSays('call.initiated', { direction: 'incoming', from: '+19075551234', to: '+15550001' });
  await until(async () => (await fakes.siteCalls('POST', '/v2/calls/cc-1/actions/answer')).length === 1, 10000, 'the call answered');
  await carrierSays('call.transcription', { transcription_data: { transcript: 'Please text Bob that I am late.', is_final: true } });

  // Over the settings window, the notice names the caller's chat and who needs the answer.
  const row = page.locator('#dlg-settings #callers .caller-row');
  await row.waitFor({ timeout: 15000 });
  assert.match(await row.locator('.caller-text').textContent(), /^A caller is waiting on the line\. Ann needs your answer in “\[call\] \+19075551234.*”\.$/);
  const [waiting] = await nodeCall(program, 'GET', '/api/approvals');
  assert.equal(waiting.name, 'builtin__phone__sms');
  assert.deepEqual([waiting.phone, waiting.call, waiting.agent], [true, true, 'ann']);
  await look(page, 'caller-waiting', '#dlg-settings');

  // It leads to the chat, where the question is; there the notice steps aside.
  await clickUntil(page, '#callers .caller-row button', '#messages .approval-card');
  await until(async () => !(await page.locator('#dlg-settings[open]').count()), 5000, 'the settings window closed');
  await until(async () => page.evaluate(() => {
    const row = document.querySelector('#callers .caller-row');
    return row && row.classList.contains('here') && row.parentElement.parentElement === document.body && !row.checkVisibility();
  }), 5000, 'the notice stepping aside in the waiting chat');
  // The card says what will be sent, and to whom, before it is allowed.
  const card = page.locator('#messages .approval-card');
  assert.equal(await card.locator('.ac-text').textContent(), 'Ann wants to use phone sms (+15559999).');
  const shown = await card.locator('.ac-input').textContent();
  assert.ok(shown.includes('"to": "+15559999"') && shown.includes('"text": "Running ten minutes late."'), shown);
  await look(page, 'caller-approval-card', '#messages .approval-card');
  await page.click('#messages .approval-card button[data-a="1"]');
  await until(async () => (await page.locator('#callers .caller-row').count()) === 0, 10000, 'the notice gone once answered');
  await until(async () => (await fakes.control('site-bodies', { method: 'POST', path: '/v2/messages' })).some((c) => c.body.to === '+15559999'), 10000, 'the text sent');
});
