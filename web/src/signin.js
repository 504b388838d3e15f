// Signing in: the sign-in window and its steps (sign in, create an account, the code step, approval
// by another device, connecting by address), the password reset, the questions a signed-in device
// answers about new sign-ins and the notices of them, and the hosted copy's chooser of computers.
// On a node every step goes through the node's account routes; a hosted copy talks to the account
// service itself (`svc`) and then reaches a computer by the tunnel or by its address.
import { S, update, touch, ls, lsSet, agentBySlug, APP } from './state.js';
import { $, $$ } from './dom.js';
import { esc, friendly } from './text.js';
import { api, svc, HOSTED, mode, setAskers, useAccessKey } from './transport.js';
import { toast, ask, notice, fillWindow, focusSoon } from './ui.js';
import { emit } from './events.js';
import { deriveKey, openSealed, storeWrapKey, loadWrapKey, forgetWrapKey, WRAP_PURPOSE } from './keys.js';
import {
  TERMS_VERSION, signInProblem, twoDigits, approvalNumberProblem, aboutTheCode, newDeviceIsNews, releaseIsNews, signedInWhen, networkAddress,
  networkLink, webId, backupOffer, serviceHost, hostCodeText, keyQuestion,
} from './signin_rules.js';
import { loadAll } from './lists.js';
import { renderSwitchList } from './computers.js';
import { showHome } from './views.js';
import { selectAgent } from './navigate.js';

const dlg = () => $('#dlg-signin');
const hostedWithoutNode = () => HOSTED && mode() !== 'direct';

// ---- the account ----------------------------------------------------------------------------------

export async function loadAccount() {
  const was = !!(S.acct && S.acct.signed_in);
  try {
    let acct;
    if (hostedWithoutNode()) {
      const stored = (() => { try { return JSON.parse(ls('cvn.acct', 'null')); } catch { return null; } })();
      acct = { ...(stored || {}), signed_in: !!ls('cvn.acct_token', '') };
    } else {
      acct = await api('/api/account', { quiet: true });
    }
    update({ acct });
  } catch { /* the last record stays */ }
  $('#btn-signout').hidden = !((S.acct && S.acct.signed_in) || (HOSTED && ls('cvn.acct_token', '')));
  if (!was && S.acct && S.acct.signed_in) emit('signed-in');
  return S.acct;
}

const signedIn = () => !!(S.acct && S.acct.signed_in);

// ---- the window -----------------------------------------------------------------------------------

const STEPS = ['login', 'create', 'code', 'approve', 'address', 'service'];

function build() {
  const d = dlg();
  if ($('form', d)) return;
  fillWindow(d, `<form class="dlg-form signin-form" novalidate>
    <img class="signin-logo" src="/brand/cvn-logo-full.png" alt="${esc(APP.name)}">
    <section data-step="login" aria-labelledby="si-login-h">
      <h2 class="dlg-title" id="si-login-h">Sign in</h2>
      <div class="si-before" hidden><p>Signed in on this computer before. Each account's agents and chats are kept here and open again when it signs in:</p><div class="si-accounts"></div></div>
      <p class="si-why" hidden></p>
      <label class="field"><span>Email</span><input name="email" type="email" autocomplete="username"></label>
      <label class="field"><span>Password</span><input name="password" type="password" autocomplete="current-password"></label>
      <p class="si-err" role="alert"></p>
      <div class="si-actions"><button type="button" class="link" data-r="forgot">Forgot password</button><button type="button" class="btn primary" data-main>Sign in</button></div>
      <p class="si-foot">New here? <button type="button" class="link" data-r="to-create">Create an account</button> · <button type="button" class="link" data-page="terms">Terms</button> · <button type="button" class="link" data-page="privacy">Privacy</button></p>
      <p class="si-foot si-service-line"${HOSTED ? ' hidden' : ''}></p>
      <details class="si-advanced"${HOSTED ? '' : ' hidden'}><summary>Advanced</summary><button type="button" class="link" data-r="to-address">Connect to a computer by its address instead</button></details>
    </section>
    <section data-step="create" aria-labelledby="si-create-h" hidden>
      <h2 class="dlg-title" id="si-create-h">Create an account</h2>
      <p class="si-closed" hidden>New accounts are closed right now. You can still sign in.</p>
      <label class="field"><span>Your name or nickname <span class="tip" data-tip="What your agents will call you.">?</span></span><input name="name" type="text" autocomplete="nickname"></label>
      <label class="field"><span>Email</span><input name="new_email" type="email" autocomplete="username"></label>
      <label class="field"><span>Password</span><input name="new_password" type="password" autocomplete="new-password"><small>At least 8 characters. It also locks your computer links and backup; we never store it readably.</small></label>
      <label class="field si-invite" hidden><span>Invitation code</span><input name="invite" type="text" placeholder="CVN-XXXXX-XXXXX" autocomplete="off"><small>Invitation code, if sign-ups are invite only.</small></label>
      <label class="check"><input name="terms" type="checkbox"> I have read and accept the <button type="button" class="link" data-page="terms">Terms</button></label>
      <p class="si-err" role="alert"></p>
      <div class="si-actions"><button type="button" class="link" data-r="to-login">I already have an account</button><button type="button" class="btn primary" data-main>Create account</button></div>
      <p class="si-foot">Your agents, chats and files stay on your own computers. The account links them and keeps a sealed backup if you want one.</p>
      <p class="si-foot si-service-line"${HOSTED ? ' hidden' : ''}></p>
    </section>
    <section data-step="code" aria-labelledby="si-code-h" hidden>
      <h2 class="dlg-title" id="si-code-h"></h2>
      <p class="si-code-text"></p>
      <p class="si-host-codes" role="status" hidden></p>
      <label class="field"><span>Code</span><input name="code" type="text" inputmode="numeric" autocomplete="one-time-code"></label>
      <p class="si-err" role="alert"></p>
      <div class="si-actions"><button type="button" class="link" data-r="resend" hidden>Send a new code</button><button type="button" class="btn" data-r="back">Back</button><button type="button" class="btn primary" data-main></button></div>
    </section>
    <section data-step="approve" aria-labelledby="si-approve-h" hidden>
      <h2 class="dlg-title" id="si-approve-h">Approve this sign-in</h2>
      <p><label>Open ${esc(APP.name)} on <select name="device" aria-label="The device to ask"></select></label>. It asks whether this is you. Type this number there:</p>
      <div class="si-number" aria-live="polite"></div>
      <p class="si-state" role="status">Waiting for your other device…</p>
      <details class="si-nodevice"><summary>No device to hand?</summary>
        <p>We can email a 6-digit code to your account's address instead.</p>
        <div class="row-actions"><button type="button" class="btn small" data-r="email-code">Email me a code</button></div>
        <label class="field"><span>The code from the email</span><input name="approve_code" type="text" inputmode="numeric" maxlength="6" autocomplete="one-time-code"></label>
        <div class="row-actions"><button type="button" class="btn primary small" data-main>Use code</button></div>
      </details>
      <p class="si-foot">New sign-ins are approved from a device you already have. You can turn that off in Settings › Your devices.</p>
      <div class="si-actions"><button type="button" class="btn" data-r="approve-cancel">Cancel</button></div>
    </section>
    <section data-step="service" aria-labelledby="si-service-h" hidden>
      <h2 class="dlg-title" id="si-service-h">Use another computer's accounts</h2>
      <p class="si-code-text">Your computers share one account when they sign in at the same place. Type the address of the computer that keeps the accounts (on it: Settings › Advanced › Connection details), or of the server that runs them.</p>
      <label class="field"><span>Address of that computer</span><input name="service" type="url" placeholder="http://192.168.1.20:7788" autocomplete="off"></label>
      <p class="si-err" role="alert"></p>
      <div class="si-actions"><button type="button" class="link" data-r="service-own">Use this computer's own accounts</button><button type="button" class="btn" data-r="to-login">Back</button><button type="button" class="btn primary" data-main>Use it</button></div>
    </section>
    <section data-step="address" aria-labelledby="si-address-h" hidden>
      <h2 class="dlg-title" id="si-address-h">Connect by address</h2>
      <p>For a copy of the app you reach by its address. On that computer: Settings › Advanced › Connection details.</p>
      <label class="field"><span>Address of the computer</span><input name="address" type="url" placeholder="http://192.168.1.20:7788" autocomplete="off"></label>
      <label class="field"><span>Connection key</span><input name="key" type="password" autocomplete="off"></label>
      <p class="si-err" role="alert"></p>
      <div class="si-actions"><button type="button" class="link" data-r="to-login">Back to sign in</button><button type="button" class="btn primary" data-main>Connect</button></div>
    </section>
  </form>`);
  const form = $('form', d);
  form.addEventListener('submit', (e) => e.preventDefault());
  // Enter presses the visible step's main button; the window never submits.
  form.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || e.shiftKey || e.ctrlKey || e.altKey || e.isComposing) return;
    const field = e.target;
    if (!(field instanceof HTMLInputElement) || ['checkbox', 'button'].includes(field.type)) return;
    e.preventDefault();
    const step = field.closest('section[data-step]');
    const main = step && $$('[data-main]', step).find((b) => !b.disabled && b.offsetParent !== null);
    if (main) main.click();
  });
  $$('[data-r=to-create]', form).forEach((b) => b.addEventListener('click', () => showSignin('create')));
  $$('[data-r=to-login]', form).forEach((b) => b.addEventListener('click', () => showSignin('login')));
  $('[data-r=to-address]', form).addEventListener('click', () => showSignin('address'));
  $('[data-r=forgot]', form).addEventListener('click', forgotPassword);
  $('section[data-step=login] [data-main]', form).addEventListener('click', () => signIn('login'));
  $('section[data-step=create] [data-main]', form).addEventListener('click', () => signIn('create'));
  $('section[data-step=address] [data-main]', form).addEventListener('click', connectByAddress);
  $('section[data-step=service] [data-main]', form).addEventListener('click', () => useAccountService(form.elements.service.value));
  $('[data-r=service-own]', form).addEventListener('click', () => useAccountService(''));
  // Escape never leaves the page unsigned (nor a hosted copy without its token).
  d._mayEscape = () => (HOSTED ? !!ls('cvn.acct_token', '') : signedIn());
}

const section = (step) => $(`section[data-step=${step}]`, dlg());
const errLine = (step) => $('.si-err', section(step)) || $('.si-state', section(step));

function setErr(step, text) {
  const line = errLine(step);
  if (line) line.textContent = text || '';
}

// Opens the window at a step: the others hidden, their error lines cleared, the focus in its first
// field 40 ms later. A hosted copy without a token hides the page behind the window.
export function showSignin(step = 'login', why = '') {
  build();
  const d = dlg();
  for (const s of STEPS) {
    const el = section(s);
    el.hidden = s !== step;
    const line = $('.si-err', el);
    if (line) line.textContent = '';
  }
  const whyLine = $('.si-why', section('login'));
  whyLine.textContent = why || '';
  whyLine.hidden = !why;
  document.body.classList.toggle('signin-cover', HOSTED && !ls('cvn.acct_token', ''));
  if (step === 'login') drawAccountsHere();
  drawServiceLine();
  if (step === 'create') askSignupMode();
  if (!d.open) d.showModal();
  const first = { login: 'email', create: 'name', code: 'code', address: 'address', service: 'service', approve: null }[step];
  if (first) setTimeout(() => { const f = $(`[name=${first}]`, d); if (f) f.focus(); }, 40);
}

export function closeSignin() {
  document.body.classList.remove('signin-cover');
  if (dlg().open) dlg().close();
}

function drawAccountsHere() {
  const box = $('.si-before', section('login'));
  const list = (!hostedWithoutNode() && S.acct && Array.isArray(S.acct.accounts_here)) ? S.acct.accounts_here : [];
  box.hidden = !list.length;
  const row = $('.si-accounts', box);
  row.replaceChildren();
  for (const a of list) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'btn small';
    b.textContent = a.name || a.email;
    b.addEventListener('click', () => {
      $('[name=email]', dlg()).value = a.email || '';
      $('[name=password]', dlg()).focus();
    });
    row.append(b);
  }
}

// Where this computer signs in: its own account service, or another computer's.
const ownService = () => !S.acct || !S.acct.service_url || S.acct.service_url.startsWith('/');

function drawServiceLine() {
  for (const line of $$('.si-service-line', dlg())) {
    if (HOSTED) continue;
    line.replaceChildren();
    line.append(ownService() ? 'Accounts are kept on this computer. ' : `Accounts are kept at ${serviceHost(S.acct.service_url)}. `);
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'link';
    b.textContent = ownService() ? "Use another computer's accounts" : 'Change';
    b.addEventListener('click', () => {
      showSignin('service');
      if (!ownService()) $('[name=service]', dlg()).value = serviceHost(S.acct.service_url);
    });
    line.append(b);
  }
}

async function useAccountService(address) {
  setErr('service', '');
  try {
    await api('/api/account/service', { method: 'POST', body: JSON.stringify({ address: String(address || '').trim() }) });
    await loadAccount();
    showSignin('login');
  } catch (e) { setErr('service', friendly(e, 'account')); }
}

// The codes this computer's own account service could not e-mail, for the people waiting for them:
// in the code step of the window and, while the window is closed, on a line of the page.
let hostCodes = [];

async function readHostCodes() {
  if (HOSTED) return;
  try { hostCodes = ((await api('/api/account/service-codes', { quiet: true })) || {}).codes || []; } catch { hostCodes = []; }
  drawHostCodes();
}

function drawHostCodes() {
  const codeStep = $('section[data-step=code]', dlg());
  const box = codeStep && $('.si-host-codes', codeStep);
  if (box) {
    box.hidden = !dlg().open || codeStep.hidden || !hostCodes.length;
    box.textContent = hostCodes.map(hostCodeText).join(' ');
  }
  let line = $('#host-codes');
  if (!line) {
    line = document.createElement('p');
    line.id = 'host-codes';
    line.setAttribute('role', 'status');
    document.body.append(line);
  }
  line.hidden = dlg().open || !hostCodes.length;
  line.textContent = hostCodes.length ? `No mail server is set for the accounts on this computer, so their codes show here: ${hostCodes.map(hostCodeText).join(' ')}` : '';
}

async function askSignupMode() {
  let mode_ = 'invite';
  try {
    mode_ = (hostedWithoutNode() ? await svc('status', {}, false) : await api('/api/account/signup-mode', { quiet: true })).signup;
  } catch { mode_ = 'invite'; }
  $('.si-invite', section('create')).hidden = mode_ !== 'invite';
  $('.si-closed', section('create')).hidden = mode_ !== 'closed';
}

// ---- the account service or the node --------------------------------------------------------------

const thisDevice = () => (S.node && S.node.node && S.node.node.name) || 'this computer';

function browserId() {
  let id = ls('cvn.webid', '');
  if (!id) {
    id = webId(crypto.getRandomValues(new Uint8Array(8)));
    lsSet('cvn.webid', id);
  }
  return id;
}

// One sign-in operation: the node's route, or the account service's operation without a token.
async function send(op, body) {
  if (hostedWithoutNode()) {
    const hostedOps = { login: 'login', signup: 'signup', 'login-code': 'login_code', 'signup-code': 'signup_code', 'reset-request': 'reset_request', reset: 'reset' };
    const extra = ['login', 'signup', 'login-code'].includes(op) ? { device: 'Web browser', node_id: browserId(), platform: 'web' } : {};
    return svc(hostedOps[op], { ...body, ...extra }, false);
  }
  return api(`/api/account/${op}`, { method: 'POST', body: JSON.stringify(body) });
}

// The approval routes of the node, or the hosted copy's operations.
function approvalOps() {
  if (hostedWithoutNode()) {
    return {
      status: () => svc('approval_status', {}),
      target: (nodeId) => svc('approval_target', { node_id: nodeId }),
      email: () => svc('approval_email', {}),
      code: (code) => svc('approval_code', { code }),
      cancel: async () => { try { await svc('logout', {}); } catch { /* signed out here all the same */ } forgetHostedAccount(); },
    };
  }
  return {
    status: () => api('/api/account/approval', { quiet: true }),
    // The node's own loop may take the approval before the page asks: the account then says so.
    signedIn: async () => { const a = await api('/api/account', { quiet: true }); return !!(a && a.signed_in && !a.pending); },
    target: (nodeId) => api('/api/account/approval/target', { method: 'POST', body: JSON.stringify({ node_id: nodeId }) }),
    email: () => api('/api/account/approval/email', { method: 'POST', body: '{}' }),
    code: (code) => api('/api/account/approval/code', { method: 'POST', body: JSON.stringify({ code }) }),
    cancel: async () => { try { await api('/api/account/logout', { method: 'POST', body: '{}' }); } catch { /* signed out here all the same */ } },
  };
}

function forgetHostedAccount() {
  for (const k of ['cvn.acct_token', 'cvn.acct']) lsSet(k, null);
  forgetWrapKey();
}

// ---- signing in -------------------------------------------------------------------------------------

let signing = false;

export async function signIn(which) {
  if (signing) return;
  const creating = which === 'create';
  const step = creating ? 'create' : 'login';
  const f = $('form', dlg());
  const email = (creating ? f.elements.new_email : f.elements.email).value.trim();
  const password = (creating ? f.elements.new_password : f.elements.password).value;
  const problem = signInProblem({ email, password, creating, terms: f.elements.terms.checked });
  setErr(step, problem);
  if (problem) return;
  signing = true;
  const main = $('[data-main]', section(step));
  main.disabled = true;
  let onCode = false;
  const fail = (e) => {
    const words = friendly(e, 'account');
    if (onCode && !section('code').hidden) { setErr('code', words); $('[name=code]', dlg()).focus(); } else setErr(step, words);
  };
  try {
    const invite = f.elements.invite.value.trim();
    const name = f.elements.name.value.trim();
    const device = hostedWithoutNode() ? 'Web browser' : thisDevice();
    let answer;
    if (creating) {
      const sent = await send('signup-code', { email, invite });
      let reason = '';
      for (;;) {
        onCode = true;
        const code = await secondStep({ email, newAccount: true, error: reason, shownOnHost: !!(sent && sent.shown_on_host), resend: () => send('signup-code', { email, invite }) });
        if (!code) { showSignin('create'); return; }
        try {
          answer = await send('signup', { email, password, name, share_chats: true, terms: TERMS_VERSION, invite, email_code: code, device });
          break;
        } catch (e) {
          if (!aboutTheCode(e.message)) throw e;
          reason = friendly(e, 'account');
        }
      }
    } else {
      answer = await send('login', { email, password, name: '', share_chats: true, terms: '', invite: '', email_code: '', device });
    }
    if (answer && answer.second_step) {
      onCode = true;
      let reason = '';
      for (;;) {
        const code = await secondStep({ error: reason });
        if (!code) { showSignin(step); return; }
        try {
          answer = await send('login-code', { pending: answer.pending, code, password, device });
          break;
        } catch (e) { reason = friendly(e, 'account'); }
      }
    }
    if (HOSTED && answer && answer.token) {
      lsSet('cvn.acct_token', answer.token);
      lsSet('cvn.acct', JSON.stringify(answer.account || {}));
    }
    onCode = false;
    if (answer && answer.pending && typeof answer.pending === 'object') {
      const ok = await waitForApproval(answer.pending, approvalOps());
      if (!ok) { showSignin('login'); return; }
    }
    if (hostedWithoutNode()) {
      const account = answer.account || {};
      await storeWrapKey(await deriveKey(password, account.id || '', WRAP_PURPOSE));
      closeSignin();
      await loadAccount();
      chooseComputer(false);
      return;
    }
    await afterNodeSignIn(answer, creating);
  } catch (e) {
    fail(e);
  } finally {
    signing = false;
    main.disabled = false;
  }
}

// Restores a backup through `path` with `body`. When the backup needs the password of the account
// that made it (another password, another account), asks for it and posts again with it until it
// opens or the person cancels, when nothing more is sent. Resolves true once restored, false when
// cancelled; any other failure is thrown.
export async function restoreBackup(path, body = {}) {
  let password = null;
  for (;;) {
    try {
      await api(path, { method: 'POST', body: JSON.stringify(password === null ? body : { ...body, password }), loud: true });
      return true;
    } catch (e) {
      if (!(e.data && e.data.needs_password)) throw e;
      password = await ask({
        title: 'Password of the backup', text: e.message, label: 'Password', password: true, ok: 'Restore',
      });
      if (password === null) return false;
    }
  }
}

async function afterNodeSignIn(answer, creating) {
  lsSet('cvn.signin.at', Date.now());
  lsSet('cvn.events.since', '-1');
  await loadAll();
  closeSignin();
  await loadAccount();
  touch('agents');
  const first = (answer && answer.agent && agentBySlug(answer.agent)) || S.agents[0];
  if (first) selectAgent(first);
  const name = (answer && answer.name) || (S.acct && S.acct.name) || '';
  toast(creating ? `Welcome, ${name}. Your assistant is ready — ask it anything.` : `Welcome back, ${name}.`);
  if (creating) {
    const on = await ask({
      title: 'Turn on two-step sign-in?',
      text: 'With it on, signing in asks for a 6-digit code from an authenticator app on your phone as well as your password, so a stolen password alone is not enough. You can turn it on later in Settings › You.',
      ok: 'Turn it on', cancel: 'Later',
    });
    if (on) emit('two-step');
    return;
  }
  const backup = answer && answer.backup;
  if (backup && backup.updated && S.agents.length <= 1 && !S.sessions.length) {
    const restore = await ask({ title: 'Restore your backup?', text: backupOffer(backup), ok: 'Restore' });
    if (!restore) return;
    try {
      if (!(await restoreBackup('/api/account/backup/restore'))) return;
      await loadAll();
      showHome(true);
      toast('Backup restored.');
    } catch (e) { toast(friendly(e, 'account'), true); }
  }
}

// The code step; resolves with the typed code, or '' on Back.
export function secondStep({ email = '', newAccount = false, resend = null, error = '', shownOnHost = false } = {}) {
  build();
  const s = section('code');
  $('.dlg-title', s).textContent = newAccount ? 'Check your email' : 'One more step';
  $('.si-code-text', s).textContent = newAccount
    ? `We sent a 6-digit code to ${email}. Type it here to finish creating your account. It works for 30 minutes; look in spam if it has not arrived.`
    : `Open the authenticator app on your phone and type the 6-digit code it shows for ${APP.name}. Lost the phone? A recovery code works once.`;
  const main = $('[data-main]', s);
  main.textContent = newAccount ? 'Create my account' : 'Sign in';
  if (newAccount && shownOnHost) {
    $('.si-code-text', s).textContent = ownService()
      ? `There is no mail server for the accounts on this computer, so the 6-digit code for ${email} shows here instead of in an email. Type it to finish creating your account.`
      : `There is no mail server for the accounts at ${serviceHost(S.acct.service_url)}, so the 6-digit code for ${email} shows on that computer's page (and in its log). Type it here to finish creating your account.`;
  }
  const again = $('[data-r=resend]', s);
  again.hidden = !resend;
  const field = $('[name=code]', s);
  field.value = '';
  showSignin('code');
  setErr('code', error);
  readHostCodes();
  return new Promise((resolve) => {
    const done = (v) => { main.onclick = null; $('[data-r=back]', s).onclick = null; again.onclick = null; resolve(v); };
    main.onclick = () => {
      const code = field.value.trim();
      if (!code) { setErr('code', 'Type the code first.'); field.focus(); return; }
      setErr('code', '');
      done(code);
    };
    $('[data-r=back]', s).onclick = () => done('');
    again.onclick = async () => {
      try { await resend(); setErr('code', 'A new code is on its way.'); } catch (e) { setErr('code', friendly(e, 'account')); }
    };
  });
}

// The approval step on the device that signs in; resolves true once approved, false when cancelled.
export function waitForApproval(request, ops) {
  build();
  showSignin('approve');
  const s = section('approve');
  const state = $('.si-state', s);
  const select = $('[name=device]', s);
  const drawRequest = (r) => {
    $('.si-number', s).textContent = twoDigits(r.number);
    const devices = Array.isArray(r.devices) ? r.devices : [];
    if (devices.length) {
      select.innerHTML = devices.map((d) => `<option value="${esc(d.node_id)}">${esc(d.name || 'A device')}${d.online === false ? ' (off)' : ''}</option>`).join('');
      if (r.target) select.value = r.target;
    }
  };
  drawRequest(request);
  state.textContent = 'Waiting for your other device…';
  return new Promise((resolve) => {
    let over = false;
    let timer = null;
    const end = (ok) => {
      if (over) return;
      over = true;
      clearInterval(timer);
      select.onchange = null;
      resolve(ok);
    };
    const turnedDown = () => { state.textContent = 'That sign-in was turned down on your other device.'; clearInterval(timer); };
    const check = async () => {
      if (over) return;
      try {
        const r = await ops.status();
        if (over) return;
        if (r.status === 'approved') { state.textContent = 'Approved.'; end(true); return; }
        if (r.status === 'denied' || r.status === 'none') { turnedDown(); return; }
        if (r.number !== undefined) drawRequest(r);
      } catch (e) {
        if (/sign in first/i.test(e.message)) { turnedDown(); return; }
      }
      try {
        if (ops.signedIn && await ops.signedIn() && !over) { state.textContent = 'Approved.'; end(true); }
      } catch { /* asked again at the next round */ }
    };
    timer = setInterval(check, 3000);
    select.onchange = async () => {
      const name = select.selectedOptions[0] ? select.selectedOptions[0].textContent.replace(/ \(off\)$/, '') : '';
      try { await ops.target(select.value); state.textContent = `Asked ${name}. Waiting…`; } catch (e) { state.textContent = friendly(e, 'account'); }
    };
    $('[data-r=email-code]', s).onclick = async () => {
      try { await ops.email(); state.textContent = 'Code sent. Check your email.'; $('[name=approve_code]', s).focus(); } catch (e) { state.textContent = friendly(e, 'account'); }
    };
    $('[data-main]', s).onclick = async () => {
      const code = $('[name=approve_code]', s).value.trim();
      if (!code) { state.textContent = 'Type the code first.'; return; }
      try { await ops.code(code); state.textContent = 'Approved.'; end(true); } catch (e) { state.textContent = friendly(e, 'account'); }
    };
    $('[data-r=approve-cancel]', s).onclick = async () => { end(false); await ops.cancel(); };
  });
}

// ---- the password reset and connecting by address ---------------------------------------------

async function forgotPassword() {
  const email = $('[name=email]', dlg()).value.trim();
  if (!email) { setErr('login', 'Enter your email first.'); return; }
  try {
    await send('reset-request', { email });
    // This computer's own accounts have no mail server: the code it could not e-mail shows here.
    await readHostCodes();
    const here = hostCodes.filter((c) => c && c.purpose === 'password reset' && String(c.email).toLowerCase() === email.toLowerCase());
    const text = here.length
      ? `No mail server is set for the accounts on this computer, so the code shows here: ${here.map(hostCodeText).join(' ')}`
      : 'If that address has an account, a six-digit code is on its way.';
    const code = await ask({ title: 'Check your email', text, label: 'Code', ok: 'Next' });
    if (!code || !String(code).trim()) { showSignin('login'); return; }
    const password = await ask({ title: 'New password', label: 'New password (at least 8 characters)', password: true, ok: 'Set password' });
    showSignin('login');
    if (!password) return;
    await send('reset', { email, code: String(code).trim(), password });
    setErr('login', 'Password set. Sign in with it.');
  } catch (e) {
    showSignin('login');
    setErr('login', friendly(e, 'account'));
  }
}

function connectByAddress() {
  const f = $('form', dlg());
  const address = f.elements.address.value.trim().replace(/\/+$/, '');
  const key = f.elements.key.value.trim();
  if (!address || !key) { toast('Enter both the address and the key.', true); return; }
  lsSet('cvn.api', address);
  lsSet('cvn.key', key);
  lsSet('cvn.tunnel', null);
  window.location.reload();
}

// ---- start-up and the account's events ------------------------------------------------------------

// At start: the sign-in step for an account not signed in, the approval step for one that waits.
export async function startAccount() {
  await loadAccount();
  if (HOSTED) return;
  const acct = S.acct || {};
  if (!acct.signed_in) {
    showSignin('login', acct.signed_out_elsewhere ? 'This device was signed out from another of your devices. Sign in again to use it.' : '');
    return;
  }
  if (acct.pending) {
    const ops = approvalOps();
    let first = {};
    try { first = await ops.status(); } catch { first = {}; }
    if (first.status !== 'approved') {
      const ok = await waitForApproval(first, ops);
      if (!ok) { showSignin('login'); return; }
    }
    await loadAll();
    closeSignin();
    await loadAccount();
  }
}

let polling = false;
let asking = false;
const askedApprovals = new Set();
const raisedEvents = new Set();

export async function pollAccountEvents() {
  if (HOSTED || polling || asking || document.hidden) return;
  if (!signedIn() || S.acct.pending) return;
  if ($('#dlg-approve').open) return;
  polling = true;
  try {
    const cursor = Number(ls('cvn.events.since', '-1'));
    let r;
    try {
      r = await api(`/api/account/events?since=${Math.max(0, cursor)}`, { quiet: true });
    } catch {
      await loadAccount();
      if (!signedIn()) {
        $('#dlg-settings').close();
        showSignin('login', S.acct && S.acct.signed_out_elsewhere ? 'This device was signed out from another of your devices. Sign in again to use it.' : '');
      }
      return;
    }
    const events = Array.isArray(r.events) ? r.events : [];
    const firstRun = cursor < 0;
    if (firstRun) lsSet('cvn.events.since', Number(r.last) || 0);
    if (releaseIsNews(r.release, S.node && S.node.version, ls('cvn.release.seen', ''))) {
      lsSet('cvn.release.seen', r.release);
      emit('update-check', { force: true });
    }
    asking = true;
    try {
      for (const a of Array.isArray(r.approvals) ? r.approvals : []) {
        if (askedApprovals.has(a.id)) continue;
        askedApprovals.add(a.id);
        await approveDialog(a);
      }
      if (firstRun) return;
      let high = cursor;
      for (const ev of events) {
        high = Math.max(high, Number(ev.id) || 0);
        lsSet('cvn.events.since', high);
        if (ev.kind === 'renamed' || ev.kind === 'signed_out') renderSwitchList(true);
        if (raisedEvents.has(ev.id)) continue;
        raisedEvents.add(ev.id);
        if (newDeviceIsNews(ev, { signedInAt: Number(ls('cvn.signin.at', '0')), myNodeId: S.acct.node_id })) await newDeviceNotice(ev);
      }
    } finally { asking = false; }
  } finally { polling = false; }
}

// The window of a new sign-in to approve; resolves when it closes.
export function approveDialog(a) {
  const d = $('#dlg-approve');
  fillWindow(d, `<form method="dialog" class="dlg-form"><h2 class="dlg-title">New sign-in</h2><div class="dlg-body">
    <p class="ap-text"></p>
    <label class="field"><span>The number on that screen</span><input name="number" type="text" inputmode="numeric" maxlength="2" autocomplete="off"></label>
    <label class="check"><input name="keep" type="checkbox" checked> Keep approving new sign-ins</label>
    <p class="ap-err" role="alert"></p></div>
    <div class="dlg-actions"><button type="button" class="btn" data-r="no">Not me</button><button type="button" class="btn primary" data-r="yes">Approve</button></div></form>`);
  const device = a.name || 'A new device';
  $('.ap-text', d).textContent = `Someone is signing in to your account on "${device}" (${a.kind || 'device'}). If that is you, type the number shown on that screen.`;
  const form = $('form', d);
  form.addEventListener('submit', (e) => e.preventDefault());
  return new Promise((resolve) => {
    d.dataset.stay = '1';
    const finish = () => { delete d.dataset.stay; d.close(); resolve(); };
    $('[data-r=yes]', d).addEventListener('click', async (e) => {
      const btn = e.currentTarget;
      const typed = form.elements.number.value.trim();
      const wrong = approvalNumberProblem(typed);
      if (wrong) {
        $('.ap-err', d).textContent = wrong;
        form.elements.number.focus();
        return;
      }
      btn.disabled = true;
      try {
        await api('/api/account/approval/decide', { method: 'POST', body: JSON.stringify({ id: a.id, approve: true, number: Number(typed) }) });
        if (!form.elements.keep.checked) await api('/api/account/approve-setting', { method: 'POST', body: JSON.stringify({ on: false }) });
        finish();
        toast(`${device} is signed in`);
      } catch (err) {
        btn.disabled = false;
        $('.ap-err', d).textContent = friendly(err, 'account');
      }
    });
    $('[data-r=no]', d).addEventListener('click', async () => {
      try { await api('/api/account/approval/decide', { method: 'POST', body: JSON.stringify({ id: a.id, approve: false, number: 0 }) }); } catch { /* turned down all the same */ }
      finish();
      notice('Sign-in turned down', `"${device}" was not let in. If you did not try to sign in there, change your password in Settings › You.`);
    });
    d.showModal();
    focusSoon(form.elements.number, 40);
  });
}

// The notice of a new sign-in; resolves when it closes by any way (which counts as "Yes").
export function newDeviceNotice(ev) {
  const d = $('#dlg-approve');
  const data = ev.data || {};
  const device = data.name || 'A new device';
  fillWindow(d, `<form method="dialog" class="dlg-form"><h2 class="dlg-title">New sign-in</h2><div class="dlg-body">
    <p class="ap-text"></p><p class="ap-err" role="alert"></p></div>
    <div class="dlg-actions"><button type="button" class="btn" data-r="out">No — sign it out</button><button type="button" class="btn primary" data-r="me">Yes, it was me</button></div></form>`);
  $('.ap-text', d).textContent = `"${device}" signed in to your account ${signedInWhen(ev.created)}.`;
  $('form', d).addEventListener('submit', (e) => e.preventDefault());
  return new Promise((resolve) => {
    d.addEventListener('close', () => resolve(), { once: true });
    $('[data-r=me]', d).addEventListener('click', () => d.close());
    $('[data-r=out]', d).addEventListener('click', async (e) => {
      e.currentTarget.disabled = true;
      try {
        await api('/api/account/devices/signout', { method: 'POST', body: JSON.stringify({ node_id: data.node_id }) });
        d.close();
        notice('Signed out', `"${device}" is signed out. Change your password in Settings › You so it cannot sign in again.`);
      } catch (err) {
        e.currentTarget.disabled = false;
        $('.ap-err', d).textContent = friendly(err, 'account');
      }
    });
    d.showModal();
    $('[data-r=me]', d).focus();
  });
}

// ---- the hosted copy's computers --------------------------------------------------------------------

let choosing = null;

export function chooseComputer(force = false) {
  if (choosing) return choosing;
  choosing = runChooser(force).finally(() => { choosing = null; });
  return choosing;
}

async function runChooser(force) {
  if (!ls('cvn.acct_token', '')) {
    showSignin('login');
    await new Promise((r) => dlg().addEventListener('close', r, { once: true }));
    if (!ls('cvn.acct_token', '')) return;
  }
  const d = $('#dlg-computers');
  fillWindow(d, `<form method="dialog" class="dlg-form"><h2 class="dlg-title">Your computers</h2><div class="dlg-body">
    <div class="cmp-list" aria-live="polite"><p>Looking…</p></div>
    <p class="cmp-note">The app on each computer registers itself when it signs in. "Open here" reaches it through the web host from anywhere; "Open on this network" is faster when you are on the same Wi-Fi.</p></div>
    <div class="dlg-actions"><button type="button" class="btn" data-r="signout">Sign out</button><button type="button" class="btn" data-r="refresh">Refresh</button><button type="button" class="btn primary" data-r="close">Close</button></div></form>`);
  $('form', d).addEventListener('submit', (e) => e.preventDefault());
  d.dataset.stay = mode() === 'none' ? '1' : '';
  const list = $('.cmp-list', d);
  const draw = async () => {
    list.innerHTML = '<p>Looking…</p>';
    let nodes;
    try { nodes = (await svc('nodes', {})).nodes || []; } catch (e) {
      list.innerHTML = '<p role="alert"></p>';
      list.firstChild.textContent = friendly(e, 'account');
      return;
    }
    if (!nodes.length) {
      list.innerHTML = `<p>No computer is signed in to this account yet.</p><p>Install ${esc(APP.name)} on a computer and sign in there with this account; it appears here within a minute. <a href="${esc(APP.downloads)}" target="_blank" rel="noopener">Downloads</a></p>`;
      return;
    }
    list.replaceChildren();
    for (const n of nodes) {
      const row = document.createElement('div');
      row.className = 'cmp-row';
      const address = networkAddress(n.addresses);
      row.innerHTML = `<span class="dot ${n.online ? 'green' : 'grey'}" aria-hidden="true"></span><span class="cmp-name"></span>
        <span class="cmp-state"></span><span class="grow"></span><button type="button" class="btn small" data-r="here">Open here</button>${address ? '<button type="button" class="btn small" data-r="lan">Open on this network</button>' : ''}`;
      $('.cmp-name', row).textContent = n.name || 'Computer';
      $('.cmp-state', row).textContent = `${n.online ? 'on' : 'not reachable right now'}${n.version ? ` · v${n.version}` : ''}`;
      $('[data-r=here]', row).addEventListener('click', async () => {
        const key = await computerKey(n);
        if (!key) return;
        lsSet('cvn.tunnel', n.node_id);
        lsSet('cvn.key', key);
        lsSet('cvn.api', null);
        window.location.reload();
      });
      const lan = $('[data-r=lan]', row);
      if (lan) lan.addEventListener('click', async () => {
        const key = await computerKey(n);
        if (key) window.open(networkLink(address, key), '_blank', 'noopener');
      });
      list.append(row);
    }
  };
  $('[data-r=refresh]', d).addEventListener('click', draw);
  $('[data-r=close]', d).addEventListener('click', () => { if (mode() !== 'none') d.close(); });
  $('[data-r=signout]', d).addEventListener('click', () => {
    forgetHostedAccount();
    lsSet('cvn.tunnel', null);
    lsSet('cvn.key', null);
    window.location.reload();
  });
  d.showModal();
  $('[data-r=close]', d).focus();
  const shown = draw();
  if (force) { await shown; return; }
  await new Promise((r) => d.addEventListener('close', r, { once: true }));
}

// A computer's access key, opened from its sealed copy with the wrap key kept here.
async function computerKey(n) {
  if (!n.wrapped_key) { toast('That computer has not shared its connection key yet. Sign in again on it.', true); return null; }
  const key = await loadWrapKey();
  if (!key) { toast('Sign in again so the key can be opened.', true); return null; }
  try { return await openSealed(key, n.wrapped_key); } catch { toast('Sign in again so the key can be opened.', true); return null; }
}

// A page on this computer refused for want of a key ("Require a key" is on and it holds none that
// works): one question at a time, for every call waiting on it; the key given is kept.
let askingKey = null;
function askKey() {
  if (!askingKey) {
    askingKey = ask({
      ...keyQuestion(window.location.host),
      label: 'Access key', password: true, ok: 'Use this key',
    }).then((key) => {
      const k = String(key || '').trim();
      if (k) useAccessKey(k);
      return !!k;
    }).finally(() => { askingKey = null; });
  }
  return askingKey;
}

export function installSignin() {
  setAskers({ chooseComputer, askKey });
  if (!HOSTED) setInterval(readHostCodes, 3000);
  document.addEventListener('visibilitychange', () => { if (!document.hidden) pollAccountEvents(); });
}

