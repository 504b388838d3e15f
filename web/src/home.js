// The home view: one card per agent, the larger card, the projects on the cards, a window of its
// own for an agent, and the window that imports agents from a folder.
import { S, update, subscribe } from './state.js';
import { $, $$ } from './dom.js';
import { esc, friendly, plural, folderText } from './text.js';
import { api, viaNode, viaName } from './transport.js';
import { toast, avatarEl, fillWindow } from './ui.js';
import { renderModelSelect, keyName } from './modelmenu.js';
import { groupNames } from './words.js';
import { ICON } from './icons.js';
import { loadAll } from './lists.js';
import { showHome } from './views.js';
import { selectAgent } from './navigate.js';
import { popOutAgent } from './chat.js';
import { emit, on } from './events.js';
import { renderPeopleBox } from './people.js';
import { folderPicker } from './settings/folders.js';

let drawn = 0;       // bumped on every redraw, so that fillers of an older one stop
let bigCard = null;  // { el, card, pinned }
let hoverTimer = null;

const INFO = '<svg viewBox="0 0 24 24"><circle cx="12" cy="12" r="8.5"/><path d="M12 11v5M12 8v.01"/></svg>';

function stateBox(html) {
  const box = document.createElement('div');
  box.className = 'home-state';
  box.innerHTML = html;
  return box;
}

export function renderAgentGrid() {
  const grid = $('#agent-grid');
  drawn += 1;
  closeAgentCard();
  grid.innerHTML = '';
  if (S.loadingAgents && !S.agents.length) {
    grid.appendChild(stateBox(`<div>Loading the agents of ${esc(viaNode() ? viaName() : 'this computer')}…</div>`));
    return;
  }
  if (S.loadError) {
    const box = stateBox('<div class="why"></div><div class="row-actions"><button type="button" class="btn primary">Try again</button></div>');
    $('.why', box).textContent = S.startFailed ? `The app on this device is not answering: ${friendly(S.loadError)}` : friendly(S.loadError);
    const btn = $('button', box);
    btn.addEventListener('click', async () => {
      btn.disabled = true;
      try { await loadAll(); update({ startFailed: false }); $('#node-dot').className = 'dot green'; } catch { /* the reason shows */ }
      renderAgentGrid();
    });
    grid.appendChild(box);
    return;
  }
  const agents = S.agents.filter((a) => !a.spec.archived);
  if (!agents.length) {
    if (S.acct && S.acct.signed_in && !viaNode()) {
      const box = stateBox('<div>No agents here yet. If you have agents on another device, they arrive by sync; signing in on that device, or pressing Sync now, brings them.</div><div class="row-actions"><button type="button" class="btn primary" data-r="sync">Sync now</button><button type="button" class="btn" data-r="again">Try again</button></div>');
      const sync = $('[data-r=sync]', box);
      sync.addEventListener('click', async () => {
        sync.disabled = true;
        sync.textContent = 'Syncing…';
        try { await api('/api/sync/now', { method: 'POST' }); await loadAll(); } catch (e) { toast(e.message, true); }
        sync.disabled = false;
        sync.textContent = 'Sync now';
      });
      const again = $('[data-r=again]', box);
      again.addEventListener('click', async () => {
        again.disabled = true;
        try { await loadAll(); } catch { /* the reason shows */ }
        renderAgentGrid();
      });
      grid.appendChild(box);
    } else {
      grid.appendChild(stateBox('<div>No agents here yet.</div>'));
    }
    grid.appendChild(newAgentCard(0));
    fillers(drawn);
    return;
  }
  agents.forEach((a, n) => grid.appendChild(cardOf(a, n)));
  grid.appendChild(newAgentCard(agents.length));
  fillers(drawn);
}

function newAgentCard(n) {
  const card = document.createElement('button');
  card.type = 'button';
  card.className = 'agent-card add-card';
  card.style.animationDelay = `${60 + 40 * n}ms`;
  card.innerHTML = '<span class="add-plus" aria-hidden="true">+</span><span class="add-name">New agent</span>';
  card.addEventListener('click', () => emit('new-agent'));
  return card;
}

// What fills in after the cards show, so the page never waits for it.
function fillers(round) {
  officeOnCards(round);
  homeSyncNote(round);
  projectsOnCards(round);
  renderPeopleBox();
}

// The note under the grid while agents have not come from the account's other devices.
async function homeSyncNote(round) {
  const note = $('#home-sync-note');
  let r;
  try { r = await api('/api/sync/status', { quiet: true }); } catch { note.hidden = true; return; }
  if (round !== drawn) return;
  const devices = (Array.isArray(r.devices) ? r.devices : []).filter((d) => d.name);
  if (!devices.length || devices.some((d) => d.status && d.status.last_ok)) { note.hidden = true; return; }
  const names = devices.map((d) => d.name);
  const joined = names.length > 1 ? `${names.slice(0, -1).join(', ')} or ${names[names.length - 1]}` : names[0];
  note.replaceChildren(`Your agents and chats come from your other devices. Nothing has arrived from ${joined} yet; they arrive as soon as one of them is switched on and online.`);
  const err = devices[0].status && devices[0].status.last_error;
  if (err) {
    const faint = document.createElement('span');
    faint.className = 'faint';
    faint.textContent = ` (${friendly(err).slice(0, 160)})`;
    note.append(faint);
  }
  note.append(' ');
  const link = document.createElement('button');
  link.type = 'button';
  link.className = 'link';
  link.textContent = 'Try now';
  link.addEventListener('click', async () => {
    link.textContent = 'Trying…';
    try { await api('/api/sync/now', { method: 'POST' }); } catch { /* the note says how it went */ }
    try { await loadAll(); } catch { /* the reason shows */ }
    renderAgentGrid();
  });
  note.append(link);
  note.hidden = false;
}

const OFFICE_WORDS = { online: ['On the office line', 'good'], answering: ['Answering in the office', 'good'], unreachable: ['Office not reachable', 'faint'], refused: ['Office line refused', 'faint'] };

// The office lines under the roles of the agents that answer in the VR office.
async function officeOnCards(round) {
  if (!S.agents.some((a) => a.spec.office)) return;
  let r;
  try { r = await api('/api/office', { quiet: true }); } catch { return; }
  if (round !== drawn || !r || !r.config || !r.config.enabled) return;
  for (const a of r.agents || []) {
    if (!a.office || a.elsewhere) continue;
    const card = $(`#agent-grid .agent-card[data-slug="${CSS.escape(a.slug)}"]`);
    if (!card || $('.card-office', card)) continue;
    const state = (a.line && a.line.state) || 'unreachable';
    const [words, cls] = OFFICE_WORDS[state] || [state, 'faint'];
    const line = document.createElement('div');
    line.className = `card-office ${cls}`;
    line.textContent = words;
    if (a.line && a.line.detail) line.title = a.line.detail;
    $('.card-role', card).after(line);
  }
}

function cardOf(a, n) {
  const card = document.createElement('div');
  // The card is a box, not a control: its name is the button that opens the agent (stretched over the
  // card), so that the pop-out and information buttons are not nested in another button.
  card.className = 'agent-card';
  card.dataset.slug = a.slug;
  card.style.animationDelay = `${60 + 40 * n}ms`;
  card.appendChild(avatarEl(a, 'xl'));
  card.insertAdjacentHTML('beforeend', `<div class="card-name"><button type="button" class="card-open">${esc(a.spec.name)}</button></div><div class="card-role">${esc(a.spec.role || '')}</div><div class="card-projects"></div>`);
  const actions = document.createElement('div');
  actions.className = 'card-actions';
  const edit = document.createElement('button');
  edit.type = 'button'; edit.className = 'icon-btn'; edit.title = `Edit ${a.spec.name}`; edit.innerHTML = ICON.pencil;
  edit.addEventListener('click', (e) => { e.stopPropagation(); emit('edit-agent', { agent: a }); });
  actions.appendChild(edit);
  const pop = document.createElement('button');
  pop.type = 'button'; pop.className = 'icon-btn'; pop.title = `Open ${a.spec.name} in a window of its own`; pop.innerHTML = ICON.popout;
  pop.addEventListener('click', (e) => { e.stopPropagation(); popOutAgent(a); });
  actions.appendChild(pop);
  card.appendChild(actions);
  const info = document.createElement('button');
  info.type = 'button'; info.className = 'icon-btn card-info'; info.title = `More about ${a.spec.name}`; info.innerHTML = INFO;
  info.addEventListener('click', (e) => { e.stopPropagation(); agentCard(a, card, false); });
  card.appendChild(info);
  const open = () => { closeAgentCard(); selectAgent(a); };
  // The name button's own press (Enter and Space too) comes here as the card's click.
  card.addEventListener('click', open);
  if (window.matchMedia('(hover: hover)').matches) {
    card.addEventListener('pointerenter', () => { clearTimeout(hoverTimer); hoverTimer = setTimeout(() => agentCard(a, card, true), 650); });
    card.addEventListener('pointerleave', (e) => {
      clearTimeout(hoverTimer);
      if (bigCard && !bigCard.pinned && !(e.relatedTarget && bigCard.el.contains(e.relatedTarget))) closeAgentCard(true);
    });
  }
  return card;
}

function groupsOf(agent) {
  const { all, names } = groupNames(agent.spec.tools || []);
  return `${names.length ? names.join(', ') : 'nothing yet'}${all ? ' (everything)' : ''}`;
}

export function agentCard(a, card, hover) {
  closeAgentCard();
  const el = document.createElement('div');
  el.className = 'big-card';
  const def = S.node && typeof S.node.default_model === 'string' ? S.node.default_model : '';
  const model = a.spec.default_model ? keyName(a.spec.default_model) : `App default${def ? ` (${keyName(def)})` : ''}`;
  const folders = a.spec.folders === undefined || a.spec.folders === null ? 'all folders shared with the app'
    : (a.spec.folders.length ? plural(a.spec.folders.length, 'folder') : 'none');
  el.innerHTML = `<div class="bc-head"></div>${a.spec.summary ? '<div class="bc-summary"></div>' : ''}
    <dl><dt>Model</dt><dd class="bc-model"></dd><dt>Can use</dt><dd class="bc-can"></dd><dt>Folders</dt><dd>${esc(folders)}</dd><dt>Projects</dt><dd class="bc-projects">…</dd></dl>
    <div class="bc-actions"><button type="button" class="btn" data-r="close">Close</button><button type="button" class="btn" data-r="edit">Edit</button><button type="button" class="btn primary" data-r="open">Open chat</button></div>`;
  const head = $('.bc-head', el);
  head.appendChild(avatarEl(a, 'lg'));
  head.insertAdjacentHTML('beforeend', `<div><div class="bc-name">${esc(a.spec.name)}</div><div class="bc-role">${esc(a.spec.role || '')}</div></div>`);
  if (a.spec.summary) $('.bc-summary', el).textContent = a.spec.summary;
  $('.bc-model', el).textContent = model;
  $('.bc-can', el).textContent = groupsOf(a);
  $('[data-r=close]', el).addEventListener('click', () => closeAgentCard());
  $('[data-r=open]', el).addEventListener('click', () => { closeAgentCard(); selectAgent(a); });
  $('[data-r=edit]', el).addEventListener('click', () => { closeAgentCard(); emit('edit-agent', { agent: a }); });
  document.body.appendChild(el);
  const r = card.getBoundingClientRect();
  const width = Math.min(380, window.innerWidth - 16);
  el.style.width = `${width}px`;
  el.style.left = `${Math.min(Math.max(8, r.left), window.innerWidth - width - 8)}px`;
  if (window.innerHeight - r.bottom > 260 || r.top < 260) el.style.top = `${r.bottom + 6}px`;
  else el.style.bottom = `${window.innerHeight - r.top + 6}px`;
  bigCard = { el, card, pinned: !hover };
  if (hover) el.addEventListener('pointerleave', (e) => { if (!card.contains(e.relatedTarget)) closeAgentCard(true); });
  api(`/api/agents/${encodeURIComponent(a.slug)}/projects`, { quiet: true })
    .then((ps) => ps.filter((p) => !p.spec.archived).map((p) => p.spec.name))
    .catch(() => [])
    .then((names) => { const dd = $('.bc-projects', el); if (dd) dd.textContent = names.length ? names.join(', ') : 'none'; });
}

export function closeAgentCard(onlyHover = false) {
  if (!bigCard || (onlyHover && bigCard.pinned)) return;
  bigCard.el.remove();
  bigCard = null;
}

async function projectsOnCards(round) {
  for (const card of $$('#agent-grid .agent-card[data-slug]')) {
    if (round !== drawn) return;
    let names = [];
    try {
      const ps = await api(`/api/agents/${encodeURIComponent(card.dataset.slug)}/projects`, { quiet: true });
      names = ps.filter((p) => !p.spec.archived).map((p) => p.spec.name);
    } catch { names = []; }
    if (round !== drawn) return;
    const line = $('.card-projects', card);
    if (!names.length) continue;
    line.textContent = names.length > 3 ? `${names.slice(0, 3).join(', ')} and ${plural(names.length - 3, 'more project')}` : names.join(', ');
    line.title = `${plural(names.length, 'project')}: ${names.join(', ')}`;
  }
}

function installHomeClicks() {
  document.addEventListener('pointerdown', (e) => {
    if (!bigCard) return;
    if (bigCard.el.contains(e.target) || e.target.closest('.card-info')) return;
    closeAgentCard();
  });
}

// ---- the import window --------------------------------------------------------------------------

const TREE = `My team/
├── WREN - Assistant/
│   ├── instructions.md     the instructions: any .md file, this name taken first
│   ├── Wren_Memories.md    what the agent remembers: optional, copied on the first import
│   ├── avatar.png          a picture, optional
│   └── Inbox/              a file dropped here starts the agent with it, optional
├── LEO - Developer/
│   └── instructions.md
└── Shared/                 no " - " in the name: a shared folder, not an agent`;

const folderWordsText = (path) => folderText(path, S.homeDir);

export function openImport() {
  const dlg = $('#dlg-import');
  fillWindow(dlg, `<form method="dialog" class="dlg-form">
    <h2 class="dlg-title">Import agents from a folder</h2>
    <div class="dlg-body">
      <p>A team folder holds one sub-folder per agent, named NAME - Role, with the agent's instructions inside. The import reads each one and makes or refreshes the agent; the folder stays where it is and becomes a place every agent may read and write. It looks like this:</p>
      <pre class="tree" tabindex="0" role="region" aria-label="How a team folder is laid out"></pre>
      <div class="kv"><label class="field grow"><span>Team folder</span><input name="root" type="text" value="~/Documents" autocomplete="off"></label><button type="button" class="btn small" data-r="browse">Browse…</button></div>
      <div class="import-picker"></div>
      <div class="ac-actions" style="display:flex;gap:8px">
        <button type="button" class="btn small" data-r="scan">Scan</button>
        <button type="button" class="btn small" data-r="starter" title="Make a folder laid out like this, copying one agent">Make a starter folder here</button>
      </div>
      <div class="import-list"><p>Choose the folder, then press Scan to see what is in it.</p></div>
      <label class="field"><span>Default model for new agents</span><select name="model" data-models></select></label>
      <label style="display:flex;gap:8px;align-items:center"><input type="checkbox" name="triggers" checked> Start each agent when a file lands in its Inbox folder <span class="tip" data-tip="For folders where each agent has an Inbox sub-folder: a new file there starts that agent.">?</span></label>
    </div>
    <div class="dlg-actions"><button type="button" class="btn" value="cancel" data-r="cancel">Cancel</button><button type="button" class="btn primary" data-r="import" disabled>Import selected</button></div>
  </form>`);
  $('.tree', dlg).textContent = TREE;
  const root = $('input[name=root]', dlg);
  const list = $('.import-list', dlg);
  const importBtn = $('[data-r=import]', dlg);
  renderModelSelect($('select[name=model]', dlg), (S.node && S.node.default_model) || '', 'App default');
  $('[data-r=cancel]', dlg).addEventListener('click', () => dlg.close());
  const scan = async () => {
    list.innerHTML = '<p>Scanning…</p>';
    importBtn.disabled = true;
    try {
      const found = await api('/api/agents/import-team/scan', { method: 'POST', body: JSON.stringify({ root: root.value }) });
      let skipped = [];
      try { skipped = await api('/api/agents/import-team/skipped', { method: 'POST', body: JSON.stringify({ root: root.value }) }); } catch { skipped = []; }
      const agents = Array.isArray(found) ? found : [];
      if (!agents.length) {
        list.innerHTML = '<p></p>';
        $('p', list).textContent = `No agent folder was found in ${folderWordsText(root.value)}. An agent folder is named "NAME - Role" and holds a file named "SYSP - Name.md"; the drawing above shows the layout, and "Make a starter folder here" makes one to copy from.`;
      } else {
        list.innerHTML = agents.map((a) => {
          const brings = [a.memories && 'memory', a.inbox && 'inbox', a.avatar && 'portrait'].filter(Boolean).join(' · ');
          return `<label class="pick-row"><input type="checkbox" value="${esc(a.slug)}" checked><span class="pr-main"><span><strong>${esc(a.name)}</strong> — ${esc(a.role || '')} <span class="badge">${a.exists ? 'UPDATE' : 'NEW'}</span></span>${brings ? `<span class="pr-sub">${esc(brings)}</span>` : ''}</span></label>`;
        }).join('');
        importBtn.disabled = false;
      }
      const passed = (skipped && skipped.skipped) || [];
      if (passed.length) {
        const d = document.createElement('details');
        d.innerHTML = `<summary>${esc(plural(passed.length, 'sub-folder'))} passed over · why</summary>${passed.map((s) => `<div class="pr-sub">${esc(s.folder)}: ${esc(s.why)}.</div>`).join('')}`;
        list.appendChild(d);
      }
    } catch (e) {
      list.innerHTML = '<p></p>';
      $('p', list).textContent = friendly(e.message);
    }
  };
  $('[data-r=scan]', dlg).addEventListener('click', scan);
  const picker = $('.import-picker', dlg);
  $('[data-r=browse]', dlg).addEventListener('click', () => {
    if (picker.children.length) { picker.replaceChildren(); return; }
    folderPicker(picker, root.value.trim(), (path) => { root.value = path; picker.replaceChildren(); scan(); }, { useLabel: 'Use this folder' });
  });
  $('[data-r=starter]', dlg).addEventListener('click', async () => {
    try {
      const r = await api('/api/agents/import-team/starter', { method: 'POST', body: JSON.stringify({ root: root.value }) });
      root.value = r.path;
      toast(`A starter team is in ${folderWordsText(r.path)}. Change the files there, then press Scan.`);
      scan();
    } catch (e) { toast(e.message, true); }
  });
  importBtn.addEventListener('click', async () => {
    const slugs = $$('.import-list input[type=checkbox]:checked', dlg).map((i) => i.value);
    if (!slugs.length) { toast('Tick at least one agent to import first.', true); return; }
    importBtn.disabled = true;
    try {
      const model = $('select[name=model]', dlg).value;
      const r = await api('/api/agents/import-team', { method: 'POST', body: JSON.stringify({ root: root.value, slugs, triggers: $('input[name=triggers]', dlg).checked, default_model: model || null }) });
      await loadAll();
      dlg.close();
      showHome(true);
      const passed = (r.skipped || []).map((s) => ` Not imported: ${s.folder}, ${s.why}.`).join('');
      toast(`Imported: ${plural((r.created || []).length, 'new agent')}, ${plural((r.updated || []).length, 'agent')} updated, and ${plural((r.triggers || []).length, 'watcher')}.${passed}`);
    } catch (e) { toast(e.message, true); importBtn.disabled = false; }
  });
  dlg.showModal();
}

export function installHome() {
  installHomeClicks();
  // The cards are drawn anew when the agents or the way they load change, while the page shows.
  subscribe(['agents', 'loadingAgents', 'loadError', 'startFailed', 'view'], () => { if (S.view === 'home') renderAgentGrid(); });
  $('#link-import-team').addEventListener('click', openImport);
  on('open-import', openImport);
  subscribe(['acct'], () => { if (S.view === 'home') renderPeopleBox(); });
}
