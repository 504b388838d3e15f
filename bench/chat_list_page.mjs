// How soon the page draws an agent's chat list when the data folder holds many chats, for this
// program against an earlier build (not a test):
//   node bench/chat_list_page.mjs <program> [<earlier program>]
// Each program runs the stand-in team (tests/e2e/stand_in.mjs) twice: once with 10,000 chats of
// Wren's in its store, once with 20. A fresh browser context opens the page at Wren's chats, in
// turns with the earlier build so that both see the same machine load, and the figure is the time
// from the navigation's start to the end of the first frame that shows the list's rows (the page is
// the one each program serves). Aim: at most 300 ms with 10,000 chats.
import path from 'node:path';
import { chromium } from 'playwright-core';

import { CHROMIUM } from '../tests/e2e/program.mjs';
import { startStandIn } from '../tests/e2e/stand_in.mjs';

const [nowProgram = 'build/corvane', thenProgram] = process.argv.slice(2);
const ROUNDS = Number(process.env.ROUNDS || 9);
const SIZES = [10000, 20];

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const ms = (x) => `${x.toFixed(0)} ms`;
const figure = (xs) => (xs.length ? `median ${ms(median(xs))} (min ${ms(Math.min(...xs))}, max ${ms(Math.max(...xs))})` : 'none');

// A program with `count` chats of Wren's, each a second older than the one before.
async function withChats(program, count) {
  const server = await startStandIn({ program: path.resolve(program) });
  const base = Date.now();
  const chats = [];
  for (let i = 0; i < count; i++) chats.push({ agent: 'wren', title: `Chat number ${count - i}`, at: base - i * 1000 });
  server.seedChats(chats);
  return server;
}

// Set before the page's own script: the time at which the first frame with the list's rows has been
// drawn (the task that follows that frame's rendering).
function markListDrawn() {
  window.__listDrawn = new Promise((resolve) => {
    const shown = () => document.querySelector('#sessions .side-row .row-title');
    const watch = new MutationObserver(() => {
      if (!shown()) return;
      watch.disconnect();
      requestAnimationFrame(() => {
        const after = new MessageChannel();
        after.port1.onmessage = () => resolve(performance.now());
        after.port2.postMessage(0);
      });
    });
    watch.observe(document, { childList: true, subtree: true });
  });
}

const builds = { now: nowProgram, ...(thenProgram ? { then: thenProgram } : {}) };
const servers = {};
for (const [which, program] of Object.entries(builds)) {
  for (const n of SIZES) servers[`${which} ${n}`] = await withChats(program, n);
}
const browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--disable-background-networking'] });
const times = Object.fromEntries(Object.keys(servers).map((k) => [k, []]));
try {
  for (let i = 0; i < ROUNDS; i++) {
    const order = Object.keys(servers);
    if (i % 2) order.reverse();
    for (const key of order) {
      const context = await browser.newContext({ viewport: { width: 1280, height: 840 } });
      await context.addInitScript(markListDrawn);
      const page = await context.newPage();
      await page.goto(`http://127.0.0.1:${servers[key].nodePort}/#/a/wren`);
      times[key].push(await page.evaluate(() => window.__listDrawn));
      await context.close();
    }
  }
  for (const n of SIZES) {
    const line = Object.keys(builds).map((which) => `${which} ${figure(times[`${which} ${n}`])}`).join('; ');
    console.log(`chat list drawn, ${n} chats, ${ROUNDS} rounds: ${line}${n === 10000 ? ' (aim at most 300 ms)' : ''}`);
  }
} finally {
  await browser.close();
  for (const s of Object.values(servers)) await s.stop();
}
