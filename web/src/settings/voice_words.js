// The rules of Settings › Voice that touch no page element: the kinds of hearing and speaking on
// offer, the named speech services and which saved address or Your-models key belongs to one, the
// state badges, and the speech settings the page saves (`buildConfig`).
import { presetOf, serviceOf } from '../models/presets.js';

export const HEAR_KINDS = [
  ['engine', 'On this computer (installed by the app)'],
  ['openai-compat', 'A speech service (OpenAI-compatible)'],
  ['deepgram', 'Deepgram (by API key)'],
  ['google', 'Google Cloud (by API key)'],
  ['azure', 'Microsoft Azure (by key and region)'],
];
export const HEAR_TINKER = [['whisper-server', 'A whisper.cpp server you run'], ['command', 'A command on this computer']];
export const SPEAK_KINDS = [
  ['engine', 'On this computer (installed by the app)'],
  ['openai-compat', 'A speech service (OpenAI-compatible)'],
  ['elevenlabs', 'ElevenLabs (paid, by API key)'],
  ['deepgram', 'Deepgram (by API key)'],
  ['cartesia', 'Cartesia (by API key)'],
  ['google', 'Google Cloud (by API key)'],
  ['azure', 'Microsoft Azure (by key and region)'],
];
// What a phone itself cannot run.
const NOT_ON_PHONE = ['engine', 'whisper-server', 'command'];

// The named OpenAI-compatible speech services; their addresses are Your models' presets'.
export const SPEECH_SVCS = [
  { id: 'groq', name: 'Groq', hear: 'whisper-large-v3-turbo', speak: 'canopylabs/orpheus-v1-english', voice: 'troy' },
  { id: 'openai', name: 'OpenAI', hear: 'gpt-4o-mini-transcribe', speak: 'gpt-4o-mini-tts', voice: 'alloy' },
].map((s) => ({ ...s, url: presetOf(s.id).base_url }));

export const HEAR_MODELS = ['whisper-1', 'gpt-4o-transcribe', 'gpt-4o-mini-transcribe'];
export const SPEAK_MODELS = ['tts-1', 'tts-1-hd', 'gpt-4o-mini-tts'];

// The kind as the page shows it: on a phone what it cannot run reads as the service kind.
export function shownKind(kind, phone) {
  const k = kind || (phone ? 'openai-compat' : 'engine');
  return phone && NOT_ON_PHONE.includes(k) ? 'openai-compat' : k;
}

export function kindsFor(list, phone) {
  return phone ? list.filter(([k]) => !NOT_ON_PHONE.includes(k)) : list;
}

// The named service a saved address belongs to: it begins with the service's address less "/v1".
export function serviceOfUrl(url) {
  const u = String(url || '').trim();
  if (!u) return null;
  return SPEECH_SVCS.find((s) => u.startsWith(s.url.replace(/\/v1$/, ''))) || null;
}

// The enabled Your-models key of a named service that needs a secret, or null.
export function connectedProvider(providers = [], id) {
  return providers.find((p) => p.enabled !== false && p.needs_secret && (p.id === id || serviceOf(p) === id)) || null;
}

// The state badge of hearing or speaking.
export function speechBadge(side, kind, saved = {}, catalog = {}) {
  if (kind === 'engine') {
    const ready = !!catalog.engine_installed && (catalog.engine_parts || []).includes(side === 'stt' ? 'hearing' : 'speaking');
    return ready ? 'READY' : 'INSTALLS ON FIRST USE';
  }
  let set;
  if (kind === 'command') set = !!saved.stt_command;
  else if (kind === 'elevenlabs') set = !!saved.tts_secret;
  else set = !!saved[`${side}_url`];
  return set ? 'SET UP' : 'NEEDS ITS DETAILS';
}

const textOrNull = (v) => {
  const t = String(v ?? '').trim();
  return t ? t : null;
};

// The secret of one side: a connected named service's reference when no key is typed (for the
// service kind), else the saved secret.
function secretOf(kind, typed, service, url, saved, providers) {
  if (kind !== 'openai-compat' || textOrNull(typed)) return saved ?? null;
  const svc = (service && SPEECH_SVCS.find((s) => s.id === service)) || serviceOfUrl(url);
  const p = svc ? connectedProvider(providers, svc.id) : null;
  return p ? `secret:${p.needs_secret}` : (saved ?? null);
}

// The body POST /api/speech/config takes: {config, stt_key, tts_key}. `form` holds what the page
// shows (texts as typed), `saved` the settings read, `providers` Your models' keys.
export function buildConfig(form, saved = {}, providers = []) {
  const stt = form.stt_kind || 'engine';
  const tts = form.tts_kind || 'engine';
  let sttUrl; let sttModel;
  switch (stt) {
    case 'engine': sttUrl = saved.stt_url; sttModel = form.stt_size; break;
    case 'openai-compat': sttUrl = form.stt_url; sttModel = textOrNull(form.stt_model) || 'whisper-1'; break;
    case 'google': sttUrl = null; sttModel = form.stt_lang; break;
    case 'azure': sttUrl = form.stt_region; sttModel = form.stt_lang; break;
    case 'whisper-server': sttUrl = form.stt_server; sttModel = saved.stt_model; break;
    case 'command': sttUrl = saved.stt_url; sttModel = saved.stt_model; break;
    default: sttUrl = null; sttModel = null;
  }
  let ttsUrl; let ttsModel;
  switch (tts) {
    case 'engine': ttsUrl = saved.tts_url; ttsModel = null; break;
    case 'openai-compat': ttsUrl = form.tts_url; ttsModel = form.tts_model; break;
    case 'elevenlabs': case 'cartesia': ttsUrl = null; ttsModel = form.tts_model; break;
    case 'azure': ttsUrl = form.tts_region; ttsModel = null; break;
    default: ttsUrl = null; ttsModel = null;
  }
  const sttKey = ['deepgram', 'google', 'azure'].includes(stt) ? form.stt_svc_key : form.stt_key;
  const config = {
    stt_kind: stt,
    stt_url: textOrNull(sttUrl),
    stt_model: textOrNull(sttModel),
    stt_command: textOrNull(stt === 'command' ? form.stt_command : saved.stt_command),
    stt_secret: secretOf(stt, sttKey, form.stt_service, sttUrl, saved.stt_secret, providers),
    tts_kind: tts,
    tts_url: textOrNull(ttsUrl),
    tts_model: textOrNull(ttsModel),
    tts_voice: textOrNull(tts === 'engine' ? form.tts_engine_voice : form.tts_voice),
    tts_secret: secretOf(tts, form.tts_key, form.tts_service, ttsUrl, saved.tts_secret, providers),
    on_node: textOrNull(form.on_node),
  };
  return { config, stt_key: textOrNull(sttKey), tts_key: textOrNull(form.tts_key) };
}

// "3 voices. Picking one fills in the Voice field; press Save to keep it."
export function voicesNote(n, kind) {
  if (!n) return 'The service listed no voices.';
  const base = `${n} ${n === 1 ? 'voice' : 'voices'}. Picking one fills in the Voice field; press Save to keep it.`;
  return kind === 'elevenlabs' ? `${base} The key needs the permissions to read voices and models and to make speech.` : base;
}
