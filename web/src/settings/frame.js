// The settings window: the rail of sections (only the pages that registered a drawing show), back
// and forward through the pages of one visit, the finder, the question before typed changes are
// dropped, and one fresh pane per opening, so that a page that finishes late draws into its own
// pane and never over a newer one.
import { $, $$, onPhone } from '../dom.js';
import { on, emit } from '../events.js';
import { S } from '../state.js';
import { friendly, esc } from '../text.js';
import { renderUpdate } from '../updates.js';
import { ask, animate, slowNote } from '../ui.js';
import {
  SETTINGS_TITLES, COMPUTER_ONLY, pageTitle, railTitle, findPages, historyAfterOpen, historyStep, fieldCounts, slowDrawLine,
} from './pages.js';

const LOADING_AFTER = 250;
const NARROW = 820;

const pages = new Map(); // page id -> draw(pane, node, seq)
let currentTab = 'models';
let settingsSeq = 0;
let setHist = { list: [], at: -1, moving: false };
let paneShown = false;

const dlg = () => $('#dlg-settings');
const body = () => $('#settings-body');

// A page the rail shows and the finder offers.
export function registerPage(pageId, draw) {
  pages.set(pageId, draw);
  drawRail();
}

// The field values as the page drew them, kept after each drawing so that values set by the page
// itself never count as typing.
const initial = new WeakMap();
const countedFields = (root) => $$('input, textarea', root).filter((el) => fieldCounts({
  tag: el.tagName, type: el.tagName === 'INPUT' ? (el.getAttribute('type') || '') : '', disabled: el.disabled,
  readOnly: el.readOnly, autosave: el.dataset.autosave !== undefined,
}));
function rememberFields(pane) {
  for (const el of countedFields(pane)) initial.set(el, el.value);
}

// Whether the pane holds typed edits not saved.
export function settingsDirty() {
  const pane = $('.settings-page', body() || undefined);
  if (!pane) return false;
  return countedFields(pane).some((el) => el.value !== (initial.has(el) ? initial.get(el) : el.defaultValue));
}

function shownInRail(id) {
  const s = SETTINGS_TITLES.find((x) => x.id === id);
  if (!s || s.sub || !pages.has(id)) return false;
  return !(onPhone() && COMPUTER_ONLY.includes(id));
}

function drawRail() {
  const rail = $('#settings-rail-list');
  if (!rail) return;
  if (!rail.children.length) {
    let group = null;
    let box = null;
    for (const s of SETTINGS_TITLES) {
      if (s.group !== group) {
        group = s.group;
        box = document.createElement('div');
        box.className = 'rail-group';
        box.innerHTML = `<div class="rail-head">${esc(group)}</div>`;
        rail.append(box);
      }
      const b = document.createElement('button');
      b.type = 'button';
      b.className = s.sub ? 'rail-item rail-sub' : 'rail-item';
      b.dataset.tab = s.id;
      b.textContent = s.title;
      box.append(b);
    }
  }
  for (const b of $$('.rail-item', rail)) b.hidden = !shownInRail(b.dataset.tab);
  for (const g of $$('.rail-group', rail)) g.hidden = !$$('.rail-item', g).some((b) => !b.hidden);
  markRail();
}

function markRail() {
  const mark = currentTab === 'access' || currentTab === 'engines' ? 'advanced' : currentTab;
  for (const b of $$('#settings-rail-list .rail-item')) {
    const on = paneShown && b.dataset.tab === mark;
    b.classList.toggle('current', on);
    if (on) b.setAttribute('aria-current', 'page'); else b.removeAttribute('aria-current');
  }
}

function refreshHistButtons() {
  $('#settings-hist-back').disabled = setHist.at <= 0;
  $('#settings-hist-fwd').disabled = setHist.at >= setHist.list.length - 1;
}

function showPane(on) {
  paneShown = on;
  dlg().classList.toggle('rail-only', !on);
  markRail();
}

// Opens the window on a page (the current one when none is given). A back or forward step passes
// the history it moves to, taken only when the page really changes.
export async function openSettings(pageId = currentTab, stepTo = null) {
  const win = dlg();
  const switching = pageId !== currentTab || !win.open || !paneShown;
  if (switching && win.open && pageId !== currentTab && settingsDirty()) {
    const title = railTitle(currentTab) || 'this section';
    const leave = await ask({ title: 'Leave without saving?', text: `You typed changes in ${title} that are not saved. Leave without saving them?`, ok: 'Leave', danger: true });
    if (!leave) {
      refreshHistButtons();
      return;
    }
  }
  if (switching) setHist = historyAfterOpen(stepTo || setHist, pageId);
  refreshHistButtons();

  currentTab = pageId;
  $('#settings-title').textContent = pageTitle(pageId);
  showPane(true);

  const seq = ++settingsSeq;
  const holder = body();
  if (switching) {
    holder.replaceChildren();
    holder.scrollTop = 0;
  }
  if (!win.open) win.showModal();
  renderUpdate();

  const pane = document.createElement('div');
  pane.className = 'settings-page';
  holder.replaceChildren(pane);
  const loading = setTimeout(() => {
    if (seq === settingsSeq && !pane.children.length && !pane.textContent) {
      pane.innerHTML = '<p class="set-loading" role="status">Loading…</p>';
    }
  }, LOADING_AFTER);
  const draw = pages.get(pageId);
  const started = performance.now();
  try {
    if (!draw) throw new Error(`${pageTitle(pageId)} is not part of this version of the app.`);
    await draw(pane, S.node, seq);
    $('.set-loading', pane)?.remove();
    rememberFields(pane);
  } catch (e) {
    if (seq === settingsSeq) {
      const p = document.createElement('p');
      p.className = 'set-failed';
      p.setAttribute('role', 'alert');
      p.textContent = friendly(e);
      pane.replaceChildren(p);
    }
  } finally {
    clearTimeout(loading);
  }
  if (switching && seq === settingsSeq) animate(pane);
  // A page slow to show is noted in the node's log, quietly.
  const took = performance.now() - started;
  if (slowDrawLine(pageId, took)) slowNote(`Settings › ${railTitle(pageId) || pageId}`, took);
  performance.mark('cvn-settings-shown', { detail: { page: pageId, ms: took } });
}

// Redraws the current page when the window shows it (after a change made in another window).
export function redrawSettings(pageId = currentTab) {
  if (dlg()?.open && paneShown && currentTab === pageId) openSettings(pageId);
}

// The Settings button and the pane's back arrow: on a narrow screen the list of sections alone,
// else the current page.
function openSettingsHome() {
  if (window.innerWidth > NARROW) { openSettings(currentTab); return; }
  showPane(false);
  $('#settings-title').textContent = 'Settings';
  if (!dlg().open) dlg().showModal();
  renderUpdate();
}

function step(by) {
  const next = historyStep(setHist, by);
  if (next) openSettings(next.page, next.hist);
}

function installFinder() {
  const q = $('#settings-q');
  const out = $('#settings-q-out');
  const hide = () => { out.hidden = true; out.replaceChildren(); };
  const choose = (id) => { q.value = ''; hide(); openSettings(id); };
  const draw = () => {
    const text = q.value;
    if (!text.trim()) { hide(); return; }
    const found = findPages(text, { shown: (id) => pages.has(id), phone: onPhone() });
    out.replaceChildren();
    if (!found.length) {
      const p = document.createElement('p');
      p.className = 'set-q-none';
      p.textContent = 'Nothing matches. Try another word.';
      out.append(p);
    }
    for (const s of found) {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'set-q-item';
      b.textContent = s.title;
      b.addEventListener('click', () => choose(s.id));
      out.append(b);
    }
    out.hidden = false;
  };
  q.addEventListener('input', draw);
  q.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      const first = findPages(q.value, { shown: (id) => pages.has(id), phone: onPhone() })[0];
      if (first) choose(first.id);
    } else if (e.key === 'Escape' && (q.value || !out.hidden)) {
      e.preventDefault();
      e.stopPropagation();
      q.value = '';
      hide();
    }
  });
  document.addEventListener('pointerdown', (e) => {
    if (!out.hidden && !e.target.closest?.('.set-find')) hide();
  }, true);
}

// Wires the window once; the Settings button shows from here on.
export function installSettings() {
  drawRail();
  $('#settings-rail-list').addEventListener('click', (e) => {
    const b = e.target.closest('.rail-item');
    if (b) openSettings(b.dataset.tab);
  });
  $('#settings-close').addEventListener('click', () => dlg().close());
  $('#settings-close-list').addEventListener('click', () => dlg().close());
  $('#settings-back').addEventListener('click', openSettingsHome);
  $('#settings-hist-back').addEventListener('click', () => step(-1));
  $('#settings-hist-fwd').addEventListener('click', () => step(1));
  // Closing ends the visit: the next opening starts a new history.
  dlg().addEventListener('close', () => { if (!dlg().open) { setHist = { list: [], at: -1, moving: false }; } });
  installFinder();
  const btn = $('#btn-settings');
  btn.hidden = false;
  btn.addEventListener('click', openSettingsHome);
  on('open-settings', (d) => openSettings((d && d.page) || currentTab));
  on('settings-redraw', (page) => redrawSettings(page));
  $('#help-in-settings').addEventListener('click', () => emit('open-help'));
}
