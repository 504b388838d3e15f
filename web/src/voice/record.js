// Talking instead of typing: the microphone button (click to start and stop on a computer, press and
// hold on a phone), Ctrl+Space, and any text box spoken into. A take is recorded as a 16 kHz WAV
// (or heard by the phone's own speech), sent to the hearing route and its words put in the box.
import { ls } from '../state.js';
import { $, onPhone } from '../dom.js';
import { sentence, friendly } from '../text.js';
import { api } from '../transport.js';
import { toast } from '../ui.js';
import { WavRecorder, wavFrom, micReason } from './wav.js';
import {
  takeVerdict, holdEnd, slidAway, rms, watchStep, newWatch, clockWords, micWords, voiceMissing,
} from './rules.js';
import { phoneHas, phoneSpeech } from './phone_speech.js';
import { offerVoiceInstall } from './install.js';
import { emit } from '../events.js';

export const MIC_ICON = '<svg viewBox="0 0 24 24" aria-hidden="true"><rect x="9" y="3" width="6" height="11" rx="3"/><path d="M5.5 11a6.5 6.5 0 0 0 13 0M12 17.5V21M8.5 21h7"/></svg>';
const STOP_ICON = '<svg viewBox="0 0 24 24" aria-hidden="true"><rect x="7" y="7" width="10" height="10" rx="1.5" fill="currentColor"/></svg>';
const NOTHING_HEARD = 'Nothing was heard. Try again, a little closer to the microphone.';

let rec = null; // the running WavRecorder
let recChunks = [];
let recStart = 0;
let recTarget = null;
let recBtn = null;
let recClock = null;
let recQuiet = null;
let nativeRec = false;

// Voice mode, switched by its button (voice_mode.js) and kept on the device.
export const voice = { mode: ls('cvn.voice', '0') === '1' };
const voiceOn = () => voice.mode;

// The press on a phone: `active` while held, `cancelled` false, true (slid away, or the system
// cancelled it) or "tap" (too short to record), `down` when it began (0: no press).
export const holdTalk = { active: false, cancelled: false, down: 0 };

export const recording = () => !!rec || nativeRec;
const letGo = () => onPhone() && holdTalk.down > 0 && !holdTalk.active;

function recLook(on) {
  const btn = recBtn;
  if (btn) {
    btn.classList.toggle('rec', on);
    if (btn.id === 'btn-mic') {
      btn.innerHTML = on ? STOP_ICON : MIC_ICON;
      const words = micWords(on, onPhone());
      btn.title = words;
      btn.setAttribute('aria-label', words);
    }
  }
  clearInterval(recClock);
  recClock = null;
  $('#rec-time')?.remove();
  if (!on || !btn) return;
  const clock = document.createElement('div');
  clock.id = 'rec-time';
  clock.setAttribute('role', 'timer');
  // Placed again on every tick, so that it follows the button when the window changes size.
  const tick = () => {
    const box = btn.getBoundingClientRect();
    clock.style.left = `${box.left + box.width / 2}px`;
    clock.style.top = `${box.top - 20}px`;
    clock.textContent = clockWords(Date.now() - recStart, voiceOn());
  };
  tick();
  document.body.append(clock);
  recClock = setInterval(tick, 500);
}

function endPress() {
  holdTalk.active = false;
  holdTalk.cancelled = false;
  holdTalk.down = 0;
}

// The words heard go into the box they were meant for (the message box when that one is gone; it
// sizes itself on the input event, and in voice mode the composer sends them).
export function heard(text) {
  const box = recTarget && recTarget.isConnected ? recTarget : $('#input');
  box.value = box.value ? `${box.value} ${text}` : text;
  box.dispatchEvent(new Event('input', { bubbles: true }));
  if (box.id === 'input') {
    if (voiceOn()) emit('voice-send');
  } else box.focus();
}

async function phoneListen() {
  nativeRec = true;
  recStart = Date.now();
  recLook(true);
  try {
    const r = await phoneSpeech('listen', { hold: holdTalk.active });
    if (holdTalk.cancelled) {
      if (holdTalk.cancelled === true) toast('Recording cancelled.');
    } else {
      const text = String((r && r.text) || '').trim();
      if (text) heard(text); else toast(NOTHING_HEARD);
    }
  } catch (e) {
    toast(sentence(e.message), true);
  } finally {
    nativeRec = false;
    recLook(false);
    endPress();
  }
}

// Voice mode's ear on the take: stops it after a pause that follows speech, or when nothing was
// said for a while. Answers the way to stop watching, or null when no analyser could be made.
function watchLevel(stream, w) {
  try {
    const Ctx = window.AudioContext || window.webkitAudioContext;
    const ctx = new Ctx();
    const analyser = ctx.createAnalyser();
    analyser.fftSize = 1024;
    ctx.createMediaStreamSource(stream).connect(analyser);
    if (ctx.state === 'suspended') ctx.resume().catch(() => {});
    const buf = new Float32Array(analyser.fftSize);
    let frame = 0;
    const look = () => {
      analyser.getFloatTimeDomainData(buf);
      const t = Date.now() - recStart;
      if (watchStep(w, t, rms(buf))) {
        // How long after the last voice the take ended (the benchmark reads it).
        if (w.spoke) performance.mark('cvn-take-ended', { detail: { ms: t - w.lastVoice } });
        stopRec();
        return;
      }
      frame = requestAnimationFrame(look);
    };
    frame = requestAnimationFrame(look);
    return () => { cancelAnimationFrame(frame); ctx.close().catch(() => {}); };
  } catch {
    return null;
  }
}

async function finish(stream, w) {
  for (const track of stream.getTracks()) track.stop();
  if (recQuiet) recQuiet();
  recQuiet = null;
  const take = recChunks[0] || wavFrom([], 16000);
  recChunks = [];
  const ms = Date.now() - recStart;
  const cancelled = holdTalk.cancelled;
  rec = null;
  recLook(false);
  endPress();
  if (cancelled) {
    if (cancelled === true) toast('Recording cancelled.');
    return;
  }
  const verdict = takeVerdict({ ms, bytes: take.size, peak: take.peak, spoke: w.spoke, voiceMode: voiceOn() });
  if (verdict === 'voice-mode-nothing') { emit('voice-mode-heard-nothing'); return; }
  if (verdict === 'no-sound') {
    toast('The microphone recorded no sound. The recording ran but nothing came through. Check that the right microphone is chosen and not muted in this computer\'s sound settings, then try again.', true);
    return;
  }
  if (verdict !== 'send') return;
  await transcribe(take);
}

// The take's words into the box; with the voice not installed, its offer to install, after which
// the same take is heard. A take refused otherwise (too long, say) that was meant for the message
// box is kept as a file attached to the message, so that what was said is not lost. The answer box
// of an agent's question takes words only: there the notice says the take is gone.
async function transcribe(take) {
  const forMessage = !(recTarget && recTarget.isConnected) || recTarget.id === 'input';
  try {
    const r = await api('/api/speech/transcribe', { method: 'POST', body: take, headers: { 'content-type': 'audio/wav' }, loud: true });
    const text = String((r && r.text) || '').trim();
    if (text) heard(text); else toast(NOTHING_HEARD);
  } catch (e) {
    if (voiceMissing(e)) offerVoiceInstall(() => transcribe(take));
    else if (forMessage && emit('attach-files', [new File([take], `recording-${Date.now()}.wav`, { type: 'audio/wav' })]))
      toast(`${friendly(e)} The recording is kept as a file attached to your message.`, true, { worded: true });
    else toast(`${friendly(e)} The recording was not kept.`, true, { worded: true });
  }
}

// Starts a take whose words go to `target` (the message box when none), shown on `btn` (the
// microphone button when none).
export async function startRec(target = null, btn = null) {
  if (recording()) return;
  recTarget = target || $('#input');
  recBtn = btn || $('#btn-mic');
  if (letGo()) { endPress(); return; }
  if (await phoneHas('stt')) {
    if (letGo()) endPress();
    else if (!recording()) await phoneListen();
    return;
  }
  let stream;
  try {
    stream = await navigator.mediaDevices.getUserMedia({ audio: true });
  } catch (e) {
    toast(`The microphone is not available. ${micReason(e)}`, true);
    endPress();
    return;
  }
  if (letGo() || recording()) {
    for (const track of stream.getTracks()) track.stop();
    if (letGo()) endPress();
    return;
  }
  rec = new WavRecorder(stream);
  recChunks = [];
  recStart = Date.now();
  const w = newWatch();
  w.spoke = !voiceOn();
  rec.ondataavailable = (e) => recChunks.push(e.data);
  rec.onstop = () => finish(stream, w);
  if (voiceOn()) {
    recQuiet = watchLevel(stream, w);
    if (!recQuiet) w.spoke = true;
  }
  recLook(true);
  rec.start();
}

export function stopRec() {
  if (nativeRec) phoneSpeech('stop_listening').catch(() => {});
  if (rec && rec.state === 'recording') rec.stop();
}

// Speaks into any text box: the same as the microphone button, for that box and its button.
export const dictate = (target, btn) => startRec(target, btn);

// A talk button: press and hold on a phone (a short tap only hints, a slide away cancels), one click
// to start and one to stop on a computer.
export function talkButton(btn, target = null) {
  if (!onPhone()) {
    btn.addEventListener('click', () => { if (recording()) stopRec(); else startRec(target, btn); });
    return;
  }
  btn.style.touchAction = 'none';
  btn.addEventListener('contextmenu', (e) => e.preventDefault());
  btn.addEventListener('click', (e) => e.preventDefault());
  const cancel = () => {
    if (!holdTalk.active) return;
    holdTalk.active = false;
    holdTalk.cancelled = true;
    stopRec();
  };
  btn.addEventListener('pointerdown', (e) => {
    e.preventDefault();
    if (recording()) { holdTalk.active = false; stopRec(); return; }
    try { btn.setPointerCapture(e.pointerId); } catch { /* a synthetic press */ }
    holdTalk.active = true;
    holdTalk.cancelled = false;
    holdTalk.down = Date.now();
    startRec(target, btn);
  });
  btn.addEventListener('pointerup', () => {
    if (!holdTalk.active) return;
    holdTalk.active = false;
    if (holdEnd(Date.now() - holdTalk.down) === 'tap') {
      holdTalk.cancelled = 'tap';
      stopRec();
      toast('Hold the microphone while you talk, then let go.');
      return;
    }
    stopRec();
  });
  btn.addEventListener('pointercancel', cancel);
  btn.addEventListener('pointermove', (e) => {
    if (holdTalk.active && slidAway(btn.getBoundingClientRect(), e.clientX, e.clientY)) cancel();
  });
}

// The microphone button of the composer and Ctrl+Space anywhere.
export function installMic() {
  const btn = $('#btn-mic');
  btn.innerHTML = MIC_ICON;
  const words = micWords(false, onPhone());
  btn.title = words;
  btn.setAttribute('aria-label', words);
  btn.hidden = false;
  talkButton(btn);
  document.addEventListener('keydown', (e) => {
    if (!e.ctrlKey || e.code !== 'Space' || e.repeat) return;
    e.preventDefault();
    if (recording()) stopRec(); else startRec();
  });
}
