// The voice's rules in words and numbers, with no page element: which hearing model suits this
// computer, what a finished take is worth, a press on a phone's microphone, the level watcher of
// voice mode, the recording clock and the microphone button's words.

// The hearing accuracy for this computer, from the media catalogue's `hw`.
export function hearingSizeFor(hw = {}) {
  const gpu = Number(hw && hw.gpu_gb) || 0;
  const ram = Number(hw && hw.ram_gb) || 0;
  if (gpu >= 6) return 'medium';
  if (ram >= 12) return 'small';
  if (ram >= 6) return 'base';
  return 'tiny';
}

// Whether a failure says the voice parts are not installed.
export const voiceMissing = (message) => String((message && message.message) || message || '').includes('not-installed:voice');

export const SHORT_MS = 400;
export const SILENT_PEAK = 0.002;

// What a finished take leads to: "send" (to the hearing route), "voice-mode-nothing" (voice mode
// heard no voice), "no-sound" (it ran but nothing came through) or "drop" (too short: said nothing).
export function takeVerdict({ ms, bytes, peak, spoke, voiceMode }) {
  const short = ms < SHORT_MS;
  const empty = bytes < 1000;
  const silent = !(peak >= SILENT_PEAK);
  if (!short && !empty && !silent && spoke) return 'send';
  if (voiceMode && !spoke) return 'voice-mode-nothing';
  if (!short && (empty || silent)) return 'no-sound';
  return 'drop';
}

export const TAP_MS = 350;
export const SLIDE_PX = 48;

// A phone press let go after `ms`: "tap" when too short to record, else "use".
export const holdEnd = (ms) => (ms < TAP_MS ? 'tap' : 'use');

// Whether a pointer at (x, y) has slid more than 48 px outside the button's box on any side.
export function slidAway(box, x, y) {
  return x < box.left - SLIDE_PX || x > box.right + SLIDE_PX || y < box.top - SLIDE_PX || y > box.bottom + SLIDE_PX;
}

export const WATCH = { warmMs: 600, floor: 0.004, rise: 1.8, least: 0.012, pauseMs: 2000, nothingMs: 12000 };

// The root mean square of a window of samples.
export function rms(samples) {
  let sum = 0;
  for (let i = 0; i < samples.length; i++) sum += samples[i] * samples[i];
  return samples.length ? Math.sqrt(sum / samples.length) : 0;
}

// One look of voice mode's watcher at `level`, `t` ms after the take began. `w` is the watcher's
// state ({ floor, spoke, lastVoice }), changed in place; answers true when the take should stop.
export function watchStep(w, t, level) {
  if (t < WATCH.warmMs && level * WATCH.rise > w.floor) w.floor = level * WATCH.rise;
  if (level > Math.max(WATCH.least, w.floor)) { w.spoke = true; w.lastVoice = t; }
  if (w.spoke) return t - w.lastVoice >= WATCH.pauseMs;
  return t >= WATCH.nothingMs;
}

export const newWatch = () => ({ floor: WATCH.floor, spoke: false, lastVoice: 0 });

// The recording clock: minutes and two-digit seconds, "Listening " first in voice mode.
export function clockWords(ms, voiceMode = false) {
  const s = Math.max(0, Math.floor(ms / 1000));
  return `${voiceMode ? 'Listening ' : ''}${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

// The microphone button's tooltip and label, on or off, on a phone or a computer.
export function micWords(on, phone) {
  if (phone) return on ? 'Let go to use what you said; slide away to cancel' : 'Hold to talk; let go to use what you said; slide away to cancel';
  return on ? 'Stop listening and use what you said' : 'Talk: click to start, click again to stop';
}

// The voice-mode button's tooltip and label.
export const voiceModeWords = (on) => (on ? 'Voice mode is on: click to switch it off' : 'Voice mode: talk hands-free; what you say is sent and the reply is read aloud');

// A failure of the phone's own speech as a text: a text, or an object with `message` or `error`.
export function pluginError(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string' && e.message) return e.message;
  if (e && typeof e.error === 'string' && e.error) return e.error;
  return 'The phone\'s speech did not answer.';
}
