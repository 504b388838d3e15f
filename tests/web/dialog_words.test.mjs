import assert from 'node:assert/strict';
import { test } from 'node:test';

import { deleteAgentSummary, trashTree, trashLine } from '../../web/src/dialog_words.js';
import { updateLines, screensLine, checkDue, safeHref, versionNews } from '../../web/src/update_words.js';
import { toolPlain, inputText } from '../../web/src/words.js';

const names = (s) => ({ leo: 'Leo', ada: 'Ada' }[s] || s);

test('the delete window says exactly what happens', () => {
  const cases = [
    [{}, 'Wren will be deleted.'],
    [{ projects: [{ to: 'delete', chats: 2 }], chats: [{ to: 'delete' }] }, 'Wren will be deleted and 1 project and 3 chats.'],
    [{ projects: [{ to: 'leo', chats: 3 }] }, 'Wren will be deleted; 1 project and 3 chats move to Leo.'],
    [{ chats: [{ to: 'leo' }] }, 'Wren will be deleted; 1 chat moves to Leo.'],
    [{ projects: [{ to: 'leo', chats: 0 }] }, 'Wren will be deleted; 1 project moves to Leo.'],
    [{ chats: [{ to: 'leo' }, { to: 'ada' }, { to: 'delete' }], memoryTo: 'ada' }, 'Wren will be deleted and 1 chat; 1 chat moves to Leo; 1 chat moves to Ada; its memory goes to Ada.'],
  ];
  for (const [choices, want] of cases) assert.equal(deleteAgentSummary('Wren', choices, names), want);
});

test('Recently deleted lists an agent\'s own items under it, and each line in words', () => {
  const items = [
    { id: 'c1', kind: 'chat', name: 'Old chat', agent: 'leo' },
    { id: 'a1', kind: 'agent', name: 'Wren', agent: 'wren' },
    { id: 'p1', kind: 'project', name: 'Garden', agent: 'wren' },
    { id: 'c2', kind: 'chat', name: 'Plans', agent: 'wren' },
  ];
  assert.deepEqual(trashTree(items).map((t) => [t.item.id, t.under.map((u) => u.id)]), [['c1', []], ['a1', ['p1', 'c2']]]);
  const now = Date.UTC(2030, 0, 31);
  const day = 86400000;
  assert.equal(trashLine({ kind: 'chat', name: 'Plans', deleted_at: now - 1000, days_left: 30, summary: 'The chat "Plans" was deleted.' }, now), 'Chat · deleted today · 30 days left');
  assert.equal(trashLine({ kind: 'agent', name: 'Wren', deleted_at: now - day, days_left: 29, summary: 'Deleted with its folder.' }, now, 2),
    'Agent · deleted yesterday · 29 days left · Deleted with its folder · with 2 items deleted earlier, below');
  assert.equal(trashLine({ kind: 'thing', name: 'X', deleted_at: now - 5 * day, days_left: 1 }, now), 'Item · deleted 5 days ago · 1 day left');
});

test('the update lines link only to web addresses', () => {
  const node = { version: '1.0.0' };
  assert.deepEqual(updateLines(null, node, 'https://dl.example'), { show: false, about: 'You have the latest version (1.0.0).', href: '' });
  assert.equal(updateLines({ latest: '1.0.0' }, node, 'https://dl.example').show, false);
  // No newer version known: About says so, or that the last check failed; a known one stays shown.
  const quiet = [
    [null, false, 'You have the latest version (1.0.0).'],
    [{ latest: '1.0.0' }, false, 'You have the latest version (1.0.0).'],
    [null, true, 'Could not check for a newer version just now.'],
    [{ latest: '1.0.0' }, true, 'Could not check for a newer version just now.'],
  ];
  for (const [known, failed, about] of quiet) assert.deepEqual(updateLines(known, node, 'https://dl.example', failed), { show: false, about, href: '' }, about);
  const knownStill = updateLines({ latest: '1.1.0', file: 'https://dl.example/c-1.1.0.deb' }, node, 'https://dl.example', true);
  assert.deepEqual([knownStill.show, knownStill.about], [true, 'Version 1.1.0 is ready — Download the update']);
  const fresh = updateLines({ latest: '1.1.0', file: 'https://dl.example/c-1.1.0.deb' }, node, 'https://dl.example');
  assert.equal(fresh.rail, 'Version 1.1.0 is ready · Download the update');
  assert.equal(fresh.about, 'Version 1.1.0 is ready — Download the update');
  assert.equal(fresh.href, 'https://dl.example/c-1.1.0.deb');
  for (const file of ['javascript:alert(1)', 'file:///etc/passwd', 'data:text/html,x', '']) {
    assert.equal(updateLines({ latest: '1.1.0', file, url: 'ftp://x' }, node, 'https://dl.example').href, 'https://dl.example', file);
  }
  assert.equal(updateLines({ latest: '1.1.0', file: 'x', url: 'http://dl.example/page' }, node, 'https://d').href, 'http://dl.example/page');
  const store = updateLines({ latest: '1.1.0', file: 'https://dl.example/a.deb' }, { ...node, store: 'play' }, 'https://d');
  assert.equal(store.rail, 'Version 1.1.0 is ready · Update in Google Play');
  assert.match(store.href, /^https:\/\/play\.google\.com\//);
  assert.deepEqual(updateLines({ latest: '1.1.0' }, { ...node, os: 'ios' }, 'https://d'), { show: false, about: '', href: '' });
  assert.equal(safeHref('HTTPS://A.example/x', 'f'), 'https://a.example/x');
});

test('the new screens line, and when the update check asks again', () => {
  assert.equal(screensLine('Bigger buttons'), 'Newer screens are ready (Bigger buttons) · Reload');
  assert.equal(screensLine(''), 'Newer screens are ready · Reload');
  const now = 1e12;
  assert.equal(checkDue(now - 2 * 3600e3, now), false);
  assert.equal(checkDue(now - 3 * 3600e3, now), true);
  assert.equal(checkDue(now - 60e3, now, true), true);
  assert.equal(checkDue(0, now), true);
});

test('the page is told once that the app serving it was updated, and only by its own node', () => {
  const cases = [
    // [started, answered, via, hosted, told] → [started from now on, tell]
    ['', '1.0.0', false, false, false, '1.0.0', false, 'the first answer of the serving node is the page\'s version'],
    ['1.0.0', '1.0.0', false, false, false, '1.0.0', false, 'the same version again'],
    ['1.0.0', '1.1.0', false, false, false, '1.0.0', true, 'the serving node answers another version'],
    ['1.1.0', '1.0.0', false, false, false, '1.1.0', true, 'an older version is another version too'],
    ['1.0.0', '1.1.0', false, false, true, '1.0.0', false, 'told once only'],
    ['1.0.0', '', false, false, false, '1.0.0', false, 'an answer without a version'],
    ['1.0.0', '2.0.0', true, false, false, '1.0.0', false, 'another computer opened through this one has its own version'],
    ['', '2.0.0', true, false, false, '', false, 'a page that began on another computer has not read its own node yet'],
    ['', '1.0.0', false, true, false, '', false, 'a hosted copy is served by no node'],
    ['1.0.0', '1.1.0', false, true, false, '1.0.0', false, 'a hosted copy is never told'],
  ];
  for (const [started, answered, via, hosted, told, after, tell, why] of cases) {
    assert.deepEqual(versionNews({ started, answered, via, hosted, told }), { started: after, tell }, why);
  }
});

test('what an agent in a shared chat wants to do, in words', () => {
  assert.equal(toolPlain('builtin__files__write_file', { path: '/srv/a.txt', text: 'x' }), 'use files write file (/srv/a.txt).');
  assert.equal(toolPlain('mcp__gh__search', { query: 'q'.repeat(130) }), `use mcp gh search (${'q'.repeat(120)}…).`);
  assert.equal(toolPlain('builtin__time__now', {}), 'use time now.');
  assert.equal(toolPlain('builtin__files__read_file', { path: 'a\nb\u202ec' }), 'use files read file (a\\nb\\u202ec).');
  // Beneath the sentence, the bar shows the whole input: what the sentence leaves out or cuts.
  const cases = [
    ['builtin__shell__run', { command: 'rm -rf ~/Documents' }, 'use shell run.'],
    ['builtin__email__send', { to: 'bob@x', cc: 'eve@y', subject: 'Plans', body: 'All of it.' }, 'use email send (bob@x).'],
    ['builtin__files__read_file', { path: `/srv/${'p'.repeat(125)}` }, `use files read file (/srv/${'p'.repeat(115)}…).`],
  ];
  for (const [name, input, says] of cases) {
    assert.equal(toolPlain(name, input), says, name);
    const shown = inputText(input);
    for (const value of Object.values(input)) assert.ok(shown.includes(JSON.stringify(value)), `${name}: ${value}`);
  }
  assert.equal(inputText({}), '');
});
