import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  SETTINGS_TITLES, SETTINGS_WORDS, pageTitle, findPages, historyAfterOpen, historyStep, fieldCounts, slowDrawLine,
} from '../../web/src/settings/pages.js';

test('every section has finder words but the two under Advanced; About is titled Settings', () => {
  const missing = SETTINGS_TITLES.filter((s) => !SETTINGS_WORDS[s.id]).map((s) => s.id);
  assert.deepEqual(missing, ['access', 'engines']);
  assert.equal(pageTitle('about'), 'Settings');
  assert.equal(pageTitle('local'), 'Local models');
  assert.equal(pageTitle('nope'), 'Settings');
});

test('the finder matches titles and words, keeps rail order, leaves out what is not shown', () => {
  const ids = (text, opts) => findPages(text, opts).map((s) => s.id);
  assert.deepEqual(ids('  '), []);
  assert.deepEqual(ids('OpenAI'), ['models']);
  assert.deepEqual(ids('download'), ['local', 'media']);
  assert.deepEqual(ids('download', { shown: (id) => id !== 'media' }), ['local']);
  assert.deepEqual(ids('connection'), ['advanced', 'access']);
  assert.deepEqual(ids('connection', { phone: true }), []);
  assert.equal(ids('e').length, 8);
});

test('history: openings cut the forward part, steps only move', () => {
  let h = { list: [], at: -1, moving: false };
  for (const p of ['models', 'local', 'models']) h = historyAfterOpen(h, p);
  assert.deepEqual(h, { list: ['models', 'local', 'models'], at: 2, moving: false });
  assert.equal(historyAfterOpen(h, 'models'), h, 'the page at the position is not added again');
  const back = historyStep(h, -1);
  assert.equal(back.page, 'local');
  h = historyAfterOpen(back.hist, back.page);
  assert.deepEqual(h, { list: ['models', 'local', 'models'], at: 1, moving: false });
  h = historyAfterOpen(h, 'about');
  assert.deepEqual(h.list, ['models', 'local', 'about']);
  assert.equal(historyStep(h, 1), null);
  assert.equal(historyStep({ list: ['a'], at: 0 }, -1), null);
});

test('which fields count as unsaved typing', () => {
  const cases = [
    [{ tag: 'TEXTAREA' }, true], [{ tag: 'INPUT', type: '' }, true], [{ tag: 'INPUT', type: 'URL' }, true],
    [{ tag: 'INPUT', type: 'password' }, true], [{ tag: 'INPUT', type: 'search' }, false], [{ tag: 'INPUT', type: 'checkbox' }, false],
    [{ tag: 'INPUT', type: 'hidden' }, false], [{ tag: 'INPUT', type: 'text', disabled: true }, false],
    [{ tag: 'TEXTAREA', readOnly: true }, false], [{ tag: 'INPUT', type: 'text', autosave: true }, false], [{ tag: 'SELECT' }, false],
  ];
  for (const [field, counts] of cases) assert.equal(fieldCounts(field), counts, JSON.stringify(field));
});

test('a settings page slow to show makes one log line, past 2.5 s', () => {
  const cases = [
    ['local', 2500, null],
    ['local', 2549, 'Settings › Local models took 2.5 s to show'],
    ['models', 12345, 'Settings › Your models took 12.3 s to show'],
    ['access', 3000, 'Settings › Connection details took 3.0 s to show'],
    ['nowhere', 4000, 'Settings › nowhere took 4.0 s to show'],
    ['local', NaN, null],
  ];
  for (const [id, ms, line] of cases) assert.equal(slowDrawLine(id, ms), line, `${id} ${ms}`);
});
