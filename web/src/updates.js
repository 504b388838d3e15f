// The update line (the foot of the settings rail, the mark on the Settings button, About's line), the
// line of newer screens from an interface pack, and the notice that the app serving this page was
// updated since the page began.
import { S, update, ls, lsSet, APP } from './state.js';
import { $, $$ } from './dom.js';
import { api, HOSTED, viaNode } from './transport.js';
import { toast } from './ui.js';
import { updateLines, screensLine, checkDue, versionNews, APP_UPDATED } from './update_words.js';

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

// The line under the update line in Settings that offers a reload: drawn once, whichever news comes
// first (newer screens, or the app updated), since one reload brings both.
function showReloadLine(words) {
  if (screensShown) return;
  screensShown = true;
  const box = $('#set-screens');
  if (!box) return;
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

// Whether the node serving this page has a newer interface pack than at the first answer. The call
// stays on this node while another computer is opened through it (transport's VIA_LOCAL): a reload
// brings this node's screens, whatever pack the other one has.
export async function checkScreens() {
  if (HOSTED || screensShown) return;
  let r;
  try { r = await api('/api/ui-pack', { quiet: true }); } catch { return; }
  if (!r || r.seq === undefined) return;
  if (packSeq === null) { packSeq = r.seq; return; }
  if (r.seq === packSeq) return;
  showReloadLine(screensLine(r.notes));
}

// The version of the node that served this page when it began, and whether the person was told that
// the app was updated since (the binary replaced and the node started again at the same address:
// this page's code is then older than the node's).
let startedVersion = '';
let versionTold = false;

// Whether a read of the lists should ask the node that serves this page for its version: not in a
// hosted copy, not while another computer is opened through this one, and not once told.
export function servingVersionWanted() {
  return !HOSTED && !viaNode() && !versionTold;
}

// Takes the version a node answered, read through the via route to `via` ('' for none): when the
// node serving this page answers another version than it did at the start, the person is told once,
// with a notice and the line in Settings, each offering a reload (never done without their press:
// they may be typing).
export function noteNodeVersion(answered, via) {
  const news = versionNews({ started: startedVersion, answered: answered || '', via: !!via, hosted: HOSTED, told: versionTold });
  startedVersion = news.started;
  if (!news.tell) return;
  versionTold = true;
  toast(APP_UPDATED, false, { action: { label: 'Reload', run: () => window.location.reload() } });
  showReloadLine(screensLine(`version ${answered}`));
}
