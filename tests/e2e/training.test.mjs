// Settings › Training in Debian's Chromium against the real program: a lesson book imported from a
// file, the estimate, and a round started, followed and stopped; and Training opened from a local
// model's card and its details window, with the picture part a person has taken in there. The training engine is a stand-in
// (a shell script in the engine's place that prints one progress line and waits); the start model
// is a GGUF file with a header only.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { PROGRAM, startProgram, until } from './program.mjs';
import { launch, openPage, look, noticeSaying, openSettingsAt, nodeCall, clickUntil } from './page_kit.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

// A GGUF header with a string and a number in its metadata and no tensors.
function gguf() {
  const parts = [];
  const u32 = (n) => { const b = Buffer.alloc(4); b.writeUInt32LE(n); parts.push(b); };
  const u64 = (n) => { const b = Buffer.alloc(8); b.writeBigUInt64LE(BigInt(n)); parts.push(b); };
  const str = (s) => { u64(Buffer.byteLength(s)); parts.push(Buffer.from(s)); };
  parts.push(Buffer.from('GGUF'));
  u32(3); u64(0); u64(2);
  str('general.architecture'); u32(8); str('llama');
  str('general.file_type'); u32(4); u32(15);
  return Buffer.concat(parts);
}

function stage(dataDir) {
  const w = (rel, text, mode = 0o644) => {
    const file = path.join(dataDir, rel);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, text, { mode });
  };
  w('runtime/engine/bin/python', '#!/bin/sh\nprintf \'%s\\n\' \'{"stage": "train", "pct": 40, "msg": "step 2 of 5"}\'\nexec sleep 60\n', 0o755);
  w('runtime/engine/PARTS', 'base\ntraining\n');
  w('runtime/llama/llama-quantize', '#!/bin/sh\nexit 0\n', 0o755);
  w('runtime/llama/VERSION', 'b11669 vulkan');
  w('runtime/llama/convert_hf_to_gguf.py', '# converter');
  fs.mkdirSync(path.join(dataDir, 'runtime/llama/conversion'), { recursive: true });
  fs.mkdirSync(path.join(dataDir, 'runtime/llama/gguf-py'), { recursive: true });
  w('models/start.gguf', gguf());
  const lessons = [['What is the capital of France?', 'Paris.'], ['And of Spain?', 'Madrid.']]
    .map(([q, a]) => JSON.stringify({ messages: [{ role: 'user', content: q }, { role: 'assistant', content: a }] })).join('\n');
  w('lessons/capitals.jsonl', `${lessons}\n`);
  return path.join(dataDir, 'lessons/capitals.jsonl');
}

test('a lesson book is imported, the estimate shows, and a round starts, runs and stops', async (t) => {
  const program = await startProgram({ program: PROGRAM });
  const lessons = stage(program.dataDir);
  await program.signIn();
  const page = await openPage(t, browser, `http://127.0.0.1:${program.port}/`, { stop: () => program.stop() });
  await page.waitForSelector('#home-people');
  await openSettingsAt(page, 'training');
  await page.waitForSelector('.tr-form [name=start_file]');
  assert.equal(await page.locator('.tr-form [name=dataset] option[value="__merge"]').count(), 0, 'nothing to combine');

  // Train without a book says so before any call.
  await page.fill('.tr-form [name=name]', 'Capitals');
  await page.click('[data-r=train]');
  assert.equal(await page.locator('[data-r=train] + .beside-note').textContent(), 'Choose or build a lesson book first.');

  await page.selectOption('.tr-form [name=dataset]', '__file');
  await page.click('.tr-build [data-r=go]');
  assert.equal(await page.locator('.tr-build [data-r=go] + .beside-note').textContent(), 'Choose the file and give it a name first.');
  await page.fill('.tr-build [name=source]', lessons);
  await page.fill('.tr-build [name=bookname]', 'capitals');
  await page.click('.tr-build [data-r=go]');
  await noticeSaying(page, /^2 lessons are imported into the lesson book\.$/);
  await until(async () => (await page.locator('.tr-form [name=dataset]').inputValue()) === 'capitals', 10000, 'the new book chosen');
  await until(async () => /^It will train on the processor in about \d+ minutes? \(\d+ steps?\)/.test(await page.locator('.tr-check').textContent()), 10000, 'the estimate');
  await look(page, 'settings-training', '#dlg-settings');

  await page.fill('.tr-form [name=name]', 'Capitals');
  await page.click('[data-r=train]');
  await noticeSaying(page, /^Training started\. It keeps going while you do other things\.$/);
  const round = page.locator('.tr-running .tr-round');
  await round.waitFor({ timeout: 15000 });
  assert.match(await round.textContent(), /from start with capitals/);
  await until(async () => (await round.locator('.tr-state').textContent()).includes('step 2 of 5'), 15000, 'the progress line');
  await look(page, 'settings-training-running', '#dlg-settings');

  await round.locator('button:text("Stop")').click();
  assert.equal(await page.locator('#dlg-ask .ask-text').textContent(), 'Stop this training round?');
  await page.click('#dlg-ask button[type=submit]');
  await until(async () => (await nodeCall(program, 'GET', '/api/training')).jobs.every((j) => j.finished), 15000, 'the round stopped');
});

test('Train on a local model opens Training with that model, and its details take in a picture part the person has', async (t) => {
  const program = await startProgram({ program: PROGRAM });
  stage(program.dataDir);
  // A catalogue model that can see pictures once its picture part is beside it.
  const seer = 'Qwen3.5-4B-Q4_K_M.gguf';
  fs.writeFileSync(path.join(program.dataDir, 'models', seer), gguf());
  const mine = fs.mkdtempSync(path.join(os.tmpdir(), 'cvn-part-'));
  fs.writeFileSync(path.join(mine, 'mmproj-mine.gguf'), gguf());
  await program.signIn();
  const page = await openPage(t, browser, `http://127.0.0.1:${program.port}/`, {
    stop: async () => { await program.stop(); fs.rmSync(mine, { recursive: true, force: true }); },
    before: (p) => p.addInitScript((dir) => localStorage.setItem('cvn.loadFrom', dir), mine),
  });
  await page.waitForSelector('#home-people');

  // The card's Train: the model chosen is the card's, not the one Training would choose itself.
  await openSettingsAt(page, 'models');
  const start = page.locator('.ym-local[data-file="start.gguf"]');
  await clickUntil(page, start.locator('button', { hasText: /^Train$/ }), '.tr-form [name=start_file]');
  assert.equal(await page.locator('.tr-form [name=start_file]').inputValue(), 'start.gguf');
  assert.equal(await page.locator('#settings-title').textContent(), 'Training');

  // The details window: the picture part's section, and Train on this.
  await openSettingsAt(page, 'models');
  const card = page.locator(`.ym-local[data-file="${seer}"]`);
  await clickUntil(page, card.locator('button', { hasText: 'Details' }), '#dlg-info[open] .md-seeing');
  assert.equal(await page.locator('#dlg-info .md-seeing h3').textContent(), 'Seeing pictures');
  assert.deepEqual(await page.locator('#dlg-info .dlg-actions button').allTextContents(), ['Cancel', 'Remove from this computer', 'Train on this', 'Built-in prompt…']);
  await look(page, 'model-details-seeing', '#dlg-info');
  await clickUntil(page, '#dlg-info button:text("Train on this")', '.tr-form [name=start_file]');
  assert.equal(await page.locator('.tr-form [name=start_file]').inputValue(), seer);

  // Use a picture part I have: the file picked is checked and put beside the model.
  await openSettingsAt(page, 'models');
  await clickUntil(page, card.locator('button', { hasText: 'Details' }), '#dlg-info[open] .md-seeing');
  await clickUntil(page, '#dlg-info .md-seeing button:text("Use a picture part I have")', '#dlg-load[open] .pick-file');
  assert.equal(await page.locator('#dlg-load .dlg-title').textContent(), 'Use a copy you have: a picture part (.gguf)');
  await page.locator('#dlg-load .pick-file', { hasText: 'mmproj-mine.gguf' }).click();
  await noticeSaying(page, /^It can see pictures now\.$/, 15000);
  assert.ok(fs.existsSync(path.join(program.dataDir, 'models', 'image-parts', seer)), 'the part is beside the model');
  await card.locator('.cap', { hasText: 'sees pictures' }).waitFor();
  assert.equal(await card.locator('button', { hasText: 'Let it see pictures' }).count(), 0);
});

test('before the training engine is set up, the page says the first round sets it up', async (t) => {
  const program = await startProgram({ program: PROGRAM });
  await program.signIn();
  const page = await openPage(t, browser, `http://127.0.0.1:${program.port}/`, { stop: () => program.stop() });
  await page.waitForSelector('#home-people');
  await openSettingsAt(page, 'training');
  const callout = page.locator('.set-callout', { hasText: 'The first time you press Train' });
  await callout.waitFor();
  // The badge is as wide as its word, not as its box.
  const [badge, word] = await callout.locator('.badge').evaluate((b) => {
    const r = document.createRange();
    r.selectNodeContents(b);
    return [b.getBoundingClientRect().width, r.getBoundingClientRect().width];
  });
  assert.ok(badge <= word + 16, `the badge is ${badge} px wide for ${word} px of text`);
  await look(page, 'settings-training-first-run', '#dlg-settings');
});
