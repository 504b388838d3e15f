import assert from 'node:assert/strict';
import { test } from 'node:test';

import { pairedLine, intervalValue, logRowWords, newestRows, readNewestLog, syncRunWords, LOG_ROWS_SHOWN } from '../../web/src/settings/sync_words.js';

const NOW = Date.UTC(2030, 5, 1, 12);
const at = (secondsAgo) => new Date(NOW - secondsAgo * 1000).toISOString();

test('a paired computer\'s line says when its changes last arrived, by which road, and what is too large to sync', () => {
  const cases = [
    [{}, 'Not synced yet'],
    [{ last_attempt: at(600), last_error: 'no route' }, 'Not reached yet; last tried 10 minutes ago'],
    [{ last_ok: at(7200), route: 'lan 192.168.1.5:7788' }, 'Its changes last arrived here 2 hours ago, directly'],
    [{ last_ok: at(60), last_attempt: at(30), route: 'mailbox' }, 'Its changes last arrived here just now, through the relay'],
    [{ last_ok: at(60), route: 'lan 192.168.1.5:7788', waiting_large: 1 }, 'Its changes last arrived here just now, directly; 1 item is too large to sync'],
    [{ last_attempt: at(600), waiting_large: 3 }, 'Not reached yet; last tried 10 minutes ago; 3 items are too large to sync'],
    [{ waiting_large: 0 }, 'Not synced yet'],
  ];
  for (const [status, want] of cases) assert.equal(pairedLine(status, NOW), want, JSON.stringify(status));
});

test('the interval is a whole number of seconds, at least the loop\'s smallest', () => {
  for (const [typed, want] of [['45', 45], [' 10 ', 10], ['9', null], ['', null], ['1.5', null], ['-20', null], ['a lot', null]]) {
    assert.equal(intervalValue(typed), want, typed);
  }
});

test('the sync log in words, newest first and no more than the page shows', () => {
  const names = { 'n-desk': 'Desk' };
  assert.equal(logRowWords({ entity: 'session', op: 'upsert', node_id: 'n-desk', payload: { id: 'c1', title: 'Trip' } }, names), 'Chat “Trip” saved on Desk');
  assert.equal(logRowWords({ entity: 'session', op: 'delete', node_id: 'n-x', payload: { id: 'c1' } }, names), 'Chat deleted on n-x');
  assert.equal(logRowWords({ entity: 'message', op: 'upsert', node_id: 'n-desk', payload: null }, names), 'Message saved on Desk');
  const rows = Array.from({ length: LOG_ROWS_SHOWN + 5 }, (_, i) => ({ seq: i + 1 }));
  const shown = newestRows(rows);
  assert.equal(shown.length, LOG_ROWS_SHOWN);
  assert.deepEqual([shown[0].seq, shown.at(-1).seq], [LOG_ROWS_SHOWN + 5, 6]);
});

test('the newest rows of a long sync log are found without reading the whole log', async () => {
  // A log whose rows are numbered `every` apart up to `last`, read as the route reads it: the rows
  // after `since`, in order, at most 5000 of them.
  const logOf = (last, every = 1) => {
    const log = { reads: 0, rowsRead: 0 };
    log.read = async (since, limit) => {
      log.reads += 1;
      const rows = [];
      for (let seq = (Math.floor(Math.max(since, 0) / every) + 1) * every; seq <= last && rows.length < Math.min(limit, 5000); seq += every) rows.push({ seq });
      log.rowsRead += rows.length;
      return rows;
    };
    return log;
  };
  const cases = [
    // last number, rows numbered every, newest shown, oldest shown (numbers go missing only rarely)
    [0, 1, undefined, undefined],
    [5, 1, 5, 1],
    [LOG_ROWS_SHOWN, 1, LOG_ROWS_SHOWN, 1],
    [250_000, 1, 250_000, 250_000 - LOG_ROWS_SHOWN + 1],
    [1_000_000, 50, 1_000_000, 1_000_000 - 50 * (LOG_ROWS_SHOWN - 1)],
    [3_000_001, 3, 3_000_000, 3_000_000 - 3 * (LOG_ROWS_SHOWN - 1)],
  ];
  for (const [last, every, newest, oldest] of cases) {
    const log = logOf(last, every);
    const shown = await readNewestLog(log.read);
    const label = `${last} rows every ${every}`;
    assert.equal(shown.length, Math.min(LOG_ROWS_SHOWN, Math.floor(last / every)), label);
    assert.deepEqual([shown[0]?.seq, shown.at(-1)?.seq], [newest, oldest], label);
    assert.ok(shown.every((row, i) => i === 0 || row.seq < shown[i - 1].seq), label);
    assert.ok(log.reads <= 80, `${label}: ${log.reads} reads`);
    assert.ok(log.rowsRead <= 6 * LOG_ROWS_SHOWN + 5000, `${label}: ${log.rowsRead} rows read`);
  }
});

test('"Sync now" says how many computers it tried and did not reach', () => {
  const ok = { last_attempt: '2026-12-28T10:05:00Z', last_ok: '2026-12-28T10:05:00Z' };
  const failed = { last_attempt: '2026-12-28T10:05:00Z', last_error: 'connection refused' };
  const failedEarlier = { last_attempt: '2026-12-28T10:00:00Z', last_error: 'connection refused' };
  const before = { devices: [{ id: 'a', status: failedEarlier }, { id: 'c', status: {} }], peers: [{ id: 'p', status: failedEarlier }] };
  const cases = [
    [null, null, 'The sync has run.'],
    [before, { devices: [], peers: [] }, 'The sync has run.'],
    [before, { devices: [{ id: 'a', status: ok }], peers: [{ id: 'p', status: {} }] }, 'The sync has run.'],
    // Not tried again (a cycle was running when the button was pressed): the earlier failure is not news.
    [before, before, 'The sync has run.'],
    [before, { devices: [{ id: 'a', status: failed }, { id: 'c', status: ok }], peers: [{ id: 'p', status: failedEarlier }] }, 'The sync has run, but 1 computer could not be reached.'],
    [null, { devices: [{ id: 'a', status: failed }], peers: [] }, 'The sync has run, but 1 computer could not be reached.'],
    // A computer both of the account and paired counts once.
    [before, { devices: [{ id: 'a', status: failed }], peers: [{ id: 'a', status: failed }, { id: 'p', status: failed }] }, 'The sync has run, but 2 computers could not be reached.'],
  ];
  for (const [was, is, want] of cases) assert.equal(syncRunWords(was, is), want, JSON.stringify([was, is]));
});
