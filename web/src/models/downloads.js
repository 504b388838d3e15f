// Downloads and copies as the settings pages show them: a progress stream into a box, the check for
// room on the drive, and "Use a copy I have" with its file picker (#dlg-load).
import { $ } from '../dom.js';
import { afetch, failureText, api } from '../transport.js';
import { readFrames } from '../frames.js';
import { ls, lsSet } from '../state.js';
import { friendly, sentence } from '../text.js';
import { ask, fillWindow } from '../ui.js';
import { sizeWords, progressWords, roomVerdict, joinPath } from './fit.js';

// Runs a progress stream (POST `path` with `body`) into `box` (which may be detached); resolves with
// the last status words, fails with the stream's error (marked `paused` when it begins "Paused.").
export async function streamTo(box, label, path, body) {
  box.innerHTML = '<div class="dl-label"></div><div class="dl-bar"><span></span></div><div class="dl-line" role="status"></div>';
  box.querySelector('.dl-label').textContent = `${label}…`;
  const bar = box.querySelector('.dl-bar span');
  const line = box.querySelector('.dl-line');
  const res = await afetch(path, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
  if (!res.ok) throw new Error(await failureText(res));
  let last = '';
  let failure = null;
  let finished = false;
  await readFrames(res.body, (ev) => {
    if (finished || failure) return;
    if (ev.error) { failure = new Error(ev.error); failure.paused = /^Paused\./.test(ev.error); return; }
    const total = Number(ev.total) || 0;
    bar.style.width = total ? `${Math.min(100, (Number(ev.completed) / total) * 100)}%` : (ev.done ? '100%' : '0%');
    if (ev.status) last = ev.status;
    line.textContent = `${ev.status || ''}${total ? ` · ${progressWords(ev.completed, total)}` : ''}`;
    if (ev.done) finished = true;
  }, () => !!(failure || finished));
  if (failure) throw failure;
  return last;
}

// Whether a download of `size` may start, asking when it would leave little room.
export async function roomFor(size, free) {
  const verdict = roomVerdict(size, free);
  if (verdict === 'go') return true;
  if (verdict === 'refuse') {
    await ask({ title: 'Not enough room', text: `This download is ${sizeWords(size)} and ${sizeWords(free)} is free on the drive. Free some space first; Settings › Storage shows what the app keeps.`, ok: 'OK', cancel: null });
    return false;
  }
  return !!(await ask({ title: 'Little room left', text: `This download is ${sizeWords(size)} and would leave ${sizeWords(Number(free) - Number(size))} free on the drive; the app likes to keep 10 GB free. Settings › Storage shows what the app keeps.`, ok: 'Download anyway', cancel: 'Not now' }));
}

const HINTS = {
  file: 'Pick the file.',
  folder: 'Open the folder that holds its files, then press "Use this folder".',
  either: 'Pick the file, or open the folder that holds its files and press "Use this folder".',
};

// The folder and file picker in `box`; `done(path)` gets the pick.
export function filePicker(box, start, pick, done) {
  const show = async (path) => {
    box.innerHTML = '<p class="pick-msg">Reading…</p>';
    let dir;
    try {
      dir = await api(`/api/fs/dirs?files=${pick === 'folder' ? 'false' : 'true'}${path ? `&path=${encodeURIComponent(path)}` : ''}`);
    } catch (e) {
      box.innerHTML = '<p class="pick-msg" role="alert"></p>';
      box.firstChild.textContent = friendly(e);
      return;
    }
    box.innerHTML = '<div class="pick-path mono"></div><div class="pick-nav"></div><div class="pick-list"></div>';
    box.querySelector('.pick-path').textContent = dir.path;
    const nav = box.querySelector('.pick-nav');
    const list = box.querySelector('.pick-list');
    const button = (parent, text, fn, cls = 'btn small') => {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = cls;
      b.textContent = text;
      b.addEventListener('click', fn);
      parent.append(b);
      return b;
    };
    if (dir.parent) button(nav, 'Up one level', () => show(dir.parent));
    button(nav, 'Home folder', () => show(dir.home));
    if (pick !== 'file') button(nav, 'Use this folder', () => { lsSet('cvn.load_dir', dir.parent || dir.path); done(dir.path); });
    const dirs = dir.dirs || [];
    const files = pick === 'folder' ? [] : (dir.files || []);
    for (const d of dirs) button(list, `${d}/`, () => show(joinPath(dir.path, d)), 'pick-row pick-dir');
    for (const f of files) {
      const b = button(list, '', () => { lsSet('cvn.load_dir', dir.path); done(joinPath(dir.path, f.name)); }, 'pick-row pick-file');
      b.innerHTML = '<span class="pr-main"></span><span class="pr-sub"></span>';
      b.firstChild.textContent = f.name;
      b.lastChild.textContent = sizeWords(f.size);
    }
    if (!dirs.length && !files.length) list.innerHTML = '<p class="pick-msg">Nothing here.</p>';
  };
  show(start);
}

// "Use a copy I have": the window, the pick, then the node checks and copies it in. Resolves with
// the closing words, or null when the person cancelled.
export function loadFromFile(spec) {
  const dlg = $('#dlg-load');
  fillWindow(dlg, `<form method="dialog" class="dlg-form">
    <h2 class="dlg-title"></h2>
    <div class="dlg-body"><p class="load-hint"></p><div class="load-box"></div></div>
    <div class="dlg-actions"><button type="button" class="btn" data-r="close">Cancel</button></div></form>`);
  $('.dlg-title', dlg).textContent = spec.label ? `Use a copy you have: ${spec.label}` : 'Use a copy you have';
  $('.load-hint', dlg).textContent = HINTS[spec.pick] || HINTS.file;
  const close = $('[data-r=close]', dlg);
  return new Promise((resolve) => {
    let result = null;
    close.addEventListener('click', () => dlg.close());
    dlg.addEventListener('close', () => resolve(result), { once: true });
    const box = $('.load-box', dlg);
    filePicker(box, ls('cvn.load_dir', ''), spec.pick || 'file', async (path) => {
      close.disabled = true;
      $('.load-hint', dlg).textContent = path;
      try {
        result = await streamTo(box, 'Checking and copying', '/api/load-file', { ...spec.req, path });
        result = result || 'It is copied in.';
        close.textContent = 'Close';
        dlg.close();
      } catch (e) {
        box.innerHTML = '<p class="pick-msg" role="alert"></p>';
        box.firstChild.textContent = sentence(friendly(e));
        close.textContent = 'Close';
      } finally {
        close.disabled = false;
      }
    });
    dlg.showModal();
  });
}
