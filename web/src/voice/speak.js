// Reading a text aloud in the app's voice: POST /api/speech/speak and the answer's audio played from
// an object address, one reading at a time; a press on the playing button stops it.
import { S } from '../state.js';
import { friendly } from '../text.js';
import { afetch, failureText } from '../transport.js';
import { toast } from '../ui.js';

const IDLE = '🔈 read aloud';
let current = null; // { audio, url, btn }

function reset(btn) {
  if (!btn) return;
  btn.textContent = IDLE;
  btn.classList.remove('playing');
  delete btn.dataset.was;
}

function stopCurrent() {
  if (!current) return null;
  const { audio, url, btn } = current;
  current = null;
  audio.pause();
  URL.revokeObjectURL(url);
  reset(btn);
  return btn;
}

// `on`: `agent` (whose voice; given, even as null, it replaces the open agent), `voice`, and the
// callbacks `onPlay`, `onDone` and `onFail` (given the message).
export async function speakText(text, btn = null, _listenAfter = false, on = {}) {
  if (!String(text || '').trim()) return;
  const was = stopCurrent();
  if (was && was === btn) return;
  if (btn) btn.textContent = '… fetching';
  const agent = 'agent' in on ? on.agent : (S.agent ? S.agent.slug : null);
  try {
    const body = { text, agent };
    if (on.voice) body.voice = on.voice;
    const res = await afetch('/api/speech/speak', { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
    if (!res.ok) throw new Error(await failureText(res));
    const url = URL.createObjectURL(await res.blob());
    const audio = new Audio(url);
    const mine = { audio, url, btn };
    current = mine;
    audio.addEventListener('ended', () => {
      if (current !== mine) return;
      current = null;
      URL.revokeObjectURL(url);
      reset(btn);
      if (on.onDone) on.onDone();
    });
    await audio.play();
    if (btn) { btn.textContent = '■ stop'; btn.classList.add('playing'); btn.dataset.was = '1'; }
    if (on.onPlay) on.onPlay();
  } catch (e) {
    reset(btn);
    if (on.onFail) on.onFail(friendly(e));
    else toast(e.message, true);
  }
}
