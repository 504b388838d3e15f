import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  NEW_AGENT_GRANTS, shownGrants, grantsToSave, agentSpecFrom, dependentRows, foldersWarning, voiceOptions, voiceChoiceSet,
  PICTURE_LIMIT, pictureRefusal,
} from '../../web/src/editor_rules.js';

const groups = ['files', 'shell', 'desktop', 'memory', 'time', 'browser'].map((group) => ({ group, ready: true }));
const shown = shownGrants(groups, ['github']);

test('the grant boxes stand for the groups (memory as its own off-switch), the servers and everything', () => {
  assert.deepEqual(shown, ['builtin:files', 'builtin:shell', 'builtin:desktop', 'builtin:time', 'builtin:browser', '-builtin:memory', 'mcp:github', '*']);
  assert.deepEqual(NEW_AGENT_GRANTS, ['builtin:files', 'builtin:time', 'builtin:browser']);
});

test('saving grants keeps every value without a box and changes only what was ticked or unticked', () => {
  const stored = ['skill:weekly-report', 'builtin:files', 'mcp:github/search', 'skill:*', 'builtin:shell', 'future:thing'];
  // The person unticks shell and ticks browser; files stays ticked.
  const out = grantsToSave(stored, shown, ['builtin:files', 'builtin:browser']);
  assert.deepEqual(out, ['skill:weekly-report', 'builtin:files', 'mcp:github/search', 'skill:*', 'future:thing', 'builtin:browser']);
  // Nothing changed: the same list, in the same order.
  assert.deepEqual(grantsToSave(stored, shown, ['builtin:files', 'builtin:shell']), stored);
});

test('the settings of an agent sent back keep the members the editor has no field for', () => {
  const stored = {
    name: 'Wren', role: 'Assistant', default_model: 'fake/a', allowed_models: ['fake/a', 'fake/b'], locality: null, home: 'desk-id',
    folders: ['/srv/team', '/gone'], tools: ['builtin:files', 'skill:notes'], can_write_team_memory: false, can_read_team_memory: false,
    voice: null, directs: ['leo', 'ghost'], summary: '', office: { name: 'Wren' }, newer_member: 7,
  };
  const form = {
    name: ' Wren ', role: 'Assistant', default_model: '', locality: 'local', voice: 'af_heart', summary: ' Keeps days ', can_write_team_memory: true,
    directs: ['ada'], tools: ['builtin:files', 'builtin:time'], toolsShown: shown,
    folders_mode: 'some', folders: [], desktop_mode: '',
  };
  const spec = agentSpecFrom(form, stored);
  assert.deepEqual(spec, {
    name: 'Wren', role: 'Assistant', default_model: null, allowed_models: ['fake/a', 'fake/b'], locality: 'local', home: 'desk-id',
    // "Only these:" with none ticked is an empty list: the agent can use no folder.
    folders: [], tools: ['builtin:files', 'skill:notes', 'builtin:time'], can_write_team_memory: true, can_read_team_memory: false,
    voice: 'af_heart', directs: ['ada'], summary: 'Keeps days', office: { name: 'Wren' }, newer_member: 7, desktop_mode: null,
  });
  // "All folders shared with the app" is null; a new agent reads team memory and has no office.
  const fresh = agentSpecFrom({ ...form, folders_mode: 'all' }, null);
  assert.equal(fresh.folders, null);
  assert.equal(fresh.can_read_team_memory, true);
  assert.equal(fresh.office, null);
  assert.deepEqual(fresh.allowed_models, []);
});

test('the rows that follow the grants, and the folders warning', () => {
  assert.deepEqual(dependentRows(['*']), { desktop: true, folders: true });
  assert.deepEqual(dependentRows(['builtin:desktop']), { desktop: true, folders: false });
  assert.deepEqual(dependentRows(['builtin:time']), { desktop: false, folders: false });
  assert.equal(foldersWarning({ ticked: ['builtin:files'], appFolders: [] }), 'Files is ticked, but no folder is shared with the app yet, so this agent cannot use any files.');
  assert.match(foldersWarning({ ticked: ['*'], appFolders: ['/a'], mode: 'some', chosen: [] }), /^Files is ticked, but no folder is chosen/);
  assert.equal(foldersWarning({ ticked: ['builtin:files'], appFolders: ['/a'], mode: 'all' }), '');
  assert.equal(foldersWarning({ ticked: ['builtin:time'], appFolders: [] }), '');
});

test('the voice menu keeps a voice the list lacks, under its id', () => {
  assert.deepEqual(voiceOptions([{ id: 'a', label: 'Amy' }], 'zz', 'Amy'), [
    { value: '', label: 'Default voice (Amy)' }, { value: 'a', label: 'Amy' }, { value: 'zz', label: 'zz' },
  ]);
  assert.deepEqual(voiceOptions([], '', ''), [{ value: '', label: 'Default voice' }]);
  const engine = voiceChoiceSet({}, { voices: [{ id: 'af_heart', label: 'Heart' }], engine_installed: true, engine_parts: ['speaking'] });
  assert.deepEqual(engine, { kind: 'engine', choices: [{ id: 'af_heart', label: 'Heart' }], ready: true, defaultLabel: 'Heart' });
  assert.equal(voiceChoiceSet({}, { voices: [], engine_installed: true, engine_parts: ['hearing'] }).ready, false);
  // Another speaking service whose voice list failed: its chosen voice alone.
  assert.deepEqual(voiceChoiceSet({ tts_kind: 'elevenlabs', tts_voice: 'v9' }, {}, null), { kind: 'elevenlabs', choices: [{ id: 'v9', label: 'v9' }], ready: true, defaultLabel: 'v9' });
});

test('a picture over the 5 MB the node takes is refused; one of 5 MB or less, or none, is not', () => {
  const refusal = 'That picture is larger than 5 MB. Choose a smaller one.';
  assert.equal(PICTURE_LIMIT, 5 * 1024 * 1024);
  for (const [size, says] of [[0, null], [1, null], [PICTURE_LIMIT, null], [PICTURE_LIMIT + 1, refusal], [6 * 1024 * 1024, refusal]])
    assert.equal(pictureRefusal({ size }), says, `${size} bytes`);
  assert.equal(pictureRefusal(null), null);
});
