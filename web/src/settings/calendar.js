// Settings › Calendar: the CalDAV and Google calendars agents may read and write, each tested and
// removed, and "Connect a calendar".
import { $ } from '../dom.js';
import { esc, friendly } from '../text.js';
import { api } from '../transport.js';
import { toast, confirmDlg, outAfter, besideNote, goLink } from '../ui.js';
import { ucard, buttonRow } from './cards.js';
import { openGoogleSignIn, signInFromCard, SIGN_IN_TAB } from './email.js';
import { calendarBody, calendarBadge, calendarTested } from './automation_words.js';

async function testCalendar(c, btn) {
  const out = outAfter(btn);
  out.textContent = 'Reading the next seven days…';
  try {
    const r = await api(`/api/calendars/${encodeURIComponent(c.id)}/test`, { method: 'POST', loud: true });
    out.replaceChildren();
    const head = document.createElement('p');
    head.textContent = calendarTested(r.count);
    out.append(head);
    if (r.text) {
      const text = document.createElement('pre');
      text.className = 'mono cal-text';
      text.textContent = r.text;
      out.append(text);
    }
  } catch (e) { out.textContent = `Not connected. ${friendly(e)}`; }
}

export async function renderCalendarPage(body) {
  const r = await api('/api/calendars');
  const list = Array.isArray(r.calendars) ? r.calendars : [];
  const redraw = () => renderCalendarPage(body);
  body.replaceChildren();
  const intro = document.createElement('p');
  intro.textContent = 'Agents with the Clock and calendar ability can read your calendars and add entries to them. Connect any CalDAV calendar (Nextcloud, Fastmail, iCloud and most others) or Google Calendar.';
  body.append(intro);
  const rows = document.createElement('div');
  rows.className = 'ym-cards';
  if (!list.length) rows.innerHTML = '<p class="set-note">No calendar is connected yet.</p>';
  for (const c of list) {
    const google = c.kind === 'google';
    const buttons = [];
    if (google) {
      buttons.push({
        label: c.signed_in ? 'Sign in again' : 'Sign in with Google',
        onClick: (e, btn) => signInFromCard(`/api/calendars/${encodeURIComponent(c.id)}/google-start`, {}, btn),
      });
    }
    buttons.push({ label: 'Test', onClick: (e, btn) => testCalendar(c, btn) });
    buttons.push({
      label: 'Remove',
      danger: true,
      onClick: async () => {
        if (!(await confirmDlg(`Remove the calendar "${c.label || c.id}" from the app?`, 'Remove'))) return;
        try { await api(`/api/calendars/${encodeURIComponent(c.id)}`, { method: 'DELETE' }); await redraw(); } catch (e) { toast(e.message, true); }
      },
    });
    const card = ucard({
      title: c.label || c.id,
      badges: [`<span class="badge ${c.signed_in ? 'ok' : 'off'}">${esc(calendarBadge(c))}</span>`],
      blurb: google ? `Google Calendar${c.calendar ? ` · ${c.calendar}` : ''}` : (c.url || ''),
      facts: google ? 'Reached through Google.' : 'Reached at its own address.',
      actions: buttonRow(buttons),
    });
    card.dataset.id = c.id;
    rows.append(card);
  }
  body.append(rows, connectBlock(!!r.google_ready, redraw));
}

function connectBlock(googleReady, redraw) {
  const sec = document.createElement('section');
  sec.className = 'set-block cal-connect';
  sec.innerHTML = `<h3 class="set-h">Connect a calendar</h3>
    <label class="field"><span>Name</span><input name="label" type="text" required maxlength="80" autocomplete="off" placeholder="Home"></label>
    <label class="field"><span>Kind</span><select name="kind">
      <option value="caldav">CalDAV (address, user name, password)</option>
      <option value="google">Google Calendar (sign in with Google)</option></select></label>
    <div class="cal-caldav set-block">
      <label class="field"><span>Calendar address</span><input name="url" type="url" autocomplete="off" spellcheck="false" placeholder="https://example.org/dav/calendars/ann/home/"></label>
      <label class="field"><span>User name</span><input name="user" type="text" autocomplete="off" spellcheck="false"></label>
      <label class="field"><span>Password</span><input name="password" type="password" autocomplete="new-password"></label>
    </div>
    <div class="cal-google set-block" hidden>
      <label class="field"><span>Which calendar</span><input name="calendar" type="text" autocomplete="off" placeholder="blank for the main calendar"></label>
      <p class="set-note cal-google-note"></p>
    </div>
    <div class="row-actions"><button type="button" class="btn primary small" data-r="save">Save calendar</button></div>`;
  const field = (name) => $(`[name=${name}]`, sec);
  const note = $('.cal-google-note', sec);
  if (googleReady) note.textContent = 'Save, then press "Sign in with Google" on the calendar\'s card.';
  else note.innerHTML = `Google sign-in needs the Google client saved under ${goLink('email', 'Settings › Email')} › Advanced first.`;
  const showKind = () => {
    const google = field('kind').value === 'google';
    $('.cal-caldav', sec).hidden = google;
    $('.cal-google', sec).hidden = !google;
  };
  field('kind').addEventListener('change', showKind);
  $('[data-r=save]', sec).addEventListener('click', async (e) => {
    const btn = e.currentTarget;
    if (!field('label').value.trim()) { besideNote(btn, 'Type a name for the calendar first.', true); field('label').focus(); return; }
    const calBody = calendarBody({
      label: field('label').value, kind: field('kind').value, url: field('url').value, user: field('user').value,
      calendar: field('calendar').value, password: field('password').value,
    });
    if (calBody.account.kind === 'caldav' && !calBody.account.url) { besideNote(btn, 'Type the calendar\'s address first.', true); field('url').focus(); return; }
    try {
      const saved = await api('/api/calendars', { method: 'POST', body: JSON.stringify(calBody) });
      if (calBody.account.kind === 'google') {
        await redraw();
        // Saved: a sign-in that cannot start leaves the card's own button to try again.
        try { await openGoogleSignIn(`/api/calendars/${encodeURIComponent(saved.id)}/google-start`); toast(SIGN_IN_TAB); } catch (err) { toast(err.message, true); }
        return;
      } else {
        toast('The calendar is saved. Press Test to check it.');
      }
      await redraw();
    } catch (err) { toast(err.message, true); }
  });
  return sec;
}
