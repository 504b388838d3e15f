// The chat screen: the sidebar, the agent switcher, the projects and chats lists, the head of the
// open chat, and the message list with its cards (tool steps, approvals, questions, files, ratings).
import { S, SIDEBAR, APP, $, $$, ls, lsSet } from './state.js';
import { esc, firstSentence, plural } from './text.js';
import { api, T, withBase } from './transport.js';
import { toast, showMd, avatarEl, meAvatarEl, confirmDlg, animate, friendly } from './ui.js';
import { modelKeyOf, localityOf } from './models.js';
import { renderModelSelect, keyName, pickerOpenFor } from './modelmenu.js';
import { toolName, approvalWords, resultText, answersText, groupNames } from './words.js';
import { selectAgent, selectProject, openSession, loadSessions, setHash, renderPeople } from './data.js';
import { renameChat, deleteProjectDlg } from './dialogs.js';
import { updateContext, send, loadFilesOnChip } from './composer.js';
import { renderAgentGrid, popOutAgent } from './home.js';

const ICON = {
  pencil: '<svg viewBox="0 0 24 24"><path d="M4 20h4l10.5-10.5a2.1 2.1 0 0 0-3-3L5 17v3z"/></svg>',
  cross: '<svg viewBox="0 0 24 24"><path d="M6 6l12 12M18 6L6 18"/></svg>',
  popout: '<svg viewBox="0 0 24 24"><path d="M14 4h6v6M20 4l-8 8M18 14v5a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1V7a1 1 0 0 1 1-1h5"/></svg>',
  wrench: '<svg viewBox="0 0 24 24"><path d="M14.5 6.5a4 4 0 0 0-5.3 5.3L4 17l3 3 5.2-5.2a4 4 0 0 0 5.3-5.3l-2.6 2.6-2.3-.7-.7-2.3z"/></svg>',
  thumb: '<svg viewBox="0 0 24 24"><path d="M7 11v9H4v-9zM7 11l4-7a2 2 0 0 1 3 2l-1 4h5a2 2 0 0 1 2 2.3l-1.2 6A2 2 0 0 1 16.8 20H7"/></svg>',
};
export { ICON };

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

export let followBottom = true;
let ownScrollUntil = 0;
let liveTimer = null;
let liveBusy = false;
let liveMsg = null;

// ---- sidebar ------------------------------------------------------------------------------------

let sidebarHidden = ls('cvn.sidebar.hidden', '0') === '1';
let sidebarWidth = (() => {
  const w = parseInt(ls('cvn.sidebar.w', ''), 10);
  return w >= SIDEBAR.min && w <= SIDEBAR.max ? w : SIDEBAR.def;
})();

const phoneLayout = () => window.matchMedia('(max-width: 820px)').matches;

export function applySidebar() {
  const sb = $('#sidebar');
  sb.style.width = sidebarHidden ? '' : `${sidebarWidth}px`;
  sb.classList.toggle('hidden', sidebarHidden);
  $('#btn-panel').hidden = !sidebarHidden;
  lsSet('cvn.sidebar.hidden', sidebarHidden ? '1' : '0');
  lsSet('cvn.sidebar.w', sidebarWidth);
}

export function toggleSidebar() {
  if (phoneLayout()) { openMobile(!$('#sidebar').classList.contains('open')); return; }
  sidebarHidden = !sidebarHidden;
  applySidebar();
}

export function openMobile(on) {
  $('#sidebar').classList.toggle('open', on);
  $('#scrim').classList.toggle('on', on);
}

function installSidebar() {
  const handle = $('#resizer');
  handle.addEventListener('pointerdown', (e) => {
    e.preventDefault();
    const sb = $('#sidebar');
    sb.classList.add('resizing');
    handle.setPointerCapture(e.pointerId);
    const move = (ev) => {
      sidebarWidth = Math.round(Math.min(SIDEBAR.max, Math.max(SIDEBAR.min, ev.clientX - sb.getBoundingClientRect().left)));
      sb.style.width = `${sidebarWidth}px`;
    };
    const up = () => {
      sb.classList.remove('resizing');
      handle.removeEventListener('pointermove', move);
      applySidebar();
    };
    handle.addEventListener('pointermove', move);
    handle.addEventListener('pointerup', up, { once: true });
  });
  handle.addEventListener('dblclick', () => { sidebarWidth = SIDEBAR.def; applySidebar(); });
  $('#btn-panel').addEventListener('click', toggleSidebar);
  $('#btn-menu').addEventListener('click', () => openMobile(true));
  $('#scrim').addEventListener('click', () => openMobile(false));
  $('#btn-wing').addEventListener('click', () => {
    S.session = null; S.project = null;
    setHash('#/');
    showHome(true);
  });
  $('#btn-back').addEventListener('click', () => history.back());
  $('#btn-fwd').addEventListener('click', () => history.forward());
  document.addEventListener('keydown', (e) => {
    const mod = e.ctrlKey || e.metaKey;
    if (!mod) return;
    const typing = e.target instanceof HTMLElement && e.target.closest('input, textarea, select, [contenteditable]');
    if (e.key.toLowerCase() === 'b' && !typing) { e.preventDefault(); toggleSidebar(); }
    if (e.key.toLowerCase() === 'n' && S.agent) { e.preventDefault(); newChat(); }
  });
  applySidebar();
}

// ---- agent switcher -----------------------------------------------------------------------------

export function renderSwitcher() {
  const box = $('#sw-avatar');
  box.innerHTML = '';
  box.appendChild(avatarEl(S.agent, ''));
  if (S.agent) {
    $('#sw-name').textContent = S.agent.spec.name;
    $('#sw-role').textContent = S.project ? `Project · ${S.project.spec.name}` : (S.agent.spec.role || 'Agent');
  } else {
    $('#sw-name').textContent = 'Choose an agent';
    $('#sw-role').textContent = 'Who are you working with?';
  }
  $('#group-projects').hidden = !S.agent;
  $('#group-chats').hidden = !S.agent;
}

export function renderAgentMenu() {
  const menu = $('#agent-menu');
  menu.innerHTML = '';
  for (const a of S.agents.filter((x) => !x.spec.archived)) {
    const row = document.createElement('div');
    row.className = `menu-row${S.agent && S.agent.slug === a.slug ? ' current' : ''}`;
    row.setAttribute('role', 'menuitem');
    row.tabIndex = 0;
    row.appendChild(avatarEl(a, 'sm'));
    const text = document.createElement('span');
    text.className = 'mr-text';
    text.innerHTML = `<span>${esc(a.spec.name)}</span><span class="mr-role">${esc(a.spec.role || 'Agent')}</span>`;
    row.appendChild(text);
    const pop = document.createElement('button');
    pop.type = 'button';
    pop.className = 'icon-btn sm';
    pop.title = `Open ${a.spec.name} in a window of its own`;
    pop.innerHTML = ICON.popout;
    pop.addEventListener('click', (e) => { e.stopPropagation(); closeMenu(); popOutAgent(a); });
    row.appendChild(pop);
    const open = () => { closeMenu(); selectAgent(a); };
    row.addEventListener('click', open);
    row.addEventListener('keydown', (e) => { if (e.key === 'Enter') open(); });
    menu.appendChild(row);
  }
  const sep = document.createElement('div');
  sep.className = 'sep';
  menu.appendChild(sep);
  const page = document.createElement('button');
  page.type = 'button';
  page.innerHTML = '<span class="mr-text"><span>Agents page</span><span class="mr-role">Every agent, with its projects</span></span>';
  page.addEventListener('click', () => { closeMenu(); S.session = null; S.project = null; setHash('#/'); showHome(true); });
  menu.appendChild(page);
}

export function closeMenu() {
  $('#agent-menu').hidden = true;
  $('#btn-agent-menu').setAttribute('aria-expanded', 'false');
}

function installSwitcher() {
  $('#btn-agent-menu').addEventListener('click', () => {
    const menu = $('#agent-menu');
    if (!menu.hidden) { closeMenu(); return; }
    renderAgentMenu();
    menu.hidden = false;
    $('#btn-agent-menu').setAttribute('aria-expanded', 'true');
  });
  document.addEventListener('pointerdown', (e) => { if (!e.target.closest('#agent-switch')) closeMenu(); });
  document.addEventListener('keydown', (e) => { if (e.key === 'Escape') closeMenu(); });
}

// ---- lists --------------------------------------------------------------------------------------

function rowButton(icon, title, onClick) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = 'row-btn';
  b.title = title;
  b.setAttribute('aria-label', title);
  b.innerHTML = icon;
  b.addEventListener('click', (e) => { e.stopPropagation(); onClick(); });
  return b;
}

export function renderProjects() {
  const list = $('#projects');
  list.innerHTML = '';
  const live = S.projects.filter((p) => !p.spec.archived);
  if (S.project && !live.some((p) => p.slug === S.project.slug)) S.project = null;
  $('#group-projects').hidden = !S.agent || !live.length;
  if (!live.length) return;
  const all = document.createElement('li');
  all.className = `side-row${S.project ? '' : ' active'}`;
  all.title = 'Every chat with this agent. Pick a project to narrow it.';
  all.innerHTML = '<span class="row-title">All chats</span>';
  all.addEventListener('click', () => selectProject(null));
  list.appendChild(all);
  for (const p of live) {
    const li = document.createElement('li');
    li.className = `side-row${S.project && S.project.slug === p.slug ? ' active' : ''}`;
    li.innerHTML = `<span class="row-title">${esc(p.spec.name)}</span>${p.file_count ? `<span class="row-meta">${plural(p.file_count, 'file')}</span>` : ''}`;
    li.appendChild(rowButton(ICON.cross, 'Delete project…', () => deleteProjectDlg(p)));
    li.addEventListener('click', () => selectProject(p));
    list.appendChild(li);
  }
}

export function renderSessions() {
  const list = $('#sessions');
  list.innerHTML = '';
  if (!S.agent) return;
  const chats = S.sessions.filter((c) => c.agent === S.agent.slug && !c.shared && (!S.project || c.project === S.project.slug));
  if (!chats.length) {
    list.innerHTML = '<li class="side-empty">No chats yet. Start one below.</li>';
    return;
  }
  for (const c of chats) {
    const li = document.createElement('li');
    li.className = `side-row${S.session && S.session.id === c.id ? ' active' : ''}`;
    li.dataset.id = c.id;
    if (c.home && c.home_online === false) {
      const dot = document.createElement('span');
      dot.className = 'dot grey';
      dot.title = `On ${c.home_name}, which is off. Readable; answers when it is back`;
      li.appendChild(dot);
    }
    const title = document.createElement('span');
    title.className = 'row-title';
    title.textContent = c.title || 'New chat';
    li.appendChild(title);
    li.appendChild(rowButton(ICON.pencil, 'Rename chat', () => renameChat(c)));
    li.appendChild(rowButton(ICON.cross, 'Delete chat', () => deleteChat(c)));
    li.addEventListener('click', () => openSession(c));
    li.addEventListener('dblclick', () => renameChat(c));
    list.appendChild(li);
  }
}

export async function deleteChat(c) {
  const ok = await confirmDlg(`Delete "${c.title}"? It stays in Recently deleted for 30 days.`, 'Delete');
  if (!ok) return;
  try {
    await api(`/api/sessions/${encodeURIComponent(c.id)}`, { method: 'DELETE' });
    const wasOpen = S.session && S.session.id === c.id;
    if (wasOpen) {
      S.session = null;
      setHash(S.agent ? `#/a/${S.agent.slug}` : '#/');
      showHome(true);
    }
    await loadSessions();
    toast('Chat deleted. Settings › Recently deleted brings it back.');
  } catch (e) {
    toast(e.message, true);
  }
}

// ---- views --------------------------------------------------------------------------------------

export function showHome(drawCards = true) {
  S.shared = null;
  S.participants = [];
  stopLive();
  const home = $('#view-home');
  const wasHidden = home.hidden;
  $('#view-chat').hidden = true;
  home.hidden = false;
  if (wasHidden) animate(home);
  if (drawCards) renderAgentGrid();
  renderHead();
  renderSessions();
  renderSwitcher();
  renderProjects();
}

export function showChat() {
  const chat = $('#view-chat');
  const wasHidden = chat.hidden;
  $('#view-home').hidden = true;
  chat.hidden = false;
  if (wasHidden) animate(chat);
}

// ---- the head -----------------------------------------------------------------------------------

function chatModelKey() {
  if (S.session) return modelKeyOf(S.session);
  const pm = S.pendingModel;
  if (pm && S.agent && pm.agent === S.agent.slug && pm.project === (S.project ? S.project.slug : null)) return pm.key;
  if (S.project && S.project.spec.default_model) return S.project.spec.default_model;
  if (S.agent && S.agent.spec.default_model) return S.agent.spec.default_model;
  return (S.node && typeof S.node.default_model === 'string') ? S.node.default_model : '';
}

export function currentModelKey() {
  let key = chatModelKey();
  const home = S.session ? S.session.home : (S.agent && S.agent.spec.home !== (S.node && S.node.node && S.node.node.id) ? S.agent.spec.home : null);
  if (key && home && !S.models.some((m) => m.key === key)) {
    const far = S.models.find((m) => m.node === home && m.key === `@${home}/${key}`);
    if (far) key = far.key;
  }
  return key;
}

export function renderHead() {
  const title = $('#head-title');
  const sub = $('#head-sub');
  const wrap = $('#model-wrap');
  const select = $('#model-select');
  title.classList.remove('can-rename');
  title.onclick = null;
  if (!S.agent) {
    title.textContent = APP.name;
    sub.textContent = S.node && S.node.node ? S.node.node.name : '';
    wrap.hidden = true;
    $('#head-people').innerHTML = '';
    $('#files-chip').hidden = true;
    $('#btn-tools').hidden = true;
    for (const el of $$('#chat-menu .needs-chat')) el.hidden = true;
    document.title = APP.name;
    return;
  }
  const c = S.session;
  title.innerHTML = '';
  if (c && c.home) {
    const dot = document.createElement('span');
    dot.className = `dot ${c.home_online ? 'green' : 'grey'}`;
    dot.title = c.home_online ? `Runs on ${c.home_name}, which is on.` : `Lives on ${c.home_name}, which is off. Readable; answers when it is back.`;
    title.appendChild(dot);
  }
  const t = document.createElement('span');
  t.textContent = c ? (c.title || 'New chat') : (S.project ? S.project.spec.name : S.agent.spec.name);
  title.appendChild(t);
  if (c) {
    t.title = 'Rename chat';
    title.classList.add('can-rename');
    t.onclick = () => renameChat(S.session);
  }
  sub.textContent = c ? `${S.agent.spec.name}${S.project ? ` · ${S.project.spec.name}` : ''}` : (S.agent.spec.role || '');
  for (const el of $$('#chat-menu .needs-chat')) el.hidden = !c;
  const key = currentModelKey();
  wrap.hidden = !key;
  if (key && !pickerOpenFor(select)) renderModelSelect(select, key);
  const badge = $('#locality');
  const loc = localityOf(key, S.models);
  badge.hidden = !loc;
  if (loc) {
    const local = loc === 'local';
    badge.className = `badge ${local ? 'local' : 'cloud'}`;
    badge.textContent = local ? 'LOCAL' : 'CLOUD';
    badge.setAttribute('data-tip', local ? 'Runs on your own hardware. Nothing leaves this machine.' : 'Runs on the provider\'s servers under their data terms.');
    badge.classList.add('tip-plain');
  }
  renderPeople();
}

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

export function agentBySlug(slug) { return S.agents.find((a) => a.slug === slug); }

function emptyChatView() {
  const list = $('#messages');
  const box = document.createElement('div');
  box.className = 'empty-chat';
  const wing = '<img src="/brand/cvn-wing.png" alt="">';
  const name = S.agent ? S.agent.spec.name : '';
  const c = S.session;
  if (!S.models.length && !currentModelKey()) {
    box.innerHTML = `${wing}<div class="big">${esc(name)} needs a model to think with. Pick one:</div>`;
  } else if (c && c.home && c.title !== 'New chat') {
    box.innerHTML = `${wing}<div>${c.home_online
      ? `This chat lives on ${esc(c.home_name)}, and its messages have not arrived here yet.`
      : `This chat lives on ${esc(c.home_name)}, which is off or offline, and its messages have not reached this device yet.`}</div>
      <div class="row-actions"><button type="button" class="btn">Try again</button></div>`;
    $('button', box).addEventListener('click', () => openSession(S.session));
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
    let href = withBase(`/api/sessions/${encodeURIComponent(S.session.id)}/files/${encodeURIComponent(n)}`);
    if (T.accessKey) href += `?key=${encodeURIComponent(T.accessKey)}`;
    a.href = href;
    a.target = '_blank';
    a.rel = 'noopener';
    a.textContent = n;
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
    const parts = appendMessage(m.role, m.content, m.model, agent, { id: m.id, agentName: data.name, quiet: true, into });
    if (m.role === 'user' && Array.isArray(data.attachments) && data.attachments.length)
      attachmentChips(parts.el.querySelector('.msg-col'), data.attachments.map((a) => a.name || a));
    if (m.role === 'assistant') {
      // An empty text next to the tool cards is not shown as an empty bubble.
      if (!m.content) parts.bubble.hidden = true;
      last = parts; prevKind = 'assistant';
    } else { last = null; prevKind = m.role; }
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
  S.liveStamp = `${messages.length}|${messages.length ? messages[messages.length - 1].id : ''}`;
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
    const why = document.createElement('div');
    why.className = 'tc-why';
    why.textContent = firstSentence(typeof output === 'string' ? output : JSON.stringify(output));
    $('summary', card).after(why);
  }
}

export function approvalCard(event, area) {
  if (event.name === 'files_elsewhere') return filesCard(event, area);
  const card = document.createElement('div');
  card.className = 'approval-card';
  const who = S.agent ? S.agent.spec.name : 'The agent';
  card.innerHTML = '<div class="ac-text"></div><div class="ac-actions"><button type="button" class="btn primary small" data-a="1">Allow</button><button type="button" class="btn small" data-a="0">Don\'t allow</button></div>';
  $('.ac-text', card).textContent = `${who} wants to ${approvalWords(event.name, event.input)} on this computer.`;
  for (const b of $$('button', card)) {
    b.addEventListener('click', async () => {
      const allow = b.dataset.a === '1';
      for (const x of $$('button', card)) x.disabled = true;
      try {
        await api(`/api/approvals/${encodeURIComponent(event.id)}`, { method: 'POST', body: JSON.stringify({ allow, session: S.session ? S.session.id : '' }) });
      } catch (e) {
        toast(e.message, true);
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
      try {
        await api(`/api/approvals/${encodeURIComponent(event.id)}`, { method: 'POST', body: JSON.stringify({ allow, session: chatId }) });
        if (allow) {
          $('.ac-actions', card).textContent = `Allowed on ${other}`;
        } else {
          await api(`/api/sessions/${encodeURIComponent(chatId)}/files-on`, { method: 'POST', body: JSON.stringify({ where: 'here' }) });
          S.resendHere = chatId;
          loadFilesOnChip();
          $('.ac-actions', card).textContent = `This chat now uses ${here}'s folders; your message goes again from here.`;
        }
      } catch (e) {
        toast(e.message, true);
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
    send();
  };
  questions.forEach((q, qi) => {
    const box = document.createElement('div');
    box.className = 'ask-q';
    box.innerHTML = `<p class="ask-question"></p><div class="ac-actions ask-options"></div>
      <textarea class="field-box ask-own" rows="2" placeholder="Or give your own answer: type it, or press the microphone and speak"></textarea>
      <div class="ac-actions"><button type="button" class="btn small ask-use">Use this</button></div>`;
    $('.ask-question', box).textContent = q.question || q.text || '';
    for (const o of (q.options || []).slice(0, 4)) {
      const b = document.createElement('button');
      b.type = 'button'; b.className = 'btn small'; b.textContent = o.label;
      if (o.description) b.title = o.description;
      b.addEventListener('click', () => { if (done) return; answers[qi] = o.label; mark(box, b); if (questions.length === 1) finish(); else sendBtn.disabled = answers.some((a) => a === null); });
      $('.ask-options', box).appendChild(b);
    }
    const own = $('.ask-own', box);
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
    for (const x of $$('.ask-own, .ask-use, .ask-send, .ask-hide', card)) x.remove();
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

export function stopLive() { clearInterval(liveTimer); liveTimer = null; if (liveMsg) { liveMsg.el.remove(); liveMsg = null; } }

export function followLive(chat) {
  stopLive();
  const chatId = chat.id;
  liveTimer = setInterval(async () => {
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
      if (live.running) {
        const keep = followBottom;
        if (!liveMsg) liveMsg = appendMessage('assistant', '', modelKeyOf(S.session), null, { noFooter: true, quiet: true });
        followBottom = keep;
        if (live.partial) { showMd(liveMsg.bubble, live.partial); liveMsg.bubble.classList.add('caret'); }
        else liveMsg.bubble.innerHTML = '<span class="dots"><i></i><i></i><i></i></span>';
        toBottom();
      } else if (liveMsg) { liveMsg.el.remove(); liveMsg = null; }
    } catch { /* the next check tries again */ } finally { liveBusy = false; }
  }, 2000);
}

// ---- a new chat ---------------------------------------------------------------------------------

export function newChat() {
  S.shared = null;
  stopLive();
  $('#files-chip').hidden = true;
  S.interview = false;
  $('#btn-interview').setAttribute('aria-pressed', 'false');
  S.session = null;
  if (S.agent) setHash(S.project ? `#/a/${S.agent.slug}/p/${S.project.slug}` : `#/a/${S.agent.slug}`);
  renderSessions();
  renderHead();
  $('#messages').innerHTML = '';
  emptyChatView();
  showChat();
  updateContext();
  $('#input').focus();
}

export async function ensureSession() {
  if (S.session) return S.session;
  if (!S.agent) throw new Error('Choose an agent first');
  const body = { agent: S.agent.slug, project: S.project ? S.project.slug : null };
  const key = $('#model-select').value;
  if (key) body.model = key;
  const chat = await api('/api/sessions', { method: 'POST', body: JSON.stringify(body) });
  S.session = chat;
  S.pendingModel = null;
  await loadSessions();
  S.session = S.sessions.find((c) => c.id === chat.id) || chat;
  renderHead();
  S.participants = [];
  setHash(`#/c/${chat.id}`);
  return S.session;
}

export function installChat() {
  installSidebar();
  installSwitcher();
  installFollowing();
  $('#btn-new-chat').addEventListener('click', newChat);
}

export { friendly };
