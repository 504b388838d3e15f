import assert from 'node:assert/strict';
import { test } from 'node:test';

import { draftRecord, draftText, staleDrafts, messageKept, DRAFT_MAX } from '../../web/src/drafts.js';

const DAY = 24 * 3600 * 1000;
const NOW = Date.UTC(2026, 5, 1);

test('a draft is kept when it has words and fits, and reads back as typed', () => {
  const cases = [
    ['a long plan\n\n  with lines ', true],
    ['x'.repeat(DRAFT_MAX), true],
    ['x'.repeat(DRAFT_MAX + 1), false],
    ['', false],
    [' \n\t', false],
  ];
  for (const [text, kept] of cases) {
    const stored = draftRecord(text, NOW);
    assert.equal(stored !== null, kept, JSON.stringify(text.slice(0, 20)));
    if (kept) assert.equal(draftText(stored), text);
  }
  for (const broken of [null, '', 'not json', '{"at":1}', '{"text":7}', 'null']) assert.equal(draftText(broken), '', String(broken));
});

test('at page start the drafts older than 30 days go, and those that do not read', () => {
  const at = (age) => JSON.stringify({ at: NOW - age, text: 'words' });
  const entries = [
    ['fresh', at(0)],
    ['a month to the day', at(30 * DAY)],
    ['a month and a minute', at(30 * DAY + 60000)],
    ['a year', at(365 * DAY)],
    ['no time', JSON.stringify({ text: 'words' })],
    ['no text', JSON.stringify({ at: NOW })],
    ['not json', '{'],
  ];
  assert.deepEqual(staleDrafts(entries, NOW), ['a month and a minute', 'a year', 'no time', 'no text', 'not json']);
});

test('a message the node answered with a failure counts as kept only when the chat holds it', () => {
  const user = (content) => ({ role: 'user', kind: 'text', content });
  const reply = (content, kind = 'text') => ({ role: 'assistant', kind, content });
  const failure = reply('Test service did not accept the key.', 'error');
  const cases = [
    // the chat's stored messages, the text sent, the person's messages shown before it went, kept
    [[user('hello'), failure], 'hello', 0, true],
    [[user('hello'), reply('Hi.'), user('hello'), failure], 'hello', 1, true],
    // Refused before it was kept: the chat ends with an earlier exchange, or holds nothing.
    [[user('first'), reply('Hi.')], 'a long paste', 1, false],
    [[], 'a long paste', 0, false],
    ['not a list', 'hello', 0, false],
    // The same text as the message before it, refused: the node lists no more of the person's messages.
    [[user('ok'), reply('Fine.')], 'ok', 1, false],
    [[user('ok'), failure], 'ok', 1, false],
    // Summaries and tool results are no messages of the person.
    [[user('ok'), { role: 'system', kind: 'summary', content: 'ok' }, { role: 'user', kind: 'tool', content: 'ok' }], 'ok', 1, false],
    // Without the count the message is not taken as kept, so that the text goes back in the box.
    [[user('ok')], 'ok', undefined, false],
  ];
  for (const [stored, text, before, want] of cases)
    assert.equal(messageKept(stored, text, before), want, `${text} after ${before} in ${JSON.stringify(stored)}`);
});
