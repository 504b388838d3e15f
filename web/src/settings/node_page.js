// Settings › Display & install: text size and appearance, this install's name, version and folders,
// what the app installed, the legal links, and where the agents live on disk.
import { S, APP, ls } from '../state.js';
import { $, onPhone } from '../dom.js';
import { esc, folderWords, folderText } from '../text.js';
import { api } from '../transport.js';
import { TEXT_SIZES, applyTextSize, applyAppearance, currentLook } from '../ui.js';
import { safeHref } from '../update_words.js';
import { familyFooter } from '../about.js';
import { versionWords, folderOwner } from './node_words.js';

function kv(label, html) {
  return `<div class="kv"><span>${esc(label)}</span><span class="kv-val">${html}</span></div>`;
}

export async function renderNodePage(body) {
  const node = S.node || {};
  const runtime = onPhone() ? null : await api('/api/runtime', { quiet: true }).catch(() => ({ components: [] }));
  const size = Number(ls('cvn.textsize', 16)) || 16;
  const light = currentLook() === 'light';
  const latest = S.update && S.update.latest && S.update.latest !== node.version ? S.update.latest : '';
  const href = latest ? (safeHref(S.update.url, '') || APP.downloads) : '';
  const acct = S.acct && S.acct.signed_in ? S.acct : null;
  const home = S.homeDir || '';
  const folder = acct ? esc(folderOwner(acct)) : folderWords(node.data_dir || '', home);
  const roots = Array.isArray(node.tool_roots) ? node.tool_roots : [];
  body.innerHTML = `<section class="set-block"><h3 class="set-h">Display</h3>
      <div class="kv"><label for="np-size">Text size</label><span class="kv-val"><select id="np-size" name="textsize">${TEXT_SIZES.map(([px, w]) => `<option value="${px}"${px === size ? ' selected' : ''}>${esc(w)}</option>`).join('')}</select>
        <span class="set-note">It is remembered on this computer.</span></span></div>
      ${kv('Appearance', `<button type="button" class="btn small" data-r="look">${light ? 'Switch to dark' : 'Switch to light'}</button>`)}
    </section>
    <section class="set-block"><h3 class="set-h">This install</h3>
      ${kv('Computer name', esc((node.node && node.node.name) || ''))}
      ${kv('Version', `<span class="mono">${esc(node.version || '')}</span>${latest ? ` · update available: version ${esc(latest)} — <a class="np-get" target="_blank" rel="noopener noreferrer" href="${esc(href)}">get it</a>` : (S.updateFailed ? ' · could not check for a newer version just now' : ' · up to date')}`)}
      <div class="kv"><span>Your folder</span><span class="kv-val" title="${esc(folderText(node.data_dir || '', home))}">${folder}</span></div>
      ${kv('Shared folder', node.shared_dir ? folderWords(node.shared_dir, home) : '')}
      ${kv('Folders agents may touch', roots.length ? roots.map((r) => folderWords(r, home)).join(', ') : 'None shared yet.')}
    </section>
    ${runtime ? `<section class="set-block np-runtime"><h3 class="set-h">Installed by the app</h3>${(runtime.components || []).map((c) => kv(c.label || c.id || '', `${esc(c.installed ? versionWords(c.version) : 'Not yet. It installs the first time it is needed.')} <span class="badge ${c.installed ? 'ok' : 'neutral'}">${c.installed ? 'READY' : 'NOT YET'}</span>`)).join('')}</section>` : ''}
    ${familyFooter()}
    <details class="set-block"><summary>Advanced</summary>
      <p class="set-note">Each agent lives as plain files under the data folder: <span class="mono">agents/&lt;name&gt;/prompt.md</span>, <span class="mono">memory.md</span>, <span class="mono">avatar.png</span> and <span class="mono">projects/</span>.</p>
      ${kv('Install id', `<span class="mono">${esc((node.node && node.node.id) || '')}</span>`)}
    </details>`;
  $('#np-size', body).addEventListener('change', (e) => applyTextSize(Number(e.target.value)));
  $('[data-r=look]', body).addEventListener('click', () => {
    applyAppearance(light ? 'dark' : 'light');
    renderNodePage(body);
  });
}
