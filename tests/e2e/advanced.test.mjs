// Settings › Storage, Display & install, Advanced (Long chats, Connection details, Background
// programs), the About window and page, outside links and closing windows beside them, in Debian's
// Chromium against the real program. The system's link opener is a stub on PATH that writes down
// what it was given.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { PROGRAM, startProgram, until } from './program.mjs';
import { launch, openPage, look, noticeSaying, openSettingsAt, nodeCall } from './page_kit.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

// A folder with an `xdg-open` that appends its one argument to `opened`.
function stubOpener() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cvn-open-'));
  const opened = path.join(dir, 'opened');
  fs.writeFileSync(path.join(dir, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
  return { dir, opened: () => (fs.existsSync(opened) ? fs.readFileSync(opened, 'utf8').split('\n').filter(Boolean) : []) };
}

async function started(t, { content = null } = {}) {
  const opener = stubOpener();
  const program = await startProgram({ program: PROGRAM, env: { PATH: `${opener.dir}:${process.env.PATH}` } });
  if (content) await program.fakes.answer('content', { items: content });
  await program.signIn();
  const page = await openPage(t, browser, `http://127.0.0.1:${program.port}/`, {
    stop: async () => { await program.stop(); fs.rmSync(opener.dir, { recursive: true, force: true }); },
  });
  await page.waitForSelector('#home-people');
  return { program, page, opener };
}

const accept = (page) => page.click('#dlg-ask button[type=submit]');

test('storage clears the scratch files, text size is kept, and long chats are summarised at a limited share', async (t) => {
  const { program, page } = await started(t);
  fs.mkdirSync(path.join(program.dataDir, 'tmp'), { recursive: true });
  fs.writeFileSync(path.join(program.dataDir, 'tmp', 'left.bin'), Buffer.alloc(300 * 1024));

  await openSettingsAt(page, 'storage');
  const clear = page.locator('.st-line button', { hasText: 'Clear' }).first();
  await clear.waitFor();
  await look(page, 'settings-storage', '#dlg-settings');
  await clear.click();
  assert.match(await page.locator('#dlg-ask .ask-text').textContent(), /^Clear .+\? They are made again when needed\.$/);
  await accept(page);
  await noticeSaying(page, /^It is removed, and the space is free again\.$/);
  await until(() => !fs.existsSync(path.join(program.dataDir, 'tmp', 'left.bin')), 5000, 'the scratch file gone');

  await openSettingsAt(page, 'node');
  await page.selectOption('#np-size', '20');
  assert.equal(await page.evaluate(() => [document.documentElement.style.fontSize, localStorage.getItem('cvn.textsize')].join()), '20px,20');
  const look1 = await page.locator('[data-r=look]').textContent();
  await page.click('[data-r=look]');
  await until(async () => (await page.locator('[data-r=look]').textContent()) !== look1, 5000, 'the appearance switched');
  assert.match(await page.locator('#dlg-settings').textContent(), /Computer name\s*Test computer/);
  await look(page, 'settings-display', '#dlg-settings');
  await page.selectOption('#np-size', '16');

  // 97 saves 95; an empty field saves 0.
  for (const [typed, saved, words] of [['97', 95, 'Chats are summarised at 95% full.'], ['', 0, 'Chats are never summarised.']]) {
    await openSettingsAt(page, 'advanced');
    await page.fill('#adv-compact', typed);
    await page.click('[data-r=compact]');
    await noticeSaying(page, new RegExp(`^${words.replace(/[.%]/g, '\\$&')}$`));
    assert.equal((await nodeCall(program, 'GET', '/api/node')).compact_at, saved);
  }
  await look(page, 'settings-advanced', '#dlg-settings');
});

test('connection details make a key shown once, and loosening the key rule asks first while tightening does not', async (t) => {
  const { program, page } = await started(t);
  await openSettingsAt(page, 'advanced');
  await page.click('[data-goto=access]');
  await page.waitForSelector('[data-r=make]');
  await page.click('[data-r=make]');
  assert.equal(await page.locator('.ac-new [role=alert]').textContent(), 'Type a name for the device first.');
  await page.fill('[name=label]', 'Phone');
  await page.click('[data-r=make]');
  const key = (await page.locator('.ac-new .newkey').textContent()).trim();
  assert.ok(key.length > 16, 'a key is shown');
  assert.equal(await page.evaluate((k) => Object.values(localStorage).some((v) => v.includes(k)) || location.href.includes(k), key), false);
  assert.equal(program.log().includes(key), false, 'the key is not in the log');
  assert.ok((await nodeCall(program, 'GET', '/api/auth/keys')).some((k) => k.label === 'phone' && k.hint === `…${key.slice(-4)}`), 'the key is the one listed');
  // The line says what the setting does: the node listens on this computer only and asks no one.
  const rule = () => page.locator('.set-block:has(h3:text("Require a key")) p').textContent();
  assert.equal(await rule(), 'From no one: the app listens on this computer only, so other devices cannot reach it');
  // Programs that speak the OpenAI API are told the base address and which key to send, and how.
  const serve = page.locator('.ac-serve');
  assert.equal(await serve.locator('p').textContent(),
    'A program that speaks the OpenAI API can use this computer\'s local models. Give it the base address below, and a key made on this page as its API key; it is sent as "Authorization: Bearer" followed by the key. A program on this computer needs no key.');
  const base = (await serve.locator('.kv', { hasText: 'On this computer' }).locator('.kv-val').textContent()).trim();
  assert.equal(base, `http://127.0.0.1:${program.port}/api/serve/v1`);
  await look(page, 'settings-access', '#dlg-settings');

  // Tightening: no question, and from then on this computer's own callers need a key too; this
  // page took one of its own first, so it goes on working, after a reload as well.
  await page.click('[data-r=rule]:has-text("Require a key from this computer")');
  await noticeSaying(page, /^Your changes are saved\.$/);
  await page.waitForSelector('[data-r=rule]:has-text("Allow this computer")');
  assert.equal(await page.locator('#dlg-ask[open]').count(), 0);
  assert.equal(await rule(), 'From everything, this computer\'s own browser included');
  assert.equal((await fetch(`http://127.0.0.1:${program.port}/api/agents`)).status, 401);
  const own = await page.evaluate(() => localStorage.getItem('cvn.key'));
  assert.equal((await fetch(`http://127.0.0.1:${program.port}/api/agents`, { headers: { authorization: `Bearer ${own}` } })).status, 200);
  // The shown base address and the key made for a device, sent as the page says, list the models.
  assert.equal((await fetch(`${base}/models`)).status, 401);
  const models = await fetch(`${base}/models`, { headers: { authorization: `Bearer ${key}` } });
  assert.equal(models.status, 200);
  assert.equal((await models.json()).object, 'list');
  assert.doesNotMatch(await page.locator('.ac-serve p').textContent(), /needs no key/);
  assert.match(await page.locator('.ac-keys').textContent(), /this-computer.*This computer's browser uses it\./);
  await look(page, 'settings-access-required', '#dlg-settings');
  await page.reload();
  await page.waitForSelector('#home-people');
  // Another browser on this computer, holding no key, is asked for one, and works with it.
  const other = await openPage(t, browser, `http://127.0.0.1:${program.port}/`, { allow: [/status of 401/] });
  await other.waitForSelector('#dlg-ask[open]');
  assert.equal(await other.locator('#dlg-ask .dlg-title').textContent(), 'This computer asks for a key');
  await look(other, 'key-asked', '#dlg-ask');
  await other.fill('#dlg-ask input[name=v]', own);
  await other.click('#dlg-ask button[type=submit]');
  await other.waitForSelector('#home-people');
  // Closed now: the program stops once the first page closes, and this one would go on asking it.
  await other.context().close();
  await openSettingsAt(page, 'advanced');
  await page.click('[data-goto=access]');
  await page.waitForSelector('[data-r=rule]:has-text("Allow this computer")');
  // Loosening asks.
  await page.click('[data-r=rule]');
  await page.waitForSelector('#dlg-ask[open]');
  assert.equal(await page.locator('#dlg-ask .ask-text').textContent(), 'Allow this computer\'s own browser to reach the app without a key? Other devices still need one.');
  await accept(page);
  await page.waitForSelector('[data-r=rule]:has-text("Require a key from this computer")');

  // The node keeps labels in lower case.
  await page.locator('.ac-keys button[aria-label="Remove phone"]').click();
  assert.equal(await page.locator('#dlg-ask .ask-text').textContent(), 'Revoke the key "phone"?');
  await accept(page);
  await until(async () => !(await nodeCall(program, 'GET', '/api/auth/keys')).some((k) => k.label === 'phone'), 5000, 'the key revoked');
});

test('a background program is added, started, its log read, and stopped', async (t) => {
  const { program, page } = await started(t);
  await openSettingsAt(page, 'advanced');
  await page.click('[data-goto=engines]');
  await page.click('[data-r=add]');
  await page.waitForSelector('#dlg-runner[open]');
  await page.fill('#dlg-runner [name=name]', 'Echo Server');
  await page.fill('#dlg-runner [name=command]', '/bin/sh');
  await page.fill('#dlg-runner [name=args]', '-c\necho "hello from the program: $GREETING"; exec sleep 30\n');
  await page.fill('#dlg-runner [name=env]', 'GREETING = hi = there\n=dropped\n');
  await look(page, 'runner-window', '#dlg-runner');
  await page.click('#dlg-runner button[type=submit]');
  await noticeSaying(page, /^Your changes are saved\.$/);
  const [saved] = await nodeCall(program, 'GET', '/api/runners');
  assert.match(saved.config.id, /^echo-server-[0-9a-z]{4}$/);
  // The value is kept as a secret; the line without a name is dropped.
  assert.deepEqual([saved.config.args, Object.keys(saved.config.env), saved.config.cwd], [['-c', 'echo "hello from the program: $GREETING"; exec sleep 30'], ['GREETING'], null]);

  await page.click('.en-runner button:text("Start")');
  await noticeSaying(page, /^Started\.$/);
  await page.waitForSelector('.en-runner .badge:text("RUNNING")');
  await page.click('.en-runner button:text("Log")');
  await until(async () => (await page.locator('.en-log').textContent()).includes('hello from the program: hi = there'), 5000, 'the log');
  await look(page, 'settings-engines', '#dlg-settings');
  await page.click('.en-runner button:text("Stop")');
  await page.waitForSelector('.en-runner button:text("Start")');
  assert.equal((await nodeCall(program, 'GET', '/api/runners'))[0].status.running, false);
});

test('About shows the version and legal links; outside links go to the system opener; a click beside a window closes it', async (t) => {
  // A published tagline shows as text; an empty published blurb keeps the built-in one.
  const { page, opener } = await started(t, { content: { 'app.about.tagline': 'Your <b>agents</b>, at home.', 'app.about.blurb': '' } });
  await page.click('#btn-about');
  await page.waitForSelector('#dlg-about[open] .family');
  assert.equal(await page.locator('#dlg-about .about-tagline').textContent(), 'Your <b>agents</b>, at home.');
  assert.match(await page.locator('#dlg-about .about-blurb').textContent(), /^Agents with roles, instructions, memory and tools/);
  await look(page, 'about-window', '#dlg-about');
  // A click on the backdrop, outside the window's box, closes it.
  await page.mouse.click(5, 5);
  await page.waitForFunction(() => !document.querySelector('#dlg-about').open);

  await openSettingsAt(page, 'about');
  assert.equal(await page.locator('#settings-body [id]').count(), 0, 'the page copies no element id');
  await page.click('#settings-body .family [data-page=privacy]');
  await page.waitForSelector('#dlg-page[open]');
  await page.keyboard.press('Escape');

  // An outside link (and another port on this computer) goes to the opener; the node's own is inside.
  await page.evaluate(() => {
    for (const href of ['https://example.org/docs', `http://127.0.0.1:${Number(location.port) + 1}/x`, `${location.origin}/#/`]) {
      const a = document.createElement('a');
      a.href = href;
      a.textContent = href;
      a.className = 'test-link';
      document.body.append(a);
    }
  });
  await page.evaluate(() => document.querySelectorAll('dialog[open]').forEach((d) => d.close()));
  for (const a of await page.locator('a.test-link').all()) await a.dispatchEvent('click', { button: 0 });
  const port = Number(new URL(page.url()).port);
  await until(() => opener.opened().length >= 2, 5000, 'the links opened');
  // The two calls to the opener run side by side, so either may record first.
  assert.deepEqual(opener.opened().sort(), [`http://127.0.0.1:${port + 1}/x`, 'https://example.org/docs']);
  assert.equal(page.context().pages().length, 1, 'no window of our own opened');
});
