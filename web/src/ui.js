// The frame every screen uses: notices, the question and info windows, the window stack and its
// animation, saving buttons, the loading bar, tooltips, appearance, Markdown and avatars.
import { S, update, subscribe, ls, lsSet } from './state.js';
import { $, $$ } from './dom.js';
import { esc, friendly, sentence, noticeMillis, repeatsVisible } from './text.js';
import { withBase, mode } from './transport.js';

const reducedMotion = () => window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches;

// ---- Markdown ---------------------------------------------------------------------------------

let purifyReady = false;
function setupPurify() {
  if (purifyReady || !window.DOMPurify) return;
  purifyReady = true;
  // Set once: a configuration given with every call is read anew each time, at a cost.
  window.DOMPurify.setConfig({ FORBID_TAGS: ['style', 'form'], FORBID_ATTR: ['style'], RETURN_DOM_FRAGMENT: true });
  // Links in replies open a window of their own and never tell where they came from.
  window.DOMPurify.addHook('afterSanitizeAttributes', (node) => {
    if (node.tagName === 'A' && node.getAttribute('href')) {
      node.setAttribute('target', '_blank');
      node.setAttribute('rel', 'noopener noreferrer');
    }
  });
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

export function avatarEl(agent, cls = '') {
  if (!agent) return letterAvatar('', cls);
  const name = agent.spec ? agent.spec.name : agent.name;
  if (!agent.has_avatar || mode() === 'tunnel') return letterAvatar(name, cls);
  const img = document.createElement('img');
  img.className = `avatar ${cls}`.trim();
  img.alt = '';
  const q = new URLSearchParams({ t: String(agent.avatar_v ?? '') });
  if (mode() === 'direct' && S.accessKey) q.set('key', S.accessKey);
  img.src = withBase(`/api/agents/${encodeURIComponent(agent.slug)}/avatar?${q}`);
  img.addEventListener('error', () => img.replaceWith(letterAvatar(name, cls)), { once: true });
  return img;
}

export function meAvatarEl(cls = '') {
  if (!S.node || !S.node.me_avatar || mode() === 'tunnel') return null;
  const img = document.createElement('img');
  img.className = `avatar ${cls}`.trim();
  img.alt = '';
  img.src = withBase(`/api/me/avatar?t=${S.node.me_avatar}`);
  img.addEventListener('error', () => img.remove(), { once: true });
  return img;
}

// ---- the window stack ---------------------------------------------------------------------------

export const openWindows = [];

export function noticesHome() {
  while (openWindows.length && !openWindows[openWindows.length - 1].open) openWindows.pop();
  const box = $('#toasts');
  if (!box) return;
  const home = openWindows.length ? openWindows[openWindows.length - 1] : document.body;
  if (box.parentElement !== home) home.appendChild(box);
  if (box.children.length) {
    try { box.hidePopover(); } catch { /* not shown */ }
    try { box.showPopover(); } catch { /* popover not supported */ }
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
  document.addEventListener('cancel', (e) => {
    if (e.target instanceof HTMLDialogElement && e.target.classList.contains('dlg')) {
      e.preventDefault();
      e.target.close();
    }
  }, true);
}

// A window's content, replaced whole. The notices box lives in the topmost window while one is
// open: it is kept out of the replacing and put back, so that no notice is lost with the old content.
export function fillWindow(dlg, html) {
  const box = $('#toasts', dlg);
  if (box) document.body.appendChild(box);
  dlg.innerHTML = html;
  if (box) dlg.appendChild(box);
}

// ---- notices ------------------------------------------------------------------------------------

export function toast(text, failure = false) {
  const box = $('#toasts');
  const words = failure ? friendly(text) : sentence(text);
  const el = document.createElement('div');
  el.className = failure ? 'toast err' : 'toast';
  el.setAttribute('role', failure ? 'alert' : 'status');
  el.innerHTML = `<span class="toast-text"></span><button type="button" class="toast-x" title="Close this notice" aria-label="Close this notice">×</button>`;
  el.firstChild.textContent = words;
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
  const arm = () => { clearTimeout(timer); timer = setTimeout(gone, wait); };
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
    if (!form || !form.closest('dialog')) return;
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
    if (input) setTimeout(() => input.focus(), 30);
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
      if (!el.hasAttribute('aria-label')) el.setAttribute('aria-label', title);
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
}

// ---- everything above, once -------------------------------------------------------------------

export function installFrame() {
  installWindows();
  installSaving();
  installTooltips();
  subscribe(['inflight'], drawBusy);
  const mark = () => { update({ userActAt: Date.now() }); };
  for (const ev of ['pointerdown', 'keydown', 'submit']) document.addEventListener(ev, mark, true);
}

