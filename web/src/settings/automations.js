// Settings › Automations: what starts an agent by itself (a schedule, a file landing in a folder, a
// web call, a new e-mail), each run now, edited and removed, and the window that makes and edits one
// (#dlg-trigger), turning "How often" into a five-field cron schedule and back.
import { S } from '../state.js';
import { $, $$ } from '../dom.js';
import { esc, folderText, newId, friendly } from '../text.js';
import { api } from '../transport.js';
import { toast, confirmDlg, fillWindow, notice, goLink, outAfter } from '../ui.js';
import { renderModelSelect } from '../modelmenu.js';
import { loadSessions } from '../lists.js';
import { emit } from '../events.js';
import { ucard, buttonRow } from './cards.js';
import {
  TRIGGER_KINDS, TRIGGER_FILLS, WEEKDAYS, kindName, fillTip, cronFromForm, formFromCron, triggerDetail, makeHookToken,
} from './automation_words.js';

export { cronWords, cronFromForm, formFromCron } from './automation_words.js';

const agentName = (slug) => {
  const a = S.agents.find((x) => x.slug === slug);
  return a ? a.spec.name : slug;
};

export async function renderTriggersPage(body) {
  const [listed, agentsHere] = await Promise.all([
    api('/api/triggers', { quiet: true }).catch(() => []),
    api('/api/agents', { quiet: true }).catch(() => null),
  ]);
  const list = Array.isArray(listed) ? listed : [];
  // An automation whose agent was deleted stays as it was and cannot run: its card says so. Only
  // from an agent list that was read, never from one that failed.
  const gone = (slug) => Array.isArray(agentsHere) && !!slug && !agentsHere.some((a) => a.slug === slug);
  const redraw = () => renderTriggersPage(body);
  body.replaceChildren();
  const rows = document.createElement('div');
  rows.className = 'ym-cards';
  if (!list.length) {
    rows.innerHTML = '<p class="set-note">Nothing yet. An automation starts an agent by itself: on a schedule, when a file lands in a folder, when a web service calls, or when an email arrives.</p>';
  }
  for (const t of list) {
    const card = ucard({
      title: t.label || t.id,
      badges: [`<span class="badge neutral">${esc(kindName(t.kind).toUpperCase())}</span>`,
        `<span class="badge ${t.enabled ? 'ok' : 'off'}">${t.enabled ? 'ON' : 'OFF'}</span>`],
      facts: `${agentName(t.agent)} · ${t.kind === 'watch' ? folderText(t.path || '', S.homeDir) : triggerDetail(t)}`,
      factsTip: t.kind === 'watch' ? t.path || '' : '',
      note: gone(t.agent) ? `Its agent (${t.agent}) was deleted, so it cannot run. Choose another agent under Edit.` : '',
      cls: t.enabled ? '' : 'faded',
      actions: buttonRow([
        {
          label: 'Run now',
          onClick: async (e, btn) => {
            try {
              await api(`/api/triggers/${encodeURIComponent(t.id)}/fire`, { method: 'POST', loud: true });
              outAfter(btn).textContent = 'It has started. Its work shows in the agent\'s chats.';
              setTimeout(() => { loadSessions().catch(() => {}); }, 2500);
            } catch (err) { outAfter(btn).textContent = friendly(err); }
          },
        },
        { label: 'Edit', onClick: () => openTriggerDialog(t) },
        {
          label: 'Remove',
          danger: true,
          onClick: async () => {
            if (!(await confirmDlg(`Remove the automation "${t.id}"?`, 'Remove'))) return;
            try { await api(`/api/triggers/${encodeURIComponent(t.id)}`, { method: 'DELETE' }); await redraw(); } catch (err) { toast(err.message, true); }
          },
        },
      ]),
    });
    card.dataset.id = t.id;
    rows.append(card);
  }
  const about = document.createElement('p');
  about.className = 'set-note';
  about.textContent = 'Each run shows up as a chat under the agent, named after the automation and the date.';
  body.append(rows, buttonRow([{ label: 'New automation', onClick: () => openTriggerDialog(null) }], { primary: true }), about);
}

// Shows only the kind's own fields, with its tip and example.
export function toggleTriggerKind(form) {
  const kind = form.elements.kind.value;
  for (const el of $$('[data-kind]', form)) el.hidden = el.dataset.kind !== kind;
  $('.trig-tip', form).textContent = fillTip(kind);
  form.elements.prompt.placeholder = (TRIGGER_FILLS[kind] || TRIGGER_FILLS.cron).example;
}

// The schedule block: the time but for hourly and custom, the weekday only weekly, the cron text
// only custom.
export function toggleWhen(form) {
  const when = form.elements.when.value;
  $('.trig-time', form).hidden = when === 'hourly' || when === 'custom';
  $('.trig-day', form).hidden = when !== 'weekly';
  $('.trig-custom', form).hidden = when !== 'custom';
}

function fillMenu(select, values, current, words, noneText, noneBox) {
  const all = current && !values.includes(current) ? [...values, current] : values;
  select.innerHTML = all.map((v) => `<option value="${esc(v)}">${esc(words(v))}</option>`).join('');
  select.value = current && all.includes(current) ? current : (all[0] || '');
  noneBox.hidden = !!all.length;
  if (!all.length) noneBox.innerHTML = noneText;
}

const WHEN = [['daily', 'Every day'], ['weekdays', 'Weekdays'], ['weekly', 'Once a week'], ['hourly', 'Every hour'], ['custom', 'Custom (advanced)']];
// Monday first in the menu, Sunday last.
const DAY_ORDER = [1, 2, 3, 4, 5, 6, 0];

// The automation window, for an automation as listed or a new one.
export function openTriggerDialog(trigger) {
  const dlg = $('#dlg-trigger');
  const t = trigger || { kind: 'cron', enabled: true, agent: (S.agents[0] || {}).slug || '', schedule: '0 7 * * *', prompt: '', description: '' };
  const storedToken = trigger && trigger.kind === 'webhook' ? trigger.token || '' : '';
  fillWindow(dlg, `<form method="dialog" class="dlg-form" novalidate>
    <h2 class="dlg-title"></h2><div class="dlg-body">
      <input type="hidden" name="id">
      <label class="field"><span>Name</span><input name="label" type="text" required maxlength="80" autocomplete="off" placeholder="Morning brief"></label>
      <label class="field"><span>What starts it</span><select name="kind">${TRIGGER_KINDS.map((k) => `<option value="${k.kind}">${esc(k.menu)}</option>`).join('')}</select></label>
      <label class="field"><span>Agent</span><select name="agent">${S.agents.map((a) => `<option value="${esc(a.slug)}">${esc(a.spec.name)}</option>`).join('')}</select></label>
      <label class="field"><span>Model</span><select name="model" data-models data-blank="Agent default"></select></label>
      <label class="field"><span>Description</span><input name="description" type="text" maxlength="240" autocomplete="off"></label>
      <fieldset class="field set-block" data-kind="cron"><legend>How often</legend>
        <select name="when" aria-label="How often">${WHEN.map(([v, w]) => `<option value="${v}">${esc(w)}</option>`).join('')}</select>
        <label class="field trig-time"><span>At</span><input name="time" type="time"></label>
        <label class="field trig-day"><span>On</span><select name="weekday">${DAY_ORDER.map((d) => `<option value="${d}">${WEEKDAYS[d]}</option>`).join('')}</select></label>
        <label class="field trig-custom"><span>Schedule (minute hour day month weekday)</span><input name="custom" type="text" autocomplete="off" spellcheck="false" placeholder="0 7 * * 1-5"></label>
      </fieldset>
      <div class="field" data-kind="watch"><label for="trig-path">Folder</label><select id="trig-path" name="path"></select><p class="set-note trig-no-folders" hidden></p></div>
      <div class="set-block" data-kind="webhook">
        <label class="field"><span>Access token</span><input name="token" type="text" autocomplete="off" spellcheck="false"></label>
        <div class="row-actions"><button type="button" class="btn small" data-r="new-token">Make a new token</button></div>
        <label class="check"><input type="checkbox" name="via_rendezvous"> Receive through the web host</label>
      </div>
      <div class="field" data-kind="mail"><label for="trig-account">Email account</label><select id="trig-account" name="account"></select><p class="set-note trig-no-accounts" hidden></p></div>
      <label class="field"><span>What the agent should do</span><textarea name="prompt" class="field-box" rows="5" required></textarea></label>
      <p class="field-note trig-tip"></p>
      <label class="check"><input type="checkbox" name="enabled"> On</label>
    </div>
    <div class="dlg-actions"><button type="button" class="btn" data-r="cancel">Cancel</button><button type="submit" class="btn primary">Save</button></div></form>`);
  const form = $('form', dlg);
  const f = form.elements;
  $('.dlg-title', form).textContent = trigger ? `Edit automation: ${trigger.label || trigger.id}` : 'New automation';
  f.id.value = trigger ? trigger.id : '';
  f.label.value = t.label || '';
  f.kind.value = t.kind;
  if (t.agent && !S.agents.some((a) => a.slug === t.agent)) f.agent.insertAdjacentHTML('beforeend', `<option value="${esc(t.agent)}">${esc(t.agent)} (deleted)</option>`);
  f.agent.value = t.agent || '';
  renderModelSelect(f.model, t.model || '', 'Agent default');
  f.description.value = t.description || '';
  const when = formFromCron(t.kind === 'cron' ? t.schedule : '0 7 * * *');
  f.when.value = when.when;
  f.time.value = when.time;
  f.weekday.value = String(when.weekday);
  f.custom.value = when.custom;
  f.prompt.value = t.prompt || '';
  f.enabled.checked = t.enabled !== false;
  f.via_rendezvous.checked = !!t.via_rendezvous;
  if (storedToken) f.token.placeholder = 'stored (leave blank to keep it)';
  else f.token.placeholder = 'left blank, one is made';
  toggleTriggerKind(form);
  toggleWhen(form);
  f.kind.addEventListener('change', () => toggleTriggerKind(form));
  f.when.addEventListener('change', () => toggleWhen(form));
  $('[data-r=new-token]', form).addEventListener('click', () => { f.token.value = makeHookToken(); f.token.select(); });
  $('[data-r=cancel]', form).addEventListener('click', () => dlg.close());

  // The shared folders and the mail accounts arrive in the background.
  fillMenu(f.path, [], t.path || '', (p) => folderText(p, S.homeDir), '', $('.trig-no-folders', form));
  fillMenu(f.account, [], t.account || '', (a) => a, '', $('.trig-no-accounts', form));
  api('/api/folders', { quiet: true }).then((r) => (Array.isArray(r.folders) ? r.folders : []), () => []).then((folders) => {
    fillMenu(f.path, folders, t.path || '', (p) => folderText(p, S.homeDir), `No folders are shared yet. Share one in ${goLink('folders')}.`, $('.trig-no-folders', form));
  });
  api('/api/email', { quiet: true }).then((r) => (Array.isArray(r) ? r : []), () => []).then((accounts) => {
    const names = Object.fromEntries(accounts.map((a) => [a.id, a.label ? `${a.label} (${a.address})` : a.address || a.id]));
    fillMenu(f.account, accounts.map((a) => a.id), t.account || '', (id) => names[id] || id, `No email accounts yet. Add one in ${goLink('email')}.`, $('.trig-no-accounts', form));
  });

  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    if (!form.reportValidity()) return;
    const kind = f.kind.value;
    if (!f.agent.value) { toast('Make an agent first: an automation starts one.', true); return; }
    if (kind === 'watch' && !f.path.value) { toast('Choose a folder first.', true); return; }
    if (kind === 'mail' && !f.account.value) { toast('Choose an email account first.', true); return; }
    const schedule = cronFromForm({ when: f.when.value, time: f.time.value, weekday: f.weekday.value, custom: f.custom.value });
    if (kind === 'cron' && !schedule) { toast('Type the schedule first.', true); return; }
    // The id is made once, from the first name given.
    if (!f.id.value) f.id.value = newId(f.label.value);
    // A typed or made token is new and shown once; a blank field keeps the stored one.
    const typed = f.token.value.trim();
    const token = kind !== 'webhook' ? null : (typed || storedToken || makeHookToken());
    const fresh = kind === 'webhook' && token !== storedToken;
    const saved = {
      id: f.id.value,
      label: f.label.value.trim() || null,
      kind,
      agent: f.agent.value,
      // A project the window does not show stays as stored.
      ...(trigger && trigger.project ? { project: trigger.project } : {}),
      model: f.model.value || null,
      enabled: f.enabled.checked,
      schedule: kind === 'cron' ? schedule : null,
      path: kind === 'watch' ? f.path.value : null,
      token,
      account: kind === 'mail' ? f.account.value : null,
      prompt: f.prompt.value,
      description: f.description.value.trim(),
      via_rendezvous: kind === 'webhook' && f.via_rendezvous.checked,
    };
    try {
      await api('/api/triggers', { method: 'POST', body: JSON.stringify(saved) });
    } catch (err) { toast(err.message, true); return; }
    dlg.close();
    toast('Your changes are saved.');
    emit('settings-redraw', 'triggers');
    if (fresh) {
      await notice('Access token for the caller',
        `Shown once. The caller sends POST /api/hooks/${saved.id} with the header Authorization: Bearer ${token}.`, token);
    }
  });
  dlg.showModal();
}
