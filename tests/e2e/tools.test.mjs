// Settings › Tools and Skills in Debian's Chromium against the real program: a key for an outside
// app, what the web tools may reach, a tool server on the web with an access token (the program's
// own MCP endpoint) added, tested and edited without losing its token, a preset counted as added, the Test of tools that fail at
// their start, and a skill folder imported.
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

async function started(t, env = {}, allow = []) {
  const program = await startProgram({ program: PROGRAM, env });
  await program.signIn();
  const page = await openPage(t, browser, `http://127.0.0.1:${program.port}/`, { allow, stop: () => program.stop() });
  await page.waitForSelector('#home-people');
  return { program, page };
}

test('a key for an outside app, then a web tool server with a token added, tested and edited without losing it', async (t) => {
  // The Python runner's index is a closed port: getting the preset fails and gives its button back.
  const { program, page } = await started(t, { MG_PYPI_URL: 'http://127.0.0.1:9' });
  // This computer's addresses on its networks, whatever the test machine has.
  await page.route('**/api/sync/status', async (route) => {
    const status = await (await route.fetch()).json();
    await route.fulfill({ json: { ...status, self_addresses: ['192.168.1.5:7788', '[2001:db8::1]:7788'] } });
  });
  await openSettingsAt(page, 'mcp');
  await page.waitForSelector('.tl-builtin');
  await page.click('.tl-preset button:text("Get")');
  await page.waitForSelector('.tl-preset .beside-out .dl-failed', { timeout: 20000 });
  assert.match(await page.locator('.tl-preset .beside-out .dl-failed').textContent(), /^Getting the Python runner for this tool did not finish\. /);
  assert.equal(await page.locator('.tl-preset button:text("Get")').isEnabled(), true);
  assert.deepEqual(await nodeCall(program, 'GET', '/api/mcp'), []);
  assert.equal(await page.locator('.tl-builtin .ucard-title', { hasText: /^Files$/ }).count(), 1, 'the label without its bracket');
  // What the web tools may reach is switched here, saved at once and in force on the node.
  const reach = page.locator('.tl-reach [data-r=web-local]');
  assert.equal(await reach.isChecked(), false);
  await reach.scrollIntoViewIfNeeded();
  await reach.check();
  await noticeSaying(page, /^Your changes are saved\.$/);
  assert.deepEqual(await nodeCall(program, 'GET', '/api/tools/web-reach'), { web_local: true });
  await look(page, 'settings-tools-reach', '#dlg-settings');
  await reach.uncheck();
  await until(async () => (await nodeCall(program, 'GET', '/api/tools/web-reach')).web_local === false, 10000, 'the switch off');
  await page.click('.tl-connect summary');
  assert.equal(await page.locator('.tl-near').innerText(), 'http://192.168.1.5:7788/mcp\nhttp://[2001:db8::1]:7788/mcp');
  await page.click('.tl-connect [data-r=key]');
  assert.equal(await page.locator('.tl-connect .beside-note').textContent(), 'Name the app first.');
  await page.fill('.tl-connect [name=app]', 'editor');
  await page.click('.tl-connect [data-r=key]');
  const text = await page.locator('.tl-json').inputValue();
  const made = JSON.parse(text);
  const url = `http://127.0.0.1:${program.port}/mcp`;
  assert.equal(made.mcpServers.corvane.url, url);
  const key = made.mcpServers.corvane.headers.Authorization.replace(/^Bearer /, '');
  assert.ok(key.length > 16);
  assert.equal(text, JSON.stringify(made, null, 2));
  assert.equal(program.log().includes(key), false, 'the key is not in the log');
  await look(page, 'settings-tools', '#dlg-settings');
  // The long page is marked while more lies below, and not at its end.
  await page.evaluate(() => { document.querySelector('#settings-body').scrollTop = 0; });
  await page.waitForSelector('#settings-body.scroll-more-below');
  await page.evaluate(() => { const b = document.querySelector('#settings-body'); b.scrollTop = b.scrollHeight; });
  await page.waitForSelector('#settings-body:not(.scroll-more-below)');

  // The program's own endpoint stands in for a tool server on the internet.
  await page.click('[data-r=add]');
  await page.waitForSelector('#dlg-mcp[open]');
  await page.fill('#dlg-mcp [name=label]', 'Own Agents');
  await page.selectOption('#dlg-mcp [name=kind]', 'http');
  await page.fill('#dlg-mcp [name=url]', url);
  await page.fill('#dlg-mcp [name=token]', key);
  await look(page, 'tool-window', '#dlg-mcp');
  await page.click('#dlg-mcp button[type=submit]');
  await noticeSaying(page, /^The tool is saved\.$/);
  const [server] = await nodeCall(program, 'GET', '/api/mcp');
  assert.match(server.id, /^own-agents-[0-9a-z]{4}$/);
  assert.equal(server.config.auth, `secret:mcp_${server.id}_token`);
  assert.equal(server.config.url, url);

  const card = page.locator(`.tl-server[data-id="${server.id}"]`);
  await card.locator('button:text("Test")').click();
  await until(async () => /^.+: \d+ tools?$/.test(await page.locator('.tl-test p').first().textContent()), 30000, 'the test answer');
  assert.equal(await page.locator('.tl-test p').first().textContent().then((s) => s.startsWith(`${server.id}: `)), true);
  assert.ok(await page.locator('.tl-test li').count() > 0, 'its tools are listed');

  // Saved again without typing a token: the stored one stays.
  await card.locator('button:text("Edit")').click();
  await page.waitForSelector('#dlg-mcp[open]');
  assert.equal(await page.locator('#dlg-mcp .dlg-title').textContent(), 'Edit tool: Own Agents');
  assert.equal(await page.locator('#dlg-mcp [name=token]').getAttribute('placeholder'), 'stored (leave blank to keep it)');
  await page.fill('#dlg-mcp [name=description]', 'The agents of this computer');
  // The page's request and the node's answer are checked apart, so a failure says which side lost it.
  const saving = page.waitForRequest((r) => r.method() === 'POST' && new URL(r.url()).pathname === '/api/mcp');
  const saved = page.waitForResponse((r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/api/mcp');
  await page.click('#dlg-mcp button[type=submit]');
  assert.equal(JSON.parse((await saving).postData()).config.description, 'The agents of this computer', 'the page sends what was typed');
  assert.equal((await saved).status(), 200);
  await page.waitForSelector('#dlg-mcp', { state: 'hidden' });
  const [again] = await nodeCall(program, 'GET', '/api/mcp');
  assert.deepEqual([again.id, again.config.auth, again.config.description], [server.id, server.config.auth, 'The agents of this computer']);
});

test('a tool server added by hand with the preset\'s argument counts as the preset; a tool that fails at its start shows why; a skill folder is imported and opens in the editor', async (t) => {
  // The folder browser opens at the home folder: a folder holding one skill folder.
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'cvn-skill-'));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  fs.mkdirSync(path.join(folder, 'weekly-report'));
  fs.writeFileSync(path.join(folder, 'weekly-report', 'SKILL.md'), '---\nname: weekly-report\ndescription: Writes the weekly report.\n---\n\n1. Gather the week.\n2. Write it up.\n');
  const { program, page } = await started(t, { HOME: folder }, [/status of 400 \(Bad Request\) \S+\/api\/mcp\/(quits|gone)\/tools$/]);
  await nodeCall(program, 'POST', '/api/mcp', { id: 'mine', config: { kind: 'stdio', command: 'uvx', args: ['--quiet', 'mcp-server-git'], enabled: false, description: '' } });
  await openSettingsAt(page, 'mcp');
  const preset = page.locator('.tl-preset');
  await preset.waitFor();
  assert.equal(await preset.locator('.badge').textContent(), 'ADDED');
  assert.equal(await preset.locator('button').count(), 0);
  assert.equal(await page.locator('.tl-server[data-id=mine] .badge').textContent(), 'OFF');
  // A program that fails at its start: its Test shows what the program printed last, as it came;
  // a program that is not there is named.
  await nodeCall(program, 'POST', '/api/mcp', { id: 'quits', config: { kind: 'stdio', command: 'sh', args: ['-c', 'read -r request; echo "error: WEATHER_API_KEY is not set (401)" >&2; exit 3'], enabled: true, description: '' } });
  await nodeCall(program, 'POST', '/api/mcp', { id: 'gone', config: { kind: 'stdio', command: '/no/such/tool', args: [], enabled: true, description: '' } });
  await openSettingsAt(page, 'mcp');
  for (const [id, said] of [
    ['quits', "MCP 'quits' start failed: the tool server closed the connection. It printed: error: WEATHER_API_KEY is not set (401)"],
    ['gone', 'No such file or directory (/no/such/tool)'],
  ]) {
    await page.locator(`.tl-server[data-id=${id}] button:text("Test")`).click();
    const shown = page.locator(`.tl-server[data-id=${id}] .tl-test .bad`);
    await shown.waitFor({ timeout: 20000 });
    assert.equal(await shown.textContent(), said);
  }
  assert.match(program.log(), /MCP 'quits' failed to start; it printed: error: WEATHER_API_KEY is not set \(401\)/);

  await openSettingsAt(page, 'skills');
  assert.equal(await page.locator('.sk-list').textContent(), 'No skills yet.');
  await page.click('[data-r=import]');
  const picker = page.locator('.sk-picker');
  await picker.locator('.pick-dir', { hasText: 'weekly-report/' }).waitFor();
  await picker.locator('button:text("Share this folder")').click();
  await noticeSaying(page, /skill/).then((x) => assert.equal(x, 'The skill "weekly-report" is here now.'));
  const card = page.locator('.sk-card', { hasText: 'weekly-report' });
  await card.waitFor();
  assert.match(await card.textContent(), /Writes the weekly report\./);
  await look(page, 'settings-skills', '#dlg-settings');
  await card.focus();
  await page.keyboard.press('Enter');
  await page.waitForSelector('#dlg-skill-edit[open]');
  assert.equal(await page.locator('#dlg-skill-edit .dlg-title').textContent(), 'Edit: weekly-report');
});
