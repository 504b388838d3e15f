// Settings › Phone: the phone line. The carrier and its key, our numbers, who answers and the
// answering rules, who may call out, standing instructions, where the carrier sends events, a test
// text and a test call, and what the line did lately.
import { S } from '../state.js';
import { $, $$ } from '../dom.js';
import { esc } from '../text.js';
import { api } from '../transport.js';
import { toast, ask, goLink } from '../ui.js';
import { buttonRow, menuOptions } from './cards.js';
import {
  PHONE_VOICES, PHONE_STT, RULE_KINDS, DAY_NAMES, TEST_TEXT, TEST_PURPOSE,
  withCurrent, zoneChoices, hoursParts, ruleFromForm, newRule, phoneBody, phoneStatus, recentLines, eventsNote,
} from './phone_words.js';

const agentPairs = (agents) => agents.map((a) => [a.slug, a.name || a.slug]);

// One answering rule as a row of fields, its values drawn as the fields' defaults.
export function phoneRuleRow(rule, index, agents) {
  const [from, to] = hoursParts(rule.hours);
  const row = document.createElement('fieldset');
  row.className = 'phone-rule';
  row.innerHTML = `<legend>Rule ${index + 1}</legend>
    <div class="phone-rule-grid">
      <label class="field"><span>Agent</span><select name="agent">${menuOptions(withCurrent(agentPairs(agents), rule.agent), rule.agent)}</select></label>
      <label class="field"><span>Applies to</span><select name="kind">${menuOptions(RULE_KINDS, rule.kind || '')}</select></label>
      <fieldset class="field phone-hours"><legend>Hours (both blank: any time of day)</legend>
        <span class="phone-hours-row"><input name="from" type="time" aria-label="From"><span aria-hidden="true">–</span><input name="to" type="time" aria-label="Until"></span></fieldset>
      <label class="field"><span>Time zone</span><select name="tz">${menuOptions(withCurrent(zoneChoices(), rule.tz), rule.tz || '')}</select></label>
    </div>
    <fieldset class="field phone-days"><legend>Days</legend><span class="phone-days-row">${DAY_NAMES.map((d, i) => `<label class="tick"><input type="checkbox" name="day" value="${i + 1}"${(rule.days || []).includes(i + 1) ? ' checked' : ''}> ${d}</label>`).join('')}</span></fieldset>
    <div class="phone-rule-grid">
      <label class="field"><span>Caller number starts with (comma separated)</span><input name="callers" type="text" autocomplete="off" spellcheck="false"></label>
      <label class="field"><span>Our number dialled (comma separated; blank = any)</span><input name="ours" type="text" autocomplete="off" spellcheck="false"></label>
      <label class="field"><span>Take turns with group</span><input name="group" type="text" autocomplete="off"></label>
      <label class="field"><span>Share in that group</span><input name="weight" type="number" min="1" step="1" inputmode="numeric"></label>
    </div>`;
  row.dataset.label = rule.label || '';
  const field = (name) => $(`[name=${name}]`, row);
  field('from').defaultValue = from;
  field('to').defaultValue = to;
  field('callers').defaultValue = (rule.caller_prefixes || []).join(', ');
  field('ours').defaultValue = (rule.our_numbers || []).join(', ');
  field('group').defaultValue = rule.group || '';
  field('weight').defaultValue = String(rule.weight ?? 1);
  row.append(buttonRow([{ label: 'Remove rule', danger: true, onClick: () => { const list = row.parentElement; row.remove(); numberRules(list); } }]));
  return row;
}

function numberRules(list) {
  $$('.phone-rule', list).forEach((r, i) => { $('legend', r).textContent = `Rule ${i + 1}`; });
}

function ruleOf(row) {
  const v = (name) => $(`[name=${name}]`, row).value;
  return ruleFromForm({
    agent: v('agent'), label: row.dataset.label, kind: v('kind'), from: v('from'), to: v('to'), tz: v('tz'),
    days: $$('[name=day]:checked', row).map((b) => b.value), callers: v('callers'), ours: v('ours'), group: v('group'), weight: v('weight'),
  });
}

function steps() {
  return `<p>The phone line lets your agents answer calls and texts to your own number, and place calls and send texts when you ask them to. It runs through a carrier's programmable line, which you pay yourself: a monthly charge for each number, and a small charge for each call minute and each text.</p>
    <ol class="phone-steps">
      <li>Open an account with the carrier and buy a number there.</li>
      <li>In the carrier's portal, make an API key and a calling app, and point the app's events at the address shown under Advanced below.</li>
      <li>Paste the key, the app id and the number below, tick "Phone line on" and save.</li>
      <li>Choose who answers, and add rules for who answers when.</li>
    </ol>`;
}

function eventsBlock(urls) {
  const signedIn = !!(S.acct && S.acct.signed_in);
  const direct = Array.isArray(urls.direct) ? urls.direct : [];
  const host = urls.rendezvous
    ? `<div class="kv"><span>Through the web host</span><span class="kv-val"><code class="mono phone-url"></code></span></div><p class="set-note phone-host-note">${esc(eventsNote(urls.rendezvous, direct))}</p>`
    : `<p class="set-note">${signedIn ? 'The web host\'s address for this computer is not known yet; open this page again in a moment.' : `Sign in to your account under ${goLink('account', 'Settings › You')}, and this computer's address for the carrier appears here by itself.`}</p>`;
  const sec = document.createElement('div');
  sec.className = 'set-block phone-events';
  sec.innerHTML = `<h4 class="set-h">Where the carrier sends events</h4>${host}${direct.map(() => '<div class="kv"><span>Direct (IPv6)</span><span class="kv-val"><code class="mono phone-url"></code></span></div>').join('')}`;
  const codes = $$('code', sec);
  [urls.rendezvous, ...direct].filter(Boolean).forEach((u, i) => { codes[i].textContent = u; });
  return sec;
}

async function sendTestText(redraw) {
  const to = await ask({ title: 'Send a test text', label: 'To (international form, for example +19075551234)', ok: 'Send' });
  if (!to || !to.trim()) return;
  try {
    await api('/api/phone/sms', { method: 'POST', body: JSON.stringify({ to: to.trim(), text: TEST_TEXT }) });
    toast(`The test text was sent to ${to.trim()}.`);
    await redraw();
  } catch (e) { toast(e.message, true); }
}

async function placeTestCall() {
  const to = await ask({ title: 'Place a test call', label: 'To (international form, for example +19075551234)', ok: 'Next' });
  if (!to || !to.trim()) return;
  const purpose = await ask({ title: 'Place a test call', label: 'What should the agent say?', value: TEST_PURPOSE, ok: 'Call' });
  if (!purpose || !purpose.trim()) return;
  try {
    await api('/api/phone/call', { method: 'POST', body: JSON.stringify({ to: to.trim(), purpose: purpose.trim() }) });
    toast('The test call is being placed now.');
  } catch (e) { toast(e.message, true); }
}

export async function renderPhonePage(body) {
  const [r, status] = await Promise.all([
    api('/api/phone/config', { quiet: true }).catch(() => ({})),
    api('/api/phone/status', { quiet: true }).catch(() => ({})),
  ]);
  const c = r.config || {};
  const agents = Array.isArray(r.agents) ? r.agents : [];
  const ready = !!r.ready;
  const redraw = () => renderPhonePage(body);
  const st = phoneStatus(ready);
  const outbound = Array.isArray(c.outbound_agents) ? c.outbound_agents : [];

  body.replaceChildren();
  const box = document.createElement('div');
  box.className = 'set-block phone-page';
  box.innerHTML = `${ready ? '' : steps()}
    <div class="ucard-top phone-status"><span class="badge ${ready ? 'ok' : 'neutral'}">${st.badge}</span><span>${esc(st.text)}</span></div>
    <label class="check"><input type="checkbox" name="enabled"${c.enabled ? ' checked' : ''}> Phone line on</label>
    <label class="field"><span>Carrier</span><select name="provider">${menuOptions(withCurrent([['telnyx', 'Telnyx (programmable line, pay per use)']], c.provider), c.provider || 'telnyx')}</select></label>
    <label class="field"><span>Carrier API key</span><input name="key" type="password" autocomplete="new-password" spellcheck="false"></label>
    <label class="field"><span>Calling app id from the carrier</span><input name="connection_id" type="text" autocomplete="off" spellcheck="false"></label>
    <label class="field"><span>Our numbers, one per line (first is the default caller ID)</span><textarea name="numbers" rows="2" spellcheck="false" class="field-box"></textarea></label>
    <label class="field"><span>Who answers when no rule below applies</span><select name="agent">${menuOptions([['', 'Nobody yet'], ...withCurrent(agentPairs(agents), c.agent)], c.agent || '')}</select></label>
    <label class="field"><span>Voice on the line</span><select name="voice">${menuOptions(withCurrent(PHONE_VOICES, c.voice), c.voice || 'female')}</select></label>
    <fieldset class="field phone-outbound"><legend>Who may place calls and send texts</legend>
      ${agents.map((a) => `<label class="check"><input type="checkbox" name="outbound" value="${esc(a.slug)}"${outbound.includes(a.slug) ? ' checked' : ''}> ${esc(a.name || a.slug)}</label>`).join('')}
      <small>None ticked means any agent with the phone ability.</small></fieldset>
    <section class="set-block"><h4 class="set-h">Answering rules</h4>
      <p class="set-note">Checked top to bottom; the first that matches picks the agent. Rules with the same group name take turns. An empty field matches anything.</p>
      <div class="phone-rules"></div></section>
    <label class="check"><input type="checkbox" name="auto_reply"${c.auto_reply_sms !== false ? ' checked' : ''}> Answer texts automatically</label>
    <label class="field"><span>Standing instructions for calls and texts</span><textarea name="instructions" rows="3" class="field-box"></textarea></label>
    <details class="set-block phone-adv"><summary>Advanced</summary>
      <label class="field"><span>Messaging profile id</span><input name="messaging_profile_id" type="text" autocomplete="off" spellcheck="false"></label>
      <label class="field"><span>Who turns callers' speech into text</span><select name="transcription">${menuOptions(withCurrent(PHONE_STT, c.transcription_engine), c.transcription_engine || 'Telnyx')}</select></label>
      <label class="field"><span>The carrier's public key (it signs the events it sends; without it they are refused)</span><input name="public_key" type="text" autocomplete="off" spellcheck="false"></label>
    </details>`;
  body.append(box);
  const field = (name) => $(`[name=${name}]`, box);
  field('key').placeholder = c.api_secret ? 'saved (leave blank to keep it)' : '';
  field('connection_id').defaultValue = c.connection_id || '';
  field('numbers').defaultValue = (c.numbers || []).join('\n');
  field('instructions').defaultValue = c.instructions || '';
  field('messaging_profile_id').defaultValue = c.messaging_profile_id || '';
  field('public_key').defaultValue = c.webhook_public_key || '';
  if (!agents.length) $('.phone-outbound', box).insertAdjacentHTML('afterbegin', '<p class="set-note">No agents yet.</p>');

  const rules = $('.phone-rules', box);
  (Array.isArray(c.rules) ? c.rules : []).forEach((rule, i) => rules.append(phoneRuleRow(rule, i, agents)));
  const addRule = buttonRow([{ label: 'Add a rule', onClick: () => { rules.append(phoneRuleRow(newRule(agents), $$('.phone-rule', rules).length, agents)); } }]);
  rules.after(addRule);
  $('.phone-adv', box).append(eventsBlock(r.event_urls || {}));

  const save = buttonRow([{
    label: 'Save',
    onClick: async (e, btn) => {
      const sent = phoneBody({
        enabled: field('enabled').checked, provider: field('provider').value, key: field('key').value,
        connection_id: field('connection_id').value, messaging_profile_id: field('messaging_profile_id').value,
        numbers: field('numbers').value, agent: field('agent').value, rules: $$('.phone-rule', rules).map(ruleOf),
        outbound: $$('[name=outbound]:checked', box).map((b) => b.value), voice: field('voice').value,
        transcription: field('transcription').value, auto_reply: field('auto_reply').checked,
        instructions: field('instructions').value, public_key: field('public_key').value,
      }, c);
      btn.disabled = true;
      try {
        await api('/api/phone/config', { method: 'POST', body: JSON.stringify(sent) });
        toast('The phone line settings are saved.');
        await redraw();
      } catch (err) { toast(err.message, true); btn.disabled = false; }
    },
  }], { primary: true });
  box.append(save);

  const tests = document.createElement('section');
  tests.className = 'set-block phone-tests';
  tests.innerHTML = '<h4 class="set-h">Try the line</h4>';
  if (ready) {
    tests.append(buttonRow([
      { label: 'Send a test text', onClick: () => sendTestText(redraw) },
      { label: 'Place a test call', onClick: () => placeTestCall() },
    ]));
  } else {
    tests.insertAdjacentHTML('beforeend', '<p class="set-note">The test text and test call appear once the line is set up; the status above says what is missing.</p>');
  }
  const recent = document.createElement('section');
  recent.className = 'set-block phone-recent';
  recent.innerHTML = '<h4 class="set-h">Recent activity</h4>';
  const lines = recentLines(status.log);
  if (lines.length) {
    const pre = document.createElement('pre');
    pre.className = 'mono phone-log';
    pre.textContent = lines.join('\n');
    recent.append(pre);
  } else recent.insertAdjacentHTML('beforeend', '<p class="set-note">No calls or texts yet.</p>');
  recent.insertAdjacentHTML('beforeend', '<p class="set-note">Calls and texts open as chats named [call], [call to] and [sms] under the answering agent. Caller ID shows one of our numbers; the carrier must have verified it.</p>');
  box.append(tests, recent);
}
