// The sync part of Settings › Your devices: computers paired by a code instead of the account (the
// pairing code made and pasted, the paired computers with their addresses), the sync switch, the
// interval and the relay, a sync now, and the sync log.
import { $ } from '../dom.js';
import { esc, friendly, sentence } from '../text.js';
import { api } from '../transport.js';
import { toast, ask, confirmDlg } from '../ui.js';
import { copyText } from './you.js';
import { pairedLine, intervalValue, logRowWords, readNewestLog, syncRunWords, MIN_INTERVAL_SECS } from './sync_words.js';

const list = (v) => (Array.isArray(v) ? v : []);

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

function btn(text, cls, onClick) {
  const b = el('button', cls, text);
  b.type = 'button';
  b.addEventListener('click', (e) => onClick(e, b));
  return b;
}

function pairedRow(peer, redraw) {
  const s = peer.status || {};
  const name = peer.name || peer.id;
  const row = el('div', 'device-row sy-peer');
  row.dataset.id = peer.id;
  row.innerHTML = `<span class="dot ${s.last_ok && !s.last_error ? 'green' : 'grey'}" aria-hidden="true"></span>
    <div class="device-words"><div><strong>${esc(name)}</strong></div><div class="device-line"></div></div>
    <div class="row-actions"></div>`;
  $('.device-line', row).textContent = pairedLine(s);
  const words = $('.device-words', row);
  if (peer.addresses && peer.addresses.length) words.append(el('div', 'device-reach mono', peer.addresses.join(', ')));
  if (s.last_error) words.append(el('div', 'device-reach', `The last try failed: ${sentence(friendly(s.last_error))}`));
  const actions = $('.row-actions', row);
  actions.append(btn('Addresses', 'btn small', async () => {
    const typed = await ask({
      title: `Addresses of ${name}`, label: 'Where it can be reached, separated by commas (such as 192.168.1.20:7788)',
      value: list(peer.addresses).join(', '), ok: 'Save',
    });
    if (typed === null) return;
    try {
      await api(`/api/sync/peers/${encodeURIComponent(peer.id)}`, { method: 'PUT', body: JSON.stringify({ addresses: String(typed).split(',') }) });
      toast('Your changes are saved.');
      redraw();
    } catch (e) { toast(e.message, true); }
  }));
  actions.append(btn('Remove', 'btn small', async () => {
    if (!(await confirmDlg(`Stop syncing with ${name}? What it has sent stays here.`, 'Stop syncing'))) return;
    try {
      await api(`/api/sync/peers/${encodeURIComponent(peer.id)}`, { method: 'DELETE' });
      toast(`${name} no longer syncs with this computer.`);
      redraw();
    } catch (e) { toast(e.message, true); }
  }));
  return row;
}

function pairingBlock(sync, redraw) {
  const sec = el('section', 'set-block sy-pair');
  sec.innerHTML = `<h3 class="set-h">Computers paired without the account</h3>
    <p class="set-note">Two computers can keep their chats, agents and files in step without signing in to one account: make a pairing code on one of them and paste it on the other.</p>
    <div class="device-list sy-peers"></div>
    <div class="row-actions"><button type="button" class="btn small" data-r="code">Make a pairing code</button></div>
    <div class="sy-code" hidden></div>
    <label class="field"><span>A pairing code from the other computer</span><input name="pair_code" type="text" autocomplete="off" spellcheck="false"></label>
    <div class="row-actions"><button type="button" class="btn small primary" data-r="join">Pair</button></div>`;
  const peers = $('.sy-peers', sec);
  for (const p of list(sync.peers)) peers.append(pairedRow(p, redraw));
  if (!list(sync.peers).length) peers.append(el('p', 'set-note', 'No computer is paired yet.'));

  $('[data-r=code]', sec).addEventListener('click', async (e) => {
    const b = e.currentTarget;
    b.disabled = true;
    let r;
    try { r = await api('/api/sync/pair', { method: 'POST' }); } catch (err) { toast(err.message, true); b.disabled = false; return; }
    b.disabled = false;
    const box = $('.sy-code', sec);
    box.hidden = false;
    box.innerHTML = `<p class="set-note">Paste this code on the other computer, under its Settings › Your devices. It holds this computer's sync key: give it to nobody else.</p>
      <textarea class="mono field-box sy-code-text" rows="3" readonly aria-label="The pairing code"></textarea>
      <div class="row-actions"><button type="button" class="btn small" data-r="copy">Copy</button></div>`;
    // As the box's own text, so that the shown code never counts as unsaved typing.
    $('textarea', box).textContent = r.code || '';
    $('[data-r=copy]', box).addEventListener('click', () => {
      $('textarea', box).select();
      copyText(r.code || '', 'The code is copied.', 'Select the code and copy it.');
    });
  });
  $('[data-r=join]', sec).addEventListener('click', async (e) => {
    const field = $('[name=pair_code]', sec);
    const code = field.value.trim();
    if (!code) { toast('Paste the pairing code first.', true); field.focus(); return; }
    const b = e.currentTarget;
    b.disabled = true;
    try {
      const r = await api('/api/sync/join', { method: 'POST', body: JSON.stringify({ code }) });
      field.value = '';
      toast(`Paired with ${(r.peer && r.peer.name) || 'the other computer'}. The first sync has started.`);
      redraw();
    } catch (err) {
      b.disabled = false;
      toast(err.message, true);
    }
  });
  return sec;
}

function settingsBlock(sync, redraw) {
  const sec = el('section', 'set-block sy-settings');
  sec.innerHTML = `<h3 class="set-h">Syncing</h3>
    <label class="check"><input type="checkbox" name="sync_on"${sync.enabled ? ' checked' : ''}> Sync this computer with the others</label>
    <div class="kv"><label for="sy-every">Sync every</label><span class="kv-val"><input id="sy-every" name="interval" type="number" min="${MIN_INTERVAL_SECS}" step="1" value="${esc(sync.interval_secs ?? '')}" class="sy-every"> seconds</span></div>
    <div class="kv"><label for="sy-relay">Relay</label><span class="kv-val"><input id="sy-relay" name="relay" type="url" value="${esc(sync.relay_url || '')}" placeholder="none" autocomplete="off" class="sy-relay"></span></div>
    <p class="set-note">A relay passes the changes on, sealed, when the computers cannot reach each other directly. Leave it empty for none.</p>
    <div class="row-actions"><button type="button" class="btn small primary" data-r="save">Save</button><button type="button" class="btn small" data-r="now">Sync now</button></div>`;
  if (sync.relay_error) {
    const p = el('p', 'set-callout bad', `The relay: ${sentence(friendly(sync.relay_error))}`);
    $('.row-actions', sec).before(p);
  }
  $('[data-r=save]', sec).addEventListener('click', async () => {
    const every = intervalValue($('[name=interval]', sec).value);
    if (every === null) { toast(`Type the seconds between two syncs: a whole number, ${MIN_INTERVAL_SECS} or more.`, true); return; }
    const body = { enabled: $('[name=sync_on]', sec).checked, interval_secs: every, relay_url: $('[name=relay]', sec).value.trim() };
    try {
      await api('/api/sync/config', { method: 'POST', body: JSON.stringify(body) });
      toast('The sync settings are saved.');
      redraw();
    } catch (e) { toast(e.message, true); }
  });
  $('[data-r=now]', sec).addEventListener('click', async (e) => {
    const b = e.currentTarget;
    b.disabled = true;
    b.textContent = 'Syncing…';
    try {
      const status = () => api('/api/sync/status', { quiet: true }).catch(() => null);
      const before = await status();
      await api('/api/sync/now', { method: 'POST' });
      toast(syncRunWords(before, await status()));
      redraw();
    } catch (err) {
      b.disabled = false;
      b.textContent = 'Sync now';
      toast(err.message, true);
    }
  });
  return sec;
}

// The newest rows of the sync log.
function newestLog() {
  return readNewestLog(async (since, limit) => list(await api(`/api/sync/log?since=${since}&limit=${limit}`, { quiet: true })));
}

function logBlock(names) {
  const box = el('details', 'set-block sy-log');
  box.innerHTML = '<summary>Sync log</summary><p class="set-note">The latest changes to chats and messages on this computer, newest first.</p><div class="sy-log-rows" role="status"></div><div class="row-actions"><button type="button" class="btn small" data-r="again">Read again</button></div>';
  const rows = $('.sy-log-rows', box);
  const read = async () => {
    rows.textContent = 'Reading…';
    let found;
    try { found = await newestLog(); } catch (e) { rows.textContent = friendly(e); return; }
    rows.replaceChildren();
    if (!found.length) { rows.textContent = 'Nothing has changed yet.'; return; }
    for (const r of found) {
      const line = el('div', 'sy-log-row');
      const t = Date.parse(r.ts || '');
      line.append(el('span', 'sy-log-when', Number.isFinite(t) ? new Date(t).toLocaleString() : String(r.ts || '')), el('span', 'sy-log-what', logRowWords(r, names)));
      rows.append(line);
    }
  };
  box.addEventListener('toggle', () => { if (box.open) read(); });
  $('[data-r=again]', box).addEventListener('click', read);
  return box;
}

// Draws the sync part at the end of `body`. `sync` is GET /api/sync/status (null when it failed);
// `devices` the account's devices, whose names the log uses too.
export function renderSyncPart(body, sync, devices, redraw) {
  if (!sync) {
    body.append(el('p', 'set-failed', 'The sync settings could not be read just now.'));
    return;
  }
  const names = {};
  for (const d of list(devices)) if (d.node_id && d.name) names[d.node_id] = d.name;
  for (const p of list(sync.peers)) if (p.id && p.name) names[p.id] = p.name;
  if (sync.node && sync.node.id) names[sync.node.id] = sync.node.name || 'this computer';
  body.append(pairingBlock(sync, redraw), settingsBlock(sync, redraw), logBlock(names));
}
