// Words for people: escaping, sentences, failure texts, sizes, counts and ids. No DOM here.

export function esc(value) {
  if (value === null || value === undefined) return '';
  return String(value)
    .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}

// The trimmed text with a capital first letter and a closing stop unless it already ends as a
// sentence ends. A text that begins with one of `names` (a computer's, say) keeps the name as its
// owner wrote it.
export function sentence(text, names = []) {
  const t = String(text ?? '').trim();
  if (!t) return 'No reason was given.';
  const named = names.some((n) => n && t.startsWith(n) && !/[\p{L}\p{N}]/u.test(t.charAt(n.length)));
  const first = named ? t : t.charAt(0).toUpperCase() + t.slice(1);
  return /[.!?)…:"'”’]$/.test(first) ? first : `${first}.`;
}

// The message of the first brace-enclosed record holding `error` or `message` as text, then a
// `message` inside that text; the raw text when there is none.
function digMessage(raw) {
  let text = String(raw ?? '');
  const pick = (t) => {
    const re = /\{[^{}]*\}/g;
    let m;
    while ((m = re.exec(t))) {
      try {
        const obj = JSON.parse(m[0]);
        for (const k of ['error', 'message'])
          if (obj && typeof obj[k] === 'string') return obj[k];
      } catch { /* not a record: the next one */ }
    }
    return null;
  };
  const outer = pick(text);
  if (outer !== null) {
    text = outer;
    try {
      const inner = JSON.parse(text);
      if (inner && typeof inner.message === 'string') text = inner.message;
    } catch {
      const nested = pick(text);
      if (nested !== null) text = nested;
    }
  }
  return text;
}

export const NOT_ANSWERING = 'The app on this computer is not answering. If it was just started, wait a moment and try again.';

// A raw failure text turned into a sentence a person can act on. `place` is "account" for calls
// about the account service, "model" for those that reach a model service at its address (where
// a missing /v1 is the usual reason nothing answers), "download" for the app's own downloads and
// installs (whose address the person never typed); `names` are kept as written at its start (see
// `sentence`).
export function friendly(message, place, names = []) {
  const text = digMessage(message instanceof Error ? message.message : message);
  // A sentence the app wrote for the person already names the service and where to fix it.
  if (text.includes('Settings › ')) return sentence(stripMarkers(text), names);
  const low = text.toLowerCase();
  // The browsers' own words for a request that reached nothing ("Load failed" is Safari's): never
  // the app's words that end so, such as "upload failed" or "download failed".
  if (/failed to fetch|networkerror|\bload failed/.test(low)) return NOT_ANSWERING;
  if (UNREACHABLE.test(low)) {
    if (place === 'account') return 'Could not reach the account service. Check this computer\'s internet connection; your devices will show again when it is back.';
    if (place === 'download') return 'The app could not download it. Check this computer\'s internet connection.';
    return 'The app could not reach the service. Check its address and this computer\'s connection.';
  }
  if (/401|unauthori[sz]ed|invalid.*key|authentication/.test(low)) return 'The key or sign-in was refused. Check it and try again.';
  if (/429|rate limit|allowance/.test(low))
    return low.includes('allowance') ? text : 'The service asks for fewer requests for now. Try again in a minute.';
  if (/\b404\b/.test(text)) {
    if (place === 'model') return 'Nothing answers at that address. Check it; most cloud services need /v1 at the end.';
    if (place === 'download') return 'The file is no longer where the app downloads it from. Try again later.';
    return 'Nothing answers at that address. Check it.';
  }
  if (/insufficient_quota|billing|credit/.test(low)) return 'The service says the account is out of credit.';
  if (low.includes('no agent set')) return 'Choose an agent first.';
  if (text.includes('engine-missing')) return 'The training engine is not set up yet. Press Train again; the app sets it up first.';
  return plain(text, names);
}

// `friendly` for a failure about a file or folder the person named: the rules see the reason with
// the name (or each of several: a path, then its file name) hidden wherever it occurs, so that a
// name holding "credit" or "401" never turns the reason into an unrelated sentence; the names come
// back where they stood. The caller puts its own words naming the file in front.
export function friendlyAbout(message, name, place) {
  let text = digMessage(message instanceof Error ? message.message : message);
  const hidden = [];
  for (const n of (Array.isArray(name) ? name : [name]).map((x) => String(x ?? ''))) {
    if (!n || !text.includes(n)) continue;
    const mark = String.fromCharCode(0xE000 + hidden.length);
    text = text.split(n).join(mark);
    hidden.push([mark, n]);
  }
  let words = friendly(text, place, hidden.map(([mark]) => mark));
  for (const [mark, n] of hidden.reverse()) words = words.split(mark).join(n);
  return words;
}

// A failure that says nothing could be reached: a host not found, a connection refused or one that
// could not be made.
const UNREACHABLE = /error sending request|connection refused|dns error|tcp connect|could not resolve|couldn't resolve|failed to connect|couldn't connect/;

export function unreachable(message) {
  return UNREACHABLE.test(digMessage(message instanceof Error ? message.message : message).toLowerCase());
}

// A raw failure text as a sentence, as its sender wrote it less the markers, quotes and braces.
export function plainReason(message, names = []) {
  return plain(digMessage(message instanceof Error ? message.message : message), names);
}

function plain(text, names) {
  let t = stripMarkers(text)
    .replace(/^\s*(anyhow error|io error|error)\s*:\s*/i, '')
    .replace(/[`{}]/g, '')
    .replace(/node\.part/g, 'the download');
  if (t.length > 300) t = t.slice(0, 300);
  return sentence(t, names);
}

export function stripMarkers(text) {
  return String(text ?? '').replace(/ \(not-installed:[^)]*\)/g, '');
}

export function gb(bytes) { return `${(Number(bytes) / 1e9).toFixed(1)} GB`; }
export function gbs(size) { const n = Number(size); return `${n < 1 ? n.toFixed(2) : n.toFixed(1)} GB`; }

export function plural(n, one, many) {
  const num = Number(n).toLocaleString();
  return `${num} ${Number(n) === 1 ? one : (many || `${one}s`)}`;
}

// A hidden id from a typed name: lower case, accents dropped, other runs "-", at most 24
// characters, then "-" and four random base-36 characters.
export function newId(name, random = Math.random) {
  let base = String(name ?? '').toLowerCase().normalize('NFKD').replace(/[\u0300-\u036f]/g, '')
    .replace(/[^a-z0-9]+/g, '-').replace(/^-+|-+$/g, '').slice(0, 24);
  if (!base) base = 'item';
  let tail = '';
  for (let i = 0; i < 4; i++) tail += Math.floor(random() * 36).toString(36);
  return `${base}-${tail}`;
}

// How long a notice stays: 7 s plus 45 ms a character, at most 14 s; a failure 12 s plus 45 ms a
// character, at most 24 s.
export function noticeMillis(text, failure) {
  const n = String(text ?? '').length * 45;
  return failure ? Math.min(24000, 12000 + n) : Math.min(14000, 7000 + n);
}

// The first sentence of a failed tool step: "error:" dropped, first line, up to the end of the
// first sentence, at most 110 characters (else 107 and "…").
export function firstSentence(text) {
  let t = stripMarkers(text).replace(/^\s*error:\s*/i, '');
  t = t.split('\n')[0].trim();
  const m = t.match(/^.*?[.!?](?=\s|$)/);
  if (m) t = m[0];
  return t.length > 110 ? `${t.slice(0, 107)}…` : t;
}

// Whether a label only repeats what the element already shows.
export function repeatsVisible(title, visible) {
  const a = title.trim().toLowerCase(); const b = visible.trim().toLowerCase();
  if (!a) return true;
  if (!b) return false;
  if (a === b || a.startsWith(b) || b.startsWith(a)) return true;
  const words = new Set(b.match(/[\p{L}\p{N}]+/gu) || []);
  const has = (w) => words.has(w) || words.has(`${w}s`) || (w.endsWith('s') && words.has(w.slice(0, -1)));
  return (a.match(/[\p{L}\p{N}]+/gu) || []).filter((w) => w.length > 2).every(has);
}

// "never", "just now", then minutes, hours or days ago from a time in seconds since the epoch.
export function ago(seconds, nowMs = Date.now()) {
  if (seconds === null || seconds === undefined || seconds === '' || !Number(seconds)) return 'never';
  const minutes = (nowMs / 1000 - Number(seconds)) / 60;
  if (minutes < 2) return 'just now';
  if (minutes < 60) return `${plural(Math.round(minutes), 'minute')} ago`;
  if (minutes < 1440) return `${plural(Math.round(minutes / 60), 'hour')} ago`;
  return `${plural(Math.round(minutes / 1440), 'day')} ago`;
}

// Base64 of bytes, built in slices so that a large buffer never overflows the call stack, and back.
export function b64(bytes) {
  const u = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  let s = '';
  for (let i = 0; i < u.length; i += 32768) s += String.fromCharCode.apply(null, u.subarray(i, i + 32768));
  return btoa(s);
}
export function fromB64(text) {
  const bin = atob(String(text || ''));
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

export function hex(bytes) {
  return [...(bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes))].map((b) => b.toString(16).padStart(2, '0')).join('');
}
export function fromHex(text) {
  const t = String(text || '');
  if (t.length % 2 || /[^0-9a-f]/i.test(t)) throw new Error('not hex');
  const out = new Uint8Array(t.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(t.slice(2 * i, 2 * i + 2), 16);
  return out;
}

// A folder path in words: its name and where it is ("in Work › Notes in your home folder", "in
// your home folder", "in /srv"); the home folder itself is "Your home folder". `home` is the home
// folder as a folder list told it ('' when not known yet).
export function folderParts(path, home = '') {
  const raw = String(path ?? '');
  const back = raw.includes('\\') && !raw.includes('/');
  const sep = back ? '\\' : '/';
  const trim = (p) => (p.length > 1 ? p.replace(back ? /\\+$/ : /\/+$/, '') : p);
  const p = trim(raw);
  const h = home ? trim(String(home)) : '';
  if (h && p === h) return { name: 'Your home folder', where: '' };
  if (p === sep || !p) return { name: p, where: '' };
  const cut = p.lastIndexOf(sep);
  const name = cut >= 0 ? p.slice(cut + 1) || p : p;
  if (h && p.startsWith(h + sep)) {
    const below = p.slice(h.length + 1).split(sep).slice(0, -1);
    return { name, where: below.length ? `${below.join(' › ')} in your home folder` : 'your home folder' };
  }
  const parent = cut > 0 ? p.slice(0, cut) : (cut === 0 ? sep : '');
  return { name, where: parent ? (back || parent.startsWith('/') ? parent : `/${parent}`) : '' };
}

// The name, and in brackets the place, or the name alone.
export function folderText(path, home = '') {
  const { name, where } = folderParts(path, home);
  return where ? `${name} (in ${where})` : name;
}

// The name in bold and the place in small print, with the whole path as the hover text (markup).
export function folderWords(path, home = '') {
  const { name, where } = folderParts(path, home);
  return `<span class="folder-words" title="${esc(path)}"><strong>${esc(name)}</strong>${where ? ` <small>in ${esc(where)}</small>` : ''}</span>`;
}
