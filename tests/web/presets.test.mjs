import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  PROVIDER_PRESETS, serviceOf, providerConfig, labelAfterServiceChange, editorTitle, worksWords,
} from '../../web/src/models/presets.js';

test('the service menu offers every preset in order with its own words', () => {
  assert.deepEqual(PROVIDER_PRESETS.map((p) => p.menu), ['Anthropic (Claude)', 'OpenAI', 'Google Gemini', 'Groq (fast, free tier)',
    'OpenRouter (many models, one key)', 'xAI (Grok)', 'DeepSeek', 'Mistral', 'Together AI', 'Perplexity (web search built in)',
    'Something else (OpenAI-compatible)']);
});

test('a saved provider is matched to its service', () => {
  const cases = [
    [{ id: 'starter', base_url: 'https://x' }, 'starter'],
    [{ id: 'k', service: 'groq', base_url: 'http://elsewhere' }, 'groq'],
    [{ id: 'k', service: 'no-such', base_url: 'https://api.mistral.ai/v1/' }, 'mistral'],
    [{ id: 'k', kind: 'anthropic', base_url: 'https://api.anthropic.com/v1' }, 'anthropic'],
    // Trailing slashes and a final /v1 do not count, on either side.
    [{ id: 'k', base_url: 'https://api.deepseek.com/v1/' }, 'deepseek'],
    [{ id: 'k', base_url: 'https://api.openai.com' }, 'openai'],
    [{ id: 'k', base_url: 'https://generativelanguage.googleapis.com/v1beta/openai/' }, 'gemini'],
    [{ id: 'k', base_url: 'https://api.together.xyz/v1' }, 'together'],
    [{ id: 'k', base_url: 'http://127.0.0.1:8080/v1' }, 'custom'],
    [{ id: 'k', kind: 'anthropic', base_url: 'http://127.0.0.1:9/' }, 'custom'],
  ];
  for (const [provider, service] of cases) assert.equal(serviceOf(provider), service, JSON.stringify(provider));
});

test('the saved form: a preset fixes kind, address and models; a custom service takes what was typed', () => {
  const typed = { label: '  ', enabled: true, workspace_id: ' ws-1 ', kind: 'anthropic', base_url: ' http://127.0.0.1:9/v1 ', locality: 'local', models: 'a, b,, c ' };
  assert.deepEqual(providerConfig({ ...typed, service: 'perplexity' }), {
    kind: 'openai_compat', base_url: 'https://api.perplexity.ai', locality: 'cloud', secret: null,
    models: ['sonar', 'sonar-pro', 'sonar-reasoning', 'sonar-reasoning-pro'], label: 'Perplexity', service: 'perplexity', workspace_id: null, enabled: true,
  });
  assert.equal(providerConfig({ ...typed, service: 'anthropic' }).workspace_id, 'ws-1');
  assert.equal(providerConfig({ ...typed, service: 'anthropic', workspace_id: '' }).workspace_id, null);
  assert.deepEqual(providerConfig({ ...typed, service: 'custom', label: 'Mine', enabled: false }), {
    kind: 'anthropic', base_url: 'http://127.0.0.1:9/v1', locality: 'local', secret: null, models: ['a', 'b', 'c'],
    label: 'Mine', service: 'custom', workspace_id: null, enabled: false,
  });
  // "Models to show" left empty carries an empty list; no service counts as custom.
  assert.deepEqual(providerConfig({ ...typed, service: '', models: '' }).models, []);
  assert.equal(providerConfig({ ...typed, service: '' }).service, 'custom');
});

test('the name follows the service only while it is empty or a preset\'s name', () => {
  const cases = [['', 'groq', 'Groq'], ['Groq', 'openai', 'OpenAI (ChatGPT)'], ['Groq', 'custom', ''], ['Work key', 'openai', 'Work key']];
  for (const [label, service, after] of cases) assert.equal(labelAfterServiceChange(label, service), after);
});

test('the editor\'s title and the test\'s words', () => {
  assert.equal(editorTitle({ id: 'groq', label: 'Work' }, null), 'Edit: Work');
  assert.equal(editorTitle(null, 'mistral'), 'Add another Mistral key');
  assert.equal(editorTitle(null, null), 'Add a cloud service');
  assert.equal(worksWords(['a']), '1 model, for example a.');
  assert.equal(worksWords(['a', 'b', 'c', 'd']), '4 models, for example a, b, c.');
});
