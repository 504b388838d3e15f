// The bar of the open chat: the context meter, the files chip, the interview button and the picker
// of who answers next.
import { S, update, agentBySlug } from './state.js';
import { $ } from './dom.js';
import { esc } from './text.js';
import { api } from './transport.js';
import { toast, ask } from './ui.js';
import { contextMeter } from './words.js';

export async function updateContext() {
  const meter = $('#ctx-meter');
  const hide = () => { meter.hidden = true; $('.ctx-text', meter).textContent = ''; $('.ctx-fill', meter).style.width = '0'; };
  if (!S.session) { hide(); return; }
  const chatId = S.session.id;
  let ctx;
  try { ctx = await api(`/api/sessions/${encodeURIComponent(chatId)}/context`, { quiet: true }); } catch { hide(); return; }
  if (!S.session || S.session.id !== chatId) { hide(); return; }
  const m = contextMeter(ctx);
  if (!m) { hide(); return; }
  meter.hidden = false;
  meter.className = `ctx-meter ${m.cls}`.trim();
  $('.ctx-fill', meter).style.width = `${m.width}%`;
  $('.ctx-text', meter).textContent = m.text;
  meter.setAttribute('data-tip', m.tip);
  // Its name begins with the words it shows.
  meter.setAttribute('aria-label', `${m.text}. ${m.tip}`);
  meter.classList.add('tip-plain');
  meter._ctx = ctx;
}

export function paintInterview() { $('#btn-interview').setAttribute('aria-pressed', S.interview ? 'true' : 'false'); }

export async function loadInterview() {
  const chatId = S.session && S.session.id;
  if (!chatId) return;
  try {
    const r = await api(`/api/sessions/${encodeURIComponent(chatId)}/interview`, { quiet: true });
    if (S.session && S.session.id === chatId) { update({ interview: !!r.on }); paintInterview(); }
  } catch { /* the button stays as it is */ }
}

export async function loadFilesOnChip() {
  const chip = $('#files-chip');
  const chatId = S.session && S.session.id;
  if (!chatId) { chip.hidden = true; return; }
  let r;
  try { r = await api(`/api/sessions/${encodeURIComponent(chatId)}/files-on`, { quiet: true }); } catch { return; }
  if (!S.session || S.session.id !== chatId) return;
  if (!r.elsewhere) { chip.hidden = true; return; }
  chip.hidden = false;
  chip.textContent = `Files: ${r.here ? r.here_name : r.origin_name}`;
  chip.onclick = async () => {
    const toOrigin = r.here;
    const other = toOrigin ? r.origin_name : r.here_name;
    const ok = await ask({ title: 'Whose folders', text: `Use ${other}'s folders for this chat on this device? You can switch back here at any time.`, ok: `Use ${other}'s folders` });
    if (!ok) return;
    try {
      await api(`/api/sessions/${encodeURIComponent(chatId)}/files-on`, { method: 'POST', body: JSON.stringify({ where: toOrigin ? 'origin' : 'here' }) });
      toast(`This chat now uses ${other}'s folders from this device.`);
      loadFilesOnChip();
    } catch (e) { toast(e.message, true); }
  };
}

export function renderSpeaker() {
  // A shared chat draws its own picker (shared.js).
  if (S.shared) return;
  const wrap = $('#speaker-wrap');
  const sel = $('#speaker');
  const slugs = S.session && S.agent ? [S.agent.slug, ...S.participants.filter((s) => agentBySlug(s))] : [];
  if (slugs.length < 2) { wrap.hidden = true; return; }
  const keep = sel.value;
  sel.innerHTML = slugs.map((s) => `<option value="${esc(s)}">${esc(agentBySlug(s).spec.name)}</option>`).join('');
  if (slugs.includes(keep)) sel.value = keep;
  wrap.hidden = false;
}
