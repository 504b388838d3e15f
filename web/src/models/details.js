// A local model's details window: its file, size, licence and picture part, and the ways to give it
// a built-in prompt, a picture part the person has, a training round or its removal.
import { update } from '../state.js';
import { esc, gb } from '../text.js';
import { api } from '../transport.js';
import { emit } from '../events.js';
import { toast, infoWindow, confirmDlg } from '../ui.js';
import { lfBtn } from '../downloads.js';
import { readableFile } from '../models.js';
import { loadAll } from '../lists.js';
import { trainedFrom } from './rules.js';
import { openInstructions } from './instructions.js';

function seesWords(m) {
  if (m.sees_images) return 'yes';
  if (m.can_see_images) return 'it can, once "Let it see pictures" has added the small extra file';
  return 'no';
}

// "Use a picture part I have" for an installed model: the node checks the file and puts it beside it.
export const picturePartCopy = (model) => ({ req: { what: 'picture-part', id: model.file }, pick: 'file', label: 'a picture part (.gguf)' });

// Opens Training with the model chosen to start from. The model is on this computer, so this
// computer trains it.
export function trainOn(model) {
  update({ trainPreset: model.file, trainTarget: '' });
  emit('open-settings', { page: 'training' });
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
  // The copy button opens its own window; this one closes so that it is not left showing the old state.
  const seeing = (body) => {
    if (!model.can_see_images || model.sees_images) return;
    const copy = lfBtn(picturePartCopy(model), 'Use a picture part I have');
    if (!copy) return;
    const sec = document.createElement('div');
    sec.className = 'md-seeing';
    sec.innerHTML = '<h3 class="ins-sub">Seeing pictures</h3><p>This model can see pictures with a small extra file, its picture part. "Let it see pictures" downloads it; if you have the file already, use it instead.</p>';
    copy.addEventListener('click', () => dlg.close());
    sec.append(copy);
    body.append(sec);
  };
  const dlg = infoWindow(readableFile(model.file), html, seeing, [
    { label: 'Remove from this computer', onClick: async () => {
      if (!(await confirmDlg('Remove this model file from this computer? Versions built on it go too.', 'Remove'))) return;
      try {
        await api('/api/local/models/delete', { method: 'POST', body: JSON.stringify({ file: model.file }) });
      } catch (e) { toast(e.message, true); return; }
      dlg.close();
      try { await loadAll(); } catch { /* the lists keep their last answer */ }
      redraw();
    } },
    { label: 'Train on this', onClick: () => { dlg.close(); trainOn(model); } },
    { label: 'Built-in prompt…', primary: true, onClick: () => { dlg.close(); openInstructions(model, null, { installed, redraw }); } },
  ]);
  // Four buttons: on a narrow window they go to a second line rather than squeeze their words.
  dlg.querySelector('.dlg-actions').classList.add('md-actions');
  return dlg;
}
