// Settings › Tools: the built-in abilities and whether each is set up, the tool servers ready to add,
// the ones the person added with their editor (#dlg-mcp), what the app installed for them, and how an
// outside app connects to the agents through this computer's MCP endpoint.
import { S } from '../state.js';
import { $, onPhone } from '../dom.js';
import { esc, friendly, newId, plural, sentence } from '../text.js';
import { api, HOSTED } from '../transport.js';
import { toast, confirmDlg, fillWindow, focusSoon, outAfter, besideNote } from '../ui.js';
import { ABILITY_SAYS, abilityNames } from '../words.js';
import { streamTo, lfBtn } from '../downloads.js';
import { ucard } from './cards.js';
import { versionWords } from './node_words.js';
import {
  MCP_PRESETS, ABILITY_SETUP, ABILITY_FOOT, presetAdded, runtimeFor, dupOfBuiltin, mcpAddress, networkAddress, connectText,
  toolLine, mcpConfig, envLines, tokenSecret,
} from './tool_words.js';

const list = (v) => (Array.isArray(v) ? v : []);
const badge = (text, cls) => `<span class="badge ${cls}">${esc(text)}</span>`;

function section(body, title) {
  const s = document.createElement('section');
  s.className = 'set-block';
  const h = document.createElement('h3');
  h.className = 'set-h';
  h.textContent = title;
  s.append(h);
  body.append(s);
  return s;
}

function builtinCard(g, names) {
  const label = (names[g.group] || g.group).replace(/\s*\(.*\)\s*$/, '');
  const setup = ABILITY_SETUP[g.group];
  const foot = g.ready ? 'Built into the app.' : (ABILITY_FOOT[g.group] || 'Not set up yet.');
  const buttons = setup ? [{ label: setup[1] }] : [];
  const card = ucard({
    title: label,
    badges: [g.ready ? badge('READY', 'ok') : badge(String(g.missing || 'not set up').toUpperCase(), 'neutral')],
    blurb: (ABILITY_SAYS[g.group] && ABILITY_SAYS[g.group].says) || '',
    note: foot,
    buttons,
    cls: 'tl-builtin',
  });
  // The setup button opens its page through the page-wide settings links.
  const b = $('.ucard-actions button', card);
  if (b && setup) { b.dataset.goto = setup[0]; b.setAttribute('aria-label', `${setup[1]}: set up ${label}`); }
  return card;
}

// Whether the web tools may open pages on this computer and its local network (a router's page, a
// service of one's own); saved at once, like the switches of Settings › You.
function webReach(sec, reach) {
  const row = document.createElement('div');
  row.className = 'tl-reach';
  row.innerHTML = `<label class="check"><input type="checkbox" data-r="web-local"${reach.web_local ? ' checked' : ''}> Let agents open web pages on this computer and its local network</label>
    <p class="set-note">When this is off, agents reach only public web addresses. This app's own port stays closed to them either way.</p>`;
  const box = $('[data-r=web-local]', row);
  box.addEventListener('change', async () => {
    try {
      await api('/api/tools/web-reach', { method: 'POST', body: JSON.stringify({ web_local: box.checked }) });
      toast('Your changes are saved.');
    } catch (e) { box.checked = !box.checked; toast(e.message, true); }
  });
  sec.append(row);
}

async function addPreset(p, btn, redraw) {
  const need = runtimeFor(p.command);
  btn.disabled = true;
  try {
    const rt = await api('/api/runtime', { quiet: true }).catch(() => ({ components: [] }));
    const have = list(rt.components).find((c) => c.id === need.id);
    if (!(have && have.installed)) {
      const box = outAfter(btn);
      try {
        await streamTo('/api/runtime/install', { component: need.id, parts: [] }, box, need.label);
      } catch (e) {
        // Paused or failed: the button comes back; a failure says why.
        btn.disabled = false;
        if (e.paused) box.replaceChildren();
        else {
          box.innerHTML = '<p class="dl-failed" role="alert"></p>';
          box.firstChild.textContent = `${need.label} did not finish. ${sentence(friendly(e, 'download'))}`;
        }
        return;
      }
      box.replaceChildren();
    }
    const { id, ...config } = p;
    await api('/api/mcp', { method: 'POST', body: JSON.stringify({ id, config }) });
    toast(`${p.label} is added. Tick it in an agent's editor to let that agent use it.`);
    redraw();
  } catch (e) {
    btn.disabled = false;
    toast(e.message, true);
  }
}

function serverCard(s, redraw) {
  const c = s.config || {};
  const web = c.kind === 'http';
  const dup = dupOfBuiltin(s);
  const card = ucard({
    title: c.label || s.id,
    badges: [c.enabled === false ? badge('OFF', 'off') : badge('ON', 'ok')],
    blurb: c.description || c.url || 'No description yet.',
    facts: web ? 'It runs on the internet.' : 'It runs on this computer.',
    note: dup,
    buttons: [
      { label: 'Test', onClick: (e, btn) => testServer(s, btn) },
      { label: 'Edit', onClick: () => openMcpDialog(s, redraw) },
      { label: 'Remove', onClick: async () => {
        if (!(await confirmDlg(`Remove the tool "${s.id}"?`, 'Remove'))) return;
        try { await api(`/api/mcp/${encodeURIComponent(s.id)}`, { method: 'DELETE' }); redraw(); } catch (e) { toast(e.message, true); }
      } },
    ],
    cls: 'tl-server',
  });
  card.dataset.id = s.id;
  for (const b of card.querySelectorAll('.ucard-actions button')) b.setAttribute('aria-label', `${b.textContent} ${c.label || s.id}`);
  return card;
}

async function testServer(s, btn) {
  const out = outAfter(btn);
  out.className = 'beside-out tl-test';
  out.textContent = 'Connecting… (the first start of a new server can take a minute while it downloads)';
  try {
    const tools = list(await api(`/api/mcp/${encodeURIComponent(s.id)}/tools`));
    out.replaceChildren();
    const head = document.createElement('p');
    head.textContent = `${s.id}: ${plural(tools.length, 'tool')}`;
    const ul = document.createElement('ul');
    for (const t of tools) {
      const li = document.createElement('li');
      li.textContent = toolLine(t);
      ul.append(li);
    }
    out.append(head, ul);
  } catch (e) {
    out.innerHTML = '<p class="bad" role="alert"></p>';
    // A start failure may end in what the tool printed, which says what to fix: shown whole, as it comes.
    const text = e instanceof Error ? e.message : String(e);
    out.firstChild.textContent = / start failed: /.test(text) ? sentence(text) : friendly(e);
  }
}

function runtimeRows(sec, runtime) {
  for (const [id, label] of [['node', 'Node.js'], ['uv', 'Python runner (uv)']]) {
    const c = list(runtime.components).find((x) => x.id === id) || {};
    const row = document.createElement('div');
    row.className = 'kv';
    row.innerHTML = `<span>${esc(label)}</span><span class="kv-val">${c.installed ? `${badge('READY', 'ok')} ${esc(versionWords(c.version))}` : `${badge('NOT YET', 'neutral')} installs when a tool needs it`}</span>`;
    const lf = lfBtn({ req: { what: id }, pick: 'either', label });
    if (lf) row.lastChild.append(' ', lf);
    sec.append(row);
  }
}

async function connectApp(sec, redraw) {
  const [keys, sync] = await Promise.all([
    api('/api/auth/keys', { quiet: true }).catch(() => []),
    api('/api/sync/status', { quiet: true }).catch(() => ({})),
  ]);
  const here = mcpAddress(S.node && S.node.port, window.location.port);
  const near = list(sync.self_addresses).map((a) => networkAddress(a, '/mcp'));
  const det = document.createElement('details');
  det.className = 'tl-connect';
  det.innerHTML = `<summary>Advanced</summary><h4>Connect an app to your agents</h4>
    <p>An app that speaks MCP (a code editor, a desktop assistant) can ask your agents for help. Give it this address and a key of its own.</p>
    <div class="kv"><span>On this computer</span><span class="kv-val mono"></span></div>
    <div class="kv"><span>From the same network</span><span class="kv-val mono tl-near"></span></div>
    <div class="tl-apps"></div>
    <label class="field"><span>The app's name</span><input name="app" type="text" autocomplete="off"></label>
    <div class="row-actions"><button type="button" class="btn small primary" data-r="key">Make a key</button></div>
    <div class="tl-newkey" role="status"></div>`;
  det.querySelector('.kv-val').textContent = here;
  $('.tl-near', det).textContent = near.length ? near.join('\n') : 'none found';
  const apps = $('.tl-apps', det);
  for (const k of list(keys).filter((x) => x.label !== 'account')) {
    const row = document.createElement('div');
    row.className = 'kv';
    row.innerHTML = '<span></span><span class="kv-val mono"></span>';
    row.firstChild.textContent = k.label;
    row.lastChild.textContent = k.hint || '';
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'btn small';
    b.textContent = 'Cut off';
    b.setAttribute('aria-label', `Cut off ${k.label}`);
    b.addEventListener('click', async () => {
      if (!(await confirmDlg(`Cut off ${k.label}? Its key stops working at once.`, 'Cut off'))) return;
      try { await api(`/api/auth/keys/${encodeURIComponent(k.label)}`, { method: 'DELETE' }); redraw(); } catch (e) { toast(e.message, true); }
    });
    row.append(b);
    apps.append(row);
  }
  $('[data-r=key]', det).addEventListener('click', async (e) => {
    const field = $('[name=app]', det);
    const label = field.value.trim();
    if (!label) { besideNote(e.currentTarget, 'Name the app first.', true); field.focus(); return; }
    besideNote(e.currentTarget, '');
    try {
      const r = await api('/api/auth/keys', { method: 'POST', body: JSON.stringify({ label }) });
      // Shown once, in the page only.
      const out = $('.tl-newkey', det);
      out.innerHTML = `<label class="field"><span>Put this in the app's settings. The key is shown once.</span><textarea class="mono tl-json" rows="9" readonly data-autosave spellcheck="false"></textarea></label>
        <div class="row-actions"><button type="button" class="btn small" data-r="copy">Copy</button></div>`;
      const text = $('textarea', out);
      text.value = connectText(here, r.key || '');
      field.value = '';
      $('[data-r=copy]', out).addEventListener('click', async () => {
        try { await navigator.clipboard.writeText(text.value); toast('The text is copied.'); } catch { text.select(); toast('Select the text and copy it.'); }
      });
    } catch (err) { toast(err.message, true); }
  });
  sec.append(det);
}

export async function renderToolsPage(body) {
  const [servers, runtime, groups, reach] = await Promise.all([
    api('/api/mcp').catch(() => []),
    api('/api/runtime', { quiet: true }).catch(() => ({ components: [] })),
    api('/api/tools/groups', { quiet: true }).catch(() => ({ builtin: [] })),
    api('/api/tools/web-reach', { quiet: true }).catch(() => null),
  ]);
  const phone = onPhone();
  const redraw = () => renderToolsPage(body);
  body.replaceChildren();
  const names = abilityNames(phone);
  const built = section(body, 'Built in');
  const grid = document.createElement('div');
  grid.className = 'ucard-grid';
  for (const g of list(groups.builtin)) grid.append(builtinCard(g, names));
  built.append(grid);
  if (reach) webReach(built, reach);

  const ready = section(body, 'Ready to add');
  for (const p of MCP_PRESETS.filter((x) => !(phone && x.kind === 'stdio'))) {
    const added = presetAdded(p, list(servers));
    ready.append(ucard({
      title: p.label, badges: [added ? badge('ADDED', 'ok') : badge('NOT ADDED', 'neutral')], blurb: p.description,
      buttons: added ? [] : [{ label: 'Get', onClick: (e, btn) => addPreset(p, btn, redraw) }], primary: true, cls: 'tl-preset',
    }));
    const get = ready.lastElementChild.querySelector('button');
    if (get) get.setAttribute('aria-label', `Get ${p.label}`);
  }

  const mine = section(body, 'Tools you added');
  if (!list(servers).length) mine.insertAdjacentHTML('beforeend', '<p class="set-note">None yet.</p>');
  for (const s of list(servers)) mine.append(serverCard(s, redraw));

  const own = section(body, 'Add your own');
  own.insertAdjacentHTML('beforeend', `<p>A tool server gives agents more abilities. It is either a web address (a service on the internet or on your network) or a start command (a program this computer runs, usually through npx or uvx).</p>
    <div class="row-actions"><button type="button" class="btn primary small" data-r="add">Add a tool…</button></div>`);
  $('[data-r=add]', own).addEventListener('click', () => openMcpDialog(null, redraw));

  if (!phone) {
    const inst = section(body, 'What the app installed for these');
    runtimeRows(inst, runtime);
  }
  if (!phone && !HOSTED) await connectApp(body, redraw);
}

// ---- the tool editor ------------------------------------------------------------------------

export function toggleMcpKind(form) {
  const web = form.elements.kind.value === 'http';
  for (const el of form.querySelectorAll('.mcp-web')) el.hidden = !web;
  for (const el of form.querySelectorAll('.mcp-prog')) el.hidden = web;
}

export function openMcpDialog(server = null, redraw = () => {}) {
  const dlg = $('#dlg-mcp');
  const c = (server && server.config) || {};
  const phone = onPhone();
  fillWindow(dlg, `<form class="dlg-form" novalidate>
    <h2 class="dlg-title"></h2>
    <div class="dlg-body">
      <label class="field"><span>Name</span><input name="label" type="text" autocomplete="off"></label>
      <label class="field"><span>Kind</span><select name="kind">${phone ? '' : '<option value="stdio">A program on this computer</option>'}<option value="http">On the internet (web address)</option></select></label>
      <label class="field"><span>Description</span><input name="description" type="text" autocomplete="off"></label>
      <label class="field mcp-web"><span>Address</span><input name="url" type="url" autocomplete="off" spellcheck="false" placeholder="https://…"></label>
      <label class="field mcp-web"><span>Access token</span><input name="token" type="password" autocomplete="off" spellcheck="false"></label>
      <label class="field mcp-prog"><span>Command</span><input name="command" type="text" autocomplete="off" spellcheck="false" class="mono" placeholder="npx"></label>
      <label class="field mcp-prog"><span>Arguments, one per line</span><textarea name="args" rows="3" spellcheck="false" class="field-box mono"></textarea></label>
      <label class="field mcp-prog"><span>Environment, KEY=value per line</span><textarea name="env" rows="3" spellcheck="false" class="field-box mono"></textarea></label>
      <label class="check"><input name="enabled" type="checkbox"> On</label>
    </div>
    <div class="dlg-actions"><span class="grow"></span><button type="button" class="btn" data-r="cancel">Cancel</button><button type="submit" class="btn primary">Save</button></div>
  </form>`);
  $('.dlg-title', dlg).textContent = server ? `Edit tool: ${c.label || server.id}` : 'Add a tool';
  const form = $('form', dlg);
  const el = form.elements;
  el.label.value = c.label || '';
  el.kind.value = phone ? 'http' : (c.kind === 'http' ? 'http' : (server ? 'stdio' : 'http'));
  el.description.value = c.description || '';
  el.url.value = c.url || '';
  if (c.auth) el.token.placeholder = 'stored (leave blank to keep it)';
  el.command.value = c.command || '';
  el.args.value = list(c.args).join('\n');
  el.env.value = envLines(c.env);
  el.enabled.checked = server ? c.enabled !== false : true;
  toggleMcpKind(form);
  el.kind.addEventListener('change', () => toggleMcpKind(form));
  $('[data-r=cancel]', dlg).addEventListener('click', () => dlg.close());
  let id = server ? server.id : '';
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const typed = Object.fromEntries(['label', 'kind', 'description', 'url', 'command', 'args', 'env'].map((k) => [k, el[k].value]));
    typed.enabled = el.enabled.checked;
    if (typed.kind === 'http' && !typed.url.trim()) { toast('Type the tool\'s web address first.', true); el.url.focus(); return; }
    if (typed.kind !== 'http' && !typed.command.trim()) { toast('Type the command that starts the tool first.', true); el.command.focus(); return; }
    if (!id) id = newId(typed.label);
    const token = typed.kind === 'http' ? el.token.value.trim() : '';
    try {
      if (token) await api('/api/secrets', { method: 'POST', body: JSON.stringify({ name: tokenSecret(id), value: token }) });
      await api('/api/mcp', { method: 'POST', body: JSON.stringify({ id, config: mcpConfig(id, typed, server, !!token) }) });
      toast('The tool is saved.');
      dlg.close();
      redraw();
    } catch (err) { toast(err.message, true); }
  });
  dlg.showModal();
  focusSoon(el.label);
}
