// How the page comes up and keeps the node's lists current: the agents, models, chats and
// projects, and the foot line naming the computer. It changes the state only; the screens that
// show the lists redraw from its change events.
import { S, update, touch, hold, APP, agentBySlug, lsSet } from './state.js';
import { $, $$ } from './dom.js';
import { api, viaNode, viaName } from './transport.js';
import { toast, notice } from './ui.js';
import { NOT_ANSWERING, friendly } from './text.js';
import { renderSwitchList, renderViaBar } from './computers.js';
import { renderUpdate } from './updates.js';
import { emit } from './events.js';
import { renderModelSelect, loadElsewhere, pickerOpenFor } from './modelmenu.js';

let stamp = null;
let watching = null;

const sig = (v) => JSON.stringify(v);
// The member as a patch when its new value reads differently, else nothing: a refresh that finds
// the same list changes nothing and redraws nothing.
const news = (key, value) => (sig(value) !== sig(S[key]) ? { [key]: value } : {});

// ---- loading ------------------------------------------------------------------------------------

export async function loadAll() {
  // The lists are asked for at once with the node; they are taken only once the node answered.
  const lists = Promise.all([
    api('/api/agents', { quiet: true }), api('/api/models', { quiet: true }), api('/api/sessions', { quiet: true }),
  ]);
  lists.catch(() => {});
  api('/api/speech/config', { quiet: true })
    .then((sp) => { const c = (sp && sp.config) || {}; update({ speechOwn: !!(c.tts_kind || c.tts_url) }); })
    .catch(() => { update({ speechOwn: false }); });
  let node;
  try {
    node = await api('/api/node', { quiet: true });
  } catch (e) {
    if (!viaNode()) throw e;
    // The computer opened from here does not answer: the page goes on with this one.
    const other = viaName();
    lsSet('cvn.via', null);
    lsSet('cvn.via_name', null);
    notice(`${other} did not answer`, `${friendly(e, undefined, [other])}\n\nYou are back on this device.`);
    return loadAll();
  }
  update({ node });
  renderSwitchList();
  renderViaBar();
  for (const el of $$('.about-version')) el.textContent = S.node.version ? `v${S.node.version}` : '';
  document.title = APP.name;
  api('/api/folders', { quiet: true }).then((f) => { if (f && f.home) update({ homeDir: f.home }); }).catch(() => {});
  const via = viaNode() || null;
  const loading = hold();
  if (S.loadedVia !== via) update({ agents: [], sessions: [], projects: [], models: [] });
  update({ loadingAgents: !S.agents.length });
  loading();
  let answer = null;
  let failure = null;
  try { answer = await lists; } catch (e) { failure = e; }
  const loaded = hold();
  if (failure) update({ loadError: failure.message });
  else update({ agents: answer[0], models: answer[1], sessions: answer[2], loadError: '', loadedVia: via });
  update({ loadingAgents: false });
  loaded();
  if (failure) throw failure;
  if (S.agent) update({ agent: agentBySlug(S.agent.slug) || null });
  loadElsewhere();
  renderUpdate();
  api('/api/changes', { quiet: true }).then((r) => { stamp = r.stamp; }).catch(() => {}).finally(startWatching);
}

let refreshing = false;
export async function refreshLists() {
  if (refreshing) return;
  refreshing = true;
  try {
    const [agents, models, sessions] = await Promise.all([
      api('/api/agents', { quiet: true }), api('/api/models', { quiet: true }), api('/api/sessions', { quiet: true }),
    ]);
    const modelsBefore = sig([S.models, S.elsewhere]);
    const done = hold();
    update({ ...news('agents', agents), ...news('models', models), ...news('sessions', sessions) });
    if (S.agent) update({ agent: agentBySlug(S.agent.slug) || S.agent });
    if (S.session) update({ session: S.sessions.find((c) => c.id === S.session.id) || S.session });
    done();
    if (S.agent) {
      try {
        const projects = news('projects', await api(`/api/agents/${encodeURIComponent(S.agent.slug)}/projects`, { quiet: true }));
        update(projects);
        // The agents' cards name each agent's projects: they are drawn anew too.
        if (projects.projects) touch('agents');
      } catch { /* kept */ }
    }
    await loadElsewhere();
    if (sig([S.models, S.elsewhere]) !== modelsBefore) {
      for (const sel of $$('select[data-models]')) if (sel.id !== 'model-select' && !pickerOpenFor(sel)) renderModelSelect(sel, sel.dataset.prev || sel.value, sel.dataset.blank);
    }
  } catch { /* the next round tries again */ } finally { refreshing = false; }
}

// The foot line's dot: green while the node answers the change watch, red while it does not.
function paintNodeDot(answering) {
  const dot = $('#node-dot');
  dot.className = `dot ${answering ? 'green' : 'red'}`;
  const words = answering ? 'The app on this computer is answering.' : NOT_ANSWERING;
  dot.title = words;
  dot.setAttribute('aria-label', words);
}

// A watch that has no answer within this long counts as the node not answering.
const WATCH_LIMIT = 2500;
let watchBusy = false;

async function watchChanges() {
  if (document.hidden || !S.node || watchBusy) return;
  watchBusy = true;
  const stop = new AbortController();
  const limit = setTimeout(() => stop.abort(), WATCH_LIMIT);
  try {
    const fresh = (await api('/api/changes', { quiet: true, signal: stop.signal })).stamp;
    paintNodeDot(true);
    if (stamp !== null && fresh !== stamp) { stamp = fresh; refreshLists(); emit('changes'); }
    stamp = fresh;
  } catch (e) {
    // No answer at all (a failed connection, or none within the limit) turns the dot red; a refusal
    // is still an answer. The next round tries again.
    paintNodeDot(!(e.name === 'AbortError' || e instanceof TypeError));
  } finally {
    clearTimeout(limit);
    watchBusy = false;
  }
}

export function startWatching() {
  if (watching) return;
  watching = setInterval(watchChanges, viaNode() ? 6000 : 2000);
  document.addEventListener('visibilitychange', () => { if (!document.hidden) watchChanges(); });
}

export async function loadSessions() {
  try {
    const sessions = await api('/api/sessions', { quiet: true });
    const done = hold();
    update({ sessions });
    if (S.session) update({ session: S.sessions.find((c) => c.id === S.session.id) || S.session });
    done();
  } catch (e) { toast(e.message, true); }
  emit('shared-reload');
}

export async function loadProjects() {
  if (!S.agent) { update({ projects: [] }); return; }
  let projects;
  try { projects = await api(`/api/agents/${encodeURIComponent(S.agent.slug)}/projects`, { quiet: true }); } catch { projects = []; }
  update({ projects });
}

