// Settings › Advanced and its two sub-pages: Connection details (this computer's addresses, the keys
// other devices use, the address other programs use its local models at, and the key rule) and Background programs (the extra programs the app starts and
// stops, with the program window #dlg-runner); and the "Long chats" setting.
import { S, update } from '../state.js';
import { $ } from '../dom.js';
import { esc, newId } from '../text.js';
import { api, useAccessKey } from '../transport.js';
import { toast, confirmDlg, ask, fillWindow, focusSoon } from '../ui.js';
import { compactValue, compactSaved } from './node_words.js';
import { envLines, localAddress, networkAddress, runnerConfig } from './tool_words.js';

const list = (v) => (Array.isArray(v) ? v : []);

async function readNode() {
  try { update({ node: await api('/api/node', { quiet: true }) }); } catch { /* the old record stays */ }
}

export function renderAdvancedPage(body) {
  const at = S.node && Number.isFinite(Number(S.node.compact_at)) ? Number(S.node.compact_at) : 80;
  body.innerHTML = `<p>Settings most people never need.</p>
    <div class="kv"><span>Connection details</span><span class="kv-val">This computer's address and the keys other devices use. <button type="button" class="btn small" data-goto="access" aria-label="Open Connection details">Open</button></span></div>
    <div class="kv"><span>Background programs</span><span class="kv-val">Extra programs the app starts and stops for you. <button type="button" class="btn small" data-goto="engines" aria-label="Open Background programs">Open</button></span></div>
    <section class="set-block"><h3 class="set-h">Long chats</h3>
      <p class="set-note">When a chat reaches this share of what its model can read at once, the chat's own model summarises the oldest part and reads the summary from then on. The whole chat stays on screen. 0 turns it off.</p>
      <div class="kv"><label for="adv-compact">Summarise at</label><span class="kv-val"><input id="adv-compact" name="compact_at" type="number" min="0" max="95" step="5" value="${esc(at)}" class="adv-compact"> % full
        <button type="button" class="btn small primary" data-r="compact">Save</button></span></div>
    </section>`;
  $('[data-r=compact]', body).addEventListener('click', async () => {
    const n = compactValue($('#adv-compact', body).value);
    try {
      await api('/api/config/server', { method: 'POST', body: JSON.stringify({ compact_at: n }) });
      await readNode();
      toast(compactSaved(n));
      renderAdvancedPage(body);
    } catch (e) { toast(e.message, true); }
  });
}

// ---- Connection details -----------------------------------------------------------------------

// Where programs that speak the OpenAI API reach this computer's local models.
const SERVE = '/api/serve/v1';

// The label of the key this computer's browser takes when "Require a key" is switched on from it.
const OWN_KEY = 'this-computer';

export async function renderAccessPage(body) {
  const [keys, check, sync] = await Promise.all([
    api('/api/auth/keys').catch(() => []),
    api('/api/auth/check').catch(() => ({})),
    api('/api/sync/status', { quiet: true }).catch(() => ({})),
  ]);
  const addresses = list(sync.self_addresses);
  // "Require a key" is the setting itself; callers elsewhere need a key also without it, unless the
  // app listens on this computer only.
  const required = !!check.require_auth;
  const elsewhere = !!check.auth_required;
  const redraw = () => renderAccessPage(body);
  body.innerHTML = `<p>This page is only for connecting another device to this computer by its address. Devices signed in to your account find each other without it.</p>
    <section class="set-block"><h3 class="set-h">This computer's address</h3>
      ${addresses.length ? addresses.map((a) => `<p class="mono">${esc(a)}</p>`).join('') : '<p class="set-note">No address was found yet. Is this computer on a network?</p>'}</section>
    <section class="set-block ac-keys"><h3 class="set-h">Keys in use</h3>
      ${list(keys).length ? '' : '<p class="set-note">None yet.</p>'}</section>
    <section class="set-block"><h3 class="set-h">A new key</h3>
      <label class="field"><span>A name for the device, for example Phone</span><input name="label" type="text" autocomplete="off"></label>
      <div class="row-actions"><button type="button" class="btn primary small" data-r="make">Show connection details</button></div>
      <div class="ac-new" role="status"></div></section>
    <section class="set-block ac-serve"><h3 class="set-h">Other programs</h3>
      <p>A program that speaks the OpenAI API can use this computer's local models. Give it the base address below, and a key made on this page as its API key; it is sent as "Authorization: Bearer" followed by the key.${required ? '' : ' A program on this computer needs no key.'}</p>
      <div class="kv"><span>On this computer</span><span class="kv-val mono">${esc(localAddress(S.node && S.node.port, window.location.port, SERVE))}</span></div>
      ${addresses.length ? `<div class="kv"><span>From other devices</span><span class="kv-val mono">${addresses.map((a) => esc(networkAddress(a, SERVE))).join('<br>')}</span></div>` : ''}</section>
    <section class="set-block"><h3 class="set-h">Require a key</h3>
      <p>${required ? 'From everything, this computer\'s own browser included' : elsewhere ? 'From other devices only' : 'From no one: the app listens on this computer only, so other devices cannot reach it'}</p>
      <div class="row-actions"><button type="button" class="btn small" data-r="rule">${required ? 'Allow this computer\'s own browser without a key…' : 'Require a key from this computer\'s own browser too'}</button></div></section>`;
  const box = $('.ac-keys', body);
  for (const k of list(keys)) {
    const row = document.createElement('div');
    row.className = 'kv';
    row.innerHTML = `<span></span><span class="kv-val mono"></span>`;
    row.firstChild.textContent = k.label;
    row.lastChild.textContent = k.hint || '';
    if (k.label === 'account') {
      row.insertAdjacentHTML('beforeend', '<span class="set-note">It is used by your account.</span>');
    } else {
      if (k.label === OWN_KEY) row.insertAdjacentHTML('beforeend', '<span class="set-note">This computer\'s browser uses it.</span>');
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'btn small';
      b.textContent = 'Remove';
      b.setAttribute('aria-label', `Remove ${k.label}`);
      b.addEventListener('click', async () => {
        if (!(await confirmDlg(`Revoke the key "${k.label}"?`, 'Revoke'))) return;
        try { await api(`/api/auth/keys/${encodeURIComponent(k.label)}`, { method: 'DELETE' }); redraw(); } catch (e) { toast(e.message, true); }
      });
      row.append(b);
    }
    box.append(row);
  }
  $('[data-r=make]', body).addEventListener('click', async () => {
    const field = $('[name=label]', body);
    const label = field.value.trim();
    const out = $('.ac-new', body);
    if (!label) {
      out.innerHTML = '<p class="bad" role="alert">Type a name for the device first.</p>';
      field.focus();
      return;
    }
    try {
      const r = await api('/api/auth/keys', { method: 'POST', body: JSON.stringify({ label }) });
      // The key shows once, here only: never in an address, the log or local storage.
      out.innerHTML = '<p>On the other device, enter this computer\'s address (above) and this key. The key is shown once:</p><p class="newkey mono"></p>';
      $('.newkey', out).textContent = r.key || '';
      field.value = '';
      field.defaultValue = '';
    } catch (e) { toast(e.message, true); }
  });
  $('[data-r=rule]', body).addEventListener('click', async () => {
    if (required) {
      const ok = await ask({ title: 'Are you sure?', text: 'Allow this computer\'s own browser to reach the app without a key? Other devices still need one.', ok: 'Allow' });
      if (!ok) return;
    }
    try {
      // This browser keeps working once its own calls need a key: it takes one of its own first.
      if (!required) {
        const made = await api('/api/auth/keys', { method: 'POST', body: JSON.stringify({ label: OWN_KEY }) });
        useAccessKey(made.key);
      }
      await api('/api/config/server', { method: 'POST', body: JSON.stringify({ require_auth: !required }) });
      toast('Your changes are saved.');
      redraw();
    } catch (e) { toast(e.message, true); }
  });
}

// ---- Background programs ----------------------------------------------------------------------

function runnerRow(item, redraw) {
  const c = item.config || {};
  const st = item.status || {};
  const row = document.createElement('div');
  row.className = 'ucard en-runner';
  row.dataset.id = c.id;
  row.innerHTML = `<div class="ucard-top"><h4 class="ucard-title"></h4><span class="badge ${st.running ? 'ok' : 'neutral'}"></span></div>
    <p class="ucard-blurb"></p><div class="ucard-actions"></div><pre class="en-log mono" hidden></pre>`;
  $('.ucard-title', row).textContent = c.name || c.id;
  $('.badge', row).textContent = st.running ? 'RUNNING' : String(st.exit || 'stopped');
  $('.ucard-blurb', row).textContent = c.description || '';
  const acts = $('.ucard-actions', row);
  const log = $('.en-log', row);
  const add = (text, fn) => {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'btn small';
    b.textContent = text;
    b.setAttribute('aria-label', `${text} ${c.name || c.id}`);
    b.addEventListener('click', fn);
    acts.append(b);
    return b;
  };
  const id = encodeURIComponent(c.id);
  add(st.running ? 'Stop' : 'Start', async () => {
    try {
      if (st.running) {
        await api(`/api/runners/${id}/stop`, { method: 'POST' });
      } else {
        const r = await api(`/api/runners/${id}/start`, { method: 'POST' });
        toast(r && r.status && r.status.running ? 'Started' : 'Exited at once; see the log');
      }
      redraw();
    } catch (e) { toast(e.message, true); }
  });
  add('Log', async () => {
    if (!log.hidden) { log.hidden = true; return; }
    try {
      const r = await api(`/api/runners/${id}/log`);
      const lines = list(r.log);
      log.textContent = lines.length ? lines.join('\n') : '(empty)';
      log.hidden = false;
      log.scrollTop = log.scrollHeight;
    } catch (e) { toast(e.message, true); }
  });
  add('Edit', () => openRunnerDialog(c, false, redraw));
  add('Remove', async () => {
    if (!(await confirmDlg(`Remove the program "${c.id}" from the list?`, 'Remove'))) return;
    try { await api(`/api/runners/${id}`, { method: 'DELETE' }); redraw(); } catch (e) { toast(e.message, true); }
  });
  return row;
}

export async function renderEnginesPage(body) {
  const [runners, presets] = await Promise.all([
    api('/api/runners').catch(() => []),
    api('/api/runners/presets').catch(() => []),
  ]);
  const answered = performance.now();
  const redraw = () => renderEnginesPage(body);
  body.innerHTML = `<p>Programs the app starts and stops for you. The text runtime, the engine and training jobs appear here on their own; this list is for anything extra.</p>
    <div class="en-list"></div>
    <div class="row-actions">${list(presets).length ? `<select name="preset" aria-label="Add from a preset"><option value="">Add from a preset…</option>${list(presets).map((p, i) => `<option value="${i}">${esc(p.name || p.id)}</option>`).join('')}</select>` : ''}
      <button type="button" class="btn primary small" data-r="add">Add a program</button></div>
    <p class="set-note">Programs marked "Start with the app" come up when Corvane starts and go down with it.</p>`;
  const box = $('.en-list', body);
  const frag = document.createDocumentFragment();
  for (const item of list(runners)) frag.append(runnerRow(item, redraw));
  if (!list(runners).length) box.innerHTML = '<p class="set-note">Nothing extra yet.</p>';
  else box.append(frag);
  const menu = $('[name=preset]', body);
  if (menu) {
    menu.addEventListener('change', () => {
      const p = list(presets)[Number(menu.value)];
      menu.value = '';
      if (p) openRunnerDialog({ ...p, id: '' }, true, redraw);
    });
  }
  $('[data-r=add]', body).addEventListener('click', () => openRunnerDialog(null, false, redraw));
  performance.mark('cvn-engines-drawn', { detail: { ms: performance.now() - answered } });
}

// The program window: a runner to edit, a preset to add (with an empty id), or a new one.
export function openRunnerDialog(runner = null, preset = false, redraw = () => {}) {
  const dlg = $('#dlg-runner');
  const r = runner || {};
  const title = preset ? `Add program: ${r.name || ''}` : runner ? `Edit program: ${r.name || r.id}` : 'New background program';
  fillWindow(dlg, `<form class="dlg-form" novalidate>
    <h2 class="dlg-title"></h2>
    <div class="dlg-body">
      <label class="field"><span>Name</span><input name="name" type="text" autocomplete="off"></label>
      <label class="field"><span>Command</span><input name="command" type="text" autocomplete="off" spellcheck="false" class="mono"></label>
      <label class="field"><span>Arguments, one per line</span><textarea name="args" rows="3" spellcheck="false" class="field-box mono"></textarea></label>
      <label class="field"><span>Working folder (optional)</span><input name="cwd" type="text" autocomplete="off" spellcheck="false"></label>
      <label class="field"><span>Health URL (optional)</span><input name="health_url" type="url" autocomplete="off" spellcheck="false"></label>
      <label class="field"><span>Environment, KEY=value per line (optional)</span><textarea name="env" rows="3" spellcheck="false" class="field-box mono"></textarea></label>
      <label class="field"><span>Notes</span><input name="description" type="text" autocomplete="off"></label>
      <label class="check"><input name="autostart" type="checkbox"> Start with the app</label>
    </div>
    <div class="dlg-actions"><span class="grow"></span><button type="button" class="btn" data-r="cancel">Cancel</button><button type="submit" class="btn primary">Save</button></div>
  </form>`);
  $('.dlg-title', dlg).textContent = title;
  const form = $('form', dlg);
  const el = form.elements;
  el.name.value = r.name || '';
  el.command.value = r.command || '';
  el.args.value = list(r.args).join('\n');
  el.cwd.value = r.cwd || '';
  el.health_url.value = r.health_url || '';
  el.env.value = envLines(r.env);
  el.description.value = r.description || '';
  el.autostart.checked = !!r.autostart;
  $('[data-r=cancel]', dlg).addEventListener('click', () => dlg.close());
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const typed = Object.fromEntries(['name', 'command', 'args', 'cwd', 'health_url', 'env', 'description'].map((k) => [k, el[k].value]));
    typed.autostart = el.autostart.checked;
    if (!typed.command.trim()) { toast('Type the command that starts it first.', true); el.command.focus(); return; }
    const id = r.id || newId(typed.name);
    try {
      await api('/api/runners', { method: 'POST', body: JSON.stringify(runnerConfig(id, typed)) });
      toast('Your changes are saved.');
      dlg.close();
      redraw();
    } catch (err) { toast(err.message, true); }
  });
  dlg.showModal();
  focusSoon(el.name);
}

export const ADVANCED_PAGES = { advanced: renderAdvancedPage, access: renderAccessPage, engines: renderEnginesPage };
