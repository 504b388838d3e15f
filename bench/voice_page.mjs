// The page's recorder in Debian's Chromium (not a test): making the WAV of 120 s of 48 kHz audio
// (wavFrom, in 4096-frame blocks as the recorder keeps them), and the page's share of one core while
// the microphone button records (Chromium's fake microphone; the main thread's busy time over 10 s,
// against the same page idle for 10 s).
//   node bench/voice_page.mjs <program> <staged web folder>
// (stage a folder with: node scripts/stage_web.mjs <web folder> node_modules <out folder>)
// Aims: the WAV under 150 ms; recording under 5 % of one core.
import fs from 'node:fs';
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
