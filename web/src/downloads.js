// Downloads and installs as every page shows them: a progress box fed by a stream of progress
// events, an install that never just disappears, the check for room on the drive, a download that
// goes on after the window closes, live lines that follow the node's list of downloads, the actions
// of a downloadable line, and "Use a copy I have" with its file picker (#dlg-load). The downloads
// belong to the node: every line finds its download again by key in GET /api/downloads.
import { S, ls, lsSet } from './state.js';
import { $, $$ } from './dom.js';
import { friendly, friendlyAbout, sentence } from './text.js';
import { afetch, failureText, api, viaNode } from './transport.js';
import { readFrames } from './frames.js';
import { toast, ask, confirmDlg, fillWindow } from './ui.js';
import { fmtBytes, dlPct, dlText, roomVerdict, copyOffered, joinPath } from './download_words.js';

export { fmtBytes, dlPct, dlText };

// Runs a progress stream (POST `path` with `body`) into `box`, which may be detached. Resolves with
// the last status words when the stream says done (or ends); fails with the stream's error, marked
// `paused` when it begins "Paused.". `started` is called at the stream's first event.
export async function streamTo(path, body, box, label, started = () => {}) {
  box.innerHTML = '<div class="dl-label"></div><div class="dl-bar"><span></span></div><div class="dl-line" role="status"></div>';
  box.querySelector('.dl-label').textContent = `${label}…`;
  const bar = box.querySelector('.dl-bar span');
  const line = box.querySelector('.dl-line');
  const res = await afetch(path, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
  if (!res.ok) throw new Error(await failureText(res));
  let last = '';
  let failure = null;
  let finished = false;
  let first = true;
  await readFrames(res.body, (ev) => {
    if (first) { first = false; started(); }
    if (finished || failure) return;
    if (ev.error) { failure = new Error(ev.error); failure.paused = /^Paused\./.test(ev.error); return; }
    const total = Number(ev.total) || 0;
    bar.style.width = total ? `${dlPct(ev)}%` : (ev.done ? '100%' : '0%');
    if (ev.status) last = ev.status;
    line.textContent = `${ev.status || ''}${total ? ` · ${dlText(ev)}` : ''}`;
    if (ev.done) finished = true;
  }, () => !!(failure || finished));
  if (failure) throw failure;
  return last;
}

// An install in `box`: resolves true once done, false when paused; a failure says "<label> did not
// finish." with the reason and a "Try again" that runs the same install in the same box.
export function installIn(box, path, body, label) {
  return new Promise((resolve) => {
    const run = async () => {
      try {
        await streamTo(path, body, box, label);
        resolve(true);
      } catch (e) {
        if (e.paused) { resolve(false); return; }
        box.innerHTML = '<p class="dl-failed" role="alert"></p><div class="row-actions"><button type="button" class="btn small">Try again</button></div>';
        box.firstChild.textContent = `${label} did not finish. ${sentence(friendly(e, 'download'))}`;
        box.querySelector('button').addEventListener('click', run);
      }
    };
    run();
  });
}

// Whether a download of `size` may start, given the drive's free space as the node last said.
export async function roomFor(size, free) {
  const verdict = roomVerdict(size, free);
  if (verdict === 'go') return true;
  if (verdict === 'refuse') {
    await ask({ title: 'Not enough room', text: `This download is ${fmtBytes(size)} and ${fmtBytes(free)} is free on the drive. Free some space first; Settings › Storage shows what the app keeps.`, ok: 'OK', cancel: null });
    return false;
  }
  return !!(await ask({ title: 'Little room left', text: `This download is ${fmtBytes(size)} and would leave ${fmtBytes(Number(free) - Number(size))} free on the drive; the app likes to keep 10 GB free. Settings › Storage shows what the app keeps.`, ok: 'Download anyway', cancel: 'Not now' }));
}

// A download that goes on when the window or the page closes: the stream runs into a box nobody
// sees, and the lines follow the node's list. `redraw(done)` draws the caller's lines again: soon,
// for a node that is quick to list the download, and surely once its stream has begun (the node
// lists a download before its first event).
export async function startDownload(path, body, redraw, ready = 'The download is finished.') {
  const box = document.createElement('div');
  const run = streamTo(path, body, box, 'Downloading', () => redraw(false));
  setTimeout(() => redraw(false), 700);
  try {
    await run;
    toast(ready || 'The download is finished.');
    redraw(true);
  } catch (e) {
    if (!e.paused) toast(e.message, true);
    redraw(false);
  }
}

// ---- live lines -------------------------------------------------------------------------------------

function paintLive(line, d) {
  const size = Number(line.dataset.size) || 0;
  const pct = dlPct(d, size);
  line.querySelector('.dl-bar span').style.width = `${pct ?? 0}%`;
  line.querySelector('.dl-line').textContent = dlText(d, size);
}

// A live line of a running download: its bar and its amount, followed by followDownloads.
export function liveLine(d, size = 0) {
  const line = document.createElement('div');
  line.className = 'dl-live';
  line.dataset.dlkey = d.key;
  if (size) line.dataset.size = String(size);
  line.innerHTML = '<div class="dl-bar"><span></span></div><span class="dl-line" role="status"></span>';
  paintLive(line, d);
  return line;
}

const followers = new WeakMap(); // root -> timer

// Keeps the live lines under `root` up to date once a second; a download that ended (or left the
// list) stops the timer and makes the caller redraw.
export function followDownloads(root, redraw) {
  clearInterval(followers.get(root));
  if (!$$('[data-dlkey]', root).length) return;
  const timer = setInterval(async () => {
    const lines = $$('[data-dlkey]', root);
    if (!root.isConnected || !lines.length) { clearInterval(timer); return; }
    let list;
    try { list = await api('/api/downloads', { quiet: true }); } catch { return; }
    for (const line of lines) {
      const d = (Array.isArray(list) ? list : []).find((x) => x.key === line.dataset.dlkey);
      if (!d || d.state !== 'running') { clearInterval(timer); redraw(true); return; }
      paintLive(line, d);
    }
  }, 1000);
  followers.set(root, timer);
}

const button = (text, cls, onClick) => {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = cls;
  b.textContent = text;
  if (onClick) b.addEventListener('click', (e) => onClick(e, b));
  return b;
};

// The actions of a downloadable line: Get (the caller's `onGet`), the live line with Pause, or
// what stopped it with Resume (getting again resumes) and Discard; and the copy button when a copy
// spec is given. `file` is the file the download makes and `size` its expected size.
export function dlCell({ download = null, file = '', size = 0, onGet, copy = null, getLabel = 'Get', redraw = () => {} }) {
  const row = document.createElement('div');
  row.className = 'dl-cell ucard-actions';
  if (download && download.state === 'running') {
    row.append(liveLine(download, size));
    row.append(button('Pause', 'btn small', async (_, b) => {
      b.disabled = true;
      try { await api('/api/downloads/pause', { method: 'POST', body: JSON.stringify({ key: download.key }) }); } catch (e) { toast(e.message, true); }
      setTimeout(() => redraw(false), 800);
    }));
    return row;
  }
  if (download) {
    const why = document.createElement('span');
    why.className = 'dl-stopped';
    const total = Number(download.total) || Number(size) || 0;
    why.textContent = download.state === 'failed' || (download.error && !/^Paused\./.test(download.error))
      ? `Stopped: ${download.error ? friendly(download.error, 'download') : 'the download failed'}`
      : `Paused at ${fmtBytes(download.completed)}${total ? ` of ${fmtBytes(total)}` : ''}`;
    row.append(why);
  }
  row.append(button(download ? 'Resume' : getLabel, 'btn small primary', (_, b) => onGet(b)));
  if (download) {
    row.append(button('Discard', 'btn small', async (_, b) => {
      const ok = await confirmDlg('Throw away what this download has received so far? Getting it again starts from the beginning.', 'Discard', false);
      if (!ok) return;
      b.disabled = true;
      try { await api('/api/local/models/discard', { method: 'POST', body: JSON.stringify({ file }) }); } catch (e) { toast(e.message, true); }
      redraw(false);
    }));
  }
  const lf = copy && lfBtn(copy);
  if (lf) row.append(lf);
  return row;
}

// ---- a copy the person has ------------------------------------------------------------------------

// "Use a copy I have" (or `text`), or null where the file could not be on the computer that uses it.
// What to load rides on the button (`data-load`), so a press anywhere in the page opens the window.
export function lfBtn(spec, text = 'Use a copy I have') {
  if (!copyOffered(S.node && S.node.os, viaNode())) return null;
  const b = button(text, 'btn small');
  b.dataset.load = JSON.stringify(spec);
  return b;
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
      box.firstChild.textContent = friendlyAbout(e, path);
      return;
    }
    box.innerHTML = '<div class="pick-path mono"></div><div class="pick-nav"></div><div class="pick-list"></div>';
    box.querySelector('.pick-path').textContent = dir.path;
    const nav = box.querySelector('.pick-nav');
    const list = box.querySelector('.pick-list');
    if (dir.parent) nav.append(button('Up one level', 'btn small', () => show(dir.parent)));
    nav.append(button('Home folder', 'btn small', () => show(dir.home)));
    if (pick !== 'file') nav.append(button('Use this folder', 'btn small primary', () => { lsSet('cvn.loadFrom', dir.parent || dir.path); done(dir.path); }));
    const dirs = dir.dirs || [];
    const files = pick === 'folder' ? [] : (dir.files || []);
    for (const d of dirs) list.append(button(`${d}/`, 'pick-row pick-dir', () => show(joinPath(dir.path, d))));
    for (const f of files) {
      const b = button('', 'pick-row pick-file', () => { lsSet('cvn.loadFrom', dir.path); done(joinPath(dir.path, f.name)); });
      b.innerHTML = '<span class="pr-main"></span><span class="pr-sub"></span>';
      b.firstChild.textContent = f.name;
      b.lastChild.textContent = fmtBytes(f.size);
      list.append(b);
    }
    if (!dirs.length && !files.length) list.innerHTML = '<p class="pick-msg">Nothing here.</p>';
  };
  show(start);
}

// "Use a copy I have": the window, the pick, then the node checks the file and copies it in.
// Resolves with the closing words, or null when the person cancelled.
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
    const pickFrom = (start) => filePicker(box, start, spec.pick || 'file', async (path) => {
      close.disabled = true;
      $('.load-hint', dlg).textContent = path;
      try {
        result = (await streamTo('/api/load-file', { ...spec.req, path }, box, 'Checking and copying')) || 'Loaded';
        close.textContent = 'Done';
        dlg.close();
      } catch (e) {
        $('.load-hint', dlg).textContent = sentence(friendlyAbout(e, path));
        close.textContent = 'Cancel';
        pickFrom(ls('cvn.loadFrom', ''));
      } finally {
        close.disabled = false;
      }
    });
    pickFrom(ls('cvn.loadFrom', ''));
    dlg.showModal();
  });
}

// A press on any "Use a copy I have" button: the window, then the closing words and a redraw of
// the settings page through the caller's `loaded` event.
export function installDownloads(loaded) {
  document.addEventListener('click', async (e) => {
    const b = e.target instanceof Element ? e.target.closest('[data-load]') : null;
    if (!b) return;
    e.preventDefault();
    let spec;
    try { spec = JSON.parse(b.dataset.load); } catch { return; }
    const words = await loadFromFile(spec);
    if (words === null) return;
    toast(words);
    loaded();
  });
}
