// What is typed in the message box and not sent yet, kept per chat in this browser's local storage:
// a reload, a restarted browser or a tab the phone dropped gives it back in its own chat. The box
// is each chat's own: switching chats keeps the text of the one left and shows that of the one
// opened. Files attached and not sent are not kept (they are in the page only). The rules at the
// top touch no page element, so that they run under node --test.
import { S, subscribe, ls, lsSet, lsKeys } from './state.js';
import { $ } from './dom.js';

const PREFIX = 'cvn.draft.';
// A longer text is not kept; the storage of a page holds a few million characters in all.
export const DRAFT_MAX = 200000;
// A draft left this long goes at page start: the chats that are gone (a deleted chat is kept for 30
// days) leave theirs behind.
export const DRAFT_DAYS = 30;
const DAY = 24 * 3600 * 1000;
const SAVE_AFTER = 400; // milliseconds after the last change of the box

// The stored form of a draft written at `now`, or null when there is nothing to keep: an empty or
// blank text, or one over DRAFT_MAX characters.
export function draftRecord(text, now) {
  if (typeof text !== 'string' || !text.trim() || text.length > DRAFT_MAX) return null;
  return JSON.stringify({ at: now, text });
}

// The text of a stored draft; '' for none and for one that does not read.
export function draftText(stored) {
  try {
    const d = JSON.parse(stored);
    return d && typeof d.text === 'string' ? d.text : '';
  } catch { return ''; }
}

// Which of the stored drafts ([key, value] pairs) go at page start: those older than DRAFT_DAYS,
// and those that do not read.
export function staleDrafts(entries, now) {
  const fresh = (value) => {
    try {
      const d = JSON.parse(value);
      return !!d && typeof d.text === 'string' && Number.isFinite(d.at) && now - d.at <= DRAFT_DAYS * DAY;
    } catch { return false; }
  };
  return entries.filter(([, value]) => !fresh(value)).map(([key]) => key);
}

// The person's messages of `stored` (the chat's messages as the node lists them), as the page
// draws them: one bubble each.
const personMessages = (stored) => (Array.isArray(stored) ? stored : [])
  .filter((m) => m && m.role === 'user' && !['summary', 'tool', 'error'].includes(m.kind));

// Whether the chat holds the message `text` whose send the node answered with a failure, the page
// having shown `before` of the person's messages when it went: the node lists more of them now, and
// the last is that text. A turn that failed keeps the message with its failure; a send refused
// before that (too long, say) keeps nothing, and the text is lost unless it goes back in the box.
// The count tells a refused "ok" from the "ok" sent before it.
export function messageKept(stored, text, before) {
  const mine = personMessages(stored);
  return mine.length > before && String(mine[mine.length - 1].content ?? '') === text;
}

// ---- the box ------------------------------------------------------------------------------------

// Where a draft belongs: an ordinary chat, a shared chat, or the new chat of an agent (in a
// project or not), which has no id until its first message goes.
export const chatPlace = (id) => `c:${id}`;
export const sharedPlace = (id) => `s:${id}`;
export const newChatPlace = (agent, project) => `n:${agent}/${project || ''}`;

function placeOpen() {
  if (S.shared) return sharedPlace(S.shared.id);
  if (S.session) return chatPlace(S.session.id);
  if (S.agent) return newChatPlace(S.agent.slug, S.project && S.project.slug);
  return null;
}

const nodeId = () => (S.node && S.node.node && S.node.node.id) || '';
const keyOf = (place) => (place ? `${PREFIX}${nodeId()}.${place}` : null);

// The key of the draft the box holds now; null until a chat shows.
let shown = null;
let timer = null;

const read = (key) => draftText(ls(key, ''));

function write(key, text) {
  const value = draftRecord(text, Date.now());
  if (value === null) lsSet(key, null);
  else if (read(key) !== text) lsSet(key, value);
}

function flush() {
  clearTimeout(timer);
  timer = null;
  if (shown) write(shown, $('#input').value);
}

// The box shows `text`, sized to it once its chat shows (a hidden box measures nothing).
function fill(text) {
  const box = $('#input');
  box.value = text;
  requestAnimationFrame(() => box.dispatchEvent(new Event('input', { bubbles: true })));
}

function showOpen() {
  const key = keyOf(placeOpen());
  if (key === shown) return;
  const had = shown !== null;
  flush();
  shown = key;
  // The first chat after the page loads gets its draft unless something was typed meanwhile.
  if (had || !$('#input').value) fill(key ? read(key) : '');
}

export const draftShown = (place) => shown !== null && shown === keyOf(place);

// The new chat `from` became the chat `to` on the node: its draft is that chat's now.
export function draftMoves(from, to) {
  const a = keyOf(from);
  const b = keyOf(to);
  if (shown === a) { flush(); shown = b; }
  const text = read(a);
  lsSet(a, null);
  if (text && !read(b)) write(b, text);
}

// The message of `place` went: its draft goes with it.
export function dropDraft(place) {
  const key = keyOf(place);
  if (key === shown) { clearTimeout(timer); timer = null; }
  lsSet(key, null);
}

// The text of a message that did not go is that chat's draft again, unless something new was typed
// there meanwhile. True when it is back in the box (the box shows that chat and was empty).
export function putBackDraft(place, text) {
  const key = keyOf(place);
  if (key === shown) {
    if ($('#input').value) return false;
    fill(text);
    flush();
    return true;
  }
  if (text && !read(key)) write(key, text);
  return false;
}

export function installDrafts() {
  const now = Date.now();
  for (const key of staleDrafts(lsKeys(PREFIX).map((k) => [k, ls(k, '')]), now)) lsSet(key, null);
  $('#input').addEventListener('input', () => {
    clearTimeout(timer);
    timer = setTimeout(flush, SAVE_AFTER);
  });
  window.addEventListener('pagehide', flush);
  document.addEventListener('visibilitychange', () => { if (document.hidden) flush(); });
  subscribe(['shared', 'session', 'agent', 'project', 'node'], showOpen);
}
