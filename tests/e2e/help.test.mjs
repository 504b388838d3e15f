// Help inside the program, in Debian's Chromium against the real program and the fake account
// service: a help note spoken into a fake microphone (a WAV the test writes) with a picture of the
// screen, the manual, the legal pages and About.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { PROGRAM, startProgram, until } from './program.mjs';
import { launch, openPage, look, noticeSaying, openSettingsAt, toneWav } from './page_kit.mjs';

let browser;
let program;
const wav = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'cvn-mic-')), 'tone.wav');
before(async () => {
  toneWav(wav, 4);
  browser = await launch({ wav });
  program = await startProgram({ program: PROGRAM, signedIn: true });
});
after(async () => {
  await browser?.close();
  await program?.stop();
});

const url = () => `http://127.0.0.1:${program.port}/`;

// The bytes of a data address.
const dataBytes = (address, type) => {
  assert.ok(address.startsWith(`data:${type};base64,`), address.slice(0, 40));
  return Buffer.from(address.slice(address.indexOf(',') + 1), 'base64');
};

test('a help note spoken and typed goes with a picture of the screen as it was', async (t) => {
  const page = await openPage(t, browser, url());
  await page.waitForSelector('.agent-card');
  assert.equal(await page.locator('#help-fab').getAttribute('aria-label'), 'Help and feedback');
  await page.click('#help-fab');
  await page.waitForSelector('#dlg-info[open] .help-rec-btn');
  assert.equal(await page.locator('#dlg-info .help-rec-btn').textContent(), 'Press to talk');
  await page.waitForSelector('#dlg-info .help-pic-img', { timeout: 15000 });
  await look(page, 'help-window', '#dlg-info');

  // Pressed too briefly: nothing is kept.
  await page.click('#dlg-info .help-rec-btn');
  await page.waitForSelector('#dlg-info .help-rec-btn.rec');
  await page.click('#dlg-info .help-rec-btn');
  await until(async () => (await page.locator('#dlg-info .help-state').textContent()).startsWith('That was too short.'), 15000, 'the too-short line');

  await page.click('#dlg-info .help-rec-btn');
  await until(async () => /^Recording… 0:0[2-9]$/.test(await page.locator('#dlg-info .help-state').textContent()), 10000, 'two seconds recorded');
  await page.click('#dlg-info .help-rec-btn');
  await page.waitForSelector('#dlg-info .help-take:not([hidden])');
  assert.match(await page.locator('#dlg-info .help-take-words').textContent(), /^Recorded [23] seconds\. Listen to it if you like, then press Send\.$/);
  await page.fill('#dlg-info textarea', '  The send button hides on my phone.  ');
  await page.click('#dlg-info .dlg-actions .btn.primary');
  await noticeSaying(page, /^Thank you\. Your note is on its way, and the answer comes to your account's email\.$/, 20000);
  const note = (await program.fakes.calls('support')).at(-1);
  assert.equal(note.text, 'The send button hides on my phone.');
  assert.equal(note.page, 'the home screen');
  const audio = dataBytes(note.audio, 'audio/wav');
  assert.equal(audio.toString('latin1', 0, 4), 'RIFF');
  assert.equal(audio.readUInt16LE(22), 1);
  assert.equal(audio.readUInt32LE(24), 16000);
  assert.equal(audio.readUInt16LE(34), 16);
  let peak = 0;
  for (let i = 44; i + 1 < audio.length; i += 2) peak = Math.max(peak, Math.abs(audio.readInt16LE(i)));
  assert.ok(peak > 1000, `the tone came through (peak ${peak})`);
  const picture = dataBytes(note.picture, 'image/jpeg');
  assert.equal(picture[0], 0xff);
  assert.equal(picture[1], 0xd8);
});

test('from a settings page the note says where it was; without the picture box ticked it goes alone', async (t) => {
  const page = await openPage(t, browser, url());
  await page.waitForSelector('.agent-card');
  await openSettingsAt(page, 'folders');
  await page.click('#help-in-settings');
  await page.waitForSelector('#dlg-info [name=send_picture]', { timeout: 15000 });
  await page.uncheck('#dlg-info [name=send_picture]');
  await page.click('#dlg-info .dlg-actions .btn.primary');
  await noticeSaying(page, /^Record or type what is wrong first\.$/);
  await page.fill('#dlg-info textarea', 'Where are my folders?');
  await page.click('#dlg-info .dlg-actions .btn.primary');
  await noticeSaying(page, /^Thank you\./, 20000);
  const note = (await program.fakes.calls('support')).at(-1);
  const { text, audio, picture, page: where } = note;
  assert.deepEqual({ text, audio, picture, where }, { text: 'Where are my folders?', audio: '', picture: '', where: 'Settings › Folders' });
});

test('the manual, the legal pages from their addresses and from one another, and About', async (t) => {
  const page = await openPage(t, browser, url());
  await page.waitForSelector('.agent-card');
  await openSettingsAt(page, 'manual');
  const toc = await page.locator('.manual-toc a').allTextContents();
  assert.equal(toc[0], 'What Corvane is');
  assert.ok(toc.includes('When something does not work'));
  assert.equal(await page.locator('.manual h1').textContent(), 'Corvane — User Manual');
  await look(page, 'settings-manual', '#dlg-settings');
  await page.click('#settings-close');

  await page.evaluate(() => { window.location.hash = '#terms'; });
  await page.waitForSelector('#dlg-page[open] article.legal');
  assert.equal(await page.locator('#dlg-page .dlg-title').textContent(), 'Terms of Use');
  assert.equal(await page.locator('#dlg-page article.legal').getAttribute('data-version'), '2026-11-15-2');
  await look(page, 'legal-terms', '#dlg-page');
  await page.click('#dlg-page [data-page=privacy]');
  await until(async () => (await page.locator('#dlg-page .dlg-title').textContent()) === 'Privacy Policy', 5000, 'the privacy policy');
  await page.waitForSelector('#dlg-page article.legal h3');
  await page.click('#dlg-page [data-r=close]');

  await page.click('#btn-about');
  await page.waitForSelector('#dlg-about[open] .about-tagline');
  assert.match(await page.locator('#dlg-about .about-version').textContent(), /^v\d/);
  assert.match(await page.locator('#dlg-about .about-update').textContent(), /^You have the latest version \(.+\)\.$/);
  await look(page, 'about', '#dlg-about');
});

test('an update check that fails is said in About, not taken for the latest version', async (t) => {
  // The node cannot read the maker's manifest (offline, or no manifest where it looks).
  const page = await openPage(t, browser, url(), {
    allow: [/\/api\/update\/check/],
    before: (p) => p.route('**/api/update/check', (r) => r.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify({ error: 'The manifest could not be read.' }) })),
  });
  await page.waitForSelector('.agent-card');
  await page.waitForFunction(() => localStorage.getItem('cvn.updatefailed') === '1', null, { timeout: 15000 });
  await page.click('#btn-about');
  await page.waitForSelector('#dlg-about[open] .about-tagline');
  assert.equal(await page.locator('#dlg-about .about-update').textContent(), 'Could not check for a newer version just now.');
  assert.equal(await page.locator('#settings-mark').isHidden(), true);
  await look(page, 'about-check-failed', '#dlg-about');
});

test('a newer version marks Settings and says so at the foot of the rail and in About, linking only to a web address', async (t) => {
  // The maker's manifest names a newer version and a link that is no web address: the page links
  // to the download page in its place.
  await program.fakes.manifest({ version: '9.9.9', url: 'javascript:alert(1)' });
  t.after(() => program.fakes.manifest(null));
  const page = await openPage(t, browser, url());
  await page.waitForSelector('#settings-mark:not([hidden])', { timeout: 15000 });
  await openSettingsAt(page, 'about');
  assert.equal(await page.locator('#set-update .set-update-link').textContent(), 'Version 9.9.9 is ready · Download the update');
  assert.equal(await page.locator('#set-update .set-update-link').getAttribute('href'), 'https://corvane.example/download');
  assert.equal(await page.locator('.settings-page .about-update a').textContent(), 'Version 9.9.9 is ready — Download the update');
  assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('cvn.update'))).latest, '9.9.9');
  await look(page, 'settings-about-update', '#dlg-settings');
});
