import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  cronWords, cronFromForm, formFromCron, triggerDetail, makeHookToken, fillTip, kindName,
} from '../../web/src/settings/automation_words.js';

test('schedule words for the list, and what stays as typed', () => {
  const cases = [
    ['0 7 * * 1-5', 'weekdays at 07:00'],
    ['30 6 * * 0', 'Sundays at 06:30'],
    ['5 9 * * 6', 'Saturdays at 09:05'],
    ['0 18 * * *', 'every day at 18:00'],
    ['0 * * * *', 'every hour'],
    ['  0   *  * * *  ', 'every hour'],
    ['15 * * * *', '15 * * * *'],
    ['0 7 1 * *', '0 7 1 * *'],
    ['0 7 * 6 *', '0 7 * 6 *'],
    ['0 7 * *', '0 7 * *'],
    ['0 7 * * 1,3', '0 7 * * 1,3'],
    ['0 7 * * 7', '0 7 * * 7'],
    ['*/5 7 * * *', '*/5 7 * * *'],
    ['0 25 * * *', '0 25 * * *'],
    ['', ''],
    [null, ''],
  ];
  for (const [cron, words] of cases) assert.equal(cronWords(cron), words, String(cron));
});

test('"How often" makes plain-number cron texts; the time defaults to 07:00', () => {
  const cases = [
    [{ when: 'weekly', time: '09:05', weekday: 0 }, '5 9 * * 0'],
    [{ when: 'weekly', time: '09:05', weekday: '3' }, '5 9 * * 3'],
    [{ when: 'daily', time: '18:30' }, '30 18 * * *'],
    [{ when: 'weekdays', time: '' }, '0 7 * * 1-5'],
    [{ when: 'daily', time: 'soon' }, '0 7 * * *'],
    [{ when: 'hourly', time: '13:45' }, '0 * * * *'],
    [{ when: 'custom', custom: '  */10 8-17 * * 1-5 ' }, '*/10 8-17 * * 1-5'],
    [{}, '0 7 * * *'],
  ];
  for (const [form, cron] of cases) assert.equal(cronFromForm(form), cron, JSON.stringify(form));
});

test('a saved schedule opens as its choice, else as custom with the text', () => {
  const cases = [
    ['0 7 * * 1-5', { when: 'weekdays', time: '07:00' }],
    ['30 6 * * 0', { when: 'weekly', time: '06:30', weekday: 0 }],
    ['0 18 * * *', { when: 'daily', time: '18:00' }],
    ['0 * * * *', { when: 'hourly' }],
    ['15 * * * *', { when: 'custom', custom: '15 * * * *' }],
    ['0 7 1 * *', { when: 'custom', custom: '0 7 1 * *' }],
    ['0 7 * *', { when: 'custom', custom: '0 7 * *' }],
    ['0 7 * * 1,3', { when: 'custom', custom: '0 7 * * 1,3' }],
    ['', { when: 'custom', custom: '' }],
  ];
  for (const [cron, want] of cases) {
    const got = formFromCron(cron);
    for (const [k, v] of Object.entries(want)) assert.equal(got[k], v, `${cron}: ${k}`);
  }
});

test('every choice read back gives the same cron text', () => {
  for (const form of [{ when: 'daily', time: '00:00' }, { when: 'weekdays', time: '23:59' }, { when: 'hourly' },
    ...[0, 1, 2, 3, 4, 5, 6].map((weekday) => ({ when: 'weekly', time: '12:07', weekday })), { when: 'custom', custom: '1 2 3 4 5' }]) {
    const cron = cronFromForm(form);
    assert.equal(cronFromForm(formFromCron(cron)), cron, cron);
  }
});

test('the row detail per kind', () => {
  assert.equal(triggerDetail({ kind: 'cron', schedule: '0 7 * * 1-5' }), 'weekdays at 07:00');
  assert.equal(triggerDetail({ kind: 'watch', path: '/home/ann/In' }), '/home/ann/In');
  assert.equal(triggerDetail({ kind: 'webhook', id: 'shop-ab12' }), 'receives at /api/hooks/shop-ab12');
  assert.equal(triggerDetail({ kind: 'mail', account: 'work' }), 'work');
  assert.equal(kindName('mail'), 'Incoming email');
  assert.equal(fillTip('watch'), 'Words in double braces are filled in when it runs: {{file}} becomes the new file\'s full path; {{filename}} becomes its name; {{now}} becomes the date and time it runs.');
});

test('a made web-call token: letters and digits only, bytes that would favour some letters skipped', () => {
  assert.match(makeHookToken(), /^hook_[A-Za-z0-9]{32}$/);
  assert.notEqual(makeHookToken(), makeHookToken());
  // A source giving only 255 first (skipped), then 0 and 61: the token is made of 'a' and '9'.
  let round = 0;
  const fill = (a) => { a.fill(round++ === 0 ? 255 : 0); if (round > 1) a[1] = 61; return a; };
  assert.match(makeHookToken(fill), /^hook_[a9]{32}$/);
});
