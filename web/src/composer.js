// The composer: sending a message and drawing the streamed reply, the away notice, the context
// window, attachments (also files dropped on the desktop window), interview mode, the chat's model
// and the chat menu.
import { S, update, subscribe, ls, lsSet, agentBySlug, computerNames } from './state.js';
import { $, $$, onPhone } from './dom.js';
import { esc, plural, friendly, friendlyAbout } from './text.js';
import { api, afetch, failureText, authHeaders } from './transport.js';
import { toast, showMd, infoWindow, applyAppearance, currentLook } from './ui.js';
import { readFrames } from './frames.js';
import { contextMeter, replyWords } from './words.js';
import { modelKeyOf, refusedProvider } from './models.js';
import { keyName, openModelPicker } from './modelmenu.js';
import { setHash } from './address.js';
import { updateContext, loadInterview, loadFilesOnChip, paintInterview } from './chatbar.js';
import { loadSessions } from './lists.js';
import {
  appendMessage, toolCard, finishToolCard, approvalCard, askCard, toBottom, attachmentChips, refusalWays,
} from './messages.js';
import { renderHead, deleteChat } from './chat.js';
import { openSession, ensureSession } from './navigate.js';
import { renameChat, moveChat, skillWindow } from './dialogs.js';
import { openAbout } from './about.js';
import { emit, on } from './events.js';
import { sendShared } from './shared.js';
import { replyDone } from './voice/voice_mode.js';
import { installDrafts, chatPlace, draftShown, dropDraft, putBackDraft, messageKept } from './drafts.js';

let pendingFiles = [];
// The chat whose reply this page is reading, while it reads one.
let streamingChat = null;
// A send under way, from its first step (making the chat, uploading its files) to the end of its
// reply: a second Enter or click meanwhile sends nothing.
let sending = false;

function sendDone() {
  sending = false;
  $('#send').disabled = false;
}


// The most a chat takes in one file, as the node counts it (50 MB).
const CHAT_FILE_LIMIT = 52428800;

// ---- sending ------------------------------------------------------------------------------------

export async function send() {
  if (S.shared) { sendShared(); return; }
  if (S.streaming || sending) return;
  const input = $('#input');
  const text = input.value.trim();
  if (!text && !pendingFiles.length) return;
  sending = true;
  $('#send').disabled = true;
  const isNew = !S.session;
  let chat;
  try { chat = await ensureSession(); } catch (e) { sendDone(); toast(e.message, true); return; }
  const chatId = chat.id;
  if (isNew && S.interview) {
    try { await api(`/api/sessions/${encodeURIComponent(chatId)}/interview`, { method: 'POST', body: JSON.stringify({ on: true }) }); } catch { /* the chat goes on without it */ }
  }
  const names = [];
  // A file the chat would refuse is not sent first: through the web host that alone is many parts.
  const tooBig = pendingFiles.find((f) => f.size > CHAT_FILE_LIMIT);
  if (tooBig) {
    sendDone();
    toast(`"${tooBig.name}" could not be attached. The file is larger than 50 MB, the most a chat takes.`, true, { worded: true });
    return;
  }
  for (const f of pendingFiles) {
    try {
      const res = await afetch(`/api/sessions/${encodeURIComponent(chatId)}/files`, {
        method: 'POST', body: f, headers: { 'x-filename': encodeURIComponent(f.name), 'content-type': 'application/octet-stream' },
      });
      if (!res.ok) throw new Error(await failureText(res));
      names.push((await res.json()).name);
    } catch (e) {
      sendDone();
      toast(`"${f.name}" could not be attached. ${friendlyAbout(e, f.name)}`, true, { worded: true });
      return;
    }
  }
  const files = pendingFiles;
  pendingFiles = [];
  renderChips();
  // The box empties unless it holds another chat's draft by now (the person moved on while the
  // chat was made or the files went up); this chat's draft goes either way.
  if (draftShown(chatPlace(chatId))) {
    input.value = '';
    autosize();
  }
  dropDraft(chatPlace(chatId));
  // How many of the person's messages the chat shows before this one: after a failure, the node
  // listing more of them tells that it kept this one.
  const shownBefore = $$('#messages .msg.user').length;
  const user = appendMessage('user', text || '(files)', '', null);
  if (names.length) attachmentChips(user.el.querySelector('.msg-col'), names);
  toBottom(true);

  const wrap = $('#speaker-wrap');
  const speaker = !wrap.hidden ? $('#speaker').value : '';
  const other = speaker && speaker !== S.agent.slug ? speaker : null;
  const { unsent, refused } = await streamReply(chatId, { text, attachments: names, agent: speaker }, other, user);
  // A message that never reached the node (the connection failed), or that the node refused without
  // keeping it (too long, say), is not in the chat: its bubble goes, and the failure stays where the
  // reply would be. What was typed and attached is back in the box to change and send again, unless
  // something new was typed meanwhile; the text is the chat's draft again, also when another chat
  // shows now.
  const dropped = unsent || (refused && !(await keptInChat(chatId, text, shownBefore)));
  if (dropped) user.el.remove();
  if (dropped && !pendingFiles.length && putBackDraft(chatPlace(chatId), text)) {
    pendingFiles = files;
    renderChips();
  }
  // In voice mode the reply's visible text is read aloud on its own button, and the next take follows.
  const reply = $$('#messages .msg').pop();
  const shown = reply && reply.classList.contains('assistant') ? $$('.bubble', reply).map((b) => b.innerText).join('\n').trim() : '';
  replyDone(shown, reply ? $('.read-aloud', reply) : null);
}

// Whether the node keeps the message `text` in the chat, where the page showed `before` of the
// person's messages when it went; false also when its messages cannot be read, so that nothing
// typed is lost.
async function keptInChat(chatId, text, before) {
  try {
    return messageKept(await api(`/api/sessions/${encodeURIComponent(chatId)}/messages`, { quiet: true }), text, before);
  } catch { return false; }
}

// Answers how the send ended: `unsent` when the request went out with no answer from the node,
// `refused` when the node answered it with a failure instead of a reply.
async function streamReply(chatId, body, other, userMsg) {
  const modelKey = modelKeyOf(S.session);
  const reply = appendMessage('assistant', '', modelKey, other);
  reply.el.classList.add('pending');
  const col = reply.el.querySelector('.msg-col');
  let bubble = reply.bubble;
  bubble.innerHTML = '<span class="dots"><i></i><i></i><i></i></span>';
  streamingChat = chatId;
  update({ streaming: true });
  $('#send').disabled = true;
  $('#progress').classList.remove('on');
  let text = '';
  let sawText = false;
  let sawTool = false;
  let toolSince = false;
  let errored = false;
  let refused = null; // the service a refusal named as not set up here
  let unsent = false; // the request went out with no answer from the node
  let answered = false; // the node answered the send with a failure
  const asks = {};
  let timer = null;
  let last = 0;
  const draw = (caret) => {
    timer = null;
    last = Date.now();
    showMd(bubble, text);
    bubble.classList.toggle('caret', caret);
    toBottom();
  };
  const schedule = () => {
    if (timer) return;
    const wait = Math.max(0, 40 - (Date.now() - last));
    timer = setTimeout(() => draw(true), wait);
  };
  const flush = (caret) => { clearTimeout(timer); timer = null; if (text || sawText) draw(caret); };
  const fail = (message) => {
    errored = true;
    refused = refused || refusedProvider(message);
    reply.el.classList.remove('assistant');
    reply.el.classList.add('error');
    text += `${text ? '\n\n' : ''}**Error:** ${friendly(message, 'model', computerNames())}`;
    sawText = true;
  };
  const onEvent = (ev) => {
    switch (ev.type) {
      case 'text':
        if (toolSince) {
          flush(false);
          const fresh = document.createElement('div');
          fresh.className = 'bubble';
          const tools = document.createElement('div');
          tools.className = 'tools';
          const meta = col.querySelector('.meta');
          col.insertBefore(fresh, meta);
          col.insertBefore(tools, meta);
          reply.tools = tools;
          bubble = fresh;
          text = '';
          toolSince = false;
        }
        sawText = true;
        text += ev.text || '';
        schedule();
        break;
      case 'tool_call':
        flush(false);
        if (!text && !sawText) bubble.hidden = true;
        if (ev.name === 'builtin__ask__choices') asks[ev.id] = askCard(ev.id, ev.input || {}, reply.tools);
        else toolCard(ev.id, ev.name, ev.input, reply.tools);
        sawTool = true; toolSince = true;
        break;
      case 'approval':
        approvalCard(ev, reply.tools);
        sawTool = true; toolSince = true;
        break;
      case 'tool_result': {
        const ask = asks[ev.id];
        if (ask) {
          if (ev.is_error) {
            ask.markDone();
            const why = document.createElement('div');
            why.className = 'tc-why';
            why.textContent = String(ev.output ?? '');
            ask.el.appendChild(why);
          }
          break;
        }
        const card = $$('.tool-card', col).find((c) => c.dataset.id === String(ev.id));
        if (card) finishToolCard(card, ev.output, !!ev.is_error);
        break;
      }
      case 'error':
        fail(ev.message || ev.error || '');
        bubble.hidden = false;
        schedule();
        break;
      case 'done':
        if (ev.output_tokens) {
          const meta = col.querySelector('.meta-text');
          const who = other ? `${(agentBySlug(other) || { spec: { name: other } }).spec.name} · ` : '';
          if (meta) meta.textContent = `${who}${keyName(modelKey)} · about ${replyWords(ev.output_tokens)} words`;
        }
        break;
      default: break;
    }
  };
  try {
    const res = await afetch(`/api/sessions/${encodeURIComponent(chatId)}/send`, {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body),
    }).catch((e) => { unsent = true; throw e; });
    if (res.status === 409) {
      let data = {};
      try { data = await res.json(); } catch { data = {}; }
      if (data.away) { awayNotice(reply, data, body, userMsg); return {}; }
      answered = true;
      throw new Error(data.error || res.statusText);
    }
    if (!res.ok) { answered = true; throw new Error(await failureText(res)); }
    await readFrames(res.body, onEvent);
  } catch (e) {
    fail(e.message);
    bubble.hidden = false;
  } finally {
    clearTimeout(timer);
    reply.el.classList.remove('pending');
    if (S.streaming) {
      if (text || sawText) { bubble.hidden = false; showMd(bubble, text); bubble.classList.remove('caret'); }
      else if (!sawTool) { bubble.hidden = false; showMd(bubble, '_No reply._'); }
      else bubble.remove();
      if (errored) reply.el.classList.add('error');
      // A chat whose model's service is not set up here gets the two ways to a model, not only the refusal.
      if (refused !== null) refusalWays(reply.el, modelKey);
      finishStream(chatId, body);
    }
  }
  return { unsent, refused: answered };
}

async function finishStream(chatId, body) {
  streamingChat = null;
  update({ streaming: false });
  sendDone();
  updateContext();
  await loadSessions();
  renderHead();
  if (S.interview) loadInterview();
  if (S.resendHere === chatId) {
    update({ resendHere: null });
    $('#input').value = body.text;
    setTimeout(send, 50);
  }
  $('#input').focus();
}

// A chat whose computer is out of reach: a notice in place of the reply, with ways on.
function awayNotice(reply, data, body, userMsg) {
  reply.el.classList.remove('assistant');
  reply.el.classList.add('notice');
  const meta = reply.el.querySelector('.meta');
  if (meta) meta.innerHTML = '';
  streamingChat = null;
  update({ streaming: false });
  sendDone();
  showMd(reply.bubble, data.error || '');
  if (data.local_only) return;
  const row = document.createElement('div');
  row.className = 'away-actions';
  const key = modelKeyOf(S.session);
  const chatId = S.session.id;
  const again = () => { reply.el.remove(); userMsg.el.remove(); $('#input').value = body.text; send(); };
  const button = (label, action) => {
    const b = document.createElement('button');
    b.type = 'button'; b.className = 'btn small'; b.textContent = label;
    b.addEventListener('click', async () => {
      try { await action(); } catch (e) { toast(e.message, true); }
    });
    row.appendChild(b);
  };
  if (S.models.some((m) => m.key === key)) {
    button(`Carry on here with ${data.here_name || 'this device'}'s folders`, async () => {
      await api(`/api/sessions/${encodeURIComponent(chatId)}/files-on`, { method: 'POST', body: JSON.stringify({ where: 'here' }) });
      loadFilesOnChip();
      again();
    });
  } else {
    const mine = S.models.find((m) => m.locality !== 'local' && !m.node);
    if (mine) {
      button(`Answer with ${keyName(mine.key)} for this chat`, async () => {
        await api(`/api/sessions/${encodeURIComponent(chatId)}/model`, { method: 'POST', body: JSON.stringify({ model: mine.key }) });
        await loadSessions();
        renderHead();
        again();
      });
    }
  }
  button('Pick a model on this device', async () => openModelPicker($('#model-select')));
  reply.bubble.after(row);
}


// ---- the context window -------------------------------------------------------------------------

function contextWindow() {
  const ctx = $('#ctx-meter')._ctx;
  if (!ctx) return;
  const m = contextMeter(ctx);
  const words = (n) => (Math.round((n * 0.75) / 100) * 100).toLocaleString();
  const starter = S.session && S.session.model && S.session.model.provider === 'starter'
    ? ' The included starter model could hold more, but the free service caps each chat at this size; your own key under Settings › Your models lifts the cap.' : '';
  const summ = ctx.compact_at
    ? `At ${ctx.compact_at}% the chat's own model summarises the oldest part, and the chat carries on.`
    : 'Summarising is off (Settings › Advanced); when the chat is full, the oldest messages stop counting.';
  const made = ctx.summary ? `<p>The latest summary was made ${esc(new Date(ctx.summary.made).toLocaleString())} and folded ${esc(plural(ctx.summary.folded, 'message'))}.</p>` : '';
  const chatId = S.session.id;
  infoWindow('How full this chat is', `<p>About ${words(ctx.used)} of ${words(ctx.limit)} words: ${m.pct}% full.${starter}</p><p>${summ}</p>${made}<div class="beside-out"></div>`, null, [{
    label: 'Summarise now', primary: true,
    onClick: async (body, btn) => {
      btn.disabled = true;
      const out = $('.beside-out', body);
      out.textContent = 'The model is writing the summary…';
      try {
        await api(`/api/sessions/${encodeURIComponent(chatId)}/compact`, { method: 'POST' });
        $('#dlg-info').close();
        toast('The oldest part of this chat is summarised.');
        openSession(S.session, true);
      } catch (e) {
        btn.disabled = false;
        out.textContent = friendly(e.message);
      }
    },
  }]);
}

// ---- attachments ------------------------------------------------------------------------------

export function renderChips() {
  const box = $('#attach-chips');
  box.innerHTML = '';
  pendingFiles.forEach((f, i) => {
    const c = document.createElement('span');
    c.className = 'chip';
    c.title = f.name;
    c.appendChild(document.createTextNode(f.name));
    const x = document.createElement('button');
    x.type = 'button'; x.textContent = '×'; x.title = 'Remove';
    x.addEventListener('click', () => { pendingFiles.splice(i, 1); renderChips(); });
    c.appendChild(x);
    box.appendChild(c);
  });
}

function addFiles(files) {
  pendingFiles = pendingFiles.concat([...files]);
  renderChips();
  $('#input').focus();
}

const dropPossible = () => !document.querySelector('dialog[open]') && !$('#view-chat').hidden && !!S.agent;
const NO_DROP = 'Open a chat, then drop the files on it.';

async function dropPaths(paths) {
  const failures = [];
  const files = [];
  for (const p of paths) {
    const name = p.split(/[/\\]/).pop() || 'file';
    try {
      // A plain request to the page's own node: the file is on this computer.
      const res = await fetch(`/api/fs/file?path=${encodeURIComponent(p)}`, { headers: authHeaders() });
      if (!res.ok) throw new Error(await failureText(res));
      const blob = await res.blob();
      files.push(new File([blob], name, { type: blob.type }));
    } catch (e) {
      failures.push(friendlyAbout(e, [p, name]));
    }
  }
  if (files.length) addFiles(files);
  if (failures.length) toast(failures.join(' '), true, { worded: true });
}

function installAttachments() {
  const picker = $('#attach-input');
  $('#btn-attach').addEventListener('click', () => picker.click());
  picker.addEventListener('change', () => { addFiles(picker.files); picker.value = ''; });
  $('#input').addEventListener('paste', (e) => {
    const files = [...(e.clipboardData?.files || [])];
    if (!files.length) return;
    e.preventDefault();
    addFiles(files.map((f) => (!f.name || f.name === 'image.png' ? new File([f], `pasted-${Date.now()}.png`, { type: f.type }) : f)));
  });
  let depth = 0;
  const carriesFiles = (e) => [...(e.dataTransfer?.types || [])].includes('Files');
  document.addEventListener('dragenter', (e) => {
    if (!carriesFiles(e)) return;
    depth += 1;
    if (dropPossible()) document.body.classList.add('dropping');
  });
  document.addEventListener('dragleave', (e) => {
    if (!carriesFiles(e)) return;
    depth = Math.max(0, depth - 1);
    if (!depth) document.body.classList.remove('dropping');
  });
  document.addEventListener('dragover', (e) => {
    if (!carriesFiles(e)) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = dropPossible() ? 'copy' : 'none';
  });
  document.addEventListener('drop', (e) => {
    if (!carriesFiles(e)) return;
    e.preventDefault();
    depth = 0;
    document.body.classList.remove('dropping');
    if (!dropPossible()) { toast(NO_DROP, true); return; }
    addFiles(e.dataTransfer.files);
  });
  // The desktop window's bridge: paths of files dragged onto it.
  window.__cvnDrag = (kind, paths) => {
    if (kind === 'enter') { if (dropPossible()) document.body.classList.add('dropping'); return; }
    if (kind === 'leave') { document.body.classList.remove('dropping'); return; }
    document.body.classList.remove('dropping');
    if (!dropPossible()) { toast(NO_DROP, true); return; }
    dropPaths(Array.isArray(paths) ? paths : []);
  };
}

// ---- the typing box and the model ---------------------------------------------------------------

export function autosize() {
  const input = $('#input');
  input.style.height = 'auto';
  input.style.height = `${Math.min(input.scrollHeight, window.innerHeight * 0.4)}px`;
}

const enterSends = () => !(onPhone() || window.matchMedia('(pointer: coarse)').matches) && ls('cvn.enter', '1') === '1';

function paintEnter() {
  const b = $('#enter-send-btn');
  const on = ls('cvn.enter', '1') === '1';
  b.setAttribute('aria-pressed', on ? 'true' : 'false');
  b.setAttribute('aria-label', 'Enter sends the message');
  b.setAttribute('data-tip', on
    ? 'Enter sends the message; Shift with Enter starts a new line. Press to make Enter start a new line instead.'
    : 'Enter starts a new line, and the Send button sends. Press to make Enter send the message.');
  b.classList.add('tip-plain');
}

async function onModelChange() {
  const key = $('#model-select').value;
  if (!S.session) {
    update({ pendingModel: key ? { agent: S.agent && S.agent.slug, project: S.project ? S.project.slug : null, key } : null });
    renderHead();
    return;
  }
  try {
    await api(`/api/sessions/${encodeURIComponent(S.session.id)}/model`, { method: 'POST', body: JSON.stringify({ model: key }) });
    await loadSessions();
    toast('This chat now uses the model you chose.');
  } catch (e) {
    toast(e.message, true);
  }
  renderHead();
}

// ---- the chat menu ------------------------------------------------------------------------------

function installChatMenu() {
  const menu = $('#chat-menu');
  $('#btn-chat-menu').addEventListener('click', (e) => {
    e.stopPropagation();
    $('#cm-appearance').textContent = currentLook() === 'light' ? 'Dark appearance' : 'Light appearance';
    menu.hidden = !menu.hidden;
  });
  document.addEventListener('click', (e) => { if (!e.target.closest('#chat-menu')) menu.hidden = true; });
  menu.addEventListener('click', async (e) => {
    const item = e.target.closest('[data-act]');
    if (!item) return;
    menu.hidden = true;
    const act = item.dataset.act;
    if (act === 'appearance') { applyAppearance(currentLook() === 'light' ? 'dark' : 'light'); return; }
    if (act === 'about') { openAbout(); return; }
    if (act === 'help') { emit('open-help'); return; }
    if (act === 'tools') { if (S.agent) emit('edit-agent', { agent: S.agent, focus: 'tools' }); return; }
    if (!S.session) return;
    if (act === 'skill') skillWindow(S.session);
    if (act === 'rename') renameChat(S.session);
    if (act === 'move') moveChat(S.session, false);
    if (act === 'hand') moveChat(S.session, true);
    if (act === 'delete') {
      const chat = S.session;
      await deleteChat(chat);
      if (!S.session) setHash(S.agent ? `#/a/${S.agent.slug}` : '#/');
    }
  });
}

// ---- stopping a reply ----------------------------------------------------------------------------

// Stop shows while a reply of the open chat runs: the one this page reads (in place of Send), or
// one the live view follows (a reply begun before the page was opened or reloaded).
function paintStop() {
  const stop = $('#stop');
  const reading = !S.shared && S.streaming && !!streamingChat;
  const following = !S.shared && !!S.liveRunning && !!S.session && S.liveRunning === S.session.id;
  stop.hidden = !(reading || following);
  if (stop.hidden) stop.disabled = false;
  $('#send').hidden = reading;
}

async function stopReply() {
  const chatId = S.streaming && streamingChat ? streamingChat : S.liveRunning;
  if (!chatId) return;
  const stop = $('#stop');
  stop.disabled = true;
  try {
    await api(`/api/sessions/${encodeURIComponent(chatId)}/stop`, { method: 'POST' });
  } catch (e) {
    stop.disabled = false;
    toast(friendly(e), true);
  }
}

export function installComposer() {
  const input = $('#input');
  input.addEventListener('input', autosize);
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing && enterSends()) { e.preventDefault(); send(); }
  });
  $('#send').addEventListener('click', send);
  $('#stop').addEventListener('click', stopReply);
  subscribe(['streaming', 'liveRunning', 'session', 'shared'], paintStop);
  on('voice-send', send);
  // A take the hearing refused comes as a file to attach.
  on('attach-files', (files) => addFiles(files));
  $('#enter-send-btn').addEventListener('click', () => {
    lsSet('cvn.enter', ls('cvn.enter', '1') === '1' ? '0' : '1');
    paintEnter();
    input.focus();
  });
  paintEnter();
  $('#btn-interview').addEventListener('click', async () => {
    update({ interview: !S.interview });
    paintInterview();
    const words = S.interview ? 'Interview mode on: the agent will ask its questions as cards.' : 'Interview mode off.';
    if (!S.session) { toast(words); return; }
    try {
      await api(`/api/sessions/${encodeURIComponent(S.session.id)}/interview`, { method: 'POST', body: JSON.stringify({ on: S.interview }) });
      toast(words);
    } catch (e) {
      update({ interview: !S.interview });
      paintInterview();
      toast(e.message, true);
    }
  });
  $('#model-select').addEventListener('change', onModelChange);
  $('#ctx-meter').addEventListener('click', contextWindow);
  installAttachments();
  installChatMenu();
  installDrafts();
  $('#btn-about').addEventListener('click', openAbout);
  $('#btn-appearance').addEventListener('click', () => applyAppearance(currentLook() === 'light' ? 'dark' : 'light'));
}
