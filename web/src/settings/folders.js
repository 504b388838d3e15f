// Settings › Folders: the folders shared with the agents, and the folder browser that the Backup,
// Skills and Training pages and the import window use too.
import { S, update } from '../state.js';
import { friendly, folderWords } from '../text.js';
import { api } from '../transport.js';
import { toast } from '../ui.js';

// The folder browser in `box`, starting at `start` (empty: the node's choice); `done(path)` gets the
// folder to use. Cancel empties the box.
export function folderPicker(box, start, done, { useLabel = 'Share this folder' } = {}) {
  const show = async (path) => {
    box.innerHTML = '<p class="pick-msg">Reading…</p>';
    let dir;
    try { dir = await api(`/api/fs/dirs?path=${encodeURIComponent(path || '')}`); } catch (e) {
      box.innerHTML = '<p class="pick-msg" role="alert"></p>';
      box.firstChild.textContent = friendly(e);
      return;
    }
    if (dir.home) update({ homeDir: dir.home });
    box.innerHTML = '<div class="pick-path mono"></div><div class="pick-nav"></div><div class="pick-list"></div>';
    box.querySelector('.pick-path').textContent = dir.path;
    const nav = box.querySelector('.pick-nav');
    const add = (parent, text, cls, fn) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = cls;
      b.textContent = text;
      b.addEventListener('click', fn);
      parent.append(b);
    };
    if (dir.parent) add(nav, 'Up one level', 'btn small', () => show(dir.parent));
    add(nav, 'Home folder', 'btn small', () => show(dir.home));
    add(nav, useLabel, 'btn small primary', () => done(dir.path));
    add(nav, 'Cancel', 'btn small', () => { box.replaceChildren(); });
    const list = box.querySelector('.pick-list');
    const dirs = dir.dirs || [];
    const sep = dir.path.includes('\\') && !dir.path.includes('/') ? '\\' : '/';
    const base = dir.path.length > 1 && dir.path.endsWith(sep) ? dir.path.slice(0, -1) : dir.path;
    for (const d of dirs) add(list, `${d}/`, 'pick-row pick-dir', () => show(base === sep ? `${sep}${d}` : `${base}${sep}${d}`));
    if (!dirs.length) list.innerHTML = '<p class="pick-msg">No folders inside.</p>';
  };
  show(start);
}

export async function renderFoldersPage(body) {
  const r = await api('/api/folders');
  if (r.home) update({ homeDir: r.home });
  const folders = Array.isArray(r.folders) ? r.folders : [];
  body.replaceChildren();
  const intro = document.createElement('p');
  intro.textContent = 'Agents can read and write files only inside the folders you share here. Nothing is shared until you add a folder. Each agent can use all of these or only the ones you tick in its settings.';
  body.append(intro);
  const save = async (list) => {
    try {
      await api('/api/folders', { method: 'POST', body: JSON.stringify({ folders: list }) });
      toast('Your changes are saved.');
      await renderFoldersPage(body);
    } catch (e) { toast(e.message, true); }
  };
  const rows = document.createElement('div');
  rows.className = 'folder-rows';
  if (!folders.length) rows.innerHTML = '<p class="set-note">No folders shared yet.</p>';
  for (const f of folders) {
    const row = document.createElement('div');
    row.className = 'kv';
    row.innerHTML = `${folderWords(f, S.homeDir)}<button type="button" class="btn small">Stop sharing</button>`;
    row.querySelector('button').addEventListener('click', () => save(folders.filter((x) => x !== f)));
    rows.append(row);
  }
  body.append(rows);
  const actions = document.createElement('div');
  actions.className = 'row-actions';
  actions.innerHTML = '<button type="button" class="btn primary">Add a folder</button>';
  const picker = document.createElement('div');
  picker.className = 'folder-picker';
  actions.querySelector('button').addEventListener('click', () => folderPicker(picker, r.home || '', (path) => save([...folders, path])));
  body.append(actions, picker);
}
