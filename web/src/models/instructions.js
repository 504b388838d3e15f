// The built-in prompt editor: saves a version of a local model with the person's own built-in
// prompt (and, when asked, without the maker's text).
import { $ } from '../dom.js';
import { api } from '../transport.js';
import { toast, notice, fillWindow, focusSoon } from '../ui.js';
import { readableFile } from '../models.js';
import { loadAll } from '../lists.js';
import { versionBody } from './rules.js';

const NO_FILE = 'That model file is no longer on this computer.';

// What the file itself says before the person's text.
function makerWords(model) {
  if (model.builtin_prompt) return null;
  if (!model.has_template) return 'This file carries no template; the runtime uses a plain one.';
  if (!model.has_system_role) return 'This model has no place for instructions in its template; yours are folded into the first message instead.';
  return 'None — this model\'s template adds no text of its own.';
}

// Opens the editor for `model` (an installed entry of GET /api/local) and, when editing, `version`
// (one of its variants). `installed` is the current list, to refuse a file that is gone.
export function openInstructions(model, version = null, { installed = null, redraw = () => {} } = {}) {
  if (!model || (installed && !installed.some((m) => m.file === model.file))) { toast(NO_FILE, true); return null; }
  const name = readableFile(model.file);
  const dlg = $('#dlg-model');
  fillWindow(dlg, `<form method="dialog" class="dlg-form">
    <h2 class="dlg-title"></h2>
    <div class="dlg-body">
      <div class="ins-maker"><h3 class="ins-sub">The maker's text</h3><pre class="ins-maker-text"></pre><p class="ins-maker-note"></p>
        <label class="tick ins-remove"><input type="checkbox" name="remove"> Remove the maker's text when this version is used</label></div>
      <label class="field"><span>Your built-in prompt</span><textarea class="field-box" name="system" rows="6"></textarea></label>
      <details class="ins-advanced"><summary>Advanced</summary>
        <label class="field"><span>Creativity</span><input type="text" inputmode="decimal" name="temperature" placeholder="0.7"></label>
        <label class="field"><span>Context size, tokens</span><input type="text" inputmode="numeric" name="ctx" placeholder="8192"></label>
      </details>
      <label class="field"><span>Save as</span><input type="text" name="label"></label>
      <label class="field"><span>Notes</span><textarea class="field-box" name="notes" rows="2"></textarea></label>
      <p class="ins-error" role="alert" hidden></p>
    </div>
    <div class="dlg-actions"><button type="button" class="btn" value="cancel" data-r="cancel">Cancel</button>
      <button type="submit" class="btn primary" value="ok">Save</button></div></form>`);
  $('.dlg-title', dlg).textContent = version ? `Built-in prompt: ${version.label || version.name}` : `Built-in prompt of ${name}`;
  const form = $('form', dlg);
  const words = makerWords(model);
  if (words) {
    $('.ins-maker-text', dlg).remove();
    $('.ins-remove', dlg).remove();
    $('.ins-maker-note', dlg).textContent = words;
  } else {
    $('.ins-maker-text', dlg).textContent = model.builtin_prompt;
    $('.ins-maker-note', dlg).remove();
  }
  const f = form.elements;
  if (version) {
    f.system.value = version.system || '';
    if (f.remove) f.remove.checked = !!version.remove_builtin;
    f.temperature.value = version.temperature ?? '';
    f.ctx.value = version.ctx ?? '';
    f.label.value = version.label || version.name;
    f.notes.value = version.notes || '';
  } else {
    f.label.value = `${name} (mine)`;
  }
  const error = $('.ins-error', dlg);
  form.addEventListener('input', () => { error.hidden = true; });
  $('[data-r=cancel]', dlg).addEventListener('click', () => dlg.close());
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const made = versionBody({
      editing: version ? version.name : '', label: f.label.value, baseFile: model.file, baseName: name,
      system: f.system.value, removeBuiltin: f.remove ? f.remove.checked : false,
      temperature: f.temperature.value, ctx: f.ctx.value, notes: f.notes.value,
    });
    if (made.error) { error.textContent = made.error; error.hidden = false; return; }
    error.hidden = true;
    let answer;
    try {
      answer = await api('/api/local/variants', { method: 'POST', body: JSON.stringify(made.body) });
    } catch (err) { toast(err.message, true); return; }
    try { await loadAll(); } catch { /* the lists keep their last answer */ }
    dlg.close();
    redraw();
    const lines = (answer && answer.not_removed) || [];
    if (lines.length) notice('Partly removed', 'Saved. These lines are computed by the template rather than written in it, so they could not be taken out:', lines.join('\n'));
    else toast('Your changes are saved.');
  });
  dlg.showModal();
  focusSoon(f.system);
  return dlg;
}
