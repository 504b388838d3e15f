// People the person can bring into a chat: the People section under the agent cards, and the
// safety-code check with its QR code and camera scan. Both sides see the same code only when each
// is locked to the other's real account; they compare the codes in person or on a call.
import { S } from './state.js';
import { $ } from './dom.js';
import { esc, friendly } from './text.js';
import { api, viaNode } from './transport.js';
import { toast, infoWindow, letterAvatar, confirmDlg, focusSoon, qrSvg, ask } from './ui.js';
import { emit } from './events.js';

// A letter avatar for a person, or for another person's agent.
export function personAvatar(name, cls = 'sm') { return letterAvatar(name || '?', cls); }

const CODE_PREFIX = 'cvn-code:';
const groups = (code) => String(code || '').replace(/\D/g, '').replace(/(\d{4})(?=\d)/g, '$1 ');

// ---- the camera scan ------------------------------------------------------------------------------

let scan = null; // { stream, timer }

export function stopScan() {
  if (!scan) return;
  clearInterval(scan.timer);
  for (const t of scan.stream.getTracks()) t.stop();
  scan = null;
}

function loadReader() {
  if (window.jsQR) return Promise.resolve(window.jsQR);
  return new Promise((resolve, reject) => {
    const s = document.createElement('script');
    s.src = '/vendor/jsqr.js';
    s.onload = () => (window.jsQR ? resolve(window.jsQR) : reject(new Error('no reader')));
    s.onerror = () => reject(new Error('no reader'));
    document.head.append(s);
  });
}

// Reads the other person's QR code with the camera facing away; `found(code)` gets the digits.
export async function scanCode(video, found) {
  stopScan();
  let reader;
  let stream;
  try {
    reader = await loadReader();
    stream = await navigator.mediaDevices.getUserMedia({ video: { facingMode: 'environment' } });
  } catch {
    toast('The camera could not be opened here. Type their code instead.', true);
    return;
  }
  video.srcObject = stream;
  video.hidden = false;
  await video.play().catch(() => {});
  const canvas = document.createElement('canvas');
  const timer = setInterval(() => {
    if (!video.videoWidth) return;
    canvas.width = video.videoWidth;
    canvas.height = video.videoHeight;
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    ctx.drawImage(video, 0, 0);
    const img = ctx.getImageData(0, 0, canvas.width, canvas.height);
    const hit = reader(img.data, img.width, img.height);
    if (hit && hit.data && hit.data.startsWith(CODE_PREFIX)) {
      stopScan();
      video.hidden = true;
      found(hit.data.slice(CODE_PREFIX.length));
    }
  }, 200);
  scan = { stream, timer };
}

// ---- the check --------------------------------------------------------------------------------------

export async function verifyPerson(account, then = () => {}) {
  let v;
  try { v = await api(`/api/people/verify?account=${encodeURIComponent(account)}`); } catch (e) { toast(e.message, true); return; }
  const name = v.name || 'them';
  const qr = qrSvg(`${CODE_PREFIX}${v.code}`);
  const dlg = infoWindow(`Check ${name}`, `<p>Each of you has a code for the other. On a call or in person, read each other your codes, or scan each other's.</p>
    <div class="verify-sides"><div class="verify-side"><h4>Your code for ${esc(name)}</h4><p class="verify-code mono">${esc(groups(v.code))}</p>${qr ? `<div class="verify-qr" role="img" aria-label="Your code as a QR code">${qr}</div>` : ''}</div>
    <div class="verify-side"><h4>${esc(name)}'s code for you</h4>
      <label class="field"><span class="sr-only">${esc(name)}'s code</span><input name="their_code" type="text" inputmode="numeric" placeholder="0000 0000 0000" autocomplete="off"></label>
      <div class="row-actions"><button type="button" class="btn small" data-r="scan">Scan their code</button></div><video class="verify-video" playsinline muted hidden></video>
      ${v.verified ? '<p class="good">Already checked.</p>' : ''}</div></div>`,
  (body) => focusSoon($('[name=their_code]', body), 50), [{
    label: 'Check', primary: true,
    onClick: async (body, btn) => {
      const code = $('[name=their_code]', body).value.replace(/\s+/g, '');
      if (!code) { toast(`Type ${name}'s code, or scan it.`, true); return; }
      btn.disabled = true;
      try {
        await api('/api/people/verify', { method: 'POST', body: JSON.stringify({ account, code }) });
        stopScan();
        $('#dlg-info').close();
        toast(`${name} is verified.`);
        then();
      } catch (e) { btn.disabled = false; toast(e.message, true); }
    },
  }]);
  const body = $('.info-body', dlg);
  $('[data-r=scan]', body).addEventListener('click', () => scanCode($('.verify-video', body), (code) => {
    $('[name=their_code]', body).value = groups(code);
    const check = [...dlg.querySelectorAll('.dlg-actions .btn.primary')].find((b) => b.textContent === 'Check');
    if (check) check.click();
  }));
  dlg.addEventListener('close', stopScan, { once: true });
}

// ---- the People section -----------------------------------------------------------------------------

let drawSeq = 0;

export async function renderPeopleBox(box = $('#home-people'), force = false) {
  if (!box) return;
  if (!(S.acct && S.acct.signed_in) || viaNode()) { box.hidden = true; box.replaceChildren(); delete box.dataset.sig; return; }
  box.hidden = false;
  const seq = ++drawSeq;
  let r;
  try { r = await api('/api/people', { quiet: true }); } catch (e) {
    if (seq !== drawSeq) return;
    box.innerHTML = '<h2 class="home-h">People</h2><p class="bad"></p>';
    $('.bad', box).textContent = friendly(e, 'account');
    delete box.dataset.sig;
    return;
  }
  // Only the newest read draws, and the same answer is not drawn again (a press would miss a button
  // drawn over while the pointer went to it).
  const sig = JSON.stringify(r);
  if (seq !== drawSeq || (!force && box.dataset.sig === sig)) return;
  box.dataset.sig = sig;
  const people = Array.isArray(r.people) ? r.people : [];
  box.innerHTML = `<h2 class="home-h">People</h2>
    <p>People you can bring into a chat. ${r.handle ? `Your username is <strong>@${esc(r.handle)}</strong>. ` : ''}Shared chats are locked so only their members can read them, and your agents answer only you.</p>
    <p class="people-handle"><button type="button" class="btn small" data-r="handle">${r.handle ? 'Change username' : 'Choose a username'}</button></p>
    <form class="people-invite" novalidate><label class="field"><span>Username or email</span><input name="to" type="text" autocomplete="off"></label>
      <label class="field people-email" hidden><span>Their email <span class="tip" data-tip="Usernames are public. Their email proves you know them.">?</span></span><input name="email" type="email" autocomplete="off"></label>
      <button type="submit" class="btn primary small">Invite</button></form>
    <ul class="people-list"></ul>`;
  const form = $('form', box);
  const to = form.elements.to;
  const email = form.elements.email;
  to.addEventListener('input', () => { $('.people-email', form).hidden = !to.value.trim() || to.value.includes('@'); });
  const again = () => { renderPeopleBox(box, true); emit('shared-reload'); };
  $('[data-r=handle]', box).addEventListener('click', async () => {
    const typed = await ask({ title: 'Your username', label: 'Username', value: r.handle || '', ok: 'Save' });
    if (typed === null) return;
    try {
      const res = await api('/api/people/handle', { method: 'POST', body: JSON.stringify({ handle: typed }) });
      toast(`Your username is now @${res.handle}.`);
      renderPeopleBox(box, true);
    } catch (err) { toast(err.message, true); }
  });
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const who = to.value.trim();
    if (!who) return;
    const isMail = who.includes('@');
    if (!isMail && !email.value.trim()) { toast('Type their email too. Usernames are public; their email shows you know them.', true); email.focus(); return; }
    try {
      const res = await api('/api/people/invite', { method: 'POST', body: JSON.stringify({ to: who, email: isMail ? '' : email.value.trim() }) });
      if (res.state === 'emailed') toast(`Invitation sent to ${who}, with a link to get the app.`);
      else if (res.state === 'accepted') toast(`${res.name || who} is now one of your people.`);
      else toast(`Invitation sent to ${res.name || who}. They accept it in the app.`);
      again();
    } catch (err) { toast(err.message, true); }
  });
  const list = $('.people-list', box);
  if (!people.length) list.innerHTML = '<li class="set-note">No one yet.</li>';
  for (const p of people) {
    const li = document.createElement('li');
    li.className = 'person-row';
    const name = p.name || p.handle || p.email;
    if (p.state === 'emailed') li.innerHTML = `<span class="pr-main">${esc(p.email)} · invited by email</span>`;
    else {
      li.append(personAvatar(name));
      const words = document.createElement('span');
      words.className = 'pr-main';
      words.innerHTML = `<strong>${esc(name)}</strong>${p.handle ? ` <small>@${esc(p.handle)}</small>` : ''}${p.state === 'outgoing' ? ' · waiting for them to accept' : p.state === 'incoming' ? ' · wants to add you' : ''}`;
      li.append(words);
    }
    const actions = document.createElement('span');
    actions.className = 'row-actions';
    const button = (text, cls, fn) => {
      const b = document.createElement('button');
      b.type = 'button'; b.className = cls; b.textContent = text;
      b.addEventListener('click', async () => { b.disabled = true; try { await fn(); } catch (err) { toast(err.message, true); } b.disabled = false; });
      actions.append(b);
      return b;
    };
    if (p.state === 'incoming') {
      button('Accept', 'btn small primary', async () => { await api('/api/people/answer', { method: 'POST', body: JSON.stringify({ account: p.account, accept: true }) }); toast('Accepted. You can now bring each other into chats.'); again(); });
      button('Decline', 'btn small', async () => { await api('/api/people/answer', { method: 'POST', body: JSON.stringify({ account: p.account, accept: false }) }); again(); });
    } else {
      if (p.state === 'accepted') {
        if (p.verified) { const s = document.createElement('span'); s.className = 'verified good'; s.title = 'Safety code checked'; s.textContent = '✓ Verified'; actions.append(s); } else button('Verify', 'btn small', async () => verifyPerson(p.account, again));
      }
      button('Remove', 'btn small', async () => {
        if (!(await confirmDlg('Remove this person? Shared chats you are both in stay until one of you leaves.', 'Remove'))) return;
        await api('/api/people/remove', { method: 'POST', body: JSON.stringify({ account: p.account || '', email: p.email || '' }) });
        again();
      });
    }
    li.append(actions);
    list.append(li);
  }
}
