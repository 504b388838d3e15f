// Settings › Training: teaching a local model with lesson books, on this computer or on another
// computer of the account (through the via route), and following the rounds.
import { S, update } from '../state.js';
import { $, onPhone } from '../dom.js';
import { esc, friendly, plural } from '../text.js';
import { api } from '../transport.js';
import { toast, confirmDlg, infoWindow, besideNote } from '../ui.js';
import { installIn, lfBtn } from '../downloads.js';
import { folderPicker } from './folders.js';
import {
  QUANTS, MAKES, trainTargets, targetName, startLabel, pickStart, checkWords, bookLabel, bookSize,
  roundBadge, roundFrom, roundEnd, trainRequest, RANKS,
} from './training_words.js';

const NODES_WAIT = 2500;
const REDRAW_EVERY = 4000;
const CHATS = '__chats';
const FILE = '__file';
const MERGE = '__merge';
const list = (v) => (Array.isArray(v) ? v : []);

let redrawTimer = null;

// The training computer's own route: this computer's, or through the via route to another.
const on = (target, path) => (target ? `/api/via/${encodeURIComponent(target)}${path}` : path);

async function accountNodes() {
  const ask = api('/api/account/nodes', { quiet: true }).then((r) => list(r && r.nodes)).catch(() => []);
  return Promise.race([ask, new Promise((r) => setTimeout(() => r([]), NODES_WAIT))]);
}

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

export async function renderTrainingPage(body) {
  clearTimeout(redrawTimer);
  const phone = onPhone();
  const me = (S.node && S.node.node && S.node.node.id) || '';
  const { computers, target } = trainTargets(await accountNodes(), { me, phone, target: S.trainTarget || '' });
  if (target !== (S.trainTarget || '')) update({ trainTarget: target });
  const redraw = () => renderTrainingPage(body);
  const where = targetName(computers, target);
  body.replaceChildren();

  if (phone && !computers.length) {
    body.append(el('p', '', 'A phone cannot train models itself. Add a computer to your account, then start training on it from here.'));
    return;
  }
  if (computers.length) {
    const row = el('div', 'kv');
    row.innerHTML = `<label for="tr-on">Train on</label><span class="kv-val"><select id="tr-on">${phone ? '' : `<option value=""${target ? '' : ' selected'}>this computer</option>`}${computers.map((c) => `<option value="${esc(c.node_id)}"${c.node_id === target ? ' selected' : ''}>${esc(c.name || c.node_id)}${c.online ? '' : ' (off right now)'}</option>`).join('')}</select>
      <span class="set-note">The training runs on that computer; its progress shows here.</span></span>`;
    $('select', row).addEventListener('change', (e) => { update({ trainTarget: e.target.value }); redraw(); });
    body.append(row);
  }

  let st;
  try { st = await api(on(target, '/api/training')); } catch (e) {
    const p = el('p', 'set-failed', `${target ? `${where} does not answer right now. ` : ''}${friendly(e)}`);
    p.setAttribute('role', 'alert');
    body.append(p);
    return;
  }
  const starts = list(st.starts);
  const books = list(st.datasets);
  const jobs = list(st.jobs);
  const running = jobs.filter((j) => !j.finished);
  const done = jobs.filter((j) => j.finished);

  body.append(el('p', '', 'Teach a model you have with examples of the answers you want. Pick a model, pick the lessons, name the result, press Train. The result appears in Your models the moment it finishes, and can itself be trained again.'));
  if (running.length) {
    const sec = el('section', 'set-block tr-running');
    sec.append(el('h3', 'set-h', 'Training now'));
    for (const j of running) sec.append(roundCard(j, target, redraw));
    body.append(sec);
  }
  if (!st.engine_ready) {
    const p = el('p', 'set-callout');
    p.innerHTML = '<span class="badge neutral">FIRST RUN</span> ';
    p.append('The first time you press Train, the app sets up its training engine before it starts (one time, several gigabytes; keep the app open).');
    body.append(p);
  }

  const form = document.createElement('form');
  form.className = 'tr-form';
  form.noValidate = true;
  const preset = S.trainPreset || '';
  if (preset) update({ trainPreset: '' });
  const chosen = pickStart(starts, preset);
  form.innerHTML = `<section class="set-block"><h3 class="set-h">1. Start from</h3>
      ${starts.length ? `<select name="start_file" aria-label="The model to start from">${starts.map((s) => `<option value="${esc(s.file)}"${s.file === chosen ? ' selected' : ''}>${esc(startLabel(s))}</option>`).join('')}</select>`
    : `<p class="set-note">There is no model on ${esc(where)} yet. Get one under Local models first, then come back here.</p>`}
      <p class="tr-check set-note" role="status"></p></section>
    <section class="set-block"><h3 class="set-h">2. Teach it with</h3>
      <select name="dataset" aria-label="The lesson book">${books.map((d) => `<option value="${esc(d.name)}">${esc(bookLabel(d))}</option>`).join('')}
        <option value="${CHATS}">Your chats with an agent…</option>${target ? '' : `<option value="${FILE}">A file or folder…</option>`}${books.length >= 2 ? `<option value="${MERGE}">Combine lesson books…</option>` : ''}</select>
      <span class="set-note tr-book"></span>
      <div class="row-actions"><button type="button" class="btn small" data-r="preview">Preview</button><button type="button" class="btn small" data-r="delbook">Delete this lesson book</button></div>
      <div class="tr-build"></div></section>
    <section class="set-block"><h3 class="set-h">3. Name the result</h3>
      <label class="field"><span>Name</span><input name="name" type="text" required autocomplete="off"></label>
      <details><summary>Advanced</summary>
        <label class="field"><span>Learning rate</span><input name="lr" type="text" inputmode="decimal" autocomplete="off" placeholder="the app's choice"></label>
        <label class="field"><span>Epochs</span><input name="epochs" type="number" min="1" max="20" autocomplete="off" placeholder="the app's choice"></label>
        <label class="field"><span>LoRA rank</span><input name="rank" type="number" min="${RANKS[0]}" max="${RANKS[1]}" autocomplete="off" placeholder="the app's choice"></label>
        <label class="field"><span>File size</span><select name="quant">${QUANTS.map(([q, w]) => `<option value="${q}">${esc(w)}</option>`).join('')}</select></label>
        <label class="field"><span>What to make</span><select name="make">${MAKES.map(([v, w]) => `<option value="${v}">${esc(w)}</option>`).join('')}</select></label>
      </details></section>
    <div class="row-actions"><button type="submit" class="btn primary" data-r="train">Train</button></div>
    <div class="tr-install"></div>`;
  body.append(form);
  const f = form.elements;
  const trainBtn = $('[data-r=train]', form);
  const checkLine = $('.tr-check', form);
  const bookOf = (name) => books.find((d) => d.name === name);

  if (!starts.length) {
    trainBtn.disabled = true;
    trainBtn.title = 'Train needs a model on this computer to start from.';
    checkLine.textContent = 'Train needs a model on this computer to start from.';
  }
  let checkSeq = 0;
  const runCheck = async () => {
    const book = bookOf(f.dataset.value);
    $('.tr-book', form).textContent = book ? bookSize(book) : '';
    if (!starts.length || !book) return;
    const seq = ++checkSeq;
    checkLine.textContent = '';
    try {
      const c = await api(on(target, '/api/training/check'), { method: 'POST', quiet: true, body: JSON.stringify({ start_file: f.start_file.value, lessons: Number(book.conversations) || 0, epochs: null }) });
      if (seq !== checkSeq) return;
      const w = checkWords(c);
      checkLine.textContent = w.text;
      checkLine.classList.toggle('bad', !w.ok);
      trainBtn.disabled = !w.ok;
    } catch (e) {
      if (seq !== checkSeq) return;
      checkLine.textContent = friendly(e);
      checkLine.classList.add('bad');
    }
  };
  const afterBuild = (r) => {
    toast(`${plural(Number(r && r.conversations) || 0, 'lesson')} ${Number(r && r.conversations) === 1 ? 'is' : 'are'} in the lesson book "${r && r.name}".`);
    if (f.start_file) update({ trainPreset: f.start_file.value });
    update({ trainBook: r && r.name });
    redraw();
  };
  const builder = (html, go) => {
    const box = $('.tr-build', form);
    box.innerHTML = html;
    $('[data-r=go]', box)?.addEventListener('click', (e) => go(box, e.currentTarget));
    return box;
  };
  const firstBook = () => { f.dataset.value = books.length ? books[0].name : CHATS; };
  const chooseBook = () => {
    const v = f.dataset.value;
    $('.tr-build', form).replaceChildren();
    if (v === CHATS) {
      const agents = list(st.agents).filter((a) => Number(a.chats) > 0);
      if (!agents.length) {
        toast('No chats yet. Talk with an agent first; rated answers count more.');
        if (books.length) firstBook();
        return;
      }
      builder(`<label class="field"><span>Agent</span><select name="agent">${agents.map((a) => `<option value="${esc(a.agent)}">${esc(`${a.name} · ${plural(Number(a.chats), 'chat')}`)}</option>`).join('')}</select></label>
        <label class="field"><span>Name of the lesson book</span><input name="bookname" type="text" autocomplete="off"></label>
        <label class="check"><input name="include_system" type="checkbox" checked> include the agent's instructions</label>
        <p class="set-note">Takes every chat of that agent. A thumbs-down on the final answer leaves the chat out; a thumbs-up counts it twice.</p>
        <div class="row-actions"><button type="button" class="btn small primary" data-r="go">Build</button></div>`, async (box, btn) => {
        const name = $('[name=bookname]', box).value.trim();
        if (!name) { besideNote(btn, 'Give the lesson book a name first.', true); return; }
        try {
          afterBuild(await api(on(target, '/api/training/dataset'), { method: 'POST', body: JSON.stringify({ name, agent: $('[name=agent]', box).value, include_system: $('[name=include_system]', box).checked }) }));
        } catch (e) { toast(e.message, true); }
      });
    } else if (v === FILE) {
      const box = builder(`<label class="field"><span>The file or folder</span><input name="source" type="text" autocomplete="off" spellcheck="false" class="mono"></label>
        <div class="row-actions"><button type="button" class="btn small" data-r="browse">Find a folder…</button></div><div class="tr-picker"></div>
        <label class="field"><span>Name of the lesson book</span><input name="bookname" type="text" autocomplete="off"></label>
        <p class="set-note">Accepted: JSONL (messages, or prompt and completion, or instruction and output), CSV with prompt and response columns, or a folder of .txt/.md files (first line the question, the rest the answer).</p>
        <div class="row-actions"><button type="button" class="btn small primary" data-r="go">Import</button></div>`, async (b, btn) => {
        const source = $('[name=source]', b).value.trim();
        const name = $('[name=bookname]', b).value.trim();
        if (!source || !name) { besideNote(btn, 'Choose the file and give it a name first.', true); return; }
        try {
          const r = await api(on(target, '/api/training/dataset/import'), { method: 'POST', body: JSON.stringify({ name, source }) });
          toast(`${plural(Number(r && r.conversations) || 0, 'lesson')} ${Number(r && r.conversations) === 1 ? 'is' : 'are'} imported into the lesson book.`);
          if (f.start_file) update({ trainPreset: f.start_file.value });
          update({ trainBook: r && r.name });
          redraw();
        } catch (e) { toast(e.message, true); }
      });
      $('[data-r=browse]', box).addEventListener('click', () => folderPicker($('.tr-picker', box), S.homeDir || '', (path) => {
        $('[name=source]', box).value = path;
        $('.tr-picker', box).replaceChildren();
      }, { useLabel: 'Use this folder' }));
    } else if (v === MERGE) {
      builder(`<fieldset class="field"><legend>Lesson books to combine</legend>${books.map((d) => `<label class="check"><input type="checkbox" name="part" value="${esc(d.name)}" checked> ${esc(bookLabel(d))}</label>`).join('')}</fieldset>
        <label class="field"><span>Name of the combined lesson book</span><input name="bookname" type="text" autocomplete="off"></label>
        <div class="row-actions"><button type="button" class="btn small primary" data-r="go">Combine</button></div>`, async (box, btn) => {
        const parts = [...box.querySelectorAll('[name=part]:checked')].map((i) => i.value);
        const name = $('[name=bookname]', box).value.trim();
        if (!name || parts.length < 2) { besideNote(btn, 'Give the combined lesson book a name and tick at least two lesson books.', true); return; }
        try { afterBuild(await api(on(target, '/api/training/dataset/merge'), { method: 'POST', body: JSON.stringify({ name, parts }) })); } catch (e) { toast(e.message, true); }
      });
    }
    runCheck();
  };
  if (S.trainBook && bookOf(S.trainBook)) f.dataset.value = S.trainBook;
  else if (books.length) f.dataset.value = books[0].name;
  update({ trainBook: '' });
  f.dataset.addEventListener('change', chooseBook);
  if (f.start_file) f.start_file.addEventListener('change', runCheck);

  $('[data-r=preview]', form).addEventListener('click', (e) => {
    const book = bookOf(f.dataset.value);
    if (!book) { besideNote(e.currentTarget, 'Pick a lesson book first.', true); return; }
    const items = list(book.preview).slice(0, 3);
    infoWindow(`What it will learn: ${book.name}`, `<p>${esc(plural(Number(book.conversations) || 0, 'lesson'))}. The first three:</p>${items.map((p) => `<div class="tr-lesson"><p><strong>Question:</strong> ${esc(p.user)}</p><p><strong>Answer:</strong> ${esc(p.assistant)}</p></div>`).join('')}`);
  });
  $('[data-r=delbook]', form).addEventListener('click', async (e) => {
    const book = bookOf(f.dataset.value);
    if (!book) { besideNote(e.currentTarget, 'Pick a lesson book first.', true); return; }
    if (!(await confirmDlg(`Delete the lesson book "${book.name}"?`, 'Delete'))) return;
    try { await api(on(target, `/api/training/dataset/${encodeURIComponent(book.name)}`), { method: 'DELETE' }); redraw(); } catch (err) { toast(err.message, true); }
  });

  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    if (!bookOf(f.dataset.value)) { besideNote(trainBtn, 'Choose or build a lesson book first.', true); return; }
    if (!f.name.value.trim()) { besideNote(trainBtn, 'Name the result first.', true); f.name.focus(); return; }
    let req;
    try {
      req = trainRequest({
        name: f.name.value, start_file: f.start_file.value, dataset: f.dataset.value, epochs: f.epochs.value,
        lr: f.lr.value, rank: f.rank.value, quant: f.quant.value, make: f.make.value,
      });
    } catch (err) {
      // The one field the request refuses: the LoRA rank, under Advanced.
      besideNote(trainBtn, err.message, true);
      f.rank.closest('details').open = true;
      f.rank.focus();
      return;
    }
    besideNote(trainBtn, '');
    trainBtn.disabled = true;
    try {
      if (!st.engine_ready) {
        const ok = await installIn($('.tr-install', form), on(target, '/api/runtime/install'), { component: 'engine', parts: ['training'] }, 'Setting up the training engine (one time)');
        if (!ok) { trainBtn.disabled = false; return; }
      }
      await api(on(target, '/api/training/start'), { method: 'POST', body: JSON.stringify(req) });
      f.name.defaultValue = f.name.value;
      toast('Training started. It keeps going while you do other things.');
      redraw();
    } catch (err) {
      trainBtn.disabled = false;
      toast(err.message, true);
    }
  });

  if (done.length) {
    const sec = el('section', 'set-block tr-done');
    sec.append(el('h3', 'set-h', 'Earlier rounds'));
    for (const j of done) sec.append(roundCard(j, target, redraw));
    body.append(sec);
  }
  const adv = document.createElement('details');
  adv.className = 'set-block';
  adv.innerHTML = '<summary>Advanced: use copies you have</summary><div class="row-actions"></div>';
  const acts = $('.row-actions', adv);
  const engineCopy = !st.engine_ready && lfBtn({ req: { what: 'engine', parts: ['training'] }, pick: 'either', label: 'the training engine' }, 'Use a training engine I have');
  const convCopy = lfBtn({ req: { what: 'converter' }, pick: 'either', label: 'the model converter' }, 'Use a model converter I have');
  if (engineCopy) acts.append(engineCopy);
  if (convCopy) acts.append(convCopy);
  if (acts.children.length) body.append(adv);
  if (books.length) runCheck();

  // While a round runs, the page follows it every 4 s as long as it is the one shown.
  if (running.length) {
    redrawTimer = setTimeout(() => {
      if (body.isConnected && $('#dlg-settings')?.open) redraw();
    }, REDRAW_EVERY);
  }
}

function roundCard(job, target, redraw) {
  const r = job.request || {};
  const card = el('div', 'ucard tr-round');
  card.innerHTML = `<div class="ucard-top"><h4 class="ucard-title"></h4><span class="badge"></span></div><p class="ucard-blurb"></p><div class="tr-state"></div><div class="ucard-actions"></div>`;
  $('.ucard-title', card).textContent = job.name || r.name || '';
  const b = $('.badge', card);
  b.textContent = roundBadge(job);
  b.classList.add(job.error ? 'off' : job.finished ? 'ok' : 'neutral');
  $('.ucard-blurb', card).textContent = roundFrom(job);
  const state = $('.tr-state', card);
  if (job.finished) {
    const p = el('p', job.error ? 'bad' : 'set-note', roundEnd(job));
    state.append(p);
  } else {
    const pct = Math.max(0, Math.min(100, Number(job.pct) || 0));
    state.innerHTML = `<div class="dl-bar" role="progressbar" aria-label="Training progress" aria-valuemin="0" aria-valuemax="100" aria-valuenow="${pct}"><span style="width:${pct}%"></span></div><p class="set-note"></p>`;
    $('p', state).textContent = job.msg || '';
  }
  const btn = el('button', 'btn small', job.finished ? 'Clear' : 'Stop');
  btn.type = 'button';
  btn.setAttribute('aria-label', `${btn.textContent} ${job.name}`);
  btn.addEventListener('click', async () => {
    try {
      if (job.finished) {
        await api(on(target, `/api/training/jobs/${encodeURIComponent(job.name)}`), { method: 'DELETE' });
      } else {
        if (!(await confirmDlg('Stop this training round?', 'Stop'))) return;
        await api(on(target, '/api/training/stop'), { method: 'POST', body: JSON.stringify({ name: job.name }) });
      }
      redraw();
    } catch (e) { toast(e.message, true); }
  });
  $('.ucard-actions', card).append(btn);
  return card;
}
