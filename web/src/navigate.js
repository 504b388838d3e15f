// Which screen an address opens, and opening an agent, a project or a chat; a new chat is made on
// the node when its first message goes.
import { S, update, hold, lsSet, agentBySlug } from './state.js';
import { $ } from './dom.js';
import { friendly } from './text.js';
import { api } from './transport.js';
import { setHash, ownHashArrived } from './address.js';
import { loadInterview, loadFilesOnChip, updateContext } from './chatbar.js';
import { loadParticipants } from './participants.js';
import { loadProjects, loadSessions, findSession } from './lists.js';
import { renderMessages, followLive, stopLive } from './messages.js';
import { showHome, showChat, openMobile, newChat } from './views.js';
import { loadShared, openShared } from './shared.js';
import { emit } from './events.js';
import { chatPlace, newChatPlace, draftMoves } from './drafts.js';

export async function selectAgent(agent, fromRoute = false) {
  const done = hold();
  update({ shared: null, agent, project: null, session: null, participants: [] });
  lsSet('cvn.agent', agent.slug);
  if (!fromRoute) setHash(`#/a/${agent.slug}`);
  update({ projects: [] });
  done();
  newChat();
  openMobile(false);
  await loadProjects();
}

export function selectProject(project, fromRoute = false) {
  update({ project, session: null });
  if (!fromRoute && S.agent) setHash(project ? `#/a/${S.agent.slug}/p/${project.slug}` : `#/a/${S.agent.slug}`);
  newChat();
}

export async function openSession(chat, fromRoute = false) {
  // A chat that became shared opens as that shared chat.
  if (chat.shared) {
    if (!S.sharedChats.length) await loadShared();
    const shared = S.sharedChats.find((c) => c.id === chat.shared);
    if (shared) { openShared(shared, fromRoute); return; }
  }
  // The lists redraw once the chat's agent and project are in place.
  const done = hold();
  try {
    update({ shared: null });
    stopLive();
    if (!fromRoute) setHash(`#/c/${chat.id}`);
    update({ session: chat, participants: [] });
    if (!S.agent || S.agent.slug !== chat.agent) {
      update({ agent: agentBySlug(chat.agent) || S.agent });
      lsSet('cvn.agent', chat.agent);
      await loadProjects();
    }
    if (chat.project) update({ project: S.projects.find((p) => p.slug === chat.project) || S.project });
    $('#messages').innerHTML = '';
  } finally { done(); }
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

// The open chat, made on the node first when there is none yet.
export async function ensureSession() {
  if (S.session) return S.session;
  if (!S.agent) throw new Error('Choose an agent first');
  const body = { agent: S.agent.slug, project: S.project ? S.project.slug : null };
  const key = $('#model-select').value;
  if (key) body.model = key;
  const chat = await api('/api/sessions', { method: 'POST', body: JSON.stringify(body) });
  draftMoves(newChatPlace(body.agent, body.project), chatPlace(chat.id));
  update({ session: chat, pendingModel: null });
  await loadSessions();
  update({ session: S.sessions.find((c) => c.id === chat.id) || chat });
  update({ participants: [] });
  setHash(`#/c/${chat.id}`);
  return S.session;
}

export function route() {
  const h = window.location.hash;
  if (['#terms', '#privacy', '#contact'].includes(h)) { emit('open-page', h.slice(1)); return; }
  if (!h || h === '#' || h === '#/') { update({ session: null, project: null }); showHome(true); return; }
  let m;
  if ((m = h.match(/^#\/s\/(.+)$/))) {
    const id = decodeURIComponent(m[1]);
    const open = () => { const c = S.sharedChats.find((x) => x.id === id); if (c) openShared(c, true); };
    if (S.sharedChats.length) open(); else loadShared().then(open);
    return;
  }
  if ((m = h.match(/^#\/c\/(.+)$/))) {
    findSession(decodeURIComponent(m[1])).then((chat) => { if (chat) openSession(chat, true); });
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
    if (!S.agent || S.agent.slug !== agent.slug || S.session) { selectAgent(agent, true).then(after); return; }
    // The agent is open already (the agents page may show over it, as after Home and Back): its
    // chat view shows, narrowed to the address's project or to none.
    if (m[2]) after();
    else if (S.project) selectProject(null, true);
    else if (S.view !== 'chat') newChat();
  }
}

export function installRoutes() {
  window.addEventListener('hashchange', () => {
    if (ownHashArrived()) return;
    route();
  });
  // The "Try again" of a chat whose messages have not arrived here reads it again.
  $('#messages').addEventListener('click', (e) => {
    if (e.target instanceof Element && e.target.closest('.empty-chat [data-r=reread]')) openSession(S.session);
  });
}
