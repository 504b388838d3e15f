// People, shared chats and the account's other computers, in Debian's Chromium against two real
// programs and one fake account service: Ann invites Bob, checks his safety code and shares a chat
// with him; and Ann opens her other computer from this one through the via route, and comes back.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { PROGRAM, startProgram, until } from './program.mjs';
import { startFakes, accountOf } from './fakes.mjs';
import { launch, openPage, look, noticeSaying, nodeCall, holdNotices, noticesCovering } from './page_kit.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

const node = nodeCall;

// A scripted OpenAI-style service for Ann's agent: one model, the person's last text echoed.
async function startEcho() {
  const server = http.createServer((req, res) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => {
      if (req.url.endsWith('/models')) {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ object: 'list', data: [{ id: 'echo-1', object: 'model' }] }));
        return;
      }
      const body = JSON.parse(Buffer.concat(parts).toString() || '{}');
      const user = [...(body.messages || [])].reverse().find((m) => m.role === 'user');
      const text = typeof user?.content === 'string' ? user.content : (user?.content || []).map((p) => p.text || '').join('');
      const chunk = (delta, finish = null) => `data: ${JSON.stringify({ id: 'c1', object: 'chat.completion.chunk', choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      res.write(chunk({ content: `Plant beans. (${text.split('\n').pop().slice(0, 40)})` }));
      res.end(`${chunk({}, 'stop')}data: [DONE]\n\n`);
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { port: server.address().port, close: () => { server.closeAllConnections?.(); server.close(); } };
}

const ANN = accountOf();
const BOB = accountOf({ id: 'acct-bob', email: 'bob@example.org', name: 'Bob' });

test('Ann invites Bob, checks his safety code and shares a chat with him; each reads the other', async (t) => {
  const fakes = await startFakes();
  const echo = await startEcho();
  const ann = await startProgram({ program: PROGRAM, fakes, nodeId: 'ann-node', nodeName: 'Ann desk', config: `default_model = "echo/echo-1"

[providers.echo]
kind = "openai_compat"
base_url = "http://127.0.0.1:${echo.port}/v1"
locality = "cloud"
label = "Echo"
` });
  const bob = await startProgram({ program: PROGRAM, fakes, nodeId: 'bob-node', nodeName: 'Bob desk' });
  const stop = async () => { await ann.stop(); await bob.stop(); await fakes.stop(); echo.close(); };
  try {
    await node(ann, 'POST', '/api/agents', { slug: 'wren', spec: { name: 'Wren', role: 'Assistant', tools: [] } });
    await node(bob, 'POST', '/api/agents', { slug: 'otto', spec: { name: 'Otto', role: 'Helper', tools: [] } });
    await ann.signIn({ token: 'tok-ann', account: ANN, handle: 'ann' });
    await bob.signIn({ token: 'tok-bob', account: BOB, handle: 'bob' });
  } catch (e) { await stop(); throw e; }
  const chat = await node(ann, 'POST', '/api/sessions', { agent: 'wren', project: null });
  await node(ann, 'POST', `/api/sessions/${chat.id}/title`, { title: 'Garden plans' });
  const page = await openPage(t, browser, `http://127.0.0.1:${ann.port}/`, {
    stop, allow: [/status of 404 \(Not Found\) \S+\/api\/people\/invite$/],
  });
  await page.waitForSelector('#home-people .people-invite');
  assert.match(await page.locator('#home-people').textContent(), /Your username is @ann\./);

  // A username needs the person's e-mail too.
  await page.fill('#home-people [name=to]', 'bob');
  await page.waitForSelector('#home-people .people-email:not([hidden])');
  await page.click('#home-people .people-invite button[type=submit]');
  await noticeSaying(page, /^Type their email too\./);
  // Bob's username with an e-mail that is not his finds nobody.
  await page.fill('#home-people [name=email]', 'bob@example.com');
  await page.click('#home-people .people-invite button[type=submit]');
  await noticeSaying(page, /^Nobody has that username with that email\.$/);
  await page.fill('#home-people [name=email]', BOB.email);
  await page.click('#home-people .people-invite button[type=submit]');
  await noticeSaying(page, /^Invitation sent to Bob\. They accept it in the app\.$/);
  await page.waitForSelector('#home-people .person-row:has-text("waiting for them to accept")');
  // Bob's app shows him the invitation (making his keys, as opening the app does) and he accepts.
  assert.equal((await node(bob, 'GET', '/api/people')).people[0].state, 'incoming');
  await node(bob, 'POST', '/api/people/answer', { account: ANN.id, accept: true });
  // The node keeps the account service's answers for a while: once the list the page reads has the
  // change, the page shows it on its next load.
  await until(async () => (await node(ann, 'GET', '/api/people')).people.some((p) => p.account === BOB.id && p.state === 'accepted'),
    60000, 'Bob accepted on Ann\'s node', 500);
  await page.reload();
  await page.waitForSelector('#home-people .person-row button:text("Verify")');
  await look(page, 'people', '#home-people');

  // Bob's code for Ann is what Bob's device shows as his code for her.
  const theirs = await node(bob, 'GET', `/api/people/verify?account=${ANN.id}`);
  await page.click('#home-people .person-row button:text("Verify")');
  await page.waitForSelector('#dlg-info[open] .verify-code');
  assert.equal(await page.locator('#dlg-info .dlg-title').textContent(), 'Check Bob');
  assert.match(await page.locator('#dlg-info .verify-code').textContent(), /^\d{4} \d{4} \d{4}$/);
  await look(page, 'verify-person', '#dlg-info');
  await page.click('#dlg-info .dlg-actions .btn.primary');
  await noticeSaying(page, /^Type Bob's code, or scan it\.$/);
  await page.fill('#dlg-info [name=their_code]', theirs.code);
  await page.click('#dlg-info .dlg-actions .btn.primary');
  await noticeSaying(page, /^Bob is verified\.$/);
  await page.waitForSelector('#home-people .verified:text("✓ Verified")');

  // The chat becomes a shared chat with Bob.
  await page.evaluate((id) => { window.location.hash = `#/c/${id}`; }, chat.id);
  await page.waitForSelector('#head-people .chip:has-text("Add agents or people")');
  await page.click('#head-people .chip:has-text("Add agents or people")');
  await page.waitForSelector('#dlg-info[open] input[name=person]');
  assert.equal(await page.locator('#dlg-info input[name=person]').isDisabled(), false);
  await look(page, 'who-is-in-this-chat', '#dlg-info');
  await page.check('#dlg-info input[name=person]');
  await page.check('#dlg-info input[name=history]');
  const release = await holdNotices(page);
  await page.click('#dlg-info .dlg-actions .btn.primary');
  await noticeSaying(page, /^This chat is now shared\. Only its members can read it\.$/, 20000);
  await until(async () => (await page.evaluate(() => window.location.hash)).startsWith('#/s/'), 10000, 'the shared chat opened');
  assert.equal(await page.locator('#head-title').textContent(), 'Garden plans');
  assert.equal(await page.locator('#head-sub').textContent(), 'With Bob');
  assert.ok(await page.locator('#model-wrap').isHidden());
  assert.ok(await page.locator('#group-shared:not([hidden]) #shared-chats .side-row').count());

  // The window slides shut for a moment after Save, and the page behind stays out of reach until it
  // has: typing earlier would go nowhere.
  await page.waitForSelector('#dlg-info', { state: 'hidden' });
  // Its notice, over the chat, leaves Send and the Addressing picker uncovered.
  await page.locator('#speaker').waitFor();
  assert.deepEqual(await noticesCovering(page, ['#send', '#speaker']), []);
  await release();
  // What is typed and not sent yet comes back with the chat after a reload.
  await page.fill('#input', 'Hello Bob, here are the plans.');
  await page.reload();
  await until(async () => (await page.inputValue('#input')) === 'Hello Bob, here are the plans.', 10000, 'the text after the reload');
  await page.click('#send');
  await page.waitForSelector('#messages .shared-msg.user:has-text("Hello Bob")');
  const sharedId = (await page.evaluate(() => window.location.hash)).slice(4);
  const onBob = await until(async () => {
    const r = await node(bob, 'GET', `/api/shared/messages?chat=${encodeURIComponent(sharedId)}&after=0`);
    return (r.messages || []).find((m) => m.text === 'Hello Bob, here are the plans.');
  }, 15000, 'the message on Bob\'s computer');
  assert.equal(onBob.sender_name, 'Ann');
  await node(bob, 'POST', '/api/shared/send', { chat: sharedId, text: 'Thanks, Ann!', agent: '' });
  await page.waitForSelector('#messages .shared-msg.assistant:has-text("Thanks, Ann!")', { timeout: 15000 });
  assert.equal(await page.locator('#messages .shared-msg.assistant .meta-text').last().textContent(), 'Bob');

  // Ann asks her agent; its answer waits for her, seen by her alone, until she allows it.
  await page.selectOption('#speaker', 'wren');
  await page.fill('#input', 'What should we plant?');
  await page.click('#send');
  await page.waitForSelector('#messages .held-msg [data-r=allow]', { timeout: 30000 });
  assert.match(await page.locator('#messages .held-msg .meta-text').textContent(), /^Wren · held for you$/);
  assert.equal(await page.locator('#messages .held-msg .held-note').textContent(), 'Only you see this until you allow it.');
  const bobSees = async () => (await node(bob, 'GET', `/api/shared/messages?chat=${encodeURIComponent(sharedId)}&after=0`)).messages.map((m) => m.text);
  assert.ok(!(await bobSees()).some((t) => t.startsWith('Plant beans')), 'Bob does not see a held answer');
  await look(page, 'shared-chat');
  await page.click('#messages .held-msg [data-r=allow]');
  await page.waitForSelector('#messages .shared-msg.assistant:has-text("Plant beans")', { timeout: 15000 });
  assert.match(await page.locator('#messages .shared-msg.assistant .meta-text').last().textContent(), /^Wren · your agent$/);
  await until(async () => (await bobSees()).some((t) => t.startsWith('Plant beans')), 15000, 'the allowed answer on Bob\'s computer');

  // What was sent is not typed again after a reload.
  await page.reload();
  await page.waitForSelector('#messages .shared-msg.user:has-text("Hello Bob")');
  assert.equal(await page.inputValue('#input'), '');

  // Full send, once on, reads on after a reload from the list of shared chats alone: the held
  // replies' read, which gives it too, waits until the switch has been looked at.
  await node(ann, 'POST', '/api/shared/full-send', { chat: sharedId, on: true });
  const heldRead = (url) => url.pathname === '/api/shared/held';
  const waiting = [];
  await page.route(heldRead, (route) => { waiting.push(route); });
  await page.reload();
  await page.waitForSelector('#messages .shared-msg.user:has-text("Hello Bob")');
  assert.match(await page.locator('#shared-full').getAttribute('class'), /\bon\b/);
  await page.unroute(heldRead);
  // A read of the page before the reload is gone with it and cannot go on.
  for (const route of waiting) await route.continue().catch(() => {});
});

test('this device opens another computer of the account, comes back, and falls back when it does not answer', async (t) => {
  const fakes = await startFakes();
  const desk = await startProgram({ program: PROGRAM, fakes, nodeId: 'desk-node', nodeName: 'Desk' });
  let laptop = await startProgram({ program: PROGRAM, fakes, nodeId: 'laptop-node', nodeName: 'Laptop' });
  const stop = async () => { await desk.stop(); await laptop.stop(); await fakes.stop(); };
  let wrapped;
  try {
    await node(desk, 'POST', '/api/agents', { slug: 'wren', spec: { name: 'Wren', role: 'Assistant', tools: [] } });
    await node(laptop, 'POST', '/api/agents', { slug: 'lark', spec: { name: 'Lark', role: 'Researcher', tools: [] } });
    await desk.signIn();
    await laptop.signIn();
    // The laptop's access key, sealed under the account's key when it signed in.
    const config = fs.readFileSync(path.join(laptop.dataDir, 'accounts', 'guest', 'config.toml'), 'utf8');
    wrapped = config.match(/wrapped_key\s*=\s*"([^"]+)"/)[1];
  } catch (e) { await stop(); throw e; }
  await fakes.nodes([
    { node_id: 'desk-node', name: 'Desk', online: true, kind: 'computer', addresses: [`127.0.0.1:${desk.port}`] },
    { node_id: 'laptop-node', name: 'Laptop', online: true, kind: 'computer', addresses: [`127.0.0.1:${laptop.port}`], wrapped_key: wrapped },
  ]);
  // Once the laptop is gone, the calls through it fail as the page expects.
  const page = await openPage(t, browser, `http://127.0.0.1:${desk.port}/`, { stop: async () => { await desk.stop(); await laptop.stop(); await fakes.stop(); }, allow: [/status of 502 \(Bad Gateway\) \S+\/api\/via\/laptop-node\//] });
  await page.waitForSelector('#switch-list button.switch-open:has-text("Laptop")', { timeout: 20000 });
  await page.click('#switch-list button.switch-open:has-text("Laptop")');
  await page.waitForSelector('#via-bar', { timeout: 20000 });
  await page.waitForSelector('.agent-card[data-slug=lark]', { timeout: 20000 });
  assert.equal(await page.locator('.agent-card[data-slug=wren]').count(), 0);
  assert.match(await page.locator('#via-bar').textContent(), /^Using Laptop from this device — its agents, chats and models/);
  assert.match(await page.locator('#node-name').textContent(), /^Laptop · opened from this device · back$/);
  await look(page, 'via-bar');
  await page.click('#via-bar button');
  await page.waitForSelector('.agent-card[data-slug=wren]', { timeout: 20000 });
  assert.equal(await page.locator('#via-bar').count(), 0);

  // The laptop goes away: opening it again lands back on this device with the reason.
  await laptop.stop();
  laptop = { stop: async () => {} };
  await page.click('#switch-list button.switch-open:has-text("Laptop")');
  await page.waitForSelector('#dlg-ask[open] .dlg-title:text("Laptop did not answer")', { timeout: 30000 });
  assert.match(await page.locator('#dlg-ask .ask-text').textContent(), /You are back on this device\.$/);
  await page.click('#dlg-ask button[type=submit]');
  await page.waitForSelector('.agent-card[data-slug=wren]', { timeout: 20000 });
  assert.equal(await page.evaluate(() => localStorage.getItem('cvn.via')), null);
});

test('an account without a username is not told of an empty one', async (t) => {
  const program = await startProgram({ program: PROGRAM });
  await program.signIn({ handle: '' });
  const page = await openPage(t, browser, `http://127.0.0.1:${program.port}/`, { stop: () => program.stop() });
  await page.waitForSelector('#home-people .people-invite');
  assert.equal(await page.locator('#home-people > p').first().textContent(),
    'People you can bring into a chat. Shared chats are locked so only their members can read them, and your agents answer only you.');
  assert.equal(await page.locator('#home-people .people-handle').textContent(), 'Choose a username');
  await look(page, 'people-no-username', '#home-people');
});

test('the person changes their username in the People section; a taken one is refused in the service\'s words', async (t) => {
  const program = await startProgram({ program: PROGRAM });
  await program.signIn({ handle: 'ann-4821' });
  const page = await openPage(t, browser, `http://127.0.0.1:${program.port}/`, {
    stop: () => program.stop(), allow: [/status of 409 \(Conflict\) \S+\/api\/people\/handle$/],
  });
  const intro = page.locator('#home-people > p').first();
  await page.waitForSelector('#home-people .people-handle');
  assert.equal(await intro.textContent(), 'People you can bring into a chat. Your username is @ann-4821. Shared chats are locked so only their members can read them, and your agents answer only you.');
  assert.equal(await page.locator('#home-people .people-handle').textContent(), 'Change username');
  const change = async () => {
    await page.click('#home-people [data-r=handle]');
    await page.waitForSelector('#dlg-ask[open] .dlg-title:text("Your username")');
  };

  // Cancel sends nothing.
  await change();
  assert.equal(await page.inputValue('#dlg-ask [name=v]'), 'ann-4821');
  await page.click('#dlg-ask [data-r=cancel]');
  await page.waitForSelector('#dlg-ask', { state: 'hidden' });
  assert.deepEqual(await program.fakes.calls('people_handle'), []);

  // Bob's username is taken: the service's refusal is what the person reads, and the username stays.
  await program.fakes.person({ token: 'tok-bob', account: BOB.id, name: BOB.name, handle: 'bob', email: BOB.email });
  await change();
  await page.fill('#dlg-ask [name=v]', 'bob');
  await page.click('#dlg-ask button[type=submit]');
  await noticeSaying(page, /^That username is taken\.$/);
  assert.equal(await intro.textContent(), 'People you can bring into a chat. Your username is @ann-4821. Shared chats are locked so only their members can read them, and your agents answer only you.');

  await change();
  await page.fill('#dlg-ask [name=v]', 'ann.garden');
  assert.equal(await page.locator('#dlg-ask button[type=submit]').textContent(), 'Save');
  await page.click('#dlg-ask button[type=submit]');
  await noticeSaying(page, /^Your username is now @ann\.garden\.$/);
  await page.waitForSelector('#home-people > p:has-text("Your username is @ann.garden.")');
  assert.deepEqual((await program.fakes.calls('people_handle')).map((b) => b.handle), ['bob', 'ann.garden']);
  await look(page, 'people-username', '#home-people');
});
