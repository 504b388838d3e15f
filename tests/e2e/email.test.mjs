// Settings › Email and Settings › Calendar in Debian's Chromium against the real program and real
// servers on loopback (Dovecot, the SMTP receiver and Radicale, started by the fakes): a mailbox
// tested before and after saving, the Google client saved and its sign-in opened, a CalDAV calendar
// connected and tested.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { PROGRAM, startProgram } from './program.mjs';
import { startFakes } from './fakes.mjs';
import { launch, openPage, look, noticeSaying, nodeCall, openSettingsAt } from './page_kit.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

const USER = 'ann@example.test';

test('a mailbox and a CalDAV calendar set up, tested and saved from the page', async (t) => {
  const fakes = await startFakes();
  // The fakes are ended whatever happens, or the test's process would wait for them.
  const mail = await fakes.control('mail', { user: USER, password: 'secret1', subjects: ['Quarterly figures'] })
    .catch(async (e) => { await fakes.stop(); throw e; });
  // A server that could not start fails the test, saying which package to install.
  if (!mail.ready) {
    await fakes.stop();
    assert.fail(mail.why);
  }
  // Google's sign-in address is a closed port: the opened tab is only looked at.
  const program = await startProgram({ program: PROGRAM, fakes, env: { MG_CA_FILE: mail.ca_file, MG_GOOGLE_ACCOUNTS_URL: 'http://127.0.0.1:9' } });
  await program.signIn();
  // The wrong password's test is refused with a 400, as it should be.
  const page = await openPage(t, browser, `http://127.0.0.1:${program.port}/`, {
    allow: [/status of 400 \(Bad Request\) \S+\/api\/email\/test-settings$/],
    stop: async () => { await program.stop(); await fakes.stop(); },
  });
  await openSettingsAt(page, 'email');
  await page.locator('.settings-page', { hasText: 'No email accounts yet.' }).waitFor();
  await look(page, 'email-page-empty', '#dlg-settings');

  // A new form starts on Gmail's servers; typing the address fills the login.
  await page.getByRole('button', { name: 'Add account' }).click();
  const form = page.locator('#dlg-email[open] form');
  await form.locator('.dlg-title', { hasText: 'Add email account' }).waitFor();
  assert.equal(await form.locator('[name=imap_host]').inputValue(), 'imap.gmail.com');
  assert.equal(await form.locator('[name=smtp_port]').inputValue(), '465');
  await form.locator('[name=label]').fill('Work mail');
  await form.locator('[name=address]').fill(USER);
  assert.equal(await form.locator('[name=user]').inputValue(), USER);
  await form.locator('summary').click();
  await form.locator('[name=imap_host]').fill('127.0.0.1');
  await form.locator('[name=imap_port]').fill(String(mail.imap_port));
  await form.locator('[name=smtp_host]').fill('127.0.0.1');
  await form.locator('[name=smtp_port]').fill(String(mail.smtp_port));
  await look(page, 'email-window', '#dlg-email');

  // A wrong password: the server's refusal in words, and what was typed stays.
  await form.locator('[name=password]').fill('wrong');
  await form.getByRole('button', { name: 'Test these settings' }).click();
  await form.locator('.beside-note.bad').waitFor({ timeout: 15000 });
  assert.match(await form.locator('.beside-note').textContent(), /login|sign|password|auth/i);
  assert.equal(await form.locator('[name=label]').inputValue(), 'Work mail');
  await form.locator('[name=password]').fill('secret1');
  await form.getByRole('button', { name: 'Test these settings' }).click();
  await form.locator('.beside-note.good', { hasText: 'The mail server answered and the sign-in worked.' }).waitFor({ timeout: 15000 });
  await form.getByRole('button', { name: 'Save account' }).click();
  await noticeSaying(page, /^The email account is saved\.$/);
  const [saved] = await nodeCall(program, 'GET', '/api/email');
  assert.match(saved.id, /^work-mail-[0-9a-z]{4}$/);
  assert.deepEqual({ ...saved, id: '' }, {
    id: '', label: 'Work mail', address: USER, imap_host: '127.0.0.1', imap_port: mail.imap_port, smtp_host: '127.0.0.1',
    smtp_port: mail.smtp_port, user: USER, auth: 'password', enabled: true, display_name: '',
  });

  // Test on the card lists the newest message.
  const card = page.locator(`.ucard[data-id="${saved.id}"]`);
  await card.waitFor();
  assert.match(await card.textContent(), /PASSWORD.*ON/);
  await card.getByRole('button', { name: 'Test' }).click();
  const out = card.locator('.beside-out');
  await out.locator('p', { hasText: 'Quarterly figures' }).waitFor({ timeout: 15000 });
  assert.equal(await out.locator('p').first().textContent(), 'Connected. Latest:');
  assert.match(await out.locator('p').nth(1).textContent(), /^2003-07-01 · .*bob@example\.test.* · Quarterly figures$/);

  // Editing keeps the saved password when the field is left blank.
  await card.getByRole('button', { name: 'Edit' }).click();
  await form.locator('.dlg-title', { hasText: 'Edit account: Work mail' }).waitFor();
  assert.equal(await form.locator('[name=password]').inputValue(), '');
  await form.locator('[name=display_name]').fill('Ann Example');
  await form.getByRole('button', { name: 'Save account' }).click();
  await noticeSaying(page, /^The email account is saved\.$/);
  await card.getByRole('button', { name: 'Test' }).click();
  await out.locator('p', { hasText: 'Connected. Latest:' }).waitFor({ timeout: 15000 });
  assert.equal((await nodeCall(program, 'GET', '/api/email'))[0].display_name, 'Ann Example');

  // The Google client: saved, after which the card offers the sign-in, which opens Google's page.
  await page.locator('summary', { hasText: 'Advanced: Google sign-in' }).click();
  await page.locator('.settings-page [name=client_id]').fill('123-abc.apps.googleusercontent.com');
  await page.locator('.settings-page [name=client_secret]').fill('g-secret');
  await page.getByRole('button', { name: 'Save Google client' }).click();
  await noticeSaying(page, /^The Google sign-in details are saved\.$/);
  const config = await nodeCall(program, 'GET', '/api/oauth/google/config');
  assert.equal(config.configured, true);
  assert.equal(JSON.stringify(config).includes('g-secret'), false);
  const popup = page.waitForEvent('popup');
  const asked = page.context().waitForEvent('request', (r) => r.url().startsWith('http://127.0.0.1:9/'));
  await card.getByRole('button', { name: 'Sign in with Google' }).click();
  const tab = await popup;
  assert.match((await asked).url(), /client_id=123-abc\.apps\.googleusercontent\.com/);
  await tab.close();
  await card.locator('.beside-out', { hasText: 'Finish the sign-in in the tab that opened, then come back.' }).waitFor();
  await look(page, 'email-page', '#dlg-settings');

  // A CalDAV calendar.
  await openSettingsAt(page, 'calendar');
  await page.locator('.settings-page', { hasText: 'No calendar is connected yet.' }).waitFor();
  const connect = page.locator('.cal-connect');
  await connect.locator('[name=kind]').selectOption('google');
  assert.equal(await connect.locator('.cal-google-note').textContent(), 'Save, then press "Sign in with Google" on the calendar\'s card.');
  await connect.locator('[name=kind]').selectOption('caldav');
  await connect.getByRole('button', { name: 'Save calendar' }).click();
  await connect.locator('.beside-note.bad', { hasText: 'Type a name for the calendar first.' }).waitFor();
  await connect.locator('[name=label]').fill('Home');
  await connect.locator('[name=url]').fill(mail.calendar_url);
  await connect.locator('[name=user]').fill(USER);
  await connect.locator('[name=password]').fill('secret1');
  await look(page, 'calendar-connect', '#dlg-settings');
  await connect.getByRole('button', { name: 'Save calendar' }).click();
  await noticeSaying(page, /^The calendar is saved\. Press Test to check it\.$/);
  const cal = page.locator('.ucard', { hasText: 'Home' });
  await cal.waitFor();
  assert.match(await cal.textContent(), /CALDAV/);
  assert.match(await cal.textContent(), /Reached at its own address\./);
  await cal.getByRole('button', { name: 'Test' }).click();
  await cal.locator('.beside-out p', { hasText: /^Connected\. \d+ (entry|entries) in the next seven days\.$/ }).waitFor({ timeout: 15000 });
  await look(page, 'calendar-page', '#dlg-settings');
  await cal.getByRole('button', { name: 'Remove' }).click();
  assert.equal(await page.locator('#dlg-ask .ask-text').textContent(), 'Remove the calendar "Home" from the app?');
  await page.locator('#dlg-ask').getByRole('button', { name: 'Remove' }).click();
  await page.locator('.settings-page', { hasText: 'No calendar is connected yet.' }).waitFor();
  assert.deepEqual((await nodeCall(program, 'GET', '/api/calendars')).calendars, []);
});
