// How the page comes up and keeps its lists current, which screen an address opens, and who is in
// a chat.
import { S, $, $$, ls, lsSet, APP } from './state.js';
import { esc, friendly } from './text.js';
import { api, viaNode, viaName } from './transport.js';
import { toast, avatarEl, infoWindow } from './ui.js';
import { renderModelSelect, loadElsewhere, pickerOpenFor } from './modelmenu.js';
import {
  renderSwitcher, renderProjects, renderSessions, renderHead, showHome, showChat, renderMessages, followLive,
  openMobile, newChat, stopLive, agentBySlug,
} from './chat.js';
import { renderAgentGrid } from './home.js';
import { updateContext, loadInterview, loadFilesOnChip, renderSpeaker } from './composer.js';

let lastLists = {};
let ownHash = null;
let stamp = null;
let watching = null;

const sig = (v) => JSON.stringify(v);

// ---- loading ------------------------------------------------------------------------------------

export async function loadAll() {
  // The lists are asked for at once with the node; they are taken only once the node answered.
  const lists = Promise.all([
    api('/api/agents', { quiet: true }), api('/api/models', { quiet: true }), api('/api/sessions', { quiet: true }),
  ]);
  lists.catch(() => {});
  api('/api/speech/config', { quiet: true })
    .then((sp) => { S.speechOwn = !!(sp && (sp.tts_kind || sp.tts_url)); })
    .catch(() => { S.speechOwn = false; });
  S.node = await api('/api/node', { quiet: true });
  const name = S.node.node ? S.node.node.name : 'this computer';
  $('#node-name').textContent = name;
  renderSwitchList();
  document.title = APP.name;
  const via = viaNode() || null;
  if (S.loadedVia !== via) { S.agents = []; S.sessions = []; S.projects = []; S.models = []; }
  S.loadingAgents = !S.agents.length;
  if (!$('#view-home').hidden) renderAgentGrid();
  try {
    const [agents, models, sessions] = await lists;
    S.agents = agents; S.models = models; S.sessions = sessions;
    S.loadError = '';
    S.loadedVia = via;
  } catch (e) {
    S.loadError = e.message;
    throw e;
  } finally {
    S.loadingAgents = false;
    if (!$('#view-home').hidden) renderAgentGrid();
  }
  if (S.agent) S.agent = agentBySlug(S.agent.slug) || null;
  loadElsewhere();
  remember();
  api('/api/changes', { quiet: true }).then((r) => { stamp = r.stamp; }).catch(() => {}).finally(startWatching);
}

function remember() {
  lastLists = {
    agents: sig(S.agents), sessions: sig(S.sessions), projects: sig(S.projects), models: sig([S.models, S.elsewhere]),
    agent: S.agent && S.agent.slug, session: S.session && S.session.id,
  };
}

let refreshing = false;
export async function refreshLists() {
  if (refreshing) return;
  refreshing = true;
  try {
    const [agents, models, sessions] = await Promise.all([
      api('/api/agents', { quiet: true }), api('/api/models', { quiet: true }), api('/api/sessions', { quiet: true }),
    ]);
    S.agents = agents; S.models = models; S.sessions = sessions;
    if (S.agent) S.agent = agentBySlug(S.agent.slug) || S.agent;
    if (S.session) S.session = sessions.find((c) => c.id === S.session.id) || S.session;
    if (S.agent) {
      try { S.projects = await api(`/api/agents/${encodeURIComponent(S.agent.slug)}/projects`, { quiet: true }); } catch { /* kept */ }
    }
    await loadElsewhere();
    const before = lastLists;
    const now = {
      agents: sig(S.agents), sessions: sig(S.sessions), projects: sig(S.projects), models: sig([S.models, S.elsewhere]),
      agent: S.agent && S.agent.slug, session: S.session && S.session.id,
    };
    lastLists = now;
    const agentsChanged = now.agents !== before.agents || now.agent !== before.agent;
    if (agentsChanged) renderSwitcher();
    if (now.projects !== before.projects || now.agent !== before.agent) renderProjects();
    if (now.sessions !== before.sessions || agentsChanged || now.session !== before.session) renderSessions();
    if (!$('#view-home').hidden && (now.agents !== before.agents || now.projects !== before.projects || now.sessions !== before.sessions)) renderAgentGrid();
    if (now.models !== before.models) {
      for (const sel of $$('select[data-models]')) if (sel.id !== 'model-select' && !pickerOpenFor(sel)) renderModelSelect(sel, sel.dataset.prev || sel.value, sel.dataset.blank);
    }
    if ((now.models !== before.models || now.sessions !== before.sessions || agentsChanged || now.session !== before.session) && !pickerOpenFor($('#model-select'))) renderHead();
  } catch { /* the next round tries again */ } finally { refreshing = false; }
}

async function watchChanges() {
  if (document.hidden || !S.node) return;
  try {
    const fresh = (await api('/api/changes', { quiet: true })).stamp;
    if (stamp !== null && fresh !== stamp) { stamp = fresh; refreshLists(); }
    stamp = fresh;
  } catch { /* ignored: the next round tries again */ }
}

export function startWatching() {
  if (watching) return;
  watching = setInterval(watchChanges, viaNode() ? 6000 : 2000);
  document.addEventListener('visibilitychange', () => { if (!document.hidden) watchChanges(); });
}

export async function loadSessions() {
  try {
    S.sessions = await api('/api/sessions', { quiet: true });
    if (S.session) S.session = S.sessions.find((c) => c.id === S.session.id) || S.session;
  } catch (e) { toast(e.message, true); }
  renderSessions();
  remember();
}

export async function loadProjects() {
  if (!S.agent) { S.projects = []; renderProjects(); return; }
  try { S.projects = await api(`/api/agents/${encodeURIComponent(S.agent.slug)}/projects`, { quiet: true }); } catch { S.projects = []; }
  renderProjects();
}

// ---- opening things -----------------------------------------------------------------------------

export function setHash(hash) {
  if (window.location.hash === hash || (hash === '#/' && !window.location.hash)) return;
  ownHash = hash;
  window.location.hash = hash;
}

export async function selectAgent(agent, fromRoute = false) {
  S.shared = null;
  S.agent = agent; S.project = null; S.session = null; S.participants = [];
  lsSet('cvn.agent', agent.slug);
  if (!fromRoute) setHash(`#/a/${agent.slug}`);
  S.projects = [];
  renderSwitcher(); renderProjects(); renderSessions(); renderHead();
  newChat();
  openMobile(false);
  await loadProjects();
  renderHead();
}

export function selectProject(project, fromRoute = false) {
  S.project = project; S.session = null;
  if (!fromRoute && S.agent) setHash(project ? `#/a/${S.agent.slug}/p/${project.slug}` : `#/a/${S.agent.slug}`);
  renderSwitcher(); renderProjects(); renderSessions(); renderHead();
  newChat();
}

export async function openSession(chat, fromRoute = false) {
  S.shared = null;
  stopLive();
  if (!fromRoute) setHash(`#/c/${chat.id}`);
  S.session = chat;
  S.participants = [];
  if (!S.agent || S.agent.slug !== chat.agent) {
    S.agent = agentBySlug(chat.agent) || S.agent;
    lsSet('cvn.agent', chat.agent);
    await loadProjects();
  }
  if (chat.project) S.project = S.projects.find((p) => p.slug === chat.project) || S.project;
  $('#messages').innerHTML = '';
  renderSwitcher(); renderProjects(); renderSessions(); renderHead();
  showChat();
  openMobile(false);
  const chatId = chat.id;
  let messages;
  try {
    messages = await api(`/api/sessions/${encodeURIComponent(chatId)}/messages`, { quiet: true });
  } catch (e) {
    if (!S.session || S.session.id !== chatId) return;
    const list = $('#messages');
    list.innerHTML = '<div class="empty-chat"><div></div><div class="row-actions"><button type="button" class="btn">Try again</button></div></div>';
    list.querySelector('.empty-chat div').textContent = `The messages of this chat could not be read. ${friendly(e.message)}`;
    list.querySelector('button').addEventListener('click', () => openSession(chat, true));
    return;
  }
  if (!S.session || S.session.id !== chatId) return;
  renderMessages(messages);
  $('#input').focus();
  followLive(chat);
  loadInterview();
  loadFilesOnChip();
  updateContext();
  loadParticipants();
}

export function route() {
  const h = window.location.hash;
  if (!h || h === '#' || h === '#/') { S.session = null; S.project = null; showHome(true); return; }
  let m;
  if ((m = h.match(/^#\/c\/(.+)$/))) {
    const chat = S.sessions.find((c) => c.id === decodeURIComponent(m[1]));
    if (chat) openSession(chat, true);
    return;
  }
  if ((m = h.match(/^#\/a\/([^/]+)(?:\/p\/(.+))?$/))) {
    const agent = agentBySlug(decodeURIComponent(m[1]));
    if (!agent) return;
    const after = async () => {
      if (m[2]) {
        const p = S.projects.find((x) => x.slug === decodeURIComponent(m[2]) && !x.spec.archived);
        if (p) selectProject(p, true);
      }
    };
    if (!S.agent || S.agent.slug !== agent.slug || S.session) selectAgent(agent, true).then(after);
    else after();
  }
}

export function installRoutes() {
  window.addEventListener('hashchange', () => {
    if (ownHash !== null && window.location.hash === ownHash) { ownHash = null; return; }
    ownHash = null;
    route();
  });
}

// ---- this device and others ---------------------------------------------------------------------

export function renderSwitchList() {
  // Without an account there is no device list: the foot line names this computer.
  $('#switch-list').innerHTML = '';
  const name = S.node && S.node.node ? S.node.node.name : 'this computer';
  $('#node-name').textContent = viaNode() ? `${viaName()} · opened from this device` : name;
}

// ---- who is in a chat ---------------------------------------------------------------------------

export async function loadParticipants() {
  const chatId = S.session && S.session.id;
  if (!chatId) return;
  let agents = [];
  try { agents = (await api(`/api/sessions/${encodeURIComponent(chatId)}/participants`, { quiet: true })).agents || []; } catch { agents = []; }
  if (!S.session || S.session.id !== chatId) return;
  S.participants = agents;
  renderPeople();
}

export function renderPeople() {
  const box = $('#head-people');
  box.innerHTML = '';
  if (S.shared || !S.session || !S.agent) { renderSpeaker(); return; }
  const chip = (agent, label, removable) => {
    const c = document.createElement('span');
    c.className = 'chip';
    c.title = label;
    c.appendChild(avatarEl(agent, 'xs'));
    c.appendChild(document.createTextNode(agent.spec.name));
    if (removable) {
      const x = document.createElement('button');
      x.type = 'button'; x.className = 'row-btn'; x.textContent = '×';
      x.title = `Take ${agent.spec.name} out. What it said stays.`;
      x.addEventListener('click', () => takeOut(agent));
      c.appendChild(x);
    }
    return c;
  };
  const invited = S.participants.map(agentBySlug).filter(Boolean);
  if (invited.length) {
    box.appendChild(chip(S.agent, `${S.agent.spec.name} — this chat's own agent`, false));
    for (const a of invited) box.appendChild(chip(a, `${a.spec.name} — ${a.spec.role || 'Agent'}`, true));
  }
  const add = document.createElement('button');
  add.type = 'button';
  add.className = 'chip';
  add.textContent = invited.length ? 'Who is here' : 'Add agents or people';
  if (S.agents.length < 2) add.title = 'Make another agent in Settings › Agents first.';
  add.addEventListener('click', inviteDialog);
  box.appendChild(add);
  renderSpeaker();
}

async function takeOut(agent) {
  const chatId = S.session.id;
  try {
    const res = await api(`/api/sessions/${encodeURIComponent(chatId)}/participants`, { method: 'POST', body: JSON.stringify({ agents: S.participants.filter((s) => s !== agent.slug) }) });
    S.participants = res.agents || [];
    renderPeople();
    toast(`${agent.spec.name} has left this chat. Everything ${agent.spec.name} said stays.`);
  } catch (e) { toast(e.message, true); }
}

export function inviteDialog() {
  const others = S.agents.filter((a) => a.slug !== S.agent.slug && !a.spec.archived);
  const agentsHtml = others.length
    ? `<p>Each agent reads the whole chat, answers as itself, and keeps its own memory. The picker beside Send says who answers next.</p>
       <div class="pick-list">${others.map((a) => `<label class="pick-row"><input type="checkbox" value="${esc(a.slug)}"${S.participants.includes(a.slug) ? ' checked' : ''}><span class="pr-main"><span>${esc(a.spec.name)}<span class="pr-sub"> — ${esc(a.spec.role || 'Agent')}</span></span></span></label>`).join('')}</div>`
    : '<p>There is no other agent yet. Make one under Settings › Agents.</p>';
  const html = `<h3 class="pick-head">Agents</h3>${agentsHtml}<h3 class="pick-head">People</h3><p>Sign in to add people.</p>`;
  infoWindow('Who is in this chat', html, null, [{
    label: 'Save', primary: true,
    onClick: async (body, btn) => {
      const picked = $$('input[type=checkbox]:checked', body).map((i) => i.value);
      btn.disabled = true;
      try {
        const res = await api(`/api/sessions/${encodeURIComponent(S.session.id)}/participants`, { method: 'POST', body: JSON.stringify({ agents: picked }) });
        S.participants = res.agents || [];
        renderPeople();
        $('#dlg-info').close();
        toast(S.participants.length ? `${S.participants.length + 1} agents are in this chat.` : 'Only this chat\'s own agent is in it now.');
      } catch (e) { toast(e.message, true); btn.disabled = false; }
    },
  }]);
}

export { ls };
