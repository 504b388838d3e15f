// Voice mode: talking hands-free. A take ends after a two-second pause, its words are sent, the
// reply is read aloud, and the next take starts after it. Kept on the device ("cvn.voice").
import { lsSet } from '../state.js';
import { $ } from '../dom.js';
import { toast } from '../ui.js';
import { on } from '../events.js';
import { voiceModeWords } from './rules.js';
import { voice, recording, startRec, stopRec } from './record.js';
import { speakText, stopAudio } from './speak.js';

export const voiceOn = () => voice.mode;

function paint() {
  const btn = $('#btn-voice-mode');
  if (!btn) return;
  btn.classList.toggle('on', voice.mode);
  btn.setAttribute('aria-pressed', voice.mode ? 'true' : 'false');
  const words = voiceModeWords(voice.mode);
  btn.title = words;
  btn.setAttribute('aria-label', words);
  const shown = $('#voice-words');
  shown.textContent = 'Voice mode on';
  shown.hidden = !voice.mode;
}

function setVoiceMode(on) {
  voice.mode = on;
  lsSet('cvn.voice', on ? '1' : '0');
  paint();
}

// Starts the next take after a reply was read, when voice mode is still on and the chat is in view.
function listenAgain() {
  const idle = () => voice.mode && !recording() && !$('#view-chat').hidden && !document.hidden;
  if (!idle()) return;
  setTimeout(() => { if (idle()) startRec(); }, 350);
}

// A take in which voice mode heard no voice: it stops listening and says so.
function heardNothing() {
  setVoiceMode(false);
  toast('Voice mode heard nothing, so it stopped listening. Press the microphone to talk again.');
}

// A reply finished: in voice mode it is read aloud on its own button, then the next take starts.
export function replyDone(text, btn) {
  if (!voice.mode) return;
  if (String(text || '').trim()) speakText(text, btn, true);
  else listenAgain();
}

export function installVoiceMode() {
  const btn = $('#btn-voice-mode');
  btn.innerHTML = '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M4 10v4M8 7v10M12 4v16M16 7v10M20 10v4"/></svg>';
  btn.hidden = false;
  paint();
  on('listen-again', listenAgain);
  on('voice-mode-heard-nothing', heardNothing);
  btn.addEventListener('click', () => {
    setVoiceMode(!voice.mode);
    if (voice.mode) {
      toast('Voice mode is on. Speak; a two-second pause sends it, and the reply is read aloud.');
      if (!recording()) startRec();
    } else {
      stopRec();
      stopAudio();
      toast('Voice mode is off.');
    }
  });
}
