// A download followed in the page: Settings › Local models finds a model on the model hub (the fake
// site, pointed at by MG_HUB_URL), gets it, pauses it and resumes it to the end; and an installed
// catalogue model's picture part on a line of its own, in Debian's Chromium against the real program.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { PROGRAM, startProgram, until } from './program.mjs';
import { startFakes } from './fakes.mjs';
import { launch, openPage, look, noticeSaying, openSettingsAt, clickUntil } from './page_kit.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

// A GGUF header with no metadata and no tensors; the rest of the file is zero bytes.
function ggufHead() {
  const b = Buffer.alloc(24);
  b.write('GGUF', 0, 'latin1');
  b.writeUInt32LE(3, 4);
  return b.toString('base64');
}

const REPO = 'tester/Tiny-GGUF';
const FILE = 'Tiny-Q4_K_M.gguf';
const SIZE = 4 * 1024 * 1024;

test('a model from the hub downloads with a live line, pauses, resumes where it stopped and finishes', async (t) => {
  const fakes = await startFakes();
  await fakes.site({ method: 'GET', path: '/api/models', body: [{ id: REPO, downloads: 1200 }] });
  await fakes.site({ method: 'GET', path: `/api/models/${REPO}/tree/main`, body: [{ path: FILE, size: SIZE }] });
  // 64 KB every 80 ms: the whole file takes about five seconds.
  await fakes.siteFile({ path: `/${REPO}/resolve/main/${FILE}`, size: SIZE, head: ggufHead(), piece: 65536, delay_ms: 80 });
  const program = await startProgram({ program: PROGRAM, fakes, env: { MG_HUB_URL: fakes.siteUrl } });
  await program.signIn();
  const page = await openPage(t, browser, `http://127.0.0.1:${program.port}/`, { stop: async () => { await program.stop(); await fakes.stop(); } });
  await page.waitForSelector('#home-people');
  await openSettingsAt(page, 'local');
  await page.fill('.lm-search input', 'tiny');
  await page.click('.lm-search button');
  await clickUntil(page, '.lm-results .ucard button:text("Sizes")', '.lm-size-row .dl-cell button:text("Get")');
  // The row is drawn again as the download begins, and the live line follows the node's list.
  await clickUntil(page, '.lm-size-row .dl-cell button:text("Get")', '.lm-size-row [data-dlkey] .dl-line');
  await until(async () => / of 4 MB · \d+%/.test(await page.locator('.lm-size-row [data-dlkey] .dl-line').textContent()), 20000, 'the amount on the live line');
  await clickUntil(page, '.lm-size-row .dl-cell button:text("Pause")', '.lm-size-row .dl-cell button:text("Resume")');
  const paused = await page.locator('.lm-size-row .dl-stopped').textContent();
  assert.match(paused, /^Paused at \d+ (KB|MB) of 4 MB$/);
  assert.ok(await page.locator('.lm-size-row .dl-cell button:text("Discard")').count());
  await look(page, 'download-paused', '#dlg-settings');

  await page.click('.lm-size-row .dl-cell button:text("Resume")');
  await noticeSaying(page, /^The model is ready\.$/, 30000);
  // The second request asked for the rest only.
  const asked = await fakes.siteCalls('GET', `/${REPO}/resolve/main/${FILE}`);
  assert.ok(asked.length >= 2);
  assert.match(asked.at(-1).headers.range || '', /^bytes=[1-9]\d*-$/);
  const local = await (await fetch(`http://127.0.0.1:${program.port}/api/local`)).json();
  assert.ok(local.installed.some((m) => m.file === FILE), 'the model is installed');
});

test('an installed model\'s picture part downloads on its own line, pauses and resumes to the end', async (t) => {
  const fakes = await startFakes();
  // The catalogue's first model, installed; its picture part comes from the hub, 64 KB every 80 ms.
  const model = 'Qwen3.5-4B-Q4_K_M.gguf';
  await fakes.siteFile({ path: '/unsloth/Qwen3.5-4B-GGUF/resolve/main/mmproj-F16.gguf', size: SIZE, head: ggufHead(), piece: 65536, delay_ms: 80 });
  const program = await startProgram({ program: PROGRAM, fakes, env: { MG_HUB_URL: fakes.siteUrl } });
  fs.mkdirSync(path.join(program.dataDir, 'models'), { recursive: true });
  fs.writeFileSync(path.join(program.dataDir, 'models', model), Buffer.from(ggufHead(), 'base64'));
  await program.signIn();
  const page = await openPage(t, browser, `http://127.0.0.1:${program.port}/`, { stop: async () => { await program.stop(); await fakes.stop(); } });
  await page.waitForSelector('#home-people');
  // Started elsewhere (another window's "Let it see pictures"): the line finds it by its key.
  const started = fetch(`http://127.0.0.1:${program.port}/api/local/models/see-images`, {
    method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ file: model }),
  }).then((r) => r.text());
  await openSettingsAt(page, 'local');
  const card = page.locator('.lm-card[data-id="qwen3.5-4b"]');
  await card.locator('.lm-part [data-dlkey] .dl-line').waitFor();
  assert.equal(await card.locator('.lm-part-label').textContent(), 'Picture part:');
  assert.equal(await card.locator('button', { hasText: 'Remove' }).count(), 0, 'while the part comes, the line is the part\'s');
  await until(async () => / of 4 MB · \d+%/.test(await card.locator('.lm-part [data-dlkey] .dl-line').textContent()), 20000, 'the amount on the live line');
  await clickUntil(page, card.locator('.lm-part button:text("Pause")'), card.locator('.lm-part button:text("Resume")'));
  assert.match(await card.locator('.lm-part .dl-stopped').textContent(), /^Paused at \d+ (KB|MB)/);
  assert.ok(await card.locator('.lm-part button:text("Discard")').count());
  await started;
  await look(page, 'picture-part-paused', '#dlg-settings');

  await card.locator('.lm-part button:text("Resume")').click();
  await noticeSaying(page, /^The model can see pictures now\.$/, 30000);
  await card.locator('.badge', { hasText: 'INSTALLED' }).waitFor();
  assert.equal(await card.locator('.lm-part').count(), 0);
  assert.ok(fs.existsSync(path.join(program.dataDir, 'models', 'image-parts', model)), 'the part is beside the model');
});

test('offline, the model runner\'s row says why its install failed and tries again at a click', async (t) => {
  // The update service is out of reach (startProgram points at a closed port): the background
  // install fails a few seconds after the start.
  const program = await startProgram({ program: PROGRAM });
  await program.signIn();
  const page = await openPage(t, browser, `http://127.0.0.1:${program.port}/`, { stop: () => program.stop() });
  await page.waitForSelector('#home-people');
  const failed = await until(async () => {
    const local = await (await fetch(`http://127.0.0.1:${program.port}/api/local`)).json();
    return local.runtime.failed || null;
  }, 30000, 'the background install to fail');
  await openSettingsAt(page, 'local');
  const row = page.locator('.lm-section', { hasText: 'Model runner' });
  // Said in words for people, not in the download's own text (its address, the library's words).
  assert.ok(/Couldn't connect to server/.test(failed), failed);
  assert.equal(await row.locator('.lm-failed').textContent(),
    'The last try failed: The app could not download it. Check this computer\'s internet connection. Try again');
  assert.ok(await row.locator('button', { hasText: 'Use a copy I have' }).count(), 'the own copy stays offered');
  await look(page, 'runner-install-failed', '#dlg-settings');

  await row.locator('button:text("Try again")').click();
  const notice = await noticeSaying(page, /\S/, 30000);
  assert.equal(notice, 'The app could not download it. Check this computer\'s internet connection.');
  await page.locator('.lm-section .lm-failed button:text("Try again")').waitFor();
});
