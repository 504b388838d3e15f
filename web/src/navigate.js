// Which screen an address opens, and opening an agent, a project or a chat.
import { S, lsSet, agentBySlug } from './state.js';
import { $ } from './dom.js';
import { friendly } from './text.js';
import { api } from './transport.js';
import { setHash, ownHashArrived } from './address.js';
import { loadInterview, loadFilesOnChip, updateContext } from './chatbar.js';
import { loadParticipants } from './people.js';
import { loadProjects } from './lists.js';
import { renderMessages, followLive, stopLive } from './messages.js';
import {
  renderSwitcher, renderProjects, renderSessions, renderHead, showHome, showChat, openMobile, newChat,
} from './chat.js';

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
    if (ownHashArrived()) return;
    route();
  });
}
