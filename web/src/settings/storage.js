// Settings › Storage: what the app keeps on disk, group by group, with a removal for each line that
// can go; and the start-up note about part-downloads left untouched for a week.
import { S, ls, lsSet } from '../state.js';
import { esc, friendly, folderWords } from '../text.js';
import { api, HOSTED, viaNode } from '../transport.js';
import { toast, confirmDlg, goLink, settingsName } from '../ui.js';
import { fmtBytes } from '../download_words.js';
import { freeWords, partAge, staleWords, staleNote, staleNoteDue, removalOf } from './node_words.js';

const STALE_AFTER_START = 20000;
const FIRST_LINES = 150;
const LINES_A_STEP = 400;

// One line as markup (all text escaped); its removal button carries the line's place in `lines`.
function lineHtml(line, at) {
  const rm = removalOf(line);
  const name = esc(line.name || '');
  return `<div class="kv st-line"><span class="st-name">${name}${line.partial ? ' <span class="badge neutral">PART</span>' : ''}</span>`
    + `<span class="kv-val st-detail">${esc(`${line.detail || ''}${partAge(line)}`)}</span><span class="st-size mono">${esc(fmtBytes(line.bytes || 0))}</span>`
    + `${rm ? `<button type="button" class="btn small" data-line="${at}" aria-label="${esc(rm.button)} ${name}">${esc(rm.button)}</button>` : ''}</div>`;
}

async function removeLine(line, redraw) {
  const rm = removalOf(line);
  if (!rm || !(await confirmDlg(rm.question, rm.button))) return;
  try {
    await api(rm.path, { method: 'POST', body: JSON.stringify(rm.body) });
    toast('It is removed, and the space is free again.');
    redraw();
  } catch (e) { toast(e.message, true); }
}

export async function renderStoragePage(body) {
  body.innerHTML = '<p class="set-note" role="status">Measuring…</p>';
  const redraw = () => renderStoragePage(body);
  let st;
  try { st = await api('/api/storage', { quiet: true }); } catch (e) {
    body.innerHTML = '<p class="set-failed" role="alert"></p>';
    body.firstChild.textContent = friendly(e);
    return;
  }
  const answered = performance.now();
  const free = freeWords(st.free_bytes, st.keep_free);
  const top = `<section class="set-block"><div class="kv"><span>The app keeps</span><span class="kv-val">${esc(fmtBytes(st.total_bytes || 0))}</span></div>
    <div class="kv"><span>Free on the drive</span><span class="kv-val st-free${free.low ? ' bad' : ''}"><strong>${esc(free.text)}</strong></span></div>
    <div class="kv"><span>Where</span><span class="kv-val">${st.shared_dir ? folderWords(st.shared_dir, S.homeDir) : ''}</span></div></section>`;
  // Thousands of lines: the first screenful is drawn at once as one piece of markup and the rest
  // follows in pieces, so that the page shows at once; one listener answers every button.
  const all = [];
  const rest = []; // [group index, line index] still to add
  let shown = 0;
  const parts = [top];
  const stale = staleWords(st.stale_partials);
  if (stale) parts.push(`<p class="set-callout st-stale">${esc(stale)}</p>`);
  (Array.isArray(st.groups) ? st.groups : []).forEach((g, gi) => {
    const lines = Array.isArray(g.lines) ? g.lines : [];
    parts.push(`<section class="set-block st-group"><h3 class="set-h">${esc(g.title || '')}</h3><div class="st-lines" data-g="${gi}">`);
    if (!lines.length) parts.push('<p class="set-note">Nothing yet.</p>');
    for (const line of lines) {
      if (shown < FIRST_LINES) { parts.push(lineHtml(line, all.length)); shown += 1; } else rest.push([gi, all.length]);
      all.push(line);
    }
    parts.push('</div>');
    if (g.page) parts.push(`<p class="set-note">Downloads and choices are made on the ${goLink(g.page, settingsName(g.page))} page.</p>`);
    parts.push('</section>');
  });
  parts.push('<p class="set-note">Models, engines and caches are shared by every account on this computer; the last group is this account\'s own.</p>');
  const seq = (body.dataset.drawing = String(Number(body.dataset.drawing || 0) + 1));
  body.innerHTML = parts.join('');
  body.onclick = (e) => {
    const b = e.target instanceof Element ? e.target.closest('button[data-line]') : null;
    if (b) removeLine(all[Number(b.dataset.line)], redraw);
  };
  const boxes = [...body.querySelectorAll('.st-lines')];
  const more = (from) => {
    if (body.dataset.drawing !== seq || !body.isConnected) return;
    const end = Math.min(rest.length, from + LINES_A_STEP);
    const byGroup = new Map();
    for (let k = from; k < end; k++) {
      const [gi, at] = rest[k];
      byGroup.set(gi, (byGroup.get(gi) || '') + lineHtml(all[at], at));
    }
    for (const [gi, html] of byGroup) boxes[gi].insertAdjacentHTML('beforeend', html);
    if (end < rest.length) setTimeout(() => more(end), 0);
    else performance.mark('cvn-storage-complete', { detail: { ms: performance.now() - answered } });
  };
  if (rest.length) setTimeout(() => more(0), 0);
  else performance.mark('cvn-storage-complete', { detail: { ms: performance.now() - answered } });
  performance.mark('cvn-storage-drawn', { detail: { ms: performance.now() - answered } });
}

// Once, 20 s after start: a note when part-downloads sat untouched for a week, at most once a week.
export function staleDownloadsNote() {
  if (HOSTED || viaNode()) return;
  setTimeout(async () => {
    if (!staleNoteDue(ls('cvn.stale-note', 0), Date.now())) return;
    try {
      const st = await api('/api/storage', { quiet: true });
      const words = staleNote(st && st.stale_partials);
      if (!words) return;
      lsSet('cvn.stale-note', Date.now());
      toast(words);
    } catch { /* a quiet check */ }
  }, STALE_AFTER_START);
}
