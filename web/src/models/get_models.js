// The settings page Local models (page id "local"): this computer, the model runner, the
// recommended model, the catalogue with a fit label per model, a search of the public model
// library with one row per size, and a model file the person already has. The probe, the fit, the
// catalogue and the downloads are the node's; this page draws and asks.
import { $, $$ } from '../dom.js';
import { emit } from '../events.js';
import { S } from '../state.js';
import { api } from '../transport.js';
import { friendly, plural } from '../text.js';
import { toast, confirmDlg, infoWindow } from '../ui.js';
import { loadAll } from '../lists.js';
import { ucard, capHTML } from '../settings/cards.js';
import {
  FIT, CAP_ICONS, cardNote, fitOf, quantOf, qualityWords, sizeWords, computerLine, tooBigWords, recommendedWords, recommendedRow,
} from './fit.js';
import { streamTo, roomFor, lfBtn, dlCell, liveLine, followDownloads, startDownload } from '../downloads.js';
import { redrawSettings } from '../settings/frame.js';
import { picturePartCopy } from './details.js';

const MODEL_FILE = { req: { what: 'model-file' }, pick: 'file', label: 'a model file (.gguf)' };
const RUNNER_FILE = { req: { what: 'runner' }, pick: 'either', label: 'the model runner' };

const licenceWords = (l) => (l ? `${l} licence` : '');
const el = (tag, cls, text) => {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
};
const btn = (text, onClick, cls = 'btn small') => {
  const b = el('button', cls, text);
  b.type = 'button';
  b.addEventListener('click', (e) => onClick(e, b));
  return b;
};
function fitBadge(fit) {
  const f = FIT[fitOf(fit)];
  const b = el('span', `badge fit ${f.cls}`, f.badge);
  b.title = f.sentence;
  return b.outerHTML;
}
function section(pane, title) {
  const s = el('section', 'lm-section');
  s.append(el('h3', 'set-h', title));
  pane.append(s);
  return s;
}

// "Use a copy I have", or null where the file could not be on the computer that uses it.
const copyButton = (spec, text) => lfBtn(spec, text);

// The address of a repository's page on the public model library.
const HUB_PAGE = 'https://huggingface.co/';

// A card's capability icons from its details.
function capIcons(card) {
  return CAP_ICONS.filter(([k]) => card && card[k]).map(([, word, tip]) => capHTML(word, tip));
}

// A model's information window: the blurb, the note from its details (when they came), and the facts.
function cardInfo(m, card) {
  const f = FIT[fitOf(m.fit)];
  const box = el('div', 'lm-info');
  if (m.blurb) box.append(el('p', '', m.blurb));
  if (card) box.append(el('p', '', cardNote(card, m.fit)));
  const rows = el('dl', 'lm-facts');
  const row = (k, v) => { rows.append(el('dt', '', k)); const d = el('dd'); if (typeof v === 'string') d.textContent = v; else d.append(v); rows.append(d); };
  row('Download', sizeWords(m.size_bytes));
  row('Licence', m.license || 'not stated');
  row('On this computer', `${f.badge}: ${f.sentence}`);
  const a = el('a', '', m.repo);
  a.href = HUB_PAGE + m.repo;
  a.target = '_blank';
  a.rel = 'noopener noreferrer';
  row('Publisher\'s page', a);
  box.append(rows);
  infoWindow(m.name, '', (body) => body.append(box));
}

function catalogueCard(m, local, redraw) {
  const fit = fitOf(m.fit);
  const badges = [];
  if (m.best) badges.push('<span class="badge best" title="The largest model that runs quickly on this computer.">BEST HERE</span>');
  badges.push(fitBadge(m.fit));
  const foot = [sizeWords(m.size_bytes), licenceWords(m.license)].filter(Boolean).join(' · ') + (m.sees_pictures ? ' · can see pictures' : '');
  let actions;
  let note = '';
  if (m.installed && m.picture_download) {
    // The picture part of an installed model on its way (or stopped on the way): its own line.
    actions = el('div', 'lm-part');
    actions.append(el('span', 'lm-part-label', 'Picture part:'));
    actions.append(dlCell({
      download: m.picture_download, file: m.file, redraw, copy: picturePartCopy(m),
      onGet: (b) => {
        b.disabled = true;
        startDownload('/api/local/models/see-images', { file: m.file }, redraw, 'The model can see pictures now.');
      },
    }));
  } else if (m.installed) {
    actions = el('div');
    actions.append(el('span', 'badge local', 'INSTALLED'));
    actions.append(btn('Remove', async () => {
      const ok = await confirmDlg(`Remove ${m.name} from this computer? This frees about ${sizeWords(m.size_bytes)}. A version you trained or renamed from it goes too; the model can be downloaded again at any time.`, 'Remove');
      if (!ok) return;
      try {
        await api('/api/local/models/delete', { method: 'POST', body: JSON.stringify({ file: m.file }) });
        await loadAll();
        toast(`${m.name} is removed.`);
        redraw(false);
      } catch (e) { toast(e.message, true); }
    }, 'btn small danger'));
  } else if (fit === 'tight' && !m.download) {
    note = tooBigWords(m, local.hardware);
  } else {
    actions = dlCell({
      download: m.download, file: m.file, size: m.size_bytes, redraw,
      copy: { req: { what: 'text-model', id: m.id }, pick: 'file', label: m.name },
      onGet: async (b) => {
        if (fit === 'tight' && !m.download) { toast(`${m.name} needs more memory than this computer has.`, true); return; }
        if (!(await roomFor(m.size_bytes, local.free_disk_bytes))) return;
        b.disabled = true;
        startDownload('/api/local/models/get', { id: m.id }, redraw, 'The model is ready.');
      },
    });
  }
  const card = ucard({ title: m.name, badges, blurb: m.blurb || '', facts: foot, note, actions, cls: 'lm-card' });
  card.dataset.id = m.id;
  card.tabIndex = 0;
  card.setAttribute('aria-label', `${m.name}: details`);
  const open = () => cardInfo(m, card.details || null);
  card.addEventListener('click', (e) => { if (!e.target.closest('button, a, input, select, .tip')) open(); });
  card.addEventListener('keydown', (e) => { if ((e.key === 'Enter' || e.key === ' ') && e.target === card) { e.preventDefault(); open(); } });
  return card;
}

// The sizes of one library repository, as rows.
async function showSizes(card, repo, local, redraw) {
  let box = $('.lm-sizes', card);
  if (!box) { box = el('div', 'lm-sizes'); card.append(box); }
  box.textContent = 'Reading…';
  let files;
  try {
    files = await api(`/api/local/hub-files?repo=${encodeURIComponent(repo)}`);
  } catch (e) { box.textContent = friendly(e); return; }
  files = [...(files || [])].sort((a, b) => a.size_bytes - b.size_bytes);
  if (!files.length) { box.textContent = 'No model file was found in it.'; return; }
  box.replaceChildren();
  const best = recommendedRow(files);
  files.forEach((f, i) => {
    const row = el('div', 'lm-size-row');
    const name = i === 0 ? 'Smallest' : i === files.length - 1 ? 'Largest' : `Size ${i + 1}`;
    const words = [name, sizeWords(f.size_bytes), qualityWords(quantOf(f.file))].filter(Boolean).join(' · ')
      + (f.parts && f.parts.length > 1 ? ` · in ${f.parts.length} pieces` : '') + (f.mmproj_url ? ' · sees pictures' : '');
    const label = el('span', 'lm-size-words', words);
    label.title = f.file;
    row.append(label);
    row.insertAdjacentHTML('beforeend', fitBadge(f.fit));
    if (i === best) row.append(el('span', 'badge local', 'RECOMMENDED'));
    if (f.installed) row.append(el('span', 'badge local', 'INSTALLED'));
    else if (fitOf(f.fit) === 'tight' && !f.download) row.append(el('span', 'lm-too-big', 'Too big for this computer.'));
    else {
      const again = (ready) => (ready || !card.isConnected ? redraw(ready) : showSizes(card, repo, local, redraw));
      row.append(dlCell({
        download: f.download, file: f.file, size: f.size_bytes, redraw: again,
        copy: { req: { what: 'library-model', repo, files: f.parts && f.parts.length ? f.parts : [{ file: f.file, size_bytes: f.size_bytes }] }, pick: f.parts && f.parts.length > 1 ? 'folder' : 'either', label: f.file },
        onGet: async (b) => {
          if (!(await roomFor(f.size_bytes, local.free_disk_bytes))) return;
          b.disabled = true;
          startDownload('/api/local/models/get-url', {
            url: f.url, file: f.file, size_bytes: f.size_bytes, repo, mmproj_url: f.mmproj_url || null, parts: f.parts || [],
          }, again, 'The model is ready.');
        },
      }));
      followDownloads(box, again);
    }
    box.append(row);
  });
}

async function search(out, text, local, redraw) {
  const q = text.trim();
  if (!q) return;
  out.replaceChildren(el('p', 'lm-searching', `Searching the library for "${q}"…`));
  out.scrollIntoView({ block: 'nearest' });
  let found;
  try {
    found = await api(`/api/local/search?q=${encodeURIComponent(q)}`);
  } catch (e) { out.replaceChildren(el('p', 'set-failed', friendly(e))); return; }
  found = found || [];
  if (!found.length) { out.replaceChildren(el('p', '', 'Nothing found. Try another word.')); return; }
  out.replaceChildren(el('p', '', `${plural(found.length, 'result')} for "${q}"${found.length > 20 ? ', the best 20 shown' : ''}`));
  for (const r of found.slice(0, 20)) {
    const title = r.name || (r.repo || '').split('/')[1] || r.repo;
    const foot = `from ${r.maker || (r.repo || '').split('/')[0]} · ${Math.round((Number(r.downloads) || 0) / 1000)}k downloads${r.gated ? ' · needs the maker\'s permission on their site' : ''}`;
    const badges = r.card && r.card.fit_about ? [fitBadge(r.card.fit_about)] : [];
    const card = ucard({ title, badges, caps: capIcons(r.card), facts: foot, buttons: [{ label: 'Sizes', onClick: () => showSizes(card, r.repo, local, redraw) }], cls: 'lm-card' });
    card.querySelector('.ucard-title').title = r.repo;
    out.append(card);
  }
}

function runnerSection(pane, local, redraw) {
  const rt = local.runtime || {};
  const s = section(pane, 'Model runner');
  const line = el('p', 'lm-line');
  const badge = (t, cls = '') => { const b = el('span', `badge ${cls}`, t); line.append(b, ' '); };
  if (rt.running) {
    badge('IN USE', 'local');
    line.append(`${String(rt.active || '').replace(/\.gguf$/, '')} is loaded `);
    line.append(btn('Free the memory', async () => {
      try { await api('/api/local/unload', { method: 'POST' }); redraw(false); } catch (e) { toast(e.message, true); }
    }));
  } else if (rt.installed) {
    badge('READY', 'local');
    line.append('starts when you use a local model');
  } else if (rt.downloading) {
    badge('SETTING UP');
    line.append(rt.download ? liveLine(rt.download) : 'downloading in the background');
  } else {
    badge('SETTING UP');
    line.append('installs itself in the background (needs the internet once) ');
    const copy = copyButton(RUNNER_FILE);
    if (copy) line.append(copy);
  }
  s.append(line);
  // The background install failed (offline, say): why, in words for people (the download's own text
  // names addresses and the library that failed), and a way to try again now.
  if (!rt.running && !rt.installed && !rt.downloading && rt.failed) {
    const failed = el('p', 'lm-line lm-failed', `The last try failed: ${friendly(rt.failed, 'download')} `);
    const box = el('div', 'lm-progress');
    failed.append(btn('Try again', async (_, b) => {
      b.disabled = true;
      try {
        await streamTo('/api/local/runtime/install', {}, box, 'Setting up the model runner');
        toast('The model runner is ready.');
        redraw(true);
      } catch (e) {
        toast(friendly(e, 'download'), true, { worded: true });
        redraw(false);
      }
    }));
    s.append(failed, box);
  }
}

// The page, drawn into `pane`.
export async function renderLocalPage(pane) {
  const local = await api('/api/local');
  const redraw = async (ready) => {
    if (ready) { try { await loadAll(); } catch { /* the lists stay as they were */ } }
    if (pane.isConnected) redrawSettings('local');
  };
  pane.replaceChildren();
  if (local.supported === false) {
    pane.append(el('p', 'lm-line', 'Local models run on a computer, not on a phone. Download them on one of your computers: they then appear in this device\'s model menu under that computer\'s name, and chats that use them run there.'));
    pane.append(btn('Your devices', () => emit('open-settings', { page: 'computers' })));
    return;
  }
  section(pane, 'This computer').append(el('p', 'lm-line', computerLine(local.hardware, local.free_disk_bytes)));
  runnerSection(pane, local, redraw);
  const catalog = local.catalog || [];
  section(pane, 'Recommended').append(el('p', 'lm-line', recommendedWords(catalog.find((m) => m.best))));
  const grid = el('div', 'lm-grid');
  for (const m of catalog) grid.append(catalogueCard(m, local, redraw));
  pane.lastChild.append(grid);

  const find = section(pane, 'Search the model library');
  const bar = el('div', 'lm-search');
  const field = el('input');
  field.type = 'search';
  field.placeholder = 'A model\'s name, such as qwen or gemma';
  field.setAttribute('aria-label', 'Search the model library');
  const out = el('div', 'lm-results');
  bar.append(field, btn('Search', () => search(out, field.value, local, redraw)));
  field.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); search(out, field.value, local, redraw); } });
  find.append(bar, out);

  const own = el('div', 'lm-own');
  const ownCopy = copyButton(MODEL_FILE, 'Use a model file I have (.gguf)');
  if (ownCopy) own.append(ownCopy);
  own.append(el('p', 'lm-line', 'Models download straight from their publishers into this app\'s folder. Nothing runs until you use one.'));
  pane.append(own);

  const adv = el('details', 'lm-adv');
  adv.append(el('summary', '', 'Advanced: model runner'));
  const rt = local.runtime || {};
  adv.append(el('p', 'lm-line', rt.installed && rt.version ? `Version ${rt.version}.` : 'It is not installed yet.'));
  const box = el('div', 'lm-progress');
  const re = btn('Reinstall the model runner', async (_, b) => {
    b.disabled = true;
    try {
      await streamTo('/api/local/runtime/install', {}, box, 'Reinstalling the model runner');
      toast('The model runner is ready.');
      redraw(true);
    } catch (e) {
      box.textContent = `Reinstalling the model runner did not finish. ${friendly(e, 'download')}`;
      b.disabled = false;
    }
  });
  adv.append(re);
  const runnerCopy = copyButton(RUNNER_FILE);
  if (runnerCopy) adv.append(runnerCopy);
  adv.append(box);
  pane.append(adv);
  followDownloads(pane, redraw);

  // The cards' details come from the model library in one call; without them the cards stay plain.
  const repos = [...new Set(catalog.map((m) => m.repo).filter(Boolean))];
  if (!repos.length) return;
  api(`/api/local/cards?repos=${encodeURIComponent(repos.join(','))}`, { quiet: true }).then((cards) => {
    for (const c of $$('.lm-card[data-id]', grid)) {
      const m = catalog.find((x) => x.id === c.dataset.id);
      const card = m && cards && cards[m.repo];
      if (!card) continue;
      c.details = card;
      const caps = capIcons(card);
      if (caps.length) c.querySelector('.ucard-top').insertAdjacentHTML('afterend', `<div class="ucard-caps">${caps.join('')}</div>`);
    }
  }).catch(() => { /* the cards stay plain */ });
}

