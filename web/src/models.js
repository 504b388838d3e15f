// Model names for people, and how the model menu groups them. No DOM here: the lists come in as
// arguments (`ctx`: { models, elsewhere, providers, nodeNames, defaultModel }).

export const PROVIDER_GROUPS = {
  starter: 'Included with your account', local: 'On this computer', ollama: 'On this computer (Ollama)',
  anthropic: 'Anthropic', openai: 'OpenAI', groq: 'Groq', openrouter: 'OpenRouter', xai: 'xAI',
  deepseek: 'DeepSeek', mistral: 'Mistral', together: 'Together', gemini: 'Google', perplexity: 'Perplexity',
};
export const STARTER_NAMES = { claude: 'Claude (free)', quick: 'Quick (free)' };
const CAPITALS = { gpt: 'GPT', ai: 'AI', llm: 'LLM', it: 'IT', moe: 'MoE', vl: 'VL', tts: 'TTS', o1: 'o1', o3: 'o3', o4: 'o4' };
export const FAMILY_ORDER = ['fable', 'mythos', 'opus', 'sonnet', 'haiku'];

function dropEnding(name) {
  return String(name ?? '').replace(/\.gguf$/i, '').replace(/-\d{5}-of-\d{5}$/, '');
}

export function providerLabel(id, providers = []) {
  const own = providers.find((p) => p.id === id);
  if (own && own.label) return own.label;
  if (PROVIDER_GROUPS[id]) return PROVIDER_GROUPS[id];
  return String(id).split(/[-_]+/).filter(Boolean).map((w) => w.charAt(0).toUpperCase() + w.slice(1)).join(' ');
}

export function prettyModel(id) {
  const name = dropEnding(id);
  if (/[A-Z]/.test(name)) return name;
  const words = name.split(/[-_ ]+/).filter(Boolean);
  const out = [];
  for (const w of words) {
    const prev = out[out.length - 1];
    if (/^\d+$/.test(w) && prev && /\d$/.test(prev)) { out[out.length - 1] = `${prev}.${w}`; continue; }
    if (CAPITALS[w]) out.push(CAPITALS[w]);
    else if (/^[a-z]/.test(w)) out.push(w.charAt(0).toUpperCase() + w.slice(1));
    else out.push(w);
  }
  return out.join(' ');
}

const QUANT = /^(ud|f16|bf16|f32|gguf)$/i;
const QWORD = /^i?q\d/i;
const isQuant = (w) => QUANT.test(w) || QWORD.test(w);

export function readableFile(file) {
  const name = dropEnding(file);
  const pieces = name.split('-').filter((p) => !isQuant(p.split('_')[0]));
  const words = [];
  for (const piece of pieces)
    for (const w of piece.split(/[_ ]+/).filter(Boolean)) {
      if (isQuant(w) || w.toLowerCase() === 'it') continue;
      if (/^[ea]?\d+(\.\d+)?b$/i.test(w)) words.push(w.toUpperCase());
      else words.push(w.charAt(0).toUpperCase() + w.slice(1));
    }
  return words.length ? words.join(' ') : name;
}

export function modelKeyOf(chat) {
  const m = chat && chat.model;
  return m ? `${m.provider}/${m.model}` : '';
}

export function modelName(entry) {
  if (entry.provider === 'starter') return STARTER_NAMES[entry.model] || `${prettyModel(entry.model)} (free)`;
  if (String(entry.model).startsWith('variant:'))
    return `${entry.label || entry.model.slice(8)} (with your instructions)`;
  return entry.label || prettyModel(entry.model);
}

export function modelLabel(entry) {
  const name = modelName(entry);
  return entry.size_bytes ? `${name} · ${(entry.size_bytes / 1e9).toFixed(1)} GB` : name;
}

function computerName(node, ctx) {
  const far = (ctx.elsewhere || []).find((e) => e.node === node);
  if (far && far.name) return far.name;
  return (ctx.nodeNames || {})[node] || '';
}

export function nameOfKey(key, ctx = {}) {
  if (!key) return '';
  const entry = (ctx.models || []).find((m) => m.key === key);
  if (entry) return entry.node ? `${modelName(entry)} (on ${entry.node_name || computerName(entry.node, ctx) || 'another computer'})` : modelName(entry);
  const pinned = key.match(/^@([^/]+)\/(.+)$/);
  if (pinned) {
    const rest = nameOfKey(pinned[2], { ...ctx, models: [] });
    const where = computerName(pinned[1], ctx);
    return where ? `${rest} (on ${where})` : rest;
  }
  const slash = key.indexOf('/');
  const provider = slash < 0 ? '' : key.slice(0, slash);
  const model = slash < 0 ? key : key.slice(slash + 1);
  if (provider === 'starter') return STARTER_NAMES[model] || prettyModel(model);
  return prettyModel(model.replace(/^variant:/, '').replace(/-(?:UD-)?I?Q\d\S*$/i, '').replace(/-it$/, ''));
}

export function localityOf(key, models = []) {
  const entry = models.find((m) => m.key === key);
  return entry ? entry.locality : undefined;
}

// ---- the menu's groups -----------------------------------------------------------------------

function groupRank(key) {
  if (key.startsWith('node:')) return 4;
  return { starter: 0, local: 1, ollama: 2 }[key] ?? 3;
}

// The menu's groups: { key, label, loc, models, title } in their order. A model on another
// computer goes by that computer, any other by its provider; local-only leaves out cloud models.
export function modelGroups(models, { localOnly = false, providers = [] } = {}) {
  const groups = new Map();
  for (const m of models) {
    if (localOnly && m.locality !== 'local') continue;
    const key = m.node ? `node:${m.node}` : m.provider;
    if (!groups.has(key)) groups.set(key, { key, models: [] });
    groups.get(key).models.push(m);
  }
  const list = [...groups.values()].sort((a, b) => groupRank(a.key) - groupRank(b.key) || (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));
  for (const g of list) {
    const first = g.models[0];
    const local = g.models.every((m) => m.locality === 'local');
    g.label = g.key.startsWith('node:') ? `On ${first.node_name || 'another computer'}` : providerLabel(g.key, providers);
    g.loc = g.key.startsWith('node:') ? 'node' : local ? 'local' : 'cloud';
    if (local) {
      g.label += ' · private';
      g.title = 'Private: these models run on your own computers, so nothing you say leaves them.';
    }
  }
  return list;
}

// The numbers in a name, one by one, higher first; equal names by text.
function newestFirst(a, b) {
  const na = (a.match(/\d+(?:\.\d+)?/g) || []).map(Number);
  const nb = (b.match(/\d+(?:\.\d+)?/g) || []).map(Number);
  for (let i = 0; i < Math.max(na.length, nb.length); i++) {
    const x = na[i] ?? -1; const y = nb[i] ?? -1;
    if (x !== y) return y - x;
  }
  return a < b ? -1 : a > b ? 1 : 0;
}

// A cloud group of more than six models split into families (the first word of each name, or the
// second when all share their first); fewer than two families: nothing.
export function modelFamilies(entries) {
  if (entries.length <= 6) return null;
  const words = entries.map((e) => e.name.split(/\s+/));
  const firsts = new Set(words.map((w) => (w[0] || '').toLowerCase()));
  const idx = firsts.size === 1 ? 1 : 0;
  const fams = new Map();
  entries.forEach((e, i) => {
    const w = words[i][idx];
    const fam = w ? w.toLowerCase() : 'other';
    if (!fams.has(fam)) fams.set(fam, { name: w ? w : 'Other', key: fam, entries: [] });
    fams.get(fam).entries.push(e);
  });
  if (fams.size < 2) return null;
  const order = (k) => { const i = FAMILY_ORDER.indexOf(k); return i < 0 ? FAMILY_ORDER.length : i; };
  const list = [...fams.values()].sort((a, b) => order(a.key) - order(b.key) || (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));
  for (const f of list) f.entries.sort((a, b) => newestFirst(a.name, b.name));
  return list;
}

// Whether an agent has a model to think with: "none" when no model is known at all, "missing" when
// the chosen key is not among the models this computer can use, and null when it can answer. A key
// pinned to another computer ("@<node>/...") is that computer's to answer for.
export function modelNeed(key, models = []) {
  if (!key) return models.length ? null : 'none';
  if (key.startsWith('@') || models.some((m) => m.key === key)) return null;
  return 'missing';
}

// The service named by a refusal for a service that is not set up here, else null.
export function refusedProvider(text) {
  const m = String(text ?? '').match(/provider '([^']*)' is not enabled/i);
  return m ? m[1] : null;
}
