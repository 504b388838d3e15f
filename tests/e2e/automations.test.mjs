// Settings › Automations in Debian's Chromium against the real program: a schedule, a web call and a
// watched folder made in the window, read back, run, and the web call's token shown once and kept
// through an edit. The agent's model is a scripted service on loopback.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { PROGRAM, startProgram, until } from './program.mjs';
import { launch, openPage, look, noticeSaying, nodeCall, openSettingsAt } from './page_kit.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

// An OpenAI-style service that answers every turn with one line; the prompts it was given are kept.
function startModel() {
  const prompts = [];
  const server = http.createServer((req, res) => {
    let raw = '';
    req.on('data', (d) => { raw += d; });
    req.on('end', () => {
      const body = JSON.parse(raw || '{}');
      prompts.push(body.messages?.findLast((m) => m.role === 'user')?.content ?? '');
      const chunk = (delta, finish) => `data: ${JSON.stringify({ choices: [{ delta, index: 0, ...(finish ? { finish_reason: finish } : {}) }] })}\n\n`;
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      res.end(chunk({ content: 'Done.' }) + chunk({}, 'stop') + 'data: [DONE]\n\n');
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, prompts })));
}

test('three automations made, read back, run, and a web call that keeps its token through an edit', async (t) => {
  const model = await startModel();
  const program = await startProgram({
    program: PROGRAM,
    config: `default_model = "fake/gpt-test"

[providers.fake]
kind = "openai_compat"
base_url = "http://127.0.0.1:${model.server.address().port}/v1"
locality = "cloud"
`,
  });
  const inbox = fs.mkdtempSync(path.join(os.tmpdir(), 'cvn-inbox-'));
  await nodeCall(program, 'POST', '/api/agents', { slug: 'ann', spec: { name: 'Ann', role: 'Writer' } });
  await nodeCall(program, 'POST', '/api/folders', { folders: [inbox] });
  await program.signIn();
  const page = await openPage(t, browser, `http://127.0.0.1:${program.port}/`, { stop: async () => { await program.stop(); model.server.close(); fs.rmSync(inbox, { recursive: true, force: true }); } });
  await page.waitForSelector('.agent-card[data-slug=ann]');
  await openSettingsAt(page, 'triggers');
  await page.locator('.settings-page', { hasText: 'Nothing yet. An automation starts an agent by itself' }).waitFor();

  const dlg = page.locator('#dlg-trigger');
  const form = dlg.locator('form');
  const newOne = async () => {
    await page.getByRole('button', { name: 'New automation' }).click();
    await dlg.locator('.dlg-title', { hasText: 'New automation' }).waitFor();
  };

  // A schedule, once a week: only its own fields show, and the cron text is what the window made.
  await newOne();
  assert.equal(await form.locator('[data-kind=watch]').isHidden(), true);
  assert.equal(await form.locator('.trig-day').isHidden(), true);
  await form.locator('[name=label]').fill('Sunday brief');
  await form.locator('[name=when]').selectOption('weekly');
  assert.equal(await form.locator('.trig-day').isVisible(), true);
  assert.equal(await form.locator('.trig-custom').isHidden(), true);
  await form.locator('[name=time]').fill('09:05');
  await form.locator('[name=weekday]').selectOption('0');
  assert.equal(await form.locator('[name=prompt]').getAttribute('placeholder'), 'Write my morning brief: today\'s plan and anything urgent.');
  await look(page, 'automation-window', '#dlg-trigger');
  // Nothing to do yet: the window says so and stays.
  await form.locator('button[type=submit]').click();
  assert.equal(await dlg.isVisible(), true);
  await form.locator('[name=prompt]').fill('Write my brief for {{now}}.');
  await form.locator('button[type=submit]').click();
  await noticeSaying(page, /^Your changes are saved\.$/);
  let saved = await nodeCall(program, 'GET', '/api/triggers');
  assert.equal(saved.length, 1);
  assert.match(saved[0].id, /^sunday-brief-[0-9a-z]{4}$/);
  assert.equal(saved[0].schedule, '5 9 * * 0');
  assert.equal(saved[0].agent, 'ann');
  assert.equal(saved[0].model, null);
  const brief = saved[0].id;
  const briefCard = page.locator(`.ucard[data-id="${brief}"]`);
  await briefCard.waitFor();
  assert.equal(await briefCard.locator('.ucard-facts').textContent(), 'Ann · Sundays at 09:05');

  // A watched folder: the shared folder is offered in words.
  await newOne();
  await form.locator('[name=kind]').selectOption('watch');
  assert.equal(await form.locator('[data-kind=cron]').isHidden(), true);
  assert.match(await form.locator('.trig-tip').textContent(), /\{\{filename\}\} becomes its name/);
  await until(async () => (await form.locator('[name=path] option').count()) === 1, 5000, 'the shared folder in the menu');
  await form.locator('[name=label]').fill('Inbox files');
  await form.locator('[name=prompt]').fill('A new file arrived: {{file}}.');
  await form.locator('button[type=submit]').click();
  // The notice of the save before may still show: the node's list tells when this one is in.
  const watch = await until(async () => (await nodeCall(program, 'GET', '/api/triggers')).find((x) => x.kind === 'watch'), 10000, 'the watched folder saved');
  assert.equal(watch.path, inbox);

  // A web call with no token typed: one is made and shown once, and it opens the hook.
  await newOne();
  await form.locator('[name=kind]').selectOption('webhook');
  await form.locator('[name=label]').fill('Shop orders');
  await form.locator('[name=prompt]').fill('A message came in: {{body}}. Deal with it.');
  await form.locator('button[type=submit]').click();
  const shown = page.locator('#dlg-ask[open]');
  await shown.locator('.dlg-title', { hasText: 'Access token for the caller' }).waitFor();
  const token = (await shown.locator('.newkey').textContent()).trim();
  assert.match(token, /^hook_[A-Za-z0-9]{32}$/);
  saved = await nodeCall(program, 'GET', '/api/triggers');
  const hook = saved.find((x) => x.kind === 'webhook');
  assert.match(await shown.locator('.ask-text').textContent(), new RegExp(`POST /api/hooks/${hook.id} with the header Authorization: Bearer ${token}`));
  assert.equal(JSON.stringify(saved).includes(token), false, 'the list never carries the token');
  await look(page, 'automation-token', '#dlg-ask');
  await shown.getByRole('button', { name: 'OK' }).click();
  const callHook = (bearer) => fetch(`http://127.0.0.1:${program.port}/api/hooks/${hook.id}`, { method: 'POST', headers: { authorization: `Bearer ${bearer}` }, body: 'order 17' });
  assert.equal((await callHook(token)).status, 200);
  assert.equal((await callHook('hook_wrong')).status, 401);

  // Editing the web call without pressing "Make a new token" keeps the caller working.
  const hookCard = page.locator(`.ucard[data-id="${hook.id}"]`);
  await hookCard.waitFor();
  assert.equal(await hookCard.locator('.ucard-facts').textContent(), `Ann · receives at /api/hooks/${hook.id}`);
  await hookCard.getByRole('button', { name: 'Edit' }).click();
  await dlg.locator('.dlg-title', { hasText: 'Edit automation: Shop orders' }).waitFor();
  assert.equal(await form.locator('[name=token]').inputValue(), '');
  assert.equal(await form.locator('[name=token]').getAttribute('placeholder'), 'stored (leave blank to keep it)');
  await form.locator('[name=description]').fill('Orders from the shop');
  await form.locator('button[type=submit]').click();
  await until(async () => (await nodeCall(program, 'GET', '/api/triggers')).find((x) => x.id === hook.id).description === 'Orders from the shop', 10000, 'the edit saved');
  await noticeSaying(page, /^Your changes are saved\.$/);
  assert.equal(await page.locator('#dlg-ask[open]').count(), 0, 'no new token to show');
  assert.equal((await callHook(token)).status, 200, 'the stored token still opens the hook');

  // The schedule opens again as Once a week on Sunday at 09:05.
  await briefCard.getByRole('button', { name: 'Edit' }).click();
  await dlg.locator('.dlg-title', { hasText: 'Edit automation: Sunday brief' }).waitFor();
  assert.equal(await form.locator('[name=when]').inputValue(), 'weekly');
  assert.equal(await form.locator('[name=time]').inputValue(), '09:05');
  assert.equal(await form.locator('[name=weekday]').inputValue(), '0');
  await form.locator('[data-r=cancel]').click();

  // Run now starts the agent with the automation's text.
  await briefCard.getByRole('button', { name: 'Run now' }).click();
  await briefCard.locator('.beside-out', { hasText: 'It has started. Its work shows in the agent\'s chats.' }).waitFor();
  await until(() => model.prompts.some((p) => String(p).startsWith('Write my brief for ')), 20000, 'the scheduled run\'s turn');
  await until(() => model.prompts.some((p) => String(p).includes('order 17')), 20000, 'the web call\'s turn');
  await look(page, 'automations-page', '#dlg-settings');

  // Remove asks first.
  const files = page.locator('.ucard', { hasText: 'Inbox files' });
  await files.getByRole('button', { name: 'Remove' }).click();
  const id = (await nodeCall(program, 'GET', '/api/triggers')).find((x) => x.kind === 'watch').id;
  assert.equal(await page.locator('#dlg-ask .ask-text').textContent(), `Remove the automation "${id}"?`);
  await page.locator('#dlg-ask').getByRole('button', { name: 'Remove' }).click();
  await files.waitFor({ state: 'detached' });
  assert.equal((await nodeCall(program, 'GET', '/api/triggers')).length, 2);
});

test('an automation whose agent was deleted says so on its card, and Run now says why it did not start', async (t) => {
  const program = await startProgram({ program: PROGRAM });
  await nodeCall(program, 'POST', '/api/agents', { slug: 'ann', spec: { name: 'Ann', role: 'Writer' } });
  await nodeCall(program, 'POST', '/api/triggers', { id: 'brief-by-bob', label: 'Bob\'s brief', kind: 'cron', agent: 'bob', schedule: '0 7 * * *', prompt: 'Write my brief.' });
  await nodeCall(program, 'POST', '/api/triggers', { id: 'brief-by-ann', label: 'Ann\'s brief', kind: 'cron', agent: 'ann', schedule: '0 7 * * *', prompt: 'Write my brief.' });
  await program.signIn();
  const page = await openPage(t, browser, `http://127.0.0.1:${program.port}/`, {
    allow: [/status of 400 \(Bad Request\) \S+\/api\/triggers\/brief-by-bob\/fire$/],
    stop: () => program.stop(),
  });
  await page.waitForSelector('.agent-card[data-slug=ann]');
  await openSettingsAt(page, 'triggers');
  const orphan = page.locator('.ucard[data-id="brief-by-bob"]');
  await orphan.waitFor();
  assert.equal(await orphan.locator('.ucard-note').textContent(), 'Its agent (bob) was deleted, so it cannot run. Choose another agent under Edit.');
  assert.equal(await page.locator('.ucard[data-id="brief-by-ann"] .ucard-note').count(), 0);
  await orphan.getByRole('button', { name: 'Run now' }).click();
  await orphan.locator('.beside-out', { hasText: /^No such agent: bob\.?$/ }).waitFor();
  await look(page, 'automation-agent-deleted', '#dlg-settings');
  await orphan.getByRole('button', { name: 'Edit' }).click();
  assert.equal(await page.locator('#dlg-trigger [name=agent] option[value=bob]').textContent(), 'bob (deleted)');
});
