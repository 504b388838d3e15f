// Reading a text aloud: through the phone's own speech when it is on and can speak, else the
// device's own voice when it has one and no speech service is set up, else the app's voice (POST
// /api/speech/speak, the answer's audio played from an object address). One reading at a time; a
// press on the playing button stops it.
import { S } from '../state.js';
import { $$ } from '../dom.js';
import { friendly } from '../text.js';
import { afetch, failureText } from '../transport.js';
import { toast } from '../ui.js';
import { phoneHas, phoneSpeech } from './phone_speech.js';
import { voiceMissing } from './rules.js';
import { offerVoiceInstall } from './install.js';
import { emit } from '../events.js';

const IDLE = '🔈 read aloud';
let current = null; // { audio, url, btn }: a reply playing in the app's voice
let phoneReading = null; // { btn }: a reading through the phone's speech
let deviceBtn = null; // the button of a reading in the device's own voice

function reset(btn) {
  if (!btn) return;
  btn.textContent = IDLE;
  btn.classList.remove('playing');
  delete btn.dataset.was;
}

function playing(btn) {
  if (!btn) return;
  btn.textContent = '■ stop';
  btn.classList.add('playing');
  btn.dataset.was = '1';
}

// Every reply button that shows it is playing goes back to idle.
function resetAll() { for (const b of $$('.read-aloud.playing')) reset(b); }

// Stops a reply playing in the app's voice; answers the button it was playing on.
export function stopAudio() {
  if (!current) return null;
  const { audio, url, btn } = current;
  current = null;
  audio.pause();
  URL.revokeObjectURL(url);
  reset(btn);
  resetAll();
  return btn;
}

export const audioPlaying = () => !!current;

function deviceVoiceReady() {
  const synth = typeof window !== 'undefined' ? window.speechSynthesis : null;
  return !!synth && synth.getVoices().length > 0 && !S.speechOwn;
}

// `on`: `agent` (whose voice; given, even as null, it replaces the open agent), `voice`, and the
// callbacks `onPlay`, `onDone` and `onFail` (given the message).
export async function speakText(text, btn = null, listenAfter = false, on = {}) {
  if (!String(text || '').trim()) return;
  // Voice mode (above this module) listens again when asked.
  const again = () => { if (listenAfter) emit('listen-again'); };

  if (phoneReading) {
    const was = phoneReading.btn;
    phoneReading = null;
    phoneSpeech('stop_speaking').catch(() => {});
    reset(was);
    if (was && was === btn) return;
  }

  if (await phoneHas('tts')) {
    stopAudio();
    resetAll();
    const mine = { btn };
    phoneReading = mine;
    playing(btn);
    if (on.onPlay) on.onPlay();
    try {
      await phoneSpeech('speak', { text });
    } catch (e) {
      if (on.onFail) on.onFail(e.message); else toast(e.message, true);
    }
    if (phoneReading === mine) {
      phoneReading = null;
      reset(btn);
      if (on.onDone) on.onDone();
      again();
    }
    return;
  }

  const was = stopAudio();
  if (was && was === btn) return;

  if (deviceVoiceReady()) {
    const synth = window.speechSynthesis;
    const speaking = deviceBtn;
    if (synth.speaking || synth.pending) {
      synth.cancel();
      reset(speaking);
      deviceBtn = null;
      if (speaking && speaking === btn) return;
    }
    const u = new SpeechSynthesisUtterance(text);
    deviceBtn = btn;
    const end = () => { if (deviceBtn === btn) deviceBtn = null; reset(btn); if (on.onDone) on.onDone(); again(); };
    u.onend = end;
    u.onerror = end;
    playing(btn);
    synth.speak(u);
    if (on.onPlay) on.onPlay();
    return;
  }

  if (btn) btn.textContent = '… fetching';
  const agent = 'agent' in on ? on.agent : (S.agent ? S.agent.slug : null);
  let mine = null;
  try {
    const body = { text, agent };
    if (on.voice) body.voice = on.voice;
    const res = await afetch('/api/speech/speak', { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
    if (!res.ok) throw new Error(await failureText(res));
    const url = URL.createObjectURL(await res.blob());
    const arrived = performance.now();
    const audio = new Audio(url);
    // From the sound's arrival to its playing (the benchmark reads it).
    audio.addEventListener('playing', () => performance.mark('cvn-reply-playing', { detail: { ms: performance.now() - arrived } }), { once: true });
    mine = { audio, url, btn };
    current = mine;
    audio.addEventListener('ended', () => {
      if (current !== mine) return;
      current = null;
      URL.revokeObjectURL(url);
      reset(btn);
      if (on.onDone) on.onDone();
      again();
    });
    await audio.play();
    if (current === mine) playing(btn);
    if (on.onPlay) on.onPlay();
  } catch (e) {
    if (mine && current === mine) { current = null; URL.revokeObjectURL(mine.url); }
    reset(btn);
    if (voiceMissing(e)) { offerVoiceInstall(() => speakText(text, btn, listenAfter, on)); return; }
    if (on.onFail) on.onFail(friendly(e));
    else toast(e.message, true);
  }
}
