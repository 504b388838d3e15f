// The cloud services the editor knows, and the pure steps of the editor: which service a saved
// provider belongs to, and the saved form built from what the person typed. Touches no page element.

// Each preset fixes the kind and the service's public API address; Perplexity carries its models.
export const PROVIDER_PRESETS = [
  { id: 'anthropic', name: 'Anthropic (Claude)', menu: 'Anthropic (Claude)', kind: 'anthropic', base_url: 'https://api.anthropic.com', models: [] },
  { id: 'openai', name: 'OpenAI (ChatGPT)', menu: 'OpenAI', kind: 'openai_compat', base_url: 'https://api.openai.com/v1', models: [] },
  { id: 'gemini', name: 'Google Gemini', menu: 'Google Gemini', kind: 'openai_compat', base_url: 'https://generativelanguage.googleapis.com/v1beta/openai', models: [] },
  { id: 'groq', name: 'Groq', menu: 'Groq (fast, free tier)', kind: 'openai_compat', base_url: 'https://api.groq.com/openai/v1', models: [] },
  { id: 'openrouter', name: 'OpenRouter', menu: 'OpenRouter (many models, one key)', kind: 'openai_compat', base_url: 'https://openrouter.ai/api/v1', models: [] },
  { id: 'xai', name: 'xAI (Grok)', menu: 'xAI (Grok)', kind: 'openai_compat', base_url: 'https://api.x.ai/v1', models: [] },
  { id: 'deepseek', name: 'DeepSeek', menu: 'DeepSeek', kind: 'openai_compat', base_url: 'https://api.deepseek.com', models: [] },
  { id: 'mistral', name: 'Mistral', menu: 'Mistral', kind: 'openai_compat', base_url: 'https://api.mistral.ai/v1', models: [] },
  { id: 'together', name: 'Together AI', menu: 'Together AI', kind: 'openai_compat', base_url: 'https://api.together.ai/v1', models: [] },
  { id: 'perplexity', name: 'Perplexity', menu: 'Perplexity (web search built in)', kind: 'openai_compat', base_url: 'https://api.perplexity.ai', models: ['sonar', 'sonar-pro', 'sonar-reasoning', 'sonar-reasoning-pro'] },
  { id: 'custom', name: 'Other services', menu: 'Something else (OpenAI-compatible)', kind: 'openai_compat', base_url: '', models: [] },
];

export const CHOOSE_SERVICE = 'Choose one…';

// Together AI's API host before it moved.
const OLD_TOGETHER_HOST = 'api.together.xyz';

export function presetOf(id) {
  return PROVIDER_PRESETS.find((p) => p.id === id) || null;
}

// An address compared as the services write it: no trailing slashes, no final "/v1".
function bareAddress(url) {
  return String(url || '').trim().replace(/\/+$/, '').replace(/\/v1$/, '').replace(/\/+$/, '').toLowerCase();
}

function hostOf(url) {
  try { return new URL(url).host.toLowerCase(); } catch { return ''; }
}

// The preset id a saved provider belongs to ("starter" for the account's included models).
export function serviceOf(provider) {
  if (!provider) return 'custom';
  if (provider.id === 'starter') return 'starter';
  if (provider.service && presetOf(provider.service)) return provider.service;
  if (provider.kind === 'anthropic' && hostOf(provider.base_url) === hostOf(presetOf('anthropic').base_url)) return 'anthropic';
  const bare = bareAddress(provider.base_url);
  const match = PROVIDER_PRESETS.find((p) => p.base_url && bareAddress(p.base_url) === bare);
  if (match) return match.id;
  if (hostOf(provider.base_url) === OLD_TOGETHER_HOST) return 'together';
  return 'custom';
}

// "a, b,, c " -> ["a", "b", "c"].
export function modelList(text) {
  return String(text || '').split(',').map((s) => s.trim()).filter(Boolean);
}

// The saved form from the editor's values: { service, label, enabled, workspace_id, kind, base_url,
// locality, models (the typed text) }. A preset fixes kind, address, locality and models; a custom
// service takes what was typed. The key never travels in here.
export function providerConfig(form) {
  const service = form.service && presetOf(form.service) ? form.service : 'custom';
  const preset = presetOf(service);
  const label = String(form.label || '').trim() || preset.name;
  const own = service === 'custom';
  const workspace = String(form.workspace_id || '').trim();
  return {
    kind: own ? (form.kind === 'anthropic' ? 'anthropic' : 'openai_compat') : preset.kind,
    base_url: own ? String(form.base_url || '').trim() : preset.base_url,
    locality: own ? (form.locality === 'local' ? 'local' : 'cloud') : 'cloud',
    secret: null,
    models: own ? modelList(form.models) : [...preset.models],
    label,
    service,
    workspace_id: service === 'anthropic' ? (workspace || null) : null,
    enabled: form.enabled !== false,
  };
}

// The name field follows a change of service while it is empty or still a preset's name.
export function labelAfterServiceChange(label, service) {
  const typed = String(label || '').trim();
  const names = PROVIDER_PRESETS.map((p) => p.name);
  if (typed && !names.includes(typed)) return label;
  return service === 'custom' || !presetOf(service) ? '' : presetOf(service).name;
}

// The editor's title.
export function editorTitle(provider, service) {
  if (provider) return `Edit: ${provider.label || provider.id}`;
  if (service && presetOf(service)) return `Add another ${presetOf(service).name} key`;
  return 'Add a cloud service';
}

// "<n> model(s), for example a, b, c."
export function worksWords(models) {
  const n = models.length;
  const some = models.slice(0, 3).join(', ');
  return `${n} ${n === 1 ? 'model' : 'models'}${n ? `, for example ${some}` : ''}.`;
}
