// The Ollama instructions editor: reads a model kept by Ollama and saves a copy with the person's
// own instructions, template and settings.
import { $ } from '../dom.js';
import { api } from '../transport.js';
import { toast, fillWindow } from '../ui.js';
import { friendly } from '../text.js';
import { loadAll } from '../lists.js';
import { settingPairs } from './rules.js';

// Ollama's "parameters" text ("name   value" per line) as the editor shows it.
function settingsText(parameters) {
  return String(parameters ?? '').split('\n').map((l) => l.trim().replace(/\s+/, ' ')).filter(Boolean).join('\n');
}

export function openOllamaDialog(providerId, model, { redraw = () => {} } = {}) {
  const dlg = $('#dlg-model');
  fillWindow(dlg, `<form method="dialog" class="dlg-form">
    <h2 class="dlg-title"></h2>
    <div class="dlg-body">
      <p class="ol-reading">Reading…</p>
      <p class="ol-facts" hidden></p>
      <label class="field"><span>Built-in instructions</span><textarea class="field-box" name="system" rows="6"></textarea></label>
      <details><summary>Advanced</summary>
        <label class="field"><span>Chat template</span><textarea class="field-box mono" name="template" rows="6"></textarea></label>
        <label class="field"><span>Settings, one per line</span><textarea class="field-box mono" name="params" rows="4"></textarea></label>
      </details>
      <label class="field"><span>Save as</span><input type="text" name="name" required></label>
    </div>
    <div class="dlg-actions"><button type="button" class="btn" value="cancel" data-r="cancel">Cancel</button>
      <button type="submit" class="btn primary" value="ok">Save</button></div></form>`);
  $('.dlg-title', dlg).textContent = `Instructions for ${model} (Ollama)`;
  const form = $('form', dlg);
  const f = form.elements;
  f.name.value = `${String(model).split(':')[0]}-mine`;
  $('[data-r=cancel]', dlg).addEventListener('click', () => dlg.close());
  const reading = $('.ol-reading', dlg);
  api('/api/models/show', { method: 'POST', body: JSON.stringify({ provider: providerId, model }) }).then((shown) => {
    reading.remove();
    const d = (shown && shown.details) || {};
    const facts = [d.family, d.parameter_size, d.quantization_level].filter(Boolean).join(' · ');
    if (facts) { $('.ol-facts', dlg).textContent = facts; $('.ol-facts', dlg).hidden = false; }
    f.system.value = (shown && shown.system) || '';
    f.template.value = (shown && shown.template) || '';
    f.params.value = settingsText(shown && shown.parameters);
  }).catch((e) => { reading.textContent = friendly(e); reading.classList.add('err'); });
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const name = f.name.value.trim();
    const body = { base_model: model, new_name: name, template: f.template.value || null, system: f.system.value || null,
      params: settingPairs(f.params.value) };
    try {
      await api('/api/models/derive', { method: 'POST', body: JSON.stringify(body) });
    } catch (err) { toast(err.message, true); return; }
    toast(`It is saved as ${name}.`);
    try { await loadAll(); } catch { /* the lists keep their last answer */ }
    dlg.close();
    redraw();
  });
  dlg.showModal();
  return dlg;
}
