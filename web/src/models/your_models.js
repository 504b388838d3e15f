// Settings › Your models: every model the person can use, with one card layout and one vocabulary —
// the text models on this computer and the person's versions of them, the models of the account's
// other computers, the models of Ollama here, the cloud services with their keys — and, at the end,
// the default models.
import { S } from '../state.js';
import { $ } from '../dom.js';
import { esc, gb, friendly, sentence, plural } from '../text.js';
import { api, afetch, failureText } from '../transport.js';
import { toast, confirmDlg } from '../ui.js';
import { emit } from '../events.js';
import { modelName, readableFile } from '../models.js';
import { loadElsewhere } from '../modelmenu.js';
import { loadAll } from '../lists.js';
import { readFrames } from '../frames.js';
import { onPhone } from '../dom.js';
import { ucard, capHTML } from '../settings/cards.js';
import { serviceOf } from './presets.js';
import { licenceWords, choiceValue, choiceBadge, cloudGroups, keyName, keyState, keyTestWords, otherComputers } from './rules.js';
import { loadDefaults, renderDefaultsBlock } from './defaults.js';
import { openModelDetails, trainOn } from './details.js';
import { openInstructions } from './instructions.js';
import { openOllamaDialog } from './ollama.js';
import { openCompare } from './compare.js';

const LEAD = 'Every model you can use, in one place. Any chat can pick another model from the menu at the top; new chats use the default models set at the end of this page.';

const quietly = (path) => api(path, { quiet: true }).catch(() => null);
const meId = (defaults) => (defaults && defaults.me) || (S.node && S.node.node && S.node.node.id) || '';

function badgeHTML(defaults, value) {
  const b = choiceBadge(defaults, value);
  return b ? [`<span class="badge choice" title="${esc(b.tip)}">${esc(b.words)}</span>`] : [];
}

// " (first choice)" for a model that is one of the default choices here.
function choiceSuffix(defaults, value) {
  const b = choiceBadge(defaults, value);
  return b ? ` (${b.words.toLowerCase()})` : '';
}

function section(title, cls = '') {
  const el = document.createElement('section');
  el.className = `ym-section${cls ? ` ${cls}` : ''}`;
  el.innerHTML = `<h3 class="ym-head">${esc(title)}</h3><div class="ym-cards"></div>`;
  return el;
}

function none(text) {
  const p = document.createElement('p');
  p.className = 'ym-none';
  p.textContent = text;
  return p;
}

async function reloadAll() {
  try { await loadAll(); } catch { /* the lists keep their last answer */ }
}

// ---- On this computer -----------------------------------------------------------------------------

// Adds the picture part as a progress stream into the card's line, then redraws.
async function addPicturePart(model, card, redraw) {
  let line = $('.ucard-note', card);
  if (!line) { line = document.createElement('p'); line.className = 'ucard-note'; $('.ucard-actions', card).before(line); }
  line.textContent = 'Adding the picture part';
  let failed = '';
  try {
    const res = await afetch('/api/local/models/see-images', {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ file: model.file }),
    });
    if (!res.ok) throw new Error(await failureText(res));
    await readFrames(res.body, (ev) => {
      if (ev.error) failed = ev.error;
      else if (ev.total > 0 && ev.completed >= 0) line.textContent = `Adding the picture part · ${Math.floor((100 * ev.completed) / ev.total)}%`;
    });
  } catch (e) { failed = e.message; }
  if (failed) { line.textContent = friendly(failed); toast(failed, true); return; }
  toast('The model can see pictures now.');
  redraw();
}

function localCards(box, local, defaults, redraw) {
  const me = meId(defaults);
  const installed = local.installed || [];
  const variants = local.variants || [];
  const opts = { installed, redraw };
  for (const m of installed) {
    const value = choiceValue({ key: `local/${m.file}`, provider: 'local', locality: 'local' }, me);
    const caps = [];
    if (m.sees_images) caps.push(capHTML('sees pictures'));
    if (m.mixture) caps.push(capHTML('mixture model', 'Only part of the model works on each word, so it answers faster than its size suggests.'));
    const origin = m.origin || {};
    const blurb = origin.trained_from
      ? `Your trained version of ${origin.trained_from} (round ${origin.generation ?? 1}).`
      : (m.about || 'A text model kept on this computer. Chats that use it run here, privately.');
    const facts = [m.size_bytes ? gb(m.size_bytes) : '', licenceWords(m.license), 'on this device'].filter(Boolean).join(' · ');
    // A button acts on its own card: the card is there by the time it is pressed.
    let card = null;
    const buttons = [];
    if (m.can_see_images && !m.sees_images) buttons.push({ label: 'Let it see pictures', onClick: () => addPicturePart(m, card, redraw) });
    buttons.push({ label: 'Train', onClick: () => trainOn(m) });
    buttons.push({ label: 'Details', onClick: () => openModelDetails(m, opts) });
    card = ucard({ title: readableFile(m.file), badges: badgeHTML(defaults, value), caps, blurb, facts, buttons, cls: 'ym-local' });
    card.dataset.file = m.file;
    box.append(card);
  }
  for (const v of variants) {
    const base = installed.find((m) => m.file === v.base_file);
    const value = choiceValue({ key: `local/variant:${v.name}`, provider: 'local', locality: 'local' }, me);
    const blurb = `Your version of ${v.base_file}, with your own built-in prompt${v.remove_builtin ? ' in place of its maker\'s' : ''}.${v.notes ? ` ${v.notes}` : ''}`;
    const card = ucard({
      title: v.label || v.name, badges: badgeHTML(defaults, value), blurb, cls: 'ym-version',
      buttons: [
        { label: 'Built-in prompt', onClick: () => openInstructions(base, v, opts) },
        { label: 'Remove', onClick: async () => {
          if (!(await confirmDlg('Remove this version? The model it is built on stays.', 'Remove'))) return;
          try { await api(`/api/local/variants/${encodeURIComponent(v.name)}`, { method: 'DELETE' }); } catch (e) { toast(e.message, true); return; }
          await reloadAll();
          redraw();
        } },
      ],
    });
    card.dataset.version = v.name;
    box.append(card);
  }
  if (!installed.length && !variants.length) box.append(none('None yet. "Get a model" downloads one that fits this computer.'));
}

// ---- On your other computers ----------------------------------------------------------------------

function computerCards(box, defaults, redraw) {
  const list = otherComputers(S.models, S.elsewhere);
  for (const c of list) {
    if (c.reason) {
      box.append(ucard({
        title: c.name, badges: ['<span class="badge off">NOT REACHABLE</span>'], blurb: sentence(c.reason, [c.name]), cls: 'ym-computer faded',
        buttons: [{ label: 'Try again', onClick: async () => { await loadElsewhere(true); redraw(); } }],
      }));
      continue;
    }
    const count = plural(c.models.length, 'model').toUpperCase();
    box.append(ucard({
      title: c.name, badges: [`<span class="badge local">${esc(count)}</span>`], cls: 'ym-computer',
      blurb: 'Chats that use these models run on that computer; the answers come back here.',
      facts: c.models.map((m) => `${modelName(m)}${choiceSuffix(defaults, m.key)}`).join(' · '),
    }));
  }
  return list.length;
}

// ---- Ollama on this computer ----------------------------------------------------------------------

function ollamaCards(box, defaults, redraw) {
  const provider = ((S.node && S.node.providers) || []).find((p) => p.kind === 'ollama' && p.enabled !== false);
  if (!provider) return 0;
  const models = S.models.filter((m) => m.provider === provider.id && !m.node);
  for (const m of models) {
    box.append(ucard({
      title: modelName(m), badges: badgeHTML(defaults, choiceValue(m, meId(defaults))), cls: 'ym-ollama',
      blurb: 'Kept by Ollama, a separate program installed on this computer.',
      facts: [m.size_bytes ? gb(m.size_bytes) : '', 'on this device'].filter(Boolean).join(' · '),
      buttons: [
        { label: 'Built-in prompt', onClick: () => openOllamaDialog(provider.id, m.model, { redraw }) },
        { label: 'Remove', onClick: async () => {
          if (!(await confirmDlg(`Remove ${m.model} from Ollama? This frees its disk space.`, 'Remove'))) return;
          try {
            await api('/api/models/delete', { method: 'POST', body: JSON.stringify({ provider: provider.id, model: m.model }) });
          } catch (e) { toast(e.message, true); return; }
          await reloadAll();
          redraw();
        } },
      ],
    }));
  }
  return models.length;
}

// ---- Cloud services -------------------------------------------------------------------------------

// The saved form of a provider, unchanged but for `enabled`.
function configOf(p, enabled) {
  return {
    kind: p.kind, base_url: p.base_url, locality: p.locality, secret: null, models: p.models || [],
    label: p.label ?? null, service: serviceOf(p), workspace_id: p.workspace_id ?? null, enabled,
  };
}

function chipsRow(models, defaults) {
  const wrap = document.createElement('div');
  wrap.className = 'ym-chips-wrap';
  const row = document.createElement('div');
  row.className = 'ym-chips one-row';
  row.innerHTML = models.map((m) => `<span class="chip">${esc(modelName(m))}${choiceBadge(defaults, m.key) ? `<small>${esc(choiceBadge(defaults, m.key).words.toLowerCase())}</small>` : ''}</span>`).join('');
  wrap.append(row);
  if (models.length) {
    const more = document.createElement('button');
    more.type = 'button';
    more.className = 'link-btn ym-more';
    more.hidden = true;
    more.textContent = `Show all (${models.length})`;
    more.addEventListener('click', () => {
      const open = row.classList.toggle('one-row');
      more.textContent = open ? `Show all (${models.length})` : 'Show fewer';
    });
    wrap.append(more);
    // Whether the chips fit is known once the row is laid out; a row with no height yet counts.
    requestAnimationFrame(() => {
      more.hidden = row.clientHeight ? row.scrollHeight <= row.clientHeight + 1 : models.length <= 4;
    });
  }
  return wrap;
}

function keyRow(p, defaults, redraw) {
  const starter = p.id === 'starter';
  const models = S.models.filter((m) => m.provider === p.id && !m.node);
  const row = document.createElement('div');
  row.className = 'ym-key';
  row.dataset.provider = p.id;
  row.innerHTML = `<div class="ym-key-line"><span class="ym-key-name"></span><span class="ym-key-state"></span>
    <span class="ym-key-actions"></span></div><p class="ym-test" hidden></p>`;
  $('.ym-key-name', row).textContent = keyName(p);
  $('.ym-key-state', row).textContent = keyState(p, models.length);
  const actions = $('.ym-key-actions', row);
  if (!starter) {
    const sw = document.createElement('label');
    sw.className = 'ym-switch';
    sw.innerHTML = '<input type="checkbox" role="switch"><span>On</span>';
    const box = $('input', sw);
    box.checked = p.enabled !== false;
    box.setAttribute('aria-label', `${keyName(p)}: on`);
    box.addEventListener('change', async () => {
      const on = box.checked;
      try {
        await api('/api/providers', { method: 'POST', body: JSON.stringify({ id: p.id, config: configOf(p, on), key: null }) });
      } catch (e) { box.checked = !on; toast(e.message, true); return; }
      toast(on ? 'It is switched on.' : 'It is switched off.');
      await reloadAll();
      redraw();
    });
    actions.append(sw);
  }
  const button = (label, onClick) => {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'btn small';
    b.textContent = label;
    b.addEventListener('click', onClick);
    actions.append(b);
  };
  const line = $('.ym-test', row);
  button('Test', async () => {
    line.hidden = false;
    line.className = 'ym-test';
    line.textContent = 'Testing…';
    let answer = null;
    let thrown = null;
    try { answer = await api(`/api/providers/${encodeURIComponent(p.id)}/test`, { method: 'POST' }); } catch (e) { thrown = e; }
    if (!thrown && answer && answer.ok) {
      const names = answer.models || [];
      line.classList.add('ok');
      line.innerHTML = '<b>WORKS</b> <span></span>';
      line.lastChild.textContent = `${plural(names.length, 'model')}: ${names.slice(0, 8).join(', ')}${names.length > 8 ? ', …' : ''}`;
      reloadAll();
    } else {
      line.classList.add('bad');
      line.innerHTML = '<b>NOT YET</b> <span></span>';
      line.lastChild.textContent = keyTestWords(answer, thrown);
    }
  });
  if (!starter) {
    button('Edit', () => emit('open-provider', { provider: p, service: null }));
    button('Remove', async () => {
      if (!(await confirmDlg(`Remove ${keyName(p)} from the app?`, 'Remove'))) return;
      try { await api(`/api/providers/${encodeURIComponent(p.id)}`, { method: 'DELETE' }); } catch (e) { toast(e.message, true); return; }
      await reloadAll();
      redraw();
    });
  }
  row.append(chipsRow(models, defaults));
  return row;
}

function cloudCards(box, secrets, defaults, redraw) {
  const groups = cloudGroups((S.node && S.node.providers) || [], secrets || [], S.models);
  for (const g of groups) {
    const body = document.createElement('div');
    body.className = 'ym-keys';
    for (const p of g.keys) body.append(keyRow(p, defaults, redraw));
    if (g.service !== 'starter' && g.service !== 'custom') {
      const add = document.createElement('button');
      add.type = 'button';
      add.className = 'btn small ym-add-key';
      add.textContent = 'Add another key';
      add.addEventListener('click', () => emit('open-provider', { provider: null, service: g.service }));
      body.append(add);
    }
    const card = ucard({ title: g.name, badges: ['<span class="badge cloud">CLOUD</span>'], actions: body, cls: 'ym-service' });
    card.dataset.service = g.service;
    box.append(card);
  }
  if (!groups.length) box.append(none('None yet.'));
}

// ---- the page ---------------------------------------------------------------------------------------

function topButtons() {
  const row = document.createElement('div');
  row.className = 'ym-top';
  const add = (label, fn, primary = false) => {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = primary ? 'btn primary' : 'btn';
    b.textContent = label;
    b.addEventListener('click', fn);
    row.append(b);
  };
  add('Get a model', () => emit('open-settings', { page: 'local' }), true);
  add('Add a cloud service', () => emit('open-provider', { provider: null, service: null }));
  add('Compare two models', () => openCompare());
  return row;
}

export async function renderModelsPage(pane) {
  const seq = (pane._ymSeq || 0) + 1;
  pane._ymSeq = seq;
  const [local, secrets, defaults] = await Promise.all([quietly('/api/local'), quietly('/api/secrets'), loadDefaults()]);
  if (pane._ymSeq !== seq) return;
  const redraw = () => renderModelsPage(pane);
  const page = document.createElement('div');
  page.className = 'ym-page';
  const lead = document.createElement('p');
  lead.className = 'ym-lead';
  lead.textContent = LEAD;
  page.append(lead, topButtons());

  const phone = onPhone();
  if (!phone && local) {
    const here = section('On this computer');
    localCards($('.ym-cards', here), local, defaults, redraw);
    page.append(here);
  }
  const others = section(phone ? 'On your computers' : 'On your other computers');
  if (computerCards($('.ym-cards', others), defaults, redraw)) page.append(others);
  const ollama = section('Ollama on this computer');
  if (ollamaCards($('.ym-cards', ollama), defaults, redraw)) page.append(ollama);
  const cloud = section('Cloud services');
  cloudCards($('.ym-cards', cloud), secrets, defaults, redraw);
  page.append(cloud);
  renderDefaultsBlock(page, defaults, meId(defaults), redraw);
  pane.replaceChildren(page);
}
