// The words of Settings › Storage, Display & install and Advanced, worked out from the node's
// answers alone. Touches no page element.
import { fmtBytes } from '../download_words.js';
import { plural, sentence } from '../text.js';

const GPU_WORDS = { vulkan: ', which uses the graphics card when there is one', cuda: ', which uses the NVIDIA card', cpu: ', which uses the processor' };

// An installed component's version in words.
export function versionWords(version) {
  const v = String(version ?? '').trim();
  if (!v) return 'Installed.';
  let m = /^b(\d+)(?:\s+([a-z]+))?$/i.exec(v);
  if (m) return `Build ${m[1]}${GPU_WORDS[(m[2] || '').toLowerCase()] || ''}.`;
  m = /torch\s+(\d[\w.]*?)(\+(?:cu\d+|cpu|rocm[\w.]*))?(?:\s+(cpu|cuda|gpu))?$/i.exec(v);
  if (m) {
    const build = (m[2] || '').toLowerCase();
    const mark = (m[3] || '').toLowerCase();
    const cuda = build.startsWith('+cu') && build !== '+cpu';
    const nvidia = cuda || mark === 'cuda' || mark === 'gpu';
    let words = `PyTorch ${m[1]}${nvidia ? ' with NVIDIA support' : ''}.`;
    if (mark === 'cpu') words += ' It runs on the processor here.';
    else if (cuda) words += ' It uses the NVIDIA card.';
    return words;
  }
  if (/^v?\d/i.test(v)) return `Version ${v.replace(/^v/i, '')}.`;
  return sentence(v);
}

// "Free on the drive": the free bytes, and whether they are under what the app likes to keep free.
export function freeWords(free, keepFree) {
  if (free === undefined || free === null || !Number.isFinite(Number(free))) return { text: 'not known on this system', low: false };
  const low = Number.isFinite(Number(keepFree)) && Number(keepFree) > 0 && Number(free) < Number(keepFree);
  return { text: `${fmtBytes(free)}${low ? ' · under the 10 GB the app likes to keep free' : ''}`, low };
}

// The age a part-download shows: only a part untouched for a week or more.
export function partAge(line) {
  const days = Math.floor(Number(line && line.age_days));
  return line && line.partial && days >= 7 ? ` · untouched for ${plural(days, 'day')}` : '';
}

// The storage page's line about part-downloads untouched for a week.
export function staleWords(n) {
  const c = Math.floor(Number(n) || 0);
  if (c < 1) return '';
  return `${c === 1 ? 'One part-download has' : `${c} part-downloads have`} sat untouched for a week or more. Resume ${c === 1 ? 'it' : 'them'} from the models pages, or discard ${c === 1 ? 'it' : 'them'} below.`;
}

// The start-up note about the same parts, or '' when there are none.
export function staleNote(n) {
  const c = Math.floor(Number(n) || 0);
  if (c < 1) return '';
  return `${c === 1 ? 'A part-download has' : `${c} part-downloads have`} sat untouched for a week. Settings › Storage shows ${c === 1 ? 'it' : 'them'}.`;
}

export const STALE_NOTE_EVERY = 7 * 24 * 3600 * 1000;

// Whether the start-up note may show again, given when it last showed (ms, or nothing).
export function staleNoteDue(last, now) {
  const t = Number(last);
  return !Number.isFinite(t) || t <= 0 || now - t >= STALE_NOTE_EVERY || now < t;
}

// What removing a storage line asks and calls: { button, question, path, body }, or null for a line
// that cannot be removed here.
export function removalOf(line) {
  const r = line && line.remove;
  if (!r || !r.kind) return null;
  const name = String(line.name || r.name || '');
  const again = `Remove ${name} from this computer? It can be downloaded again.`;
  const discard = `Discard what arrived of ${name}?`;
  switch (r.kind) {
    case 'text-model': return { button: 'Remove', question: again, path: '/api/local/models/delete', body: { file: r.file } };
    case 'text-part': return { button: 'Discard', question: discard, path: '/api/local/models/discard', body: { file: r.file } };
    case 'media-model': return { button: line.partial ? 'Discard' : 'Remove', question: again, path: '/api/media/remove', body: { repo: r.repo } };
    case 'clear': return { button: 'Clear', question: `Clear ${name.toLowerCase()}? They are made again when needed.`, path: '/api/storage/clear', body: { dir: r.dir } };
    case 'runtime-leftover': return { button: 'Discard', question: discard, path: '/api/storage/clear', body: { leftover: r.name } };
    default: return null;
  }
}

// "Summarise at": whole numbers limited to 0..95; anything not a number is 0.
export function compactValue(typed) {
  const text = String(typed ?? '').trim();
  const n = text === '' ? NaN : Math.round(Number(text));
  if (!Number.isFinite(n)) return 0;
  return Math.min(95, Math.max(0, n));
}

export function compactSaved(n) {
  return n > 0 ? `Chats are summarised at ${n}% full.` : 'Chats are never summarised.';
}

// "Your folder" of a signed-in account: "<name>'s folder", only an apostrophe after a final s.
export function folderOwner(acct) {
  const who = String((acct && (acct.name || acct.email)) || '').trim();
  if (!who) return 'Your folder';
  return `${who}${/s$/i.test(who) ? '\'' : '\'s'} folder`;
}
