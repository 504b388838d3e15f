// Timings of Settings › Your models in Debian's Chromium (not a test): the page with 200 local models
// and 12 cloud services drawn after the node's answers (local models, secrets, default choices) came
// in, and switching between two settings panes that were drawn before.
//   node bench/models_page.mjs [build/corvane]
// Aims: drawn within 200 ms of the answers; a switch within 50 ms.
import { chromium } from 'playwright-core';

import { CHROMIUM, startProgram } from '../tests/e2e/program.mjs';
import { openSettingsWindow } from '../tests/e2e/page_kit.mjs';
import { localFiles, writeModels, startModelService, servicesConfig, storeKeys } from '../tests/e2e/models_fixture.mjs';

const programPath = process.argv[2] || 'build/corvane';
const ROUNDS = 10;
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const ms = (x) => `${x.toFixed(1)} ms`;

const service = await startModelService(Array.from({ length: 8 }, (_, i) => `model-${i + 1}`));
const program = await startProgram({ program: programPath, config: servicesConfig(service.port, 12) });
await storeKeys(program.port, 12);
writeModels(program.dataDir, localFiles(200));
const browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--disable-background-networking'] });

// Marks when the last of the page's three answers was read.
const instrument = () => {
  const orig = window.fetch;
  window.__answersAt = 0;
  window.fetch = async (...args) => {
    const res = await orig(...args);
    const u = String(args[0]);
    if (/\/api\/(local|secrets|defaults)$/.test(u)) {
      const json = res.json.bind(res);
      res.json = async () => { const v = await json(); window.__answersAt = performance.now(); return v; };
    }
    return res;
  };
};

const drawn = [];
const switched = [];
const waited = []; // of a switch, the time until the node's last answer was read
try {
  for (let i = 0; i < ROUNDS; i++) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 840 } });
    const page = await context.newPage();
    await page.addInitScript(instrument);
    await page.goto(`http://127.0.0.1:${program.port}/`);
    await page.waitForSelector('#node-dot.green');
    await openSettingsWindow(page);
    const rail = page.locator('#dlg-settings .rail-item[data-tab="models"]');
    if (!(await rail.count())) {
      console.log('Settings has no Your models item yet: this benchmark needs the settings frame.');
      break;
    }
    await rail.click();
    const at = await page.waitForFunction(() => (document.querySelectorAll('.ym-local').length === 200
      && document.querySelectorAll('.ym-service').length ? performance.now() : 0), null, { polling: 'raf', timeout: 20000 });
    const answersAt = await page.evaluate(() => window.__answersAt);
    drawn.push((await at.jsonValue()) - answersAt);

    // Another pane and back: both were drawn once, so the switch shows what is kept.
    await page.click('#dlg-settings .rail-item[data-tab="local"]');
    await page.waitForTimeout(300);
    const t = await page.evaluate(() => new Promise((resolve) => {
      const start = performance.now();
      document.querySelector('#dlg-settings .rail-item[data-tab="models"]').click();
      const look = () => {
        const p = document.querySelector('#dlg-settings .ym-page');
        if (p && p.offsetParent !== null) resolve({ shown: performance.now() - start, answers: window.__answersAt - start }); else requestAnimationFrame(look);
      };
      requestAnimationFrame(look);
    }));
    switched.push(t.shown);
    waited.push(t.answers);
    await context.close();
  }
  if (drawn.length) {
    console.log(`Your models, 200 local models and 12 services, drawn after the answers: median ${ms(median(drawn))}, worst ${ms(Math.max(...drawn))} (aim 200 ms)`);
    console.log(`switching back to a drawn settings pane: median ${ms(median(switched))}, worst ${ms(Math.max(...switched))} (aim 50 ms); of which waiting for the node's answers: median ${ms(median(waited))}`);
  }
} finally {
  await browser.close();
  await program.stop();
  await service.close();
}
