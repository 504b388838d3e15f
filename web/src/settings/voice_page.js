// Settings › Voice: how speech is heard and spoken (the app's engine on this computer, a speech
// service, a whisper.cpp server or a command), on which computer, the phone's own speech, the
// service's voices, a test line, installing the voice or using copies the person has, and each
// agent's voice.
import { S } from '../state.js';
import { $, $$, onPhone } from '../dom.js';
import { esc, friendly, sentence } from '../text.js';
import { api } from '../transport.js';
import { toast, besideNote } from '../ui.js';
import { loadAll } from '../lists.js';
import { lfBtn } from '../downloads.js';
import { speakText } from '../voice/speak.js';
import { installFailure, installVoice } from '../voice/install.js';
import { hearingSizeFor } from '../voice/rules.js';
import { PH, phoneAbilities, setPhoneSpeech } from '../voice/phone_speech.js';
import { voiceChoices, voiceOptionsHtml, playVoice } from '../editors.js';
import {
  HEAR_KINDS, HEAR_TINKER, SPEAK_KINDS, SPEECH_SVCS, HEAR_MODELS, SPEAK_MODELS,
  shownKind, kindsFor, serviceOfUrl, connectedProvider, speechBadge, buildConfig, voicesNote,
} from './voice_words.js';

const TEST_LINE = 'This is how replies will sound when they are read aloud.';
const SERVICE_KINDS = ['openai-compat', 'elevenlabs', 'deepgram', 'cartesia', 'google', 'azure'];

const options = (list, current) => list.map(([v, w]) => `<option value="${esc(v)}"${v === current ? ' selected' : ''}>${esc(w)}</option>`).join('');
const datalist = (id, values) => `<datalist id="${id}">${values.map((v) => `<option value="${esc(v)}"></option>`).join('')}</datalist>`;
const badgeHtml = (words) => `<span class="badge ${words === 'READY' || words === 'SET UP' ? 'ok' : 'neutral'}">${esc(words)}</span>`;

// The saved settings as read last, kept for the quiet saves.
let saved = {};

function providers() { return (S.node && S.node.providers) || []; }

function serviceMenu(url) {
  const chosen = serviceOfUrl(url);
  const rows = SPEECH_SVCS.map((s) => [s.id, `${s.name}${connectedProvider(providers(), s.id) ? ' (uses the key you connected)' : ''}`]);
  return options([...rows, ['', 'Other (type its address)']], chosen ? chosen.id : '');
}

// What the page's fields hold, as buildConfig reads them.
function formOf(box) {
  const v = (name) => { const el = $(`[name=${name}]`, box); return el ? el.value : ''; };
  return {
    stt_kind: v('stt_kind'), stt_size: v('stt_size'), stt_service: v('stt_service'), stt_url: v('stt_url'), stt_model: v('stt_model'),
    stt_key: v('stt_key'), stt_svc_key: v('stt_svc_key'), stt_region: v('stt_region'), stt_lang: v('stt_lang'),
    stt_server: v('stt_server'), stt_command: v('stt_command'),
    tts_kind: v('tts_kind'), tts_engine_voice: v('tts_engine_voice'), tts_service: v('tts_service'), tts_url: v('tts_url'),
    tts_model: v('tts_model'), tts_region: v('tts_region'), tts_voice: v('tts_voice'), tts_key: v('tts_key'),
    on_node: v('on_node'),
  };
}

// Saves without a notice: the settings read back into the page's copy, the speaking key emptied.
export async function saveQuiet(box) {
  await api('/api/speech/config', { method: 'POST', body: JSON.stringify(buildConfig(formOf(box), saved, providers())), quiet: true });
  try { saved = (await api('/api/speech/config', { quiet: true })).config || saved; } catch { /* the copy stays */ }
  const key = $('[name=tts_key]', box);
  if (key) key.value = '';
}

function showFields(box) {
  for (const side of ['stt', 'tts']) {
    const kind = $(`[name=${side}_kind]`, box).value;
    for (const el of $$(`[data-${side}]`, box)) el.hidden = !el.dataset[side].split(' ').includes(kind);
  }
}

async function listVoices(box, { pickFirst = false } = {}) {
  const note = $('.voices-note', box);
  const form = formOf(box);
  const kind = form.tts_kind;
  const changed = kind !== (saved.tts_kind || 'engine')
    || (kind === 'openai-compat' && (form.tts_url || null) !== (saved.tts_url || null))
    || (kind === 'azure' && (form.tts_region || null) !== (saved.tts_url || null));
  try {
    if (changed || form.tts_key) await saveQuiet(box);
  } catch (e) { note.textContent = sentence(friendly(e)); return; }
  note.textContent = 'Asking the service for its voices…';
  let r;
  try { r = await api('/api/speech/voices', { quiet: true }); } catch (e) { note.textContent = sentence(friendly(e)); return; }
  const voices = Array.isArray(r.voices) ? r.voices : [];
  const field = $('[name=tts_voice]', box);
  const menu = $('[name=tts_voice_menu]', box);
  menu.innerHTML = `<option value="">Choose a voice</option>${voices.map((x) => `<option value="${esc(x.id)}">${esc(x.name || x.id)}</option>`).join('')}`;
  menu.value = voices.some((x) => x.id === field.value) ? field.value : '';
  menu.hidden = !voices.length;
  const models = Array.isArray(r.models) ? r.models.map((m) => m.id) : [];
  if (models.length) $('#tts-models').innerHTML = models.map((m) => `<option value="${esc(m)}"></option>`).join('');
  if (pickFirst && !field.value && voices.length) { field.value = voices[0].id; menu.value = voices[0].id; }
  note.textContent = voicesNote(voices.length, kind);
}

export async function renderVoicePage(body) {
  const phone = onPhone();
  const [config, catalog] = await Promise.all([
    api('/api/speech/config', { quiet: true }).then((r) => (r && r.config) || {}).catch(() => ({})),
    api('/api/media/catalog', { quiet: true }).catch(() => ({})),
  ]);
  saved = config;
  const signedIn = !!(S.acct && S.acct.signed_in);
  const nodes = signedIn ? await api('/api/account/nodes', { quiet: true }).then((r) => (Array.isArray(r.nodes) ? r.nodes : []), () => []) : [];
  const myId = S.node && S.node.node ? S.node.node.id : '';
  const others = nodes.filter((n) => n.node_id !== myId && n.kind !== 'phone');
  const stt = shownKind(config.stt_kind, phone);
  const tts = shownKind(config.tts_kind, phone);
  const sizes = Array.isArray(catalog.hearing) ? catalog.hearing : [];
  const size = config.stt_model && stt === 'engine' ? config.stt_model : ((catalog.chosen && catalog.chosen.hearing) || hearingSizeFor(catalog.hw));
  const engineVoices = Array.isArray(catalog.voices) ? catalog.voices : [];
  const hearReady = !!catalog.engine_installed && (catalog.engine_parts || []).includes('hearing');
  const speakReady = !!catalog.engine_installed && (catalog.engine_parts || []).includes('speaking');
  const svcUrl = (side, kind) => (kind === 'openai-compat' ? config[`${side}_url`] || '' : '');
  const regionOf = (side, kind) => (kind === 'azure' ? config[`${side}_url`] || '' : '');

  body.replaceChildren();
  const box = document.createElement('div');
  box.className = 'set-block voice-page';
  const hearTinker = phone ? '' : `<optgroup label="For tinkerers">${options(HEAR_TINKER, stt)}</optgroup>`;
  box.innerHTML = `<p>Hearing turns what you say into text (the microphone button, voice mode, phone calls). Speaking reads replies aloud.${phone ? '' : ' Both run on this computer by default; the app installs them the first time they are used.'}</p>
    ${phone ? '<section class="set-block voice-phone"></section>' : ''}
    ${others.length ? `<label class="field"><span>Hear and speak on</span><select name="on_node">${options([['', 'This device'], ...others.map((n) => [n.node_id, `${n.name || n.node_id}${n.online === false ? ' (off right now)' : ''}`])], config.on_node || '')}</select></label>` : ''}
    <section class="set-block"><div class="ucard-top"><h3 class="set-h">Hearing</h3>${badgeHtml(speechBadge('stt', stt, config, catalog))}</div>
      <label class="field"><span>How</span><select name="stt_kind">${options(kindsFor(HEAR_KINDS, phone), stt)}${hearTinker}</select></label>
      <label class="field" data-stt="engine"><span>Accuracy</span><select name="stt_size">${options(sizes.map((s) => [s.id, `${s.label} (${Number(s.size_gb).toFixed(1)} GB)`]), size)}</select></label>
      <label class="field" data-stt="openai-compat"><span>Service</span><select name="stt_service">${serviceMenu(svcUrl('stt', stt))}</select></label>
      <label class="field" data-stt="openai-compat"><span>Address</span><input name="stt_url" type="url" autocomplete="off" spellcheck="false" placeholder="https://api.example.com/v1"></label>
      <label class="field" data-stt="openai-compat"><span>Model</span><input name="stt_model" type="text" list="stt-models" autocomplete="off" placeholder="whisper-1"></label>
      <label class="field" data-stt="openai-compat"><span>Key</span><input name="stt_key" type="password" autocomplete="new-password"></label>
      <label class="field" data-stt="deepgram google azure"><span>Key</span><input name="stt_svc_key" type="password" autocomplete="new-password"></label>
      <label class="field" data-stt="azure"><span>Region</span><input name="stt_region" type="text" autocomplete="off" placeholder="eastus"></label>
      <label class="field" data-stt="google azure"><span>Language</span><input name="stt_lang" type="text" autocomplete="off" placeholder="en-US"></label>
      <label class="field" data-stt="whisper-server"><span>Server address</span><input name="stt_server" type="url" autocomplete="off" spellcheck="false" placeholder="http://127.0.0.1:8080"></label>
      <label class="field" data-stt="command"><span>Command ({file} becomes the recording)</span><input name="stt_command" type="text" autocomplete="off" spellcheck="false"></label>
    </section>
    <section class="set-block"><div class="ucard-top"><h3 class="set-h">Speaking</h3>${badgeHtml(speechBadge('tts', tts, config, catalog))}</div>
      <label class="field"><span>How</span><select name="tts_kind">${options(kindsFor(SPEAK_KINDS, phone), tts)}</select></label>
      <label class="field" data-tts="engine"><span>Default voice</span><select name="tts_engine_voice">${options(engineVoices.map((x) => [x.id, x.label || x.id]), config.tts_voice || 'af_heart')}</select></label>
      <label class="field" data-tts="openai-compat"><span>Service</span><select name="tts_service">${serviceMenu(svcUrl('tts', tts))}</select></label>
      <label class="field" data-tts="openai-compat"><span>Address</span><input name="tts_url" type="url" autocomplete="off" spellcheck="false" placeholder="https://api.example.com/v1"></label>
      <label class="field" data-tts="openai-compat elevenlabs cartesia"><span>Model</span><input name="tts_model" type="text" list="tts-models" autocomplete="off"></label>
      <label class="field" data-tts="azure"><span>Region</span><input name="tts_region" type="text" autocomplete="off" placeholder="eastus"></label>
      <label class="field" data-tts="${SERVICE_KINDS.join(' ')}"><span>Voice</span><input name="tts_voice" type="text" autocomplete="off" spellcheck="false"></label>
      <label class="field" data-tts="${SERVICE_KINDS.join(' ')}"><span>Key</span><input name="tts_key" type="password" autocomplete="new-password"></label>
      <div class="set-block" data-tts="${SERVICE_KINDS.join(' ')}"><span class="set-note">Your service's voices</span>
        <div class="row-actions"><select name="tts_voice_menu" aria-label="Your service's voices" hidden></select><button type="button" class="btn small" data-r="voices">Refresh</button></div>
        <p class="set-note voices-note" role="status"></p></div>
    </section>
    ${datalist('stt-models', HEAR_MODELS)}${datalist('tts-models', SPEAK_MODELS)}
    <div class="row-actions"><button type="button" class="btn primary" data-r="save">Save</button>${!phone && !(hearReady && speakReady) ? '<button type="button" class="btn" data-r="install">Install now</button>' : ''}<button type="button" class="btn" data-r="test">Say a test line</button></div>
    <div class="voice-install"></div>`;
  body.append(box);
  if (phone) await thisPhone($('.voice-phone', box), () => renderVoicePage(body));
  const field = (name) => $(`[name=${name}]`, box);
  // Filled as drawn (their default values), so that only the person's own typing counts as unsaved.
  field('stt_url').defaultValue = svcUrl('stt', stt);
  field('stt_model').defaultValue = stt === 'openai-compat' ? config.stt_model || '' : '';
  field('stt_region').defaultValue = regionOf('stt', stt);
  field('stt_lang').defaultValue = stt === 'google' || stt === 'azure' ? config.stt_model || '' : '';
  field('stt_server').defaultValue = stt === 'whisper-server' ? config.stt_url || '' : '';
  field('stt_command').defaultValue = config.stt_command || '';
  field('tts_url').defaultValue = svcUrl('tts', tts);
  field('tts_model').defaultValue = ['openai-compat', 'elevenlabs', 'cartesia'].includes(tts) ? config.tts_model || '' : '';
  field('tts_model').placeholder = tts === 'elevenlabs' ? 'eleven_multilingual_v2' : tts === 'cartesia' ? 'sonic-3.5' : '';
  field('tts_region').defaultValue = regionOf('tts', tts);
  field('tts_voice').defaultValue = tts !== 'engine' ? config.tts_voice || '' : '';
  // The key fields never show a saved key; they say when one is kept.
  if (config.stt_secret) { field('stt_key').placeholder = 'saved (leave blank to keep it)'; field('stt_svc_key').placeholder = 'saved (leave blank to keep it)'; }
  if (config.tts_secret) field('tts_key').placeholder = 'saved (leave blank to keep it)';
  showFields(box);

  const pickService = (side) => {
    const svc = SPEECH_SVCS.find((s) => s.id === field(`${side}_service`).value);
    if (!svc) return;
    field(`${side}_url`).value = svc.url;
    field(`${side}_model`).value = side === 'stt' ? svc.hear : svc.speak;
    if (side === 'tts') {
      const voice = field('tts_voice');
      if (!voice.value || SPEECH_SVCS.some((s) => s.voice === voice.value)) voice.value = svc.voice;
    }
    const key = field(`${side}_key`);
    if (connectedProvider(providers(), svc.id)) key.placeholder = `Uses your ${svc.name} key`;
  };
  field('stt_service').addEventListener('change', () => pickService('stt'));
  field('tts_service').addEventListener('change', () => pickService('tts'));
  field('tts_kind').addEventListener('change', () => {
    showFields(box);
    const k = field('tts_kind').value;
    field('tts_model').placeholder = k === 'elevenlabs' ? 'eleven_multilingual_v2' : k === 'cartesia' ? 'sonic-3.5' : '';
  });
  field('stt_kind').addEventListener('change', () => showFields(box));
  field('tts_voice_menu').addEventListener('change', () => { if (field('tts_voice_menu').value) field('tts_voice').value = field('tts_voice_menu').value; });
  field('tts_key').addEventListener('change', () => { if (field('tts_key').value) listVoices(box, { pickFirst: true }); });
  $('[data-r=voices]', box).addEventListener('click', () => listVoices(box));
  if (tts === 'openai-compat' || (SERVICE_KINDS.includes(tts) && config.tts_secret)) listVoices(box);

  $('[data-r=save]', box).addEventListener('click', async () => {
    try {
      await api('/api/speech/config', { method: 'POST', body: JSON.stringify(buildConfig(formOf(box), saved, providers())) });
      toast('The voice settings are saved.');
      await renderVoicePage(body);
    } catch (e) { toast(e.message, true); }
  });
  $('[data-r=test]', box).addEventListener('click', (e) => {
    const btn = e.currentTarget;
    if (phone && !(PH.on && PH.has && PH.has.tts) && speechBadge('tts', tts, config, catalog) !== 'SET UP') {
      besideNote(btn, 'Speaking is not set up on this phone yet. Turn on the phone\'s own speech above, or fill in a speech service below and Save.', true);
      return;
    }
    besideNote(btn, 'Making the sound…');
    speakText(TEST_LINE, null, false, {
      agent: null,
      onPlay: () => besideNote(btn, 'Speaking…'),
      onDone: () => besideNote(btn, 'Done. If you heard nothing, check the computer\'s sound output.'),
      onFail: (why) => besideNote(btn, why, true),
    });
  });
  $('[data-r=install]', box)?.addEventListener('click', async (e) => {
    const btn = e.currentTarget;
    btn.disabled = true;
    const out = $('.voice-install', box);
    try {
      await installVoice(out, field('stt_size').value || size);
      toast('The voice engine is ready.');
      await renderVoicePage(body);
    } catch (err) {
      const { head, reason } = installFailure(err);
      out.innerHTML = `<p class="${err.paused ? 'set-note' : 'dl-failed'}" role="alert"></p>`;
      out.firstChild.textContent = head;
      // Nothing could be reached: the reason, and the ways on that need no download.
      if (reason) {
        out.insertAdjacentHTML('beforeend', '<p class="set-note install-why"></p><p class="set-note">Instead, you can choose a speech service above or use copies you already have below.</p>');
        $('.install-why', out).textContent = reason;
      }
      btn.disabled = false;
    }
  });
  if (!phone) {
    const copies = copiesYouHave(config.stt_kind === 'engine' && config.stt_model ? config.stt_model : 'small', sizes);
    if (copies) body.append(copies);
  }

  body.append(await agentVoices());
  const close = document.createElement('p');
  close.className = 'set-note';
  close.textContent = `To talk instead of typing, click the microphone once to start and once more to stop${phone ? '' : ', or press Ctrl+Space'}. Voice mode keeps listening: it sends after a pause and listens again after the reply.`;
  body.append(close);
}

// "This phone": the switch for the phone's own speech and what the phone can do itself.
async function thisPhone(sec, redraw) {
  const has = await phoneAbilities();
  const yes = (v) => `<span class="badge ${v ? 'ok' : 'neutral'}">${v ? 'YES' : 'NONE'}</span>`;
  sec.innerHTML = `<h3 class="set-h">This phone</h3>
    <label class="check"><input type="checkbox" name="phone_speech"${PH.on ? ' checked' : ''}> <span>Use this phone's own speech when it has it</span></label>
    <div class="kv"><span>Speech to text</span><span class="kv-val">${yes(has.stt)}</span></div>
    <div class="kv"><span>Text to speech</span><span class="kv-val">${yes(has.tts)}</span></div>
    <p class="set-note">The phone's own speech works without a service or a key and keeps what you say on the phone where it can.${has.stt ? '' : ' This phone offers no speech to text to the app: install an app that offers the system\'s speech service (such as the phone maker\'s speech recognition), then open this page again.'}</p>
    <p class="set-note">Whatever the phone does not have can use a speech service instead:</p>`;
  $('[name=phone_speech]', sec).addEventListener('change', (e) => {
    setPhoneSpeech(e.currentTarget.checked);
    toast(PH.on ? 'Using this phone\'s own speech where it has it' : 'Using the speech service below');
    redraw();
  });
}

// "Use copies you already have": the engine's two parts, a hearing model and the voice's files.
function copiesYouHave(size, sizes) {
  const entry = sizes.find((s) => s.id === size);
  const name = entry ? String(entry.label).split(' —')[0] : size;
  const buttons = [
    lfBtn({ req: { what: 'engine', parts: ['hearing', 'speaking'] }, pick: 'either', label: 'the voice engine' }, 'Use a voice engine I have'),
    lfBtn({ req: { what: 'hearing', id: size }, pick: 'folder', label: `the hearing model (${name})` }, 'Use a hearing model I have'),
    lfBtn({ req: { what: 'speaking' }, pick: 'either', label: 'the voice (kokoro-v1.0.onnx and voices-v1.0.bin)' }, 'Use voice files I have'),
  ].filter(Boolean);
  if (!buttons.length) return null;
  const sec = document.createElement('details');
  sec.className = 'set-block voice-copies';
  sec.innerHTML = '<summary>Use copies you already have</summary><p class="set-note"></p><div class="row-actions"></div>';
  $('.set-note', sec).textContent = `Already have the engine (hearing and speaking parts), the hearing model (${name}) or the voice files (kokoro-v1.0.onnx and voices-v1.0.bin)? Point the app at them and nothing is downloaded.`;
  $('.row-actions', sec).append(...buttons);
  return sec;
}

// One row per agent: its voice menu and Play; a change is saved at once.
async function agentVoices() {
  const sec = document.createElement('section');
  sec.className = 'set-block';
  sec.innerHTML = '<h3 class="set-h">Each agent\'s voice</h3>';
  if (!S.agents.length) { sec.insertAdjacentHTML('beforeend', '<p class="set-note">No agents yet.</p>'); return sec; }
  const choices = await voiceChoices();
  for (const a of S.agents) {
    const row = document.createElement('div');
    row.className = 'kv';
    row.dataset.slug = a.slug;
    row.innerHTML = `<label for="voice-${esc(a.slug)}"></label><span class="kv-val"><select id="voice-${esc(a.slug)}">${voiceOptionsHtml(choices, a.spec.voice || '')}</select><button type="button" class="btn small">Play</button></span>`;
    $('label', row).textContent = a.spec.name;
    const menu = $('select', row);
    menu.addEventListener('change', async () => {
      try {
        await api(`/api/agents/${encodeURIComponent(a.slug)}`, { method: 'PUT', body: JSON.stringify({ ...a.spec, voice: menu.value || null }) });
        await loadAll().catch(() => {});
        toast(`${a.spec.name}'s voice is saved.`);
      } catch (e) { toast(e.message, true); }
    });
    $('button', row).addEventListener('click', (e) => playVoice(e.currentTarget, menu.value, a.spec.name));
    sec.append(row);
  }
  return sec;
}
