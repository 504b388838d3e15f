// What the whole page does, wired once at the end of the start: outside links open in the system
// browser, scrolling areas show when more lies below, and a click beside a window closes it.
import { $$, onPhone } from './dom.js';
import { api, HOSTED } from './transport.js';
import { outsideLink, backdropCloses, linkHref } from './link_rules.js';

// An outside link goes to the system browser through this computer's node; when that fails, to a new
// window without an opener. On a phone the page itself goes there and the phone app hands it on.
async function openOutside(href) {
  if (onPhone()) { window.location.href = href; return; }
  try {
    await api('/api/open-url', { method: 'POST', quiet: true, body: JSON.stringify({ url: href }) });
  } catch {
    window.open(href, '_blank', 'noopener,noreferrer');
  }
}

function installOutsideLinks() {
  if (HOSTED) return;
  document.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
    // An SVG link counts as much as an HTML one, by its href or xlink:href.
    const a = e.target instanceof Element ? e.target.closest('a[*|href]') : null;
    if (!a || a.hasAttribute('download')) return;
    let href;
    try { href = new URL(linkHref(a) ?? '', document.baseURI).href; } catch { return; }
    if (!outsideLink(href, window.location.href)) return;
    e.preventDefault();
    openOutside(href);
  });
}

// ---- scroll hints ---------------------------------------------------------------------------------

const BELOW = 4;
const watched = new WeakSet();

export function watchScroll(el) {
  if (!el || watched.has(el)) return;
  watched.add(el);
  // Measured once a frame at most, in the frame after whatever moved it (a scroll, a new size,
  // rows drawn), so that a change of the content never makes the page lay itself out at once.
  let queued = false;
  const check = () => {
    queued = false;
    el.classList.toggle('scroll-more-below', el.scrollHeight - el.clientHeight - el.scrollTop > BELOW);
  };
  const later = () => {
    if (queued) return;
    queued = true;
    requestAnimationFrame(check);
  };
  el.addEventListener('scroll', later, { passive: true });
  new ResizeObserver(later).observe(el);
  new MutationObserver(later).observe(el, { childList: true, subtree: true });
  later();
}

const SCROLLERS = '.side-scroll, #view-home, .set-body, .set-rail, .page-body, dialog.dlg .dlg-body, dialog.dlg';

function installScrollHints() {
  let queued = false;
  const pick = () => {
    if (queued) return;
    queued = true;
    requestAnimationFrame(() => { queued = false; for (const el of $$(SCROLLERS)) watchScroll(el); });
  };
  pick();
  // Windows fill their content when they open: their scrolling parts are picked up then.
  new MutationObserver(pick).observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ['open'] });
}

// ---- closing windows by their backdrop ----------------------------------------------------------------

function installBackdrop() {
  let focusedAt = -Infinity;
  window.addEventListener('focus', () => { focusedAt = performance.now(); });
  let downOutside = null;
  const outside = (dlg, e) => {
    const r = dlg.getBoundingClientRect();
    return e.clientX < r.left || e.clientX > r.right || e.clientY < r.top || e.clientY > r.bottom;
  };
  let down = null;
  document.addEventListener('pointerdown', (e) => {
    const dlg = e.target;
    down = { active: document.hasFocus(), since: performance.now() - focusedAt };
    downOutside = dlg instanceof HTMLDialogElement && dlg.open && outside(dlg, e) ? dlg : null;
  }, true);
  document.addEventListener('click', (e) => {
    const dlg = e.target;
    if (!(dlg instanceof HTMLDialogElement) || !dlg.open || dlg !== downOutside || !down) return;
    downOutside = null;
    const closes = backdropCloses({
      id: dlg.id, inBox: !outside(dlg, e), onNotice: !!e.target.closest('#toasts'), appActive: down.active, focusedMsAgo: down.since,
    });
    if (closes && dlg.dataset.stay !== '1') dlg.close();
  });
}

export function installPageWide() {
  installOutsideLinks();
  installScrollHints();
  installBackdrop();
}
