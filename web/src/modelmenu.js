// The model menu: a native select that keeps the value, drawn over by a folding picker with groups
// per service and per computer, a search box, and the reasons why another computer's models are
// missing.
import { S, update } from './state.js';
import { $, $$ } from './dom.js';
import { esc } from './text.js';
import { api } from './transport.js';
import { toast, focusSoon } from './ui.js';
import { modelGroups, modelFamilies, modelLabel, nameOfKey } from './models.js';

export function nameCtx() {
  const nodeNames = {};
  for (const n of (window.__switchNodes || [])) nodeNames[n.node_id] = n.name;
  return { models: S.models, elsewhere: S.elsewhere, providers: (S.node && S.node.providers) || [], nodeNames };
}

export function keyName(key) { return nameOfKey(key, nameCtx()); }

function defaultModelKey() {
  const d = S.node && S.node.default_model;
  return typeof d === 'string' ? d : '';
}

// Fills a model select. `blank` is the text of an empty first entry, or nothing for none.
export function renderModelSelect(select, key, blank) {
  const localOnly = select.dataset.localOnly === '1';
  const ctx = nameCtx();
  const parts = [];
  if (blank !== undefined && blank !== null) {
    let text = blank;
    const def = S.models.find((m) => m.key === defaultModelKey());
    if (blank === 'App default' && def) text = `App default (${modelLabel(def)})`;
    parts.push(`<option value="">${esc(text)}</option>`);
  }
  const groups = modelGroups(S.models, { localOnly, providers: ctx.providers });
  for (const g of groups) {
    parts.push(`<optgroup label="${esc(g.label)}" data-loc="${g.loc}" data-key="${esc(g.key)}"${g.title ? ` title="${esc(g.title)}"` : ''}>`);
    for (const m of g.models)
      parts.push(`<option value="${esc(m.key)}" data-sees="${m.vision ? 1 : 0}" data-notools="${m.tools === false ? 1 : 0}">${esc(modelLabel(m))}</option>`);
    parts.push('</optgroup>');
  }
  if (key && !S.models.some((m) => m.key === key)) {
    const pinned = key.match(/^@([^/]+)\/(.+)$/);
    const text = pinned
      ? `${nameOfKey(pinned[2], { ...ctx, models: [] })} (on ${(S.elsewhere.find((e) => e.node === pinned[1]) || {}).name || ctx.nodeNames[pinned[1]] || 'another computer'}, not reachable right now)`
      : `${nameOfKey(key, ctx)} (not available here)`;
    parts.push(`<option value="${esc(key)}">${esc(text)}</option>`);
  }
  for (const e of S.elsewhere) {
    parts.push(`<optgroup label="${esc(e.name ? `On ${e.name} · not available` : 'Your other computers · not available')}" data-loc="node" data-missing="1">`);
    parts.push(`<option disabled value="">${esc(e.reason)}</option></optgroup>`);
  }
  select.innerHTML = parts.join('');
  select.value = key || '';
  select.dataset.prev = select.value;
  if (blank !== undefined && blank !== null) select.dataset.blank = blank; else delete select.dataset.blank;
  select.setAttribute('data-models', '');
  enhanceModelSelect(select);
}

// ---- the picker ---------------------------------------------------------------------------------

let openPicker = null; // { select, el, button }

function chosenText(select) {
  const opt = select.selectedOptions[0];
  return opt ? opt.textContent.replace(/ · [\d.]+ GB$/, '') : '';
}

export function enhanceModelSelect(select) {
  select.classList.add('enhanced');
  select.tabIndex = -1;
  select.setAttribute('aria-hidden', 'true');
  let btn = select.nextElementSibling;
  if (!btn || !btn.classList.contains('model-btn')) {
    btn = document.createElement('button');
    btn.type = 'button';
    btn.className = 'model-btn';
    select.after(btn);
    btn.addEventListener('click', () => {
      if (openPicker && openPicker.select === select) closeModelPicker();
      else openModelPicker(select);
    });
  }
  const key = select.value;
  const entry = S.models.find((m) => m.key === key);
  const name = select.value || select.dataset.blank !== undefined ? chosenText(select) : '';
  btn.innerHTML = `<span class="mb-name"></span>${entry && entry.node ? `<span class="mb-where">on ${esc(entry.node_name || 'another computer')}</span>` : ''}<svg viewBox="0 0 24 24"><path d="M7 10l5 5 5-5"/></svg>`;
  $('.mb-name', btn).textContent = name || 'Choose a model';
  btn.disabled = select.disabled;
  requestAnimationFrame(() => {
    const span = $('.mb-name', btn);
    if (span && span.scrollWidth > span.clientWidth + 1) btn.setAttribute('data-tip', span.textContent), btn.classList.add('tip-plain');
    else btn.removeAttribute('data-tip');
  });
}

function pickerLine(opt, chosen) {
  const tags = [];
  if (opt.dataset.sees === '1') tags.push('<span class="tag">sees pictures</span>');
  if (opt.dataset.notools === '1') tags.push('<span class="tag" title="No files, web or computer.">no tools</span>');
  return `<button type="button" class="pk-line${chosen ? ' chosen' : ''}" data-value="${esc(opt.value)}"><span class="grow">${esc(opt.textContent)}</span>${tags.join('')}</button>`;
}

function groupHtml(label, count, open, inner, extra = '') {
  return `<div class="pk-group${open ? ' open' : ''}"${extra}><button type="button" class="pk-head"><span>${esc(label)}</span><span class="count">${count}</span></button><div class="pk-body">${inner}</div></div>`;
}

export function openModelPicker(select) {
  closeModelPicker();
  const btn = select.nextElementSibling;
  const value = select.value;
  const groups = [...select.querySelectorAll('optgroup')];
  const loose = [...select.children].filter((c) => c.tagName === 'OPTION');
  const html = [];
  const total = select.options.length;
  if (total > 9) html.push('<input type="search" class="picker-search" placeholder="Search models" aria-label="Search models">');
  for (const o of loose) html.push(pickerLine(o, o.value === value));
  const cloud = groups.filter((g) => g.dataset.loc === 'cloud');
  const others = groups.filter((g) => g.dataset.loc !== 'cloud');
  const single = groups.length === 1;
  const groupBlock = (g) => {
    const opts = [...g.querySelectorAll('option')];
    const usable = opts.filter((o) => !o.disabled);
    const hasChosen = opts.some((o) => o.value === value && value);
    let inner;
    const fams = g.dataset.loc === 'cloud' ? modelFamilies(usable.map((o) => ({ name: o.textContent, o }))) : null;
    if (fams) {
      inner = fams.map((f) => groupHtml(f.name, f.entries.length, f.entries.some((e) => e.o.value === value),
        f.entries.map((e) => pickerLine(e.o, e.o.value === value)).join(''), ' data-family="1"')).join('');
    } else {
      inner = opts.map((o) => (o.disabled ? `<div class="pk-note">${esc(o.textContent)}</div>` : pickerLine(o, o.value === value))).join('');
    }
    if (!usable.length) inner += '<button type="button" class="link pk-retry">Try again</button>';
    return groupHtml(g.label, usable.length, hasChosen || !usable.length || single, inner, g.title ? ` title="${esc(g.title)}"` : '');
  };
  if (cloud.length && others.length) {
    const inner = cloud.map(groupBlock).join('');
    const count = cloud.reduce((n, g) => n + g.querySelectorAll('option:not([disabled])').length, 0);
    const holds = cloud.some((g) => [...g.querySelectorAll('option')].some((o) => o.value === value && value));
    html.push(groupHtml('Cloud models', count, holds, inner));
    for (const g of others) html.push(groupBlock(g));
  } else {
    for (const g of groups) html.push(groupBlock(g));
  }
  const el = document.createElement('div');
  el.className = 'picker';
  el.setAttribute('role', 'listbox');
  el.innerHTML = html.join('');
  const win = select.closest('dialog[open]');
  (win || document.body).appendChild(el);
  openPicker = { select, el, button: btn, width: window.innerWidth };
  placePicker();
  el.addEventListener('click', (e) => {
    const head = e.target.closest('.pk-head');
    if (head) { head.parentElement.classList.toggle('open'); return; }
    if (e.target.closest('.pk-retry')) { retryElsewhere(); return; }
    const line = e.target.closest('.pk-line');
    if (line) choose(line.dataset.value);
  });
  el.addEventListener('keydown', pickerKeys);
  const search = $('.picker-search', el);
  if (search) search.addEventListener('input', () => filterPicker(search.value));
  const chosen = $('.pk-line.chosen', el);
  if (chosen) chosen.scrollIntoView({ block: 'nearest' });
  if (!window.matchMedia('(pointer: coarse)').matches) focusSoon(search || chosen || $('.pk-line, .pk-head', el), 20);
}

function placePicker() {
  if (!openPicker) return;
  const { el, button } = openPicker;
  const r = button.getBoundingClientRect();
  const width = Math.min(Math.max(r.width, 320), window.innerWidth - 16);
  let left = Math.min(Math.max(8, r.left), window.innerWidth - width - 8);
  const below = window.innerHeight - r.bottom - 6 - 8;
  const above = r.top - 6 - 8;
  el.style.width = `${width}px`;
  // A window's own corner is subtracted: a fixed element inside a dialog is placed from it.
  const win = el.closest('dialog');
  const off = win ? win.getBoundingClientRect() : { left: 0, top: 0 };
  const inDialogTransform = win && getComputedStyle(win).transform !== 'none';
  const ox = inDialogTransform ? off.left : 0; const oy = inDialogTransform ? off.top : 0;
  el.style.left = `${left - ox}px`;
  if (below < 260 && above > below) {
    const h = Math.max(200, above - 16);
    el.style.maxHeight = `${h}px`;
    el.style.top = '';
    el.style.bottom = `${window.innerHeight - r.top + 6 - oy}px`;
  } else {
    el.style.maxHeight = `${Math.max(200, below)}px`;
    el.style.bottom = '';
    el.style.top = `${r.bottom + 6 - oy}px`;
  }
}

function filterPicker(q) {
  const query = q.trim().toLowerCase();
  const el = openPicker.el;
  for (const line of $$('.pk-line', el)) line.hidden = !!query && !line.textContent.toLowerCase().includes(query);
  for (const g of $$('.pk-group', el).reverse()) {
    const any = $$('.pk-line', g).some((l) => !l.hidden);
    g.hidden = !!query && !any;
    if (query && any) g.classList.add('open');
  }
}

function pickerKeys(e) {
  const el = openPicker.el;
  if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); const b = openPicker.button; closeModelPicker(); b.focus(); return; }
  if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
  e.preventDefault();
  const items = $$('.pk-line, .pk-head', el).filter((x) => x.offsetParent !== null);
  if (!items.length) return;
  const i = items.indexOf(document.activeElement);
  const next = e.key === 'ArrowDown' ? (i + 1) % items.length : (i <= 0 ? items.length - 1 : i - 1);
  items[next].focus();
}

function choose(value) {
  const { select, button } = openPicker;
  select.value = value;
  closeModelPicker();
  enhanceModelSelect(select);
  select.dispatchEvent(new Event('change', { bubbles: true }));
  button.focus();
}

export function closeModelPicker() {
  if (!openPicker) return;
  openPicker.el.remove();
  openPicker = null;
}

export function pickerOpenFor(select) { return !!openPicker && openPicker.select === select; }

export function installModelMenu() {
  document.addEventListener('pointerdown', (e) => {
    if (!openPicker) return;
    if (openPicker.el.contains(e.target) || e.target.closest('.model-btn')) return;
    closeModelPicker();
  }, true);
  document.addEventListener('scroll', (e) => {
    if (openPicker && !openPicker.el.contains(e.target)) closeModelPicker();
  }, true);
  window.addEventListener('resize', () => {
    if (openPicker && openPicker.width !== window.innerWidth) closeModelPicker();
    else placePicker();
  });
}

// ---- missing computers --------------------------------------------------------------------------

export async function loadElsewhere(fresh = false) {
  try {
    const list = await api(`/api/models/elsewhere${fresh ? '?fresh=1' : ''}`, fresh ? { loud: true } : { quiet: true });
    update({ elsewhere: Array.isArray(list) ? list : [] });
  } catch {
    update({ elsewhere: [] });
  }
  if (fresh) {
    try { update({ models: await api('/api/models', { quiet: true }) }); } catch { /* the old list stays */ }
  }
  for (const sel of $$('select[data-models]')) renderModelSelect(sel, sel.dataset.prev || sel.value, sel.dataset.blank);
}

async function retryElsewhere() {
  closeModelPicker();
  toast('Asking your other computers again…');
  await loadElsewhere(true);
  toast(S.elsewhere.length ? 'Still not reachable. The reason is in the menu.' : 'Your other computers answered. Their models are back in the menu.');
}

