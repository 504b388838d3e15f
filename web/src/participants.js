// Who is in a chat: the chips in the head, taking an agent out, and the window that invites more
// agents or makes the chat a shared one with people.
import { S, update, subscribe, agentBySlug } from './state.js';
import { $, $$ } from './dom.js';
import { esc } from './text.js';
import { api } from './transport.js';
import { toast, avatarEl, infoWindow } from './ui.js';
import { renderSpeaker } from './chatbar.js';
import { verifyPerson } from './people.js';
import { loadShared, openShared } from './shared.js';
import { loadSessions } from './lists.js';

export async function loadParticipants() {
  const chatId = S.session && S.session.id;
  if (!chatId) return;
  let agents = [];
  try { agents = (await api(`/api/sessions/${encodeURIComponent(chatId)}/participants`, { quiet: true })).agents || []; } catch { agents = []; }
  if (!S.session || S.session.id !== chatId) return;
  update({ participants: agents });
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
  add.innerHTML = invited.length ? '<span class="wide-only">Who is here</span><span class="narrow-only">Who</span>' : '<span class="wide-only">Add agents or people</span><span class="narrow-only">Add</span>';
  if (S.agents.length < 2) add.title = 'Make another agent in Settings › Agents first.';
  add.addEventListener('click', inviteDialog);
  box.appendChild(add);
  renderSpeaker();
}

async function takeOut(agent) {
  const chatId = S.session.id;
  try {
    const res = await api(`/api/sessions/${encodeURIComponent(chatId)}/participants`, { method: 'POST', body: JSON.stringify({ agents: S.participants.filter((s) => s !== agent.slug) }) });
    update({ participants: res.agents || [] });
    toast(`${agent.spec.name} has left this chat. Everything ${agent.spec.name} said stays.`);
  } catch (e) { toast(e.message, true); }
}

export async function inviteDialog() {
  const others = S.agents.filter((a) => a.slug !== S.agent.slug && !a.spec.archived);
  const agentsHtml = others.length
    ? `<p>Each agent reads the whole chat, answers as itself, and keeps its own memory. The picker beside Send says who answers next.</p>
       <div class="pick-list">${others.map((a) => `<label class="pick-row"><input type="checkbox" name="agent" value="${esc(a.slug)}"${S.participants.includes(a.slug) ? ' checked' : ''}><span class="pr-main"><span>${esc(a.spec.name)}<span class="pr-sub"> — ${esc(a.spec.role || 'Agent')}</span></span></span></label>`).join('')}</div>`
    : '<p>There is no other agent yet. Make one under Settings › Agents.</p>';
  let peopleHtml = '<p>Sign in to add people.</p>';
  if (S.acct && S.acct.signed_in) {
    let people = [];
    try { people = ((await api('/api/people', { quiet: true })).people || []).filter((p) => p.state === 'accepted'); } catch { people = []; }
    peopleHtml = people.length
      ? `<p>Adding a person makes this a shared chat: only its members can read it, and your agents answer only you.</p>
        <div class="pick-list">${people.map((p) => `<label class="pick-row"><input type="checkbox" name="person" value="${esc(p.account)}"${p.verified ? '' : ' disabled'}><span class="pr-main"><span>${esc(p.name || p.handle)}${p.handle ? ` <span class="pr-sub">@${esc(p.handle)}</span>` : ''}</span></span>${p.verified ? '<span class="verified good">✓ Verified</span>' : `<button type="button" class="btn small" data-verify="${esc(p.account)}">Verify first</button>`}</label>`).join('')}</div>
        <p>What they write reaches your agents when you ask them to answer, so add only people you trust. Your agents' answers wait for you before the others see them.</p>
        <label class="check"><input type="checkbox" name="history"> Let them read what was said before</label>`
      : '<p>No people yet. Invite someone on the Agents page, under People.</p>';
  }
  const html = `<h3 class="pick-head">Agents</h3>${agentsHtml}<h3 class="pick-head">People</h3>${peopleHtml}`;
  const chat = S.session;
  infoWindow('Who is in this chat', html, (body) => {
    for (const b of $$('[data-verify]', body)) b.addEventListener('click', (e) => { e.preventDefault(); verifyPerson(b.dataset.verify, inviteDialog); });
  }, [{
    label: 'Save', primary: true,
    onClick: async (body, btn) => {
      const picked = $$('input[name=agent]:checked', body).map((i) => i.value);
      const people = $$('input[name=person]:checked', body).map((i) => i.value);
      btn.disabled = true;
      try {
        const res = await api(`/api/sessions/${encodeURIComponent(chat.id)}/participants`, { method: 'POST', body: JSON.stringify({ agents: picked }) });
        update({ participants: res.agents || [] });
        if (people.length) {
          const history = !!($('input[name=history]', body) || {}).checked;
          const made = await api('/api/shared/from-session', { method: 'POST', body: JSON.stringify({ session: chat.id, people, history }) });
          $('#dlg-info').close();
          await loadSessions();
          await loadShared();
          const opened = S.sharedChats.find((c) => c.id === made.id);
          if (opened) openShared(opened);
          toast('This chat is now shared. Only its members can read it.');
          return;
        }
        $('#dlg-info').close();
        toast(S.participants.length ? `${S.participants.length + 1} agents are in this chat.` : 'Only this chat\'s own agent is in it now.');
      } catch (e) { toast(e.message, true); btn.disabled = false; }
    },
  }]);
}

export function installPeople() {
  subscribe(['participants', 'shared'], renderPeople);
}
