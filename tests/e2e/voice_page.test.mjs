// Settings › Voice in Debian's Chromium against the real program: speaking set to an
// OpenAI-compatible speech service on loopback (its key kept as a reference, never shown), a test
// line read aloud through it, an agent's voice chosen, and speaking set back to the app's engine.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { PROGRAM, startProgram, until } from './program.mjs';
import { launch, openPage, look, noticeSaying, nodeCall, openSettingsAt, toneWav } from './page_kit.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

// A speech service answering /v1/audio/speech with a short WAV; every request is kept.
function startSpeechService(wav) {
  const calls = [];
  const server = http.createServer((req, res) => {
    let raw = '';
    req.on('data', (d) => { raw += d; });
    req.on('end', () => {
      calls.push({ url: req.url, authorization: req.headers.authorization || '', body: raw });
      if (req.url === '/v1/audio/speech') {
        res.writeHead(200, { 'content-type': 'audio/wav' });
        return res.end(wav);
      }
      res.writeHead(404, { 'content-type': 'application/json' });
      return res.end('{"error":{"message":"no such route"}}');
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, calls })));
}

test('speaking through a service and back to the engine, a test line heard, an agent\'s voice saved', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cvn-voice-'));
  const wav = fs.readFileSync(toneWav(path.join(dir, 'tone.wav'), 1));
  const speech = await startSpeechService(wav);
  const program = await startProgram({ program: PROGRAM });
  await nodeCall(program, 'POST', '/api/agents', { slug: 'ann', spec: { name: 'Ann', role: 'Writer' } });
  await program.signIn();
  const page = await openPage(t, browser, `http://127.0.0.1:${program.port}/`, {
    stop: async () => { await program.stop(); speech.server.close(); fs.rmSync(dir, { recursive: true, force: true }); },
  });
  await page.waitForSelector('.agent-card[data-slug=ann]');
  await openSettingsAt(page, 'voice');
  const pane = page.locator('.voice-page');
  await pane.waitFor();
  assert.equal(await pane.locator('[name=stt_kind]').inputValue(), 'engine');
  assert.equal(await pane.locator('[name=tts_kind]').inputValue(), 'engine');
  assert.equal(await pane.locator('[name=tts_url]').isHidden(), true, 'only the engine\'s fields show');
  await look(page, 'voice-page', '#dlg-settings');

  // A service: its own fields show; the key is typed once and then only referred to.
  await pane.locator('[name=tts_kind]').selectOption('openai-compat');
  assert.equal(await pane.locator('[name=tts_engine_voice]').isHidden(), true);
  await pane.locator('[name=tts_service]').selectOption('');
  await pane.locator('[name=tts_url]').fill(`http://127.0.0.1:${speech.server.address().port}/v1`);
  await pane.locator('[name=tts_model]').fill('tts-1');
  await pane.locator('[name=tts_voice]').fill('nova');
  await pane.locator('[name=tts_key]').fill('sk-speech-test');
  // Leaving the key field saves quietly and asks the service for its voices; the answer changes the
  // layout, so Save is pressed once it has come, as a person would press it.
  await pane.locator('[name=tts_key]').press('Tab');
  await until(async () => {
    const note = await pane.locator('.voices-note').textContent();
    return note !== '' && note !== 'Asking the service for its voices…';
  }, 10000, 'the voices asked for');
  await pane.locator('[data-r=save]').click();
  await noticeSaying(page, /^The voice settings are saved\.$/);
  const { config } = await nodeCall(program, 'GET', '/api/speech/config');
  assert.equal(config.tts_kind, 'openai-compat');
  assert.equal(config.tts_url, `http://127.0.0.1:${speech.server.address().port}/v1`);
  assert.equal(config.tts_voice, 'nova');
  assert.match(config.tts_secret, /^secret:/);
  // Drawn again: the key field is empty and says a key is kept.
  await page.locator('.voice-page [name=tts_key][placeholder="saved (leave blank to keep it)"]').waitFor();
  assert.equal(await page.locator('.voice-page [name=tts_key]').inputValue(), '');
  assert.equal(await page.locator('.voice-page [name=tts_kind]').inputValue(), 'openai-compat');

  // The test line goes to the service with the stored key and is played.
  const testBtn = page.locator('.voice-page [data-r=test]');
  await testBtn.click();
  await page.locator('.voice-page .beside-note', { hasText: /^Done\. If you heard nothing/ }).waitFor({ timeout: 15000 });
  const spoken = speech.calls.find((c) => c.url === '/v1/audio/speech');
  assert.equal(spoken.authorization, 'Bearer sk-speech-test');
  assert.equal(JSON.parse(spoken.body).voice, 'nova');
  assert.equal(JSON.parse(spoken.body).model, 'tts-1');
  await look(page, 'voice-page-service', '#dlg-settings');

  // An agent's voice, saved at once.
  const row = page.locator('.kv[data-slug=ann]');
  await row.locator('select').selectOption('nova');
  await noticeSaying(page, /^Ann's voice is saved\.$/);
  assert.equal((await nodeCall(program, 'GET', '/api/agents/ann')).spec.voice, 'nova');

  // Back to the engine: the service's address and key stay out of the way, the engine's voice is kept.
  await page.locator('.voice-page [name=tts_kind]').selectOption('engine');
  await page.locator('.voice-page [data-r=save]').click();
  await noticeSaying(page, /^The voice settings are saved\.$/);
  await until(async () => (await nodeCall(program, 'GET', '/api/speech/config')).config.tts_kind === 'engine', 5000, 'the engine saved');
  const back = (await nodeCall(program, 'GET', '/api/speech/config')).config;
  assert.equal(back.tts_model ?? null, null);
  assert.equal(back.tts_voice, 'af_heart');
  // What the page filled in itself is not unsaved typing: another page opens without a question.
  await openSettingsAt(page, 'triggers');
  assert.equal(await page.locator('#dlg-ask[open]').count(), 0);
});
