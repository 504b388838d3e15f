// Timings of the page in Debian's Chromium (not a test): the home screen's first paint and cards,
// a 500-message chat drawn, a 2,000-piece reply in an empty and in a 500-message chat, and the
// size of the home screen's first load.
//   node bench/web_page.mjs [build/corvane]
import zlib from 'node:zlib';
import { chromium } from 'playwright-core';

import { CHROMIUM } from '../tests/e2e/program.mjs';
import { startStandIn } from '../tests/e2e/stand_in.mjs';

const program = process.argv[2] || 'build/corvane';
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const ms = (x) => `${x.toFixed(1)} ms`;

const server = await startStandIn({ program });
const browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--disable-background-networking'] });

// An empty chat and one of 500 messages, in the program's chat store.
const [emptyId, bigId] = server.seedChats([
  { agent: 'leo', title: 'empty' },
  {
    agent: 'ada', title: 'big',
    messages: Array.from({ length: 500 }, (_, i) => ({
      role: i % 2 ? 'assistant' : 'user',
      content: i % 2 ? `Reply ${i} with **some** Markdown:\n\n- a point\n- another point with \`code\`\n\nAnd a closing line.` : `Question ${i}: how about this?`,
    })),
  },
]);

// Marks the page's own timings: when a chat's messages arrived, when the list held them.
const instrument = () => {
  const orig = window.fetch;
  window.__marks = {};
  window.fetch = async (...args) => {
    const res = await orig(...args);
    if (String(args[0]).endsWith('/messages')) {
      const json = res.json.bind(res);
      res.json = async () => { const v = await json(); window.__marks.messagesAt = performance.now(); return v; };
    }
    return res;
  };
};

async function newPage() {
  const context = await browser.newContext({ viewport: { width: 1280, height: 840 } });
  const page = await context.newPage();
  await page.addInitScript(instrument);
  return { context, page };
}

// ---- home: first contentful paint and the cards ----
const fcp = [];
const cards = [];
for (let i = 0; i < 10; i++) {
  const { context, page } = await newPage();
  await page.goto(server.url);
  await page.waitForFunction(() => document.querySelectorAll('.agent-card').length === 3);
  const t = await page.evaluate(() => ({
    fcp: performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? NaN,
    cards: performance.now(),
  }));
  fcp.push(t.fcp);
  cards.push(t.cards);
  await context.close();
}

// ---- a 500-message chat: drawn after its messages arrived ----
const drawn = [];
for (let i = 0; i < 5; i++) {
  const { context, page } = await newPage();
  await page.goto(`${server.url}#/c/${bigId}`);
  await page.waitForFunction(() => document.querySelectorAll('#messages .msg').length >= 500);
  drawn.push(await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r(performance.now() - window.__marks.messagesAt)))));
  await context.close();
}

// ---- a 2,000-piece reply: the cost of its redraws, empty chat against a 500-message chat ----
async function longReply(chatId) {
  const { context, page } = await newPage();
  await page.goto(`${server.url}#/c/${chatId}`);
  await page.waitForSelector('#view-chat:not([hidden])');
  await page.waitForTimeout(300);
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  const metric = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  await page.evaluate(() => {
    window.__redraws = 0;
    window.__firstTextAt = 0;
    const list = document.querySelector('#messages');
    new MutationObserver((records) => {
      for (const r of records) {
        const bubble = r.target.closest && r.target.closest('.msg.assistant:last-child .bubble');
        if (bubble) {
          window.__redraws += 1;
          if (!window.__firstTextAt && bubble.textContent.startsWith('w0')) window.__firstTextAt = Date.now();
        }
      }
    }).observe(list, { childList: true, subtree: true });
  });
  const before = await metric();
  await page.fill('#input', 'long 2000');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => /about \d+ words/.test(document.querySelector('#messages .msg.assistant:last-child .meta')?.textContent || ''), null, { timeout: 30000 });
  const after = await metric();
  const firstTextAt = await page.evaluate(() => window.__firstTextAt);
  const redraws = await page.evaluate(() => window.__redraws);
  await context.close();
  const cost = (k) => (after[k] - before[k]) * 1000;
  return { redraws, script: cost('ScriptDuration'), layout: cost('LayoutDuration'), style: cost('RecalcStyleDuration'), firstPiece: firstTextAt - server.marks.firstText };
}
const inEmpty = await longReply(emptyId);
const inBig = await longReply(bigId);

// ---- size of the home screen's first load ----
const { context, page } = await newPage();
const bodies = new Map();
page.on('response', async (res) => {
  if (res.request().method() !== 'GET') return;
  try { bodies.set(new URL(res.url()).pathname, await res.body()); } catch { /* a redirect or an aborted load */ }
});
await page.goto(server.url);
await page.waitForFunction(() => document.querySelectorAll('.agent-card').length === 3);
await page.waitForTimeout(500);
await context.close();
let total = 0;
let own = 0;
for (const [p, body] of bodies) {
  if (p.startsWith('/api/')) continue;
  const size = p.endsWith('.woff2') ? body.length : zlib.gzipSync(body).length;
  total += size;
  if (p === '/' || p === '/index.html' || p.endsWith('.css') || p === '/app.js') own += size;
}

console.log('Home, 3 agents (median of 10)');
console.log(`  first contentful paint   ${ms(median(fcp))}   (aim 150 ms)`);
console.log(`  cards drawn              ${ms(median(cards))}   (aim 300 ms)`);
console.log('A 500-message chat (median of 5)');
console.log(`  drawn after its messages arrived   ${ms(median(drawn))}   (aim 200 ms)`);
console.log('A 2,000-piece reply              empty chat   500-message chat');
console.log(`  bubble redraws               ${String(inEmpty.redraws).padStart(10)}   ${String(inBig.redraws).padStart(16)}`);
console.log(`  script                       ${ms(inEmpty.script).padStart(10)}   ${ms(inBig.script).padStart(16)}`);
console.log(`  script per redraw            ${ms(inEmpty.script / inEmpty.redraws).padStart(10)}   ${ms(inBig.script / inBig.redraws).padStart(16)}`);
console.log(`  style + layout               ${ms(inEmpty.style + inEmpty.layout).padStart(10)}   ${ms(inBig.style + inBig.layout).padStart(16)}`);
console.log(`  first piece after its frame  ${ms(inEmpty.firstPiece).padStart(10)}   ${ms(inBig.firstPiece).padStart(16)}   (aim 50 ms)`);
console.log('Home screen first load');
console.log(`  everything (gzip; fonts as stored)   ${(total / 1024).toFixed(1)} KB   (aim under 300 KB)`);
console.log(`  index.html, CSS and app.js (gzip)    ${(own / 1024).toFixed(1)} KB   (aim under 80 KB)`);

await browser.close();
await server.stop();
