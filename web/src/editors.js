// The agent editor (#dlg-agent), the project window of the open agent (#dlg-project) and the settings
// page Agents. The editor turns the person's choices into an AgentSpec in plain words: what the
// agent may use, the folders it may use, the agents it directs, its voice, its model scope and its
// desktop mode; what it does not show goes back as it was read (editor_rules.js).
import { S, update, touch } from './state.js';
import { $, $$ } from './dom.js';
import { esc, folderWords } from './text.js';
import { api, afetch, failureText } from './transport.js';
import { toast, besideNote, avatarEl, letterAvatar, fillWindow, focusSoon, goLink } from './ui.js';
import { emit, on } from './events.js';
import { ABILITY_SAYS, abilityNames } from './words.js';
import {
  NEW_AGENT_GRANTS, shownGrants, agentSpecFrom, dependentRows, foldersWarning, voiceOptions, voiceChoiceSet, pictureRefusal,
} from './editor_rules.js';
import { renderModelSelect } from './modelmenu.js';
import { localityOf } from './models.js';
import { speakText } from './voice/speak.js';
import { phoneHere } from './voice/phone_speech.js';
import { loadAll, loadProjects } from './lists.js';
import { selectAgent, selectProject } from './navigate.js';
import { deleteAgentDlg } from './dialogs.js';

let editingSlug = null;
let editingSpec = null;
let pendingAvatar = null;
// The agent being edited was made by this window (its Create went through, a later step failed).
let madeHere = false;
let appFolders = [];
// The settings page the open editor was opened from ('team' for Settings › Agents, which stays open
// under it), shown again however the editor ends; null when it was opened elsewhere.
let openedFrom = null;
let shown = { tools: [] };

const settingsOpen = () => $('#dlg-settings').open;

// ---- the voices ---------------------------------------------------------------------------------

// The voices on offer for the speech settings in use (defaults when a read fails).
export async function voiceChoices() {
  const [config, catalog] = await Promise.all([
    api('/api/speech/config', { quiet: true }).then((r) => (r && r.config) || {}).catch(() => ({})),
    api('/api/media/catalog', { quiet: true }).catch(() => ({})),
  ]);
  let service = null;
  if ((config.tts_kind || 'engine') !== 'engine') {
    try { service = (await api('/api/speech/voices', { quiet: true })).voices || []; } catch { service = null; }
  }
  return voiceChoiceSet(config, catalog, service);
}

export function voiceOptionsHtml(choices, current) {
  return voiceOptions(choices.choices, current, choices.defaultLabel)
    .map((o) => `<option value="${esc(o.value)}"${o.value === (current || '') ? ' selected' : ''}>${esc(o.label)}</option>`).join('');
}

export function playVoice(btn, voice, name) {
  besideNote(btn, 'Making the sound…');
  speakText(`Hello, I'm ${name || 'your agent'}. This is how I sound.`, null, false, {
    agent: null, voice: voice || undefined,
    onPlay: () => besideNote(btn, 'Speaking…'),
    onDone: () => besideNote(btn, ''),
    onFail: (why) => besideNote(btn, why, true),
  });
}

async function renderAgentVoice(form, current) {
  const sel = $('#agent-voice', form);
  sel.innerHTML = '<option value="">Default voice</option>';
  const choices = await voiceChoices();
  if (!form.isConnected) return;
  sel.innerHTML = voiceOptionsHtml(choices, current);
  const none = $('#agent-voice-none', form);
  const usable = choices.ready && choices.choices.length > 0;
  none.hidden = usable;
  none.innerHTML = choices.ready ? `Set up voices in ${goLink('voice')}.` : `Voices install the first time something is read aloud, or now in ${goLink('voice')}.`;
}

// ---- the grants, folders and authority ---------------------------------------------------------

async function renderGrants(form, ticked) {
  const box = $('#agent-grants', form);
  let groups = { builtin: [], mcp: [] };
  try { groups = await api('/api/tools/groups', { quiet: true }); } catch { /* empty lists */ }
  const builtin = Array.isArray(groups.builtin) ? groups.builtin : [];
  const servers = Array.isArray(groups.mcp) ? groups.mcp : [];
  shown.tools = shownGrants(builtin, servers);
  const names = abilityNames(phoneHere());
  const tick = (value, label, tip) => `<label class="check grant"${tip ? ` title="${esc(tip)}"` : ''}><input type="checkbox" name="grant" value="${esc(value)}"${ticked.includes(value) ? ' checked' : ''}> <span>${label}</span></label>`;
  let html = '<h4 class="grant-head">Built in</h4>';
  for (const g of builtin) {
    if (g.group === 'memory') continue;
    const a = ABILITY_SAYS[g.group];
    const label = esc(names[g.group] || g.group) + (g.ready === false ? ` — ${esc(String(g.missing || 'not set up yet').toLowerCase())}` : '');
    html += tick(`builtin:${g.group}`, label, a ? a.says : '');
  }
  html += tick('-builtin:memory', 'Turn memory off for this agent', 'Memory is on: agents keep what they learn for later chats. Tick for an agent that starts clean every time.');
  html += '<h4 class="grant-head">Tools you added</h4>';
  html += servers.length ? servers.map((id) => tick(`mcp:${id}`, esc(id), '')).join('') : `<p class="grant-none">None yet. Add one in ${goLink('mcp')}.</p>`;
  html += '<h4 class="grant-head">Everything</h4>';
  html += tick('*', 'Everything on this computer, now and in the future', '');
  box.innerHTML = html;
  syncDesktopRow(form);
}

const tickedGrants = (form) => $$('input[name=grant]:checked', form).map((i) => i.value);

function syncDesktopRow(form) {
  const ticked = tickedGrants(form);
  const rows = dependentRows(ticked);
  $('#desktop-mode-row', form).hidden = !rows.desktop;
  $('#agent-folders-row', form).hidden = !rows.folders;
  const mode = $('input[name=folders_mode]:checked', form)?.value || 'all';
  const chosen = $$('input[name=folder]:checked', form).map((i) => i.value);
  const warn = foldersWarning({ ticked, appFolders, mode, chosen });
  const line = $('#agent-folders-warn', form);
  line.textContent = warn;
  line.hidden = !warn;
}

async function renderAgentFolders(form, folders) {
  const box = $('#agent-folders', form);
  try {
    const r = await api('/api/folders', { quiet: true });
    appFolders = Array.isArray(r.folders) ? r.folders : [];
    if (r.home) update({ homeDir: r.home });
  } catch { appFolders = []; }
  const some = Array.isArray(folders);
  $(`input[name=folders_mode][value=${some ? 'some' : 'all'}]`, form).checked = true;
  const choices = $('#agent-folder-choices', form);
  if (!appFolders.length) {
    choices.hidden = true;
    box.innerHTML = `<p class="grant-none">No folders are shared yet. Share one in ${goLink('folders')}.</p>`;
  } else {
    choices.hidden = false;
    box.innerHTML = appFolders.map((p) => `<label class="check"><input type="checkbox" name="folder" value="${esc(p)}"${some && folders.includes(p) ? ' checked' : ''}> ${folderWords(p, S.homeDir)}</label>`).join('');
  }
  syncDesktopRow(form);
}

function renderDirects(form, directs) {
  const box = $('#agent-directs', form);
  const others = S.agents.filter((a) => a.slug !== editingSlug);
  box.innerHTML = others.length
    ? others.map((a) => `<label class="check"><input type="checkbox" name="direct" value="${esc(a.slug)}"${(directs || []).includes(a.slug) ? ' checked' : ''}> <span><strong>${esc(a.spec.name)}</strong> <small>${esc(a.spec.role || '')}</small></span></label>`).join('')
    : '<p class="grant-none">No other agents yet. Authority is set here once there are agents to direct.</p>';
}

// With "local" the model menu offers local models only; a chosen cloud model falls back to "App default".
function syncAgentScope(form) {
  const sel = $('#agent-model', form);
  const local = form.elements.locality.value === 'local';
  let key = sel.value;
  if (local && key && localityOf(key, S.models) !== 'local') key = '';
  sel.dataset.localOnly = local ? '1' : '';
  renderAgentModel(form, key);
}

// The model menu, and under it, when no model it offers can answer, where to set one up.
function renderAgentModel(form, key) {
  const sel = $('#agent-model', form);
  renderModelSelect(sel, key, 'App default');
  const local = sel.dataset.localOnly === '1';
  const offered = S.models.filter((m) => !local || localityOf(m.key, S.models) === 'local');
  const none = $('#agent-model-none', form);
  none.hidden = offered.length > 0;
  none.innerHTML = local
    ? `No model runs on your own computers yet, so this agent has nothing to think with. Get one in ${goLink('local')}.`
    : `No model is set up yet, so this agent has nothing to think with. Add one in ${goLink('models')}.`;
}

// ---- the agent window ---------------------------------------------------------------------------

function agentForm(from) {
  const dlg = $('#dlg-agent');
  openedFrom = from;
  fillWindow(dlg, `<form id="form-agent" method="dialog" class="dlg-form" novalidate>
    <h2 class="dlg-title" id="agent-title">New agent</h2>
    <div class="dlg-body">
      <div class="agent-top">
        <label class="agent-pic" title="Choose a picture"><span id="agent-avatar-preview"></span><input id="agent-avatar-file" type="file" accept="image/png,image/jpeg,image/webp,image/svg+xml" hidden><span class="agent-pic-words">Picture</span></label>
        <div class="agent-names">
          <label class="field"><span>Name</span><input name="name" type="text" required placeholder="Ada" autocomplete="off"></label>
          <label class="field"><span>Role</span><input name="role" type="text" autocomplete="off" placeholder="Researcher"></label>
        </div>
      </div>
      <div class="field"><label for="agent-model">Model</label><select id="agent-model" name="default_model" data-models data-blank="App default"></select><p id="agent-model-none" class="grant-none" hidden></p></div>
      <fieldset class="field"><legend>Which models</legend>
        <label class="check"><input type="radio" name="locality" value="" checked> Any model, on your computers or in the cloud</label>
        <label class="check"><input type="radio" name="locality" value="local"> Only models on your own computers, never a cloud service</label>
      </fieldset>
      <div class="field"><label for="agent-voice">Voice</label><div class="row-actions"><select id="agent-voice" name="voice"></select><button type="button" class="btn small" id="agent-voice-play">Play</button></div><p id="agent-voice-none" class="grant-none" hidden></p></div>
      <label class="field"><span>One-line summary</span><input name="summary" type="text" autocomplete="off"></label>
      <label class="check"><input type="checkbox" name="can_write_team_memory"> May write to the shared team memory</label>
      <fieldset class="field"><legend>Authority</legend><p class="field-note">Agents this one may hand tasks to.</p><div id="agent-directs"></div></fieldset>
      <fieldset class="field" id="agent-grants-box"><legend>What this agent may use</legend><div id="agent-grants"></div></fieldset>
      <fieldset class="field" id="agent-folders-row"><legend>Folders</legend>
        <div id="agent-folder-choices"><label class="check"><input type="radio" name="folders_mode" value="all" checked> All folders shared with the app</label>
        <label class="check"><input type="radio" name="folders_mode" value="some"> Only these:</label></div>
        <div id="agent-folders"></div><p id="agent-folders-warn" class="warn-line" role="status" hidden></p></fieldset>
      <fieldset class="field" id="desktop-mode-row"><legend>Desktop control</legend>
        <label class="check"><input type="radio" name="desktop_mode" value="" checked> Ask me before each action</label>
        <label class="check"><input type="radio" name="desktop_mode" value="free"> Act freely</label></fieldset>
      <label class="field"><span>Instructions</span><textarea name="prompt" class="field-box" rows="6" placeholder="What this agent does and how"></textarea></label>
    </div>
    <div class="dlg-actions"><button type="button" class="btn danger" data-r="delete" hidden>Delete agent…</button><span class="grow"></span><button type="button" class="btn" value="cancel" data-r="cancel">Cancel</button><button type="submit" class="btn primary" data-r="save">Create agent</button></div>
  </form>`);
  const form = $('#form-agent');
  $('[data-r=cancel]', form).addEventListener('click', () => dlg.close());
  form.addEventListener('change', (e) => {
    const t = e.target;
    if (t.name === 'locality') syncAgentScope(form);
    if (t.name === 'folder' && t.checked !== undefined) $('input[name=folders_mode][value=some]', form).checked = true;
    if (['grant', 'folder', 'folders_mode'].includes(t.name)) syncDesktopRow(form);
  });
  $('#agent-avatar-file', form).addEventListener('change', (e) => {
    const file = e.target.files && e.target.files[0];
    if (!file) return;
    // Refused at once, the window as it was (the picture chosen before, if any, stays).
    const refused = pictureRefusal(file);
    if (refused) {
      e.target.value = '';
      toast(refused, true);
      return;
    }
    pendingAvatar = file;
    const img = document.createElement('img');
    img.className = 'avatar lg';
    img.alt = '';
    img.src = URL.createObjectURL(file);
    $('#agent-avatar-preview', form).replaceChildren(img);
  });
  $('#agent-voice-play', form).addEventListener('click', (e) => playVoice(e.currentTarget, $('#agent-voice', form).value, form.elements.name.value.trim()));
  form.addEventListener('submit', (e) => { e.preventDefault(); saveAgent(form); });
  dlg.addEventListener('close', () => {
    const page = openedFrom;
    openedFrom = null;
    if (page && settingsOpen()) emit('open-settings', { page });
  }, { once: true });
  return form;
}

// `from`: the settings page it is opened from, shown again when it closes.
export async function openNewAgent(from = null) {
  editingSlug = null;
  editingSpec = null;
  pendingAvatar = null;
  madeHere = false;
  const form = agentForm(from);
  $('#agent-title').textContent = 'New agent';
  $('[data-r=save]', form).textContent = 'Create agent';
  $('[data-r=delete]', form).hidden = true;
  $('#agent-avatar-preview', form).replaceChildren(letterAvatar('', 'lg'));
  renderAgentModel(form, (S.node && S.node.default_model) || '');
  renderDirects(form, []);
  await Promise.all([renderGrants(form, NEW_AGENT_GRANTS), renderAgentFolders(form, null)]);
  renderAgentVoice(form, '');
  $('#dlg-agent').showModal();
  api('/api/media/config', { quiet: true }).then((r) => {
    const c = (r && r.config) || {};
    if (!(c.image_model || (c.on && c.on.image)) || editingSlug !== null || !form.isConnected) return;
    const box = $('input[name=grant][value="builtin:media"]', form);
    if (box) { box.checked = true; syncDesktopRow(form); }
  }).catch(() => {});
}

export async function openEditAgent(agent, focus, from = null) {
  if (!agent) return;
  editingSlug = agent.slug;
  editingSpec = { ...agent.spec };
  pendingAvatar = null;
  madeHere = false;
  const form = agentForm(from);
  const spec = agent.spec;
  $('#agent-title').textContent = 'Edit agent';
  $('[data-r=save]', form).textContent = 'Save';
  const del = $('[data-r=delete]', form);
  del.hidden = false;
  del.addEventListener('click', () => deleteAgentDlg(agent));
  $('#agent-avatar-preview', form).replaceChildren(avatarEl(agent, 'lg'));
  form.elements.name.value = spec.name || '';
  form.elements.role.value = spec.role || '';
  form.elements.summary.value = spec.summary || '';
  form.elements.can_write_team_memory.checked = !!spec.can_write_team_memory;
  $(`input[name=locality][value="${spec.locality === 'local' ? 'local' : ''}"]`, form).checked = true;
  $(`input[name=desktop_mode][value="${spec.desktop_mode === 'free' ? 'free' : ''}"]`, form).checked = true;
  renderAgentModel(form, spec.default_model || '');
  syncAgentScope(form);
  renderDirects(form, spec.directs || []);
  const prompt = api(`/api/agents/${encodeURIComponent(agent.slug)}/prompt`, { quiet: true }).catch(() => '');
  await Promise.all([renderGrants(form, spec.tools || []), renderAgentFolders(form, spec.folders)]);
  renderAgentVoice(form, spec.voice || '');
  const text = await prompt;
  form.elements.prompt.value = typeof text === 'string' ? text : '';
  form.elements.prompt.defaultValue = form.elements.prompt.value;
  $('#dlg-agent').showModal();
  if (focus === 'tools') {
    const box = $('#agent-grants-box', form);
    box.scrollIntoView({ block: 'start' });
    box.classList.remove('flash');
    void box.offsetWidth;
    box.classList.add('flash');
  }
}

async function saveAgent(form) {
  const name = form.elements.name.value.trim();
  if (!name) { form.elements.name.focus(); return; }
  const spec = agentSpecFrom({
    name,
    role: form.elements.role.value,
    default_model: $('#agent-model', form).value,
    locality: form.elements.locality.value,
    voice: $('#agent-voice', form).value,
    summary: form.elements.summary.value,
    can_write_team_memory: form.elements.can_write_team_memory.checked,
    directs: $$('input[name=direct]:checked', form).map((i) => i.value),
    tools: tickedGrants(form),
    toolsShown: shown.tools,
    folders_mode: $('input[name=folders_mode]:checked', form)?.value || 'all',
    folders: $$('input[name=folder]:checked', form).map((i) => i.value),
    desktop_mode: $('input[name=desktop_mode]:checked', form)?.value || '',
  }, editingSpec);
  const prompt = form.elements.prompt.value;
  const wasNew = !editingSlug || madeHere;
  try {
    let slug = editingSlug;
    if (slug) {
      await api(`/api/agents/${encodeURIComponent(slug)}`, { method: 'PUT', body: JSON.stringify(spec) });
      // An agent this window made keeps its written default while the box stays empty.
      if (!madeHere || prompt.trim()) await api(`/api/agents/${encodeURIComponent(slug)}/prompt`, { method: 'POST', headers: { 'content-type': 'text/plain' }, body: prompt });
    } else {
      const made = await api('/api/agents', { method: 'POST', body: JSON.stringify({ slug: name, spec, prompt: prompt.trim() ? prompt : null }) });
      slug = made.slug;
      // The agent exists from here on: should a later step fail (its picture refused), the next
      // press saves this agent instead of making it again.
      editingSlug = slug;
      editingSpec = { ...made.spec };
      madeHere = true;
    }
    if (pendingAvatar) {
      const res = await afetch(`/api/agents/${encodeURIComponent(slug)}/avatar`, { method: 'POST', headers: { 'content-type': pendingAvatar.type || 'application/octet-stream' }, body: pendingAvatar });
      if (!res.ok) throw new Error(await failureText(res));
    }
    await loadAll();
    const fresh = S.agents.find((a) => a.slug === slug);
    if (fresh) { fresh.avatar_v = Date.now(); touch('agents'); }
    // Closing shows the settings page the editor was opened from again; opened elsewhere, the
    // agent's chat opens.
    const back = openedFrom && settingsOpen();
    $('#dlg-agent').close();
    toast(wasNew ? `${name} is ready` : 'Agent saved');
    if (!back && fresh) selectAgent(fresh);
  } catch (e) {
    toast(e.message, true);
    // A made agent is in the team also when the window is then closed.
    if (madeHere) loadAll().catch(() => {});
  }
}

// ---- the project window -------------------------------------------------------------------------

export async function openProjectDialog(project = null) {
  if (!S.agent) return;
  const dlg = $('#dlg-project');
  fillWindow(dlg, `<form id="form-project" method="dialog" class="dlg-form" novalidate>
    <h2 class="dlg-title"></h2>
    <div class="dlg-body">
      <input type="hidden" name="slug">
      <label class="field"><span>Name</span><input name="name" type="text" required autocomplete="off"></label>
      <label class="field"><span>Description</span><input name="description" type="text" autocomplete="off"></label>
      <label class="field"><span>Model</span><select id="project-model" name="default_model" data-models data-blank="Same as the agent"></select></label>
      <label class="field"><span>Instructions</span><textarea name="instructions" class="field-box" rows="5" placeholder="What every chat in this project should know"></textarea></label>
    </div>
    <div class="dlg-actions"><button type="button" class="btn" value="cancel" data-r="cancel">Cancel</button><button type="submit" class="btn primary"></button></div>
  </form>`);
  const form = $('#form-project');
  form.elements.slug.value = project ? project.slug : '';
  $('.dlg-title', form).textContent = project ? `Edit project: ${project.spec.name}` : 'New project';
  $('button[type=submit]', form).textContent = project ? 'Save changes' : 'Create project';
  $('[data-r=cancel]', form).addEventListener('click', () => dlg.close());
  renderModelSelect($('#project-model', form), (project && project.spec.default_model) || '', 'Same as the agent');
  if (project) {
    form.elements.name.value = project.spec.name || '';
    form.elements.description.value = project.spec.description || '';
    const text = await api(`/api/agents/${encodeURIComponent(S.agent.slug)}/projects/${encodeURIComponent(project.slug)}/instructions`, { quiet: true }).catch(() => '');
    form.elements.instructions.value = typeof text === 'string' ? text : '';
    form.elements.instructions.defaultValue = form.elements.instructions.value;
  }
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    if (!S.agent) return;
    const agent = S.agent.slug;
    const name = form.elements.name.value.trim();
    if (!name) { form.elements.name.focus(); return; }
    const description = form.elements.description.value.trim();
    const model = $('#project-model', form).value || null;
    const instructions = form.elements.instructions.value;
    const slug = form.elements.slug.value;
    try {
      if (slug) {
        const listed = S.projects.find((p) => p.slug === slug);
        await api(`/api/agents/${encodeURIComponent(agent)}/projects/${encodeURIComponent(slug)}`, { method: 'PUT', body: JSON.stringify({ name, description, default_model: model, archived: listed ? !!listed.spec.archived : false }) });
        await api(`/api/agents/${encodeURIComponent(agent)}/projects/${encodeURIComponent(slug)}/instructions`, { method: 'POST', headers: { 'content-type': 'text/plain' }, body: instructions });
        await loadProjects();
        if (S.project && S.project.slug === slug) update({ project: S.projects.find((p) => p.slug === slug) || S.project });
        dlg.close();
        toast('Your changes to the project are saved.');
      } else {
        const made = await api(`/api/agents/${encodeURIComponent(agent)}/projects`, { method: 'POST', body: JSON.stringify({ name, description, default_model: model, instructions: instructions.trim() ? instructions : null }) });
        await loadProjects();
        dlg.close();
        const fresh = S.projects.find((p) => p.slug === made.slug);
        if (fresh) selectProject(fresh);
        toast('The project is made.');
      }
    } catch (err) {
      toast(err.message, true);
    }
  });
  dlg.showModal();
  focusSoon(form.elements.name);
}

// ---- Settings › Agents ----------------------------------------------------------------------------

export function renderTeamPage(body) {
  body.replaceChildren();
  const list = document.createElement('div');
  list.className = 'team-list';
  if (!S.agents.length) list.innerHTML = '<p>No agents yet.</p>';
  for (const a of S.agents) {
    const row = document.createElement('div');
    row.className = 'kv team-row';
    const directs = (a.spec.directs || []).map((slug) => (S.agents.find((x) => x.slug === slug) || { spec: { name: slug } }).spec.name);
    row.innerHTML = `<span class="team-who"></span><span class="team-words"><strong>${esc(a.spec.name)}</strong> <small>${esc(a.spec.role || '')}${directs.length ? ` · directs ${esc(directs.join(', '))}` : ''}</small></span><button type="button" class="btn small">Edit</button>`;
    $('.team-who', row).append(avatarEl(a, 'sm'));
    $('button', row).addEventListener('click', () => openEditAgent(a, null, 'team'));
    list.append(row);
  }
  body.append(list);
  const actions = document.createElement('div');
  actions.className = 'row-actions';
  actions.innerHTML = '<button type="button" class="btn primary" id="team-new">New agent</button><button type="button" class="btn" id="team-import">Import from a folder</button>';
  $('#team-new', actions).addEventListener('click', () => openNewAgent('team'));
  $('#team-import', actions).addEventListener('click', () => { $('#dlg-settings').close(); emit('open-import'); });
  body.append(actions);
  const p = document.createElement('p');
  p.className = 'set-note';
  p.textContent = 'An agent is a name, a role, instructions, a model, and what it may use. Give one agent authority over others in its editor and it can hand them tasks. Each agent keeps its own memory across chats.';
  body.append(p);
}

export function installEditors() {
  $('#btn-tools').addEventListener('click', () => { if (S.agent) openEditAgent(S.agent, 'tools'); });
  const np = $('#btn-new-project');
  np.hidden = false;
  np.addEventListener('click', () => openProjectDialog(null));
  on('edit-agent', (d) => openEditAgent(d.agent, d.focus));
  on('new-agent', () => openNewAgent());
  on('edit-project', (p) => openProjectDialog(p));
}
