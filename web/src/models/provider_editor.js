// The cloud-service editor (#dlg-provider): a new service from the presets or a typed address, or a
// saved one edited. The key goes to the node, which keeps it as a secret; a stored key is never
// shown, only that one is set. The node picks the id of a new service and answers it.
import { $ } from '../dom.js';
import { on } from '../events.js';
import { S } from '../state.js';
import { api } from '../transport.js';
import { esc } from '../text.js';
import { toast, fillWindow } from '../ui.js';
import { loadAll } from '../lists.js';
import { redrawSettings } from '../settings/frame.js';
import {
  PROVIDER_PRESETS, CHOOSE_SERVICE, presetOf, serviceOf, providerConfig, labelAfterServiceChange, editorTitle, worksWords,
} from './presets.js';
import { keyTestWords } from './rules.js';

// The editor's values as providerConfig reads them.
export function providerForm(form) {
  const val = (name) => (form.elements[name] ? form.elements[name].value : '');
  return {
    service: val('service'),
    label: val('label'),
    enabled: form.elements.enabled.checked,
    workspace_id: val('workspace_id'),
    kind: val('kind'),
    base_url: val('base_url'),
    locality: val('locality'),
    models: val('models'),
  };
}

// Opens the editor on a saved provider, or on a new entry of `service` (or of no service yet).
export function openProviderDialog(provider = null, service = null) {
  const dlg = $('#dlg-provider');
  const editing = !!provider;
  const fixed = editing ? serviceOf(provider) : (service && presetOf(service) ? service : '');
  fillWindow(dlg, `<form class="dlg-form prov-form" novalidate>
    <h2 class="dlg-title" id="prov-title"></h2>
    <div class="dlg-body">
      ${fixed || editing ? '' : '<p class="prov-lead">Choose the service your key is from and paste the key; Test shows the models it opens.</p>'}
      ${fixed ? '<p class="prov-service"></p>' : `<label class="field"><span>Service</span><select name="service"><option value="">${esc(CHOOSE_SERVICE)}</option>${PROVIDER_PRESETS.map((p) => `<option value="${p.id}">${esc(p.menu)}</option>`).join('')}</select></label>`}
      <label class="field"><span>Name</span><input name="label" type="text" autocomplete="off"></label>
      <label class="field"><span>API key</span><input name="key" type="password" autocomplete="off" spellcheck="false"></label>
      <label class="prov-on"><input name="enabled" type="checkbox" checked> On</label>
      <details class="prov-adv" hidden>
        <summary>Advanced</summary>
        <div class="prov-adv-body">
          <label class="field prov-anthropic"><span>Workspace ID</span><input name="workspace_id" type="text" autocomplete="off"></label>
          <label class="field prov-custom"><span>Address</span><input name="base_url" type="url" autocomplete="off" placeholder="https://…/v1"></label>
          <label class="field prov-custom"><span>Type</span><select name="kind"><option value="openai_compat">OpenAI-compatible</option><option value="anthropic">Anthropic</option></select></label>
          <label class="field prov-custom"><span>Where it runs</span><select name="locality"><option value="cloud">Their servers (cloud)</option><option value="local">A computer of yours</option></select></label>
          <label class="field prov-custom"><span>Models to show</span><input name="models" type="text" autocomplete="off" placeholder="comma-separated"></label>
        </div>
      </details>
      <p class="prov-test" role="status" aria-live="polite"><span class="badge" hidden></span> <span class="prov-test-text"></span></p>
    </div>
    <div class="dlg-actions">
      <button type="button" class="btn" data-r="test">Test</button>
      <span class="grow"></span>
      <button type="button" class="btn" data-r="cancel">Cancel</button>
      <button type="submit" class="btn primary" data-r="save">Save</button>
    </div>
  </form>`);
  const form = $('form', dlg);
  const el = form.elements;
  const serviceNow = () => fixed || el.service.value;
  $('#prov-title', dlg).textContent = editorTitle(provider, fixed);
  if (fixed) $('.prov-service', dlg).textContent = `Service: ${fixed === 'starter' ? 'Included with your account' : presetOf(fixed)?.name || fixed}`;

  const testLine = (badge, text, ok) => {
    const b = $('.prov-test .badge', dlg);
    b.hidden = !badge;
    b.textContent = badge || '';
    b.className = `badge${ok === true ? ' local' : ok === false ? ' cloud' : ''}`;
    $('.prov-test-text', dlg).textContent = text || '';
  };
  const showAdvanced = () => {
    const s = serviceNow();
    const adv = $('.prov-adv', dlg);
    adv.hidden = s !== 'anthropic' && s !== 'custom';
    for (const f of dlg.querySelectorAll('.prov-anthropic')) f.hidden = s !== 'anthropic';
    for (const f of dlg.querySelectorAll('.prov-custom')) f.hidden = s !== 'custom';
    if (s === 'custom' && !el.base_url.value) adv.open = true;
  };

  if (editing) {
    el.label.value = provider.label || '';
    el.enabled.checked = provider.enabled !== false;
    el.workspace_id.value = provider.workspace_id || '';
    el.base_url.value = provider.base_url || '';
    el.kind.value = provider.kind === 'anthropic' ? 'anthropic' : 'openai_compat';
    el.locality.value = provider.locality === 'local' ? 'local' : 'cloud';
    el.models.value = (provider.models || []).join(', ');
    el.key.placeholder = 'stored (leave blank to keep it)';
  } else {
    el.key.placeholder = 'paste the key';
    if (fixed) el.label.value = presetOf(fixed).name;
  }
  showAdvanced();
  if (!fixed) {
    el.service.addEventListener('change', () => {
      el.label.value = labelAfterServiceChange(el.label.value, el.service.value);
      testLine('', '');
      showAdvanced();
    });
  }

  const draftId = () => (editing ? provider.id : '');
  const keyOrNull = () => el.key.value.trim() || null;

  $('[data-r=test]', dlg).addEventListener('click', async () => {
    const s = serviceNow();
    if (!s) { testLine('', 'Choose a service first.'); return; }
    if (!editing && !keyOrNull()) { testLine('NOT YET', 'Enter the API key first.', false); return; }
    if (s === 'custom' && !el.base_url.value.trim()) { testLine('', 'Enter the service\'s address under Advanced first.'); return; }
    testLine('', 'Testing…');
    try {
      const r = await api('/api/providers/test', { method: 'POST', body: JSON.stringify({ id: draftId(), config: providerConfig(providerForm(form)), key: keyOrNull() }) });
      if (r && r.ok) testLine('WORKS', worksWords(r.models || []), true);
      else testLine('NOT WORKING', keyTestWords(r), false);
    } catch (e) {
      testLine('NOT WORKING', keyTestWords(null, e), false);
    }
  });
  $('[data-r=cancel]', dlg).addEventListener('click', () => dlg.close());
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const s = serviceNow();
    if (!s) { testLine('', 'Choose a service first.'); return; }
    if (!editing && !keyOrNull()) { testLine('NOT YET', 'Enter the API key first.', false); return; }
    if (s === 'custom' && !el.base_url.value.trim()) { testLine('', 'Enter the service\'s address under Advanced first.'); $('.prov-adv', dlg).open = true; return; }
    const save = $('[data-r=save]', dlg);
    save.disabled = true;
    try {
      const saved = await api('/api/providers', { method: 'POST', body: JSON.stringify({ id: draftId(), config: providerConfig(providerForm(form)), key: keyOrNull() }) });
      await loadAll();
      dlg.close();
      toast('Your changes are saved.');
      redrawSettings();
      return saved && saved.id;
    } catch (err) {
      toast(err.message, true);
    } finally {
      save.disabled = false;
    }
  });
  dlg.showModal();
  (fixed ? el.key : el.service).focus();
}

// The requests of other screens: open-provider {provider, service}; a provider may come by id.
export function installProviderEditor() {
  on('open-provider', (d = {}) => {
    const p = d.provider && typeof d.provider === 'string'
      ? (S.node?.providers || []).find((x) => x.id === d.provider) || null : d.provider || null;
    openProviderDialog(p, d.service || null);
  });
}
