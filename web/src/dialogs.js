// The chat and agent windows and pages: renaming and moving a chat, handing it to another agent,
// deleting a project or an agent, editing a skill, Recently deleted, and the VR office before it is
// open to the account.
import { S, update, touch } from './state.js';
import { $, $$ } from './dom.js';
import { esc, plural, friendly } from './text.js';
import { api } from './transport.js';
import { toast, ask, infoWindow, fillWindow, focusSoon, confirmDlg, goLink } from './ui.js';
import { emit } from './events.js';
import { deleteAgentSummary, trashTree, trashLine, kindWord } from './dialog_words.js';
import { setHash } from './address.js';
import { loadSessions, loadProjects, refreshLists, findSession } from './lists.js';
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
          // Moved to another agent, it is no longer among this agent's chats.
          const moved = await findSession(chat.id);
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

export async function deleteProjectDlg(project) {
  const agentName = S.agent.spec.name;
  // Every chat of the project, also those further down the list than the page has read.
  let all;
  try { all = await api(`/api/sessions?agent=${encodeURIComponent(S.agent.slug)}`, { quiet: true }); } catch (e) { toast(e.message, true); return; }
  const chats = all.filter((c) => c.agent === S.agent.slug && c.project === project.slug);
  const keep = Object.fromEntries(chats.map((c) => [c.id, false]));
  const dlg = $('#dlg-delete');
  fillWindow(dlg, `<form method="dialog" class="dlg-form"><h2 class="dlg-title"></h2><div class="dlg-body">
    ${chats.length ? `<div style="display:flex;gap:8px"><button type="button" class="btn small" data-all="keep">Keep every chat</button><button type="button" class="btn small" data-all="delete">Delete every chat</button></div>
      <div class="pick-head">Its chats</div>${chats.map((c) => `<div class="del-row"><span>${esc(c.title)}</span><select data-id="${esc(c.id)}" aria-label="What happens to ${esc(c.title)}"><option value="delete">Delete</option><option value="keep">Keep in ${esc(agentName)}'s other chats</option></select></div>`).join('')}`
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
  focusSoon(form.elements.name);
}

// ---- skills ---------------------------------------------------------------------------------------

const mayUseEverything = (a) => (a.spec.tools || []).some((t) => t === '*' || t === 'skill:*');

// The skill editor, for a skill by name or a new one ('').
export async function editSkill(name = '') {
  let skill = { name: '', description: '', body: '' };
  let users = [];
  if (name) {
    try { skill = await api(`/api/skills/${encodeURIComponent(name)}`); } catch (e) { toast(e.message, true); return; }
    try {
      const list = await api('/api/skills', { quiet: true });
      const entry = (Array.isArray(list) ? list : (list.skills || [])).find((x) => x.name === name);
      users = (entry && entry.agents) || [];
    } catch { users = []; }
  }
  const dlg = $('#dlg-skill-edit');
  fillWindow(dlg, `<form method="dialog" class="dlg-form" novalidate>
    <h2 class="dlg-title"></h2><div class="dlg-body">
      <label class="field"><span>Name</span><input name="name" type="text" required maxlength="80" autocomplete="off"></label>
      <label class="field"><span>What it is for, in one line <span class="tip" data-tip="Agents read this to decide when to use the skill: say when it applies.">?</span></span><input name="description" type="text" required maxlength="240" autocomplete="off"></label>
      <label class="field"><span>The steps to follow</span><textarea name="body" class="field-box" rows="8" required></textarea></label>
      <fieldset class="field"><legend>Agents that may use it</legend><div class="skill-agents"></div></fieldset>
    </div>
    <div class="dlg-actions"><button type="button" class="btn danger" data-r="delete"${name ? '' : ' hidden'}>Delete</button><span class="grow"></span><button type="button" class="btn" value="cancel" data-r="cancel">Cancel</button><button type="submit" class="btn primary">Save</button></div></form>`);
  const form = $('form', dlg);
  $('.dlg-title', form).textContent = name ? `Edit: ${name}` : 'New skill';
  form.elements.name.value = skill.name || '';
  form.elements.description.value = skill.description || '';
  form.elements.body.value = skill.body || '';
  const box = $('.skill-agents', form);
  box.innerHTML = S.agents.length ? S.agents.map((a) => {
    const all = mayUseEverything(a);
    const ticked = all || !name || users.includes(a.slug);
    return `<label class="check"${all ? ' title="This agent may use everything, so it has every skill."' : ''}><input type="checkbox" name="agent" value="${esc(a.slug)}"${ticked ? ' checked' : ''}${all ? ' disabled' : ''}> ${esc(a.spec.name)}${all ? ' (may use everything)' : ''}</label>`;
  }).join('') : '<p>No agents yet.</p>';
  $('[data-r=cancel]', form).addEventListener('click', () => dlg.close());
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    if (!form.reportValidity()) return;
    const agents = $$('input[name=agent]:checked:not(:disabled)', form).map((i) => i.value);
    try {
      await api('/api/skills', { method: 'POST', body: JSON.stringify({ original: name || null, name: form.elements.name.value.trim(), description: form.elements.description.value.trim(), body: form.elements.body.value, agents }) });
      await refreshLists();
      dlg.close();
      toast(name ? 'The skill is saved.' : 'The skill is made.');
      emit('settings-redraw', 'skills');
    } catch (err) { toast(err.message, true); }
  });
  $('[data-r=delete]', form).addEventListener('click', async () => {
    const ok = await confirmDlg(`Delete the skill "${name}"? Recently deleted brings it back for 30 days.`, 'Delete');
    if (!ok) return;
    try {
      const r = await api(`/api/skills/${encodeURIComponent(name)}`, { method: 'DELETE' });
      dlg.close();
      toast(`${(r && r.summary) || ''} Recently deleted brings it back for 30 days.`);
      emit('settings-redraw', 'skills');
    } catch (err) { toast(err.message, true); }
  });
  dlg.showModal();
}

// ---- deleting an agent ----------------------------------------------------------------------------

export async function deleteAgentDlg(agent) {
  let plan;
  try { plan = await api(`/api/agents/${encodeURIComponent(agent.slug)}/delete-plan`); } catch (e) { toast(e.message, true); return; }
  const name = (plan.agent && plan.agent.name) || agent.spec.name;
  const others = plan.others || [];
  const projects = plan.projects || [];
  const chats = plan.chats || [];
  const names = (slug) => (others.find((o) => o.slug === slug) || { name: slug }).name;
  const choice = (kind, id, label) => `<select data-${kind}="${esc(id)}" aria-label="What happens to ${esc(label)}"><option value="delete">Delete</option>${others.map((o) => `<option value="${esc(o.slug)}">Move to ${esc(o.name)}</option>`).join('')}</select>`;
  const dlg = $('#dlg-delete');
  fillWindow(dlg, `<form method="dialog" class="dlg-form"><h2 class="dlg-title"></h2><div class="dlg-body">
    ${others.length && (projects.length || chats.length) ? `<div class="del-row del-quick"><span>Move everything to</span><select data-quick aria-label="The agent that takes everything">${others.map((o) => `<option value="${esc(o.slug)}">${esc(o.name)}</option>`).join('')}</select><button type="button" class="btn small" data-r="move-all">Move everything</button><button type="button" class="btn small" data-r="delete-all">Delete everything</button></div>` : ''}
    ${projects.length ? `<div class="pick-head">Projects</div>${projects.map((p) => `<div class="del-row"><span>${esc(p.name)}${p.chats ? ` · ${esc(plural(p.chats, 'chat'))}` : ''}</span>${choice('project', p.slug, p.name)}</div>`).join('')}` : ''}
    ${chats.length ? `<div class="pick-head">Chats outside projects</div>${chats.map((c) => `<div class="del-row"><span>${esc(c.title)}</span>${choice('chat', c.id, c.title)}</div>`).join('')}` : ''}
    ${!projects.length && !chats.length ? '<p>It has no projects or chats.</p>' : ''}
    ${plan.has_memory && others.length ? `<div class="pick-head">Its memory</div><div class="del-row"><span>Memory</span><select data-memory aria-label="Its memory"><option value="">Delete with it</option>${others.map((o) => `<option value="${esc(o.slug)}">Give to ${esc(o.name)}</option>`).join('')}</select></div>` : ''}
    <p class="del-summary" role="status"></p><p>Deleted things stay in Settings › Recently deleted for 30 days on every device, then go for good.</p></div>
    <div class="dlg-actions"><button type="button" class="btn" value="cancel" data-r="cancel">Cancel</button><button type="button" class="btn danger" data-r="go"></button></div></form>`);
  $('.dlg-title', dlg).textContent = `Delete ${name}`;
  $('[data-r=go]', dlg).textContent = `Delete ${name}`;
  const read = () => ({
    projects: projects.map((p) => ({ to: $(`select[data-project="${CSS.escape(p.slug)}"]`, dlg).value, chats: p.chats })),
    chats: chats.map((c) => ({ to: $(`select[data-chat="${CSS.escape(c.id)}"]`, dlg).value })),
    memoryTo: $('select[data-memory]', dlg) ? $('select[data-memory]', dlg).value || null : null,
  });
  const summary = () => { $('.del-summary', dlg).textContent = deleteAgentSummary(name, read(), names); };
  dlg.addEventListener('change', summary);
  const setAll = (value) => { for (const sel of $$('select[data-project], select[data-chat]', dlg)) sel.value = value; summary(); };
  const moveAll = $('[data-r=move-all]', dlg);
  if (moveAll) moveAll.addEventListener('click', () => setAll($('select[data-quick]', dlg).value));
  const deleteAll = $('[data-r=delete-all]', dlg);
  if (deleteAll) deleteAll.addEventListener('click', () => setAll('delete'));
  summary();
  $('[data-r=cancel]', dlg).addEventListener('click', () => dlg.close());
  $('[data-r=go]', dlg).addEventListener('click', async (e) => {
    const btn = e.currentTarget;
    btn.disabled = true;
    const choices = read();
    const body = {
      projects: Object.fromEntries(projects.map((p, i) => [p.slug, choices.projects[i].to])),
      chats: Object.fromEntries(chats.map((c, i) => [c.id, choices.chats[i].to])),
      memory_to: choices.memoryTo,
    };
    try {
      const r = await api(`/api/agents/${encodeURIComponent(agent.slug)}/delete`, { method: 'POST', body: JSON.stringify(body) });
      dlg.close();
      $('#dlg-agent').close();
      if (S.agent && S.agent.slug === agent.slug) update({ agent: null, project: null, session: null });
      await refreshLists();
      setHash('#/');
      showHome(true);
      toast(`${(r && r.summary) || ''} Recently deleted brings it back for 30 days.`);
    } catch (err) {
      btn.disabled = false;
      toast(err.message, true);
    }
  });
  dlg.showModal();
  $('[data-r=cancel]', dlg).focus();
}

// ---- Recently deleted -----------------------------------------------------------------------------

export async function renderTrashPage(body) {
  const items = await api('/api/trash');
  const list = Array.isArray(items) ? items : (items.items || []);
  const started = performance.now();
  body.replaceChildren();
  const intro = document.createElement('p');
  intro.textContent = 'Agents, projects and chats you deleted, on every device, for 30 days. Restore puts them back where they were.';
  body.append(intro);
  if (!list.length) {
    const p = document.createElement('p');
    p.className = 'set-note';
    p.textContent = 'Nothing deleted in the last 30 days.';
    body.append(p);
    return;
  }
  // One piece of markup and one listener for the whole list, however long it is.
  const now = Date.now();
  const tree = trashTree(list);
  const row = (item, under, nested, at) => `<div class="trash-row${nested ? ' nested' : ''}"${nested ? '' : ` data-at="${at}"`}><div class="trash-head"><span class="badge">${esc(kindWord(item.kind))}</span><span class="trash-name" title="${esc(item.name)}">${esc(item.name)}</span><span class="grow"></span>${nested ? '' : '<button type="button" class="btn small" data-r="restore">Restore</button><button type="button" class="btn small danger" data-r="purge">Delete for good</button>'}</div><div class="trash-line">${esc(trashLine(item, now, under.length))}</div></div>`;
  const box = document.createElement('div');
  box.className = 'trash-list';
  box.innerHTML = tree.map(({ item, under }, at) => row(item, under, false, at) + under.map((u) => row(u, [], true)).join('')).join('');
  box.addEventListener('click', async (e) => {
    const b = e.target instanceof Element ? e.target.closest('[data-r]') : null;
    const at = b && b.closest('[data-at]');
    if (!at) return;
    const { item, under } = tree[Number(at.dataset.at)];
    if (b.dataset.r === 'restore') {
      b.disabled = true;
      try {
        let message = '';
        for (const it of [item, ...under]) {
          const r = await api(`/api/trash/${encodeURIComponent(it.id)}/restore`, { method: 'POST' });
          if (!message && r && r.message) message = r.message;
        }
        await refreshLists();
        await renderTrashPage(body);
        toast(message || 'It is back where it was.');
      } catch (err) { b.disabled = false; toast(err.message, true); }
      return;
    }
    const ok = await confirmDlg(`Delete "${item.name}"${under.length ? ` and the ${plural(under.length, 'item')} under it` : ''} for good, on every device? It cannot be brought back.`, 'Delete for good');
    if (!ok) return;
    try {
      for (const it of [item, ...under]) await api(`/api/trash/${encodeURIComponent(it.id)}/purge`, { method: 'POST' });
      await renderTrashPage(body);
    } catch (err) { toast(err.message, true); }
  });
  body.append(box);
  performance.mark('cvn-trash-drawn', { detail: { items: list.length, ms: performance.now() - started } });
}

// ---- the VR office, coming soon -------------------------------------------------------------------

const OFFICE_PICTURES = [
  ['conference.webp', 'A conference room with the whole team at the table'],
  ['studio.webp', 'An open studio with a desk for every agent'],
  ['retro.webp', 'A retro office, if that is your style'],
  ['alaska.webp', 'Your own brand on the walls and your own view out the window'],
];

export function renderOfficeSoon(body, access = {}) {
  body.replaceChildren();
  const wrap = document.createElement('div');
  wrap.className = 'office-soon';
  wrap.innerHTML = `<figure class="office-big"><img alt=""><span class="badge soon">COMING SOON</span><figcaption></figcaption></figure>
    <div class="office-thumbs">${OFFICE_PICTURES.map(([file, words], i) => `<button type="button" class="office-thumb${i ? '' : ' current'}" data-i="${i}" aria-label="${esc(words)}"><img src="/brand/vr-office/${file}" alt=""></button>`).join('')}</div>
    <h3>Your own office, 100% custom, where you and your agents actually work together</h3>
    <p>Put on a headset and walk into an office built exactly the way you want it. Your agents are there at their desks, and you work with them the way you would with a real team:</p>
    <ul><li>Talk with your agents face to face, out loud.</li><li>Put videos, documents and your desktop up on big screens.</li><li>Hand over documents and assignments, and get the finished work back in your hand.</li><li>Plan on whiteboards and hold briefings with the whole team.</li><li>Choose the rooms, the furniture, the style and the view. Start from a theme and make it yours.</li></ul>
    <p><strong>A whole new world for virtual assistants. Literally.</strong></p><div class="office-list"></div>`;
  const show = (i) => {
    const [file, words] = OFFICE_PICTURES[i];
    $('.office-big img', wrap).src = `/brand/vr-office/${file}`;
    $('.office-big img', wrap).alt = words;
    $('figcaption', wrap).textContent = words;
    for (const t of $$('.office-thumb', wrap)) t.classList.toggle('current', Number(t.dataset.i) === i);
  };
  for (const t of $$('.office-thumb', wrap)) t.addEventListener('click', () => show(Number(t.dataset.i)));
  show(0);
  const list = $('.office-list', wrap);
  if (!access.signed_in) {
    list.innerHTML = `<p>Sign in (${goLink('account')}) to be told when it is ready.</p>`;
  } else if (access.notified) {
    list.innerHTML = '<p><span class="badge local">ON THE LIST</span> We will email you when the VR Office is ready.</p><button type="button" class="btn small" data-r="leave">Leave the list</button>';
    $('[data-r=leave]', list).addEventListener('click', async () => {
      try { await api('/api/office/notify', { method: 'POST', body: JSON.stringify({ leave: true }) }); renderOfficeSoon(body, { ...access, notified: false }); } catch (e) { toast(e.message, true); }
    });
  } else {
    list.innerHTML = '<button type="button" class="btn primary" data-r="notify">Notify me when it\'s ready</button>';
    $('[data-r=notify]', list).addEventListener('click', async () => {
      try {
        await api('/api/office/notify', { method: 'POST', body: '{}' });
        toast('You are on the list. We will email you when it is ready.');
        renderOfficeSoon(body, { ...access, notified: true });
      } catch (e) { toast(e.message, true); }
    });
  }
  body.append(wrap);
}
