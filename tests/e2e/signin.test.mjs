// Signing in, in Debian's Chromium against the real program and the fake account service: a new
// account with its e-mailed code, a sign-in with a second step and another device's approval, the
// questions a signed-in device answers about new sign-ins, the account's pages in Settings, and the
// hosted copy's chooser of computers.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { after, before, test } from 'node:test';

import { PROGRAM, startProgram, until } from './program.mjs';
import { accountOf } from './fakes.mjs';
import { launch, openPage, look, noticeSaying, openSettingsAt, escapeKeeps, nodeCall } from './page_kit.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

// The bounds of the waits. Every wait ends as soon as what it waits for shows, so a bound costs
// nothing in a run that passes; it only says how long a loaded machine may take.
// A step of one call through the node to the fake account service, or less, within Playwright's own
// default.
const ONE_CALL = 30000;
// A step of heavy work: a sign-in (the node moves into the account's folder, derives the account's
// keys by 600,000 rounds of PBKDF2 each and registers the computer; the page loads its lists again),
// a new password, a backup opened by a password, or the page started again. The welcome after a new
// account takes 2.5 s on an idle core of the test build and 14.5 s on one core shared with a second
// run of this suite.
const HEAVY_STEP = 60000;

const ANN = accountOf();
const accepted = (token = 'tok-ann', extra = {}) => ({ token, account: ANN, name: ANN.name, ...extra });
const shown = (page, step, timeout = ONE_CALL) => page.waitForSelector(`#dlg-signin[open] section[data-step=${step}]:not([hidden])`, { timeout });
const errLine = (page, step) => page.locator(`#dlg-signin section[data-step=${step}] .si-err`);
// The refusals the tests script show in the browser's console as failed loads.
const REFUSED = /^Failed to load resource: the server responded with a status of 400 \(Bad Request\) \S+\/api\/account\/[a-z-]+$/;

test('a new account: the checks, the e-mailed code asked again when refused, then the welcome', async (t) => {
  const program = await startProgram({ program: PROGRAM });
  const f = program.fakes;
  await f.person({ token: 'tok-ann', account: ANN.id, name: ANN.name, handle: 'ann' });
  await f.answer('status', { signup: 'invite' });
  const page = await openPage(t, browser, `http://127.0.0.1:${program.port}/`, { stop: program.stop, allow: [REFUSED] });
  await shown(page, 'login');
  // The window cannot be dismissed before a sign-in.
  assert.ok(await escapeKeeps(page, '#dlg-signin'), 'the sign-in window stays');
  await look(page, 'signin', '#dlg-signin');

  await page.click('#dlg-signin [data-r=to-create]');
  await shown(page, 'create');
  await page.waitForSelector('#dlg-signin .si-invite:not([hidden])');
  await look(page, 'signin-create', '#dlg-signin');
  await page.fill('[name=name]', 'Ann');
  await page.fill('[name=new_email]', ANN.email);
  await page.fill('[name=new_password]', 'short');
  await page.click('#dlg-signin section[data-step=create] [data-main]');
  assert.equal(await errLine(page, 'create').textContent(), 'The password needs at least 8 characters.');
  await page.fill('[name=new_password]', 'correct horse battery');
  await page.keyboard.press('Enter');
  assert.equal(await errLine(page, 'create').textContent(), 'Please read and accept the Terms to create an account.');
  await page.check('[name=terms]');
  await page.fill('[name=invite]', 'CVN-AAAAA-BBBBB');
  await page.click('#dlg-signin section[data-step=create] [data-main]');

  await shown(page, 'code');
  assert.equal(await page.locator('#si-code-h').textContent(), 'Check your email');
  await look(page, 'signin-code', '#dlg-signin');
  assert.deepEqual((await f.calls('signup_code'))[0], { email: ANN.email, invite: 'CVN-AAAAA-BBBBB' });
  await f.answer('signup', { error: 'That code is not the one we sent.' }, { status: 400, once: true });
  await f.answer('signup', accepted());
  await page.click('#dlg-signin section[data-step=code] [data-main]');
  assert.equal(await errLine(page, 'code').textContent(), 'Type the code first.');
  await page.fill('[name=code]', '111111');
  await page.keyboard.press('Enter');
  await until(async () => (await errLine(page, 'code').textContent()) === 'That code is not the one we sent.', ONE_CALL, 'the refusal on the code step');
  await page.fill('[name=code]', '222222');
  await page.keyboard.press('Enter');

  await noticeSaying(page, /^Welcome, Ann\. Your assistant is ready — ask it anything\.$/, HEAVY_STEP);
  await page.waitForSelector('#dlg-ask[open]');
  assert.equal(await page.locator('#dlg-ask .dlg-title').textContent(), 'Turn on two-step sign-in?');
  await page.click('#dlg-ask [data-r=cancel]');
  const sent = await f.calls('signup');
  assert.equal(sent.length, 2);
  assert.equal(sent[1].email_code, '222222');
  assert.equal(sent[1].terms, '2026-11-15-2');
  assert.equal(sent[1].share_chats, true);
  assert.equal(sent[1].invite, 'CVN-AAAAA-BBBBB');
  assert.equal((await (await fetch(`http://127.0.0.1:${program.port}/api/account`)).json()).signed_in, true);
  assert.ok(!(await page.locator('#btn-signout').isHidden()));
});

test('a sign-in with a second step and another device\'s approval; the signed-in device answers new sign-ins', async (t) => {
  const program = await startProgram({ program: PROGRAM });
  const f = program.fakes;
  await f.person({ token: 'tok-ann', account: ANN.id, name: ANN.name, handle: 'ann' });
  const page = await openPage(t, browser, `http://127.0.0.1:${program.port}/`, { stop: program.stop, allow: [REFUSED] });
  await shown(page, 'login');
  await page.click('#dlg-signin section[data-step=login] [data-main]');
  assert.equal(await errLine(page, 'login').textContent(), 'Type your email address first.');

  await f.answer('login', { second_step: true, pending: 'p-7' });
  await f.answer('login_code', { error: 'That code is not right.' }, { status: 400, once: true });
  const request = { number: 7, target: 'desk', devices: [{ node_id: 'desk', name: 'Desk', online: true }, { node_id: 'phone', name: 'Phone', online: false }] };
  await f.answer('login_code', accepted('tok-ann', { pending: request }));
  await f.answer('approval_status', { status: 'waiting', ...request });
  await page.fill('[name=email]', ANN.email);
  await page.fill('[name=password]', 'correct horse battery');
  await page.keyboard.press('Enter');
  await shown(page, 'code');
  assert.equal(await page.locator('#si-code-h').textContent(), 'One more step');
  await page.fill('[name=code]', '000000');
  await page.keyboard.press('Enter');
  await until(async () => (await errLine(page, 'code').textContent()) === 'That code is not right.', ONE_CALL, 'the wrong code');
  assert.equal(await page.evaluate(() => document.activeElement.name), 'code');
  await page.fill('[name=code]', '123456');
  await page.keyboard.press('Enter');

  await shown(page, 'approve', HEAVY_STEP);
  assert.equal(await page.locator('.si-number').textContent(), '07');
  assert.deepEqual(await page.locator('[name=device] option').allTextContents(), ['Desk', 'Phone (off)']);
  await look(page, 'signin-approve', '#dlg-signin');
  await page.selectOption('[name=device]', 'phone');
  await until(async () => (await page.locator('.si-state').textContent()) === 'Asked Phone. Waiting…', ONE_CALL, 'the other device asked');
  assert.deepEqual((await f.calls('approval_target')).at(-1), { node_id: 'phone' });
  const code = (await f.calls('login_code')).at(-1);
  assert.equal(code.pending, 'p-7');
  assert.equal(code.code, '123456');
  // Whenever the first poll after the sign-in comes, it finds the account's events at 10.
  await f.answer('events', { last: 10, release: '', approvals: [], events: [] });
  await f.answer('approval_status', { status: 'approved' });
  await noticeSaying(page, /^Welcome back, Ann\.$/, HEAVY_STEP);
  await page.waitForSelector('#dlg-signin', { state: 'hidden' });

  // On the signed-in device, a sign-in elsewhere asks for its number; Escape leaves the question.
  await f.answer('events', { last: 10, release: '', approvals: [{ id: 'ap-1', name: 'Tablet', kind: 'tablet' }], events: [] });
  await page.reload();
  // The page starts again and asks for the account's events 3 s after it has loaded its lists.
  await page.waitForSelector('#dlg-approve[open]', { timeout: HEAVY_STEP });
  assert.match(await page.locator('#dlg-approve .ap-text').textContent(), /^Someone is signing in to your account on "Tablet" \(tablet\)\./);
  assert.ok(await escapeKeeps(page, '#dlg-approve'), 'the question stays');
  await look(page, 'approve-question', '#dlg-approve');
  // An empty or odd number is not sent (never as 0).
  for (const [typed, why] of [['', 'Type the number that screen shows first.'], ['4x', 'The number is the two digits that screen shows.']]) {
    await page.fill('#dlg-approve [name=number]', typed);
    await page.click('#dlg-approve [data-r=yes]');
    await until(async () => (await page.locator('#dlg-approve .ap-err').textContent()) === why, ONE_CALL, why);
  }
  assert.equal((await f.calls('approval_decide')).length, 0);
  await look(page, 'approve-question-empty', '#dlg-approve');
  await page.fill('#dlg-approve [name=number]', '42');
  await page.click('#dlg-approve [data-r=yes]');
  await noticeSaying(page, /^Tablet is signed in\.$/, ONE_CALL);
  assert.deepEqual((await f.calls('approval_decide')).at(-1), { id: 'ap-1', approve: true, number: 42 });

  // The first answer after the sign-in set the cursor: only what came after it is news.
  assert.equal(await page.evaluate(() => localStorage.getItem('cvn.events.since')), '10');
  const now = Math.floor(Date.now() / 1000);
  await f.answer('events', {
    last: 12, release: '', approvals: [], events: [
      { id: 11, kind: 'new_device', created: now, data: { name: 'Laptop', node_id: 'lap', approved_by: 'e2e-node-id' } },
      { id: 12, kind: 'new_device', created: now, data: { name: 'Stranger', node_id: 'str', approved_by: 'desk' } },
    ],
  });
  await page.reload();
  await page.waitForSelector('#dlg-approve[open] [data-r=out]', { timeout: HEAVY_STEP });
  // The one this device approved raises no notice.
  assert.match(await page.locator('#dlg-approve .ap-text').textContent(), /^"Stranger" signed in to your account just now\.$/);
  await look(page, 'new-device', '#dlg-approve');
  await page.click('#dlg-approve [data-r=out]');
  await page.waitForSelector('#dlg-ask[open]');
  assert.equal(await page.locator('#dlg-ask .dlg-title').textContent(), 'Signed out');
  assert.deepEqual((await f.calls('device_signout')).at(-1), { node_id: 'str' });
  assert.equal(await page.evaluate(() => localStorage.getItem('cvn.events.since')), '12');
});

// The node's own loop may take the approval before the page asks: the page's own questions then
// hear "waiting" for ever, and the account, signed in and no longer waiting, ends the wait.
test('an approval the node took itself ends the wait', async (t) => {
  const program = await startProgram({ program: PROGRAM });
  const f = program.fakes;
  await f.person({ token: 'tok-ann', account: ANN.id, name: ANN.name, handle: 'ann' });
  const request = { number: 31, target: 'desk', devices: [{ node_id: 'desk', name: 'Desk', online: true }] };
  const page = await openPage(t, browser, `http://127.0.0.1:${program.port}/`, {
    stop: program.stop,
    before: (p) => p.route('**/api/account/approval', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ status: 'waiting', ...request }) })),
  });
  await f.answer('login', accepted('tok-ann', { pending: request }));
  await f.answer('approval_status', { status: 'waiting', ...request });
  await shown(page, 'login');
  await page.fill('[name=email]', ANN.email);
  await page.fill('[name=password]', 'correct horse battery');
  await page.keyboard.press('Enter');
  await shown(page, 'approve', HEAVY_STEP);
  assert.equal(await page.locator('.si-number').textContent(), '31');
  await f.answer('events', { last: 1, release: '', approvals: [], events: [] });
  await f.answer('approval_status', { status: 'approved' });
  // Only the node hears "approved" (the page's own question is answered "waiting" above).
  await until(async () => {
    const r = await fetch(`http://127.0.0.1:${program.port}/api/account`);
    const a = await r.json();
    return a.signed_in && !a.pending;
  }, HEAVY_STEP, 'the node finishing the sign-in');
  await noticeSaying(page, /^Welcome back, Ann\.$/, HEAVY_STEP);
  await page.waitForSelector('#dlg-signin', { state: 'hidden' });
});

test('the account\'s pages: You, Your devices, Backup and Folders, with the device list at the foot', async (t) => {
  const program = await startProgram({ program: PROGRAM });
  const f = program.fakes;
  // Scripted before the sign-in, whose first reads the node keeps for a while.
  const now = Math.floor(Date.now() / 1000);
  await f.answer('me', { today: { models: [{ label: 'Starter', tokens: 4000, limit: 40000 }] }, invites: { allowed: true } });
  await f.answer('invite_list', { invites: { remaining: 2 }, codes: [{ code: 'CVN-11111-22222', used: false, expires: now + 86400, note: 'Mum' }, { code: 'CVN-33333-44444', used: true }] });
  await f.answer('totp_status', { enabled: false });
  await f.answer('totp_begin', { uri: 'otpauth://totp/Corvane:ann@example.org?secret=JBSWY3DPEHPK3PXP', secret: 'JBSWY3DPEHPK3PXP' });
  await f.answer('totp_confirm', { recovery: ['aaaa-1111', 'bbbb-2222'] });
  // Wording the account publishes replaces the page's own; an empty text keeps it.
  await f.answer('content', { items: { 'app.home.import': 'Bring in a team folder', 'app.home.lead': '' }, version: 3 });
  await f.answer('devices', {
    approve_new: true, devices: [
      { node_id: 'old-1', name: 'Old laptop', kind: 'computer', state: 'old', online: false, last_seen: now - 40 * 86400 },
      { node_id: 'e2e-node-id', name: 'Test computer', kind: 'computer', state: 'connected', online: true, this: true, version: '1.0.0' },
      { node_id: 'phone-1', name: 'Phone', kind: 'phone', state: 'connected', online: false, last_seen: now - 7200, reach: 'reached through the web host' },
    ],
  });
  await f.nodes([{ node_id: 'e2e-node-id', name: 'Test computer', online: true, kind: 'computer' }, { node_id: 'desk-2', name: 'Desk', online: false, kind: 'computer', wrapped_key: 'sealed' }]);
  await program.signIn();
  const page = await openPage(t, browser, `http://127.0.0.1:${program.port}/`, { stop: program.stop });
  await page.waitForSelector('#switch-list .switch-row:nth-child(2)');
  assert.equal(await page.locator('#link-import-team').textContent(), 'Bring in a team folder');
  assert.equal(await page.locator('.home-lead').textContent(), 'Choose an agent to begin.');
  assert.deepEqual(await page.locator('#switch-list .sr-name').allTextContents(), ['Test computer', 'Desk']);
  assert.equal(await page.locator('#switch-list button.switch-open').getAttribute('title'), 'Open Desk from here (off or asleep)');

  await openSettingsAt(page, 'account');
  await page.waitForSelector('.invite-codes .kv');
  assert.match(await page.locator('.settings-page').textContent(), /Starter: about 3,000 of 30,000 words used today/);
  assert.match(await page.locator('.settings-page').textContent(), /You can invite 2 more people\. Each code works once, for 30 days\./);
  await look(page, 'settings-you', '#dlg-settings');
  // Two-step sign-in in three steps: the password, the code from the app, the recovery codes.
  await page.click('.settings-page button:text("Turn on…")');
  await page.waitForSelector('#dlg-info[open] [name=ts_password]');
  // Each step's field is checked before anything is sent.
  const tsErr = () => page.locator('#dlg-info .ts-err').textContent();
  await page.click('#dlg-info .dlg-actions .btn.primary');
  assert.equal(await tsErr(), 'Type your password first.');
  assert.equal((await f.calls('totp_begin')).length, 0);
  await page.fill('#dlg-info [name=ts_password]', 'correct horse battery');
  await page.click('#dlg-info .dlg-actions .btn.primary');
  await page.waitForSelector('#dlg-info .ts-qr svg');
  assert.equal(await page.locator('#dlg-info .ts-secret').textContent(), 'JBSW Y3DP EHPK 3PXP');
  assert.equal(await page.locator('#dlg-info .dlg-actions .btn.primary').textContent(), 'Turn on');
  await look(page, 'two-step', '#dlg-info');
  await page.fill('#dlg-info [name=ts_code]', '  ');
  await page.click('#dlg-info .dlg-actions .btn.primary');
  assert.equal(await tsErr(), 'Type the 6-digit code the app shows first.');
  assert.equal((await f.calls('totp_confirm')).length, 0);
  await page.fill('#dlg-info [name=ts_code]', ' 123456 ');
  await page.click('#dlg-info .dlg-actions .btn.primary');
  await page.waitForSelector('#dlg-info .ts-codes:has-text("bbbb-2222")');
  assert.ok(await page.locator('#dlg-info [data-r=close]').isHidden(), 'no Close while the codes show');
  assert.deepEqual((await f.calls('totp_confirm')).at(-1), { code: '123456' });
  assert.deepEqual((await f.calls('totp_begin')).at(-1), { password: 'correct horse battery' });
  await page.click('#dlg-info .dlg-actions .btn.primary');
  await page.waitForSelector('#dlg-info', { state: 'hidden' });
  // A new password: the page says that the backups made so far open with the old one.
  await f.answer('update', { ok: true });
  await page.click('.settings-page [data-r=password]');
  await page.waitForSelector('#dlg-password[open] [name=current]');
  await page.fill('#dlg-password [name=current]', 'correct horse battery');
  await page.fill('#dlg-password [name=fresh]', 'a newer horse battery');
  await page.fill('#dlg-password [name=again]', 'a newer horse battery');
  await page.click('#dlg-password [data-r=go]');
  // The node derives the new backup key from the password first: slow on a busy machine.
  await noticeSaying(page, /^Your password is changed\. Backups made before now open only with your old password\.$/, HEAVY_STEP);
  await page.waitForSelector('#dlg-password', { state: 'hidden' });
  assert.deepEqual((await f.calls('update')).at(-1), { password: 'a newer horse battery', current_password: 'correct horse battery' });

  await openSettingsAt(page, 'computers');
  assert.deepEqual(await page.locator('.device-row strong').allTextContents(), ['Test computer', 'Phone', 'Old laptop']);
  assert.match(await page.locator('.device-row').nth(1).textContent(), /Phone · Signed in · not answering now; it last checked in 2 hours ago/);
  assert.match(await page.locator('.device-row').nth(1).textContent(), /Reached through the web host/);
  await look(page, 'settings-devices', '#dlg-settings');
  // Turning approval off asks first; saying no ticks it again and sends nothing.
  await page.click('.settings-page label.check:has-text("Approve new sign-ins") input');
  await page.waitForSelector('#dlg-ask[open]');
  await page.click('#dlg-ask [data-r=cancel]');
  await until(() => page.locator('.settings-page label.check:has-text("Approve new sign-ins") input').isChecked(), ONE_CALL, 'the switch ticked again');
  assert.equal((await f.calls('approve_setting')).length, 0);
  await page.click('.device-row:nth-child(3) button:text("Forget")');
  await until(async () => (await f.calls('node_forget')).length === 1, ONE_CALL, 'the old device forgotten');

  await openSettingsAt(page, 'backup');
  await page.click('.settings-page [name=enabled]');
  await page.click('.settings-page [data-r=save]');
  await noticeSaying(page, /^Choose a folder first\.$/);
  await look(page, 'settings-backup', '#dlg-settings');

  await openSettingsAt(page, 'folders');
  assert.match(await page.locator('.settings-page').textContent(), /No folders shared yet\./);
  await page.click('.settings-page .row-actions .btn.primary');
  await page.waitForSelector('.folder-picker .pick-nav');
  await look(page, 'settings-folders', '#dlg-settings');
});

test('a hosted copy signs in at the account service and opens a computer by its address, the key in the fragment only', async (t) => {
  const program = await startProgram({ program: PROGRAM, signedIn: true });
  const f = program.fakes;
  const password = 'correct horse battery';
  // The computer's access key, sealed under the account's wrap key as the node seals it.
  const wrap = crypto.pbkdf2Sync(Buffer.from(password), Buffer.from(`cvn:${ANN.id}:wrap`), 600000, 32, 'sha256');
  // The key is made while this computer needs none; "Require a key" then asks every caller for one.
  const key = (await (await fetch(`http://127.0.0.1:${program.port}/api/auth/keys`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ label: 'hosted' }) })).json()).key;
  await fetch(`http://127.0.0.1:${program.port}/api/config/server`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ require_auth: true }) });
  const nonce = crypto.randomBytes(12);
  const c = crypto.createCipheriv('aes-256-gcm', wrap, nonce);
  const sealed = Buffer.concat([nonce, c.update(key), c.final(), c.getAuthTag()]).toString('base64');
  await f.nodes([{ node_id: 'desk', name: 'Desk', online: true, kind: 'computer', addresses: [`127.0.0.1:${program.port}`], wrapped_key: sealed }]);
  await f.answer('login', accepted('tok-web'));
  // The hosted copy: the same page, the window flag set, its account service at "<origin>/account/".
  const hosted = `http://127.0.0.1:${program.port}/app/`;
  const page = await openPage(t, browser, hosted, {
    stop: program.stop,
    before: async (p) => {
      await p.addInitScript(() => { window.CVN_HOSTED = true; });
      await p.route('**/app/**', async (route) => {
        const url = new URL(route.request().url());
        const res = await fetch(`http://127.0.0.1:${program.port}${url.pathname.replace(/^\/app/, '') || '/'}`);
        await route.fulfill({ status: res.status, headers: Object.fromEntries(res.headers), body: Buffer.from(await res.arrayBuffer()) });
      });
      await p.route('**/account/api.php**', async (route) => {
        const url = new URL(route.request().url());
        const res = await fetch(`${f.accountUrl}api.php${url.search}`, { method: 'POST', headers: route.request().headers(), body: route.request().postData() });
        await route.fulfill({ status: res.status, headers: { 'content-type': 'application/json' }, body: await res.text() });
      });
    },
  });
  await shown(page, 'login');
  assert.ok(!(await page.locator('#dlg-signin .si-advanced').isHidden()));
  await page.fill('[name=email]', ANN.email);
  await page.fill('[name=password]', password);
  await page.keyboard.press('Enter');
  await page.waitForSelector('#dlg-computers[open] .cmp-row', { timeout: HEAVY_STEP });
  assert.equal(await page.evaluate(() => localStorage.getItem('cvn.wrapkey')), null);
  const login = (await f.calls('login')).at(-1);
  assert.equal(login.platform, 'web');
  assert.match(login.node_id, /^web-[0-9a-f]{16}$/);
  await look(page, 'chooser', '#dlg-computers');
  const popup = page.waitForEvent('popup');
  await page.click('#dlg-computers [data-r=lan]');
  const tab = await popup;
  await tab.waitForLoadState();
  // The node's page took the key out of its fragment and keeps it, and no address carried it.
  await until(async () => !(await tab.evaluate(() => window.location.hash)).includes('key'), ONE_CALL, 'the key taken from the address');
  assert.equal(await tab.evaluate(() => localStorage.getItem('cvn.key')), key);
  assert.equal(program.log().includes(key), false);
  await tab.waitForSelector('.agent-card');
  await tab.close();
});

test('a scheduled cloud backup that failed says when it was tried and why, on the backup page', async (t) => {
  // Tried an hour ago: the next try is a day after it, so none runs (and clears the error) meanwhile.
  const tried = new Date(Date.now() - 3600 * 1000).toISOString().replace(/\.\d+Z$/, 'Z');
  const program = await startProgram({
    program: PROGRAM,
    signedIn: true,
    config: `[account]
backup = true
last_backup_attempt = "${tried}"
last_backup_error = "The backup is larger than the account service keeps (2.1 GB)."
`,
  });
  const page = await openPage(t, browser, `http://127.0.0.1:${program.port}/`, { stop: program.stop });
  await page.waitForSelector('.agent-card, .home-empty, #home');
  await openSettingsAt(page, 'backup');
  const row = page.locator('.settings-page .kv', { hasText: 'Last try from here' });
  await row.waitFor();
  assert.match(await row.locator('.kv-val').textContent(), /· it failed: The backup is larger than the account service keeps \(2\.1 GB\)\.$/);
  await row.scrollIntoViewIfNeeded();
  await look(page, 'settings-backup-failed', '#dlg-settings');
});

test('a backup made before the password changed asks for the old password, again when it is wrong, and restores', async (t) => {
  const program = await startProgram({ program: PROGRAM, signedIn: true });
  const f = program.fakes;
  const folder = `${program.dataDir}/backups`;
  await nodeCall(program, 'POST', '/api/account/backup/local', { folder, keep: 5 });
  await nodeCall(program, 'POST', '/api/account/backup/local/now');
  await f.answer('update', { ok: true });
  await nodeCall(program, 'POST', '/api/account/update', { password: 'a newer horse battery', current_password: 'correct horse battery' });
  const refused = /^Failed to load resource: the server responded with a status of 400 \(Bad Request\) \S+\/api\/account\/backup\/local\/restore$/;
  const page = await openPage(t, browser, `http://127.0.0.1:${program.port}/`, { stop: program.stop, allow: [refused] });
  await page.waitForSelector('.agent-card, .home-empty, #home');
  const posts = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/account/backup/local/restore')) posts.push(JSON.parse(r.postData())); });
  await openSettingsAt(page, 'backup');
  const question = page.locator('#dlg-ask[open] input[type=password]');
  const asked = () => page.locator('#dlg-ask[open] .ask-text').textContent();
  const restoreFile = async () => {
    await page.click('.settings-page .set-block:has-text("Backups in the folder") .kv button:text("Restore")');
    await page.click('#dlg-ask[open] button[type=submit]');
    await question.waitFor({ timeout: HEAVY_STEP });
  };
  // Cancelled, the question sends nothing more.
  await restoreFile();
  await page.click('#dlg-ask[open] [data-r=cancel]');
  await page.waitForSelector('#dlg-ask', { state: 'hidden' });
  assert.equal(posts.length, 1);
  assert.equal('password' in posts[0], false);

  await restoreFile();
  assert.equal(await asked(), 'This backup was made with another password or by another account. Type the password of the account that made it.');
  await look(page, 'backup-password', '#dlg-ask');
  await question.fill('a newer horse battery');
  await page.click('#dlg-ask[open] button[type=submit]');
  await until(async () => (await asked().catch(() => '')) === 'the key does not open this backup (wrong password?)', HEAVY_STEP, 'the question asked again');
  await page.fill('#dlg-ask[open] input[type=password]', 'correct horse battery');
  await page.click('#dlg-ask[open] button[type=submit]');
  await noticeSaying(page, /^The backup is restored\.$/, HEAVY_STEP);
  assert.deepEqual(posts.slice(1).map((p) => p.password), [undefined, 'a newer horse battery', 'correct horse battery']);
  assert.equal((program.log().match(/restored a backup into/g) || []).length, 1);
});
