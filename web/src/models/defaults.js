// The default models block at the end of Your models: the account's First, Second and Third choice,
// which model new chats use here, and each computer's own choices.
import { S } from '../state.js';
import { $, $$ } from '../dom.js';
import { esc } from '../text.js';
import { api } from '../transport.js';
import { toast, infoWindow } from '../ui.js';
import { loadAll } from '../lists.js';
import { ucard } from '../settings/cards.js';
import { CHOICE_WORDS, choiceGroups, choiceNameIn, inUseLine } from './rules.js';

export { CHOICE_WORDS, choiceValue, choicesHere, choiceBadge } from './rules.js';

let me = '';

const myName = () => (S.node && S.node.node && S.node.node.name) || 'this computer';

// The default choices (GET /api/defaults); null when they cannot be read.
export async function loadDefaults() {
  try {
    const d = await api('/api/defaults', { quiet: true });
    if (d && d.me) me = d.me;
    return d;
  } catch { return null; }
}

// A choice value named for people.
export function choiceName(value) {
  return choiceNameIn(value, S.models, me || (S.node && S.node.node && S.node.node.id) || '');
}

// The three labelled menus, starting on `current`; a value no longer listed stays chosen and says so.
export function defaultsSelects(current = [], nodeId = me) {
  const groups = choiceGroups(S.models, { me: nodeId, myName: myName(), providers: (S.node && S.node.providers) || [] });
  const box = document.createElement('div');
  box.className = 'defaults-menus';
  CHOICE_WORDS.forEach((words, i) => {
    const value = current[i] || '';
    const listed = groups.some((g) => g.options.some((o) => o.value === value));
    const parts = [];
    if (i > 0) parts.push('<option value="">None</option>');
    else if (!value) parts.push('<option value="" disabled>Choose a model</option>');
    if (value && !listed) parts.push(`<option value="${esc(value)}">${esc(`${choiceName(value)} (not reachable now)`)}</option>`);
    for (const g of groups) {
      parts.push(`<optgroup label="${esc(g.label)}">`);
      for (const o of g.options) parts.push(`<option value="${esc(o.value)}">${esc(o.name)}</option>`);
      parts.push('</optgroup>');
    }
    const label = document.createElement('label');
    label.className = 'field';
    label.innerHTML = `<span>${esc(words)}</span><select data-choice="${i}">${parts.join('')}</select>`;
    $('select', label).value = value;
    box.append(label);
  });
  return box;
}

const picked = (root) => $$('select[data-choice]', root).map((s) => s.value || '');

// The computers whose choices the block shows: this one, and every one that has its own choices.
// (The account's device list is not served by this node, so other computers without their own
// choices are not listed.)
function devicesOf(defaults) {
  const names = {};
  for (const n of (window.__switchNodes || [])) names[n.node_id] = n.name;
  for (const e of S.elsewhere) if (e.node && e.name) names[e.node] = e.name;
  for (const m of S.models) if (m.node && m.node_name) names[m.node] = m.node_name;
  const ids = [defaults.me, ...Object.keys(defaults.devices || {}).filter((id) => id !== defaults.me)];
  return ids.map((id) => ({ id, name: id === defaults.me ? myName() : (names[id] || 'another computer') }));
}

async function reloadAll() {
  try { await loadAll(); } catch { /* the lists keep their last answer */ }
}

// The block, drawn at the end of `pane`; `redraw` draws the page again after a change.
export function renderDefaultsBlock(pane, defaults, nodeId, redraw = () => {}) {
  if (!defaults) return;
  me = nodeId || defaults.me || me;
  const section = document.createElement('section');
  section.className = 'ym-section ym-defaults';
  section.innerHTML = `<h3 class="ym-head" title="New chats use the first of these that can answer here.">Default models</h3>`;

  const menus = defaultsSelects(defaults.all || [], me);
  const actions = document.createElement('div');
  actions.className = 'defaults-save';
  actions.append(menus);
  const save = document.createElement('button');
  save.type = 'button';
  save.className = 'btn primary';
  save.textContent = 'Save default models';
  actions.append(save);
  const card = ucard({ title: 'All my devices', actions, cls: 'ym-defaults-card' });
  $('.ucard-title', card).insertAdjacentHTML('afterend', '<span class="ucard-sub">· every device uses these unless it has its own below</span>');
  save.addEventListener('click', async () => {
    const all = picked(menus);
    if (!all[0]) { toast('Pick a first choice.', true); return; }
    try {
      await api('/api/defaults', { method: 'POST', body: JSON.stringify({ all }) });
    } catch (e) { toast(e.message, true); return; }
    await reloadAll();
    toast('Default models saved. Every device without its own now uses them.');
    redraw();
  });
  section.append(card);

  const line = document.createElement('p');
  line.className = 'ym-in-use';
  line.textContent = inUseLine(S.node, choiceName);
  section.append(line);

  for (const device of devicesOf(defaults)) {
    const own = ((defaults.devices || {})[device.id] || []).filter(Boolean);
    const row = document.createElement('div');
    row.className = 'ym-device';
    row.innerHTML = `<span class="ym-device-name"></span><span class="ym-device-words"></span><button type="button" class="link-btn"></button>`;
    $('.ym-device-name', row).textContent = device.name;
    $('.ym-device-words', row).textContent = own.length
      ? `Default models of its own: ${own.map(choiceName).join(', then ')}`
      : 'Uses the default models of all my devices';
    const change = $('.link-btn', row);
    change.textContent = own.length ? 'Change' : 'Choose for this device';
    change.addEventListener('click', () => deviceWindow(device, defaults, own.length > 0, redraw));
    section.append(row);
  }
  pane.append(section);
}

function deviceWindow(device, defaults, hasOwn, redraw) {
  const start = hasOwn ? (defaults.devices || {})[device.id] : (defaults.all || []);
  const post = async (choices, done) => {
    try {
      await api('/api/defaults', { method: 'POST', body: JSON.stringify({ device: device.id, choices }) });
    } catch (e) { toast(e.message, true); return; }
    $('#dlg-info').close();
    await reloadAll();
    toast(done);
    redraw();
  };
  const actions = [];
  if (hasOwn) {
    actions.push({ label: 'Use the default models of all my devices',
      onClick: () => post([], `${device.name} now uses the default models of all my devices.`) });
  }
  actions.push({ label: 'Save for this device', primary: true, onClick: (body) => {
    const choices = picked(body);
    if (!choices[0]) { toast('Pick a first choice.', true); return; }
    post(choices, `${device.name} now uses its own default models.`);
  } });
  infoWindow(`Default models of ${device.name}`, '', (body) => body.append(defaultsSelects(start, me)), actions);
}
