// The page's first contentful paint on a new data folder and the size of its script, for this
// program against an earlier build (not a test):
//   node bench/page_paint.mjs <program> <web/src folder> <earlier program> <earlier web/src folder>
// Each program starts on a fresh data folder; a fresh browser context opens its page, in turns, so
// that both see the same machine load. The size is esbuild's minified bundle of each main.js.
// Aims: the paint within 10 % of the earlier one; at most 150 KB more script.
import path from 'node:path';
import { createRequire } from 'node:module';
import { chromium } from 'playwright-core';

import { CHROMIUM, startProgram } from '../tests/e2e/program.mjs';

const [nowProgram = 'build/corvane', nowSrc = 'web/src', thenProgram, thenSrc] = process.argv.slice(2);
if (!thenProgram || !thenSrc) {
  console.error('usage: page_paint.mjs <program> <web/src folder> <earlier program> <earlier web/src folder>');
  process.exit(2);
}
const ROUNDS = 15;
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const ms = (x) => `${x.toFixed(1)} ms`;
const kb = (n) => `${(n / 1024).toFixed(1)} KB`;

const esbuild = createRequire(path.resolve('node_modules/x.js'))('esbuild');
async function bundleSize(src) {
  const out = await esbuild.build({
    entryPoints: [path.join(src, 'main.js')], bundle: true, minify: true, format: 'iife', write: false, logLevel: 'silent',
  });
  return out.outputFiles[0].contents.length;
}

// The model library is a closed loopback port: nothing leaves this computer.
const env = { MG_HUB_URL: 'http://127.0.0.1:9' };
const programs = {
  now: await startProgram({ program: path.resolve(nowProgram), env }),
  then: await startProgram({ program: path.resolve(thenProgram), env }),
};
const browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--disable-background-networking'] });
const paints = { now: [], then: [] };
try {
  for (let i = 0; i < ROUNDS; i++) {
    for (const which of i % 2 ? ['then', 'now'] : ['now', 'then']) {
      const context = await browser.newContext({ viewport: { width: 1280, height: 840 } });
      const page = await context.newPage();
      await page.goto(`http://127.0.0.1:${programs[which].port}/`);
      const fcp = await page.waitForFunction(() => performance.getEntriesByName('first-contentful-paint')[0]?.startTime, null, { timeout: 20000 });
      paints[which].push(await fcp.jsonValue());
      await context.close();
    }
  }
  const [now, then] = [median(paints.now), median(paints.then)];
  console.log(`first contentful paint, new data folder: now median ${ms(now)} (worst ${ms(Math.max(...paints.now))}), then median ${ms(then)} (worst ${ms(Math.max(...paints.then))}): ${((now / then - 1) * 100).toFixed(1)} % (aim within 10 %)`);
  const [sizeNow, sizeThen] = [await bundleSize(nowSrc), await bundleSize(thenSrc)];
  console.log(`app.js minified: now ${kb(sizeNow)}, then ${kb(sizeThen)}: ${kb(sizeNow - sizeThen)} more (aim at most 150 KB more)`);
} finally {
  await browser.close();
  await programs.now.stop();
  await programs.then.stop();
}
