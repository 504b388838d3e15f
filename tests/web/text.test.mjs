import assert from 'node:assert/strict';
import { test } from 'node:test';
import { esc, sentence, friendly, friendlyAbout, noticeMillis, firstSentence, newId, plural, gbs, repeatsVisible, NOT_ANSWERING } from '../../web/src/text.js';

test('esc replaces the five characters and reads null as empty', () => {
  assert.equal(esc(`<a href="x">Tom & 'Jo'</a>`), '&lt;a href=&quot;x&quot;&gt;Tom &amp; &#39;Jo&#39;&lt;/a&gt;');
  assert.equal(esc(null), '');
  assert.equal(esc(undefined), '');
});

test('sentence capitalises and closes only what is open', () => {
  const cases = [['', 'No reason was given.'], ['   ', 'No reason was given.'], ['it broke', 'It broke.'],
    ['wow!', 'Wow!'], ['done.', 'Done.'], ['why?', 'Why?'], ['see (below)', 'See (below)'],
    ['wait…', 'Wait…'], ['he said "no"', 'He said "no"'], ['note:', 'Note:'], ['it’s ‘fine’', 'It’s ‘fine’']];
  for (const [input, want] of cases) assert.equal(sentence(input), want, input);
});

test('a computer\'s name at the start of a sentence stays as its owner wrote it', () => {
  const names = ['second-box', 'Desk'];
  const cases = [
    ['second-box is not connected to the account right now', 'second-box is not connected to the account right now.'],
    ['second-boxes are off', 'Second-boxes are off.'],
    ['desk is asleep', 'Desk is asleep.'],
    ['it is off', 'It is off.'],
  ];
  for (const [input, want] of cases) assert.equal(sentence(input, names), want, input);
  assert.equal(friendly('error: second-box refused this device\'s key', undefined, names), 'second-box refused this device\'s key.');
  assert.equal(friendly('second-box is not linked yet; see Settings › Your devices', undefined, names),
    'second-box is not linked yet; see Settings › Your devices.', 'a sentence the app wrote for the person');
  assert.equal(friendly('second-box is off'), 'Second-box is off.', 'without the names the first letter is raised');
});

test('friendly turns raw failures into what a person can act on', () => {
  const cases = [
    ['Failed to fetch', undefined, NOT_ANSWERING],
    ['NetworkError when attempting to fetch resource.', undefined, NOT_ANSWERING],
    ['{"error":"connection refused"}', 'account', 'Could not reach the account service. Check this computer\'s internet connection; your devices will show again when it is back.'],
    ['{"error":"connection refused"}', undefined, 'The app could not reach the service. Check its address and this computer\'s connection.'],
    // The node's own download failures when nothing answers: no name server, nothing listening.
    ['request to https://pypi.org/pypi/uv/json failed: Could not resolve host: pypi.org', undefined, 'The app could not reach the service. Check its address and this computer\'s connection.'],
    ['request to http://127.0.0.1:9/x failed: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn\'t connect to server', undefined, 'The app could not reach the service. Check its address and this computer\'s connection.'],
    // The app's own downloads and installs: the person typed no address.
    ['request to https://pypi.org/pypi/uv/json failed: Could not resolve host: pypi.org', 'download', 'The app could not download it. Check this computer\'s internet connection.'],
    ['request to http://127.0.0.1:9/x failed: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn\'t connect to server', 'download', 'The app could not download it. Check this computer\'s internet connection.'],
    ['HTTP 401 Unauthorized', undefined, 'The key or sign-in was refused. Check it and try again.'],
    ['Invalid API key provided', undefined, 'The key or sign-in was refused. Check it and try again.'],
    ['429 too many', undefined, 'The service asks for fewer requests for now. Try again in a minute.'],
    ['Your allowance is used up for today', undefined, 'Your allowance is used up for today'],
    // The advice about /v1 is for a model service's address only.
    ['GET /v1/models: 404 Not Found', 'model', 'Nothing answers at that address. Check it; most cloud services need /v1 at the end.'],
    ['Could not connect to Weather: HTTP 404 Not Found', undefined, 'Nothing answers at that address. Check it.'],
    // The app's own download is gone from where the app fetches it: the person typed no address.
    ['GET https://example.org/models/tiny.gguf: 404 Not Found', 'download', 'The file is no longer where the app downloads it from. Try again later.'],
    ['{"error":"HTTP 404"}', 'download', 'The file is no longer where the app downloads it from. Try again later.'],
    ['model 4040 missing', undefined, 'Model 4040 missing.'],
    ['{"error":{"message":"insufficient_quota"}}', undefined, 'The service says the account is out of credit.'],
    ['no agent set', undefined, 'Choose an agent first.'],
    ['error: the `disk` is {full} (not-installed:media)', undefined, 'The disk is full.'],
    ['io error: node.part vanished', undefined, 'The download vanished.'],
    ['HTTP 500: {"error":"the disk is full"} (retry)', undefined, 'The disk is full.'],
    ['{"message":"slow down"}', undefined, 'Slow down.'],
    // The node's own sentence names the service and where to fix it: it is shown as it is.
    ['{"error":"Groq did not accept the key (401 Unauthorized: Invalid API key). Check the key in Settings › Your models › Groq."}', undefined,
      'Groq did not accept the key (401 Unauthorized: Invalid API key). Check the key in Settings › Your models › Groq.'],
    ['Test service failed on its side (500 Internal Server Error: Internal server error). Try again in a moment; if it keeps failing, check the service in Settings › Your models › Test service or pick another model.', undefined,
      'Test service failed on its side (500 Internal Server Error: Internal server error). Try again in a moment; if it keeps failing, check the service in Settings › Your models › Test service or pick another model.'],
  ];
  for (const [raw, place, want] of cases) assert.equal(friendly(raw, place), want, raw);
  assert.equal(friendly('x'.repeat(400)).length, 301);
});

test('only the browser\'s own words for a request that reached nothing read as the app not answering', () => {
  const attached = '"notes.bin" could not be attached. The file is larger than 50 MB, the most a chat takes.';
  const cases = [
    ['Load failed', NOT_ANSWERING],
    ['TypeError: Load failed', NOT_ANSWERING],
    ['upload failed: notes.bin', 'Upload failed: notes.bin.'],
    [attached, attached],
    ['backup upload failed on part 3: {"error":"the part is too large"}', 'The part is too large.'],
    ['backup upload failed on part 3: gateway closed', 'Backup upload failed on part 3: gateway closed.'],
    ['the download failed', 'The download failed.'],
  ];
  for (const [raw, want] of cases) assert.equal(friendly(raw), want, raw);
});

test('notices stay by their length, within their ceilings', () => {
  assert.equal(noticeMillis('x'.repeat(100), false), 11500);
  assert.equal(noticeMillis('x'.repeat(300), false), 14000);
  assert.equal(noticeMillis('x'.repeat(300), true), 24000);
  assert.equal(noticeMillis('x'.repeat(10), true), 12450);
});

test('a failed step shows its first sentence, cut at 110 characters', () => {
  assert.equal(firstSentence('Error: the file is gone. Try another.\nmore'), 'the file is gone.');
  assert.equal(firstSentence('error: no such file (not-installed:engine)'), 'no such file');
  assert.equal(firstSentence('version 1.2 is old'), 'version 1.2 is old');
  const long = firstSentence('a'.repeat(200));
  assert.equal(long.length, 108);
  assert.ok(long.endsWith('…'));
});

test('ids from names keep the name and add four random characters', () => {
  assert.equal(newId('Ça va, Zoë!', () => 0), 'ca-va-zoe-0000');
  assert.equal(newId('', () => 0.999), 'item-zzzz');
  assert.match(newId('A very long name that goes on and on'), /^a-very-long-name-that-go-[0-9a-z]{4}$/);
});

test('counts and sizes', () => {
  assert.equal(plural(1, 'chat'), '1 chat');
  assert.equal(plural(3, 'chat'), '3 chats');
  assert.equal(plural(2, 'child', 'children'), '2 children');
  assert.deepEqual([0.08, 1.5, 32.8].map(gbs), ['0.08 GB', '1.5 GB', '32.8 GB']);
});

test('a hover label that only repeats what the element shows is dropped', () => {
  const cases = [['Rename', 'Rename', true], ['Delete chat', 'Delete', true], ['New chats', 'New chat', true],
    ['Open Wren in a window of its own', 'Wren', false], ['Send the message', 'Send', true], ['Close this notice', '×', false],
    ['', 'x', true], ['Attach files', '', false]];
  for (const [title, visible, drop] of cases) assert.equal(repeatsVisible(title, visible), drop, `${title} / ${visible}`);
});

test('folders in words: the name and where it is, never a raw path in code type', async () => {
  const { folderParts, folderText, folderWords } = await import('../../web/src/text.js');
  const cases = [
    ['/home/a/Work/Notes', { name: 'Notes', where: 'Work in your home folder' }],
    ['/home/a/Work/Deep/Notes/', { name: 'Notes', where: 'Work › Deep in your home folder' }],
    ['/home/a/Docs', { name: 'Docs', where: 'your home folder' }],
    ['/home/a', { name: 'Your home folder', where: '' }],
    ['/srv/data', { name: 'data', where: '/srv' }],
    ['/', { name: '/', where: '' }],
    ['C:\\Users\\a\\Notes', { name: 'Notes', where: 'C:\\Users\\a' }],
  ];
  for (const [path, want] of cases) assert.deepEqual(folderParts(path, '/home/a'), want, path);
  // Before a folder list told the home folder, paths are placed by their parent.
  assert.deepEqual(folderParts('/home/a/Docs', ''), { name: 'Docs', where: '/home/a' });
  assert.equal(folderText('/home/a/Docs', '/home/a'), 'Docs (in your home folder)');
  assert.equal(folderText('/home/a', '/home/a'), 'Your home folder');
  assert.equal(folderWords('/x/<b>', ''), '<span class="folder-words" title="/x/&lt;b&gt;"><strong>&lt;b&gt;</strong> <small>in /x</small></span>');
});

test('bytes to base64 and hex and back', async () => {
  const { b64, fromB64, hex, fromHex } = await import('../../web/src/text.js');
  const bytes = new Uint8Array(70000).map((_, i) => (i * 7) % 256);
  assert.deepEqual(fromB64(b64(bytes)), bytes);
  assert.equal(b64(new Uint8Array([104, 105])), 'aGk=');
  assert.equal(hex(new Uint8Array([0, 15, 255])), '000fff');
  assert.deepEqual(fromHex('000FFF'), new Uint8Array([0, 15, 255]));
  assert.throws(() => fromHex('abc'));
  assert.throws(() => fromHex('zz'));
});

test('a failure about a file the person named is worded from the node\'s reason alone', () => {
  const TOO_BIG = 'The file is larger than 50 MB, the most a chat takes.';
  const cases = [
    // name, the node's reason, what the notice says after the name
    ['credit-report.pdf', TOO_BIG, TOO_BIG],
    ['key 401.txt', TOO_BIG, TOO_BIG],
    ['404 page.png', TOO_BIG, TOO_BIG],
    // The reason itself names the file: the rules still see only the rest of it.
    ['/home/ann/credit-report.pdf', '/home/ann/credit-report.pdf was not found.', '/home/ann/credit-report.pdf was not found.'],
    ['billing 401.pdf', 'billing 401.pdf is larger than 50 MB, the most a chat takes.', 'billing 401.pdf is larger than 50 MB, the most a chat takes.'],
    ['notes.txt', 'cannot read /srv/notes.txt: Permission denied', 'Cannot read /srv/notes.txt: Permission denied.'],
    // The reason's own words still get their rules.
    ['credit.pdf', '{"error":"connection refused"}', 'The app could not reach the service. Check its address and this computer\'s connection.'],
    ['plan.txt', 'HTTP 401 Unauthorized', 'The key or sign-in was refused. Check it and try again.'],
    // A dropped file: its path and its name, each where the node's reason has it.
    [['/home/ann/credit/key 401.pdf', 'key 401.pdf'], 'key 401.pdf is larger than 50 MB, the most a chat takes.', 'key 401.pdf is larger than 50 MB, the most a chat takes.'],
    [['/home/ann/credit/key 401.pdf', 'key 401.pdf'], '/home/ann/credit/key 401.pdf was not found.', '/home/ann/credit/key 401.pdf was not found.'],
  ];
  for (const [name, reason, want] of cases) assert.equal(friendlyAbout(reason, name), want, String(name));
  assert.equal(friendlyAbout(new Error(TOO_BIG), 'credit.pdf'), TOO_BIG, 'an Error as the reason');
});
