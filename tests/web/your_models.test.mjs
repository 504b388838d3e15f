import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  licenceWords, choiceValue, choicesHere, choiceBadge, choiceNameIn, choiceGroups, cloudGroups, keyState,
  otherComputers, inUseLine, settingPairs, versionBody, keyTestWords,
} from '../../web/src/models/rules.js';
import { NOT_ANSWERING } from '../../web/src/text.js';

test('licence words follow the file\'s licence text', () => {
  const cases = [
    ['llama3.1', 'Llama community licence'], ['Llama-2', 'Llama community licence'],
    ['apache-2.0', 'Apache 2.0 licence'], ['Apache License 2.0', 'Apache 2.0 licence'],
    ['mit', 'MIT licence'], ['MIT', 'MIT licence'], ['mit-0', 'mit-0 licence'],
    ['gemma', 'Gemma licence'], ['other-gemma-terms', 'Gemma licence'],
    ['cc-by-4.0', 'cc-by-4.0 licence'], ['', ''], [null, ''], ['  ', ''],
  ];
  for (const [given, want] of cases) assert.equal(licenceWords(given), want, String(given));
});

test('a choice value pins a local model of this computer and keeps every other key', () => {
  const me = 'node-a';
  const cases = [
    [{ key: 'local/gemma.gguf', provider: 'local', locality: 'local' }, '@node-a/local/gemma.gguf'],
    [{ key: 'ollama/qwen3:4b', provider: 'ollama', locality: 'local' }, '@node-a/ollama/qwen3:4b'],
    [{ key: 'starter/claude', provider: 'starter', locality: 'local' }, 'starter/claude'],
    [{ key: 'pc-b/local/x.gguf', provider: 'pc-b', locality: 'local' }, 'pc-b/local/x.gguf'],
    [{ key: '@node-b/local/x.gguf', provider: 'local', locality: 'local', node: 'node-b' }, '@node-b/local/x.gguf'],
    [{ key: 'openai/gpt-4o', provider: 'openai', locality: 'cloud' }, 'openai/gpt-4o'],
  ];
  for (const [model, want] of cases) assert.equal(choiceValue(model, me), want, model.key);
});

test('the choices here are this computer\'s own when any is set, else the account\'s; badges follow them', () => {
  const all = ['starter/claude', 'openai/gpt-4o', ''];
  const d = { me: 'a', all, devices: { a: ['', '', ''], b: ['x/y', '', ''] } };
  assert.deepEqual(choicesHere(d), all);
  const own = { ...d, devices: { a: ['', 'local/m', ''] } };
  assert.deepEqual(choicesHere(own), ['', 'local/m', '']);
  assert.deepEqual(choicesHere(null), ['', '', '']);
  assert.equal(choiceBadge(d, 'openai/gpt-4o').words, 'SECOND CHOICE');
  assert.equal(choiceBadge(d, 'starter/claude').tip, 'Default models are set in Settings › Your devices.');
  assert.equal(choiceBadge(own, 'openai/gpt-4o'), null, 'own choices replace the account\'s');
  assert.equal(choiceBadge(d, ''), null, 'an empty slot badges nothing');
});

test('a choice is named by its listed model, else by what follows its last slash', () => {
  const models = [
    { key: 'local/gemma-3-4b.gguf', provider: 'local', model: 'gemma-3-4b.gguf', locality: 'local' },
    { key: 'starter/claude', provider: 'starter', model: 'claude' },
  ];
  assert.equal(choiceNameIn('@me/local/gemma-3-4b.gguf', models, 'me'), 'Gemma 3 4b');
  assert.equal(choiceNameIn('starter/claude', models, 'me'), 'Claude (free)');
  assert.equal(choiceNameIn('@gone/local/old-model.gguf', models, 'me'), 'old-model.gguf');
  assert.equal(choiceNameIn('', models, 'me'), '');
});

test('the menus group models as the account sees them and leave the computers\' own providers out', () => {
  const models = [
    { key: 'openai/gpt-4o', provider: 'openai', model: 'gpt-4o', locality: 'cloud' },
    { key: 'local/b.gguf', provider: 'local', model: 'b.gguf', locality: 'local' },
    { key: 'starter/quick', provider: 'starter', model: 'quick' },
    { key: 'pc-x/local/z.gguf', provider: 'pc-x', model: 'local/z.gguf', locality: 'local' },
    { key: '@x/local/z.gguf', provider: 'local', model: 'z.gguf', locality: 'local', node: 'x', node_name: 'Attic' },
    { key: 'local/a.gguf', provider: 'local', model: 'a.gguf', locality: 'local' },
  ];
  const groups = choiceGroups(models, { me: 'me', myName: 'Desk' });
  assert.deepEqual(groups.map((g) => g.label), ['Included with your account', 'On Attic', 'On Desk', 'OpenAI']);
  assert.deepEqual(groups[2].options.map((o) => o.value), ['@me/local/a.gguf', '@me/local/b.gguf']);
  assert.deepEqual(groups[1].options.map((o) => o.value), ['@x/local/z.gguf']);
});

test('cloud services: unstored secrets, local and Ollama left out; starter first, custom last', () => {
  const providers = [
    { id: 'my-own', kind: 'openai_compat', locality: 'cloud', service: 'custom', label: 'Lab box' },
    { id: 'groq-2', kind: 'openai_compat', locality: 'cloud', service: 'groq', label: 'Work', needs_secret: 'groq2' },
    { id: 'groq', kind: 'openai_compat', locality: 'cloud', service: 'groq', label: 'Home', needs_secret: 'groq' },
    { id: 'anthropic', kind: 'anthropic', locality: 'cloud', service: 'anthropic', needs_secret: 'nope' },
    { id: 'starter', kind: 'openai_compat', locality: 'cloud' },
    { id: 'ollama', kind: 'ollama', locality: 'local' },
    { id: 'local', kind: 'openai_compat', locality: 'local' },
  ];
  const groups = cloudGroups(providers, ['groq', 'groq2']);
  assert.deepEqual(groups.map((g) => [g.name, g.keys.map((k) => k.id)]),
    [['Included with your account', ['starter']], ['Groq', ['groq', 'groq-2']], ['Other services', ['my-own']]]);
  // An account service that offers no models of its own (one a person hosts): no included models.
  assert.deepEqual(cloudGroups(providers, ['groq', 'groq2'], [{ provider: 'groq' }]).map((g) => g.name), ['Groq', 'Other services']);
  assert.equal(cloudGroups(providers, ['groq', 'groq2'], [{ provider: 'starter' }])[0].name, 'Included with your account');
  assert.deepEqual([keyState({ enabled: false }, 3), keyState({}, 0), keyState({}, 1), keyState({}, 12)],
    ['switched off', 'not answering', '1 model', '12 models']);
});

test('other computers come from their models and from the missing ones with their reason', () => {
  const models = [
    { key: '@b/local/x.gguf', node: 'b', node_name: 'Attic' }, { key: '@b/local/y.gguf', node: 'b', node_name: 'Attic' },
    { key: 'local/z.gguf' },
  ];
  const list = otherComputers(models, [{ node: 'c', name: 'Laptop', reason: 'it is switched off' }, { name: 'no id' }]);
  assert.deepEqual(list.map((c) => [c.name, c.models.length, c.reason]), [['Attic', 2, ''], ['Laptop', 0, 'it is switched off']]);
});

test('the line of the model in use names the choices passed over', () => {
  const name = (k) => k.toUpperCase();
  assert.equal(inUseLine({ default_model: 'a/b', default_skipped: [] }, name), 'On this device, new chats use A/B.');
  // No model answers here: that is said, never a model that is not there.
  assert.equal(inUseLine({ default_model: null, default_skipped: [] }, name), 'No model can answer new chats on this device yet. "Get a model" or "Add a cloud service" above sets one up.');
  assert.equal(inUseLine({ default_model: null, default_skipped: [{ choice: 'x/y', why: 'its service is not set up on this device' }] }, name),
    'No model can answer new chats on this device yet: X/Y is chosen, but its service is not set up on this device. "Get a model" or "Add a cloud service" above sets one up.');
  assert.equal(inUseLine({ default_model: 'a/b', default_skipped: [{ choice: 'x/y', why: 'it is off' }, { choice: 'p/q', why: 'no key' }] }, name),
    'On this device, new chats use A/B. X/Y comes before it, but it is off; P/Q comes before it, but no key.');
});

test('Ollama settings lines split at the first white space; lines without a value are dropped', () => {
  assert.deepEqual(settingPairs('temperature 0.7\nstop  <|im_end|> x\n\nnum_ctx\n  top_k\t40  '),
    [['temperature', '0.7'], ['stop', '<|im_end|> x'], ['top_k', '40']]);
});

test('a version is saved only with a prompt or the tick, numbers or null, the typed name or the default', () => {
  const base = { baseFile: 'gemma.gguf', baseName: 'Gemma' };
  assert.equal(versionBody({ ...base, system: '  ' }).error, 'Write a built-in prompt, or tick "Remove the maker\'s text".');
  const made = versionBody({ ...base, system: 'Be brief.', temperature: '0.3', ctx: '', notes: ' n ' }).body;
  assert.deepEqual(made, { name: 'Gemma (mine)', label: 'Gemma (mine)', base_file: 'gemma.gguf', system: 'Be brief.',
    temperature: 0.3, top_p: null, ctx: null, notes: 'n', remove_builtin: false });
  const edited = versionBody({ ...base, editing: 'old-name', label: 'New label', removeBuiltin: true, ctx: '4096' }).body;
  assert.deepEqual([edited.name, edited.label, edited.ctx, edited.remove_builtin, edited.system], ['old-name', 'New label', 4096, true, '']);
});

test('the comparison\'s second menu starts on the model after the first, wrapping', async () => {
  const { nextModelKey } = await import('../../web/src/models/rules.js');
  const models = [{ key: 'a/1' }, { key: 'b/2' }, { key: 'c/3' }];
  assert.deepEqual(['a/1', 'c/3', 'gone/x'].map((k) => nextModelKey(models, k)), ['b/2', 'a/1', 'a/1']);
  assert.equal(nextModelKey([{ key: 'only/one' }], 'only/one'), 'only/one');
  assert.equal(nextModelKey([], ''), '');
});

test('a key test that did not pass shows the app\'s own sentence as it is; a call that failed is put in words', () => {
  const said = (error) => ({ ok: false, error });
  const cases = [
    // A 429 is too many requests or no credit, and the app says both: never narrowed to credit.
    [said('The service says too many requests or no credit left on this key.'), null, 'The service says too many requests or no credit left on this key.'],
    [said('Nothing answers at that address. Check the address under Advanced.'), null, 'Nothing answers at that address. Check the address under Advanced.'],
    [said('The key was refused. Check the API key.'), null, 'The key was refused. Check the API key.'],
    [said(''), null, 'The service refused the test.'],
    [null, new TypeError('Failed to fetch'), NOT_ANSWERING],
    [null, new Error('GET /v1/models: 404 Not Found'), 'Nothing answers at that address. Check it; most cloud services need /v1 at the end.'],
  ];
  for (const [answer, thrown, want] of cases) assert.equal(keyTestWords(answer, thrown), want, String(answer && answer.error));
});
