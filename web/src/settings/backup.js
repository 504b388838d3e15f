// Settings › Backup: sealed backups to a folder on this computer on a schedule, and the daily copy on
// the account service, each with "Back up now" and Restore.
import { S } from '../state.js';
import { $, $$ } from '../dom.js';
import { esc, friendly, folderWords } from '../text.js';
import { api } from '../transport.js';
import { toast, confirmDlg } from '../ui.js';
import { loadAll } from '../lists.js';
import { showHome } from '../views.js';
import { loadAccount, restoreBackup } from '../signin.js';
import { folderPicker } from './folders.js';
import { BACKUP_INTERVALS, backupToSave, mb, mib } from './account_words.js';

const when = (text) => {
  const t = Date.parse(text);
  return Number.isFinite(t) ? new Date(t).toLocaleString() : '';
};

async function restored(words) {
  await loadAll().catch(() => {});
  toast(words);
  $('#dlg-settings').close();
  showHome(true);
}

export async function renderBackupPage(body) {
  await loadAccount();
  const local = await api('/api/account/backup/local');
  const set = { every_minutes: 1440, keep: 5, include: [], ...(local.settings || {}) };
  const parts = Array.isArray(local.parts) ? local.parts : [];
  const files = Array.isArray(local.files) ? local.files : [];
  const home = local.home || S.homeDir;
  body.replaceChildren();
  const intro = document.createElement('p');
  intro.textContent = 'A backup holds your agents, chats, memory, skills, settings and the files in chats, sealed with a key made from your password, so only your sign-in opens it. Models and engines are not included; the app downloads them again when needed.';
  body.append(intro);

  const everything = !(set.include || []).length;
  const sec = document.createElement('section');
  sec.className = 'set-block';
  sec.innerHTML = `<h3 class="set-h">Backup to a folder</h3>
    <label class="check"><input type="checkbox" name="enabled"${set.enabled ? ' checked' : ''}> Keep a backup in a folder on this computer</label>
    <div class="kv"><span>Folder</span><span class="kv-val bk-folder">${set.folder ? folderWords(set.folder, S.homeDir) : '<span class="set-note">none chosen</span>'} <button type="button" class="btn small" data-r="choose">${set.folder ? 'Change' : 'Choose a folder'}</button></span></div>
    <div class="bk-picker"></div>
    <div class="kv"><label for="bk-every">How often</label><span class="kv-val"><select id="bk-every" name="every">${BACKUP_INTERVALS.map(([m, w]) => `<option value="${m}"${Number(set.every_minutes) === m ? ' selected' : ''}>${esc(w)}</option>`).join('')}</select>
      keeps the newest <input type="number" name="keep" min="1" max="100" value="${esc(set.keep)}" data-autosave aria-label="How many backups to keep" class="bk-keep"> backups</span></div>
    <fieldset class="field"><legend>What goes in</legend><label class="check"><input type="checkbox" name="everything"${everything ? ' checked' : ''}> Everything</label>
      <div class="bk-parts${everything ? ' dim' : ''}">${parts.map((p) => `<label class="check"><input type="checkbox" name="part" value="${esc(p.id)}"${everything || (set.include || []).includes(p.id) ? ' checked' : ''}${everything ? ' disabled' : ''}> ${esc(p.name)}</label>`).join('')}</div></fieldset>
    <div class="kv"><span>Last run</span><span class="kv-val">${set.last_run ? esc(when(set.last_run)) : 'never'}${set.last_error ? ` · it failed: ${esc(friendly(set.last_error))}` : ''}</span></div>
    <div class="row-actions"><button type="button" class="btn primary small" data-r="save">Save</button><button type="button" class="btn small" data-r="now"${set.folder ? '' : ' disabled'}>Back up now</button></div>`;
  body.append(sec);
  const everyBox = $('[name=everything]', sec);
  everyBox.addEventListener('change', () => {
    for (const p of $$('[name=part]', sec)) { p.disabled = everyBox.checked; if (everyBox.checked) p.checked = true; }
    $('.bk-parts', sec).classList.toggle('dim', everyBox.checked);
  });
  const read = () => ({
    enabled: $('[name=enabled]', sec).checked,
    folder: set.folder || '',
    every_minutes: Number($('[name=every]', sec).value),
    keep: $('[name=keep]', sec).value,
    everything: everyBox.checked,
    parts: $$('[name=part]:checked', sec).map((p) => p.value),
  });
  const post = async (settings) => api('/api/account/backup/local', { method: 'POST', body: JSON.stringify(settings) });
  $('[data-r=choose]', sec).addEventListener('click', () => folderPicker($('.bk-picker', sec), set.folder || home || '', async (path) => {
    const plan = backupToSave({ ...read(), folder: path, enabled: read().enabled });
    if (plan.error) { toast(plan.error, true); return; }
    try { await post(plan.settings); await renderBackupPage(body); } catch (e) { toast(e.message, true); }
  }, { useLabel: 'Use this folder' }));
  $('[data-r=save]', sec).addEventListener('click', async () => {
    const plan = backupToSave(read());
    if (plan.error) { toast(plan.error, true); return; }
    try {
      await post(plan.settings);
      toast('The backup settings are saved.');
      await renderBackupPage(body);
    } catch (e) { toast(e.message, true); }
  });
  $('[data-r=now]', sec).addEventListener('click', async (e) => {
    const btn = e.currentTarget;
    btn.disabled = true;
    btn.textContent = 'Packing…';
    try {
      const r = await api('/api/account/backup/local/now', { method: 'POST', loud: true });
      toast(`Done: ${mb(r.size)} MB written.`);
      await renderBackupPage(body);
    } catch (err) {
      btn.disabled = false;
      btn.textContent = 'Back up now';
      toast(friendly(err), true);
    }
  });

  if (files.length) {
    const found = document.createElement('section');
    found.className = 'set-block';
    found.innerHTML = '<h3 class="set-h">Backups in the folder</h3>';
    for (const f of files) {
      const row = document.createElement('div');
      row.className = 'kv';
      row.innerHTML = `<span>${esc(f.name || f.file)} <small>${mb(f.size)} MB · ${esc(new Date(Number(f.when) * 1000).toLocaleString())}</small></span><button type="button" class="btn small">Restore</button>`;
      $('button', row).addEventListener('click', async () => {
        const ok = await confirmDlg('Restore this backup onto this computer? Agents, chats, memory and settings here are replaced by the backup\'s.', 'Restore');
        if (!ok) return;
        try {
          if (await restoreBackup('/api/account/backup/local/restore', { file: f.file })) await restored('The backup is restored.');
        } catch (e) { toast(e.message, true); }
      });
      found.append(row);
    }
    body.append(found);
  }

  const cloud = document.createElement('section');
  cloud.className = 'set-block';
  cloud.innerHTML = '<h3 class="set-h">Backup on our service</h3><p>Reading…</p>';
  body.append(cloud);
  let r;
  try { r = await api('/api/account/backup', { quiet: true }); } catch (e) {
    if (!body.isConnected) return;
    cloud.innerHTML = '<h3 class="set-h">Backup on our service</h3><p class="bad"></p>';
    $('.bad', cloud).textContent = friendly(e, 'account');
    return;
  }
  if (!body.isConnected) return;
  const a = S.acct || {};
  const copy = r.backup;
  cloud.innerHTML = `<h3 class="set-h">Backup on our service</h3>
    <label class="check"><input type="checkbox" name="cloud"${a.backup ? ' checked' : ''}> Keep a copy on our service, refreshed daily</label>
    <div class="kv"><span>Stored copy</span><span class="kv-val">${copy ? `${mb(copy.size)} MB · ${esc(new Date(Number(copy.updated) * 1000).toLocaleString())}${copy.note ? ` · ${esc(copy.note)}` : ''}` : 'none yet'} (up to ${mib(r.max_bytes)} MB)</span></div>
    <div class="kv"><span>Last run from here</span><span class="kv-val">${a.last_backup ? esc(when(a.last_backup) || String(a.last_backup)) : 'never'}</span></div>
    ${a.last_backup_error ? `<div class="kv"><span>Last try from here</span><span class="kv-val">${a.last_backup_attempt ? `${esc(when(a.last_backup_attempt) || String(a.last_backup_attempt))} · ` : ''}it failed: ${esc(friendly(a.last_backup_error))}</span></div>` : ''}
    <div class="row-actions"><button type="button" class="btn small" data-r="up">Back up now</button>${copy ? '<button type="button" class="btn small" data-r="restore">Restore onto this computer</button><button type="button" class="btn small danger" data-r="drop">Delete the stored copy</button>' : ''}</div>`;
  const flip = $('[name=cloud]', cloud);
  flip.addEventListener('change', async () => {
    try {
      await api('/api/account/local', { method: 'POST', body: JSON.stringify({ backup: flip.checked }) });
      toast(flip.checked ? 'The daily copy on our service is on.' : 'The daily copy on our service is off.');
      await loadAccount();
    } catch (e) { flip.checked = !flip.checked; toast(e.message, true); }
  });
  $('[data-r=up]', cloud).addEventListener('click', async (e) => {
    const btn = e.currentTarget;
    btn.disabled = true;
    btn.textContent = 'Packing and uploading…';
    try {
      const up = await api('/api/account/backup', { method: 'POST', loud: true });
      toast(`Done: ${mb(up.size)} MB uploaded.`);
      await renderBackupPage(body);
    } catch (err) { btn.disabled = false; btn.textContent = 'Back up now'; toast(friendly(err, 'account'), true); }
  });
  const restore = $('[data-r=restore]', cloud);
  if (restore) restore.addEventListener('click', async () => {
    const ok = await confirmDlg('Restore the stored copy onto this computer? Agents, chats, memory and settings here are replaced by the copy\'s.', 'Restore');
    if (!ok) return;
    try {
      if (await restoreBackup('/api/account/backup/restore')) await restored('The backup is restored.');
    } catch (e) { toast(friendly(e, 'account'), true); }
  });
  const drop = $('[data-r=drop]', cloud);
  if (drop) drop.addEventListener('click', async () => {
    const ok = await confirmDlg('Delete the stored copy?', 'Delete');
    if (!ok) return;
    try { await api('/api/account/backup', { method: 'DELETE' }); await renderBackupPage(body); } catch (e) { toast(friendly(e, 'account'), true); }
  });
}
