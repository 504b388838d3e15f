// Settings › Your devices: every device of the account with its state, approving new sign-ins,
// renaming, signing out and forgetting devices, and linking this computer; then the computers
// paired by code, the sync settings and the sync log (settings/pairing.js).
import { S, update } from '../state.js';
import { $ } from '../dom.js';
import { esc, friendly, sentence } from '../text.js';
import { api } from '../transport.js';
import { toast, ask, confirmDlg } from '../ui.js';
import { renderSwitchList } from '../computers.js';
import { loadAccount } from '../signin.js';
import { linkThisComputer } from './you.js';
import { sortDevices, deviceLine } from './account_words.js';
import { renderSyncPart } from './pairing.js';

export async function renderComputersPage(body) {
  await loadAccount();
  // Computers paired by code sync without the account: its devices failing leaves the rest.
  const [r, sync] = await Promise.all([
    api('/api/account/devices').catch((e) => ({ failed: e })),
    api('/api/sync/status', { quiet: true }).catch(() => null),
  ]);
  const started = performance.now();
  const devices = sortDevices(Array.isArray(r.devices) ? r.devices : []);
  const peers = new Map((Array.isArray(sync && sync.peers) ? sync.peers : []).map((p) => [p.id, p.status || {}]));
  const redraw = () => renderComputersPage(body);
  body.replaceChildren();
  if (r.failed) {
    const p = document.createElement('p');
    p.className = 'set-failed';
    p.textContent = friendly(r.failed, 'account');
    body.append(p);
    renderSyncPart(body, sync, [], redraw);
    return;
  }
  const a = S.acct || {};
  if (a.link_error) {
    const box = document.createElement('div');
    box.className = 'set-callout bad';
    box.innerHTML = '<p>This device could not register with your account.</p><p class="why"></p>';
    $('.why', box).textContent = friendly(a.link_error, 'account');
    body.append(box);
  }
  if (a.signed_in && a.linked === false) {
    const box = document.createElement('div');
    box.className = 'set-callout';
    box.innerHTML = '<p>This device needs your password once before your other devices can reach it.</p><div class="row-actions"><button type="button" class="btn small primary">Type it now</button></div><p id="cmp-link-err" class="bad" role="alert"></p>';
    $('button', box).addEventListener('click', () => linkThisComputer(false));
    body.append(box);
  }
  const approve = document.createElement('label');
  approve.className = 'check';
  approve.innerHTML = `<input type="checkbox"${r.approve_new ? ' checked' : ''}> Approve new sign-ins from a device I already have`;
  const box = $('input', approve);
  box.addEventListener('change', async () => {
    const on = box.checked;
    if (!on) {
      const ok = await confirmDlg('Turn off approval? Your password alone will then be enough on a new device.', 'Turn off');
      if (!ok) { box.checked = true; return; }
    }
    try {
      await api('/api/account/approve-setting', { method: 'POST', body: JSON.stringify({ on }) });
      toast(on ? 'New sign-ins need approval' : 'New sign-ins no longer need approval');
    } catch (e) { box.checked = !on; toast(friendly(e, 'account'), true); }
  });
  body.append(approve);
  const list = document.createElement('div');
  list.className = 'device-list';
  const frag = document.createDocumentFragment();
  for (const d of devices) frag.append(deviceRow(d, peers.get(d.node_id), redraw));
  list.append(frag);
  body.append(list);
  renderSyncPart(body, sync, devices, redraw);
  performance.mark('cvn-devices-drawn', { detail: { devices: devices.length, ms: performance.now() - started } });
}

function deviceRow(d, peer, redraw) {
  const row = document.createElement('div');
  const faded = d.state === 'old' || d.state === 'signed_out';
  const name = d.name || 'Device';
  row.className = `device-row${faded ? ' faded' : ''}`;
  row.innerHTML = `<span class="dot ${(d.this || d.online) ? 'green' : 'grey'}" aria-hidden="true"></span>
    <div class="device-words"><div><strong>${esc(name)}</strong>${d.this ? ' <span class="badge">THIS DEVICE</span>' : ''}</div>
    <div class="device-line">${esc(deviceLine(d, peer))}</div>${!d.this && d.reach ? `<div class="device-reach">${esc(sentence(d.reach))}</div>` : ''}</div>
    <div class="row-actions"><button type="button" class="btn small" data-r="rename">Rename</button></div>`;
  const actions = $('.row-actions', row);
  $('[data-r=rename]', row).addEventListener('click', async () => {
    const fresh = await ask({ title: 'Rename device', label: 'Name', value: name, ok: 'Rename' });
    if (!fresh || !String(fresh).trim()) return;
    try {
      await api('/api/account/devices/rename', { method: 'POST', body: JSON.stringify({ node_id: d.node_id, name: String(fresh).trim() }) });
      if (d.this) update({ node: await api('/api/node', { quiet: true }) });
      renderSwitchList(true);
      toast('It is renamed on every device.');
      redraw();
    } catch (e) { toast(friendly(e, 'account'), true); }
  });
  if (!d.this && d.state === 'connected') {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'btn small';
    b.textContent = 'Sign out';
    b.addEventListener('click', async () => {
      const ok = await confirmDlg(`Sign out ${name}? It stops reaching your things at once and returns to its sign-in screen.`, 'Sign out');
      if (!ok) return;
      try {
        await api('/api/account/devices/signout', { method: 'POST', body: JSON.stringify({ node_id: d.node_id }) });
        toast(`${name} is signed out`);
        renderSwitchList(true);
        redraw();
      } catch (e) { toast(friendly(e, 'account'), true); }
    });
    actions.append(b);
  }
  if (faded) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'btn small';
    b.textContent = 'Forget';
    b.addEventListener('click', async () => {
      try { await api('/api/account/nodes/forget', { method: 'POST', body: JSON.stringify({ node_id: d.node_id }) }); redraw(); } catch (e) { toast(friendly(e, 'account'), true); }
    });
    actions.append(b);
  }
  return row;
}
