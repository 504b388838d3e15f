import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  versionWords, freeWords, partAge, staleWords, staleNote, staleNoteDue, STALE_NOTE_EVERY, removalOf, compactValue, compactSaved, folderOwner,
} from '../../web/src/settings/node_words.js';

test('versions read as words', () => {
  const cases = [
    ['', 'Installed.'],
    ['b11669 vulkan', 'Build 11669, which uses the graphics card when there is one.'],
    ['b42 cuda', 'Build 42, which uses the NVIDIA card.'],
    ['b7 cpu', 'Build 7, which uses the processor.'],
    ['b7', 'Build 7.'],
    ['torch 2.5.1+cu124', 'PyTorch 2.5.1 with NVIDIA support. It uses the NVIDIA card.'],
    ['torch 2.4.0+cpu cpu', 'PyTorch 2.4.0. It runs on the processor here.'],
    ['torch 2.3.0 gpu', 'PyTorch 2.3.0 with NVIDIA support.'],
    ['torch 2.3.0+rocm6.1', 'PyTorch 2.3.0.'],
    ['v1.2', 'Version 1.2.'],
    ['0.5.1', 'Version 0.5.1.'],
    ['from the system', 'From the system.'],
  ];
  for (const [v, words] of cases) assert.equal(versionWords(v), words, v);
});

test('free space is marked only below what the app likes to keep free', () => {
  assert.deepEqual(freeWords(20e9, 10e9), { text: '20.0 GB', low: false });
  assert.deepEqual(freeWords(5e9, 10e9), { text: '5.0 GB · under the 10 GB the app likes to keep free', low: true });
  assert.deepEqual(freeWords(undefined, 10e9), { text: 'not known on this system', low: false });
});

test('a part-download shows its age from 7 days on; the notes count the parts', () => {
  assert.equal(partAge({ partial: true, age_days: 6.9 }), '');
  assert.equal(partAge({ partial: true, age_days: 7 }), ' · untouched for 7 days');
  assert.equal(partAge({ partial: false, age_days: 30 }), '');
  assert.equal(staleWords(0), '');
  assert.equal(staleWords(1), 'One part-download has sat untouched for a week or more. Resume it from the models pages, or discard it below.');
  assert.equal(staleWords(3), '3 part-downloads have sat untouched for a week or more. Resume them from the models pages, or discard them below.');
  assert.equal(staleNote(1), 'A part-download has sat untouched for a week. Settings › Storage shows it.');
  assert.equal(staleNote(2), '2 part-downloads have sat untouched for a week. Settings › Storage shows them.');
});

test('the start-up note shows at most once a week', () => {
  const now = 10 * STALE_NOTE_EVERY;
  for (const [last, due] of [[null, true], ['', true], [now - STALE_NOTE_EVERY + 1, false], [now - STALE_NOTE_EVERY, true], [now + 1000, true]]) {
    assert.equal(staleNoteDue(last, now), due, String(last));
  }
});

test('each removal kind asks its question and calls its route', () => {
  const cases = [
    [{ name: 'Qwen 7B', remove: { kind: 'text-model', file: 'q.gguf' } }, ['Remove', 'Remove Qwen 7B from this computer? It can be downloaded again.', '/api/local/models/delete', { file: 'q.gguf' }]],
    [{ name: 'Qwen 7B', partial: true, remove: { kind: 'text-part', file: 'q.gguf' } }, ['Discard', 'Discard what arrived of Qwen 7B?', '/api/local/models/discard', { file: 'q.gguf' }]],
    [{ name: 'Flux', partial: true, remove: { kind: 'media-model', repo: 'a/flux' } }, ['Discard', 'Remove Flux from this computer? It can be downloaded again.', '/api/media/remove', { repo: 'a/flux' }]],
    [{ name: 'Scratch files', remove: { kind: 'clear', dir: 'tmp' } }, ['Clear', 'Clear scratch files? They are made again when needed.', '/api/storage/clear', { dir: 'tmp' }]],
    [{ name: 'Node.js (part)', remove: { kind: 'runtime-leftover', name: 'node.part' } }, ['Discard', 'Discard what arrived of Node.js (part)?', '/api/storage/clear', { leftover: 'node.part' }]],
  ];
  for (const [line, [button, question, path, body]] of cases) assert.deepEqual(removalOf(line), { button, question, path, body }, line.remove.kind);
  assert.equal(removalOf({ name: 'Logs' }), null);
  assert.equal(removalOf({ name: 'x', remove: { kind: 'format-disk' } }), null);
});

test('"Summarise at" is limited to 0..95, and 0 turns it off', () => {
  for (const [typed, n] of [['97', 95], ['', 0], ['abc', 0], ['-5', 0], ['42.6', 43], [' 80 ', 80]]) assert.equal(compactValue(typed), n, typed);
  assert.equal(compactSaved(95), 'Chats are summarised at 95% full.');
  assert.equal(compactSaved(0), 'Chats are never summarised.');
});

test('"Your folder" is named after the account, with only an apostrophe after a final s', () => {
  assert.equal(folderOwner({ name: 'Ann' }), 'Ann\'s folder');
  assert.equal(folderOwner({ name: 'James' }), 'James\' folder');
  assert.equal(folderOwner({ email: 'ann@example.org' }), 'ann@example.org\'s folder');
  assert.equal(folderOwner({}), 'Your folder');
});
