import assert from 'node:assert/strict';
import { test } from 'node:test';

import { emailBody, mailProviderOf, calendarBody, calendarBadge, calendarTested, recentLine } from '../../web/src/settings/automation_words.js';

test('the e-mail body: ports fall back to 993 and 465, the login to the address, no password inside', () => {
  const body = emailBody({ id: 'work-ab12', label: ' ', address: ' ann@example.test ', imap_host: ' 127.0.0.1 ', imap_port: '', smtp_port: 'tls', password: '' });
  assert.deepEqual(body, {
    id: 'work-ab12',
    account: { address: 'ann@example.test', imap_host: '127.0.0.1', imap_port: 993, smtp_host: '', smtp_port: 465, user: 'ann@example.test',
      password: '', auth: 'password', enabled: true, display_name: '', label: null },
    password: null,
  });
  const typed = emailBody({ id: 'x', label: 'Work', address: 'a@b.c', user: ' login ', imap_port: '143', smtp_port: '587', password: ' pw ', enabled: false });
  assert.equal(typed.account.user, 'login');
  assert.equal(typed.account.imap_port, 143);
  assert.equal(typed.account.smtp_port, 587);
  assert.equal(typed.account.label, 'Work');
  assert.equal(typed.account.enabled, false);
  assert.equal(typed.password, ' pw ', 'the password travels as typed');
  assert.equal(emailBody({ id: 'x', imap_port: '70000' }).account.imap_port, 993);
});

test('the providers whose servers are filled in, by domain only', () => {
  const cases = [
    ['ann@gmail.com', 'imap.gmail.com'], ['Ann@GoogleMail.com', 'imap.gmail.com'], ['a@hotmail.com', 'outlook.office365.com'],
    ['a@live.com', 'outlook.office365.com'], ['a@yahoo.com', 'imap.mail.yahoo.com'], ['a@me.com', 'imap.mail.me.com'],
    ['a@gmail.com.evil.test', null], ['gmail.com', null], ['', null],
  ];
  for (const [address, host] of cases) assert.equal(mailProviderOf(address)?.imap_host ?? null, host, address);
});

test('calendar body, badge and test words', () => {
  assert.deepEqual(calendarBody({ label: ' Home ', kind: 'caldav', url: ' http://127.0.0.1:5232/ann/home/ ', user: ' ann ', password: 's' }), {
    account: { label: 'Home', kind: 'caldav', url: 'http://127.0.0.1:5232/ann/home/', user: 'ann', calendar: '', enabled: true }, password: 's',
  });
  assert.deepEqual(calendarBody({ label: 'Work', kind: 'google', url: 'x', password: 's', calendar: ' team ' }).password, null);
  assert.deepEqual(
    [{ kind: 'google', signed_in: true }, { kind: 'google' }, { kind: 'caldav', signed_in: true }, { kind: 'caldav' }].map(calendarBadge),
    ['GOOGLE · SIGNED IN', 'GOOGLE · NOT SIGNED IN', 'CALDAV', 'NO PASSWORD'],
  );
  assert.deepEqual([0, 1, 2].map(calendarTested), ['Connected. 0 entries in the next seven days.', 'Connected. 1 entry in the next seven days.', 'Connected. 2 entries in the next seven days.']);
  assert.equal(recentLine({ date: '2003-07-01T08:52:37Z', from: 'Bob <bob@example.test>', subject: 'One' }), '2003-07-01 · Bob <bob@example.test> · One');
});
