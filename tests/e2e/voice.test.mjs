// Talking to an agent in Debian's Chromium against the real program: a reply read aloud in the
// app's voice (an OpenAI-style speech service on loopback that speaks with espeak-ng), the
// microphone (Chromium's fake device playing a WAV the test made) filling the message box through
// the hearing command, whose recording is checked as a 16 kHz mono 16-bit WAV, and voice mode
// sending after a pause and listening again after the reply. On a phone the phone's own speech
// (the shell plugin, a stand-in injected by the test) reads and listens instead.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { PROGRAM, startProgram, until } from './program.mjs';
import { launch, openPage, look, noticeSaying, nodeCall, openSettingsAt, clickUntil } from './page_kit.mjs';

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cvn-voice-'));
const HEARD = 'what is on my list today';
const REPLY = 'Noted. Here is a longer answer, so that reading it aloud takes a few seconds of speech.';

// What the fake microphone plays: a quiet start, a spoken sentence, then three seconds of quiet.
function micWav() {
  const sox = (...a) => execFileSync('sox', a, { stdio: 'ignore' });
  execFileSync('espeak-ng', ['-w', path.join(dir, 'said.wav'), 'Please tell me what is on my list today'], { stdio: 'ignore' });
  sox('-n', '-r', '22050', '-c', '1', '-b', '16', path.join(dir, 'pre.wav'), 'trim', '0', '0.8');
  sox('-n', '-r', '22050', '-c', '1', '-b', '16', path.join(dir, 'post.wav'), 'trim', '0', '3');
  const file = path.join(dir, 'mic.wav');
  sox(path.join(dir, 'pre.wav'), path.join(dir, 'said.wav'), path.join(dir, 'post.wav'), file);
  return file;
}

let browser;
before(async () => { browser = await launch({ wav: micWav() }); });
after(async () => { await browser?.close(); fs.rmSync(dir, { recursive: true, force: true }); });

const listen = (server) => new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));

// One loopback server: the agent's model (every turn answers REPLY) and the speech service
// (/v1/audio/speech answers espeak-ng's reading of the text). Every request is kept.
async function startServices() {
  const calls = [];
  const server = http.createServer((req, res) => {
    const parts = [];
    req.on('data', (d) => parts.push(d));
    req.on('end', () => {
      const raw = Buffer.concat(parts).toString();
      calls.push({ url: req.url, authorization: req.headers.authorization || '', body: raw });
      if (req.url === '/v1/audio/speech') {
        const wav = execFileSync('espeak-ng', ['--stdout', JSON.parse(raw).input || '']);
        res.writeHead(200, { 'content-type': 'audio/wav' });
        return res.end(wav);
      }
      if (req.url === '/v1/chat/completions') {
        const chunk = (delta, finish) => `data: ${JSON.stringify({ choices: [{ delta, index: 0, ...(finish ? { finish_reason: finish } : {}) }] })}\n\n`;
        res.writeHead(200, { 'content-type': 'text/event-stream' });
        const body = JSON.parse(raw);
        // "ask me" in interview mode: a question card.
        if (body.messages.at(-1).content === 'ask me' && (body.tools || []).some((x) => x.function.name === 'builtin__ask__choices')) {
          const args = { questions: [{ question: 'Which day suits you?', options: [{ label: 'Monday' }, { label: 'Friday' }] }] };
          const call = { index: 0, id: 'call_1', type: 'function', function: { name: 'builtin__ask__choices', arguments: JSON.stringify(args) } };
          return res.end(chunk({ tool_calls: [call] }) + chunk({}, 'tool_calls') + 'data: [DONE]\n\n');
        }
        return res.end(chunk({ content: REPLY }) + chunk({}, 'stop') + 'data: [DONE]\n\n');
      }
      res.writeHead(404, { 'content-type': 'application/json' });
      return res.end('{"error":{"message":"no such route"}}');
    });
  });
  const port = await listen(server);
  return { server, calls, port, spoken: () => calls.filter((c) => c.url === '/v1/audio/speech'), turns: () => calls.filter((c) => c.url === '/v1/chat/completions') };
}

// Speaking through the loopback service; hearing is a command that keeps each recording it is given
// and answers HEARD.
function speechOn(program, services, takes) {
  const hear = path.join(dir, 'hear.sh');
  return nodeCall(program, 'POST', '/api/speech/config', {
    config: {
      stt_kind: 'command', stt_command: `sh ${hear} {file} ${takes}`,
      tts_kind: 'openai-compat', tts_url: `http://127.0.0.1:${services.port}/v1`, tts_model: 'tts-1', tts_voice: 'alloy',
    },
    tts_key: 'sk-speech-test',
  });
}

// The program with Ann and her model on loopback, and speech set up (else the app's own engine,
// not installed).
async function startNode(services, { speech = true } = {}) {
  const takes = path.join(dir, `takes-${services.port}`);
  fs.mkdirSync(takes);
  const hear = path.join(dir, 'hear.sh');
  fs.writeFileSync(hear, `#!/bin/sh\ncp "$1" "$2/take-$(date +%s%N).wav"\necho '${HEARD}'\n`);
  // The voice engine's downloads go to a port where nothing answers, as on a computer with no
  // internet connection.
  const program = await startProgram({
    program: PROGRAM,
    env: { MG_PYPI_URL: 'http://127.0.0.1:9' },
    config: `default_model = "fake/gpt-test"

[providers.fake]
kind = "openai_compat"
base_url = "http://127.0.0.1:${services.port}/v1"
locality = "cloud"
`,
  });
  await nodeCall(program, 'POST', '/api/agents', { slug: 'ann', spec: { name: 'Ann', role: 'Writer' } });
  if (speech) await speechOn(program, services, takes);
  else await nodeCall(program, 'POST', '/api/speech/config', { config: { stt_kind: 'engine', tts_kind: 'engine' } });
  await program.signIn();
  const recorded = () => fs.readdirSync(takes).sort().map((f) => fs.readFileSync(path.join(takes, f)));
  return { program, recorded, speechOn: () => speechOn(program, services, takes) };
}

async function openAnn(page) {
  await clickUntil(page, '.agent-card[data-slug=ann]', '#view-chat:not([hidden])');
}

// A recording as the page sends it: a 16 kHz mono 16-bit PCM WAV with sound in it.
function assertTake(bytes) {
  assert.equal(bytes.subarray(0, 4).toString('latin1'), 'RIFF');
  assert.equal(bytes.subarray(8, 16).toString('latin1'), 'WAVEfmt ');
  assert.deepEqual([bytes.readUInt16LE(20), bytes.readUInt16LE(22), bytes.readUInt32LE(24), bytes.readUInt32LE(28), bytes.readUInt16LE(34)],
    [1, 1, 16000, 32000, 16], 'PCM, one channel, 16 kHz, 16-bit');
  assert.equal(bytes.readUInt32LE(40), bytes.length - 44);
  assert.equal(bytes.readUInt32LE(4), bytes.length - 8);
  let peak = 0;
  for (let i = 44; i + 1 < bytes.length; i += 2) peak = Math.max(peak, Math.abs(bytes.readInt16LE(i)));
  assert.ok(peak > 1000, `the take carries sound (peak ${peak})`);
}

const NEEDS_INTERNET = 'The first install needs the internet, and this computer could not reach it.';
const UNREACHED = /^Request to http:\/\/127\.0\.0\.1:9\/\S+ failed: .*(connect|refused)/i;

const idle = (btn) => until(async () => (await btn.textContent()) === '🔈 read aloud', 20000, 'the read-aloud button back at rest');

// The two run side by side: each has its own program and browser context.
describe('talking to an agent', { concurrency: true }, () => {
  test('a reply read aloud, the microphone and Ctrl+Space filling the box, voice mode sending and listening again', async (t) => {
    const services = await startServices();
    const node = await startNode(services, { speech: false });
    const { program, recorded } = node;
    // Reading aloud without the voice installed is refused (400), which the page turns into its
    // offer to install: the answer under test.
    const page = await openPage(t, browser, `http://127.0.0.1:${program.port}/`, {
      allow: [/status of 400 \(Bad Request\) \S+\/api\/speech\/(speak|transcribe)$/],
      stop: async () => { await program.stop(); services.server.close(); },
    });
    await openAnn(page);
    await page.fill('#input', 'hello');
    await page.click('#send');
    const read = page.locator('#messages .msg.assistant .read-aloud').last();
    await page.locator('#messages .msg.assistant .bubble', { hasText: 'Noted.' }).waitFor({ timeout: 20000 });
    // The reply's own buttons show once its answer has ended, which may come a moment after its text.
    await read.waitFor({ state: 'visible', timeout: 20000 });

    // With the app's own engine not installed, reading aloud offers the one-question install; an
    // install that reaches nothing says that the first install needs the internet, why, and the
    // ways on: trying again, or Settings › Voice.
    let installs = 0;
    page.on('request', (r) => { if (r.url().endsWith('/api/runtime/install')) installs += 1; });
    await read.click();
    const question = page.locator('#dlg-ask[open]', { hasText: 'Voice is not installed yet' });
    await question.waitFor({ timeout: 15000 });
    assert.equal(await read.textContent(), '🔈 read aloud');
    await question.getByRole('button', { name: 'Install now' }).click();
    const install = page.locator('#dlg-install[open]', { hasText: 'Installing voice' });
    const failed = install.locator('.install-end.bad');
    await failed.waitFor({ timeout: 60000 });
    assert.equal(await failed.textContent(), NEEDS_INTERNET);
    assert.match(await install.locator('.install-why').textContent(), UNREACHED);
    assert.equal(await install.locator('.install-on').textContent(),
      'Instead, you can choose a speech service or copies you already have in Settings › Voice.');
    await look(page, 'voice-install-failed', '#dlg-install');
    await install.getByRole('button', { name: 'Try again' }).click();
    await until(() => installs === 2, 15000, 'the install tried again');
    await failed.waitFor({ timeout: 60000 });
    assert.equal(await failed.textContent(), NEEDS_INTERNET);
    await install.getByRole('button', { name: 'Settings › Voice' }).click();
    await page.locator('#dlg-install[open]').waitFor({ state: 'detached' });
    await page.locator('#dlg-settings[open] .voice-page').waitFor();

    // Settings › Voice installs the same way and says the same; a failure there gives the button
    // back. Copies the person has are offered for the engine, the hearing model and the voice files.
    const installNow = page.locator('.voice-page [data-r=install]');
    await installNow.click();
    const pageFailed = page.locator('.voice-install .dl-failed');
    await pageFailed.waitFor({ timeout: 60000 });
    assert.equal(await pageFailed.textContent(), NEEDS_INTERNET);
    assert.match(await page.locator('.voice-install .install-why').textContent(), UNREACHED);
    await until(() => installNow.isEnabled(), 5000, 'Install now given back');
    const copies = page.locator('.voice-copies');
    await copies.locator('summary', { hasText: 'Use copies you already have' }).click();
    assert.deepEqual(await copies.locator('.row-actions button').allTextContents(),
      ['Use a voice engine I have', 'Use a hearing model I have', 'Use voice files I have']);
    await look(page, 'voice-page-install', '#dlg-settings');
    await copies.getByRole('button', { name: 'Use a hearing model I have' }).click();
    const load = page.locator('#dlg-load[open]');
    await load.locator('.dlg-title', { hasText: /^Use a copy you have: the hearing model \(/ }).waitFor();
    await load.getByRole('button', { name: 'Cancel' }).click();
    await load.waitFor({ state: 'detached' });
    await page.keyboard.press('Escape');
    await page.locator('#dlg-settings[open]').waitFor({ state: 'detached' });

    // A take said while the voice is missing is kept through a failed install: once a second try
    // has gone through (the downloads stood in for here), the same take is heard.
    const mic = page.locator('#btn-mic');
    await page.fill('#input', '');
    await mic.click();
    await page.locator('#rec-time', { hasText: '0:01' }).waitFor({ timeout: 15000 });
    await mic.click();
    await question.waitFor({ timeout: 15000 });
    await question.getByRole('button', { name: 'Install now' }).click();
    await failed.waitFor({ timeout: 60000 });
    const heardAfter = [];
    await page.route('**/api/runtime/install', (r) => r.fulfill({ contentType: 'text/event-stream', body: 'data: {"status":"Installed","done":true}\n\n' }));
    await page.route('**/api/media/engine/download', (r) => r.fulfill({ json: {} }));
    await page.route('**/api/media/engine/status', (r) => r.fulfill({ json: { download: { status: 'done' } } }));
    await page.route('**/api/speech/transcribe', (r) => { heardAfter.push(r.request().postDataBuffer()); return r.fulfill({ json: { text: 'kept words' } }); });
    await install.getByRole('button', { name: 'Try again' }).click();
    await until(async () => (await page.inputValue('#input')) === 'kept words', 20000, 'the kept take heard');
    assert.equal(heardAfter.length, 1);
    assertTake(heardAfter[0]);
    await page.unrouteAll();

    // Speech set up: the reply is read aloud in the app's voice; a press while it plays stops it
    // without a new reading.
    await node.speechOn();
    await read.click();
    await until(async () => (await read.textContent()) === '■ stop', 15000, 'the reply playing');
    assert.equal(await read.evaluate((b) => b.classList.contains('playing')), true);
    const asked = services.spoken();
    assert.equal(asked.length, 1);
    assert.equal(asked[0].authorization, 'Bearer sk-speech-test');
    assert.match(JSON.parse(asked[0].body).input, /^Noted\. Here is a longer answer/);
    await read.click();
    await idle(read);
    assert.equal(services.spoken().length, 1, 'the stop press fetched nothing');
    // Played to the end, it comes back to rest by itself.
    await read.click();
    await until(async () => (await read.textContent()) === '■ stop', 15000, 'the reply playing again');
    await idle(read);
    await look(page, 'voice-chat');

    // The microphone: one click starts (the stop look and the clock), the next stops and the words
    // come into the message box.
    assert.equal(await mic.getAttribute('aria-label'), 'Talk: click to start, click again to stop');
    await page.fill('#input', '');
    await mic.click();
    await page.locator('#btn-mic.rec[aria-label="Stop listening and use what you said"]').waitFor();
    await page.locator('#rec-time', { hasText: '0:03' }).waitFor({ timeout: 15000 });
    await look(page, 'voice-recording');
    await mic.click();
    await until(async () => (await page.inputValue('#input')) === HEARD, 20000, 'the words in the message box');
    assert.equal(await page.locator('#rec-time').count(), 0);
    assert.equal(recorded().length, 1);
    assertTake(recorded()[0]);
    assert.ok(recorded()[0].length > 44 + 2 * 16000 * 2.5, 'about three seconds were recorded');

    // Ctrl+Space does the same, and the words are added after a space.
    await page.keyboard.press('Control+Space');
    await page.locator('#btn-mic.rec').waitFor();
    await page.locator('#rec-time', { hasText: '0:01' }).waitFor({ timeout: 15000 });
    await page.keyboard.press('Control+Space');
    await until(async () => (await page.inputValue('#input')) === `${HEARD} ${HEARD}`, 20000, 'the words added');
    assert.equal(services.turns().length, 1, 'the microphone alone sends nothing');

    // A take the node refuses is kept as a file attached to the message, beside the refusal. (The
    // node's refusal of a take over the most it turns into text at once is stood in for: such a
    // take runs for minutes.)
    const TOO_LONG = 'That recording is too long to turn into text at once. Record it in parts of a minute or so.';
    await page.route('**/api/speech/transcribe', (r) => r.fulfill({ status: 400, json: { error: TOO_LONG } }));
    await mic.click();
    await page.locator('#rec-time', { hasText: '0:01' }).waitFor({ timeout: 15000 });
    await mic.click();
    assert.equal(await noticeSaying(page, /^That recording is too long/, 20000),
      `${TOO_LONG} The recording is kept as a file attached to your message.`);
    const chip = page.locator('#attach-chips .chip');
    await until(async () => (await chip.count()) === 1, 10000, 'the take attached');
    assert.match(await chip.getAttribute('title'), /^recording-\d+\.wav$/);
    assert.equal(await page.inputValue('#input'), `${HEARD} ${HEARD}`);
    await page.unrouteAll();
    await chip.locator('button').click();

    // The answer box of an agent's question has its own microphone, which speaks into that box.
    await page.click('#btn-interview');
    await noticeSaying(page, /^Interview mode on/);
    await page.fill('#input', 'ask me');
    await page.click('#send');
    const askMic = page.locator('.ask-mic');
    await askMic.waitFor({ timeout: 20000 });
    await askMic.click();
    await page.locator('.ask-mic.rec').waitFor();
    await page.locator('#rec-time', { hasText: '0:01' }).waitFor({ timeout: 15000 });
    await askMic.click();
    await until(async () => (await page.inputValue('.ask-own')) === HEARD, 20000, 'the words in the answer box');
    assert.equal(await page.inputValue('#input'), '');
    await look(page, 'voice-ask');
    // That box takes words only: a take for it the node refuses is not kept, and the notice says so.
    await page.route('**/api/speech/transcribe', (r) => r.fulfill({ status: 400, json: { error: TOO_LONG } }));
    await askMic.click();
    await page.locator('.ask-mic.rec').waitFor();
    await page.locator('#rec-time', { hasText: '0:01' }).waitFor({ timeout: 15000 });
    await askMic.click();
    assert.equal(await noticeSaying(page, /not kept\.$/, 20000), `${TOO_LONG} The recording was not kept.`);
    assert.equal(await page.locator('#attach-chips .chip').count(), 0);
    assert.equal(await page.inputValue('.ask-own'), HEARD);
    await page.unrouteAll();
    await page.click('#btn-interview');
    await noticeSaying(page, /^Interview mode off/);
    const turnsBefore = services.turns().length;
    const takesBefore = recorded().length;

    // Voice mode: it listens at once, a pause after the sentence ends the take, the words are sent,
    // the reply is read aloud and it listens again.
    await page.fill('#input', '');
    const vm = page.locator('#btn-voice-mode');
    await vm.click();
    await noticeSaying(page, /^Voice mode is on\. Speak; a two-second pause sends it/);
    assert.equal(await page.locator('#voice-words').textContent(), 'Voice mode on');
    assert.equal(await vm.getAttribute('aria-label'), 'Voice mode is on: click to switch it off');
    await page.locator('#rec-time', { hasText: /^Listening 0:0/ }).waitFor();
    await until(() => services.turns().length === turnsBefore + 1, 30000, 'the take sent after the pause');
    assert.equal(JSON.parse(services.turns()[turnsBefore].body).messages.findLast((m) => m.role === 'user').content, HEARD);
    assert.equal(recorded().length, takesBefore + 1);
    assertTake(recorded()[takesBefore]);
    await until(() => services.spoken().length === 3, 30000, 'the reply read aloud');
    await page.locator('#btn-mic.rec').waitFor({ timeout: 30000 });
    assert.equal(await page.evaluate(() => localStorage.getItem('cvn.voice')), '1');
    await vm.click();
    await noticeSaying(page, /^Voice mode is off\.$/);
    await page.locator('#btn-mic:not(.rec)').waitFor({ timeout: 15000 });
    assert.equal(await page.locator('#voice-words').isHidden(), true);
    assert.equal(await page.evaluate(() => localStorage.getItem('cvn.voice')), '0');
  });

  // The shell's command bridge of the phone app as the page expects it, with the speech plugin:
  // `speak` ends when the test lets it, `listen` ends when the page says stop.
  function phoneBridge() {
    Object.defineProperty(navigator, 'userAgent', { get: () => 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120 Mobile Safari/537.36' });
    window.webkit = { messageHandlers: { cvn: { postMessage() {} } } };
    window.__calls = [];
    let endSpeak = null;
    let endListen = null;
    window.__endSpeak = () => endSpeak && endSpeak();
    window.__cvnInvoke = (name, args) => {
      window.__calls.push([name, args]);
      const command = name.split('|')[1];
      if (command === 'available') return Promise.resolve({ stt: true, tts: true });
      if (command === 'speak') return new Promise((r) => { endSpeak = r; });
      if (command === 'stop_speaking') { if (endSpeak) endSpeak(); return Promise.resolve(); }
      if (command === 'listen') return new Promise((r) => { endListen = () => r({ text: 'from the phone' }); });
      if (command === 'stop_listening') { if (endListen) endListen(); return Promise.resolve(); }
      return Promise.reject(new Error(`unknown command ${name}`));
    };
  }

  test('on a phone the phone\'s own speech reads and listens, and Settings › Voice says what it has', async (t) => {
    const services = await startServices();
    const { program, recorded } = await startNode(services);
    const page = await openPage(t, browser, `http://127.0.0.1:${program.port}/`, {
      viewport: { width: 390, height: 800 },
      before: (p) => p.addInitScript(phoneBridge),
      stop: async () => { await program.stop(); services.server.close(); },
    });
    const calls = () => page.evaluate(() => window.__calls.map(([n]) => n.split('|')[1]));
    await openAnn(page);
    await page.fill('#input', 'hello');
    await page.click('#send');
    await page.locator('#messages .msg.assistant .bubble', { hasText: 'Noted.' }).waitFor({ timeout: 20000 });

    // Read aloud through the plugin, not the app's voice; a second press stops it.
    const read = page.locator('#messages .msg.assistant .read-aloud').last();
    await read.click();
    await until(async () => (await read.textContent()) === '■ stop', 10000, 'the phone reading');
    const spoken = await page.evaluate(() => window.__calls.find(([n]) => n.endsWith('|speak'))[1]);
    assert.match(spoken.text, /^Noted\. Here is a longer answer/);
    await read.click();
    await idle(read);
    assert.ok((await calls()).includes('stop_speaking'));
    assert.equal(services.spoken().length, 0, 'the app\'s voice was not asked');

    // Press and hold: the plugin listens while held, and its words fill the box on letting go.
    const mic = page.locator('#btn-mic');
    assert.equal(await mic.getAttribute('aria-label'), 'Hold to talk; let go to use what you said; slide away to cancel');
    const box = await mic.boundingBox();
    await page.fill('#input', '');
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.evaluate((at) => { window.__at = at; }, [box.x + box.width / 2, box.y + box.height / 2]);
    await page.mouse.down();
    await page.locator('#btn-mic.rec[aria-label="Let go to use what you said; slide away to cancel"]').waitFor();
    assert.deepEqual(await page.evaluate(() => window.__calls.find(([n]) => n.endsWith('|listen'))[1]), { hold: true });
    await page.locator('#rec-time', { hasText: '0:01' }).waitFor({ timeout: 10000 });
    await page.mouse.up();
    await until(async () => (await page.inputValue('#input')) === 'from the phone', 10000, 'the phone\'s words in the box');
    await page.locator('#btn-mic:not(.rec)').waitFor();

    // A slide away cancels, and a short tap only says how to talk.
    await page.mouse.down();
    await page.locator('#btn-mic.rec').waitFor({ timeout: 10000 }).catch(async (e) => {
      const seen = await page.evaluate(() => JSON.stringify({ calls: window.__calls, at: document.elementFromPoint(...window.__at || [0, 0])?.outerHTML?.slice(0, 80), mic: document.querySelector('#btn-mic').outerHTML.slice(0, 120) }));
      throw new Error(`${e.message} ${seen}`);
    });
    await page.mouse.move(box.x + box.width / 2, box.y - 60);
    await noticeSaying(page, /^Recording cancelled\.$/);
    await page.mouse.up();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.up();
    await noticeSaying(page, /^Hold the microphone while you talk, then let go\.$/);
    await page.locator('#btn-mic:not(.rec)').waitFor();
    assert.equal(await page.inputValue('#input'), 'from the phone');
    assert.equal(recorded().length, 0, 'nothing went to the hearing command');

    // Settings › Voice: what the phone has, and the switch stored on the device.
    await openSettingsAt(page, 'voice');
    const phone = page.locator('.voice-phone');
    await phone.locator('.kv', { hasText: 'Speech to text' }).locator('.badge', { hasText: 'YES' }).waitFor();
    assert.equal(await phone.locator('.kv', { hasText: 'Text to speech' }).locator('.badge').textContent(), 'YES');
    assert.equal(await page.locator('.voice-copies').count(), 0, 'no copies to point at on a phone');
    assert.equal(await page.locator('.voice-page [data-r=install]').count(), 0);
    await look(page, 'voice-page-phone', '#dlg-settings');
    await phone.locator('[name=phone_speech]').uncheck();
    await noticeSaying(page, /^Using the speech service below\.?$/);
    assert.equal(await page.evaluate(() => localStorage.getItem('cvn.phoneSpeech')), '0');
    await page.locator('.voice-phone [name=phone_speech]:not(:checked)').waitFor();
  });
});
