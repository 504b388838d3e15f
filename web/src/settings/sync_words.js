// The words of the sync part of Your devices: a paired computer's line, the sync interval typed, and
// the rows of the sync log. No DOM here.
import { ago } from '../text.js';

// The sync loop never runs more often than this; the node raises a smaller interval to it.
export const MIN_INTERVAL_SECS = 10;
// The newest rows of the sync log that the page shows.
export const LOG_ROWS_SHOWN = 100;

const secondsOf = (text) => {
  const t = Date.parse(text || '');
  return Number.isFinite(t) ? t / 1000 : 0;
};

// The line under a paired computer's name, from its sync status.
export function pairedLine(status = {}, now = Date.now()) {
  const s = status || {};
  if (s.last_ok) {
    return `Its changes last arrived here ${ago(secondsOf(s.last_ok), now)}${String(s.route || '').startsWith('mailbox') ? ', through the relay' : ', directly'}`;
  }
  if (s.last_attempt) return `Not reached yet; last tried ${ago(secondsOf(s.last_attempt), now)}`;
  return 'Not synced yet';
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
