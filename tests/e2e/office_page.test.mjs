// Settings › VR Office in Debian's Chromium against the real program: the coming-soon page while the
// office is closed to the account, then, once it is on, a line key for an office on another
// computer stored and forgotten, and the agents who answer there saved under their office names.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { PROGRAM, startProgram } from './program.mjs';
import { launch, openPage, look, noticeSaying, nodeCall, openSettingsAt } from './page_kit.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

// Presses Save once the notices of earlier saves are gone, and waits for its own.
async function save(page) {
  await page.evaluate(() => document.querySelectorAll('#toasts .toast').forEach((el) => el.remove()));
  await page.locator('.office-page button', { hasText: /^Save$/ }).click();
  await noticeSaying(page, /^The VR Office settings are saved\.$/);
}

test('the office\'s line key and the agents who answer there, saved from the page', async (t) => {
  const program = await startProgram({ program: PROGRAM });
  await nodeCall(program, 'POST', '/api/agents', { slug: 'ann', spec: { name: 'Ann Lee', role: 'Writer' } });
  await nodeCall(program, 'POST', '/api/agents', { slug: 'bob', spec: { name: 'Bob', role: 'Sales' } });
  await program.signIn();
  const page = await openPage(t, browser, `http://127.0.0.1:${program.port}/`, { stop: () => program.stop() });
  await page.waitForSelector('.agent-card[data-slug=ann]');

  // Closed to this account: the coming-soon page.
  await openSettingsAt(page, 'office');
  await page.locator('.office-soon').waitFor();

  // On, with the office on another computer (no agent answers yet, so nothing is dialled).
  await nodeCall(program, 'POST', '/api/office', { config: { address: 'http://office.example:8080', enabled: true } });
  await openSettingsAt(page, 'about');
  await openSettingsAt(page, 'office');
  const pane = page.locator('.office-page');
  await pane.waitFor();
  assert.equal(await pane.locator('[name=enabled]').isChecked(), true);
  assert.equal(await pane.locator('[name=address]').inputValue(), 'http://office.example:8080');
  await pane.locator('text=The office runs on another computer.').waitFor();
  const row = (slug) => pane.locator(`.office-agent[data-slug=${slug}]`);
  assert.equal(await row('ann').locator('[name=office_name]').inputValue(), 'ann', 'the first name, as an office name');
  assert.equal(await row('ann').locator('.badge').textContent(), 'OFF');
  await look(page, 'office-page', '#dlg-settings');

  await pane.locator('[name=key]').fill('  line-key-1  ');
  await save(page);
  assert.equal((await nodeCall(program, 'GET', '/api/office')).key_set, true);
  const key = page.locator('.office-page [name=key]');
  await page.locator('.office-page [name=key][placeholder="saved (leave blank to keep it)"]').waitFor();
  assert.equal(await key.inputValue(), '');
  assert.ok(!(await page.content()).includes('line-key-1'), 'the key is never shown');
  await page.locator('.office-page button', { hasText: 'Forget the line key' }).click();
  await page.locator('.office-page [name=key][placeholder="none saved yet"]').waitFor();
  assert.equal((await nodeCall(program, 'GET', '/api/office')).key_set, false);

  // Back on this computer; Ann answers under a typed name made an office name, Bob stays off.
  const address = 'http://127.0.0.1:9';
  await page.locator('.office-page [name=address]').fill(address);
  await row('ann').locator('[name=answers]').check();
  assert.equal(await row('ann').locator('.badge').textContent(), 'CONNECTING');
  await row('ann').locator('[name=office_name]').fill('Annie B.!');
  await save(page);
  assert.equal((await nodeCall(program, 'GET', '/api/agents/ann')).spec.office, 'annieb');
  assert.equal((await nodeCall(program, 'GET', '/api/agents/bob')).spec.office ?? null, null);
  const settings = await nodeCall(program, 'GET', '/api/office');
  assert.equal(settings.config.address, address);
  assert.equal(settings.local, true);
  await page.locator('.office-page [name=key]').waitFor({ state: 'detached' });
  assert.equal(await row('ann').locator('[name=answers]').isChecked(), true);
  assert.equal(await row('ann').locator('[name=office_name]').inputValue(), 'annieb');
  assert.match(await row('ann').locator('.badge').textContent(), /^(CONNECTING|NOT REACHABLE)$/);
  await look(page, 'office-page-answering', '#dlg-settings');

  // Unticked: off again.
  await row('ann').locator('[name=answers]').uncheck();
  await save(page);
  assert.equal((await nodeCall(program, 'GET', '/api/agents/ann')).spec.office ?? null, null);
});
