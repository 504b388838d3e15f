// The words of the sync part of Your devices: a paired computer's line, the sync interval typed, and
// the rows of the sync log. No DOM here.
import { ago, plural } from '../text.js';

// The sync loop never runs more often than this; the node raises a smaller interval to it.
export const MIN_INTERVAL_SECS = 10;
// The newest rows of the sync log that the page shows.
export const LOG_ROWS_SHOWN = 100;
// The most rows the log route answers at once.
const LOG_READ_MOST = 5000;

const secondsOf = (text) => {
  const t = Date.parse(text || '');
  return Number.isFinite(t) ? t / 1000 : 0;
};

// What a computer's sync status holds back because it is too large (chats, messages, files), in
// words, or '' when nothing is.
export function waitingLargeWords(status = {}) {
  const n = Number((status || {}).waiting_large) || 0;
  return n > 0 ? `${plural(n, 'item')} ${n === 1 ? 'is' : 'are'} too large to sync` : '';
}

// The line under a paired computer's name, from its sync status.
export function pairedLine(status = {}, now = Date.now()) {
  const s = status || {};
  const waiting = waitingLargeWords(s);
  let line = 'Not synced yet';
  if (s.last_ok) {
    line = `Its changes last arrived here ${ago(secondsOf(s.last_ok), now)}${String(s.route || '').startsWith('mailbox') ? ', through the relay' : ', directly'}`;
  } else if (s.last_attempt) {
    line = `Not reached yet; last tried ${ago(secondsOf(s.last_attempt), now)}`;
  }
  return waiting ? `${line}; ${waiting}` : line;
}

// What "Sync now" tells once the sync has run, from the sync status read before it and after it
// (either null when that read failed): how many computers, of the account or paired, were tried
// since the press (their last try changed) and not reached. A press while a cycle runs only asks for
// one more, so a computer not tried again is not counted on an earlier try's word.
export function syncRunWords(before, after) {
  const tries = (sync) => [...((sync && sync.devices) || []), ...((sync && sync.peers) || [])].filter((c) => c && c.id && c.status);
  const earlier = new Map(tries(before).map((c) => [c.id, c.status.last_attempt]));
  const missed = new Set(tries(after).filter((c) => c.status.last_error && c.status.last_attempt !== earlier.get(c.id)).map((c) => c.id)).size;
  if (!missed) return 'The sync has run.';
  return `The sync has run, but ${plural(missed, 'computer')} could not be reached.`;
}

// The interval typed in seconds: a whole number of at least MIN_INTERVAL_SECS, else null.
export function intervalValue(text) {
  const t = String(text ?? '').trim();
  if (!/^\d+$/.test(t)) return null;
  const n = Number(t);
  return n >= MIN_INTERVAL_SECS ? n : null;
}

const ENTITY_WORDS = { session: 'Chat', message: 'Message' };
const OP_WORDS = { upsert: 'saved', delete: 'deleted' };

// One row of GET /api/sync/log in words: what changed and on which computer (`names`: node id ->
// name), with a chat's title when the row carries one.
export function logRowWords(row, names = {}) {
  const what = ENTITY_WORDS[row.entity] || String(row.entity || 'Change');
  const op = OP_WORDS[row.op] || String(row.op || 'changed');
  const title = row.entity === 'session' && row.payload && typeof row.payload.title === 'string' && row.payload.title
    ? ` “${row.payload.title}”` : '';
  const where = names[row.node_id] || row.node_id || 'an unknown computer';
  return `${what}${title} ${op} on ${where}`;
}

// The newest rows first, at most LOG_ROWS_SHOWN of them, from rows in ascending order.
export function newestRows(rows) {
  return rows.slice(-LOG_ROWS_SHOWN).reverse();
}

// The newest rows of the sync log, newest first. The log route reads only forward, from a sequence
// number (`read(since, limit)`: the rows after `since`, in ascending order), and the log never
// shrinks, so its end is found with one-row reads: forward in growing steps, then by halves. Then
// only the last rows are read, a window that widens backwards while it holds too few (numbers can
// be missing). A log of a million rows takes a few dozen one-row reads, not the whole log.
export async function readNewestLog(read) {
  const first = await read(0, 1);
  if (!first.length) return [];
  let known = first[0].seq;  // a row that exists
  let beyond = null;         // a number with no row after it
  for (let step = LOG_ROWS_SHOWN; beyond === null; step *= 2) {
    const next = await read(known + step, 1);
    if (next.length) known = next[0].seq;
    else beyond = known + step;
  }
  while (beyond - known > LOG_ROWS_SHOWN) {
    const middle = Math.floor((known + beyond) / 2);
    const next = await read(middle, 1);
    if (next.length) known = next[0].seq;
    else beyond = middle;
  }
  let rows = [];
  for (let end = beyond, width = 2 * LOG_ROWS_SHOWN; ; end -= width, width = Math.min(4 * width, LOG_READ_MOST)) {
    const since = Math.max(0, end - width);
    const got = await read(since, end - since);
    rows = got.filter((row) => row.seq <= end).concat(rows);
    if (rows.length >= LOG_ROWS_SHOWN || since === 0) break;
  }
  return newestRows(rows);
}
