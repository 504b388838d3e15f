// The account's devices at the foot of the sidebar, and opening another computer of the account from
// this device (the via route): its bar over the main column, the way back, and the password asked
// once when that computer's keys are locked here.
import { S, update, ls, lsSet } from './state.js';
import { $ } from './dom.js';
import { esc, friendly } from './text.js';
import { api, HOSTED, viaNode, viaName, setAskers } from './transport.js';
import { toast, ask } from './ui.js';

const PHONE = '<svg viewBox="0 0 24 24" aria-hidden="true"><rect x="7" y="3" width="10" height="18" rx="2"/><path d="M11 18h2"/></svg>';
const COMPUTER = '<svg viewBox="0 0 24 24" aria-hidden="true"><rect x="3" y="4" width="18" height="12" rx="1.5"/><path d="M8 20h8M12 16v4"/></svg>';

const myId = () => (S.node && S.node.node && S.node.node.id) || (S.acct && S.acct.node_id) || '';
const myName = () => (S.node && S.node.node && S.node.node.name) || 'this computer';
const signedIn = () => !!(S.acct && S.acct.signed_in);

// ---- the foot line and the device list ------------------------------------------------------------

function footLine() {
  const line = $('#node-name');
  line.replaceChildren();
  if (!viaNode()) { line.textContent = myName(); return; }
  line.append(`${myName()} · opened from this device · `);
  const back = document.createElement('button');
  back.type = 'button';
  back.className = 'link';
  back.textContent = 'back';
  back.addEventListener('click', backToThisDevice);
  line.append(back);
}

let fetching = false;

export async function renderSwitchList(fetchAgain = false) {
  $('#btn-signout').hidden = !(signedIn() || (HOSTED && ls('cvn.acct_token', '')));
  footLine();
  const box = $('#switch-list');
  if (viaNode() || HOSTED || !signedIn()) { box.replaceChildren(); return; }
  if (S.switchNodes === null || fetchAgain) {
    if (S.switchNodes === null) drawDevices(null);
    if (fetching) return;
    fetching = true;
    try {
      const r = await api('/api/account/nodes', { quiet: true });
      update({ switchNodes: Array.isArray(r.nodes) ? r.nodes : [], switchErr: '' });
    } catch (e) {
      update({ switchErr: friendly(e, 'account') });
      if (S.switchNodes === null) update({ switchNodes: [] });
    } finally { fetching = false; }
    if (fetchAgain) {
      try {
        const node = await api('/api/node', { quiet: true });
        if (node && node.node && S.node && node.node.name !== myName()) { update({ node }); footLine(); }
      } catch { /* the old name stays */ }
    }
  }
  drawDevices(S.switchNodes);
}

function drawDevices(nodes) {
  const box = $('#switch-list');
  const head = '<div class="switch-head">Your devices</div>';
  const mine = (nodes || []).find((n) => n.node_id === myId()) || { node_id: myId(), name: myName(), kind: S.node && ['android', 'ios'].includes(S.node.os) ? 'phone' : 'computer', online: true };
  const others = (nodes || []).filter((n) => n.node_id !== myId());
  box.innerHTML = head;
  const list = document.createElement('ul');
  list.className = 'switch-rows';
  for (const n of [mine, ...others]) list.append(deviceRow(n, n === mine));
  box.append(list);
  if (nodes === null) box.insertAdjacentHTML('beforeend', '<p class="switch-note">Looking for your other devices…</p>');
  else if (S.switchErr) {
    const p = document.createElement('p');
    p.className = 'switch-note';
    p.setAttribute('role', 'status');
    p.textContent = S.switchErr;
    box.append(p);
  }
}

function deviceRow(n, self) {
  const li = document.createElement('li');
  const phone = n.kind === 'phone';
  const name = n.name || (phone ? 'Phone' : 'Computer');
  const on = self || !!n.online;
  const state = on ? 'on' : 'off or asleep';
  li.className = `switch-row${on ? '' : ' off'}`;
  const inner = `<span class="dot ${on ? 'green' : 'grey'}" aria-hidden="true"></span>${phone ? PHONE : COMPUTER}<span class="sr-name">${esc(name)}</span>${self ? '<span class="sr-tag">this device</span>' : ''}`;
  if (!self && !phone && n.wrapped_key) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'switch-open';
    b.innerHTML = inner;
    b.title = `Open ${name} from here (${state})`;
    b.addEventListener('click', () => openComputer(n.node_id, name));
    li.append(b);
  } else {
    li.innerHTML = `<span class="switch-open" title="${esc(`${name}: ${state}`)}">${inner}</span>`;
  }
  return li;
}

// ---- another computer from this device ------------------------------------------------------------

export function openComputer(id, name) {
  lsSet('cvn.via', id);
  lsSet('cvn.via_name', name);
  lsSet('cvn.agent', null);
  history.replaceState(history.state, '', `${window.location.pathname}${window.location.search}#/`);
  window.location.reload();
}

export function backToThisDevice() {
  lsSet('cvn.via', null);
  lsSet('cvn.via_name', null);
  lsSet('cvn.agent', null);
  history.replaceState(history.state, '', `${window.location.pathname}${window.location.search}#/`);
  window.location.reload();
}

// The bar over the main column while another computer is opened from this device.
export function renderViaBar() {
  let bar = $('#via-bar');
  if (!viaNode()) { if (bar) bar.remove(); return; }
  if (!bar) {
    bar = document.createElement('div');
    bar.id = 'via-bar';
    bar.setAttribute('role', 'status');
    $('#main').prepend(bar);
  }
  bar.innerHTML = `<span>Using <strong>${esc(viaName())}</strong> from this device<span class="wide-only"> — its agents, chats and models</span></span><button type="button" class="btn small">Back to this device</button>`;
  $('button', bar).addEventListener('click', backToThisDevice);
}

// The other computer answered 423: its keys are locked on this device. The password, asked once,
// links this computer; the caller then repeats its call.
let unlocking = null;
export function unlockVia() {
  if (unlocking) return unlocking;
  unlocking = (async () => {
    const password = await ask({
      title: `Open ${viaName()}`,
      text: 'Type your account password once. This device keeps a key made from it, so it can open your other computers from now on.',
      label: 'Account password', password: true, ok: 'Open',
    });
    if (!password) return false;
    try {
      await api('/api/account/unlock', { method: 'POST', body: JSON.stringify({ password }), loud: true });
      return true;
    } catch (e) {
      toast(friendly(e, 'account'), true);
      return false;
    }
  })().finally(() => { unlocking = null; });
  return unlocking;
}

export function installComputers() {
  setAskers({ unlockVia });
}
