import assert from 'node:assert/strict';
import { test } from 'node:test';
import { prettyModel, readableFile, nameOfKey, providerLabel, modelGroups, modelFamilies, modelName, modelNeed, refusedProvider } from '../../web/src/models.js';

test('prettyModel writes model ids properly and leaves makers\' capitals alone', () => {
  const cases = [['Qwen3.5-4B-Q8_0', 'Qwen3.5-4B-Q8_0'], ['llama-3-1-8b', 'Llama 3.1 8b'], ['llama3-1-8b', 'Llama3.1 8b'], ['mistral-large', 'Mistral Large'],
    ['gpt-4o-mini', 'GPT 4o Mini'], ['o3-mini', 'o3 Mini'], ['qwen2-vl-7b-moe', 'Qwen2 VL 7b MoE'],
    ['model.gguf', 'Model'], ['big-00001-of-00003.gguf', 'Big']];
  for (const [id, want] of cases) assert.equal(prettyModel(id), want, id);
});

test('readableFile names a model file as people say it', () => {
  const cases = [['gemma-3-12b-it-Q4_K_M.gguf', 'Gemma 3 12B'], ['Qwen3-30B-A3B-UD-Q4_K_XL.gguf', 'Qwen3 30B A3B'],
    ['gemma-3n-e4b-it-IQ4_XS.gguf', 'Gemma 3n E4B'], ['tiny-1.5b-f16.gguf', 'Tiny 1.5B'], ['Q4_K_M.gguf', 'Q4_K_M']];
  for (const [file, want] of cases) assert.equal(readableFile(file), want, file);
});

test('nameOfKey names starter, listed, pinned and unknown keys', () => {
  const ctx = {
    models: [{ key: 'svc/gpt-4o', provider: 'svc', model: 'gpt-4o', label: 'Mine' },
      { key: '@n2/local/qwen', provider: 'local', model: 'qwen', node: 'n2', node_name: 'Desk' }],
    elsewhere: [{ node: 'n3', name: 'Laptop', reason: 'off' }],
  };
  assert.equal(nameOfKey('', ctx), '');
  assert.equal(nameOfKey('starter/claude', ctx), 'Claude (free)');
  assert.equal(nameOfKey('svc/gpt-4o', ctx), 'Mine');
  assert.equal(nameOfKey('@n2/local/qwen', ctx), 'Qwen (on Desk)');
  assert.equal(nameOfKey('@n3/local/gemma-3-it', ctx), 'Gemma 3 (on Laptop)');
  assert.equal(nameOfKey('@n9/local/phi', ctx), 'Phi');
  assert.equal(nameOfKey('local/llama-3-8b-it-Q4_K_M', ctx), 'Llama 3 8b');
  assert.equal(nameOfKey('local/variant:helper', ctx), 'Helper');
  assert.equal(modelName({ provider: 'local', model: 'variant:x', label: 'Writer' }), 'Writer (with your instructions)');
});

test('provider labels: own label, then the table, then the id in words', () => {
  assert.equal(providerLabel('mine', [{ id: 'mine', label: 'Work key' }]), 'Work key');
  assert.equal(providerLabel('gemini'), 'Google');
  assert.equal(providerLabel('my-claude_key'), 'My Claude Key');
});

test('menu groups: starter, local, ollama, services, other computers; local-only drops the cloud', () => {
  const models = [
    { key: 'openai/a', provider: 'openai', locality: 'cloud' }, { key: 'local/b', provider: 'local', locality: 'local' },
    { key: '@n/local/c', provider: 'local', locality: 'local', node: 'n', node_name: 'Desk' },
    { key: 'starter/quick', provider: 'starter', locality: 'cloud' }, { key: 'ollama/d', provider: 'ollama', locality: 'local' },
    { key: 'anthropic/e', provider: 'anthropic', locality: 'cloud' },
  ];
  const groups = modelGroups(models);
  assert.deepEqual(groups.map((g) => g.label), ['Included with your account', 'On this computer · private',
    'On this computer (Ollama) · private', 'Anthropic', 'OpenAI', 'On Desk · private']);
  assert.deepEqual(modelGroups(models, { localOnly: true }).map((g) => g.key), ['local', 'ollama', 'node:n']);
});

test('a service of more than six models folds into families, newest first', () => {
  const names = ['Claude Opus 4', 'Claude Sonnet 4.5', 'Claude Haiku 3', 'Claude Sonnet 3.7', 'Claude Opus 4.1', 'Claude Haiku 4.5'];
  assert.equal(modelFamilies(names.map((name) => ({ name }))), null);
  const fams = modelFamilies([...names, 'Claude Zeta 1'].map((name) => ({ name })));
  assert.deepEqual(fams.map((f) => f.name), ['Opus', 'Sonnet', 'Haiku', 'Zeta']);
  assert.deepEqual(fams[0].entries.map((e) => e.name), ['Claude Opus 4.1', 'Claude Opus 4']);
  assert.deepEqual(fams[1].entries.map((e) => e.name), ['Claude Sonnet 4.5', 'Claude Sonnet 3.7']);
  assert.equal(modelFamilies(Array.from({ length: 7 }, (_, i) => ({ name: `Claude Opus ${i}` }))), null);
});

test('modelNeed tells no model at all from a chosen model this computer lacks', () => {
  const models = [{ key: 'svc/gpt-4o' }, { key: '@desk/local/qwen', node: 'desk' }];
  const cases = [
    ['', [], 'none'], ['', models, null], ['svc/gpt-4o', models, null], ['anthropic/claude', models, 'missing'],
    ['anthropic/claude', [], 'missing'], ['@desk/local/qwen', [], null], ['@desk/local/qwen', models, null],
  ];
  for (const [key, list, want] of cases) assert.equal(modelNeed(key, list), want, `${key} of ${list.length}`);
});

test('refusedProvider finds the service a refusal names, in either capitalisation', () => {
  const cases = [
    ["Provider 'anthropic' is not enabled.", 'anthropic'], ["provider 'my-svc' is not enabled", 'my-svc'],
    ['**Error:** Provider \'x\' is not enabled.', 'x'], ['connection refused', null], [undefined, null],
  ];
  for (const [text, want] of cases) assert.equal(refusedProvider(text), want, String(text));
});
