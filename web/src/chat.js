// The chat screen: the sidebar, the agent switcher, the projects and chats lists and the head of
// the open chat, each redrawn when the part of the state it shows changes.
import { S, SIDEBAR, APP, update, subscribe, ls, lsSet, currentModelKey } from './state.js';
import { $, $$ } from './dom.js';
import { esc, plural } from './text.js';
import { api } from './transport.js';
import { toast, avatarEl, confirmDlg } from './ui.js';
import { localityOf } from './models.js';
import { renderModelSelect, pickerOpenFor } from './modelmenu.js';
import { ICON } from './icons.js';
import { setHash } from './address.js';
import { renderPeople } from './participants.js';
import { loadSessions, moreSessions, sessionsOfAgent } from './lists.js';
import { installMessages } from './messages.js';
import { showHome, openMobile, newChat } from './views.js';
import { selectAgent, selectProject, openSession } from './navigate.js';
import { renameChat, deleteProjectDlg } from './dialogs.js';
import { emit } from './events.js';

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
  $('#btn-wing').addEventListener('click', toggleSidebar);
  $('#btn-home').addEventListener('click', () => {
    update({ session: null, project: null });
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
    const edit = document.createElement('button');
    edit.type = 'button';
    edit.className = 'icon-btn sm';
    edit.title = `Edit ${a.spec.name}`;
    edit.setAttribute('aria-label', edit.title);
    edit.innerHTML = ICON.pencil;
    edit.addEventListener('click', (e) => { e.stopPropagation(); closeMenu(); emit('edit-agent', { agent: a }); });
    row.appendChild(edit);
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
  sep.setAttribute('role', 'separator');
  menu.appendChild(sep);
  const add = document.createElement('button');
  add.type = 'button';
  add.setAttribute('role', 'menuitem');
  add.innerHTML = '<span class="mr-text"><span>New agent</span></span>';
  add.addEventListener('click', () => { closeMenu(); emit('new-agent'); });
  menu.appendChild(add);
  const page = document.createElement('button');
  page.type = 'button';
  page.setAttribute('role', 'menuitem');
  page.innerHTML = '<span class="mr-text"><span>Agents page</span><span class="mr-role">Every agent, with its projects</span></span>';
  page.addEventListener('click', () => { closeMenu(); update({ session: null, project: null }); setHash('#/'); showHome(true); });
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
  if (S.project && !live.some((p) => p.slug === S.project.slug)) update({ project: null });
  // The group stays with its "+" while the agent has no project: that is where one is made.
  $('#group-projects').hidden = !S.agent;
  if (!live.length) return;
  const all = document.createElement('li');
  all.className = `side-row${S.project ? '' : ' active'}`;
  all.title = 'Every chat with this agent. Pick a project to narrow it.';
  all.innerHTML = '<button type="button" class="row-title row-open">All chats</button>';
  all.addEventListener('click', () => selectProject(null));
  list.appendChild(all);
  for (const p of live) {
    const li = document.createElement('li');
    li.className = `side-row${S.project && S.project.slug === p.slug ? ' active' : ''}`;
    li.innerHTML = `<button type="button" class="row-title row-open">${esc(p.spec.name)}</button>${p.file_count ? `<span class="row-meta">${plural(p.file_count, 'file')}</span>` : ''}`;
    li.appendChild(rowButton(ICON.pencil, 'Edit project', () => emit('edit-project', p)));
    li.appendChild(rowButton(ICON.cross, 'Delete project…', () => deleteProjectDlg(p)));
    li.addEventListener('click', () => selectProject(p));
    list.appendChild(li);
  }
}

// The chats list draws only the rows in view and a margin around them; spacers stand for the rest,
// at the height of a row (measured once it is drawn). A row still wanted when the view moves stays
// the same element, so a focused row keeps its focus. Reading near the end asks for the next page.
const MARGIN = 15;
let rowHeight = 0;
let listChats = [];
const drawnRows = new Map(); // chat id -> { li, look }

function spacer(which) {
  const li = document.createElement('li');
  li.className = `side-spacer ${which}`;
  li.setAttribute('aria-hidden', 'true');
  return li;
}
const topSpacer = spacer('top');
const endSpacer = spacer('end');

// The row's template: its buttons' icons parsed once.
let rowTemplate = null;
function rowTemplateEl() {
  if (rowTemplate) return rowTemplate;
  const li = document.createElement('li');
  li.className = 'side-row';
  li.innerHTML = `<button type="button" class="row-title row-open"></button><button type="button" class="row-btn" data-act="rename" title="Rename chat" aria-label="Rename chat">${ICON.pencil}</button><button type="button" class="row-btn" data-act="delete" title="Delete chat" aria-label="Delete chat">${ICON.cross}</button>`;
  rowTemplate = li;
  return li;
}

function chatRow(c) {
  const active = !!(S.session && S.session.id === c.id);
  const away = !!(c.home && c.home_online === false);
  const look = `${c.title || 'New chat'}\n${active}\n${away ? c.home_name : ''}`;
  const had = drawnRows.get(c.id);
  if (had && had.look === look) return had.li;
  const li = rowTemplateEl().cloneNode(true);
  if (active) li.classList.add('active');
  li.dataset.id = c.id;
  const title = li.firstChild;
  if (away) {
    const dot = document.createElement('span');
    dot.className = 'dot grey';
    dot.title = `On ${c.home_name}, which is off. Readable; answers when it is back`;
    li.prepend(dot);
  }
  // The title is the row's button (keyboard and screen readers); its press reaches the row.
  if (active) title.setAttribute('aria-current', 'true');
  title.textContent = c.title || 'New chat';
  drawnRows.set(c.id, { li, look });
  return li;
}

const sideScroll = () => $('#sessions').closest('.side-scroll');

// The rows of the list in view, with the margin; the rest as spacers.
function drawChatRows() {
  const list = $('#sessions');
  const n = listChats.length;
  let first = 0;
  let end = Math.min(n, 2 * MARGIN);
  const scroller = sideScroll();
  if (rowHeight && scroller) {
    const top = list.offsetTop - scroller.offsetTop;
    first = Math.max(0, Math.floor((scroller.scrollTop - top) / rowHeight) - MARGIN);
    end = Math.min(n, Math.max(first, Math.ceil((scroller.scrollTop + scroller.clientHeight - top) / rowHeight) + MARGIN));
    first = Math.min(first, end);
  }
  const want = [topSpacer];
  for (let i = first; i < end; i++) want.push(chatRow(listChats[i]));
  want.push(endSpacer);
  const keep = new Set(want);
  for (const el of [...list.children]) if (!keep.has(el)) el.remove();
  want.forEach((el, i) => { if (list.children[i] !== el) list.insertBefore(el, list.children[i] || null); });
  for (const [id, row] of drawnRows) if (!keep.has(row.li)) drawnRows.delete(id);
  const drawn = list.querySelector('.side-row');
  if (!rowHeight && drawn) rowHeight = drawn.offsetHeight;
  topSpacer.style.height = `${first * rowHeight}px`;
  endSpacer.style.height = `${(n - end) * rowHeight}px`;
  // Near the end of what is read (or a project's few chats among many), the next page.
  if (S.agent && S.sessionsOf === S.agent.slug && S.sessionsNext && end + MARGIN >= n) moreSessions();
}

let scrollQueued = false;
function onListScroll() {
  if (scrollQueued || !listChats.length) return;
  scrollQueued = true;
  requestAnimationFrame(() => { scrollQueued = false; if (listChats.length) drawChatRows(); });
}

export function renderSessions() {
  const list = $('#sessions');
  listChats = [];
  if (!S.agent) { list.replaceChildren(); drawnRows.clear(); return; }
  const chats = S.sessions.filter((c) => c.agent === S.agent.slug && !c.shared && (!S.project || c.project === S.project.slug));
  const own = S.sessionsOf === S.agent.slug;
  if (!chats.length && (!own || S.sessionsNext)) {
    // Still on the way: the agent's own list, or a page that holds chats of this project.
    list.replaceChildren();
    drawnRows.clear();
    if (own) moreSessions();
    return;
  }
  if (!chats.length) {
    list.innerHTML = '<li class="side-empty">No chats yet. Start one below.</li>';
    drawnRows.clear();
    return;
  }
  if (list.firstElementChild !== topSpacer) list.replaceChildren();
  listChats = chats;
  drawChatRows();
}

function installChatRows() {
  const list = $('#sessions');
  const chatOf = (e) => {
    const li = e.target instanceof Element ? e.target.closest('.side-row[data-id]') : null;
    return li ? listChats.find((c) => c.id === li.dataset.id) : null;
  };
  list.addEventListener('click', (e) => {
    const c = chatOf(e);
    if (!c) return;
    const act = e.target.closest('.row-btn');
    if (act) { e.stopPropagation(); if (act.dataset.act === 'rename') renameChat(c); else deleteChat(c); return; }
    openSession(c);
  });
  list.addEventListener('dblclick', (e) => { const c = chatOf(e); if (c && !e.target.closest('.row-btn')) renameChat(c); });
  sideScroll().addEventListener('scroll', onListScroll, { passive: true });
  window.addEventListener('resize', () => { rowHeight = 0; onListScroll(); });
}

export async function deleteChat(c) {
  const ok = await confirmDlg(`Delete "${c.title}"? It stays in Recently deleted for 30 days.`, 'Delete');
  if (!ok) return;
  try {
    await api(`/api/sessions/${encodeURIComponent(c.id)}`, { method: 'DELETE' });
    const wasOpen = S.session && S.session.id === c.id;
    // The agent stays open: its empty chat shows, not the agents page under its head.
    if (wasOpen) {
      if (S.agent) newChat();
      else { update({ session: null }); setHash('#/'); showHome(true); }
    }
    await loadSessions();
    toast('Chat deleted. Settings › Recently deleted brings it back.');
  } catch (e) {
    toast(e.message, true);
  }
}

// ---- the head -----------------------------------------------------------------------------------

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
    for (const el of $$('#chat-menu .needs-chat, #chat-menu .needs-agent')) el.hidden = true;
    $('#cm-locality').hidden = true;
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
  for (const el of $$('#chat-menu .needs-agent')) el.hidden = false;
  $('#btn-tools').hidden = false;
  const key = currentModelKey();
  wrap.hidden = !key;
  if (key && !pickerOpenFor(select)) renderModelSelect(select, key);
  const badge = $('#locality');
  const loc = localityOf(key, S.models);
  badge.hidden = !loc;
  // On phone screens the badge sits in the chat menu.
  const inMenu = $('#cm-locality');
  inMenu.hidden = !loc;
  if (loc) {
    const local = loc === 'local';
    const tip = local ? 'Runs on your own hardware. Nothing leaves this machine.' : 'Runs on the provider\'s servers under their data terms.';
    badge.className = `badge ${local ? 'local' : 'cloud'}`;
    badge.textContent = local ? 'LOCAL' : 'CLOUD';
    badge.setAttribute('data-tip', tip);
    badge.classList.add('tip-plain');
    inMenu.innerHTML = `<span class="badge ${local ? 'local' : 'cloud'}">${local ? 'LOCAL' : 'CLOUD'}</span> <span>${esc(tip)}</span>`;
  }
  renderPeople();
}

export function popOutAgent(a) {
  const url = `${window.location.origin}${window.location.pathname}#/a/${encodeURIComponent(a.slug)}`;
  const win = window.open(url, '_blank');
  if (!win && !window.webkit?.messageHandlers?.cvn) toast('The window could not be opened. Allow pop-up windows for this page and try again.', true);
}

// What each part shows, and so when it redraws. The head keeps still while its model picker is open.
const HEAD_KEYS = ['node', 'agents', 'models', 'elsewhere', 'sessions', 'agent', 'project', 'session', 'pendingModel'];

export function installChat() {
  installSidebar();
  installSwitcher();
  installMessages();
  $('#btn-new-chat').addEventListener('click', newChat);
  subscribe(['agents', 'agent', 'project'], renderSwitcher);
  subscribe(['projects', 'agent', 'project'], renderProjects);
  installChatRows();
  subscribe(['sessions', 'sessionsNext', 'agents', 'agent', 'project', 'session'], renderSessions);
  subscribe(['agent'], sessionsOfAgent);
  // A shared chat draws its own head (shared.js).
  subscribe(HEAD_KEYS, () => { if (!S.shared && !pickerOpenFor($('#model-select'))) renderHead(); });
}
