// Timings of the account's settings pages and the home view in Debian's Chromium (not a test):
// Settings › Your devices with 20 computers and Settings › Recently deleted with 1,000 items, each
// from its answers to the page drawn (the pages' performance marks); a switch between two settings
// pages whose answers the node has cached, from the press to the new pane shown; and the home view's
// first contentful paint with this page against an earlier one (two programs, each serving its
// page's files from a staged folder).
//   node bench/account_pages.mjs <program> <staged web folder> <earlier staged web folder>
// (stage a folder with: node scripts/stage_web.mjs <web folder> node_modules <out folder>)
// Aims: each page drawn within 200 ms of its answers; a switch within 50 ms; the paint within 10 %.
import { chromium } from 'playwright-core';

import { CHROMIUM, startProgram } from '../tests/e2e/program.mjs';
import { openSettingsWindow } from '../tests/e2e/page_kit.mjs';
import { marked } from './page_marks.mjs';

const [programPath = 'build/corvane', nowWeb, thenWeb] = process.argv.slice(2);
if (!nowWeb || !thenWeb) {
  console.error('usage: account_pages.mjs <program> <staged web folder> <earlier staged web folder>');
  process.exit(2);
}
const ROUNDS = 10;
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const ms = (x) => `${x.toFixed(1)} ms`;

const now = Math.floor(Date.now() / 1000);
const devices = Array.from({ length: 20 }, (_, i) => ({
  node_id: i ? `node-${i}` : 'e2e-node-id', name: i ? `Computer ${i}` : 'Test computer', kind: i % 4 === 3 ? 'phone' : 'computer',
  state: ['connected', 'connected', 'needs_password', 'old'][i % 4], online: i % 2 === 0, this: i === 0, last_seen: now - i * 3600, version: '1.0.0',
}));
const trash = Array.from({ length: 1000 }, (_, i) => ({
  id: `t-${i}`, kind: ['chat', 'project', 'agent'][i % 3], name: `Deleted thing ${i}`, agent: i % 3 === 2 ? `gone-${i}` : `gone-${i - (i % 3) + 2}`,
  deleted_at: Date.now() - (i % 30) * 86400000, days_left: 30 - (i % 30), summary: `Deleted thing ${i} was deleted.`,
}));

const program = await startProgram({ program: programPath, env: { MG_WEB_DIR: nowWeb } });
await program.fakes.answer('devices', { approve_new: true, devices });
await program.signIn();
const earlier = await startProgram({ program: programPath, env: { MG_WEB_DIR: thenWeb }, fakes: program.fakes });
await earlier.signIn();
const browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--disable-background-networking'] });


const drawnDevices = [];
const drawnTrash = [];
const switched = [];
const paintNow = [];
const paintThen = [];
async function fcp(port) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 840 } });
  const page = await context.newPage();
  await page.goto(`http://127.0.0.1:${port}/`);
  await page.waitForSelector('.agent-card');
  const t = await page.evaluate(() => performance.getEntriesByName('first-contentful-paint')[0]?.startTime || 0);
  await context.close();
  return t;
}
try {
  for (let i = 0; i < ROUNDS; i++) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 840 } });
    const page = await context.newPage();
    await page.route('**/api/trash', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(trash) }));
    await page.goto(`http://127.0.0.1:${program.port}/`);
    await page.waitForSelector('#node-dot.green');
    await openSettingsWindow(page);
    await page.click('#dlg-settings .rail-item[data-tab="computers"]');
    drawnDevices.push(await marked(page, 'cvn-devices-drawn'));
    await page.click('#dlg-settings .rail-item[data-tab="trash"]');
    drawnTrash.push(await marked(page, 'cvn-trash-drawn'));
    // Both account pages were read once: the node answers them from its cache now.
    await page.click('#dlg-settings .rail-item[data-tab="account"]');
    await page.waitForSelector('#settings-body .settings-page .set-block');
    await page.click('#dlg-settings .rail-item[data-tab="computers"]');
    await page.waitForSelector('#settings-body .device-row');
    const took = await page.evaluate(() => new Promise((resolve) => {
      const t0 = performance.now();
      const body = document.querySelector('#settings-body');
      const seen = new MutationObserver(() => {
        if (body.querySelector('.settings-page .set-block')) { seen.disconnect(); resolve(performance.now() - t0); }
      });
      seen.observe(body, { childList: true, subtree: true });
      document.querySelector('#dlg-settings .rail-item[data-tab="account"]').click();
    }));
    switched.push(took);
    await context.close();
    paintNow.push(await fcp(program.port));
    paintThen.push(await fcp(earlier.port));
  }
  console.log(`Your devices, 20 devices, answers to drawn: median ${ms(median(drawnDevices))}, worst ${ms(Math.max(...drawnDevices))}`);
  console.log(`Recently deleted, 1,000 items, answers to drawn: median ${ms(median(drawnTrash))}, worst ${ms(Math.max(...drawnTrash))}`);
  console.log(`Your devices to You (answers cached), press to pane: median ${ms(median(switched))}, worst ${ms(Math.max(...switched))}`);
  console.log(`Home view first paint: this page ${ms(median(paintNow))}, the earlier page ${ms(median(paintThen))} (${((median(paintNow) / median(paintThen) - 1) * 100).toFixed(1)} %)`);
} finally {
  await browser.close();
  await earlier.stop();
  await program.stop();
}
