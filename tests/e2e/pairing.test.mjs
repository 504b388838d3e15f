// Two computers paired by a code in Settings › Your devices, in Debian's Chromium against two real
// programs: neither holds the account's key (each is signed in without having typed the password
// here), so they sync as paired peers, not as computers of one account. The code is made on one page
// and pasted on the other, the paired computer is listed with the address it is reached at, the
// interval is changed, and after a sync the chat of the first computer is on the second, while the
// first computer's sync log names the change made there.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { PROGRAM, startProgram, until } from './program.mjs';
import { startFakes } from './fakes.mjs';
import { launch, openPage, look, noticeSaying, openSettingsAt, nodeCall, clickUntil } from './page_kit.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

// A computer signed in to an account whose password was never typed on it: it has no account key,
// so a pairing code's key is the one it syncs with.
const withoutAccountKey = (fakes, { nodeId, nodeName, token, account }) => {
  const config = `[account]\naccount_id = "${account}"\nemail = "${account}@example.org"\nname = "${nodeName} owner"\n`;
  return fakes.person({ token, account, name: `${nodeName} owner`, handle: account })
    .then(() => startProgram({ program: PROGRAM, fakes, nodeId, nodeName, config, secrets: `account_token = "${token}"\n` }));
};

async function devicesPage(t, program, stop) {
  const page = await openPage(t, browser, `http://127.0.0.1:${program.port}/`, {
    stop,
    // Shared chats need the account's key, which neither computer holds: the page's reading of them is refused.
    allow: [/status of 400 \(Bad Request\) \S+\/api\/shared$/],
    // The offer to link this computer to the account, asked once at start, is not what this is about.
    before: (p) => p.addInitScript(() => sessionStorage.setItem('cvn.link-later', '1')),
  });
  await page.waitForSelector('#home-people');
  await openSettingsAt(page, 'computers');
  await page.locator('.sy-pair').waitFor();
  return page;
}

test('two computers pair by a code, list each other, sync at the interval set, and show it in the sync log', async (t) => {
  const fakes = await startFakes();
  const desk = await withoutAccountKey(fakes, { nodeId: 'desk-node', nodeName: 'Desk', token: 'tok-desk', account: 'acct-desk' });
  const laptop = await withoutAccountKey(fakes, { nodeId: 'laptop-node', nodeName: 'Laptop', token: 'tok-laptop', account: 'acct-laptop' });
  await nodeCall(desk, 'POST', '/api/agents', { slug: 'ann', spec: { name: 'Ann', role: 'Planner' } });
  const chat = await nodeCall(desk, 'POST', '/api/sessions', { agent: 'ann', project: null });
  await nodeCall(desk, 'POST', `/api/sessions/${chat.id}/title`, { title: 'Trip plans' });

  const deskPage = await devicesPage(t, desk, () => desk.stop());
  assert.equal(await deskPage.locator('.sy-peers').textContent(), 'No computer is paired yet.');
  await clickUntil(deskPage, '.sy-pair [data-r=code]', '.sy-code-text');
  const code = await deskPage.locator('.sy-code-text').inputValue();
  assert.match(code, /^[A-Za-z0-9_-]{40,}$/, 'one line a person can copy');
  await look(deskPage, 'devices-pairing-code', '#dlg-settings');

  const laptopPage = await devicesPage(t, laptop, async () => { await laptop.stop(); await fakes.stop(); });
  await laptopPage.click('.sy-pair [data-r=join]');
  await noticeSaying(laptopPage, /^Paste the pairing code first\.$/);
  await laptopPage.fill('.sy-pair [name=pair_code]', `  ${code}\n`);
  await laptopPage.click('.sy-pair [data-r=join]');
  await noticeSaying(laptopPage, /^Paired with Desk\. The first sync has started\.$/);
  const desk_row = laptopPage.locator('.sy-peer[data-id=desk-node]');
  await desk_row.waitFor();
  assert.match(await desk_row.textContent(), /Desk/);

  // The two programs listen on loopback only: the desk is reached at the address typed for it.
  await desk_row.locator('button', { hasText: 'Addresses' }).click();
  await laptopPage.fill('#dlg-ask input', `127.0.0.1:${desk.port}`);
  await laptopPage.click('#dlg-ask button[type=submit]');
  await noticeSaying(laptopPage, /^Your changes are saved\.$/);
  await laptopPage.locator('.sy-peer[data-id=desk-node] .device-reach', { hasText: `127.0.0.1:${desk.port}` }).waitFor();

  // A refused interval is said before any call; a good one is stored.
  await laptopPage.fill('.sy-settings [name=interval]', '5');
  await laptopPage.click('.sy-settings [data-r=save]');
  await noticeSaying(laptopPage, /^Type the seconds between two syncs: a whole number, 10 or more\.$/);
  await laptopPage.fill('.sy-settings [name=interval]', '45');
  await laptopPage.click('.sy-settings [data-r=save]');
  await noticeSaying(laptopPage, /^The sync settings are saved\.$/);
  const status = await nodeCall(laptop, 'GET', '/api/sync/status');
  assert.equal(status.interval_secs, 45);
  assert.equal(status.paired, true);
  assert.deepEqual(status.peers.map((p) => [p.id, p.addresses]), [['desk-node', [`127.0.0.1:${desk.port}`]]]);

  await laptopPage.click('.sy-settings [data-r=now]');
  await noticeSaying(laptopPage, /^The sync has run\.$/, 30000);
  // A cycle of the loop may have been running already: the desk's chat is here once one has ended.
  await until(async () => (await nodeCall(laptop, 'GET', '/api/sessions')).some((c) => c.id === chat.id), 30000, 'the desk\'s chat on the laptop');
  await until(async () => (await nodeCall(laptop, 'GET', '/api/sync/status')).peers[0].status.last_ok, 15000, 'the exchange noted');
  await openSettingsAt(laptopPage, 'computers');
  assert.match(await laptopPage.locator('.sy-peer[data-id=desk-node] .device-line').textContent(), /^Its changes last arrived here just now, directly$/);
  await look(laptopPage, 'devices-paired', '#dlg-settings');

  // The desk took note of the laptop when it called.
  await openSettingsAt(deskPage, 'computers');
  await deskPage.locator('.sy-peer[data-id=laptop-node]').waitFor();
  // The sync log holds the changes made on this computer; the chats that came from the other write none.
  await deskPage.click('.sy-log > summary');
  await deskPage.locator('.sy-log-row', { hasText: 'Chat “Trip plans” saved on Desk' }).first().waitFor();
  await deskPage.locator('.sy-log-rows').scrollIntoViewIfNeeded();
  await look(deskPage, 'devices-sync-log', '#dlg-settings');

  // The desk is turned off: "Sync now" on the laptop says it was not reached.
  await deskPage.context().close();
  await desk.stop();
  await laptopPage.evaluate(() => document.querySelectorAll('#toasts .toast').forEach((el) => el.remove()));
  await openSettingsAt(laptopPage, 'computers');
  await laptopPage.click('.sy-settings [data-r=now]');
  await noticeSaying(laptopPage, /^The sync has run, but 1 computer could not be reached\.$/, 30000);
  await laptopPage.locator('.sy-peer[data-id=desk-node] .device-reach', { hasText: 'The last try failed' }).waitFor();
});
