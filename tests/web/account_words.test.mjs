import assert from 'node:assert/strict';
import { test } from 'node:test';

import { sortDevices, deviceLine, inviteState, invitesLine, usageLines, backupToSave, groupsOfFour, mb, mib, passwordChangedText } from '../../web/src/settings/account_words.js';
import { ago, plural } from '../../web/src/text.js';

const NOW = Date.UTC(2030, 5, 1, 12);
const secsAgo = (s) => NOW / 1000 - s;

test('counting words and how long ago', () => {
  assert.equal(plural(1, 'minute'), '1 minute');
  assert.equal(plural(3, 'person', 'people'), '3 people');
  const cases = [[null, 'never'], [0, 'never'], [secsAgo(60), 'just now'], [secsAgo(119), 'just now'], [secsAgo(600), '10 minutes ago'],
    [secsAgo(3599), '60 minutes ago'], [secsAgo(3600), '1 hour ago'], [secsAgo(5 * 3600), '5 hours ago'], [secsAgo(86400), '1 day ago'], [secsAgo(10 * 86400), '10 days ago']];
  for (const [t, want] of cases) assert.equal(ago(t, NOW), want, String(t));
});

test('this device comes first, old sign-ins last, even when this device is old', () => {
  const d = (node_id, state, self = false) => ({ node_id, state, this: self });
  assert.deepEqual(sortDevices([d('a', 'old'), d('b', 'connected'), d('me', 'old', true), d('c', 'signed_out')]).map((x) => x.node_id), ['me', 'b', 'c', 'a']);
});

test('a device\'s line says its kind, its state and when its changes last arrived', () => {
  const cases = [
    [{ kind: 'computer', state: 'connected', this: true, version: '1.0.0' }, null, 'Computer · This device · v1.0.0'],
    [{ kind: 'phone', state: 'connected', online: true }, null, 'Phone · On now'],
    [{ kind: 'computer', state: 'connected', online: false, last_seen: secsAgo(7200) }, { last_ok: new Date(NOW - 300e3).toISOString(), route: 'mailbox:relay' },
      'Computer · Signed in · not answering now; it last checked in 2 hours ago · its changes last arrived here 5 minutes ago, through the web host'],
    [{ kind: 'browser', state: 'waiting', last_seen: secsAgo(60) }, { last_ok: new Date(NOW - 60e3).toISOString(), route: 'direct' },
      'Browser · Waiting for approval · it last checked in just now · its changes last arrived here just now, directly'],
    [{ kind: 'computer', state: 'connected', online: true }, { last_ok: new Date(NOW - 60e3).toISOString(), route: 'lan 10.0.0.7:7788', waiting_large: 2 },
      'Computer · On now · its changes last arrived here just now, directly · 2 items are too large to sync'],
    [{ kind: 'toaster', state: 'old', last_seen: 0 }, null, 'Device · Old sign-in (not seen since an update or reinstall) · it last checked in never'],
  ];
  for (const [dev, peer, want] of cases) assert.equal(deviceLine(dev, peer, NOW), want);
});

test('invitations, the allowance and the backup settings in words', () => {
  assert.equal(inviteState({ used: true }, NOW), 'used');
  assert.equal(inviteState({ disabled: true }, NOW), 'switched off');
  assert.equal(inviteState({ expires: secsAgo(1) }, NOW), 'expired');
  assert.equal(inviteState({ expires: secsAgo(-100) }, NOW), 'not used yet');
  assert.equal(invitesLine(1), 'You can invite 1 more person. Each code works once, for 30 days.');
  assert.equal(invitesLine(3), 'You can invite 3 more people. Each code works once, for 30 days.');
  assert.deepEqual(usageLines({ models: [{ label: 'Starter', tokens: 1000, limit: 40000 }] }), ['Starter: about 750 of 30,000 words used today']);
  assert.deepEqual(usageLines({ requests: 3, limit: 50 }), ['3 of 50 messages used today']);
  assert.deepEqual(usageLines({ requests: 0, limit: 0 }), ['no daily limit']);
  assert.equal(groupsOfFour('JBSWY3DPEHPK3PXP'), 'JBSW Y3DP EHPK 3PXP');
  assert.equal(mb(2_345_678), '2.3');
  assert.equal(mib(1 << 30), '1024');
});

test('the backup settings are checked before they are saved', () => {
  const base = { enabled: true, folder: '/b', every_minutes: 60, keep: '7', everything: true, parts: [] };
  assert.deepEqual(backupToSave({ ...base, folder: '' }), { error: 'Choose a folder first.' });
  assert.deepEqual(backupToSave({ ...base, everything: false }), { error: 'Tick at least one part, or Everything.' });
  assert.deepEqual(backupToSave(base).settings, { enabled: true, folder: '/b', every_minutes: 60, keep: 7, include: [] });
  assert.equal(backupToSave({ ...base, keep: '' }).settings.keep, 5);
  assert.equal(backupToSave({ ...base, keep: '500' }).settings.keep, 100);
  assert.deepEqual(backupToSave({ ...base, everything: false, parts: ['chats'] }).settings.include, ['chats']);
  // Switched off, no folder is needed.
  assert.equal(backupToSave({ ...base, enabled: false, folder: '' }).settings.enabled, false);
});

test('after a password change the page says that older backups need the old password', () => {
  const older = 'Your password is changed. Backups made before now open only with your old password.';
  const fresh = `${older} A new backup with the new password is being made now.`;
  const cases = [[null, older], [{ enabled: false, folder: '/b' }, older], [{ enabled: true, folder: '  ' }, older],
    [{ enabled: true, folder: null }, older], [{ enabled: true, folder: '~/Backups' }, fresh]];
  for (const [settings, want] of cases) assert.equal(passwordChangedText(settings), want, JSON.stringify(settings));
});
