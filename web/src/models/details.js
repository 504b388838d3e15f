// A local model's details window: its file, size, licence and picture part, and the ways to give it
// a built-in prompt or remove it.
import { esc, gb } from '../text.js';
import { api } from '../transport.js';
import { toast, infoWindow, confirmDlg } from '../ui.js';
import { readableFile } from '../models.js';
import { loadAll } from '../lists.js';
import { trainedFrom } from './rules.js';
import { openInstructions } from './instructions.js';

function seesWords(m) {
  if (m.sees_images) return 'yes';
  if (m.can_see_images) return 'it can, once "Let it see pictures" has added the small extra file';
  return 'no';
}

// Opens the window for `model` (an installed entry of GET /api/local).
export function openModelDetails(model, { installed = null, redraw = () => {} } = {}) {
  const rows = [
    ['File', model.file], ['Size', model.size_bytes ? gb(model.size_bytes) : 'unknown'],
    ['Licence', model.license || 'not stated in the file'], ['Sees pictures', seesWords(model)],
  ];
  const trained = trainedFrom(model.origin);
  if (trained) rows.push(['Trained from', trained]);
  const html = `<dl class="md-rows">${rows.map(([k, v]) => `<dt>${esc(k)}</dt><dd>${esc(v)}</dd>`).join('')}</dl>
    <h3 class="ins-sub">Built-in prompt</h3>
    <p>A built-in prompt is the text a model reads before every chat. You can save a version of this model with your own, and choose that version like any other model.</p>`;
  const dlg = infoWindow(readableFile(model.file), html, null, [
    { label: 'Remove from this computer', onClick: async () => {
      if (!(await confirmDlg('Remove this model file from this computer? Versions built on it go too.', 'Remove'))) return;
      try {
        await api('/api/local/models/delete', { method: 'POST', body: JSON.stringify({ file: model.file }) });
      } catch (e) { toast(e.message, true); return; }
      dlg.close();
      try { await loadAll(); } catch { /* the lists keep their last answer */ }
      redraw();
    } },
    { label: 'Built-in prompt…', primary: true, onClick: () => { dlg.close(); openInstructions(model, null, { installed, redraw }); } },
  ]);
  return dlg;
}
