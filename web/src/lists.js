// How the page comes up and keeps the node's lists current: the agents, models, chats and
// projects, and the foot line naming the computer. It changes the state only; the screens that
// show the lists redraw from its change events.
import { S, update, touch, hold, APP, agentBySlug, lsSet } from './state.js';
import { $, $$ } from './dom.js';
import { api, viaNode, viaName } from './transport.js';
import { toast, notice } from './ui.js';
import { NOT_ANSWERING, friendly } from './text.js';
import { renderSwitchList, renderViaBar } from './computers.js';
import { renderUpdate, noteNodeVersion, servingVersionWanted } from './updates.js';
import { emit } from './events.js';
import { renderModelSelect, loadElsewhere, pickerOpenFor } from './modelmenu.js';

let stamp = null;
let watching = null;

const sig = (v) => JSON.stringify(v);

// ---- the chats, in pages ------------------------------------------------------------------------------

// How many chats a page holds, and the most one request reads again when the list is refreshed.
export const CHAT_PAGE = 100;
const MOST_AGAIN = 1000;
// Read again besides those the page had: the chats that may have come since, so that a list read to
// its end stays whole.
const COMING = 25;

// A page of chats, of `agent` or of all, from the newest or after `before`: { rows, next }. A node
// that answers the whole list at once (an earlier version) gives every chat and no next page.
async function chatPage(agent, limit, before = null, opts = {}) {
  const q = new URLSearchParams({ limit: String(limit) });
  if (agent) q.set('agent', agent);
  if (before) q.set('before', before);
  const answer = await api(`/api/sessions?${q}`, { quiet: true, ...opts });
  if (Array.isArray(answer)) return { rows: agent ? answer.filter((c) => c.agent === agent) : answer, next: null };
  return { rows: answer.chats, next: answer.next };
}

// The chats the page shows, read again from the newest: as many as it had read and those come since
// (at least a page). Beyond what one request reads again, the chats read earlier stay behind.
async function chatsAgain(agent) {
  const same = S.sessionsOf === agent;
  const had = same ? S.sessions.length : 0;
  const page = await chatPage(agent, Math.min(Math.max(had + COMING, CHAT_PAGE), MOST_AGAIN));
  if (!same || had <= MOST_AGAIN || !page.next) return { sessions: page.rows, sessionsNext: page.next, sessionsOf: agent };
  // The earlier chats after the last one read again stay, those read again leave their old place.
  const fresh = new Set(page.rows.map((c) => c.id));
  const last = S.sessions.findIndex((c) => c.id === page.rows.at(-1).id);
  const rest = S.sessions.slice(last >= 0 ? last + 1 : MOST_AGAIN).filter((c) => !fresh.has(c.id));
  return { sessions: [...page.rows, ...rest], sessionsNext: S.sessionsNext, sessionsOf: agent };
}

const listAgent = () => (S.agent ? S.agent.slug : null);

let moreBusy = false;
// The next page of the chats shown, when there is one and none is being read.
export async function moreSessions() {
  if (moreBusy || !S.sessionsNext) return;
  moreBusy = true;
  const agent = S.sessionsOf;
  const before = S.sessionsNext;
  try {
    const page = await chatPage(agent, CHAT_PAGE, before);
    // Another agent's list, or a list read again meanwhile, takes no page read for the one before.
    if (S.sessionsOf !== agent || S.sessionsNext !== before) return;
    const known = new Set(S.sessions.map((c) => c.id));
    // Free before the list draws the page: a view still near the end asks for the next at once.
    moreBusy = false;
    update({ sessions: [...S.sessions, ...page.rows.filter((c) => !known.has(c.id))], sessionsNext: page.next });
  } catch { /* the next scroll tries again */ } finally { moreBusy = false; }
}
// The member as a patch when its new value reads differently, else nothing: a refresh that finds
// the same list changes nothing and redraws nothing.
const news = (key, value) => (sig(value) !== sig(S[key]) ? { [key]: value } : {});

// ---- loading ------------------------------------------------------------------------------------

export async function loadAll() {
  // The lists are asked for at once with the node; they are taken only once the node answered.
  const lists = Promise.all([
    api('/api/agents', { quiet: true }), api('/api/models', { quiet: true }), chatPage(null, CHAT_PAGE),
  ]);
  lists.catch(() => {});
  api('/api/speech/config', { quiet: true })
    .then((sp) => { const c = (sp && sp.config) || {}; update({ speechOwn: !!(c.tts_kind || c.tts_url) }); })
    .catch(() => { update({ speechOwn: false }); });
  let node;
  // The node read is that of the computer opened through this one while there is one.
  const through = viaNode();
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
  noteNodeVersion(node && node.version, through);
  renderSwitchList();
  renderViaBar();
  for (const el of $$('.about-version')) el.textContent = S.node.version ? `v${S.node.version}` : '';
  document.title = APP.name;
  api('/api/folders', { quiet: true }).then((f) => { if (f && f.home) update({ homeDir: f.home }); }).catch(() => {});
  const via = viaNode() || null;
  const loading = hold();
  if (S.loadedVia !== via) update({ agents: [], sessions: [], sessionsOf: null, sessionsNext: null, projects: [], models: [] });
  update({ loadingAgents: !S.agents.length });
  loading();
  let answer = null;
  let failure = null;
  try { answer = await lists; } catch (e) { failure = e; }
  const loaded = hold();
  if (failure) update({ loadError: failure.message });
  else {
    update({ agents: answer[0], models: answer[1], loadError: '', loadedVia: via });
    // The open agent's chats are read again as its own list.
    if (!S.agent) update({ sessions: answer[2].rows, sessionsNext: answer[2].next, sessionsOf: null });
    else readSessions().catch(() => {});
  }
  update({ loadingAgents: false });
  loaded();
  if (failure) throw failure;
  if (S.agent) update({ agent: agentBySlug(S.agent.slug) || null });
  loadElsewhere();
  renderUpdate();
  api('/api/changes', { quiet: true }).then((r) => { stamp = r.stamp; }).catch(() => {}).finally(startWatching);
}

// One read of the lists at a time. A change that comes while one runs is read by one more round
// once it ends (its answers may have been asked before that change was made); whoever waits on
// the lists waits for that round too.
let refreshing = null;
let refreshAgain = false;
export function refreshLists() {
  if (refreshing) { refreshAgain = true; return refreshing; }
  refreshing = (async () => {
    try {
      do { refreshAgain = false; await refreshOnce(); } while (refreshAgain);
    } finally { refreshing = null; }
  })();
  return refreshing;
}

async function refreshOnce() {
  try {
    const agent = listAgent();
    // The node that serves this page is asked for its version with the lists: started again, it may
    // be another version than the one this page came from. Without an answer the lists still go on.
    const own = servingVersionWanted() ? api('/api/node', { quiet: true }).catch(() => null) : null;
    const [agents, models, chats, node] = await Promise.all([
      api('/api/agents', { quiet: true }), api('/api/models', { quiet: true }), chatsAgain(agent), own,
    ]);
    if (node) noteNodeVersion(node.version, '');
    const modelsBefore = sig([S.models, S.elsewhere]);
    const done = hold();
    update({ ...news('agents', agents), ...news('models', models) });
    if (listAgent() === agent) update({ ...news('sessions', chats.sessions), sessionsNext: chats.sessionsNext, sessionsOf: agent });
    if (S.agent) update({ agent: agentBySlug(S.agent.slug) || S.agent });
    if (S.session) update({ session: S.sessions.find((c) => c.id === S.session.id) || S.session });
    done();
    if (S.agent) {
      try {
        const read = await readProjects();
        if (read) {
          const projects = news('projects', read);
          update(projects);
          // The agents' cards name each agent's projects: they are drawn anew too.
          if (projects.projects) touch('agents');
        }
      } catch { /* kept */ }
    }
    await loadElsewhere();
    if (sig([S.models, S.elsewhere]) !== modelsBefore) {
      for (const sel of $$('select[data-models]')) if (sel.id !== 'model-select' && !pickerOpenFor(sel)) renderModelSelect(sel, sel.dataset.prev || sel.value, sel.dataset.blank);
    }
  } catch { /* the next round tries again */ }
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
// Whether the last watch found nothing listening (the connection failed). The node may have been
// started again meanwhile (an update, say), and its stamp starts anew at every start, so the stamp it
// answers then may equal the one this page last saw although everything may have changed: the lists
// are read again then too. A watch merely slow to answer (a busy computer) does not count.
let unanswered = false;

async function watchChanges() {
  if (document.hidden || !S.node || watchBusy) return;
  watchBusy = true;
  const stop = new AbortController();
  const limit = setTimeout(() => stop.abort(), WATCH_LIMIT);
  try {
    const fresh = (await api('/api/changes', { quiet: true, signal: stop.signal })).stamp;
    paintNodeDot(true);
    const back = unanswered;
    unanswered = false;
    if (stamp !== null && (fresh !== stamp || back)) { stamp = fresh; refreshLists(); emit('changes'); }
    stamp = fresh;
  } catch (e) {
    // No answer at all (a failed connection, or none within the limit) turns the dot red; a refusal
    // is still an answer. The next round tries again.
    if (e instanceof TypeError) unanswered = true;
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

// The chats of the open agent (of every agent while none is open), read again from the newest.
async function readSessions() {
  const agent = listAgent();
  const chats = await chatsAgain(agent);
  if (listAgent() !== agent) return;
  const done = hold();
  update(chats);
  if (S.session) update({ session: S.sessions.find((c) => c.id === S.session.id) || S.session });
  done();
}

export async function loadSessions() {
  try { await readSessions(); } catch (e) { toast(e.message, true); }
  emit('shared-reload');
}

// The open agent's own list, when the chats the page holds are another's (or every agent's).
export function sessionsOfAgent() {
  if (S.agent && S.sessionsOf !== S.agent.slug) readSessions().catch(() => {});
}

// The chat of this id: among those read, else read with its agent's whole list (a chat further down
// than the pages read so far, as an address or a call names it); null when there is none.
export async function findSession(id) {
  const known = S.sessions.find((c) => c.id === id);
  if (known) return known;
  try {
    const row = await api(`/api/sessions/${encodeURIComponent(id)}`, { quiet: true });
    const all = await api(`/api/sessions?agent=${encodeURIComponent(row.agent)}`, { quiet: true });
    return all.find((c) => c.id === id) || null;
  } catch { return null; }
}

// The open agent's projects, or null when the answer is no longer wanted: a later read was asked
// meanwhile (its answer is the newer one, whichever arrives first) or another agent was opened.
let projectReads = 0;
async function readProjects() {
  const mine = ++projectReads;
  const slug = S.agent.slug;
  let projects;
  let failure = null;
  try { projects = await api(`/api/agents/${encodeURIComponent(slug)}/projects`, { quiet: true }); } catch (e) { failure = e; }
  if (mine !== projectReads || !S.agent || S.agent.slug !== slug) return null;
  if (failure) throw failure;
  return projects;
}

export async function loadProjects() {
  if (!S.agent) { projectReads++; update({ projects: [] }); return; }
  let projects;
  try { projects = await readProjects(); } catch { projects = []; }
  if (projects) update({ projects });
}

