// The chat and project windows: renaming and moving a chat, handing it to another agent, and
// deleting a project.
import { S, update, touch } from './state.js';
import { $, $$ } from './dom.js';
import { esc, plural, friendly } from './text.js';
import { api } from './transport.js';
import { toast, ask, infoWindow, fillWindow } from './ui.js';
import { setHash } from './address.js';
import { loadSessions, loadProjects, refreshLists } from './lists.js';
import { showHome } from './views.js';
import { openSession } from './navigate.js';

export async function renameChat(chat) {
  const name = await ask({ title: 'Rename chat', label: 'Name', value: chat.title, ok: 'Rename' });
  if (name === null || !String(name).trim()) return;
  const title = String(name).trim();
  try {
    await api(`/api/sessions/${encodeURIComponent(chat.id)}/title`, { method: 'POST', body: JSON.stringify({ title }) });
    // The new name shows the moment it is saved, before the list comes back.
    for (const c of S.sessions) if (c.id === chat.id) c.title = title;
    if (S.session && S.session.id === chat.id) S.session.title = title;
    touch('sessions', 'session');
    await loadSessions();
  } catch (e) {
    toast(e.message, true);
  }
}

export async function moveChat(chat, hand) {
  const agents = S.agents.filter((a) => !a.spec.archived);
  const projects = {};
  await Promise.all(agents.map(async (a) => {
    try { projects[a.slug] = (await api(`/api/agents/${encodeURIComponent(a.slug)}/projects`, { quiet: true })).filter((p) => !p.spec.archived); } catch { projects[a.slug] = []; }
  }));
  const here = (agent, project) => chat.agent === agent && (chat.project || null) === (project || null);
  const row = (agent, project, main, sub) => `<button type="button" class="pick-row" data-agent="${esc(agent)}" data-project="${esc(project || '')}"${here(agent, project) ? ' disabled' : ''}>
      <span class="pr-main"><span>${main}</span>${sub ? `<span class="pr-sub">${esc(sub)}</span>` : ''}</span>${here(agent, project) ? '<span class="here-now">HERE NOW</span>' : ''}</button>`;
  let title; let html;
  if (hand) {
    title = `Hand "${chat.title}" to another agent`;
    html = `<p>The whole conversation goes to the agent you pick, and its next reply comes from that agent with its own instructions. The chat leaves any project, because projects belong to one agent.</p>
      <div class="pick-list">${agents.map((a) => row(a.slug, null, `<strong>${esc(a.spec.name)}</strong>`, a.spec.role)).join('')}</div>`;
  } else {
    title = `Move "${chat.title}" to a project`;
    html = `<p>The whole conversation goes along. A project of another agent moves the chat to that agent too.</p><div class="pick-list">${agents.map((a) => {
      const ps = projects[a.slug] || [];
      return `<div class="pick-head">${esc(a.spec.name)}</div>${row(a.slug, null, 'No project')}${ps.length ? ps.map((p) => row(a.slug, p.slug, esc(p.spec.name))).join('') : '<p>This agent has no projects yet.</p>'}`;
    }).join('')}</div>`;
  }
  infoWindow(title, html, (body) => {
    for (const b of $$('.pick-row', body)) {
      b.addEventListener('click', async () => {
        b.disabled = true;
        const agent = b.dataset.agent;
        const project = b.dataset.project || null;
        try {
          await api(`/api/sessions/${encodeURIComponent(chat.id)}/move`, { method: 'POST', body: JSON.stringify({ agent, project }) });
          await loadSessions();
          $('#dlg-info').close();
          const moved = S.sessions.find((c) => c.id === chat.id);
          if (moved) await openSession(moved);
          const agentName = (S.agents.find((a) => a.slug === agent) || { spec: { name: agent } }).spec.name;
          const changed = agent !== chat.agent;
          if (project) {
            const pName = (projects[agent].find((p) => p.slug === project) || { spec: { name: project } }).spec.name;
            toast(`The chat is now in ${pName}${changed ? `, with ${agentName}` : ''}.`);
          } else if (changed) toast(`The chat now belongs to ${agentName}.`);
          else toast('The chat is out of the project.');
        } catch (e) {
          b.disabled = false;
          toast(e.message, true);
        }
      });
    }
  });
}

export function deleteProjectDlg(project) {
  const agentName = S.agent.spec.name;
  const chats = S.sessions.filter((c) => c.agent === S.agent.slug && c.project === project.slug);
  const keep = Object.fromEntries(chats.map((c) => [c.id, false]));
  const dlg = $('#dlg-delete');
  fillWindow(dlg, `<form method="dialog" class="dlg-form"><h2 class="dlg-title"></h2><div class="dlg-body">
    ${chats.length ? `<div style="display:flex;gap:8px"><button type="button" class="btn small" data-all="keep">Keep every chat</button><button type="button" class="btn small" data-all="delete">Delete every chat</button></div>
      <div class="pick-head">Its chats</div>${chats.map((c) => `<div class="del-row"><span>${esc(c.title)}</span><select data-id="${esc(c.id)}"><option value="delete">Delete</option><option value="keep">Keep in ${esc(agentName)}'s other chats</option></select></div>`).join('')}`
    : '<p>It has no chats.</p>'}
    <p class="del-summary"></p><p>Deleted things stay in Settings › Recently deleted for 30 days on every device, then go for good.</p></div>
    <div class="dlg-actions"><button type="button" class="btn" value="cancel" data-r="cancel">Cancel</button><button type="button" class="btn danger" data-r="go">Delete project</button></div></form>`);
  $('.dlg-title', dlg).textContent = `Delete the project ${project.spec.name}`;
  const summary = () => {
    const gone = Object.values(keep).filter((k) => !k).length;
    const stay = Object.values(keep).filter((k) => k).length;
    $('.del-summary', dlg).textContent = `The project ${project.spec.name} will be deleted${gone ? ` and ${plural(gone, 'chat')}` : ''}${stay ? `; ${plural(stay, 'chat')} stay with ${agentName}` : ''}.`;
  };
  for (const sel of $$('select[data-id]', dlg)) sel.addEventListener('change', () => { keep[sel.dataset.id] = sel.value === 'keep'; summary(); });
  for (const b of $$('[data-all]', dlg)) b.addEventListener('click', () => {
    for (const sel of $$('select[data-id]', dlg)) { sel.value = b.dataset.all; keep[sel.dataset.id] = b.dataset.all === 'keep'; }
    summary();
  });
  summary();
  $('[data-r=cancel]', dlg).addEventListener('click', () => dlg.close());
  $('[data-r=go]', dlg).addEventListener('click', async (e) => {
    const btn = e.currentTarget;
    btn.disabled = true;
    try {
      const r = await api(`/api/agents/${encodeURIComponent(S.agent.slug)}/projects/${encodeURIComponent(project.slug)}/delete`, { method: 'POST', body: JSON.stringify({ keep }) });
      if (S.project && S.project.slug === project.slug) update({ project: null });
      if (S.session && S.session.project === project.slug && !keep[S.session.id]) { update({ session: null }); setHash(`#/a/${S.agent.slug}`); showHome(true); }
      await loadProjects();
      await loadSessions();
      dlg.close();
      toast(`${r.summary || ''} Recently deleted brings it back for 30 days.`);
    } catch (err) {
      btn.disabled = false;
      toast(err.message, true);
    }
  });
  dlg.showModal();
  $('[data-r=cancel]', dlg).focus();
}

// "Save this chat as a skill": the chat's model writes the skill while the window waits; it closes
// once the skill is saved and stays open with the reason when it is not.
export function skillWindow(chat) {
  const dlg = $('#dlg-skill');
  const form = $('#form-skill');
  const state = $('.skill-state', form);
  const controls = $$('input, textarea, button[type=submit]', form);
  form.reset();
  state.textContent = '';
  state.classList.remove('err');
  for (const c of controls) c.disabled = false;
  const agent = S.agents.find((a) => a.slug === chat.agent);
  $('.skill-agent', form).textContent = agent ? `${agent.spec.name} only` : 'This agent only';
  $('[data-r=cancel]', form).onclick = () => dlg.close();
  form.onsubmit = async (e) => {
    e.preventDefault();
    const name = form.elements.name.value.trim();
    if (!name) { form.elements.name.focus(); return; }
    const shared = form.elements.scope.value === 'shared';
    const notes = form.elements.notes.value.trim();
    for (const c of controls) c.disabled = true;
    state.classList.remove('err');
    state.textContent = 'Turning this chat into a skill…';
    form.setAttribute('aria-busy', 'true');
    try {
      const r = await api(`/api/sessions/${encodeURIComponent(chat.id)}/skill`, { method: 'POST', body: JSON.stringify({ name, shared, notes: notes || null }), loud: true });
      await refreshLists();
      dlg.close();
      toast(shared ? `The skill ${r.name} is saved for every agent.` : `The skill ${r.name} is saved for this agent.`);
    } catch (err) {
      state.classList.add('err');
      state.textContent = friendly(err.message);
      for (const c of controls) c.disabled = false;
    } finally {
      form.removeAttribute('aria-busy');
    }
  };
  dlg.showModal();
  setTimeout(() => form.elements.name.focus(), 30);
}
