// Help inside the program: the help-and-feedback window (a note spoken or typed, with a picture of
// the screen as it was), the user manual shown as a settings page, and the legal pages (Terms of
// Use, Privacy Policy, Contact) in the page window. None of it needs the internet but the note.
import { APP } from './state.js';
import { $, $$ } from './dom.js';
import { friendly } from './text.js';
import { api, afetch } from './transport.js';
import { toast, infoWindow, fillWindow, mdNode } from './ui.js';
import { on } from './events.js';
import { WavRecorder, micReason } from './voice/wav.js';

const LIMIT_S = 120;
const touchy = () => window.matchMedia('(pointer: coarse)').matches || /android|iphone|ipad|ipod/i.test(navigator.userAgent);

// Where the person was when they asked for help.
function whereNow() {
  const settings = $('#dlg-settings');
  if (settings && settings.open) {
    const item = $('#settings-rail-list .rail-item.current');
    return `Settings › ${item ? item.textContent : $('#settings-title').textContent}`;
  }
  return $('#view-chat') && !$('#view-chat').hidden ? 'a chat' : 'the home screen';
}

// The picture of the screen as it was, without the help button, the notices, the tooltip, the help
// window itself, closed windows, hidden elements, scripts and templates.
async function screenPicture() {
  const lib = window.htmlToImage;
  if (!lib) return '';
  const filter = (node) => {
    if (!(node instanceof Element)) return true;
    if (['help-fab', 'toasts', 'tipbox', 'dlg-info'].includes(node.id)) return false;
    if (node instanceof HTMLDialogElement && !node.open) return false;
    if (node.tagName === 'SCRIPT' || node.tagName === 'TEMPLATE') return false;
    return !node.hidden;
  };
  // The page's own fonts are not copied into the picture: that would read the style sheets through a
  // document of its own, which the page's policy forbids.
  return lib.toJpeg(document.body, { quality: 0.6, pixelRatio: Math.min(1, 1400 / window.innerWidth), filter, skipFonts: true, backgroundColor: getComputedStyle(document.body).backgroundColor });
}

const clock = (s) => `${Math.floor(s / 60)}:${String(Math.floor(s % 60)).padStart(2, '0')}`;

const readAsDataUrl = (blob) => new Promise((resolve, reject) => {
  const r = new FileReader();
  r.onload = () => resolve(r.result);
  r.onerror = () => reject(new Error('The recording could not be read.'));
  r.readAsDataURL(blob);
});

export function openHelp() {
  const page = whereNow();
  const hold = touchy();
  const body = `<p>Tell the people who make the app what went wrong or what you would like. They answer at your account's email.</p>
    <div class="help-rec"><button type="button" class="btn primary help-rec-btn">${hold ? 'Hold to talk' : 'Press to talk'}</button>
      <p class="help-rec-how">${hold ? 'Hold the button while you talk, and let go when you have finished.' : 'Press once to start, and again when you have finished.'} Up to two minutes.</p>
      <p class="help-state" role="status" aria-live="polite"></p></div>
    <div class="help-take" hidden><audio controls></audio><p class="help-take-words"></p>
      <div class="row-actions"><button type="button" class="btn small" data-r="again">Record again</button><button type="button" class="btn small" data-r="drop">Remove the recording</button></div></div>
    <label class="field"><span>Or type it (optional)</span><textarea class="field-box" rows="3" placeholder="What happened, or what you would like"></textarea></label>
    <div class="help-pic"><p class="help-pic-state">Taking a picture of the screen…</p></div>`;
  let picture = null; // a promise of the data address, '' when none could be made
  let take = null;    // the recording kept
  let takeUrl = '';
  let rec = null;
  let stream = null;
  let started = 0;
  let ticker = null;
  let stopped = null;

  const releaseMic = () => {
    clearInterval(ticker);
    ticker = null;
    if (stream) for (const t of stream.getTracks()) t.stop();
    stream = null;
  };
  const dlg = infoWindow('Help and feedback', body, (box) => {
    const recBtn = $('.help-rec-btn', box);
    const state = $('.help-state', box);
    const takeBox = $('.help-take', box);
    const idleWords = hold ? 'Hold to talk' : 'Press to talk';
    const keep = (blob) => {
      const ms = blob.seconds * 1000;
      if (ms < 600) {
        state.textContent = hold ? 'That was too short. Hold the button for as long as you talk.' : 'That was too short. Press once to start, talk, then press again.';
        return;
      }
      if (blob.peak < 0.002) {
        state.textContent = 'The recording ran but no sound came through. Check that the right microphone is chosen and not muted, then try again.';
        return;
      }
      take = blob;
      takeUrl = URL.createObjectURL(blob);
      $('audio', takeBox).src = takeUrl;
      $('.help-take-words', takeBox).textContent = `Recorded ${Math.max(1, Math.round(blob.seconds))} seconds. Listen to it if you like, then press Send.`;
      takeBox.hidden = false;
      $('.help-rec', box).hidden = true;
      state.textContent = '';
    };
    const stop = () => {
      if (!rec || rec.state !== 'recording') return stopped || Promise.resolve();
      rec.stop();
      return stopped;
    };
    const start = async () => {
      if (rec && rec.state === 'recording') return;
      state.textContent = '';
      try {
        stream = await navigator.mediaDevices.getUserMedia({ audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true } });
      } catch (e) {
        state.textContent = micReason(e);
        return;
      }
      rec = new WavRecorder(stream);
      stopped = new Promise((resolve) => {
        rec.ondataavailable = (ev) => { releaseMic(); recBtn.textContent = idleWords; recBtn.classList.remove('rec'); keep(ev.data); };
        rec.onstop = resolve;
      });
      rec.start();
      started = Date.now();
      recBtn.textContent = hold ? 'Recording — let go to finish' : 'Recording — press to finish';
      recBtn.classList.add('rec');
      const tick = () => {
        const s = (Date.now() - started) / 1000;
        state.textContent = `Recording… ${clock(Math.min(s, LIMIT_S))}`;
        if (s >= LIMIT_S) stop();
      };
      tick();
      ticker = setInterval(tick, 250);
    };
    $('#dlg-info').helpStop = stop;
    if (hold) {
      recBtn.addEventListener('contextmenu', (e) => e.preventDefault());
      recBtn.addEventListener('pointerdown', (e) => { e.preventDefault(); recBtn.setPointerCapture(e.pointerId); start(); });
      for (const ev of ['pointerup', 'pointercancel']) recBtn.addEventListener(ev, () => stop());
    } else {
      recBtn.addEventListener('click', () => { if (rec && rec.state === 'recording') stop(); else start(); });
    }
    $('[data-r=again]', takeBox).addEventListener('click', () => {
      URL.revokeObjectURL(takeUrl);
      take = null; takeUrl = '';
      takeBox.hidden = true;
      $('.help-rec', box).hidden = false;
      if (!hold) start();
    });
    $('[data-r=drop]', takeBox).addEventListener('click', () => {
      URL.revokeObjectURL(takeUrl);
      take = null; takeUrl = '';
      takeBox.hidden = true;
      $('.help-rec', box).hidden = false;
    });
    // The picture is taken once the window has been drawn, so the page holds still only then.
    const slot = $('.help-pic', box);
    picture = new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(resolve, 60))))
      .then(() => screenPicture())
      .catch(() => '');
    picture.then((url) => {
      if (!url) {
        slot.innerHTML = '<p class="help-pic-state">A picture of the screen could not be taken on this device; your note goes without one.</p>';
        return;
      }
      slot.innerHTML = '<img class="help-pic-img" alt="The screen as it was when you pressed the button"><label class="check"><input type="checkbox" name="send_picture" checked> Send a picture of the screen as it was when you pressed the button</label>';
      $('img', slot).src = url;
    });
  }, [{
    label: 'Send', primary: true,
    onClick: async (box, btn) => {
      await dlg.helpStop();
      const text = $('textarea', box).value.trim();
      if (!take && !text) { toast('Record or type what is wrong first.', true); return; }
      btn.textContent = 'Sending…';
      btn.disabled = true;
      try {
        const shot = await picture;
        const tick = $('[name=send_picture]', box);
        const audio = take ? await readAsDataUrl(take) : '';
        await api('/api/account/support', {
          method: 'POST', loud: true,
          body: JSON.stringify({ text, audio, picture: shot && tick && tick.checked ? shot : '', page }),
        });
        dlg.close();
        toast('Thank you. Your note is on its way, and the answer comes to your account\'s email.');
      } catch (e) {
        toast(friendly(e, 'account'), true);
        btn.textContent = 'Send';
        btn.disabled = false;
      }
    },
  }]);
  dlg.addEventListener('close', () => {
    if (rec && rec.state === 'recording') { rec.ondataavailable = null; rec.stop(); }
    releaseMic();
    if (takeUrl) URL.revokeObjectURL(takeUrl);
  }, { once: true });
}

// ---- the manual -----------------------------------------------------------------------------------

// Settings › Manual: the Markdown file shipped with the page, from this computer whatever computer
// is opened, beside a table of contents of its second-level headings.
export async function renderManualPage(pane) {
  const res = await afetch('/help/manual.md', { cache: 'no-store' });
  if (!res.ok) throw new Error(`The manual could not be read (status ${res.status}).`);
  const text = await res.text();
  const article = document.createElement('article');
  article.className = 'manual';
  article.append(mdNode(text));
  const toc = document.createElement('nav');
  toc.className = 'manual-toc';
  toc.setAttribute('aria-label', 'Contents of the manual');
  $$('h2', article).forEach((h, n) => {
    h.id = `man-${n}`;
    const a = document.createElement('a');
    a.href = `#man-${n}`;
    a.textContent = h.textContent;
    a.addEventListener('click', (e) => { e.preventDefault(); h.scrollIntoView({ behavior: 'smooth', block: 'start' }); });
    toc.append(a);
  });
  const wrap = document.createElement('div');
  wrap.className = 'manual-wrap';
  wrap.append(toc, article);
  pane.replaceChildren(wrap);
}

// ---- the legal pages --------------------------------------------------------------------------------

export const PAGES = { terms: 'Terms of Use', privacy: 'Privacy Policy', contact: 'Contact' };

export async function openPage(key) {
  if (!PAGES[key]) return;
  const dlg = $('#dlg-page');
  fillWindow(dlg, `<form method="dialog" class="dlg-form"><h2 class="dlg-title"></h2><div class="dlg-body page-body"><p>Loading…</p></div>
    <div class="dlg-actions"><button type="button" class="btn" data-r="close">Close</button></div></form>`);
  $('.dlg-title', dlg).textContent = PAGES[key];
  $('[data-r=close]', dlg).addEventListener('click', () => dlg.close());
  $('form', dlg).addEventListener('submit', (e) => e.preventDefault());
  if (!dlg.open) dlg.showModal();
  const body = $('.page-body', dlg);
  try {
    const res = await fetch(`legal/${key}.html`, { cache: 'no-store' });
    if (!res.ok) throw new Error(String(res.status));
    const html = await res.text();
    body.replaceChildren(window.DOMPurify ? window.DOMPurify.sanitize(html, { RETURN_DOM_FRAGMENT: true }) : document.createTextNode(html));
    body.scrollTop = 0;
  } catch {
    body.innerHTML = '<p>This page could not be loaded here. <a target="_blank" rel="noopener noreferrer"></a></p>';
    const a = $('a', body);
    a.href = `${APP.site}/${key}`;
    a.textContent = `Read the ${PAGES[key]} on our web site`;
  }
}

export function installHelp() {
  const fab = $('#help-fab');
  fab.hidden = false;
  fab.addEventListener('click', openHelp);
  // Links to a legal page anywhere in the page, inside the legal pages too.
  document.addEventListener('click', (e) => {
    const el = e.target instanceof Element ? e.target.closest('[data-page]') : null;
    if (!el || !PAGES[el.dataset.page]) return;
    e.preventDefault();
    openPage(el.dataset.page);
  });
  on('open-page', (key) => openPage(key));
  on('open-help', openHelp);
  // While the chat view shows, the help button sits above the composer, whose height is kept here.
  const chat = $('#view-chat');
  const composer = $('.composer-wrap');
  const sync = () => {
    const shown = !chat.hidden;
    document.body.classList.toggle('composer-on', shown);
    if (shown) document.body.style.setProperty('--composer-h', `${composer.offsetHeight}px`);
  };
  new ResizeObserver(sync).observe(composer);
  new MutationObserver(sync).observe(chat, { attributes: true, attributeFilter: ['hidden'] });
  sync();
}
