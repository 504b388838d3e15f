// Voice mode: talking hands-free. A take ends after a two-second pause, its words are sent, the
// reply is read aloud, and the next take starts after it. Kept on the device ("cvn.voice").
import { ls, lsSet } from '../state.js';
import { $ } from '../dom.js';
import { toast } from '../ui.js';
import { voiceModeWords } from './rules.js';
import { recording, startRec, stopRec } from './record.js';
import { speakText, stopAudio } from './speak.js';

let voiceMode = ls('cvn.voice', '0') === '1';

export const voiceOn = () => voiceMode;

function paint() {
  const btn = $('#btn-voice-mode');
  if (!btn) return;
  btn.classList.toggle('on', voiceMode);
  btn.setAttribute('aria-pressed', voiceMode ? 'true' : 'false');
  const words = voiceModeWords(voiceMode);
  btn.title = words;
  btn.setAttribute('aria-label', words);
  const shown = $('#voice-words');
  shown.textContent = 'Voice mode on';
  shown.hidden = !voiceMode;
}

function setVoiceMode(on) {
  voiceMode = on;
  lsSet('cvn.voice', on ? '1' : '0');
  paint();
}

// Starts the next take after a reply was read, when voice mode is still on and the chat is in view.
export function listenAgain() {
  const idle = () => voiceMode && !recording() && !$('#view-chat').hidden && !document.hidden;
  if (!idle()) return;
  setTimeout(() => { if (idle()) startRec(); }, 350);
}

// A take in which voice mode heard no voice: it stops listening and says so.
export function voiceModeHeardNothing() {
  setVoiceMode(false);
  toast('Voice mode heard nothing, so it stopped listening. Press the microphone to talk again.');
}

// A reply finished: in voice mode it is read aloud on its own button, then the next take starts.
export function replyDone(text, btn) {
  if (!voiceMode) return;
  if (String(text || '').trim()) speakText(text, btn, true);
  else listenAgain();
}

export function installVoiceMode() {
  const btn = $('#btn-voice-mode');
  btn.innerHTML = '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M4 10v4M8 7v10M12 4v16M16 7v10M20 10v4"/></svg>';
  btn.hidden = false;
  paint();
  btn.addEventListener('click', () => {
    setVoiceMode(!voiceMode);
    if (voiceMode) {
      toast('Voice mode is on. Speak; a two-second pause sends it, and the reply is read aloud.');
      if (!recording()) startRec();
    } else {
      stopRec();
      stopAudio();
      toast('Voice mode is off.');
    }
  });
}
