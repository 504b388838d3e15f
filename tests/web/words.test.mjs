import assert from 'node:assert/strict';
import { test } from 'node:test';
import { toolName, approvalWords, approvalInput, resultText, replyWords, contextMeter, answersText, groupNames, callerWaitingWords } from '../../web/src/words.js';
import { viaPath } from '../../web/src/transport.js';

test('tool steps by their names for people', () => {
  const cases = [['builtin__files__read_file', 'Read a file'], ['builtin__web__search', 'Searched the web'],
    ['builtin__desktop__move_mouse', 'Used the screen: move mouse'], ['builtin__memory__remember', 'memory › remember'],
    ['github__create_issue', 'github › create_issue']];
  for (const [name, want] of cases) assert.equal(toolName(name), want, name);
});

test('desktop actions in words, coordinates rounded', () => {
  const d = 'builtin__desktop__';
  const cases = [
    ['click', { x: 10.4, y: 20.6 }, 'click at 10, 21'], ['click', { x: 1, y: 2, double: true }, 'double-click at 1, 2'],
    ['click', { x: 1, y: 2, double: 'yes' }, 'click at 1, 2'], ['click', { x: 1, y: 2, button: 'right' }, 'right-click at 1, 2'],
    ['type_text', { text: 'hi' }, 'type: “hi”'], ['type_text', { text: 'a\nb\n' }, 'type: “a⏎\nb⏎\n”'],
    ['type_text', { text: `${'x'.repeat(130)}\nrm -rf ~` }, `type: “${'x'.repeat(130)}⏎\nrm -rf ~”`],
    ['type_text', { text: 'a\tb\rc\u0007d\u202eg\u200be' }, 'type: “a\\tb\\rc\\u0007d\\u202eg\\u200be”'],
    ['key', { keys: 'ctrl+s' }, 'press ctrl+s'], ['scroll', { direction: 'up', x: 5, y: 6 }, 'scroll up at 5, 6'],
    ['drag', { from_x: 1, from_y: 2, to_x: 3.5, to_y: 4 }, 'drag from 1, 2 to 4, 4'],
    ['move_mouse', { x: 7, y: 8 }, 'move the pointer to 7, 8'],
    // The button the node presses; coordinates read as the node reads them, or said to be unreadable.
    ['click', { x: 1, y: 2, button: 'middle' }, 'middle-click at 1, 2'], ['click', { x: 1, y: 2, button: 'right', double: true }, 'double right-click at 1, 2'],
    ['click', { x: '512', y: '+300' }, 'click at 512, 300'], ['click', {}, 'click at 0, 0'],
    ['click', { x: [512], y: 300 }, 'click at a place that cannot be read (x is [512])'],
    ['click', { x: '0x200', y: ' 300' }, 'click at a place that cannot be read (x is "0x200", y is " 300")'],
    ['move_mouse', { x: '512 ', y: null }, 'move the pointer to a place that cannot be read (x is "512 ", y is null)'],
    ['drag', { from_x: 1, from_y: 2, to_x: 'Infinity', to_y: 4 }, 'drag from 1, 2 to a place that cannot be read (to_x is "Infinity")'],
    ['scroll', { direction: 'sideways', x: 5, y: 6 }, 'scroll down at 5, 6'], ['focus_window', { title: 'Mail' }, 'bring “Mail” to the front'],
    ['list_windows', {}, 'use desktop list windows'],
  ];
  for (const [tool, input, want] of cases) {
    assert.equal(approvalWords(d + tool, input), want, tool);
    assert.equal(approvalInput(d + tool, input), '', tool);
  }
});

test('any other tool waiting for approval is named, with its whole input beneath', () => {
  const cases = [
    ['builtin__shell__run', { command: 'rm -rf ~/Documents', cwd: '/home/ann' }, 'use shell run'],
    ['builtin__email__send', { account: 'work', to: 'bob@x', cc: 'eve@y', subject: 'Plans', body: 'All of it.\nBye' }, 'use email send (bob@x)'],
    ['builtin__phone__sms', { to: '+15559999', text: 'Running ten minutes late.' }, 'use phone sms (+15559999)'],
  ];
  for (const [name, input, says] of cases) {
    assert.equal(approvalWords(name, input), says, name);
    const shown = approvalInput(name, input);
    for (const value of Object.values(input)) assert.ok(shown.includes(JSON.stringify(value)), `${name}: ${value}`);
  }
  // Characters that would hide or reorder the text show as escapes.
  assert.equal(approvalInput('builtin__phone__sms', { to: '1', text: 'a\u200bb\u0085' }), '{\n  "to": "1",\n  "text": "a\\u200bb\\u0085"\n}');
  assert.equal(approvalInput('builtin__phone__hangup', {}), '');
});

test('results are cut at 4,000 characters; replies counted in words', () => {
  assert.equal(resultText(''), '(empty)');
  assert.equal(resultText('x'.repeat(4001)), `${'x'.repeat(4000)}\n…`);
  assert.equal(replyWords(1), '1');
  assert.equal(replyWords(0.4), '1');
  assert.equal(replyWords(40), '30');
});

test('the context meter: hidden without a limit, amber at 80 %, full at 100 %, never below 2 %', () => {
  assert.equal(contextMeter({ used: 5, limit: 0 }), null);
  const low = contextMeter({ used: 100, limit: 32000, compact_at: 80, summary: null });
  assert.deepEqual([low.pct, low.cls, low.width, low.text], [0, '', 2, '0% full']);
  assert.ok(low.tip.startsWith('The model reads about 100 of the 24,000 words it can hold at once.'));
  const warn = contextMeter({ used: 26000, limit: 32000, compact_at: 0, summary: { folded: 1 } });
  assert.equal(warn.cls, 'warn');
  assert.match(warn.tip, /Start a new chat soon.* The oldest part is already summarised \(1 message folded\)\. Click for more\.$/);
  const full = contextMeter({ used: 40000, limit: 32000, compact_at: 80, summary: null });
  assert.deepEqual([full.pct, full.cls], [100, 'full']);
  assert.match(full.tip, /summarised at the next message\. Click for more\.$/);
});

test('answers of a question card', () => {
  assert.equal(answersText([{ question: 'A?' }], ['yes']), 'yes');
  assert.equal(answersText([{ question: 'A?' }, { question: 'B?' }], ['1', '2']), 'A?\n→ 1\n\nB?\n→ 2');
});

test('the via route leaves account, update, interface pack and via paths on this computer', () => {
  assert.equal(viaPath('/api/agents', 'n 2'), '/api/via/n%202/api/agents');
  for (const p of ['/api/account/login', '/api/update/check', '/api/ui-pack', '/api/via/x/api/y', '/app.js'])
    assert.equal(viaPath(p, 'n2'), p);
  assert.equal(viaPath('/api/agents', ''), '/api/agents');
});

test('an agent\'s groups by their short names', () => {
  assert.deepEqual(groupNames(['builtin:files', 'builtin:desktop', 'skill:*', 'github']), { all: false, names: ['Files', 'Full desktop control'] });
  assert.deepEqual(groupNames(['*', 'builtin:time']), { all: true, names: ['Clock and calendar'] });
});

test('the notice of a phone chat waiting for the owner says who waits on which channel', () => {
  assert.equal(callerWaitingWords({ call: true, agent: 'Ann', title: '[call] +19075551234' }),
    'A caller is waiting on the line. Ann needs your answer in “[call] +19075551234”.');
  assert.equal(callerWaitingWords({ call: false, agent: '', title: '' }), 'Someone who texted is waiting. The agent needs your answer.');
});
