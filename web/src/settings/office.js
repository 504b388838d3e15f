// Settings › VR Office: which agents answer in the VR office and how this computer reaches it. While
// the office is not open to this account, the coming-soon page shows instead.
import { S } from '../state.js';
import { $, $$ } from '../dom.js';
import { api } from '../transport.js';
import { toast } from '../ui.js';
import { loadAll } from '../lists.js';
import { renderOfficeSoon } from '../dialogs.js';
import { buttonRow } from './cards.js';
import { shownOfficeName, officeState, officeChange } from './phone_words.js';

const GOOD = ['ON THE LINE', 'ANSWERING'];
const BAD = ['NOT REACHABLE', 'REFUSED'];
const badgeClass = (words) => (GOOD.includes(words) ? 'ok' : BAD.includes(words) ? 'bad' : 'neutral');

async function specOf(slug) {
  const known = (S.agents || []).find((a) => a.slug === slug);
  if (known) return known.spec;
  return (await api(`/api/agents/${encodeURIComponent(slug)}`, { quiet: true })).spec;
}

function agentRow(a, officeOn) {
  const row = document.createElement('div');
  row.className = 'kv office-agent';
  row.dataset.slug = a.slug;
  const ticked = !!a.office && !a.elsewhere;
  row.innerHTML = `<label class="check"><input type="checkbox" name="answers"${ticked ? ' checked' : ''}${a.elsewhere ? ' disabled' : ''}> <span class="office-who"></span></label>
    <span class="kv-val"><input name="office_name" type="text" autocomplete="off" spellcheck="false"${a.elsewhere ? ' disabled' : ''}><span class="badge"></span></span>
    <p class="set-note kv-line office-why" hidden></p>`;
  $('.office-who', row).textContent = a.name || a.slug;
  const name = $('[name=office_name]', row);
  name.defaultValue = shownOfficeName(a);
  name.setAttribute('aria-label', `${a.name || a.slug}'s name in the office`);
  const tick = $('[name=answers]', row);
  let agent = a;
  // The state words, and a refusal's reason below the row; `fresh` is the agent as read again.
  row.mark = (fresh = agent) => {
    agent = fresh;
    const words = officeState(agent, tick.checked, officeOn);
    const badge = $('.badge', row);
    badge.textContent = words;
    badge.className = `badge ${badgeClass(words)}`;
    const why = $('.office-why', row);
    why.textContent = words === 'REFUSED' ? (agent.line.detail || '') : '';
    why.hidden = !why.textContent;
  };
  row.mark();
  tick.addEventListener('change', () => row.mark());
  return row;
}

// The line's states settle a few seconds after a change: read them again into the rows shown,
// leaving what the person typed alone.
async function refreshStates(list) {
  if (!list.isConnected) return;
  const r = await api('/api/office', { quiet: true }).catch(() => null);
  if (!r || !list.isConnected) return;
  for (const a of Array.isArray(r.agents) ? r.agents : []) {
    const row = $$('.office-agent', list).find((x) => x.dataset.slug === a.slug);
    if (row) row.mark(a);
  }
}

export async function renderOfficePage(body) {
  const access = await api('/api/office/access', { quiet: true }).catch(() => ({ open: false, signed_in: !!(S.acct && S.acct.signed_in), notified: false }));
  if (!access.open) { renderOfficeSoon(body, access); return; }
  let r;
  try { r = await api('/api/office', { quiet: true }); } catch (e) {
    body.replaceChildren();
    const p = document.createElement('p');
    p.className = 'set-note bad';
    p.setAttribute('role', 'alert');
    p.textContent = e.message;
    body.append(p);
    return;
  }
  const config = r.config || {};
  const agents = Array.isArray(r.agents) ? r.agents : [];
  const officeOn = !!config.enabled;
  const redraw = () => renderOfficePage(body);

  body.replaceChildren();
  const box = document.createElement('div');
  box.className = 'set-block office-page';
  box.innerHTML = `<p>In the VR Office you talk to your agents face to face. The agents ticked below answer there from this computer: the office sends what is said to them, and they answer out loud at their desks.</p>
    <label class="check"><input type="checkbox" name="enabled"${officeOn ? ' checked' : ''}> Answer questions from the VR Office on this computer</label>
    <label class="field"><span>Office address (where the office's serving script runs)</span><input name="address" type="url" autocomplete="off" spellcheck="false" placeholder="http://localhost:8080"></label>
    ${r.local ? '' : `<label class="field"><span>Line key</span><input name="key" type="password" autocomplete="new-password" spellcheck="false" placeholder="${r.key_set ? 'saved (leave blank to keep it)' : 'none saved yet'}"></label>
    <p class="set-note">The office runs on another computer. Corvane talks to it only once the office protects its files and desktop with the line key too.</p>`}
    <section class="set-block"><h4 class="set-h">Who answers in the office</h4><div class="office-agents"></div></section>`;
  body.append(box);
  $('[name=address]', box).defaultValue = config.address || 'http://localhost:8080';
  const list = $('.office-agents', box);
  if (!agents.length) list.innerHTML = '<p class="set-note">No agents yet.</p>';
  for (const a of agents) list.append(agentRow(a, officeOn));

  const save = async (btn, clearKey) => {
    btn.disabled = true;
    try {
      const key = ($('[name=key]', box)?.value || '').trim();
      await api('/api/office', { method: 'POST', body: JSON.stringify({ config: { address: $('[name=address]', box).value.trim(), enabled: $('[name=enabled]', box).checked }, key: key || null, clear_key: clearKey }) });
      for (const row of $$('.office-agent', list)) {
        const tick = $('[name=answers]', row);
        if (tick.disabled) continue;
        const a = agents.find((x) => x.slug === row.dataset.slug);
        const wanted = officeChange(a, tick.checked, $('[name=office_name]', row).value);
        if (wanted === undefined) continue;
        const spec = await specOf(a.slug);
        await api(`/api/agents/${encodeURIComponent(a.slug)}`, { method: 'PUT', body: JSON.stringify({ ...spec, office: wanted }) });
      }
      await loadAll().catch(() => {});
      toast('The VR Office settings are saved.');
      await redraw();
      const shown = $('.office-agents', body);
      if (shown) setTimeout(() => refreshStates(shown), 6000);
    } catch (e) { toast(e.message, true); btn.disabled = false; }
  };
  const buttons = [{ label: 'Save', onClick: (e, btn) => save(btn, false) }];
  if (r.key_set) buttons.push({ label: 'Forget the line key', onClick: (e, btn) => save(btn, true) });
  box.append(buttonRow(buttons, { primary: true }));
}

