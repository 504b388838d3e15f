import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { test } from 'node:test';

import {
  TERMS_VERSION, signInProblem, twoDigits, approvalNumberProblem, aboutTheCode, newDeviceIsNews, releaseIsNews, signedInWhen, isPrivateAddress,
  networkAddress, networkLink, webId, addressPlace, keyQuestion,
} from '../../web/src/signin_rules.js';
import { keyBits, deriveKey, openSealed, saltFor } from '../../web/src/keys.js';

test('a sign-in is checked, in order, before it is sent', () => {
  const cases = [
    [{ email: ' ', password: 'x' }, 'Type your email address first.'],
    [{ email: 'a@b.c', password: '' }, 'Type your password first.'],
    [{ email: 'a@b.c', password: 'short', creating: true, terms: true }, 'The password needs at least 8 characters.'],
    [{ email: 'a@b.c', password: 'long enough', creating: true, terms: false }, 'Please read and accept the Terms to create an account.'],
    [{ email: 'a@b.c', password: 'short' }, ''],
    [{ email: 'a@b.c', password: 'long enough', creating: true, terms: true }, ''],
  ];
  for (const [input, want] of cases) assert.equal(signInProblem(input), want, JSON.stringify(input));
  assert.equal(TERMS_VERSION, '2026-11-15-2');
  assert.ok(aboutTheCode('That CODE is wrong') && !aboutTheCode('wrong password'));
});

test('the approval number shows as two digits', () => {
  assert.equal(twoDigits(7), '07');
  assert.equal(twoDigits(42), '42');
  assert.equal(twoDigits(undefined), '--');
  // The number typed to approve a sign-in is checked before it is sent: never an empty one as 0.
  for (const [typed, problem] of [['', 'Type the number that screen shows first.'], ['  ', 'Type the number that screen shows first.'],
    ['4x', 'The number is the two digits that screen shows.'], ['123', 'The number is the two digits that screen shows.'],
    ['-1', 'The number is the two digits that screen shows.'], ['07', ''], [' 42 ', ''], ['7', '']]) {
    assert.equal(approvalNumberProblem(typed), problem, JSON.stringify(typed));
  }
});

test('which new-device events are news: fresh, after this sign-in, not approved here', () => {
  const now = Date.UTC(2030, 0, 10);
  const ctx = { signedInAt: now - 3600e3, now, myNodeId: 'me' };
  const ev = (created, approvedBy = 'other') => ({ kind: 'new_device', created, data: { approved_by: approvedBy } });
  const cases = [
    [ev((now - 60e3) / 1000), true],
    [ev(undefined), true],
    [ev((now - 60e3) / 1000, 'me'), false], // approved by this very device
    [ev((now - 3 * 86400e3) / 1000), false], // three days old
    [ev((now - 2 * 3600e3) / 1000), false], // before this device signed in
    [{ kind: 'renamed', created: (now - 60e3) / 1000 }, false],
  ];
  for (const [e, want] of cases) assert.equal(newDeviceIsNews(e, ctx), want, JSON.stringify(e));
  assert.equal(releaseIsNews('1.2.0', '1.1.0', ''), true);
  assert.equal(releaseIsNews('1.2.0', '1.2.0', ''), false);
  assert.equal(releaseIsNews('1.2.0', '1.1.0', '1.2.0'), false);
  assert.equal(releaseIsNews('', '1.1.0', ''), false);
});

test('when a new device signed in, in words', () => {
  const now = Date.UTC(2030, 0, 10, 12);
  assert.equal(signedInWhen(0, now), 'just now');
  assert.equal(signedInWhen((now - 90e3) / 1000, now), 'just now');
  assert.match(signedInWhen((now - 5 * 60e3) / 1000, now, 'en-GB'), /^5 minutes ago \(.+\)$/);
  assert.match(signedInWhen((now - 3 * 3600e3) / 1000, now, 'en-GB'), /^3 hours ago \(/);
  assert.match(signedInWhen((now - 86400e3) / 1000, now, 'en-GB'), /^1 day ago \(/);
});

test('an address is told as this computer\'s own, a home network\'s, or one the internet can reach', () => {
  const cases = [
    ['http://127.0.0.1:17801/account/hook.php?box=b', 'here'], ['127.0.0.2', 'here'], ['http://localhost:80/', 'here'],
    ['http://[::1]:7788/', 'here'], ['::1', 'here'],
    ['http://192.168.1.20:7788/account/', 'home'], ['10.0.0.5:7788', 'home'], ['http://172.20.1.1/', 'home'],
    ['169.254.3.4', 'home'], ['http://[fd12:3456::1]:7788/', 'home'], ['[fe80::1]:7788', 'home'],
    ['https://accounts.example/account/hook.php', ''], ['http://203.0.113.5:7788/', ''], ['http://[2001:db8::1]:7788/', ''],
    ['http://172.32.0.1/', ''], ['http://127.0.0.1.example/', ''], ['http://localhost.example/', ''],
  ];
  for (const [a, want] of cases) assert.equal(addressPlace(a), want, a);
});

test('the question for a key blames "Require a key" only on this computer\'s own browser', () => {
  const own = { title: 'This computer asks for a key', text: '"Require a key" is on, so the app asks every browser for an access key, this computer\'s own included. Paste one of its keys. The app\'s own window needs none; a new key is made there in Settings › Advanced › Connection details.' };
  const other = { title: 'The app asks for a key', text: 'The app runs on another computer, and it asks every other device for an access key. Paste one of its keys; a new key is made on that computer in Settings › Advanced › Connection details.' };
  for (const [host, want] of [['127.0.0.1:7788', own], ['localhost:7788', own], ['[::1]:7788', own],
    ['192.0.2.2:17801', other], ['192.168.1.20:7788', other], ['[2001:db8::5]:7788', other], ['desk.example', other]]) assert.deepEqual(keyQuestion(host), want, host);
});

test('the chooser opens a computer at a private address, with its key in the fragment', () => {
  for (const [a, want] of [['10.1.2.3:7788', true], ['192.168.0.5', true], ['172.16.0.1:80', true], ['172.31.9.9', true],
    ['172.32.0.1', false], ['8.8.8.8:7788', false], ['[fe80::1]:7788', false], ['example.org', false]]) assert.equal(isPrivateAddress(a), want, a);
  assert.equal(networkAddress(['203.0.113.5:7788', '192.168.1.20:7788']), '192.168.1.20:7788');
  assert.equal(networkAddress(['203.0.113.5:7788']), '203.0.113.5:7788');
  assert.equal(networkAddress([]), '');
  assert.equal(networkLink('192.168.1.20:7788', 'cvn_a/b+c'), 'http://192.168.1.20:7788/#key=cvn_a%2Fb%2Bc');
  assert.equal(networkLink('https://desk.example/', 'k'), 'https://desk.example/#key=k');
  assert.equal(webId(new Uint8Array([0, 1, 2, 255, 16, 32, 64, 128, 9])), 'web-000102ff10204080');
});

test('the key made from the password is the node\'s, and opens what the node sealed', async () => {
  const bits = await keyBits('correct horse', 'acct-1', 'wrap');
  const node = crypto.pbkdf2Sync(Buffer.from('correct horse'), Buffer.from(saltFor('acct-1', 'wrap')), 600000, 32, 'sha256');
  assert.equal(saltFor('acct-1', 'wrap'), 'cvn:acct-1:wrap');
  assert.deepEqual(Buffer.from(bits), node);
  // A seal as the node writes it: base64 of the nonce, the ciphertext and its tag.
  const nonce = crypto.randomBytes(12);
  const cipher = crypto.createCipheriv('aes-256-gcm', node, nonce);
  const sealed = Buffer.concat([nonce, cipher.update('cvn_secret-key'), cipher.final(), cipher.getAuthTag()]);
  const key = await deriveKey('correct horse', 'acct-1');
  assert.equal(await openSealed(key, sealed.toString('base64')), 'cvn_secret-key');
  // The page's copy of the key cannot be read back out.
  await assert.rejects(crypto.webcrypto.subtle.exportKey('raw', key));
  const changed = Buffer.from(sealed);
  changed[20] ^= 1;
  await assert.rejects(openSealed(key, changed.toString('base64')));
  await assert.rejects(openSealed(await deriveKey('wrong horse', 'acct-1'), sealed.toString('base64')));
});
