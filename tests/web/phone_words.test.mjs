import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  ruleFromForm, hoursParts, newRule, phoneBody, withCurrent, zoneChoices, officeName, shownOfficeName,
  officeState, officeChange, eventsNote, PHONE_VOICES,
} from '../../web/src/settings/phone_words.js';

const ROW = { agent: 'ann', label: ' Office ', kind: '', from: '09:00', to: '17:00', tz: 'Europe/Berlin', days: ['1', '3'], callers: ' +49, ,+43 ', ours: '', group: ' desk ', weight: '2' };

test('an answering rule is sent as the node reads it', () => {
  const cases = [
    [{}, { label: 'Office', hours: '09:00-17:00', days: [1, 3], caller_prefixes: ['+49', '+43'], our_numbers: [], group: 'desk', weight: 2, tz: 'Europe/Berlin' }],
    [{ from: '09:00', to: '' }, { hours: '' }],
    [{ from: '', to: '17:00' }, { hours: '' }],
    [{ weight: '0' }, { weight: 1 }],
    [{ weight: 'lots' }, { weight: 1 }],
    [{ weight: '' }, { weight: 1 }],
    [{ weight: '-3' }, { weight: 1 }],
    [{ weight: ' 3 ' }, { weight: 3 }],
    [{ kind: 'texts', days: ['7', '7', '9', '0'], ours: '+15550001, +15550002' }, { kind: 'texts', days: [7], our_numbers: ['+15550001', '+15550002'] }],
    [{ kind: 'other' }, { kind: '' }],
  ];
  for (const [change, want] of cases) {
    const rule = ruleFromForm({ ...ROW, ...change });
    for (const [k, v] of Object.entries(want)) assert.deepEqual(rule[k], v, `${JSON.stringify(change)}: ${k}`);
  }
});

test('stored hours show in the time pickers with two-digit hours', () => {
  assert.deepEqual(hoursParts('9:00-17:30'), ['09:00', '17:30']);
  assert.deepEqual(hoursParts('09:00-17:00'), ['09:00', '17:00']);
  assert.deepEqual(hoursParts(''), ['', '']);
  assert.deepEqual(hoursParts('soon'), ['', '']);
  // Read back and sent again, a stored range stays what it was, with two-digit hours.
  const [from, to] = hoursParts('7:05-9:10');
  assert.equal(ruleFromForm({ ...ROW, from, to }).hours, '07:05-09:10');
});

test('a new rule is office hours for the first agent', () => {
  assert.deepEqual(newRule([{ slug: 'ann' }, { slug: 'bob' }]),
    { agent: 'ann', label: '', kind: '', hours: '09:00-17:00', tz: '', days: [1, 2, 3, 4, 5], caller_prefixes: [], our_numbers: [], group: '', weight: 1 });
  assert.equal(newRule([]).agent, '');
});

test('the phone settings keep the stored key reference and send a typed key beside them', () => {
  const saved = { api_secret: 'secret:telnyx_api_key', numbers: ['+1'] };
  const form = { enabled: true, key: '', connection_id: ' app-1 ', messaging_profile_id: '', numbers: ' +15550001 \n\n+15550002\n', agent: '', rules: [], outbound: ['ann'], voice: '', transcription: '', auto_reply: false, instructions: '  ', public_key: '' };
  const body = phoneBody(form, saved);
  assert.equal(body.api_key, null);
  assert.equal(body.config.api_secret, 'secret:telnyx_api_key');
  assert.deepEqual(body.config.numbers, ['+15550001', '+15550002']);
  assert.equal(body.config.connection_id, 'app-1');
  for (const k of ['messaging_profile_id', 'agent', 'instructions', 'webhook_public_key']) assert.equal(body.config[k], null, k);
  assert.equal(body.config.voice, 'female');
  assert.equal(body.config.transcription_engine, 'Telnyx');
  assert.equal(body.config.auto_reply_sms, false);
  assert.equal(body.config.provider, 'telnyx');
  assert.equal(phoneBody({ ...form, key: ' KEY123 ' }, saved).api_key, 'KEY123');
  assert.equal(phoneBody({ ...form, key: 'k' }, {}).config.api_secret, null);
});

test('menus keep a current value that is not in their list', () => {
  assert.equal(withCurrent(PHONE_VOICES, 'female'), PHONE_VOICES);
  assert.deepEqual(withCurrent(PHONE_VOICES, 'Polly.Brian').at(-1), ['Polly.Brian', 'Polly.Brian']);
  assert.equal(withCurrent(PHONE_VOICES, ''), PHONE_VOICES);
});

test('the zones offered: the browser\'s with spaces for underscores, else a short list', () => {
  const own = zoneChoices({ supportedValuesOf: () => ['America/New_York'] });
  assert.deepEqual(own, [['', 'This computer\'s own'], ['America/New_York', 'America/New York']]);
  const none = zoneChoices({});
  assert.equal(none.length, 11);
  assert.deepEqual(none.at(-1), ['UTC', 'UTC']);
  assert.equal(zoneChoices({ supportedValuesOf: () => { throw new Error('no'); } }).length, 11);
});

test('office names are lower-case letters and digits only', () => {
  const cases = [['Ann Lee', 'annlee'], ['R2-D2!', 'r2d2'], ['  Zoë  ', 'zo'], ['', ''], ['ÄÖÜ', '']];
  for (const [typed, want] of cases) assert.equal(officeName(typed), want, typed);
  assert.equal(shownOfficeName({ name: 'Mary-Jane Smith', office: null }), 'maryjane');
  assert.equal(shownOfficeName({ name: 'Mary', office: 'boss' }), 'boss');
});

test('an agent\'s office row: its state, and what a save changes', () => {
  const at = (state) => ({ line: state ? { state } : null });
  const cases = [
    [{ elsewhere: true }, true, true, 'ON ANOTHER COMPUTER'],
    [at('online'), true, true, 'ON THE LINE'],
    [at('answering'), true, true, 'ANSWERING'],
    [at('unreachable'), true, true, 'NOT REACHABLE'],
    [at('refused'), true, true, 'REFUSED'],
    [at(null), true, true, 'CONNECTING'],
    [at('online'), true, false, 'OFFICE OFF'],
    [at('online'), false, true, 'OFF'],
  ];
  for (const [agent, ticked, on, want] of cases) assert.equal(officeState(agent, ticked, on), want, JSON.stringify([agent, ticked, on]));
  assert.equal(officeChange({ office: null }, true, 'Ann B.'), 'annb');
  assert.equal(officeChange({ office: 'annb' }, true, 'Ann B'), undefined);
  assert.equal(officeChange({ office: 'annb' }, false, 'annb'), null);
  assert.equal(officeChange({ office: 'annb' }, true, '!!'), null);
  assert.equal(officeChange({ office: null }, false, 'ann'), undefined);
});

test('the web host\'s address for the carrier says whether the carrier can reach it, and what works instead', () => {
  const direct = ['http://[2001:db8::5]:7788/api/phone/events?key=k'];
  const cannot = (where) => `The carrier cannot reach this address: your accounts are kept ${where}, which the internet cannot call.`;
  const useDirect = ' Give the carrier the direct (IPv6) address below instead.';
  const needPublic = ' The carrier needs an address it can reach from the internet, such as this computer\'s direct (IPv6) address, which shows here when it has one.';
  const cases = [
    ['https://accounts.example/account/hook.php?box=b', [], 'Works from anywhere; events wait a few seconds at most.'],
    ['http://127.0.0.1:17801/account/hook.php?box=b', [], cannot('on this computer') + needPublic],
    ['http://127.0.0.1:17801/account/hook.php?box=b', direct, cannot('on this computer') + useDirect],
    ['http://192.168.1.20:7788/account/hook.php?box=b', direct, cannot('on a computer at home') + useDirect],
    ['http://10.0.0.2:7788/account/hook.php?box=b', [], cannot('on a computer at home') + needPublic],
  ];
  for (const [host, list, want] of cases) assert.equal(eventsNote(host, list), want, `${host} ${list.length}`);
});
