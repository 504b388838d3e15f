import assert from 'node:assert/strict';
import { test } from 'node:test';

import { buildConfig, serviceOfUrl, connectedProvider, speechBadge, shownKind, voicesNote } from '../../web/src/settings/voice_words.js';

const SAVED = { stt_kind: 'openai-compat', stt_url: 'http://old', stt_model: 'm', stt_command: 'hear {file}', stt_secret: 'secret:stt_api_key', tts_url: 'http://oldtts', tts_secret: 'secret:tts_api_key' };

test('hearing kinds put the address and model fields where the kind wants them', () => {
  const cases = [
    [{ stt_kind: 'deepgram', stt_url: 'x', stt_model: 'y', stt_svc_key: ' dg ' }, { stt_url: null, stt_model: null }, 'dg'],
    [{ stt_kind: 'azure', stt_region: ' eastus ', stt_lang: 'en-US', stt_svc_key: 'az' }, { stt_url: 'eastus', stt_model: 'en-US' }, 'az'],
    [{ stt_kind: 'google', stt_lang: 'de-DE' }, { stt_url: null, stt_model: 'de-DE' }, null],
    [{ stt_kind: 'openai-compat', stt_url: 'http://127.0.0.1:9/v1', stt_model: '', stt_key: 'k' }, { stt_url: 'http://127.0.0.1:9/v1', stt_model: 'whisper-1' }, 'k'],
    [{ stt_kind: 'engine', stt_size: 'small' }, { stt_url: 'http://old', stt_model: 'small' }, null],
    [{ stt_kind: 'whisper-server', stt_server: 'http://127.0.0.1:8081' }, { stt_url: 'http://127.0.0.1:8081', stt_model: 'm' }, null],
    [{ stt_kind: 'command', stt_command: ' whisper {file} ' }, { stt_url: 'http://old', stt_model: 'm', stt_command: 'whisper {file}' }, null],
  ];
  for (const [form, want, key] of cases) {
    const body = buildConfig({ tts_kind: 'engine', ...form }, SAVED);
    for (const [k, v] of Object.entries(want)) assert.equal(body.config[k], v, `${form.stt_kind}: ${k}`);
    assert.equal(body.stt_key, key, `${form.stt_kind}: the key`);
  }
  assert.equal(buildConfig({ stt_kind: 'deepgram' }, SAVED).config.stt_command, 'hear {file}', 'a command saved stays');
});

test('speaking kinds, the voice, and empty texts sent as null', () => {
  const cases = [
    [{ tts_kind: 'engine', tts_engine_voice: 'af_bella', tts_voice: 'x' }, { tts_url: 'http://oldtts', tts_model: null, tts_voice: 'af_bella' }],
    [{ tts_kind: 'elevenlabs', tts_model: 'eleven_multilingual_v2', tts_voice: 'v1', tts_url: 'x' }, { tts_url: null, tts_model: 'eleven_multilingual_v2', tts_voice: 'v1' }],
    [{ tts_kind: 'azure', tts_region: 'westeurope', tts_model: 'x', tts_voice: '' }, { tts_url: 'westeurope', tts_model: null, tts_voice: null }],
    [{ tts_kind: 'deepgram', tts_url: 'x', tts_model: 'y' }, { tts_url: null, tts_model: null }],
  ];
  for (const [form, want] of cases) {
    const { config } = buildConfig({ stt_kind: 'engine', ...form }, SAVED);
    for (const [k, v] of Object.entries(want)) assert.equal(config[k], v, `${form.tts_kind}: ${k}`);
  }
  assert.equal(buildConfig({ on_node: '  ' }, {}).config.on_node, null);
  assert.equal(buildConfig({ tts_kind: 'openai-compat', tts_key: '' }, {}).tts_key, null);
});

test('a named service with no typed key uses the connected Your-models key, by choice or by address', () => {
  const providers = [
    { id: 'groq', needs_secret: 'groq_api_key', enabled: true, base_url: 'https://api.groq.com/openai/v1' },
    { id: 'my-openai', needs_secret: 'openai_key_2', enabled: false, base_url: 'https://api.openai.com/v1' },
  ];
  const picked = buildConfig({ tts_kind: 'openai-compat', tts_service: 'groq', tts_url: 'https://api.groq.com/openai/v1', tts_key: '' }, SAVED, providers);
  assert.equal(picked.config.tts_secret, 'secret:groq_api_key');
  const byAddress = buildConfig({ stt_kind: 'openai-compat', stt_url: 'https://api.groq.com/openai/v1/', stt_key: '' }, SAVED, providers);
  assert.equal(byAddress.config.stt_secret, 'secret:groq_api_key');
  // A typed key, a switched-off key, or another kind: the saved secret stays.
  assert.equal(buildConfig({ tts_kind: 'openai-compat', tts_service: 'groq', tts_key: 'typed' }, SAVED, providers).config.tts_secret, 'secret:tts_api_key');
  assert.equal(buildConfig({ tts_kind: 'openai-compat', tts_service: 'openai' }, SAVED, providers).config.tts_secret, 'secret:tts_api_key');
  assert.equal(connectedProvider(providers, 'openai'), null);
  assert.equal(serviceOfUrl('https://api.openai.com/v1/audio')?.id, 'openai');
  assert.equal(serviceOfUrl('https://api.groq.com/other'), null);
});

test('badges and what a phone shows', () => {
  const catalog = { engine_installed: true, engine_parts: ['hearing'] };
  assert.equal(speechBadge('stt', 'engine', {}, catalog), 'READY');
  assert.equal(speechBadge('tts', 'engine', {}, catalog), 'INSTALLS ON FIRST USE');
  assert.equal(speechBadge('stt', 'command', { stt_command: 'x' }), 'SET UP');
  assert.equal(speechBadge('tts', 'elevenlabs', { tts_url: 'x' }), 'NEEDS ITS DETAILS');
  assert.equal(speechBadge('tts', 'openai-compat', { tts_url: 'x' }), 'SET UP');
  assert.deepEqual([shownKind(undefined, false), shownKind(undefined, true), shownKind('command', true), shownKind('azure', true)], ['engine', 'openai-compat', 'openai-compat', 'azure']);
  assert.equal(voicesNote(1), '1 voice. Picking one fills in the Voice field; press Save to keep it.');
  assert.equal(voicesNote(0), 'The service listed no voices.');
});
