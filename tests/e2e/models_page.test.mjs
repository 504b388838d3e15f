// Settings › Your models in Debian's Chromium against the real program: its local models (GGUF
// headers written into the data folder), a few cloud services (one of them needing a key that is
// not stored), the default models saved, a version saved from the built-in prompt editor, and axe.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';

import { CHROMIUM, PROGRAM, startProgram, until } from './program.mjs';
import { collectPageErrors } from './page_checks.mjs';
import { clickUntil, look } from './page_kit.mjs';
import { startStandIn } from './stand_in.mjs';
import { LOCAL_FILES, writeModels, startModelService, servicesConfig, storeKeys, openYourModels } from './models_fixture.mjs';

let program;
let service;
let browser;

before(async () => {
  service = await startModelService(['alpha-1', 'beta-2', 'gamma-3', 'delta-4', 'epsilon-5', 'zeta-6']);
  program = await startProgram({ program: PROGRAM, config: `${servicesConfig(service.port, 3)}
[providers.hidden]
kind = "openai_compat"
base_url = "http://127.0.0.1:${service.port}/v1"
locality = "cloud"
label = "Needs a key"
service = "openai"
secret = "not_stored"
` });
  await storeKeys(program.port, 3);
  writeModels(program.dataDir, LOCAL_FILES);
  // A page shows the sign-in window until the program is signed in; the account comes with a model
  // of its own (without one its included service is not shown).
  await program.fakes.control('starter', { models: ['starter-mini'] });
  await program.signIn();
  browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--disable-background-networking'] });
  await metadataWritten();
});
after(async () => {
  await browser?.close();
  await program?.stop();
  await service?.close();
});

const url = () => `http://127.0.0.1:${program.port}/`;
const node = async (method, route, body) => {
  const r = await fetch(url() + route.slice(1), { method, headers: { 'content-type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body) });
  assert.ok(r.ok, `${method} ${route}: ${r.status}`);
  const text = await r.text();
  return text ? JSON.parse(text) : null;
};

async function openPage(t, viewport = { width: 1280, height: 840 }) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  const errors = collectPageErrors(page);
  t.after(async () => {
    await context.close();
    assert.deepEqual(errors, [], 'the page logged errors');
  });
  await page.goto(url());
  await page.waitForSelector('#node-dot.green');
  await openYourModels(page);
  return page;
}

// The first listing writes each file's metadata beside it in the background: the cards read it
// once it is there.
async function metadataWritten() {
  await until(async () => {
    const local = await node('GET', '/api/local');
    return local.installed.length === LOCAL_FILES.length && local.installed.every((m) => m.license);
  }, 15000, 'the model files\' metadata');
}

test('every local model and every service with its key stored is drawn, and axe finds nothing serious', async (t) => {
  const page = await openPage(t);
  await until(async () => (await page.locator('.ym-local').count()) === LOCAL_FILES.length, 10000, 'the local cards');
  const titles = await page.locator('.ym-local .ucard-title').allTextContents();
  assert.ok(titles.includes('Tiny Model 1 1B'), titles.join(', '));
  assert.match(await page.locator('.ym-local').first().locator('.ucard-facts').textContent(), /licence · on this device$/);
  const services = await page.locator('.ym-service .ucard-title').allTextContents();
  // The signed-in account's included service comes first.
  assert.deepEqual(services, ['Included with your account', 'Groq', 'Mistral', 'OpenRouter'], 'the key that is not stored leaves its service out');
  assert.equal(await page.locator('.ym-key[data-provider=hidden]').count(), 0);
  await look(page, 'your-models', '#dlg-settings');
});

test('the page on a narrow screen', async (t) => {
  const page = await openPage(t, { width: 390, height: 800 });
  await page.waitForSelector('.ym-service');
  await look(page, 'your-models-opened-narrow', '#dlg-settings');
});

test('the default models are saved, and an empty first choice is refused before any call', async (t) => {
  const page = await openPage(t);
  const first = page.locator('.ym-defaults-card select[data-choice="0"]');
  const value = await first.evaluate((s) => [...s.options].find((o) => o.value.includes('tiny-model-2-'))?.value);
  assert.ok(value, 'a local model is offered as a choice');
  assert.match(value, /^@e2e-node-id\/local\//, 'a local model of this computer is pinned to it');
  let posts = 0;
  page.on('request', (r) => { if (r.url().endsWith('/api/defaults') && r.method() === 'POST') posts += 1; });
  await first.evaluate((s) => { s.value = ''; });
  await page.click('.ym-defaults-card button:has-text("Save default models")');
  await page.waitForSelector('.toast:has-text("Pick a first choice.")');
  assert.equal(posts, 0);
  await first.selectOption(value);
  await page.click('.ym-defaults-card button:has-text("Save default models")');
  await page.waitForSelector('.toast:has-text("Default models saved. Every device without its own now uses them.")');
  const saved = await node('GET', '/api/defaults');
  assert.equal(saved.all[0], value);
  await until(async () => (await page.locator('.ym-local .badge.choice:has-text("FIRST CHOICE")').count()) === 1, 10000, 'the badge');
});

test('a version saved from the built-in prompt editor shows as a card of its own', async (t) => {
  const page = await openPage(t);
  const card = page.locator(`.ym-local[data-file="${LOCAL_FILES[0]}"]`);
  await card.locator('button:has-text("Details")').click();
  await page.click('#dlg-info button:has-text("Built-in prompt…")');
  await page.waitForSelector('#dlg-model[open] textarea[name=system]');
  assert.equal(await page.inputValue('#dlg-model input[name=label]'), 'Tiny Model 1 1B (mine)');
  await page.click('#dlg-model button[type=submit]');
  assert.equal(await page.textContent('#dlg-model .ins-error'), 'Write a built-in prompt, or tick "Remove the maker\'s text".');
  await page.fill('#dlg-model textarea[name=system]', 'Answer in one short paragraph.');
  await page.click('#dlg-model summary:has-text("Advanced")');
  await page.fill('#dlg-model input[name=temperature]', '0.5');
  await page.fill('#dlg-model input[name=label]', 'Short answers');
  await look(page, 'your-models-prompt-editor', '#dlg-model');
  await page.click('#dlg-model button[type=submit]');
  await page.waitForSelector('.ym-version .ucard-title:has-text("Short answers")');
  const local = await node('GET', '/api/local');
  const version = local.variants.find((v) => v.label === 'Short answers');
  assert.equal(version.base_file, LOCAL_FILES[0]);
  assert.equal(version.system, 'Answer in one short paragraph.');
  assert.equal(version.temperature, 0.5);
});

test('a key switched off keeps the rest of its settings, and Test names what the service lists', async (t) => {
  const page = await openPage(t);
  const before = (await node('GET', '/api/node')).providers.find((p) => p.id === 'svc-1');
  await page.locator('.ym-key[data-provider=svc-1] input[role=switch]').uncheck();
  await page.waitForSelector('.toast:has-text("It is switched off.")');
  const after = (await node('GET', '/api/node')).providers.find((p) => p.id === 'svc-1');
  assert.deepEqual(after, { ...before, enabled: false });
  await until(async () => (await page.locator('.ym-key[data-provider=svc-1] .ym-key-state').textContent()) === 'switched off', 10000, 'the new state');

  await page.click('.ym-key[data-provider=svc-2] button:has-text("Test")');
  const line = page.locator('.ym-key[data-provider=svc-2] .ym-test');
  await until(async () => (await line.textContent()).startsWith('WORKS'), 10000, 'the test line');
  assert.equal(await line.textContent(), 'WORKS 6 models: alpha-1, beta-2, delta-4, epsilon-5, gamma-3, zeta-6');
});

test('two models answer one question side by side, and their chats are gone for good afterwards', async (t) => {
  // A node with a team and a scripted model service that streams its replies.
  const standIn = await startStandIn({ program: PROGRAM });
  t.after(() => standIn.stop());
  const context = await browser.newContext({ viewport: { width: 1280, height: 840 } });
  t.after(() => context.close());
  const page = await context.newPage();
  await page.goto(standIn.url);
  await clickUntil(page, '.agent-card[data-slug="ada"]', '#view-chat:not([hidden])');
  await openYourModels(page);
  await page.click('.ym-top button:has-text("Compare two models")');
  const [a, b] = await page.$$eval('#dlg-compare select', (s) => s.map((x) => x.value));
  assert.deepEqual([a, b], ['fake/gpt-4o-mini', 'fake/gpt-4o'], 'the second menu starts on the model after the first');
  const trash = () => page.evaluate(() => fetch('/api/trash').then((r) => r.json()));
  const trashBefore = await trash();
  await page.click('#dlg-compare [data-r=ask]');
  assert.equal(await page.inputValue('#dlg-compare textarea'), 'Who are you, and who made you?');
  const answers = page.locator('#dlg-compare .cmp-answer');
  await until(async () => (await answers.allTextContents()).every((x) => x.startsWith('You said: Who are you, and who made you?')), 10000, 'both answers');
  assert.deepEqual(await page.locator('#dlg-compare .cmp-model').allTextContents(), ['GPT 4o Mini', 'GPT 4o']);
  await until(async () => (await page.evaluate(() => fetch('/api/sessions').then((r) => r.json()))).length === 0, 10000, 'the chats deleted');
  assert.deepEqual(await trash(), trashBefore, 'deleted for good, not kept in the trash');
});

test('a default choice no longer listed stays chosen, says so, and is saved unchanged', async (t) => {
  await node('POST', '/api/defaults', { all: ['openai/gpt-9', '', ''] });
  const page = await openPage(t);
  const first = page.locator('.ym-defaults-card select[data-choice="0"]');
  assert.equal(await first.inputValue(), 'openai/gpt-9');
  assert.equal(await first.evaluate((s) => s.selectedOptions[0].textContent), 'gpt-9 (not reachable now)');
  const second = page.locator('.ym-defaults-card select[data-choice="1"]');
  const other = await second.evaluate((s) => [...s.options].find((o) => o.value.includes('tiny-model-3-')).value);
  await second.selectOption(other);
  await page.click('.ym-defaults-card button:has-text("Save default models")');
  await page.waitForSelector('.toast:has-text("Default models saved.")');
  assert.deepEqual((await node('GET', '/api/defaults')).all.slice(0, 2), ['openai/gpt-9', other]);
});
