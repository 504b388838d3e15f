// Settings › You: getting started, the name and picture, the account and its included models,
// two-step sign-in, invitations, privacy, the export, the password, signing out and deleting the
// account; and the two questions other places ask too: signing out and linking this computer.
import { S, update, lsSet } from '../state.js';
import { $, $$ } from '../dom.js';
import { esc, friendly } from '../text.js';
import { api, svc, HOSTED, mode } from '../transport.js';
import { toast, ask, infoWindow, squarePicture, meAvatarEl, fillWindow, focusSoon, qrSvg } from '../ui.js';
import { emit, on } from '../events.js';
import { loadAll } from '../lists.js';
import { renderSwitchList } from '../computers.js';
import { loadAccount, showSignin } from '../signin.js';
import { forgetWrapKey } from '../keys.js';
import { usageLines, inviteState, invitesLine, groupsOfFour, passwordChangedText } from './account_words.js';

const acct = () => S.acct || {};

export async function copyText(text, good, bad) {
  try { await navigator.clipboard.writeText(text); toast(good); } catch { toast(bad, true); }
}

// ---- getting started ------------------------------------------------------------------------------

async function startList() {
  const [folders, catalog, speech] = await Promise.all([
    api('/api/folders', { quiet: true }).catch(() => ({ folders: [] })),
    api('/api/media/catalog', { quiet: true }).catch(() => ({})),
    api('/api/speech/config', { quiet: true }).then((r) => (r && r.config) || {}).catch(() => ({})),
  ]);
  const things = [
    ['A model to think with', S.models.length > 0, 'local', 'Local models'],
    ['A folder the agents may work in', (folders.folders || []).length > 0, 'folders', 'Folders'],
    ['An agent', S.agents.length > 0, 'team', 'Agents'],
    ['A voice, to talk and listen', (!!catalog.engine_installed && (catalog.engine_parts || []).includes('speaking')) || !!(speech.tts_kind || speech.tts_url), 'voice', 'Voice'],
  ];
  if (things.every((t) => t[1])) return null;
  const box = document.createElement('section');
  box.className = 'set-block start-list';
  box.innerHTML = `<h3 class="set-h">Getting started</h3>${things.map(([what, done, page, label]) => `<div class="kv"><span>${done ? '✓' : '○'} ${esc(what)}</span>${done ? '' : `<button type="button" class="btn small" data-goto="${page}">${esc(label)}</button>`}</div>`).join('')}`;
  return box;
}

// ---- the page -------------------------------------------------------------------------------------

export async function renderAccountPage(body) {
  // The reads go out together: the account as last read decides whether the allowance is asked for.
  const wasIn = !!acct().signed_in;
  const [, me, start] = await Promise.all([
    loadAccount(),
    wasIn ? api('/api/account/me', { quiet: true }).catch(() => null) : null,
    startList(),
  ]);
  const a = acct();
  body.replaceChildren();
  if (start) body.append(start);

  const rows = document.createElement('section');
  rows.className = 'set-block';
  rows.innerHTML = `<div class="kv"><label for="you-name">Your name</label><span class="kv-val"><input id="you-name" type="text" autocomplete="nickname"><button type="button" class="btn small" data-r="name">Save</button></span></div>
    <div class="kv"><span>Your picture</span><span class="kv-val you-pic"></span></div>
    <div class="kv"><span>Account</span><span class="kv-val"><span class="mono">${esc(a.email || '')}</span> <span class="badge ${a.signed_in ? 'local' : ''}">${a.signed_in ? 'SIGNED IN' : 'SIGNED OUT'}</span></span></div>
    ${me && me.today ? `<div class="kv"><span>Included models</span><span class="kv-val">${usageLines(me.today).map((l) => `<span class="kv-line">${esc(l)}</span>`).join('')}</span></div>` : ''}`;
  // The page draws itself again after some changes: the value it puts in is no typing of the person's.
  $('#you-name', rows).value = a.name || '';
  $('#you-name', rows).defaultValue = a.name || '';
  $('[data-r=name]', rows).addEventListener('click', async () => {
    const name = $('#you-name', rows).value.trim();
    try {
      if (acct().signed_in) await api('/api/account/update', { method: 'POST', body: JSON.stringify({ name }) });
      await api('/api/account/local', { method: 'POST', body: JSON.stringify({ name }) });
      $('#you-name', rows).defaultValue = name;
      toast('Your changes are saved.');
    } catch (e) { toast(e.message, true); }
  });
  const pic = $('.you-pic', rows);
  const mine = meAvatarEl('lg');
  if (mine) pic.append(mine);
  const file = document.createElement('input');
  file.type = 'file';
  file.accept = 'image/png,image/jpeg,image/webp';
  file.hidden = true;
  file.setAttribute('aria-label', 'Choose a picture');
  const choose = document.createElement('button');
  choose.type = 'button';
  choose.className = 'btn small';
  choose.textContent = S.node && S.node.me_avatar ? 'Change' : 'Choose a picture';
  choose.addEventListener('click', () => file.click());
  file.addEventListener('change', async () => {
    const f = file.files && file.files[0];
    if (!f) return;
    try {
      const square = await squarePicture(f);
      await api('/api/me/avatar', { method: 'POST', headers: { 'content-type': 'image/jpeg' }, body: square });
      update({ node: await api('/api/node', { quiet: true }) });
      toast('The picture is saved.');
      await renderAccountPage(body);
    } catch (e) { toast(e.message, true); }
  });
  pic.append(choose, file);
  if (S.node && S.node.me_avatar) {
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.className = 'btn small';
    remove.textContent = 'Remove';
    remove.addEventListener('click', async () => {
      try {
        await api('/api/me/avatar', { method: 'DELETE' });
        update({ node: await api('/api/node', { quiet: true }) });
        await renderAccountPage(body);
      } catch (e) { toast(e.message, true); }
    });
    pic.append(remove);
  }
  body.append(rows);

  if (a.signed_in) {
    const two = document.createElement('section');
    two.className = 'set-block';
    body.append(two);
    renderTwoStep(two, body);
  }
  if (me && me.invites && me.invites.allowed) {
    const inv = document.createElement('section');
    inv.className = 'set-block';
    body.append(inv);
    renderInvites(inv);
  }

  const privacy = document.createElement('section');
  privacy.className = 'set-block';
  privacy.innerHTML = `<h3 class="set-h">Privacy</h3>
    <label class="check"><input type="checkbox" data-r="share"${a.share_chats ? ' checked' : ''}${a.signed_in ? '' : ' disabled'}> Allow my usage to help improve the app</label>
    <label class="check"><input type="checkbox" data-r="reports"${a.report_errors !== false ? ' checked' : ''}> Send crash and error reports (never chat content)</label>`;
  const flip = async (box, path, member) => {
    try { await api(path, { method: 'POST', body: JSON.stringify({ [member]: box.checked }) }); toast('Your changes are saved.'); } catch (e) { box.checked = !box.checked; toast(e.message, true); }
  };
  $('[data-r=share]', privacy).addEventListener('change', (e) => flip(e.target, '/api/account/update', 'share_chats'));
  $('[data-r=reports]', privacy).addEventListener('change', (e) => flip(e.target, '/api/account/local', 'report_errors'));
  body.append(privacy);

  const actions = document.createElement('div');
  actions.className = 'row-actions';
  actions.innerHTML = `<button type="button" class="btn small" data-r="export"${a.signed_in ? '' : ' disabled'}>Download my data</button>
    <button type="button" class="btn small" data-r="password"${a.signed_in ? '' : ' disabled'}>Change password</button>
    <button type="button" class="btn small" data-r="signout">${a.signed_in ? 'Sign out' : 'Sign in'}</button>
    <button type="button" class="btn small danger" data-r="delete"${a.signed_in ? '' : ' disabled'}>Delete account</button>`;
  $('[data-r=export]', actions).addEventListener('click', async () => {
    try {
      const data = await api('/api/account/export', { loud: true });
      const url = URL.createObjectURL(new Blob([JSON.stringify(data, null, 2)], { type: 'application/json' }));
      const link = document.createElement('a');
      link.href = url;
      link.download = 'my-corvane-data.json';
      document.body.append(link);
      link.click();
      link.remove();
      setTimeout(() => URL.revokeObjectURL(url), 10000);
    } catch (e) { toast(friendly(e, 'account'), true); }
  });
  $('[data-r=password]', actions).addEventListener('click', openPasswordDialog);
  $('[data-r=signout]', actions).addEventListener('click', () => { if (acct().signed_in) signOutDialog(); else { $('#dlg-settings').close(); showSignin('login'); } });
  $('[data-r=delete]', actions).addEventListener('click', deleteAccount);
  body.append(actions);
  const p = document.createElement('p');
  p.className = 'set-note';
  p.textContent = 'Signing out keeps everything on this computer; the app asks you to sign in again. Deleting the account removes your email, ratings, computers and backup from our service for good.';
  body.append(p);
}

async function deleteAccount() {
  const password = await ask({
    title: 'Delete the account for good?', text: 'Your email, ratings, computers and backup are removed from our service. What is on this computer stays.',
    label: 'Type your password to confirm', password: true, ok: 'Delete account', danger: true,
  });
  if (!password) return;
  try {
    await api('/api/account/delete', { method: 'POST', body: JSON.stringify({ password }), loud: true });
    await loadAll().catch(() => {});
    await loadAccount();
    $('#dlg-settings').close();
    showSignin('login');
    toast('Your account is deleted.');
  } catch (e) { toast(friendly(e, 'account'), true); }
}

// Changing the password (#dlg-password).
export function openPasswordDialog() {
  const dlg = $('#dlg-password');
  fillWindow(dlg, `<form method="dialog" class="dlg-form" novalidate><h2 class="dlg-title">Change password</h2><div class="dlg-body">
    <label class="field"><span>Current password</span><input type="password" name="current" autocomplete="current-password" data-autosave></label>
    <label class="field"><span>New password</span><input type="password" name="fresh" autocomplete="new-password"></label>
    <label class="field"><span>New password again</span><input type="password" name="again" autocomplete="new-password"></label>
    <label class="check"><input type="checkbox" name="show"> Show the passwords</label><p class="pw-err" role="alert"></p></div>
    <div class="dlg-actions"><button type="button" class="btn" value="cancel" data-r="cancel">Cancel</button><button type="button" class="btn primary" data-r="go">Change</button></div></form>`);
  const form = $('form', dlg);
  const err = $('.pw-err', form);
  form.addEventListener('submit', (e) => e.preventDefault());
  form.elements.show.addEventListener('change', () => { for (const n of ['current', 'fresh', 'again']) form.elements[n].type = form.elements.show.checked ? 'text' : 'password'; });
  $('[data-r=cancel]', form).addEventListener('click', () => dlg.close());
  $('[data-r=go]', form).addEventListener('click', async (e) => {
    const btn = e.currentTarget;
    const current = form.elements.current.value;
    const fresh = form.elements.fresh.value;
    if (fresh.length < 8) { err.textContent = 'The new password needs at least 8 characters.'; return; }
    if (fresh !== form.elements.again.value) { err.textContent = 'The two new passwords are not the same.'; return; }
    if (fresh === current) { err.textContent = 'The new password is the same as the current one.'; return; }
    err.textContent = '';
    btn.textContent = 'Changing…';
    btn.disabled = true;
    try {
      await api('/api/account/update', { method: 'POST', body: JSON.stringify({ password: fresh, current_password: current }) });
      const local = await api('/api/account/backup/local', { quiet: true }).then((r) => r.settings, () => null);
      dlg.close();
      toast(passwordChangedText(local));
    } catch (ex) {
      err.textContent = friendly(ex, 'account');
    } finally {
      btn.textContent = 'Change';
      btn.disabled = false;
    }
  });
  dlg.showModal();
  focusSoon(form.elements.current);
}

// ---- two-step sign-in -----------------------------------------------------------------------------

export async function renderTwoStep(box, page) {
  box.innerHTML = '<h3 class="set-h">Two-step sign-in</h3><p>Reading…</p>';
  let t;
  try { t = await api('/api/account/totp', { quiet: true }); } catch {
    box.innerHTML = '<h3 class="set-h">Two-step sign-in</h3><p>The account service could not be reached, so this cannot be shown right now.</p>';
    return;
  }
  if (t.enabled) {
    const since = t.since ? ` since ${new Date(Number(t.since) * 1000).toLocaleDateString()}` : '';
    const left = Number(t.recovery_left) || 0;
    box.innerHTML = `<h3 class="set-h">Two-step sign-in</h3><p><span class="badge local">ON</span>${esc(since)} · ${left} recovery ${left === 1 ? 'code' : 'codes'} left</p>
      <div class="row-actions"><button type="button" class="btn small" data-r="off">Turn off…</button><button type="button" class="btn small" data-r="again">Set up again…</button></div>`;
    $('[data-r=off]', box).addEventListener('click', () => twoStepOff(page));
    $('[data-r=again]', box).addEventListener('click', () => twoStepDialog(page));
  } else {
    box.innerHTML = '<h3 class="set-h">Two-step sign-in</h3><p><span class="badge">OFF</span> Your password alone signs you in.</p><div class="row-actions"><button type="button" class="btn small" data-r="on">Turn on…</button></div>';
    $('[data-r=on]', box).addEventListener('click', () => twoStepDialog(page));
  }
}

const redrawYou = (page) => { if (page && page.isConnected) renderAccountPage(page); };

// The window that turns two-step sign-in on, in three steps: the password, the code from the app,
// the recovery codes.
export function twoStepDialog(page = null) {
  let stepAt = 1;
  infoWindow('Turn on two-step sign-in', `<div class="ts-step" data-s="1"><label class="field"><span>Your password</span><input type="password" name="ts_password" autocomplete="current-password"></label></div>
    <div class="ts-step" data-s="2" hidden><p>Scan this with an authenticator app, or type the key by hand:</p><div class="ts-qr"></div><p class="ts-secret mono"></p>
      <label class="field"><span>The 6-digit code it shows</span><input type="text" name="ts_code" inputmode="numeric" maxlength="8" autocomplete="one-time-code"></label></div>
    <div class="ts-step" data-s="3" hidden><p>Keep these recovery codes somewhere safe. Each one signs you in once if the phone is lost.</p><pre class="ts-codes mono"></pre>
      <div class="row-actions"><button type="button" class="btn small" data-r="copy">Copy</button></div></div>
    <p class="ts-err" role="alert"></p>`, (box) => {
    focusSoon($('[name=ts_password]', box), 40);
    $('[data-r=copy]', box).addEventListener('click', () => copyText($('.ts-codes', box).textContent, 'The recovery codes are copied.', 'Select the codes and copy them.'));
  }, [{
    label: 'Next', primary: true,
    onClick: async (box, btn) => {
      const err = $('.ts-err', box);
      err.textContent = '';
      const dlg = $('#dlg-info');
      try {
        if (stepAt === 1) {
          const password = $('[name=ts_password]', box).value;
          if (!password) { err.textContent = 'Type your password first.'; $('[name=ts_password]', box).focus(); return; }
          const r = await api('/api/account/totp/begin', { method: 'POST', body: JSON.stringify({ password }) });
          $('.ts-qr', box).innerHTML = qrSvg(r.uri);
          $('.ts-secret', box).textContent = groupsOfFour(r.secret);
          stepAt = 2;
          btn.textContent = 'Turn on';
        } else if (stepAt === 2) {
          const code = $('[name=ts_code]', box).value.trim();
          if (!code) { err.textContent = 'Type the 6-digit code the app shows first.'; $('[name=ts_code]', box).focus(); return; }
          const r = await api('/api/account/totp/confirm', { method: 'POST', body: JSON.stringify({ code }) });
          $('.ts-codes', box).textContent = (r.recovery || []).join('\n');
          stepAt = 3;
          btn.textContent = 'Done';
          const standing = $('[data-r=close]', dlg);
          standing.hidden = true;
          dlg.addEventListener('close', () => { standing.hidden = false; redrawYou(page); }, { once: true });
        } else {
          dlg.close();
          return;
        }
        for (const s of $$('.ts-step', box)) s.hidden = Number(s.dataset.s) !== stepAt;
        const field = $(stepAt === 2 ? '[name=ts_code]' : '[data-r=copy]', box);
        focusSoon(field, 40);
      } catch (e) { err.textContent = friendly(e, 'account'); }
    },
  }]);
}

function twoStepOff(page) {
  infoWindow('Turn two-step sign-in off', `<label class="field"><span>Your password</span><input type="password" name="off_password" autocomplete="current-password"></label>
    <label class="field"><span>The code from your authenticator app, or a recovery code</span><input type="text" name="off_code" autocomplete="one-time-code"></label><p class="ts-err" role="alert"></p>`,
  (box) => focusSoon($('[name=off_password]', box), 40), [{
    label: 'Turn off', primary: true,
    onClick: async (box) => {
      const password = $('[name=off_password]', box).value;
      const code = $('[name=off_code]', box).value.trim();
      const missing = !password ? ['off_password', 'Type your password first.'] : !code ? ['off_code', 'Type the code from your authenticator app, or a recovery code, first.'] : null;
      if (missing) { $('.ts-err', box).textContent = missing[1]; $(`[name=${missing[0]}]`, box).focus(); return; }
      try {
        await api('/api/account/totp/disable', { method: 'POST', body: JSON.stringify({ password, code }) });
        $('#dlg-info').close();
        toast('Two-step sign-in is off.');
        redrawYou(page);
      } catch (e) { $('.ts-err', box).textContent = friendly(e, 'account'); }
    },
  }]);
}

// ---- invitations ----------------------------------------------------------------------------------

export async function renderInvites(box) {
  let r;
  try { r = await api('/api/account/invites', { quiet: true }); } catch { box.replaceChildren(); return; }
  const remaining = (r.invites && r.invites.remaining) || 0;
  box.innerHTML = `<h3 class="set-h">Invitations</h3><p>${esc(invitesLine(remaining))}</p><div class="invite-codes"></div>`;
  const list = $('.invite-codes', box);
  for (const c of r.codes || []) {
    const state = inviteState(c);
    const row = document.createElement('div');
    row.className = 'kv';
    row.innerHTML = `<span><span class="mono">${esc(c.code)}</span> · ${esc(state)}${c.note ? ` · ${esc(c.note)}` : ''}</span>${state === 'not used yet' ? '<button type="button" class="btn small">Copy</button>' : ''}`;
    const copy = $('button', row);
    if (copy) copy.addEventListener('click', () => copyText(c.code, 'It is copied.', 'Select the code and copy it.'));
    list.append(row);
  }
  if (remaining > 0) {
    const add = document.createElement('div');
    add.className = 'kv';
    add.innerHTML = '<label class="field grow"><span>Who it is for (only you see this)</span><input type="text" name="invite_note" autocomplete="off"></label><button type="button" class="btn small primary">Create an invitation</button>';
    $('button', add).addEventListener('click', async () => {
      try {
        const made = await api('/api/account/invites', { method: 'POST', body: JSON.stringify({ note: $('[name=invite_note]', add).value.trim() }) });
        const code = (made.codes || [])[0];
        toast(`Invitation ${code && code.code ? code.code : code} is ready. Send it to them with the download link.`);
        renderInvites(box);
      } catch (e) { toast(friendly(e, 'account'), true); }
    });
    box.append(add);
  }
}

// ---- signing out, linking -------------------------------------------------------------------------

export async function signOutDialog() {
  const choice = await ask({ title: 'Sign out', text: 'Everything stays on each device. You sign in again to continue.', ok: 'Sign out this device only', alt: 'Sign out all devices' });
  if (!choice) return;
  const all = choice === 'alt';
  if (HOSTED && mode() !== 'direct') {
    try { await svc(all ? 'logout_all' : 'logout', {}); } catch { /* signed out here all the same */ }
    lsSet('cvn.acct_token', null);
    lsSet('cvn.tunnel', null);
    await forgetWrapKey();
    window.location.reload();
    return;
  }
  try {
    await api(all ? '/api/account/logout-all' : '/api/account/logout', { method: 'POST', body: '{}', loud: true });
    update({ switchNodes: null });
    await loadAll().catch(() => {});
    await loadAccount();
    renderSwitchList();
    $('#dlg-settings').close();
    showSignin('login');
    if (all) toast('Signed out on all your devices.');
  } catch (e) { toast(friendly(e, 'account'), true); }
}

// The one-password link of this computer; resolves whether it linked.
export async function linkThisComputer(auto = false) {
  const password = await ask({
    title: 'Link this computer to your account',
    text: 'Your phone and your other computers can reach this computer once it is linked. Enter your account password once to link it.',
    label: 'Account password', password: true, ok: 'Link', cancel: auto ? 'Not now' : 'Cancel',
  });
  if (!password) {
    if (auto) { try { sessionStorage.setItem('cvn.link-later', '1'); } catch { /* a private window forgets */ } }
    return false;
  }
  try {
    await api('/api/account/unlock', { method: 'POST', body: JSON.stringify({ password }), loud: true });
    await loadAccount();
    toast('Linked. Your other devices can reach this computer now.');
    emit('settings-redraw', 'computers');
    return true;
  } catch (e) {
    const words = friendly(e, 'account');
    toast(words, true);
    const line = $('#cmp-link-err');
    if (line) line.textContent = words;
    return false;
  }
}

// At start: the linking question, 1.5 s in, when the account is signed in but this computer is not
// linked, unless the person put it off in this browser session.
export function offerLinkAtStart() {
  if (HOSTED) return;
  let later = '';
  try { later = sessionStorage.getItem('cvn.link-later') || ''; } catch { later = ''; }
  const a = acct();
  if (!a.signed_in || a.linked || a.pending || later === '1') return;
  setTimeout(() => { if (acct().signed_in && !acct().linked && !document.querySelector('dialog[open]')) linkThisComputer(true); }, 1500);
}

export function installYou() {
  $('#btn-signout').addEventListener('click', signOutDialog);
  on('two-step', () => { emit('open-settings', { page: 'account' }); setTimeout(() => twoStepDialog(null), 300); });
}
