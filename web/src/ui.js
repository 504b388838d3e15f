// The frame every screen uses: notices, the question and info windows, the window stack and its
// animation, saving buttons, the loading bar, tooltips, appearance, Markdown and avatars.
import { S, update, subscribe, ls, lsSet, computerNames } from './state.js';
import { $, $$ } from './dom.js';
import { esc, friendly, sentence, noticeMillis, repeatsVisible, newId } from './text.js';
import { api, afetch, svc, withBase, mode } from './transport.js';
import { emit } from './events.js';
import { railTitle } from './settings/pages.js';
import { remotePicture, blobTypeForOpening, SAVED_TYPE, linkHref } from './link_rules.js';

const reducedMotion = () => window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches;

// ---- Markdown ---------------------------------------------------------------------------------

let purifyReady = false;
function setupPurify() {
  if (purifyReady || !window.DOMPurify) return;
  purifyReady = true;
  // Set once: a configuration given with every call is read anew each time, at a cost.
  // No ids or names either: the page finds its own controls by them (the message box among them), and
  // a reply's element of the same id, earlier on the page, would be found in their place.
  window.DOMPurify.setConfig({ FORBID_TAGS: ['style', 'form'], FORBID_ATTR: ['style', 'id', 'name'], RETURN_DOM_FRAGMENT: true });
  // Links in replies open a window of their own and never tell where they came from. An SVG link
  // is an <a> too (its tag name is lower case).
  window.DOMPurify.addHook('afterSanitizeAttributes', (node) => {
    if (node.localName === 'a' && linkHref(node)) {
      node.setAttribute('target', '_blank');
      node.setAttribute('rel', 'noopener noreferrer');
    }
  });
}

// A picture from elsewhere would tell its address that the chat is open, with whatever that address
// carries, and the page's policy loads none: it becomes a link naming its host, which opens it in the
// browser when the person asks for it.
// Sound and film from elsewhere would be fetched as soon as the reply is drawn, the same way: they
// become such a link too.
function remoteLink(far, text) {
  const a = document.createElement('a');
  a.className = 'remote-pic';
  a.href = far.href;
  a.target = '_blank';
  a.rel = 'noopener noreferrer';
  a.title = far.href;
  a.textContent = text;
  return a;
}

function holdRemotePictures(frag) {
  for (const img of frag.querySelectorAll('img')) {
    const far = remotePicture(img.getAttribute('src'), window.location.href);
    if (!far) continue;
    img.removeAttribute('src');
    img.removeAttribute('srcset');
    if (!far.host) { img.replaceWith(document.createTextNode(img.getAttribute('alt') || '')); continue; }
    img.replaceWith(remoteLink(far, `Show picture from ${far.host}`));
  }
  for (const media of frag.querySelectorAll('audio, video, source, track')) {
    if (!frag.contains(media)) continue;  // inside one already replaced
    const parts = media.matches('audio, video') ? [media, ...media.querySelectorAll('source, track')] : [media];
    const far = parts.map((el) => el.hasAttribute('src') && remotePicture(el.getAttribute('src'), window.location.href))
      .find(Boolean);
    if (!far) continue;
    if (far.host) media.replaceWith(remoteLink(far, `Play media from ${far.host}`));
    else media.remove();
  }
}

// Markdown to sanitised nodes, ready to put in place: no second parse of the markup.
export function mdNode(text) {
  try {
    setupPurify();
    const html = window.marked.parse(String(text ?? ''), { breaks: true, gfm: true });
    const frag = window.DOMPurify.sanitize(html);
    const via = !window.CVN_HOSTED && ls('cvn.via', '');
    if (via) {
      // Pictures and files in a reply come from the computer that wrote it.
      for (const el of frag.querySelectorAll('[src^="/api/"], [href^="/api/"]'))
        for (const attr of ['src', 'href']) {
          const v = el.getAttribute(attr);
          if (v && v.startsWith('/api/') && !v.startsWith('/api/via/')) el.setAttribute(attr, `/api/via/${encodeURIComponent(via)}${v}`);
        }
    }
    holdRemotePictures(frag);
    return frag;
  } catch {
    const p = document.createElement('p');
    p.className = 'plain';
    p.textContent = String(text ?? '');
    return p;
  }
}

export function showMd(el, text) { el.replaceChildren(mdNode(text)); }

export function md(text) {
  const box = document.createElement('div');
  box.appendChild(mdNode(text));
  return box.innerHTML;
}

// ---- avatars ------------------------------------------------------------------------------------

export function letterAvatar(name, cls = '') {
  const el = document.createElement('span');
  el.className = `avatar letter ${cls}`.trim();
  el.textContent = name ? String(name).trim().charAt(0).toUpperCase() || '?' : '?';
  return el;
}

// A picture or file of the node that an address alone cannot fetch (another device's page holds an
// access key, or the page reaches its node by address or through the tunnel): it is fetched with the
// key in the header and shown from an object address. No address the page makes carries the key.
export const fetchesThrough = () => mode() !== 'local' || !!S.accessKey;

// path -> Promise of {url, type}: an object address and its type. The files the page opens are kept
// apart from its pictures, for their type may have been changed (blobTypeForOpening).
const objectUrls = new Map();
const openedUrls = new Map();
function cachedObjectUrl(cache, path, typeOf) {
  if (!cache.has(path)) {
    const p = afetch(path).then(async (res) => {
      if (!res.ok) throw new Error(`status ${res.status}`);
      const blob = await res.blob();
      const type = typeOf(blob.type);
      return { url: URL.createObjectURL(type === blob.type ? blob : new Blob([blob], { type })), type };
    });
    p.catch(() => cache.delete(path));
    cache.set(path, p);
  }
  return cache.get(path);
}
export const nodeObjectUrl = (path) => cachedObjectUrl(objectUrls, path, (type) => type).then((o) => o.url);

// An <img> of a node picture: a plain address in local mode, else an object address once fetched.
function nodePicture(path, cls, onFail) {
  const img = document.createElement('img');
  img.className = `avatar ${cls}`.trim();
  img.alt = '';
  img.addEventListener('error', onFail, { once: true });
  if (fetchesThrough()) nodeObjectUrl(path).then((u) => { img.src = u; }, onFail);
  else img.src = withBase(path);
  return img;
}

export function avatarEl(agent, cls = '') {
  if (!agent) return letterAvatar('', cls);
  const name = agent.spec ? agent.spec.name : agent.name;
  if (!agent.has_avatar) return letterAvatar(name, cls);
  const q = new URLSearchParams({ t: String(agent.avatar_v ?? '') });
  const img = nodePicture(`/api/agents/${encodeURIComponent(agent.slug)}/avatar?${q}`, cls, () => img.replaceWith(letterAvatar(name, cls)));
  return img;
}

export function meAvatarEl(cls = '') {
  if (!S.node || !S.node.me_avatar) return null;
  const img = nodePicture(`/api/me/avatar?t=${encodeURIComponent(S.node.me_avatar)}`, cls, () => img.remove());
  return img;
}

// Opens a node file in a new tab: the plain address in local mode, else its object address. A file
// that must not show as a page (markup) is saved under its own name instead.
export async function openNodeFile(path) {
  if (!fetchesThrough()) { window.open(withBase(path), '_blank', 'noopener'); return; }
  const tab = window.open('', '_blank');
  try {
    const { url, type } = await cachedObjectUrl(openedUrls, path, blobTypeForOpening);
    if (type === SAVED_TYPE) {
      if (tab) tab.close();
      const link = document.createElement('a');
      link.href = url;
      link.download = decodeURIComponent(path.split('?')[0].split('/').pop() || '') || 'file';
      document.body.append(link);
      link.click();
      link.remove();
    } else if (tab) tab.location.href = url; else window.open(url, '_blank');
  } catch (e) {
    if (tab) tab.close();
    toast(e.message, true);
  }
}

// ---- the window stack ---------------------------------------------------------------------------

export const openWindows = [];

// The boxes of notices that must stay on top of every window: the passing notices, and the standing
// one of a caller who waits (callers.js).
const NOTICE_BOXES = ['#toasts', '#callers'];

export function noticesHome() {
  while (openWindows.length && !openWindows[openWindows.length - 1].open) openWindows.pop();
  const home = openWindows.length ? openWindows[openWindows.length - 1] : document.body;
  for (const sel of NOTICE_BOXES) {
    const box = $(sel);
    if (!box) continue;
    if (box.parentElement !== home) home.appendChild(box);
    if (box.children.length) {
      try { box.hidePopover(); } catch { /* not shown */ }
      try { box.showPopover(); } catch { /* popover not supported */ }
    }
  }
}

function scrollTops(dlg) {
  dlg.scrollTop = 0;
  for (const el of $$('form, .dlg-body, .scroll', dlg)) el.scrollTop = 0;
}

export function installWindows() {
  const proto = HTMLDialogElement.prototype;
  const show = proto.showModal;
  const close = proto.close;
  proto.showModal = function showModal() {
    if (this._closing) { clearTimeout(this._closing); this._closing = null; this.classList.remove('closing'); }
    if (!this.open) show.call(this);
    const i = openWindows.indexOf(this);
    if (i >= 0) openWindows.splice(i, 1);
    openWindows.push(this);
    scrollTops(this);
    requestAnimationFrame(() => scrollTops(this));
    noticesHome();
  };
  proto.close = function closeWindow(value) {
    if (!this.open) return;
    if (!this.classList.contains('dlg') || reducedMotion()) { close.call(this, value); return; }
    if (this._closing) return;
    this.classList.add('closing');
    this._closing = setTimeout(() => {
      this._closing = null;
      this.classList.remove('closing');
      if (this.open) close.call(this, value);
    }, 160);
  };
  document.addEventListener('close', (e) => {
    const dlg = e.target;
    if (!(dlg instanceof HTMLDialogElement)) return;
    // The close event comes a moment after the window closed: one opened again meanwhile stays on the
    // stack and keeps the notices.
    if (dlg.open) return;
    const i = openWindows.indexOf(dlg);
    if (i >= 0) openWindows.splice(i, 1);
    restoreSaving(dlg);
    noticesHome();
  }, true);
  // Escape closes with the same slide as every other way.
  // A window that must be answered (dataset.stay, or its own rule) stays.
  document.addEventListener('cancel', (e) => {
    const dlg = e.target;
    if (dlg instanceof HTMLDialogElement && dlg.classList.contains('dlg')) {
      e.preventDefault();
      if (dlg.dataset.stay === '1' || (dlg._mayEscape && !dlg._mayEscape())) return;
      dlg.close();
    }
  }, true);
}

// A window's content, replaced whole. The notices boxes live in the topmost window while one is
// open: they are kept out of the replacing and put back, so that no notice is lost with the old content.
// Moves the focus to `field` after `delay` ms, once a window's opening has settled, unless the focus
// went into another field meanwhile: what the person began typing stays in the field they typed it in.
export function focusSoon(field, delay = 30) {
  if (!field) return;
  let moved = false;
  const seen = (e) => {
    if (e.target !== field && e.target.matches && e.target.matches('input, textarea, select, [contenteditable]')) moved = true;
  };
  document.addEventListener('focusin', seen, true);
  setTimeout(() => {
    document.removeEventListener('focusin', seen, true);
    if (!moved && field.isConnected) field.focus();
  }, delay);
}

export function fillWindow(dlg, html) {
  const boxes = NOTICE_BOXES.map((sel) => $(sel, dlg)).filter(Boolean);
  for (const box of boxes) document.body.appendChild(box);
  dlg.innerHTML = html;
  for (const box of boxes) dlg.appendChild(box);
}

// ---- notices ------------------------------------------------------------------------------------

// A notice; a failure's raw text goes through the friendly rules unless it is `worded` already (a
// notice that names a file worded its reason alone, and the name must not meet the rules). One that
// offers an `action` ({ label, run }) carries its button and stays until it is pressed or closed:
// an offer that went by itself could pass while the person looked elsewhere.
export function toast(text, failure = false, { worded = false, action = null } = {}) {
  const box = $('#toasts');
  const words = failure && !worded ? friendly(text, undefined, computerNames()) : sentence(text, computerNames());
  const el = document.createElement('div');
  el.className = failure ? 'toast err' : 'toast';
  el.setAttribute('role', failure ? 'alert' : 'status');
  el.innerHTML = `<span class="toast-text"></span><button type="button" class="toast-x" title="Close this notice" aria-label="Close this notice">×</button>`;
  el.firstChild.textContent = words;
  if (action) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'btn small primary toast-act';
    b.textContent = action.label;
    b.addEventListener('click', () => action.run());
    el.firstChild.after(b);
  }
  const wait = noticeMillis(words, failure);
  let timer = null;
  const gone = () => {
    if (el._gone) return;
    el._gone = true;
    clearTimeout(timer);
    el.classList.add('out');
    setTimeout(() => {
      el.remove();
      if (!box.children.length) { try { box.hidePopover(); } catch { /* already hidden */ } }
    }, 260);
  };
  const arm = () => { clearTimeout(timer); if (!action) timer = setTimeout(gone, wait); };
  el.addEventListener('mouseenter', () => clearTimeout(timer));
  el.addEventListener('mouseleave', arm);
  el.addEventListener('click', gone);
  const live = [...box.children].filter((c) => !c._gone);
  if (live.length >= 3) { live[0]._gone = true; live[0].remove(); }
  box.appendChild(el);
  arm();
  noticesHome();
  return el;
}

// ---- the loading bar and saving -----------------------------------------------------------------

let barTimer = null;
let doneTimer = null;
// Drawn from the count of calls in flight: the bar shows after 400 ms of waiting.
function drawBusy() {
  const bar = $('#progress');
  if (S.inflight > 0) {
    clearTimeout(doneTimer);
    if (!barTimer) {
      barTimer = setTimeout(() => {
        barTimer = null;
        if (S.inflight > 0 && !S.streaming) bar.classList.add('on');
      }, 400);
    }
  } else {
    clearTimeout(barTimer);
    barTimer = null;
    bar.classList.remove('on');
    doneTimer = setTimeout(() => { for (const dlg of $$('dialog')) restoreSaving(dlg); }, 250);
  }
}

function restoreSaving(root) {
  for (const b of $$('button.saving', root)) {
    b.classList.remove('saving');
    b.disabled = false;
    if (b._label !== undefined) b.textContent = b._label;
  }
}

function installSaving() {
  document.addEventListener('submit', (e) => {
    const form = e.target;
    const dlg = form.closest('dialog');
    const btn = e.submitter;
    if (!dlg || !btn || btn.value === 'cancel' || btn.formNoValidate) return;
    setTimeout(() => {
      if (!dlg.open) return;
      btn._label = btn.textContent;
      btn.textContent = /delete|remove/i.test(btn._label) ? 'Working…' : 'Saving…';
      btn.disabled = true;
      btn.classList.add('saving');
      setTimeout(() => { if (S.inflight === 0) restoreSaving(dlg); }, 400);
    }, 0);
  }, true);

  // Enter in a text field of a window's form presses that form's main button, never Cancel.
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || e.shiftKey || e.ctrlKey || e.altKey || e.isComposing || e.defaultPrevented) return;
    const field = e.target;
    if (!(field instanceof HTMLInputElement)) return;
    if (['checkbox', 'radio', 'button', 'submit', 'file', 'range', 'color'].includes(field.type)) return;
    const form = field.form;
    // The sign-in window presses its own step's button.
    if (!form || !form.closest('dialog') || form.closest('#dlg-signin')) return;
    const main = $$('button.btn.primary, button.btn.danger', form)
      .find((b) => !b.hidden && !b.disabled && b.offsetParent !== null);
    e.preventDefault();
    if (main) main.click();
  });

  // Fields that need filling in: our own note in place of the browser's bubble.
  document.addEventListener('invalid', (e) => {
    const field = e.target;
    e.preventDefault();
    field.classList.add('need');
    let note = field.nextElementSibling;
    if (!note || !note.classList.contains('field-need')) {
      note = document.createElement('div');
      note.className = 'field-need';
      field.after(note);
    }
    const label = field.closest('label');
    const labelText = label ? (label.firstChild && label.firstChild.nodeType === 3 ? label.firstChild.textContent : label.textContent).trim().replace(/\?$/, '') : '';
    if (field.validity.valueMissing) note.textContent = labelText ? `Fill in ${labelText.toLowerCase()} first.` : 'Fill this in first.';
    else if (field.type === 'email' && field.validity.typeMismatch) note.textContent = 'That is not an email address.';
    else note.textContent = field.validationMessage || 'This needs another value.';
    const form = field.form;
    if (form && $$(':invalid', form)[0] === field) {
      field.focus({ preventScroll: true });
      field.scrollIntoView({ block: 'center', behavior: 'smooth' });
    }
  }, true);
  document.addEventListener('input', (e) => {
    const field = e.target;
    if (field.classList && field.classList.contains('need') && field.checkValidity()) {
      field.classList.remove('need');
      const note = field.nextElementSibling;
      if (note && note.classList.contains('field-need')) note.remove();
    }
  });
}

// ---- questions and windows ----------------------------------------------------------------------

export function ask(opts = {}) {
  const o = { title: 'Question', text: '', ok: 'OK', cancel: 'Cancel', ...opts };
  const dlg = $('#dlg-ask');
  fillWindow(dlg, `<form method="dialog" class="dlg-form">
    <h2 class="dlg-title"></h2>
    <div class="dlg-body">
      ${o.text ? '<p class="ask-text"></p>' : ''}
      ${o.label ? `<label class="field"><span></span><input name="v" required ${o.password ? 'type="password"' : 'type="text"'} autocomplete="off"></label>` : ''}
      ${o.show ? '<div class="newkey mono"></div>' : ''}
    </div>
    <div class="dlg-actions">
      ${o.cancel === null ? '' : '<button type="button" class="btn" value="cancel" data-r="cancel"></button>'}
      ${o.alt ? '<button type="button" class="btn" data-r="alt"></button>' : ''}
      <button type="submit" class="btn ${o.danger ? 'danger' : 'primary'}" value="ok"></button>
    </div></form>`);
  $('.dlg-title', dlg).textContent = o.title;
  if (o.text) $('.ask-text', dlg).textContent = o.text;
  if (o.show) $('.newkey', dlg).textContent = o.show;
  const input = $('input', dlg);
  if (input) { $('label span', dlg).textContent = o.label; input.value = o.value ?? ''; }
  if (o.cancel !== null) $('[data-r=cancel]', dlg).textContent = o.cancel;
  if (o.alt) $('[data-r=alt]', dlg).textContent = o.alt;
  $('button[type=submit]', dlg).textContent = o.ok;
  return new Promise((resolve) => {
    let result = null;
    const form = $('form', dlg);
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      result = input ? input.value : true;
      dlg.close();
    });
    const cancel = $('[data-r=cancel]', dlg);
    if (cancel) cancel.addEventListener('click', () => dlg.close());
    const alt = $('[data-r=alt]', dlg);
    if (alt) alt.addEventListener('click', () => { result = 'alt'; dlg.close(); });
    dlg.addEventListener('close', () => resolve(result), { once: true });
    dlg.showModal();
    focusSoon(input);
  });
}

export function confirmDlg(text, label = 'Yes', danger = true) {
  return ask({ title: 'Are you sure?', text, ok: label, danger });
}

export function notice(title, text, show) {
  return ask({ title, text, show, ok: 'OK', cancel: null });
}

export function infoWindow(title, bodyHtml, after, actions) {
  const dlg = $('#dlg-info');
  fillWindow(dlg, `<form method="dialog" class="dlg-form">
    <h2 class="dlg-title"></h2><div class="dlg-body info-body"></div>
    <div class="dlg-actions"><button type="button" class="btn" data-r="close"></button></div></form>`);
  $('.dlg-title', dlg).textContent = title;
  const body = $('.info-body', dlg);
  body.innerHTML = bodyHtml;
  const standing = $('[data-r=close]', dlg);
  standing.textContent = actions && actions.length ? 'Cancel' : 'Close';
  standing.addEventListener('click', () => dlg.close());
  const row = $('.dlg-actions', dlg);
  let firstPrimary = null;
  for (const a of actions || []) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = a.primary ? 'btn primary' : 'btn';
    b.textContent = a.label;
    b.addEventListener('click', () => a.onClick(body, b));
    row.appendChild(b);
    if (a.primary && !firstPrimary) firstPrimary = b;
  }
  $('form', dlg).addEventListener('submit', (e) => e.preventDefault());
  dlg.showModal();
  body.scrollTop = 0;
  if (after) after(body);
  (firstPrimary || standing).focus();
  return dlg;
}

// ---- appearance ---------------------------------------------------------------------------------

export function applyAppearance(look) {
  const light = look === 'light';
  document.documentElement.classList.toggle('light', light);
  const sun = $('#ico-sun'); const moon = $('#ico-moon');
  if (sun) sun.style.display = light ? '' : 'none';
  if (moon) moon.style.display = light ? 'none' : '';
  const meta = $('meta[name="theme-color"]');
  if (meta) meta.setAttribute('content', light ? '#eef2f7' : '#121a26');
  lsSet('cvn.appearance', light ? 'light' : 'dark');
}

export function currentLook() {
  return document.documentElement.classList.contains('light') ? 'light' : 'dark';
}

export function animate(el) {
  if (!el) return;
  el.classList.remove('enter');
  void el.offsetWidth;
  el.classList.add('enter');
}

// ---- tooltips -----------------------------------------------------------------------------------

function visibleWords(el) {
  if (el instanceof HTMLSelectElement) return el.selectedOptions[0] ? el.selectedOptions[0].textContent : '';
  const t = el.value !== undefined && el instanceof HTMLInputElement ? el.value : el.textContent;
  return String(t || '').replace(/\s+/g, ' ').trim();
}

function installTooltips() {
  const box = $('#tipbox');
  let current = null; let showTimer = null; let lastHidden = 0;
  const hide = () => {
    clearTimeout(showTimer);
    if (current) { current = null; lastHidden = Date.now(); }
    try { box.hidePopover(); } catch { /* hidden */ }
  };
  const place = (el) => {
    // Measured at the corner: a box left near the right edge by the last tip would wrap narrower there.
    box.style.left = '0px';
    box.style.top = '0px';
    const r = el.getBoundingClientRect();
    const bw = box.offsetWidth; const bh = box.offsetHeight;
    let left = Math.min(Math.max(8, r.left + r.width / 2 - bw / 2), window.innerWidth - bw - 8);
    let top = r.top - bh - 8;
    if (top < 4) top = r.bottom + 8;
    if (top + bh > window.innerHeight - 4) top = r.top - bh - 8;
    if (left + bw > window.innerWidth - 8) left = window.innerWidth - bw - 8;
    box.style.left = `${Math.max(8, left)}px`;
    box.style.top = `${Math.max(4, top)}px`;
  };
  const show = (el) => {
    const text = el.getAttribute('data-tip');
    if (!text) return;
    current = el;
    box.textContent = text;
    try { box.showPopover(); } catch { /* popover not supported */ }
    place(el);
  };
  const labelOf = (el) => {
    if (el.hasAttribute('title')) {
      const title = el.getAttribute('title');
      el.removeAttribute('title');
      const cut = el.scrollWidth > el.clientWidth + 1;
      if (!cut && repeatsVisible(title, visibleWords(el))) return null;
      el.setAttribute('data-tip', title);
      // The hover text names what shows no words of its own; what has words keeps them as its name
      // and is described by the hover text.
      const words = !(el instanceof HTMLInputElement || el instanceof HTMLSelectElement) && /[\p{L}\p{N}]/u.test(visibleWords(el));
      if (!el.hasAttribute('aria-label')) el.setAttribute(words ? 'aria-description' : 'aria-label', title);
      el.classList.add('tip-plain');
    }
    return el.getAttribute('data-tip') ? el : null;
  };
  document.addEventListener('pointerover', (e) => {
    let el = e.target instanceof Element ? e.target.closest('[title], .tip, .tip-plain') : null;
    if (el) el = labelOf(el);
    if (el === current) return;
    if (!el) { hide(); return; }
    clearTimeout(showTimer);
    if (current || Date.now() - lastHidden < 300) show(el);
    else showTimer = setTimeout(() => { if (el.matches(':hover')) show(el); }, 400);
  });
  document.addEventListener('click', (e) => {
    const el = e.target instanceof Element ? e.target.closest('.tip') : null;
    if (el && el.getAttribute('data-tip')) {
      e.preventDefault();
      if (current === el) hide(); else show(el);
      return;
    }
    hide();
  }, true);
  document.addEventListener('scroll', hide, true);
  // A tip placed for the old size of the window would stand beside nothing.
  window.addEventListener('resize', hide);
}

// ---- everything above, once -------------------------------------------------------------------

export function installFrame() {
  installWindows();
  installGoto();
  installSaving();
  installTooltips();
  subscribe(['inflight'], drawBusy);
  const mark = () => { update({ userActAt: Date.now() }); };
  for (const ev of ['pointerdown', 'keydown', 'submit']) document.addEventListener(ev, mark, true);
}


// ---- small shared pieces of the settings pages and windows --------------------------------------

// The box for a result that belongs to a button: directly after the button's row, made once.
export function outAfter(btn) {
  const row = btn.closest('.prov, .mcard, .kv, .row-actions, .del-row') || btn.parentElement;
  let out = row.nextElementSibling;
  if (!out || !out.classList.contains('beside-out')) {
    out = document.createElement('div');
    out.className = 'beside-out';
    out.setAttribute('role', 'status');
    row.after(out);
  }
  return out;
}

// A short note directly after the button itself, good or bad.
export function besideNote(btn, text, bad = false) {
  let note = btn.nextElementSibling;
  if (!note || !note.classList.contains('beside-note')) {
    note = document.createElement('span');
    note.className = 'beside-note';
    note.setAttribute('role', bad ? 'alert' : 'status');
    btn.after(note);
  }
  note.textContent = text || '';
  note.classList.toggle('bad', !!bad);
  note.classList.toggle('good', !bad && !!text);
  return note;
}

// A quiet line in the node's log when a page took long to show; nothing shows, failures are dropped.
export function slowNote(pageName, ms) {
  api('/api/log', { method: 'POST', body: JSON.stringify({ line: `${pageName} took ${(ms / 1000).toFixed(1)} s to show` }), quiet: true }).catch(() => {});
}

// A picture the person chose, as the centred square scaled to 256 × 256, JPEG at quality 0.88.
export async function squarePicture(file) {
  const url = URL.createObjectURL(file);
  try {
    const img = await new Promise((resolve, reject) => {
      const i = new Image();
      i.onload = () => resolve(i);
      i.onerror = () => reject(new Error('That picture could not be read.'));
      i.src = url;
    });
    const side = Math.min(img.naturalWidth, img.naturalHeight) || 1;
    const canvas = document.createElement('canvas');
    canvas.width = 256; canvas.height = 256;
    canvas.getContext('2d').drawImage(img, (img.naturalWidth - side) / 2, (img.naturalHeight - side) / 2, side, side, 0, 0, 256, 256);
    return await new Promise((resolve, reject) => canvas.toBlob((b) => (b ? resolve(b) : reject(new Error('That picture could not be read.'))), 'image/jpeg', 0.88));
  } finally {
    URL.revokeObjectURL(url);
  }
}

// Puts a hidden id made from the typed name into the form's `id` field while it is empty.
export function fillId(form, name) {
  const field = form.elements.id;
  if (!field) return newId(name);
  if (!field.value) field.value = newId(name);
  return field.value;
}

// ---- directions to a settings page --------------------------------------------------------------

const GOTO_NAMES = { access: 'Advanced › Connection details', engines: 'Advanced › Background programs', about: 'About' };

export function settingsName(page) { return GOTO_NAMES[page] || railTitle(page) || page; }

// "Settings › <page>" as a link that opens it (markup).
export function goLink(page, words) {
  return `<button type="button" class="link inline" data-goto="${esc(page)}">${esc(words || `Settings › ${settingsName(page)}`)}</button>`;
}

function installGoto() {
  document.addEventListener('click', (e) => {
    const el = e.target instanceof Element ? e.target.closest('[data-goto]') : null;
    if (!el) return;
    e.preventDefault();
    const dlg = el.closest('dialog');
    if (dlg && dlg.id !== 'dlg-settings') dlg.close();
    emit('open-settings', { page: el.dataset.goto });
  });
}

// ---- text size and published wording ------------------------------------------------------------

export const TEXT_SIZES = [[15, 'Compact'], [16, 'Normal'], [18, 'Large'], [20, 'Larger'], [22, 'Largest']];

export function applyTextSize(px) {
  const n = Number(px) || 16;
  document.documentElement.style.fontSize = `${n}px`;
  lsSet('cvn.textsize', n);
}

// Every element with a content key shows the published text for it; an empty or missing text keeps
// the built-in one, remembered on the element the first time.
export function applyContent(items = S.content, root = document) {
  for (const el of $$('[data-c]', root)) {
    if (el.dataset.cBuiltin === undefined) el.dataset.cBuiltin = el.textContent;
    const t = items && items[el.dataset.c];
    el.textContent = typeof t === 'string' && t.trim() ? t : el.dataset.cBuiltin;
  }
  for (const el of $$('[data-c-ph]', root)) {
    if (el.dataset.cPhBuiltin === undefined) el.dataset.cPhBuiltin = el.getAttribute('placeholder') || '';
    const t = items && items[el.dataset.cPh];
    el.setAttribute('placeholder', typeof t === 'string' && t.trim() ? t : el.dataset.cPhBuiltin);
  }
}

// The published text of one key, or the built-in words.
export function contentText(key, builtin) {
  const t = S.content && S.content[key];
  return typeof t === 'string' && t.trim() ? t : builtin;
}

// Reads the published wording once at start; a hosted copy that reaches no node by address asks the
// account service itself. A failure keeps the built-in words.
export async function loadContent() {
  let answer = null;
  try {
    answer = window.CVN_HOSTED && mode() !== 'direct' ? await svc('content', {}, false) : await api('/api/content', { quiet: true });
  } catch { answer = null; }
  const items = answer && answer.items && typeof answer.items === 'object' ? answer.items : {};
  update({ content: items });
  applyContent(items);
}

// A QR code of the text as a scalable picture (error correction M, cells of 4, a margin of 2), or ''
// when it cannot be drawn.
export function qrSvg(text) {
  if (!window.qrcode) return '';
  try {
    const qr = window.qrcode(0, 'M');
    qr.addData(text);
    qr.make();
    return qr.createSvgTag({ cellSize: 4, margin: 2, scalable: true });
  } catch { return ''; }
}
