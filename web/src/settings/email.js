// Settings › Email: the mailboxes agents may use, each tested, edited and removed, the window that
// adds and edits one (#dlg-email), and the Google sign-in client for Gmail and Google Calendar.
import { $ } from '../dom.js';
import { esc, friendly, newId } from '../text.js';
import { api } from '../transport.js';
import { toast, confirmDlg, outAfter, fillWindow, besideNote } from '../ui.js';
import { loadAll } from '../lists.js';
import { emit } from '../events.js';
import { ucard, buttonRow } from './cards.js';
import { emailBody, mailProviderOf, recentLine, MAIL_PROVIDERS } from './automation_words.js';

const badge = (words, cls = 'neutral') => `<span class="badge ${cls}">${esc(words)}</span>`;

export const SIGN_IN_TAB = 'Finish the sign-in in the tab that opened, then come back.';

// Asks the node for a Google sign-in address and opens it in a tab of its own.
export async function openGoogleSignIn(route, body = {}) {
  const r = await api(route, { method: 'POST', body: JSON.stringify(body) });
  window.open(r.url, '_blank', 'noopener');
}

// A card's sign-in button: the outcome under its row.
export async function signInFromCard(route, body, btn) {
  const out = outAfter(btn);
  try {
    await openGoogleSignIn(route, body);
    out.textContent = SIGN_IN_TAB;
  } catch (e) { out.textContent = friendly(e); }
}

async function testAccount(a, btn) {
  const out = outAfter(btn);
  out.textContent = 'Connecting…';
  try {
    const r = await api(`/api/email/${encodeURIComponent(a.id)}/test`, { method: 'POST', loud: true });
    out.replaceChildren();
    const head = document.createElement('p');
    head.textContent = 'Connected. Latest:';
    out.append(head);
    for (const m of r.recent || []) {
      const line = document.createElement('p');
      line.className = 'mono faint';
      line.textContent = recentLine(m);
      out.append(line);
    }
  } catch (e) { out.textContent = friendly(e); }
}

export async function renderEmailPage(body) {
  const [accounts, google] = await Promise.all([
    api('/api/email', { quiet: true }).catch(() => []),
    api('/api/oauth/google/config', { quiet: true }).catch(() => ({})),
  ]);
  const list = Array.isArray(accounts) ? accounts : [];
  const redraw = () => renderEmailPage(body);
  body.replaceChildren();
  const rows = document.createElement('div');
  rows.className = 'ym-cards';
  if (!list.length) rows.innerHTML = '<p class="set-note">No email accounts yet.</p>';
  for (const a of list) {
    const buttons = [];
    if (google.configured) {
      buttons.push({
        label: a.auth === 'google' ? 'Sign in again' : 'Sign in with Google',
        onClick: (e, btn) => signInFromCard('/api/oauth/google/start', { account: a.id }, btn),
      });
    }
    buttons.push({ label: 'Test', onClick: (e, btn) => testAccount(a, btn) });
    buttons.push({ label: 'Edit', onClick: () => openEmailDialog(a) });
    buttons.push({
      label: 'Remove',
      danger: true,
      onClick: async () => {
        if (!(await confirmDlg(`Remove the account "${a.id}" from the app?`, 'Remove'))) return;
        try { await api(`/api/email/${encodeURIComponent(a.id)}`, { method: 'DELETE' }); await redraw(); } catch (e) { toast(e.message, true); }
      },
    });
    const card = ucard({
      title: a.label || a.id,
      badges: [badge(a.auth === 'google' ? 'GOOGLE SIGN-IN' : 'PASSWORD'), badge(a.enabled ? 'ON' : 'OFF', a.enabled ? 'ok' : 'off')],
      facts: a.address,
      actions: buttonRow(buttons),
      cls: a.enabled ? '' : 'faded',
    });
    card.dataset.id = a.id;
    rows.append(card);
  }
  body.append(rows);
  const add = buttonRow([{ label: 'Add account', onClick: () => openEmailDialog(null) }], { primary: true });
  const about = document.createElement('p');
  about.className = 'set-note';
  about.textContent = 'Agents with the Email ability can list, read and send from these accounts. An automation that starts when an email arrives can hand each new message to an agent.';
  body.append(add, about, googleBlock(google, redraw));
}

function googleBlock(google, redraw) {
  const box = document.createElement('details');
  box.className = 'prov-adv';
  box.innerHTML = `<summary>Advanced: Google sign-in (for Gmail without app passwords)</summary>
    <div class="prov-adv-body">
      <label class="field"><span>Google client id</span><input name="client_id" type="text" autocomplete="off" spellcheck="false"></label>
      <label class="field"><span>OAuth client secret</span><input name="client_secret" type="password" autocomplete="new-password"></label>
      <div class="row-actions"><button type="button" class="btn small primary" data-r="save">Save Google client</button></div>
      <ol class="set-note">
        <li>In the Google Cloud console, make a project and turn on the Gmail API (and the Google Calendar API for calendars).</li>
        <li>Under Credentials, make an OAuth client of the type "Desktop app".</li>
        <li>Add this address as an allowed redirect address: <span class="mono g-redirect"></span></li>
        <li>Copy the client id and the client secret here and save.</li>
      </ol>
    </div>`;
  const id = $('[name=client_id]', box);
  const secret = $('[name=client_secret]', box);
  id.defaultValue = google.client_id || '';
  secret.placeholder = google.configured ? 'saved (leave blank to keep it)' : '';
  $('.g-redirect', box).textContent = google.redirect_uri || '';
  $('[data-r=save]', box).addEventListener('click', async () => {
    try {
      await api('/api/oauth/google/config', { method: 'POST', body: JSON.stringify({ client_id: id.value.trim(), client_secret: secret.value || null }) });
      toast('The Google sign-in details are saved.');
      await redraw();
    } catch (e) { toast(e.message, true); }
  });
  return box;
}

// The window's values as the body the node saves and tests.
export function emailFormBody(form) {
  const v = (name) => form.elements[name].value;
  return emailBody({
    id: form.elements.id.value || newId(v('label')),
    label: v('label'), display_name: v('display_name'), address: v('address'), password: v('password'), user: v('user'),
    imap_host: v('imap_host'), imap_port: v('imap_port'), smtp_host: v('smtp_host'), smtp_port: v('smtp_port'),
    enabled: form.elements.enabled.checked,
  });
}

// The e-mail window, for an account as listed or a new one.
export function openEmailDialog(account) {
  const dlg = $('#dlg-email');
  const a = account || { ...MAIL_PROVIDERS[0], enabled: true };
  fillWindow(dlg, `<form method="dialog" class="dlg-form" novalidate>
    <h2 class="dlg-title"></h2><div class="dlg-body">
      <input type="hidden" name="id">
      <label class="field"><span>Name</span><input name="label" type="text" required maxlength="80" autocomplete="off" placeholder="Work mail"></label>
      <label class="field"><span>Your name on outgoing mail</span><input name="display_name" type="text" maxlength="120" autocomplete="off"></label>
      <label class="field"><span>Email address</span><input name="address" type="email" required autocomplete="off" spellcheck="false"></label>
      <label class="field"><span>Password or app password</span><input name="password" type="password" autocomplete="new-password"></label>
      <details class="prov-adv"><summary>Advanced (mail servers)</summary><div class="prov-adv-body">
        <label class="field"><span>Login user</span><input name="user" type="text" autocomplete="off" spellcheck="false"></label>
        <label class="field"><span>IMAP server</span><input name="imap_host" type="text" autocomplete="off" spellcheck="false"></label>
        <label class="field"><span>IMAP port</span><input name="imap_port" type="text" inputmode="numeric" autocomplete="off"></label>
        <label class="field"><span>SMTP server</span><input name="smtp_host" type="text" autocomplete="off" spellcheck="false"></label>
        <label class="field"><span>Port (465 TLS, 587 STARTTLS)</span><input name="smtp_port" type="text" inputmode="numeric" autocomplete="off"></label>
        <label class="check"><input type="checkbox" name="enabled"> On</label>
      </div></details>
      <div class="row-actions"><button type="button" class="btn small" data-r="test">Test these settings</button></div>
    </div>
    <div class="dlg-actions"><button type="button" class="btn" data-r="cancel">Cancel</button><button type="submit" class="btn primary">Save account</button></div></form>`);
  const form = $('form', dlg);
  const f = form.elements;
  $('.dlg-title', form).textContent = account ? `Edit account: ${account.label || account.id}` : 'Add email account';
  f.id.value = account ? account.id : '';
  f.label.value = a.label || '';
  f.display_name.value = a.display_name || '';
  f.address.value = a.address || '';
  f.user.value = a.user || '';
  f.imap_host.value = a.imap_host || '';
  f.imap_port.value = a.imap_port ?? '';
  f.smtp_host.value = a.smtp_host || '';
  f.smtp_port.value = a.smtp_port ?? '';
  f.enabled.checked = a.enabled !== false;
  if (account) f.password.placeholder = 'blank keeps the saved one';
  // The login follows the address while it is empty or still the address copied last.
  let copied = f.user.value && f.user.value === f.address.value ? f.user.value : '';
  f.address.addEventListener('input', () => {
    const addr = f.address.value.trim();
    if (!f.user.value || f.user.value === copied) { f.user.value = addr; copied = addr; }
    const p = mailProviderOf(addr);
    if (p) {
      f.imap_host.value = p.imap_host; f.imap_port.value = p.imap_port;
      f.smtp_host.value = p.smtp_host; f.smtp_port.value = p.smtp_port;
    }
  });
  $('[data-r=cancel]', form).addEventListener('click', () => dlg.close());
  $('[data-r=test]', form).addEventListener('click', async (e) => {
    const btn = e.currentTarget;
    if (!f.address.value.trim()) { besideNote(btn, 'Type the email address first.', true); return; }
    besideNote(btn, 'Connecting to the mail server…');
    try {
      await api('/api/email/test-settings', { method: 'POST', body: JSON.stringify(emailFormBody(form)), loud: true });
      besideNote(btn, 'The mail server answered and the sign-in worked.');
    } catch (err) { besideNote(btn, friendly(err), true); }
  });
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    if (!form.reportValidity()) return;
    // The id is made once, from the first name given.
    if (!f.id.value) f.id.value = newId(f.label.value);
    try {
      await api('/api/email', { method: 'POST', body: JSON.stringify(emailFormBody(form)) });
      await loadAll().catch(() => {});
      dlg.close();
      toast('The email account is saved.');
      emit('settings-redraw', 'email');
    } catch (err) { toast(err.message, true); }
  });
  dlg.showModal();
}
