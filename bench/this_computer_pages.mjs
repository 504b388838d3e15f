// Timings of Settings › Storage with 5,000 lines and Settings › Advanced › Background programs with 50
// programs in Debian's Chromium (not a test), each from its answer to the page drawn (the pages'
// performance marks; Storage also to its last line, added after the first screenful), the answers given by the browser so that their size is the page's alone.
//   node bench/this_computer_pages.mjs <program> <staged web folder>
// (stage a folder with: node scripts/stage_web.mjs <web folder> node_modules <out folder>)
// Aim: each drawn within 150 ms of its answer.
import { chromium } from 'playwright-core';

import { CHROMIUM, startProgram } from '../tests/e2e/program.mjs';
import { openSettingsWindow } from '../tests/e2e/page_kit.mjs';
import { marked } from './page_marks.mjs';

const [programPath = 'build/corvane', web] = process.argv.slice(2);
if (!web) {
  console.error('usage: this_computer_pages.mjs <program> <staged web folder>');
  process.exit(2);
}
const ROUNDS = 10;
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const ms = (x) => `${x.toFixed(1)} ms`;

const kinds = [
  (i) => ({ kind: 'text-model', file: `m-${i}.gguf` }), (i) => ({ kind: 'text-part', file: `p-${i}.gguf` }),
  (i) => ({ kind: 'media-model', repo: `org/m-${i}` }), () => ({ kind: 'clear', dir: 'tmp' }), (i) => ({ kind: 'runtime-leftover', name: `x-${i}.part` }),
];
const storage = {
  total_bytes: 9e11, free_bytes: 5e9, keep_free: 1e10, shared_dir: '/home/ann/.local/share/corvane', stale_partials: 12,
  groups: Array.from({ length: 5 }, (_, g) => ({
    title: `Group ${g}`, page: g < 2 ? 'local' : null,
    lines: Array.from({ length: 1000 }, (_, i) => ({ name: `Line ${g}-${i}`, detail: 'a model file', bytes: 1e6 * i, partial: i % 3 === 1, age_days: i % 14, remove: kinds[i % 5](i) })),
  })),
};
const runners = Array.from({ length: 50 }, (_, i) => ({
  config: { id: `r-${i}`, name: `Program ${i}`, description: 'a helper', command: '/bin/true', args: [], cwd: null, env: {}, autostart: i % 2 === 0, health_url: null },
  status: { running: i % 3 === 0, exit: i % 3 === 1 ? 'exited with 1' : null, log: [] },
}));

const program = await startProgram({ program: programPath, env: { MG_WEB_DIR: web } });
await program.signIn();
const browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--disable-background-networking'] });
const json = (body) => (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });

const drawnStorage = [];
const drawnEngines = [];
const completeStorage = [];
try {
  for (let i = 0; i < ROUNDS; i++) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 840 } });
    const page = await context.newPage();
    await page.route('**/api/storage', json(storage));
    await page.route('**/api/runners', json(runners));
    await page.goto(`http://127.0.0.1:${program.port}/`);
    await page.waitForSelector('#node-dot.green');
    await openSettingsWindow(page);
    await page.click('#dlg-settings .rail-item[data-tab="storage"]');
    drawnStorage.push(await marked(page, 'cvn-storage-drawn'));
    completeStorage.push(await marked(page, 'cvn-storage-complete'));
    await page.click('#dlg-settings .rail-item[data-tab="advanced"]');
    await page.click('#settings-body [data-goto=engines]');
    drawnEngines.push(await marked(page, 'cvn-engines-drawn'));
    await context.close();
  }
  console.log(`Storage, 5,000 lines, answer to drawn: median ${ms(median(drawnStorage))}, worst ${ms(Math.max(...drawnStorage))}`);
  console.log(`Storage, 5,000 lines, answer to the last line added: median ${ms(median(completeStorage))}, worst ${ms(Math.max(...completeStorage))}`);
  console.log(`Background programs, 50 programs, answer to drawn: median ${ms(median(drawnEngines))}, worst ${ms(Math.max(...drawnEngines))}`);
} finally {
  await browser.close();
  await program.stop();
}
