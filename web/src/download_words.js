// Downloads in words, the same everywhere: amounts, percentage and speed, whether a download fits on
// the drive, where "Use a copy I have" is offered and how picked paths are joined. No DOM here.

// Bytes in words: "1.2 GB" from 10^9, "340 MB" from 10^6, "3 KB" from 10^3, else "12 B"; nothing is 0.
export function fmtBytes(bytes) {
  const n = Number(bytes) || 0;
  if (n >= 1e9) return `${(n / 1e9).toFixed(1)} GB`;
  if (n >= 1e6) return `${Math.round(n / 1e6)} MB`;
  if (n >= 1e3) return `${Math.round(n / 1e3)} KB`;
  return `${n} B`;
}

// The whole percentage of a download (of its total, else of `size`), at most 100; null when unknown.
export function dlPct(entry, size = 0) {
  const total = Number(entry && entry.total) || Number(size) || 0;
  if (!total) return null;
  return Math.min(100, Math.floor(((Number(entry && entry.completed) || 0) / total) * 100));
}

// "1.2 GB of 4.9 GB · 24% · 3 MB/s" ("of about" when the total is an estimate).
export function dlText(entry, size = 0) {
  const e = entry || {};
  const total = Number(e.total) || Number(size) || 0;
  let t = fmtBytes(e.completed);
  if (total) t += ` of ${e.approx ? 'about ' : ''}${fmtBytes(total)}`;
  const pct = dlPct(e, size);
  if (pct !== null) t += ` · ${pct}%`;
  if (Number(e.speed) > 0) t += ` · ${fmtBytes(e.speed)}/s`;
  return t;
}

// What one reading of the media engine's download record means to a page following a download
// there: "downloading", "failed", "done", or "lost" when it names no download at all, which the
// node answers when the engine does not answer and the engine when it was started afresh. A lost
// download is no finished one: the files may never have arrived.
export function engineDownloadState(download) {
  const status = download && download.status;
  if (status === 'downloading' || status === 'failed') return status;
  return !status || status === 'idle' ? 'lost' : 'done';
}

// How many readings in a row that name no download a page takes before it says the download stopped.
export const ENGINE_LOST_READINGS = 5;

const KEEP_FREE = 10 * 1024 ** 3;

// Whether a download of `size` bytes goes ahead with `free` bytes on the drive: "go", "ask" (it
// would leave less than 10 GiB) or "refuse" (it does not fit). Unknown sizes go ahead.
export function roomVerdict(size, free) {
  const s = Number(size) || 0; const f = Number(free) || 0;
  if (!s || !f) return 'go';
  if (s > f) return 'refuse';
  return f - s < KEEP_FREE ? 'ask' : 'go';
}

// Whether "Use a copy I have" is offered: the file must be on the computer that uses it, so not
// when the node is a phone (its record's `os`) nor while another computer is opened from here.
export function copyOffered(os, via) {
  return !['android', 'ios'].includes(os) && !via;
}

// A path inside a folder, joined the way the folder's path is written.
export function joinPath(folder, name) {
  const back = folder.includes('\\') && !folder.includes('/');
  const sep = back ? '\\' : '/';
  return folder.endsWith(sep) ? `${folder}${name}` : `${folder}${sep}${name}`;
}
