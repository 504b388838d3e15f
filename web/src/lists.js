// How the page comes up and keeps the node's lists current: the agents, models, chats and
// projects, and the foot line naming the computer.
import { S, APP, agentBySlug } from './state.js';
import { $, $$ } from './dom.js';
import { api, viaNode, viaName } from './transport.js';
import { toast } from './ui.js';
import { renderModelSelect, loadElsewhere, pickerOpenFor } from './modelmenu.js';
import { renderSwitcher, renderProjects, renderSessions, renderHead } from './chat.js';
import { renderAgentGrid } from './home.js';

let lastLists = {};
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

// ---- this device and others ---------------------------------------------------------------------

export function renderSwitchList() {
  // Without an account there is no device list: the foot line names this computer.
  $('#switch-list').innerHTML = '';
  const name = S.node && S.node.node ? S.node.node.name : 'this computer';
  $('#node-name').textContent = viaNode() ? `${viaName()} · opened from this device` : name;
}
