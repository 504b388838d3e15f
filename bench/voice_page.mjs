// The page's recorder and voice mode in Debian's Chromium (not a test): making the WAV of 120 s of
// 48 kHz audio (wavFrom, in 4096-frame blocks as the recorder keeps them); the page's share of one
// core while the microphone button records (Chromium's fake microphone; the main thread's busy time
// over 10 s, against the same page idle for 10 s); and voice mode going round with a fake microphone
// playing a spoken sentence, a hearing command and a speech service on loopback: how long after the
// last voice each take ends, and how long from a reply's sound arriving to its playing (the page's
// performance marks).
//   node bench/voice_page.mjs <program> <staged web folder>
// (stage a folder with: node scripts/stage_web.mjs <web folder> node_modules <out folder>)
// Aims: the WAV under 150 ms; recording under 5 % of one core; a take ends within 2.1 s of the last
// voice; a reply plays within 300 ms of its sound arriving.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

import { CHROMIUM, startProgram } from '../tests/e2e/program.mjs';

const [programPath = 'build/corvane', web] = process.argv.slice(2);
if (!web) {
  console.error('usage: voice_page.mjs <program> <staged web folder>');
  process.exit(2);
}
const ROUNDS = 9;
const WINDOW_MS = 10000;
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };

const here = path.dirname(fileURLToPath(import.meta.url));
// The recorder's module as a plain script: its one import (the sentence maker of micReason) stubbed.
const wavSource = fs.readFileSync(path.join(here, '../web/src/voice/wav.js'), 'utf8')
  .replace(/^import .*$/m, 'const sentence = (s) => s;')
  .replace(/^export /gm, '');

const browser = await chromium.launch({
  executablePath: CHROMIUM,
  args: ['--no-sandbox', '--disable-background-networking', '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream'],
});
let program;
try {
  // wavFrom of 120 s at 48 kHz.
  const blank = await browser.newPage();
  await blank.addScriptTag({ content: `${wavSource}\nwindow.wavFrom = wavFrom;` });
  const times = await blank.evaluate((rounds) => {
    const blocks = [];
    const frames = 48000 * 120;
    for (let at = 0; at < frames; at += 4096) {
      const b = new Float32Array(Math.min(4096, frames - at));
      for (let i = 0; i < b.length; i++) b[i] = Math.sin((at + i) / 17) * 0.3;
      blocks.push(b);
    }
    const out = [];
    for (let r = 0; r < rounds; r++) {
      const t0 = performance.now();
      const blob = window.wavFrom(blocks, 48000, 16000);
      out.push(performance.now() - t0);
      if (blob.size !== 44 + 2 * 16000 * 120) throw new Error(`a WAV of ${blob.size} bytes`);
    }
    return out;
  }, ROUNDS);
  console.log(`wavFrom, 120 s at 48 kHz: median ${median(times).toFixed(1)} ms, worst ${Math.max(...times).toFixed(1)} ms (aim under 150 ms)`);
  await blank.close();

  // The page recording: its main thread's busy time while a take runs.
  program = await startProgram({ program: programPath, env: { MG_WEB_DIR: web } });
  const context = await browser.newContext({ viewport: { width: 1280, height: 840 } });
  await context.grantPermissions(['microphone']);
  const page = await context.newPage();
  // The recorder's audio context runs at 48 kHz, as it does with most microphones (a machine with no
  // sound card gives 44.1 kHz).
  await page.addInitScript(() => {
    const Base = window.AudioContext;
    window.AudioContext = class extends Base { constructor(o = {}) { super({ sampleRate: 48000, ...o }); } };
  });
  await page.goto(`http://127.0.0.1:${program.port}/`);
  await page.waitForSelector('#node-dot.green');
  // The composer shows once a chat is open; the button is pressed in the page itself.
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  const busy = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value;
  const share = async () => {
    const a = await busy();
    const t0 = Date.now();
    await new Promise((r) => setTimeout(r, WINDOW_MS));
    return (await busy() - a) / ((Date.now() - t0) / 1000);
  };
  const idle = await share();
  await page.evaluate(() => document.querySelector('#btn-mic').click());
  await page.waitForSelector('#btn-mic.rec', { state: 'attached' });
  const rate = await page.evaluate(() => new AudioContext().sampleRate);
  const recording = await share();
  await page.evaluate(() => document.querySelector('#btn-mic').click());
  await page.waitForSelector('#btn-mic:not(.rec)', { state: 'attached' });
  const pct = (x) => `${(x * 100).toFixed(2)} %`;
  console.log(`recording at ${rate} Hz: the page's main thread ${pct(recording)} of one core (idle ${pct(idle)}; aim under 5 %)`);
  await context.close();
} finally {
  await browser.close();
  if (program) await program.stop();
}

// ---- voice mode ----
const LAPS = 5;
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cvn-voice-bench-'));
const at = (name) => path.join(dir, name);
execFileSync('espeak-ng', ['-w', at('said.wav'), 'Please tell me what is on my list today'], { stdio: 'ignore' });
execFileSync('sox', ['-n', '-r', '22050', '-c', '1', '-b', '16', at('pre.wav'), 'trim', '0', '0.8'], { stdio: 'ignore' });
execFileSync('sox', ['-n', '-r', '22050', '-c', '1', '-b', '16', at('post.wav'), 'trim', '0', '3'], { stdio: 'ignore' });
execFileSync('sox', [at('pre.wav'), at('said.wav'), at('post.wav'), at('mic.wav')], { stdio: 'ignore' });
fs.writeFileSync(at('hear.sh'), '#!/bin/sh\necho what is on my list today\n');
const services = http.createServer((req, res) => {
  const parts = [];
  req.on('data', (d) => parts.push(d));
  req.on('end', () => {
    if (req.url === '/v1/audio/speech') {
      res.writeHead(200, { 'content-type': 'audio/wav' });
      return res.end(execFileSync('espeak-ng', ['--stdout', JSON.parse(Buffer.concat(parts).toString()).input || '']));
    }
    const chunk = (delta, finish) => `data: ${JSON.stringify({ choices: [{ delta, index: 0, ...(finish ? { finish_reason: finish } : {}) }] })}\n\n`;
    res.writeHead(200, { 'content-type': 'text/event-stream' });
    return res.end(`${chunk({ content: 'Noted.' })}${chunk({}, 'stop')}data: [DONE]\n\n`);
  });
});
await new Promise((r) => services.listen(0, '127.0.0.1', r));
const port = services.address().port;
const voiceBrowser = await chromium.launch({
  executablePath: CHROMIUM,
  args: ['--no-sandbox', '--disable-background-networking', '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream', `--use-file-for-fake-audio-capture=${at('mic.wav')}`],
});
let node;
try {
  node = await startProgram({
    program: programPath,
    env: { MG_WEB_DIR: web },
    config: `default_model = "fake/gpt-test"\n\n[providers.fake]\nkind = "openai_compat"\nbase_url = "http://127.0.0.1:${port}/v1"\nlocality = "cloud"\n`,
  });
  const call = (method, route, body) => fetch(`http://127.0.0.1:${node.port}${route}`, { method, headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) })
    .then((r) => { if (!r.ok) throw new Error(`${route}: ${r.status}`); });
  await call('POST', '/api/agents', { slug: 'ann', spec: { name: 'Ann', role: 'Writer' } });
  await call('POST', '/api/speech/config', {
    config: { stt_kind: 'command', stt_command: `sh ${at('hear.sh')} {file}`, tts_kind: 'openai-compat', tts_url: `http://127.0.0.1:${port}/v1`, tts_model: 'tts-1', tts_voice: 'alloy' },
    tts_key: 'sk-bench',
  });
  await node.signIn();
  const context = await voiceBrowser.newContext({ viewport: { width: 1280, height: 840 } });
  await context.grantPermissions(['microphone']);
  const page = await context.newPage();
  await page.goto(`http://127.0.0.1:${node.port}/`);
  await page.click('.agent-card[data-slug=ann]');
  await page.waitForSelector('#view-chat:not([hidden])');
  await page.click('#btn-voice-mode');
  const marks = (name) => page.evaluate((n) => performance.getEntriesByName(n).map((e) => e.detail.ms), name);
  for (;;) {
    const ended = await marks('cvn-take-ended');
    const played = await marks('cvn-reply-playing');
    if (ended.length >= LAPS && played.length >= LAPS) {
      console.log(`voice mode, ${LAPS} rounds: a take ended ${median(ended).toFixed(0)} ms after the last voice (worst ${Math.max(...ended).toFixed(0)} ms; aim within 2,100 ms)`);
      console.log(`voice mode: a reply played ${median(played).toFixed(1)} ms after its sound arrived (worst ${Math.max(...played).toFixed(1)} ms; aim within 300 ms)`);
      break;
    }
    await new Promise((r) => setTimeout(r, 500));
  }
  await page.click('#btn-voice-mode');
  await context.close();
} finally {
  await voiceBrowser.close();
  if (node) await node.stop();
  services.close();
  fs.rmSync(dir, { recursive: true, force: true });
}
