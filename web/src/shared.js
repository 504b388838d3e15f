// Chats shared with people: the sidebar group "Shared with people", and the chat view of a shared
// chat with its head, its messages, the answers held for their owner, the agent at work and the
// actions it asks to take. Only members read a shared chat; the person's agents answer only when
// picked, and an answer waits, seen only by its owner, until the owner allows it.
import { S, update, touch, subscribe, agentBySlug } from './state.js';
import { $, $$ } from './dom.js';
import { esc } from './text.js';
import { api } from './transport.js';
import { toast, infoWindow, confirmDlg, showMd, avatarEl, meAvatarEl, letterAvatar } from './ui.js';
import { on } from './events.js';
import { setHash } from './address.js';
import { toolPlain, inputText } from './words.js';
import { ICON } from './icons.js';
import { stopLive, toBottom, approvalText } from './messages.js';
import { renderSpeaker } from './chatbar.js';
import { showChat, showHome, openMobile } from './views.js';
import { sharedPlace, dropDraft, putBackDraft } from './drafts.js';

const PEOPLE = '<svg viewBox="0 0 24 24" aria-hidden="true"><circle cx="9" cy="8" r="3.2"/><path d="M3 20a6 6 0 0 1 12 0M16 5.5a3 3 0 0 1 0 6M18 20a5 5 0 0 0-3-4.6"/></svg>';

let lastSeq = 0;
let pollTimer = null;
let workTimer = null;
let lastError = '';

const others = (chat) => (chat.members || []).filter((m) => !m.me);
const memberNames = (chat) => others(chat).map((m) => m.name || m.handle).filter(Boolean);
const withWords = (chat) => { const n = memberNames(chat); return n.length ? `With ${n.join(', ')}` : 'With no one else now'; };
const isOpen = (id) => !!(S.shared && S.shared.id === id);

// ---- the sidebar group ------------------------------------------------------------------------------

export async function loadShared() {
  let chats = [];
  if (S.acct && S.acct.signed_in) {
    try { chats = await api('/api/shared', { quiet: true }); } catch { chats = []; }
  }
  update({ sharedChats: Array.isArray(chats) ? chats : [] });
  if (S.shared) {
    const fresh = S.sharedChats.find((c) => c.id === S.shared.id);
    if (fresh) { update({ shared: fresh }); paintSharedHead(); }
  }
}

export function renderSharedList() {
  const group = $('#group-shared');
  const list = $('#shared-chats');
  list.replaceChildren();
  group.hidden = !S.sharedChats.length;
  for (const c of S.sharedChats) {
    const li = document.createElement('li');
    li.className = `side-row${isOpen(c.id) ? ' active' : ''}`;
    li.title = `With ${memberNames(c).join(', ') || 'no one else now'}`;
    li.innerHTML = `<span class="row-icon">${PEOPLE}</span><button type="button" class="row-title row-open"></button>`;
    $('button', li).textContent = c.title || 'Shared chat';
    if (isOpen(c.id)) $('button', li).setAttribute('aria-current', 'true');
    li.addEventListener('click', () => openShared(c));
    list.append(li);
  }
}

// ---- the open shared chat -------------------------------------------------------------------------

export function openShared(chat, fromRoute = false) {
  stopLive();
  clearInterval(pollTimer);
  clearTimeout(workTimer);
  lastSeq = 0;
  lastError = '';
  update({ session: null, participants: [], shared: chat });
  if (!fromRoute) setHash(`#/s/${chat.id}`);
  showChat();
  openMobile(false);
  paintSharedHead();
  $('#messages').replaceChildren();
  const id = chat.id;
  pollShared(true);
  pollTimer = setInterval(() => {
    if (!isOpen(id)) { clearInterval(pollTimer); return; }
    if (!document.hidden) pollShared(false);
  }, 3000);
}

// Another navigation: no shared chat, the poll stopped, the composer as an ordinary chat has it.
function leaveShared() {
  clearInterval(pollTimer);
  clearTimeout(workTimer);
  pollTimer = null;
  const speaker = $('#speaker');
  speaker.removeAttribute('title');
  speaker.removeAttribute('data-tip');
  $('#btn-attach').hidden = false;
  renderSpeaker();
  touch('session');
  renderSharedList();
}

function sharedMsgEl(m) {
  const el = document.createElement('div');
  const own = m.kind === 'human' && m.mine;
  el.className = `msg ${own ? 'user' : 'assistant'} shared-msg`;
  el.dataset.seq = String(m.seq);
  if (own) { const me = meAvatarEl('sm'); if (me) el.append(me); } else if (m.kind === 'agent' && m.mine && agentBySlug(m.agent)) el.append(avatarEl(agentBySlug(m.agent), 'sm'));
  else el.append(letterAvatar(m.kind === 'agent' ? (m.agent_name || 'Agent') : (m.sender_name || '?'), 'sm'));
  const col = document.createElement('div');
  col.className = 'msg-col';
  const bubble = document.createElement('div');
  bubble.className = 'bubble';
  if (m.kind === 'agent') showMd(bubble, m.text || ''); else bubble.textContent = m.text || '';
  const meta = document.createElement('div');
  meta.className = 'meta';
  const who = document.createElement('span');
  who.className = 'meta-text';
  who.textContent = m.kind === 'agent'
    ? `${m.agent_name || 'Agent'} · ${m.mine ? 'your agent' : `${m.sender_name || 'someone'}'s agent`}`
    : (m.mine ? 'you' : (m.sender_name || 'someone'));
  meta.append(who);
  if (m.seq) {
    const bin = document.createElement('button');
    bin.type = 'button';
    bin.className = 'row-btn';
    bin.title = 'Delete';
    bin.setAttribute('aria-label', 'Delete this message');
    bin.innerHTML = ICON.bin;
    bin.addEventListener('click', () => deleteShared(m));
    meta.append(bin);
  }
  col.append(bubble, meta);
  el.append(col);
  return el;
}

function deleteShared(m) {
  const chatId = S.shared && S.shared.id;
  if (!chatId) return;
  const mineToo = m.mine;
  const text = mineToo
    ? '<p><strong>Delete for everyone</strong> removes it from every member\'s chat and from what any agent reads. <strong>Remove for me and my agents</strong> hides it from you and keeps your agents from reading it.</p>'
    : '<p><strong>Remove for me and my agents</strong> hides it from you and keeps your agents from reading it; the others still see it.</p>';
  const act = (forAll) => async () => {
    try {
      await api('/api/shared/delete', { method: 'POST', body: JSON.stringify({ chat: chatId, seq: m.seq, for_all: forAll }) });
      $('#dlg-info').close();
      const el = $(`#messages [data-seq="${m.seq}"]`);
      if (el) el.remove();
    } catch (e) { toast(e.message, true); }
  };
  const actions = mineToo
    ? [{ label: 'Delete for everyone', primary: true, onClick: act(true) }, { label: 'Remove for me and my agents', onClick: act(false) }]
    : [{ label: 'Remove for me and my agents', primary: true, onClick: act(false) }];
  infoWindow('Delete this message', `${text}<p>Someone who already read it may still remember or have copied it.</p>`, null, actions);
}

// Reads of one chat run one after the other: a slow read that answers after a newer one would draw
// an older list over it.
let polls = Promise.resolve();
export function pollShared(first = false) {
  polls = polls.then(() => pollOnce(first), () => pollOnce(first));
  return polls;
}

async function pollOnce(first) {
  const chat = S.shared;
  if (!chat) return;
  const id = chat.id;
  let r;
  try { r = await api(`/api/shared/messages?chat=${encodeURIComponent(id)}&after=${lastSeq}`, { quiet: true }); } catch (e) {
    if (first && isOpen(id)) toast(e.message, true);
    return;
  }
  if (!isOpen(id)) return;
  const list = $('#messages');
  for (const seq of r.deleted || []) { const el = $(`[data-seq="${seq}"]`, list); if (el) el.remove(); }
  const held = $$('.held-msg, .work-msg', list);
  for (const h of held) h.remove();
  const messages = Array.isArray(r.messages) ? r.messages : [];
  if (first && !messages.length && !list.children.length) {
    const names = memberNames(chat);
    const empty = document.createElement('div');
    empty.className = 'empty-chat';
    empty.innerHTML = '<img src="/brand/cvn-wing.png" alt=""><div></div>';
    $('div', empty).textContent = `A shared chat with ${names.length ? names.join(', ') : 'no one else now'}. Only its members can read it.`;
    list.append(empty);
  }
  let added = false;
  for (const m of messages) {
    if (Number(m.seq) <= lastSeq || $(`[data-seq="${m.seq}"]`, list)) continue;
    const empty = $('.empty-chat', list);
    if (empty) empty.remove();
    list.append(sharedMsgEl(m));
    lastSeq = Math.max(lastSeq, Number(m.seq) || 0);
    added = true;
  }
  for (const h of held) list.append(h);
  if (added) toBottom(first);
  if (first) paintHeld();
}

function heldEl(h, chatId) {
  const el = document.createElement('div');
  el.className = 'msg assistant held-msg';
  const agent = agentBySlug(h.agent);
  el.append(agent ? avatarEl(agent, 'sm') : letterAvatar(h.agent_name || 'Agent', 'sm'));
  el.insertAdjacentHTML('beforeend', `<div class="msg-col"><div class="bubble held"></div><p class="held-note">Only you see this until you allow it.</p>
    <div class="row-actions"><button type="button" class="btn small" data-r="discard">Discard</button><button type="button" class="btn small" data-r="edit">Edit</button><button type="button" class="btn small primary" data-r="allow" title="Show it to everyone in this chat.">Allow</button></div>
    <div class="meta"><span class="meta-text"></span></div></div>`);
  const bubble = $('.bubble', el);
  showMd(bubble, h.text || '');
  $('.meta-text', el).textContent = `${h.agent_name || 'Agent'} · held for you`;
  let edited = null;
  const release = (send) => async () => {
    try {
      const body = { chat: chatId, id: h.id, send };
      if (send && edited !== null) body.text = edited.value;
      await api('/api/shared/release', { method: 'POST', body: JSON.stringify(body) });
      el.remove();
      if (send) pollShared(false);
    } catch (e) { toast(e.message, true); }
  };
  $('[data-r=allow]', el).addEventListener('click', release(true));
  $('[data-r=discard]', el).addEventListener('click', release(false));
  $('[data-r=edit]', el).addEventListener('click', (e) => {
    edited = document.createElement('textarea');
    edited.className = 'field-box';
    edited.rows = 4;
    edited.value = h.text || '';
    edited.setAttribute('aria-label', 'The answer, to edit');
    bubble.replaceWith(edited);
    e.currentTarget.hidden = true;
    edited.focus();
  });
  return el;
}

export async function paintHeld() {
  const chat = S.shared;
  if (!chat) return;
  const id = chat.id;
  let r;
  try { r = await api(`/api/shared/held?chat=${encodeURIComponent(id)}`, { quiet: true }); } catch { return; }
  if (!isOpen(id)) return;
  const full = $('#shared-full');
  if (full) full.classList.toggle('on', !!r.full_send);
  const list = $('#messages');
  for (const el of $$('.held-msg, .work-msg', list)) el.remove();
  const held = Array.isArray(r.held) ? r.held : [];
  for (const h of held) list.append(heldEl(h, id));
  const status = r.status || {};
  if (status.working) {
    const work = document.createElement('div');
    work.className = 'msg assistant work-msg';
    const agent = S.agents.find((a) => a.spec.name === status.working);
    work.append(agent ? avatarEl(agent, 'sm') : letterAvatar(status.working, 'sm'));
    work.insertAdjacentHTML('beforeend', '<div class="msg-col"><div class="bubble"><span class="dots"><i></i><i></i><i></i></span></div><div class="approvals"></div><div class="meta"><span class="meta-text"></span></div></div>');
    $('.meta-text', work).textContent = `${status.working} · working, only you see this`;
    for (const a of Array.isArray(status.approvals) ? status.approvals : []) {
      const bar = document.createElement('div');
      bar.className = 'approval-card';
      bar.innerHTML = '<div class="ac-text"></div><div class="ac-actions"><button type="button" class="btn small" data-a="0">Don\'t allow</button><button type="button" class="btn primary small" data-a="1">Allow</button></div>';
      approvalText(bar, `${status.working} wants to ${toolPlain(a.name, a.input)}`, inputText(a.input));
      for (const b of $$('button', bar)) {
        b.addEventListener('click', async () => {
          for (const x of $$('button', bar)) x.disabled = true;
          try {
            await api(`/api/approvals/${encodeURIComponent(a.id)}`, { method: 'POST', body: JSON.stringify({ allow: b.dataset.a === '1' }) });
            bar.remove();
          } catch (e) {
            toast(e.message, true);
            for (const x of $$('button', bar)) x.disabled = false;
          }
        });
      }
      $('.approvals', work).append(bar);
    }
    list.append(work);
  }
  if (status.error && status.error !== lastError) { lastError = status.error; toast(status.error, true); }
  if (held.length || status.working) toBottom(true);
  if (status.working) {
    clearTimeout(workTimer);
    workTimer = setTimeout(async () => { if (!isOpen(id)) return; await pollShared(false); paintHeld(); }, 1500);
  }
}

// The head: the title, who else is in it, the owner's "×" on each member, "Leave" for the others,
// "Full send", and the picker of which of the person's agents answers.
export function paintSharedHead() {
  const chat = S.shared;
  if (!chat) return;
  const title = $('#head-title');
  title.replaceChildren(document.createTextNode(chat.title || 'Shared chat'));
  title.classList.remove('can-rename');
  $('#head-sub').textContent = withWords(chat);
  $('#model-wrap').hidden = true;
  $('#files-chip').hidden = true;
  $('#btn-attach').hidden = true;
  $('#ctx-meter').hidden = true;
  const box = $('#head-people');
  box.replaceChildren();
  for (const m of others(chat)) {
    const c = document.createElement('span');
    c.className = 'chip';
    c.title = m.handle ? `@${m.handle}` : (m.name || '');
    c.append(letterAvatar(m.name || m.handle, 'xs'), document.createTextNode(m.name || m.handle || ''));
    if (chat.mine) {
      const x = document.createElement('button');
      x.type = 'button'; x.className = 'row-btn'; x.textContent = '×';
      x.title = `Take ${m.name || m.handle} out. The chat gets a new lock, so they cannot read what comes after.`;
      x.setAttribute('aria-label', x.title);
      x.addEventListener('click', async () => {
        const who = m.name || m.handle;
        if (!(await confirmDlg(`Take ${who} out of "${chat.title}"?`, 'Take out'))) return;
        try {
          await api('/api/shared/remove', { method: 'POST', body: JSON.stringify({ chat: chat.id, account: m.account }) });
          await loadShared();
          const fresh = S.sharedChats.find((c2) => c2.id === chat.id);
          if (fresh) openShared(fresh);
          toast(`${who} has left this chat.`);
        } catch (e) { toast(e.message, true); }
      });
      c.append(x);
    }
    box.append(c);
  }
  if (!chat.mine) {
    const leave = document.createElement('button');
    leave.type = 'button';
    leave.className = 'chip';
    leave.textContent = 'Leave';
    leave.addEventListener('click', async () => {
      if (!(await confirmDlg(`Leave "${chat.title}"? You will not see it again unless ${chat.owner_name || 'its owner'} adds you back.`, 'Leave'))) return;
      const me = (chat.members || []).find((x) => x.me);
      try {
        await api('/api/shared/remove', { method: 'POST', body: JSON.stringify({ chat: chat.id, account: me ? me.account : '' }) });
        update({ shared: null });
        await loadShared();
        setHash('#/');
        showHome(true);
      } catch (e) { toast(e.message, true); }
    });
    box.append(leave);
  }
  const full = document.createElement('button');
  full.type = 'button';
  full.id = 'shared-full';
  full.className = `chip full-send${chat.full_send ? ' on' : ''}`;
  full.textContent = 'Full send';
  full.title = 'Off: answers need approval. On: they go straight in.';
  full.addEventListener('click', async () => {
    const on = !full.classList.contains('on');
    if (on && !(await confirmDlg('Turn on Full send? Your agents\' answers will go straight into this chat, before you have read them. Anything an agent says, everyone here sees.', 'Turn on', false))) return;
    try {
      await api('/api/shared/full-send', { method: 'POST', body: JSON.stringify({ chat: chat.id, on }) });
      full.classList.toggle('on', on);
      chat.full_send = on;  // a redraw of the bar before the list is read again shows it as set
      toast(on ? 'Full send is on for this chat.' : 'Answers will wait for you again.');
    } catch (e) { toast(e.message, true); }
  });
  box.append(full);
  const wrap = $('#speaker-wrap');
  const sel = $('#speaker');
  const keep = sel.value;
  sel.innerHTML = `<option value="">No agent</option>${S.agents.map((a) => `<option value="${esc(a.slug)}">${esc(a.spec.name)}</option>`).join('')}`;
  if ([...sel.options].some((o) => o.value === keep)) sel.value = keep;
  sel.title = 'Your agents answer only when picked here.';
  wrap.hidden = false;
}

// Send while a shared chat is open: the text (possibly none) and the picked agent.
export async function sendShared() {
  const chat = S.shared;
  const input = $('#input');
  const text = input.value.trim();
  const agent = $('#speaker').value;
  if ((!text && !agent) || S.streaming) return;
  input.value = '';
  dropDraft(sharedPlace(chat.id));
  $('#send').disabled = true;
  update({ streaming: true });
  try {
    await api('/api/shared/send', { method: 'POST', body: JSON.stringify({ chat: chat.id, text, agent }) });
  } catch (e) {
    putBackDraft(sharedPlace(chat.id), text);
    toast(e.message, true);
  } finally {
    update({ streaming: false });
    $('#send').disabled = false;
    $('#speaker').value = '';
    if (isOpen(chat.id)) { await pollShared(false); paintHeld(); }
  }
}

export function installShared() {
  subscribe(['sharedChats', 'shared'], renderSharedList);
  let was = null;
  subscribe(['shared'], () => {
    if (was && !S.shared) leaveShared();
    was = S.shared;
  });
  subscribe(['agents'], () => { if (S.shared) paintSharedHead(); });
  // The head of an ordinary chat is drawn by chat.js; a shared chat draws its own over it.
  subscribe(['session', 'agent', 'project', 'models'], () => { if (S.shared) paintSharedHead(); });
  on('signed-in', () => loadShared());
  on('shared-reload', () => loadShared());
  on('open-shared', (chat) => openShared(chat));
}
