// The two first-run roads in Debian's Chromium against the real program with a new data folder:
// (a) the starter team imported as the page offers it, an OpenAI-style service added through the
// cloud-service editor and pointed at a scripted fake, then a streamed reply; (b) a model file the
// person has, loaded through Local models and run by the stand-in model runner, then a reply.
// Each screen of the settings window is checked with axe and photographed at two sizes.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { PROGRAM, startProgram as startRealProgram, until } from './program.mjs';
import {
  SIZES, chooseModel, clickUntil, launch, look, openPage as openKitPage, openSettingsWindow, sendAndRead, settled,
  startEchoService,
} from './page_kit.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

// The model library is pointed at a closed loopback port: its details never come, and nothing
// leaves this computer.
// A page shows the sign-in window until the program is signed in: each starts signed in through
// the fake account service, as after the person's first sign-in.
const startProgram = (opts) => startRealProgram({ ...opts, signedIn: true, env: { MG_HUB_URL: 'http://127.0.0.1:9', ...opts.env } });

// A GGUF header without metadata or tensors: enough for a model file.
function gguf() {
  const b = Buffer.alloc(24);
  b.write('GGUF', 0, 'latin1');
  b.writeUInt32LE(3, 4);
  return b;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => { const { port } = server.address(); server.close(() => resolve(port)); });
  });
}

// A fresh page; every page error, and every console error not allowed, fails the test. `stop`
// ends what the test started, once the page is closed.
const openPage = (t, url, options) => openKitPage(t, browser, url, options);

// The send route's refusal of a message to a model this computer does not have.
const NOT_ENABLED = /status of 400 \(Bad Request\) \S+\/api\/sessions\/[^/]+\/send$/;

test('a new person imports the starter team, adds a cloud service in the editor and gets a streamed reply', async (t) => {
  // A home folder as a new person has it: the import offers its Documents folder.
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'cvn-home-'));
  fs.mkdirSync(path.join(home, 'Documents'));
  const service = await startEchoService();
  const program = await startProgram({ program: PROGRAM, env: { HOME: home } });
  const stop = async () => { await program.stop(); service.stop(); fs.rmSync(home, { recursive: true, force: true }); };
  // The first message goes to a service this computer lacks, which the send route refuses (400):
  // the answer under test.
  const page = await openPage(t, `http://127.0.0.1:${program.port}/`, { allow: [NOT_ENABLED], stop });

  // The starter team, as the home page offers it.
  await clickUntil(page, '#link-import-team', '#dlg-import[open]');
  await page.click('#dlg-import [data-r=starter]');
  await page.waitForSelector('#dlg-import .import-list input[type=checkbox]');
  await page.click('#dlg-import [data-r=import]');
  await page.waitForSelector('.agent-card');

  // Settings › Your models › Add a cloud service.
  await openSettingsWindow(page);
  await page.waitForSelector('#dlg-settings[open] .settings-page');
  await look(page, 'settings-models', '#dlg-settings');
  await page.click('#dlg-settings button:has-text("Add a cloud service")');
  await page.waitForSelector('#dlg-provider[open]');
  assert.equal(await page.textContent('#prov-title'), 'Add a cloud service');
  const testLine = () => page.locator('#dlg-provider .prov-test').innerText();
  // Nothing is asked of the node before a service and a key are given.
  await page.click('#dlg-provider [data-r=save]');
  assert.equal(await testLine(), 'Choose a service first.');
  // A preset names the entry and hides Advanced; the name follows the service while untouched.
  await page.selectOption('#dlg-provider select[name=service]', 'perplexity');
  assert.equal(await page.inputValue('#dlg-provider input[name=label]'), 'Perplexity');
  assert.equal(await page.isVisible('#dlg-provider .prov-adv'), false);
  assert.equal(await page.getAttribute('#dlg-provider input[name=key]', 'placeholder'), 'paste the key');
  await page.click('#dlg-provider [data-r=test]');
  assert.equal(await testLine(), 'NOT YET Enter the API key first.');
  await page.selectOption('#dlg-provider select[name=service]', 'custom');
  assert.equal(await page.inputValue('#dlg-provider input[name=label]'), '');
  assert.equal(await testLine(), '', 'a change of service clears the test line');
  await page.fill('#dlg-provider input[name=key]', 'sk-echo-key');
  await page.click('#dlg-provider [data-r=test]');
  assert.equal(await testLine(), 'Enter the service\'s address under Advanced first.');
  await page.fill('#dlg-provider input[name=label]', 'Echo service');
  await page.fill('#dlg-provider input[name=base_url]', service.url);
  await look(page, 'provider-editor', '#dlg-provider');
  await page.click('#dlg-provider [data-r=test]');
  await until(async () => /WORKS/.test(await page.textContent('#dlg-provider .prov-test')), 10000, 'the test');
  assert.equal((await page.textContent('#dlg-provider .prov-test-text')), '1 model, for example echo-1.');
  await page.click('#dlg-provider [data-r=save]');
  await page.waitForSelector('.toast:has-text("Your changes are saved.")');
  await until(async () => !(await page.evaluate(() => document.querySelector('#dlg-provider').open)), 5000, 'the editor to close');

  // The key is kept as a secret named after the id the node chose; config.toml never holds it.
  const account = path.join(program.dataDir, 'accounts', 'guest');
  const secrets = fs.readFileSync(path.join(account, 'secrets.toml'), 'utf8');
  assert.match(secrets, /_api_key = "sk-echo-key"/);
  assert.doesNotMatch(fs.readFileSync(path.join(account, 'config.toml'), 'utf8'), /sk-echo-key/);

  // A chat with the first agent streams the service's reply.
  await page.click('#settings-close');
  await clickUntil(page, '.agent-card', '#view-chat:not([hidden])');
  // No default can answer here: the new chat takes the first model the new service lists, and the
  // person can pick it in the menu at the top all the same.
  assert.equal(await sendAndRead(page, 'Hello'), 'Echo: Hello (done)');
  const key = await page.evaluate(() => [...document.querySelectorAll('#model-select option')].map((o) => o.value).find((v) => v.endsWith('/echo-1')));
  assert.ok(key, 'the new service\'s model is in the menu');
  await chooseModel(page, key);
  assert.equal(await sendAndRead(page, 'Hello there'), 'Echo: Hello there (done)');
  assert.ok(service.keys.includes('Bearer sk-echo-key'));
});

test('a model file the person has is loaded through Local models and answers through the model runner', async (t) => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'cvn-home-'));
  fs.writeFileSync(path.join(home, 'tiny-Q4_K_M.gguf'), gguf());
  const program = await startProgram({ program: PROGRAM, env: { HOME: home, MG_RUNNER_PORT: String(await freePort()) } });
  const stop = async () => { await program.stop(); fs.rmSync(home, { recursive: true, force: true }); };
  // The model runner is the stand-in, installed where the program keeps its runner.
  const llama = path.join(program.dataDir, 'runtime', 'llama');
  fs.mkdirSync(llama, { recursive: true });
  fs.copyFileSync(path.resolve('tests/support/fake_llama_server.py'), path.join(llama, 'llama-server'));
  fs.chmodSync(path.join(llama, 'llama-server'), 0o755);
  fs.writeFileSync(path.join(llama, 'VERSION'), 'b1 cpu\n');
  fs.writeFileSync(path.join(llama, 'fake.json'), JSON.stringify({ reply: 'Hello from this computer' }));
  // A download of the first catalogue model that stopped part-way: its part file in the models folder.
  const [stopped] = (await (await fetch(`http://127.0.0.1:${program.port}/api/local`)).json()).catalog.filter((m) => !m.installed);
  const partFile = path.join(program.dataDir, 'models', `${stopped.file}.part`);
  fs.mkdirSync(path.dirname(partFile), { recursive: true });
  fs.writeFileSync(partFile, Buffer.alloc(3000));
  const made = await fetch(`http://127.0.0.1:${program.port}/api/agents`, {
    method: 'POST', headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ slug: 'wren', spec: { name: 'Wren', role: 'Personal assistant', tools: [] } }),
  });
  assert.equal(made.status, 200, await made.text());
  // The first message names no model, which the send route refuses (400): the answer under test.
  const page = await openPage(t, `http://127.0.0.1:${program.port}/`, { allow: [NOT_ENABLED], stop });
  await page.waitForSelector('.agent-card');

  await openSettingsWindow(page);
  await page.click('#settings-rail-list [data-tab=local]');
  await page.waitForSelector('#dlg-settings .lm-card');
  assert.equal(await page.textContent('#settings-title'), 'Local models');
  await look(page, 'settings-local', '#dlg-settings');
  // A catalogue card opens its information window; without the library's details it shows the
  // catalogue's facts.
  await page.locator('#dlg-settings .lm-card .ucard-blurb').first().click();
  await page.waitForSelector('#dlg-info[open] .lm-facts');
  assert.match(await page.textContent('#dlg-info .lm-facts'), /Publisher's page/);
  await look(page, 'local-card-info', '#dlg-info');
  await page.click('#dlg-info [data-r=close]');
  // The stopped download offers Resume and Discard; Discard asks, throws the part away and the card
  // offers Get again.
  const stoppedCard = page.locator(`#dlg-settings .lm-card[data-id="${stopped.id}"]`);
  assert.equal(await stoppedCard.locator('.dl-stopped').textContent(), `Paused at 3 KB of ${(stopped.size_bytes / 1e9).toFixed(1)} GB`);
  assert.deepEqual(await stoppedCard.locator('.ucard-actions button').allTextContents(), ['Resume', 'Discard', 'Use a copy I have']);
  await stoppedCard.getByRole('button', { name: 'Discard' }).click();
  assert.equal(await page.textContent('#dlg-ask .ask-text'), 'Throw away what this download has received so far? Getting it again starts from the beginning.');
  await page.click('#dlg-ask button[value=ok]');
  await until(async () => (await stoppedCard.locator('.ucard-actions button').allTextContents()).join() === 'Get,Use a copy I have', 10000, 'the card after the discard');
  assert.equal(fs.existsSync(partFile), false, 'the part is thrown away');
  await page.click('#dlg-settings button:has-text("Use a model file I have (.gguf)")');
  await page.waitForSelector('#dlg-load[open] .pick-file');
  await look(page, 'load-file', '#dlg-load');
  await page.click('#dlg-load .pick-file:has-text("tiny-Q4_K_M.gguf")');
  await until(async () => !(await page.evaluate(() => document.querySelector('#dlg-load').open)), 20000, 'the copy');
  assert.ok(fs.existsSync(path.join(program.dataDir, 'models', 'tiny-Q4_K_M.gguf')), 'the file is copied into the models folder');
  assert.ok(fs.existsSync(path.join(home, 'tiny-Q4_K_M.gguf')), 'the person\'s file stays');

  await page.click('#settings-close');
  await clickUntil(page, '.agent-card', '#view-chat:not([hidden])');
  // A new agent names no model and this computer has no default yet: its chat takes the loaded
  // file, the only model set up here, and the person can pick it in the menu.
  assert.equal(await sendAndRead(page, 'Hi'), 'Hello from this computer');
  await chooseModel(page, 'local/tiny-Q4_K_M.gguf');
  assert.equal(await sendAndRead(page, 'Hi again'), 'Hello from this computer');
  const sent = fs.readFileSync(path.join(llama, 'requests.jsonl'), 'utf8').trim().split('\n').map((l) => JSON.parse(l));
  assert.equal(sent.at(-1).messages.at(-1).content, 'Hi again');
});

test('the settings window: only drawn pages in the rail, the finder, back and forward', async (t) => {
  const program = await startProgram({ program: PROGRAM });
  const page = await openPage(t, `http://127.0.0.1:${program.port}/`, { stop: () => program.stop() });
  await openSettingsWindow(page);
  await page.waitForSelector('#dlg-settings[open] .settings-page');
  assert.equal(await page.textContent('#settings-title'), 'Your models');
  const rail = () => page.locator('#settings-rail-list .rail-item:visible').allTextContents();
  assert.deepEqual(await rail(), ['You', 'Your devices', 'Backup', 'Your models', 'Local models', 'Picture, video, music', 'Training', 'Tools', 'Skills', 'Email', 'Calendar', 'Automations', 'Voice', 'Phone', 'VR Office', 'Agents', 'Recently deleted', 'Folders', 'Display & install', 'Storage', 'Advanced', 'Manual', 'About']);
  assert.deepEqual(await page.locator('#settings-rail-list .rail-head:visible').allTextContents(), ['Account', 'Models', 'Capabilities', 'Team', 'This computer', 'Help']);

  // The finder offers drawn pages only; Enter opens the first, Escape empties.
  const results = () => page.locator('#settings-q-out:visible > *').allTextContents();
  await page.fill('#settings-q', 'xylophone');
  assert.deepEqual(await results(), ['Nothing matches. Try another word.']);
  await page.fill('#settings-q', 'Runner');
  assert.deepEqual(await results(), ['Local models']);
  await page.press('#settings-q', 'Enter');
  await page.waitForSelector('#dlg-settings .lm-card');
  assert.equal(await page.inputValue('#settings-q'), '');
  assert.equal(await page.textContent('#settings-title'), 'Local models');
  await page.fill('#settings-q', 'cloud');
  assert.deepEqual(await results(), ['Your models', 'Picture, video, music']);
  await page.press('#settings-q', 'Escape');
  assert.deepEqual(await results(), []);
  assert.ok(await page.evaluate(() => document.querySelector('#dlg-settings').open), 'Escape in the finder keeps the window');

  // Back and forward walk this visit's pages; the rail marks the one shown.
  const current = () => page.locator('#settings-rail-list .rail-item.current').textContent();
  assert.equal(await page.isDisabled('#settings-hist-fwd'), true);
  await page.click('#settings-hist-back');
  await until(async () => (await page.textContent('#settings-title')) === 'Your models', 5000, 'the step back');
  assert.equal(await current(), 'Your models');
  assert.equal(await page.isDisabled('#settings-hist-back'), true);
  await page.click('#settings-hist-fwd');
  await until(async () => (await page.textContent('#settings-title')) === 'Local models', 5000, 'the step forward');
  assert.equal(await current(), 'Local models');
  // An opening from the middle cuts what lay ahead.
  await page.click('#settings-hist-back');
  await until(async () => (await page.textContent('#settings-title')) === 'Your models', 5000, 'the step back');
  await page.click('#settings-rail-list [data-tab=models]');
  assert.equal(await page.isDisabled('#settings-hist-fwd'), false, 'opening the page shown is no new step');
  await page.click('#settings-close');
  await until(async () => !(await page.evaluate(() => document.querySelector('#dlg-settings').open)), 5000, 'the window to close');

  // On a narrow screen the Settings button shows the list of sections alone; a section shows its
  // page alone, and the list button goes back to the list.
  await page.setViewportSize(SIZES[1]);
  await settled(page);
  await openSettingsWindow(page);
  await page.waitForSelector('#dlg-settings[open] #settings-rail-list .rail-item:visible');
  assert.equal(await page.isVisible('#settings-body'), false);
  assert.equal(await page.locator('#settings-rail-list .rail-item.current').count(), 0);
  await page.click('#settings-rail-list [data-tab=local]');
  await page.waitForSelector('#dlg-settings .lm-card');
  assert.equal(await page.isVisible('#settings-rail-list'), false);
  await page.click('#settings-back');
  await page.waitForSelector('#settings-rail-list .rail-item:visible');
  assert.equal(await page.isVisible('#settings-body'), false);
  await look(page, 'settings-list', '#dlg-settings');
  await page.click('#settings-close-list');
  await until(async () => !(await page.evaluate(() => document.querySelector('#dlg-settings').open)), 5000, 'the window to close');
});

test('a settings page slow to show is noted in the node\'s log', async (t) => {
  const program = await startProgram({ program: PROGRAM });
  const page = await openPage(t, `http://127.0.0.1:${program.port}/`, { stop: () => program.stop() });
  await openSettingsWindow(page);
  await page.waitForSelector('#dlg-settings .ym-page');
  // From here the node's answer for Local models comes late.
  await page.route('**/api/local', async (route) => {
    await new Promise((r) => setTimeout(r, 2700));
    await route.continue();
  });
  await page.click('#settings-rail-list [data-tab=local]');
  await page.waitForSelector('#dlg-settings .lm-card', { timeout: 15000 });
  const line = await until(() => program.log().match(/interface: Settings › Local models took (\d+\.\d) s to show/), 5000, 'the log line');
  assert.ok(Number(line[1]) >= 2.7, line[0]);
  // The quick Your models page before it wrote nothing.
  assert.equal(program.log().match(/took \d+\.\d s to show/g).length, 1);
});
