// The update line (the foot of the settings rail, the mark on the Settings button, About's line) and
// the line of newer screens from an interface pack.
import { S, update, ls, lsSet, APP } from './state.js';
import { $, $$ } from './dom.js';
import { api, HOSTED } from './transport.js';
import { updateLines, screensLine, checkDue } from './update_words.js';

function cached() {
  try { return JSON.parse(ls('cvn.update', 'null')); } catch { return null; }
}

export async function checkForUpdateDaily(force = false) {
  if (!S.update && cached()) update({ update: cached() });
  if (ls('cvn.updatefailed', '') === '1') update({ updateFailed: true });
  renderUpdate();
  if (!checkDue(ls('cvn.updatecheck', '0'), Date.now(), force)) return;
  lsSet('cvn.updatecheck', Date.now());
  try {
    const r = await api('/api/update/check', { quiet: true });
    if (r && r.newer) { update({ update: r }); lsSet('cvn.update', JSON.stringify(r)); } else { update({ update: null }); lsSet('cvn.update', null); }
    update({ updateFailed: false });
    lsSet('cvn.updatefailed', null);
  } catch {
    // A known update stays as the cache has it; without one About says the check failed, and the
    // next round tries again.
    update({ updateFailed: true });
    lsSet('cvn.updatefailed', '1');
  }
  renderUpdate();
}

function link(text, href, cls) {
  const a = document.createElement('a');
  a.className = cls;
  a.href = href;
  a.target = '_blank';
  a.rel = 'noopener noreferrer';
  a.textContent = text;
  return a;
}

export function renderUpdate() {
  const lines = updateLines(S.update, S.node || {}, APP.downloads, S.updateFailed);
  const mark = $('#settings-mark');
  if (mark) {
    mark.hidden = !lines.show;
    if (lines.show) mark.setAttribute('aria-label', lines.about);
  }
  const rail = $('#set-update');
  if (rail) {
    rail.replaceChildren();
    rail.hidden = !lines.show;
    if (lines.show) {
      rail.append(link(lines.rail, lines.href, 'set-update-link'));
      if (lines.note) { const p = document.createElement('p'); p.className = 'set-update-note'; p.textContent = lines.note; rail.append(p); }
    }
  }
  for (const el of $$('.about-update')) {
    el.replaceChildren();
    if (lines.show) el.append(link(lines.about, lines.href, 'about-update-link'));
    else el.textContent = lines.about;
  }
}

let packSeq = null;
let screensShown = false;

export async function checkScreens() {
  if (HOSTED || screensShown) return;
  let r;
  try { r = await api('/api/ui-pack', { quiet: true }); } catch { return; }
  if (!r || r.seq === undefined) return;
  if (packSeq === null) { packSeq = r.seq; return; }
  if (r.seq === packSeq) return;
  screensShown = true;
  const box = $('#set-screens');
  if (!box) return;
  const words = screensLine(r.notes);
  const cut = words.lastIndexOf(' · Reload');
  box.textContent = `${words.slice(0, cut)} · `;
  const b = document.createElement('button');
  b.type = 'button';
  b.className = 'link';
  b.textContent = 'Reload';
  b.addEventListener('click', () => window.location.reload());
  box.append(b);
  box.hidden = false;
}
