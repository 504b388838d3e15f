// The message list of the open chat: following the newest line, the messages and their cards
// (tool steps, approvals, questions, files, ratings), and the live view of a reply made elsewhere.
import { S, update, subscribe, agentBySlug, currentModelKey, computerNames } from './state.js';
import { $, $$, onPhone } from './dom.js';
import { esc, firstSentence, friendly } from './text.js';
import { api, withBase, viaNode } from './transport.js';
import { installIn } from './downloads.js';
import { toast, showMd, avatarEl, meAvatarEl, animate, fetchesThrough, openNodeFile, fillWindow } from './ui.js';
import { modelKeyOf, modelNeed, refusedProvider } from './models.js';
import { keyName } from './modelmenu.js';
import { emit } from './events.js';
import { toolName, approvalWords, approvalInput, resultText, answersText, groupNames } from './words.js';
import { ICON } from './icons.js';
import { loadFilesOnChip } from './chatbar.js';
import { speakText } from './voice/speak.js';
import { talkButton, MIC_ICON } from './voice/record.js';

// The thumb picture, parsed once and copied for every reply.
let thumbSvg = null;
function thumbPicture() {
  if (!thumbSvg) {
    const t = document.createElement('template');
    t.innerHTML = ICON.thumb;
    thumbSvg = t.content.firstChild;
  }
  return thumbSvg.cloneNode(true);
}

let followBottom = true;
let ownScrollUntil = 0;
let liveTimer = null;
let liveBusy = false;
let liveMsg = null;
// Approvals answered on this page: a live check that began before the answer does not bring their
// card back.
const answeredApprovals = new Set();

// ---- following the newest line ------------------------------------------------------------------

export function toBottom(force = false) {
  if (force) followBottom = true;
  if (!followBottom) return;
  const list = $('#messages');
  list.scrollTop = list.scrollHeight;
}

function installFollowing() {
  const list = $('#messages');
  const near = () => list.scrollHeight - list.scrollTop - list.clientHeight <= 48;
  const own = () => { ownScrollUntil = Date.now() + 500; };
  list.addEventListener('wheel', (e) => { own(); if (e.deltaY < 0) followBottom = false; }, { passive: true });
  list.addEventListener('touchmove', () => { own(); followBottom = near(); }, { passive: true });
  list.addEventListener('pointerdown', (e) => { if (e.target === list) own(); });
  list.addEventListener('pointerup', (e) => { if (e.target === list) followBottom = near(); });
  list.addEventListener('scroll', () => { if (Date.now() < ownScrollUntil) followBottom = near(); });
  document.addEventListener('keydown', (e) => {
    if (e.target instanceof HTMLElement && e.target.closest('input, textarea, select')) return;
    if (['PageUp', 'Home', 'ArrowUp'].includes(e.key)) followBottom = false;
    if (['PageDown', 'End', 'ArrowDown'].includes(e.key)) own();
  });
  const grow = new ResizeObserver(() => toBottom());
  grow.observe(list);
  const kids = new MutationObserver(() => toBottom());
  kids.observe(list, { childList: true, subtree: true });
  list.addEventListener('load', () => toBottom(), true);
}


// ---- messages -----------------------------------------------------------------------------------

export function emptyChatView() {
  const list = $('#messages');
  const box = document.createElement('div');
  box.className = 'empty-chat';
  const wing = '<img src="/brand/cvn-wing.png" alt="">';
  const name = S.agent ? S.agent.spec.name : '';
  const c = S.session;
  const key = currentModelKey();
  const need = modelNeed(key, S.models);
  if (need) {
    box.innerHTML = `${wing}<div class="big"></div>`;
    $('.big', box).textContent = need === 'none'
      ? `${name} needs a model to think with. Pick one:`
      : `${name} needs a model to think with: ${keyName(key)} is not available on this computer. Pick one:`;
    box.appendChild(modelChoices());
  } else if (c && c.home && c.title !== 'New chat') {
    box.innerHTML = `${wing}<div>${c.home_online
      ? `This chat lives on ${esc(c.home_name)}, and its messages have not arrived here yet.`
      : `This chat lives on ${esc(c.home_name)}, which is off or offline, and its messages have not reached this device yet.`}</div>
      <div class="row-actions"><button type="button" class="btn" data-r="reread">Try again</button></div>`;
    // The opening of chats reads it again (navigate.js listens on the message list).
  } else {
    const tools = (S.agent && S.agent.spec.tools) || [];
    const { all, names } = groupNames(tools.filter((t) => t !== 'builtin:memory'));
    let can = '';
    if (all) can = `${esc(name)} can use everything on this computer.`;
    else if (names.length) can = `${esc(name)} can use ${esc(names.map((n) => n.toLowerCase()).join(', '))}.`;
    box.innerHTML = `${wing}<div class="big">Say something to ${esc(name)}.</div>${can ? `<div>${can}</div>` : ''}`;
  }
  list.appendChild(box);
}

// The two ways to a model: one on this computer (Get models) or a cloud service with a key.
export function modelChoices() {
  const row = document.createElement('div');
  row.className = 'row-actions model-choices';
  const choices = [
    ['A model on this computer', () => emit('open-settings', { page: 'local' })],
    ['A cloud service I have a key for', () => emit('open-provider', { provider: null, service: null })],
  ];
  for (const [label, go] of choices) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'btn';
    b.textContent = label;
    b.addEventListener('click', go);
    row.appendChild(b);
  }
  return row;
}

// Under a reply refused because the chat's model service is not set up here: which model it was and
// the two ways to one, never the refusal alone.
export function refusalWays(el, modelKey) {
  const col = el.querySelector('.msg-col');
  if (!col || col.querySelector('.model-choices')) return;
  // A reply that is the refusal alone says it in the words below, not in the service's.
  const bubble = col.querySelector('.bubble');
  if (bubble && /^Error:/.test(bubble.textContent.trim()) && refusedProvider(bubble.textContent) !== null) bubble.hidden = true;
  const why = document.createElement('p');
  why.className = 'model-need';
  why.textContent = `${S.agent ? S.agent.spec.name : 'The agent'} needs a model to think with: ${keyName(modelKey)} is not available on this computer. Pick one:`;
  const meta = col.querySelector('.meta');
  col.insertBefore(why, meta);
  col.insertBefore(modelChoices(), meta);
}

function removeEmpty() { const e = $('#messages .empty-chat'); if (e) e.remove(); }

// One message: its box, bubble, footer and tool area.
export function appendMessage(role, content, modelKey, agentSlug, opts = {}) {
  removeEmpty();
  const list = $('#messages');
  const el = document.createElement('div');
  el.className = `msg ${role}`;
  const answering = agentSlug ? agentBySlug(agentSlug) || { slug: agentSlug, spec: { name: opts.agentName || agentSlug } } : S.agent;
  if (role === 'assistant' || role === 'error') el.appendChild(avatarEl(answering, 'sm'));
  else if (role === 'user') { const me = meAvatarEl('sm'); if (me) el.appendChild(me); }
  const col = document.createElement('div');
  col.className = 'msg-col';
  el.appendChild(col);
  const tools = document.createElement('div');
  tools.className = 'tools';
  const bubble = document.createElement('div');
  bubble.className = 'bubble';
  if (role === 'assistant' || role === 'error') showMd(bubble, content);
  else bubble.textContent = content;
  col.appendChild(bubble);
  col.appendChild(tools);
  let meta = null;
  if (!opts.noFooter) {
    meta = document.createElement('div');
    meta.className = 'meta';
    const text = document.createElement('span');
    text.className = 'meta-text';
    const other = agentSlug && (!S.agent || agentSlug !== S.agent.slug) ? `${answering.spec.name} · ` : '';
    if (role === 'user') text.textContent = 'you';
    else {
      text.textContent = `${other}${keyName(modelKey)}`;
      if (modelKey) text.title = modelKey;
    }
    meta.appendChild(text);
    if (role === 'assistant') {
      const read = document.createElement('button');
      read.type = 'button'; read.className = 'read-aloud'; read.title = 'Read this reply aloud'; read.textContent = '🔈 read aloud';
      read.addEventListener('click', () => speakText($$('.bubble', col).map((b) => b.innerText).join('\n').trim(), read));
      meta.appendChild(read);
      for (const [cls, tip, value] of [['up', 'Good answer', 1], ['down', 'Poor answer', -1]]) {
        const b = document.createElement('button');
        b.type = 'button'; b.className = `thumb ${cls}`; b.title = tip; b.setAttribute('aria-label', tip);
        b.appendChild(thumbPicture());
        b.addEventListener('click', () => sendFeedback(el, value));
        meta.appendChild(b);
      }
    }
    col.appendChild(meta);
  }
  if (opts.id) el.dataset.id = opts.id;
  if (modelKey) el.dataset.model = modelKey;
  (opts.into || list).appendChild(el);
  if (!opts.quiet) followBottom = true;
  return { el, bubble, meta, tools };
}

export function attachmentChips(container, names) {
  const row = document.createElement('div');
  row.className = 'attach-row';
  for (const n of names) {
    const a = document.createElement('a');
    a.className = 'chip';
    const path = `/api/sessions/${encodeURIComponent(S.session.id)}/files/${encodeURIComponent(n)}`;
    a.href = withBase(path);
    a.target = '_blank';
    a.rel = 'noopener';
    a.textContent = n;
    // The address alone carries no key: where one is needed the file comes through the header.
    a.addEventListener('click', (e) => { if (fetchesThrough()) { e.preventDefault(); openNodeFile(path); } });
    row.appendChild(a);
  }
  container.appendChild(row);
}

export function renderMessages(messages, quiet = false) {
  const list = $('#messages');
  const keep = quiet && !followBottom ? list.scrollTop : null;
  list.innerHTML = '';
  liveMsg = null;
  if (!quiet) animate(list);
  if (!messages.length) emptyChatView();
  // The chat is built aside and put in place at once: one layout, not one per message.
  const into = document.createDocumentFragment();
  let last = null; // the assistant message drawn last
  let prevKind = null;
  const askCards = [];
  messages.forEach((m, i) => {
    const data = m.data || {};
    if (m.kind === 'summary') {
      const d = document.createElement('details');
      d.className = 'summary-line';
      d.innerHTML = '<summary>The model reads a summary of the chat above this line</summary><div class="bubble"></div>';
      showMd($('.bubble', d), m.content);
      into.appendChild(d);
      last = null; prevKind = 'summary';
      return;
    }
    if (m.kind === 'tool') {
      if (!last || (prevKind !== 'assistant' && prevKind !== 'tool')) last = appendMessage('assistant', '', m.model, null, { noFooter: true, quiet: true, into });
      if (data.name === 'builtin__ask__choices') {
        const card = askCard(data.id, data.input || {}, last.tools);
        if (data.is_error) { card.markDone(); card.el.insertAdjacentHTML('beforeend', `<div class="tc-why">${esc(data.output)}</div>`); }
        askCards.push({ card, index: i });
      } else {
        const card = toolCard(data.id, data.name, data.input, last.tools);
        finishToolCard(card, data.output, data.is_error);
      }
      prevKind = 'tool';
      return;
    }
    const agent = m.role === 'assistant' && data.agent ? data.agent : null;
    // A reply that failed is kept as a note of kind "error": drawn as the failed reply was.
    const failed = m.kind === 'error';
    const role = failed ? 'error' : m.role;
    const content = failed ? `**Error:** ${friendly(m.content, 'model', computerNames())}` : m.content;
    const parts = appendMessage(role, content, m.model, agent, { id: m.id, agentName: data.name, quiet: true, into });
    if (m.role === 'user' && Array.isArray(data.attachments) && data.attachments.length)
      attachmentChips(parts.el.querySelector('.msg-col'), data.attachments.map((a) => a.name || a));
    if (role === 'error' && refusedProvider(m.content) !== null) refusalWays(parts.el, m.model || modelKeyOf(S.session));
    if (role === 'assistant') {
      // An empty text next to the tool cards is not shown as an empty bubble.
      if (!m.content) parts.bubble.hidden = true;
      last = parts; prevKind = 'assistant';
    } else { last = null; prevKind = role; }
  });
  list.appendChild(into);
  for (const { card, index } of askCards) if (index !== messages.length - 1) card.markDone();
  const chatId = S.session && S.session.id;
  if (chatId) {
    api(`/api/sessions/${encodeURIComponent(chatId)}/ratings`, { quiet: true }).then((ratings) => {
      if (!S.session || S.session.id !== chatId) return;
      for (const [id, r] of Object.entries(ratings || {})) {
        const el = $(`#messages .msg[data-id="${CSS.escape(id)}"]`);
        if (el) lightThumbs(el, r);
      }
    }).catch(() => {});
  }
  update({ liveStamp: `${messages.length}|${messages.length ? messages[messages.length - 1].id : ''}` });
  if (keep !== null) list.scrollTop = keep;
  else if (!quiet) toBottom(true);
}

// ---- cards --------------------------------------------------------------------------------------

export function toolCard(id, name, input, area) {
  const card = document.createElement('details');
  card.className = 'tool-card running';
  card.dataset.id = id || '';
  card.innerHTML = `<summary>${ICON.wrench}<span class="tc-name"></span><span class="tc-state">running</span></summary>
    <div class="tc-body"><h4>Input</h4><pre class="tc-input"></pre><h4>Result</h4><pre class="tc-result"></pre></div>`;
  $('.tc-name', card).textContent = toolName(name);
  $('.tc-input', card).textContent = JSON.stringify(input ?? {}, null, 2);
  area.appendChild(card);
  return card;
}

export function finishToolCard(card, output, failed) {
  card.classList.remove('running');
  card.classList.add(failed ? 'failed' : 'done');
  $('.tc-state', card).textContent = failed ? 'not done' : 'done';
  $('.tc-result', card).textContent = resultText(output);
  if (failed) {
    const raw = typeof output === 'string' ? output : JSON.stringify(output);
    const why = document.createElement('div');
    why.className = 'tc-why';
    why.textContent = firstSentence(raw);
    $('summary', card).after(why);
    const way = failureWay(raw);
    if (way) why.after(way);
  }
}

// A failed step that a press can mend: a model not downloaded yet, or the engine not installed here.
function failureWay(raw) {
  const text = String(raw || '');
  const row = document.createElement('div');
  row.className = 'row-actions tc-way';
  const button = (label, fn) => {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'btn small';
    b.textContent = label;
    b.addEventListener('click', (e) => { e.preventDefault(); fn(b); });
    row.append(b);
  };
  if (/is not downloaded yet/.test(text)) {
    button('Download it now', () => {
      emit('open-settings', { page: 'media' });
      setTimeout(() => {
        const pane = $('#settings-body');
        const warn = pane && $('.model-warn, .warn-line', pane);
        if (warn) warn.scrollIntoView({ block: 'center' });
        const get = pane && $$('button', pane).find((b) => /^(Download|Resume)$/.test(b.textContent.trim()));
        if (get) get.click();
      }, 900);
    });
    return row;
  }
  if (/not-installed:engine/.test(text) && !onPhone() && !viaNode()) {
    button('Install it now', async (b) => {
      b.disabled = true;
      const dlg = $('#dlg-install');
      fillWindow(dlg, '<form method="dialog" class="dlg-form"><h2 class="dlg-title">Installing the picture, video and music engine</h2><div class="dlg-body"><div class="install-box"></div></div><div class="dlg-actions"><button type="button" class="btn" data-r="close">Close</button></div></form>');
      $('[data-r=close]', dlg).addEventListener('click', () => dlg.close());
      dlg.showModal();
      const box = $('.install-box', dlg);
      const done = await installIn(box, '/api/runtime/install', { component: 'engine', parts: ['media'] }, 'Installing the engine');
      if (done) box.innerHTML = '<p><span class="badge local">READY</span> Installed. Ask the agent again.</p>';
      else { dlg.close(); b.disabled = false; }
    });
    return row;
  }
  return null;
}


// An approval's words on its card: the sentence, then what the call is given, whole, beneath it.
export function approvalText(card, sentence, input) {
  const text = $('.ac-text', card);
  text.textContent = sentence;
  if (!input) return;
  const pre = document.createElement('pre');
  pre.className = 'ac-input';
  pre.textContent = input;
  text.after(pre);
}

const approvalOnScreen = (id) => $$('#messages .approval-card, #messages .files-card').find((c) => c.dataset.id === String(id));

// One card per approval: the stream's card and the live check's are the same card.
export function approvalCard(event, area) {
  const shown = approvalOnScreen(event.id);
  if (shown) return shown;
  if (event.name === 'files_elsewhere') return filesCard(event, area);
  const card = document.createElement('div');
  card.className = 'approval-card';
  card.dataset.id = String(event.id);
  const who = S.agent ? S.agent.spec.name : 'The agent';
  card.innerHTML = '<div class="ac-text"></div><div class="ac-actions"><button type="button" class="btn primary small" data-a="1">Allow</button><button type="button" class="btn small" data-a="0">Don\'t allow</button></div>';
  const where = String(event.name ?? '').startsWith('builtin__desktop__') ? ' on this computer' : '';
  approvalText(card, `${who} wants to ${approvalWords(event.name, event.input)}${where}.`, approvalInput(event.name, event.input));
  for (const b of $$('button', card)) {
    b.addEventListener('click', async () => {
      const allow = b.dataset.a === '1';
      for (const x of $$('button', card)) x.disabled = true;
      answeredApprovals.add(String(event.id));
      try {
        await api(`/api/approvals/${encodeURIComponent(event.id)}`, { method: 'POST', body: JSON.stringify({ allow, session: S.session ? S.session.id : '' }) });
      } catch (e) {
        // The answer did not arrive: the question stays, to be answered again.
        answeredApprovals.delete(String(event.id));
        for (const x of $$('button', card)) x.disabled = false;
        toast(e.message, true);
        return;
      }
      $('.ac-actions', card).innerHTML = `<span class="ac-done">${allow ? 'Allowed' : 'Not allowed'}</span>`;
    });
  }
  area.appendChild(card);
  return card;
}

function filesCard(event, area) {
  const input = event.input || {};
  const other = input.computer || 'the other computer';
  const here = (S.node && S.node.node && S.node.node.name) || 'this device';
  const card = document.createElement('div');
  card.className = 'files-card';
  card.dataset.id = String(event.id);
  const who = S.agent ? S.agent.spec.name : 'The agent';
  card.innerHTML = '<div class="ac-text"></div><div class="ac-actions"><button type="button" class="btn primary small" data-a="1"></button><button type="button" class="btn small" data-a="0"></button></div>';
  $('.ac-text', card).textContent = `${who} wants to change files on ${other} (${input.path ?? ''}). This chat uses ${other}'s folders.`;
  $('[data-a="1"]', card).textContent = `Yes, on ${other}`;
  $('[data-a="0"]', card).textContent = `No, use ${here}'s folders`;
  const chatId = S.session && S.session.id;
  for (const b of $$('button', card)) {
    b.addEventListener('click', async () => {
      const allow = b.dataset.a === '1';
      for (const x of $$('button', card)) x.disabled = true;
      answeredApprovals.add(String(event.id));
      try {
        await api(`/api/approvals/${encodeURIComponent(event.id)}`, { method: 'POST', body: JSON.stringify({ allow, session: chatId }) });
        if (allow) {
          $('.ac-actions', card).textContent = `Allowed on ${other}`;
        } else {
          await api(`/api/sessions/${encodeURIComponent(chatId)}/files-on`, { method: 'POST', body: JSON.stringify({ where: 'here' }) });
          update({ resendHere: chatId });
          loadFilesOnChip();
          $('.ac-actions', card).textContent = `This chat now uses ${here}'s folders; your message goes again from here.`;
        }
      } catch (e) {
        toast(e.message, true);
        answeredApprovals.delete(String(event.id));
        for (const x of $$('button', card)) x.disabled = false;
      }
    });
  }
  area.appendChild(card);
  return card;
}

export function askCard(id, input, area) {
  const questions = (input.questions || []).slice(0, 3);
  const answers = new Array(questions.length).fill(null);
  const card = document.createElement('div');
  card.className = 'ask-card';
  card.dataset.id = id || '';
  const head = questions.length === 1 ? 'A question for you' : `${questions.length} questions for you`;
  card.innerHTML = `<div class="ac-text"><strong>${head}</strong> <button type="button" class="link ask-hide">Hide</button></div><div class="ask-body"></div>`;
  const body = $('.ask-body', card);
  let done = false;
  const finish = () => {
    if (done) return;
    if (answers.some((a) => a === null)) return;
    done = true;
    markDone();
    $('#input').value = answersText(questions, answers);
    // Sent as the Send button sends; while a reply streams, neither sends.
    $('#send').click();
  };
  questions.forEach((q, qi) => {
    const box = document.createElement('div');
    box.className = 'ask-q';
    box.innerHTML = `<p class="ask-question"></p><div class="ac-actions ask-options"></div>
      <textarea class="field-box ask-own" rows="2" placeholder="Or give your own answer: type it, or press the microphone and speak"></textarea>
      <div class="ac-actions"><button type="button" class="btn small ask-mic" title="Speak your answer: click to start, again to stop." aria-label="Speak your answer: click to start, again to stop.">${MIC_ICON}</button><button type="button" class="btn small ask-use">Use this</button></div>`;
    $('.ask-question', box).textContent = q.question || q.text || '';
    for (const o of (q.options || []).slice(0, 4)) {
      const b = document.createElement('button');
      b.type = 'button'; b.className = 'btn small'; b.textContent = o.label;
      if (o.description) b.title = o.description;
      b.addEventListener('click', () => { if (done) return; answers[qi] = o.label; mark(box, b); if (questions.length === 1) finish(); else sendBtn.disabled = answers.some((a) => a === null); });
      $('.ask-options', box).appendChild(b);
    }
    const own = $('.ask-own', box);
    talkButton($('.ask-mic', box), own);
    const take = () => { const t = own.value.trim(); if (!t || done) return; answers[qi] = t; mark(box, null); if (questions.length === 1) finish(); else sendBtn.disabled = answers.some((a) => a === null); };
    $('.ask-use', box).addEventListener('click', take);
    own.addEventListener('keydown', (e) => { if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) { e.preventDefault(); take(); } });
    body.appendChild(box);
  });
  const sendBtn = document.createElement('button');
  sendBtn.type = 'button'; sendBtn.className = 'btn primary small ask-send'; sendBtn.textContent = 'Send answers'; sendBtn.disabled = true;
  sendBtn.addEventListener('click', finish);
  if (questions.length > 1) body.appendChild(sendBtn);
  function mark(box, chosen) { for (const b of $$('.ask-options .btn', box)) b.classList.toggle('primary', b === chosen); }
  $('.ask-hide', card).addEventListener('click', (e) => {
    const hidden = body.hidden = !body.hidden;
    e.target.textContent = hidden ? 'Show the question' : 'Hide';
  });
  function markDone() {
    done = true;
    card.classList.add('done');
    card.style.opacity = '0.6';
    for (const x of $$('.ask-own, .ask-mic, .ask-use, .ask-send, .ask-hide', card)) x.remove();
    for (const x of $$('button', card)) x.disabled = true;
  }
  area.appendChild(card);
  return { el: card, markDone };
}

// ---- ratings ------------------------------------------------------------------------------------

function lightThumbs(el, rating) {
  el.dataset.rating = String(rating);
  for (const b of $$('.thumb', el)) b.classList.toggle('lit', (rating === 1 && b.classList.contains('up')) || (rating === -1 && b.classList.contains('down')));
}

export async function sendFeedback(el, value) {
  const current = Number(el.dataset.rating || 0);
  const rating = current === value ? 0 : value;
  const chatId = S.session && S.session.id;
  if (!chatId) return;
  try {
    let id = el.dataset.id;
    if (!id) {
      const msgs = await api(`/api/sessions/${encodeURIComponent(chatId)}/messages`, { quiet: true });
      const lastText = [...msgs].reverse().find((m) => m.role === 'assistant' && m.kind === 'text');
      id = lastText ? lastText.id : '';
      el.dataset.id = id;
    }
    let prompt = '';
    for (let p = el.previousElementSibling; p; p = p.previousElementSibling)
      if (p.classList.contains('user')) { prompt = $('.bubble', p).textContent; break; }
    const reply = $$('.bubble', el).map((b) => b.textContent).join('\n').trim();
    await api('/api/account/feedback', { method: 'POST', body: JSON.stringify({ session: chatId, message: id, model: modelKeyOf(S.session), rating, prompt, reply }) });
    lightThumbs(el, rating);
    toast(rating === 0 ? 'The rating is withdrawn.' : 'Thank you for the rating.');
  } catch (e) {
    toast(e.message, true);
  }
}

// ---- live view ----------------------------------------------------------------------------------

export function stopLive() {
  clearInterval(liveTimer); liveTimer = null;
  if (liveMsg) { liveMsg.el.remove(); liveMsg = null; }
  update({ liveRunning: '' });
}

// Whoever started the turn (another tab, a tool client, an automation), its waiting approvals get
// a card here; the first check runs at once, so that a reopened chat shows them without a wait.
export function followLive(chat) {
  stopLive();
  const chatId = chat.id;
  const check = async () => {
    if (liveBusy || !S.session || S.session.id !== chatId || S.streaming || document.hidden) return;
    liveBusy = true;
    try {
      const live = await api(`/api/sessions/${encodeURIComponent(chatId)}/live`, { quiet: true });
      if (!S.session || S.session.id !== chatId || S.streaming) return;
      if (`${live.count}|${live.last}` !== S.liveStamp) {
        const msgs = await api(`/api/sessions/${encodeURIComponent(chatId)}/messages`, { quiet: true });
        if (!S.session || S.session.id !== chatId || S.streaming) return;
        renderMessages(msgs, true);
      }
      update({ liveRunning: live.running ? chatId : '' });
      const waiting = (Array.isArray(live.approvals) ? live.approvals : [])
        .filter((a) => a && a.id !== undefined && !answeredApprovals.has(String(a.id)) && !approvalOnScreen(a.id));
      if (live.running || waiting.length) {
        const keep = followBottom;
        if (!liveMsg) liveMsg = appendMessage('assistant', '', modelKeyOf(S.session), null, { noFooter: true, quiet: true });
        followBottom = keep;
        if (live.partial) { liveMsg.bubble.hidden = false; showMd(liveMsg.bubble, live.partial); liveMsg.bubble.classList.add('caret'); }
        else if (waiting.length || liveMsg.tools.children.length) liveMsg.bubble.hidden = true;
        else liveMsg.bubble.innerHTML = '<span class="dots"><i></i><i></i><i></i></span>';
        for (const a of waiting) approvalCard(a, liveMsg.tools);
        toBottom();
      } else if (liveMsg) { liveMsg.el.remove(); liveMsg = null; }
    } catch { /* the next check tries again */ } finally { liveBusy = false; }
  };
  liveTimer = setInterval(check, 2000);
  check();
}

export function installMessages() {
  installFollowing();
  // The empty chat says what the models now on offer allow: a model set up meanwhile ends "needs a
  // model to think with".
  subscribe(['node', 'models', 'agent', 'project', 'pendingModel'], () => {
    const box = $('#messages .empty-chat');
    if (!box || S.session || S.shared || $('#messages .msg')) return;
    box.remove();
    emptyChatView();
  });
}
