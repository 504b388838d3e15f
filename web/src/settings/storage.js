// Settings › Storage: what the app keeps on disk, group by group, with a removal for each line that
// can go; and the start-up note about part-downloads left untouched for a week.
import { S, ls, lsSet } from '../state.js';
import { esc, friendly, folderWords } from '../text.js';
import { api, HOSTED, viaNode } from '../transport.js';
import { toast, confirmDlg, goLink, settingsName } from '../ui.js';
import { fmtBytes } from '../download_words.js';
import { freeWords, partAge, staleWords, staleNote, staleNoteDue, removalOf } from './node_words.js';

const STALE_AFTER_START = 20000;

function lineRow(line, redraw) {
  const row = document.createElement('div');
  row.className = 'kv st-line';
  const name = document.createElement('span');
  name.className = 'st-name';
  name.textContent = line.name || '';
  if (line.partial) name.insertAdjacentHTML('beforeend', ' <span class="badge neutral">PART</span>');
  const detail = document.createElement('span');
  detail.className = 'kv-val st-detail';
  detail.textContent = `${line.detail || ''}${partAge(line)}`;
  const size = document.createElement('span');
  size.className = 'st-size mono';
  size.textContent = fmtBytes(line.bytes || 0);
  row.append(name, detail, size);
  const rm = removalOf(line);
  if (rm) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'btn small';
    b.textContent = rm.button;
    b.setAttribute('aria-label', `${rm.button} ${line.name || ''}`);
    b.addEventListener('click', async () => {
      if (!(await confirmDlg(rm.question, rm.button))) return;
      try {
        await api(rm.path, { method: 'POST', body: JSON.stringify(rm.body) });
        toast('It is removed, and the space is free again.');
        redraw();
      } catch (e) { toast(e.message, true); }
    });
    row.append(b);
  }
  return row;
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
  const free = freeWords(st.free_bytes, st.keep_free);
  const top = document.createElement('section');
  top.className = 'set-block';
  top.innerHTML = `<div class="kv"><span>The app keeps</span><span class="kv-val">${esc(fmtBytes(st.total_bytes || 0))}</span></div>
    <div class="kv"><span>Free on the drive</span><span class="kv-val st-free${free.low ? ' bad' : ''}"><strong>${esc(free.text)}</strong></span></div>
    <div class="kv"><span>Where</span><span class="kv-val">${st.shared_dir ? folderWords(st.shared_dir, S.homeDir) : ''}</span></div>`;
  const frag = document.createDocumentFragment();
  frag.append(top);
  const stale = staleWords(st.stale_partials);
  if (stale) {
    const p = document.createElement('p');
    p.className = 'set-callout st-stale';
    p.textContent = stale;
    frag.append(p);
  }
  for (const g of Array.isArray(st.groups) ? st.groups : []) {
    const sec = document.createElement('section');
    sec.className = 'set-block st-group';
    const h = document.createElement('h3');
    h.className = 'set-h';
    h.textContent = g.title || '';
    sec.append(h);
    const lines = Array.isArray(g.lines) ? g.lines : [];
    if (!lines.length) sec.insertAdjacentHTML('beforeend', '<p class="set-note">Nothing yet.</p>');
    for (const line of lines) sec.append(lineRow(line, redraw));
    if (g.page) {
      const p = document.createElement('p');
      p.className = 'set-note';
      p.innerHTML = `Downloads and choices are made on the ${goLink(g.page, `${settingsName(g.page)}`)} page.`;
      sec.append(p);
    }
    frag.append(sec);
  }
  const end = document.createElement('p');
  end.className = 'set-note';
  end.textContent = 'Models, engines and caches are shared by every account on this computer; the last group is this account\'s own.';
  frag.append(end);
  body.replaceChildren(frag);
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
