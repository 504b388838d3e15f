// The rules of the Your models page that need no page element: licence words, default choices and
// their badges, the groups of the cloud services and of the other computers, the options of the
// default-choice menus. The lists come in as arguments, so that node --test runs them.
import { presetOf, serviceOf } from './presets.js';
import { modelName, providerLabel, PROVIDER_GROUPS } from '../models.js';
import { friendly, plural, sentence } from '../text.js';

export const CHOICE_WORDS = ['First choice', 'Second choice', 'Third choice'];
const BADGES = ['FIRST CHOICE', 'SECOND CHOICE', 'THIRD CHOICE'];
export const BADGE_TIP = 'Default models are set in Settings › Your devices.';

// The words of a key test that did not pass. The app's answer already says in a sentence what the
// service answered (a 429 may mean too many requests or no credit, and it says both): shown as it
// is. A call that failed itself (thrown) is put in friendly words.
export function keyTestWords(answer, thrown = null) {
  if (thrown) return friendly(thrown, 'model');
  return answer && answer.error ? sentence(answer.error) : 'The service refused the test.';
}

// The licence of a local model file as people say it; nothing when the file names none.
export function licenceWords(licence) {
  const text = String(licence ?? '').trim();
  if (!text) return '';
  const low = text.toLowerCase();
  if (low.startsWith('llama')) return 'Llama community licence';
  if (low.includes('apache')) return 'Apache 2.0 licence';
  if (low === 'mit') return 'MIT licence';
  if (low.includes('gemma')) return 'Gemma licence';
  return `${text} licence`;
}

// The value a default choice takes for a model entry: a model of another computer by its own key
// (which names that computer), a local model of this computer pinned to it, anything else by key.
export function choiceValue(model, me) {
  if (!model) return '';
  if (model.node) return model.key;
  const p = String(model.provider ?? '');
  if (model.locality === 'local' && p !== 'starter' && !p.startsWith('pc-') && me) return `@${me}/${model.key}`;
  return model.key;
}

// The three choices that apply on this computer: its own when any is set, else the account's.
export function choicesHere(defaults) {
  if (!defaults) return ['', '', ''];
  const own = (defaults.devices || {})[defaults.me] || [];
  const list = own.some((c) => c) ? own : (defaults.all || []);
  return [0, 1, 2].map((i) => list[i] || '');
}

// The badge of a card whose choice value is `value`: its place among the choices here, or nothing.
export function choiceBadge(defaults, value) {
  if (!value) return null;
  const i = choicesHere(defaults).indexOf(value);
  return i < 0 ? null : { words: BADGES[i], tip: BADGE_TIP, place: i };
}

// A choice value named: by the listed model whose choice value it is, else by what follows its last
// slash.
export function choiceNameIn(value, models = [], me = '') {
  if (!value) return '';
  const entry = models.find((m) => choiceValue(m, me) === value || m.key === value);
  if (entry) return modelName(entry);
  return value.slice(value.lastIndexOf('/') + 1);
}

// The options of a default-choice menu: every listed model but the computers' own providers
// ("pc-..."), grouped as "Included with your account", "On <computer>" (a local model of this
// computer under this computer's name) or the provider's label, in that order, then by name.
export function choiceGroups(models = [], { me = '', myName = 'this computer', providers = [] } = {}) {
  const groups = new Map();
  for (const m of models) {
    if (String(m.provider).startsWith('pc-')) continue;
    let key; let label; let rank;
    if (m.provider === 'starter') { key = 'starter'; label = PROVIDER_GROUPS.starter; rank = 0; }
    else if (m.node) { key = `node:${m.node}`; label = `On ${m.node_name || 'another computer'}`; rank = 1; }
    else if (m.locality === 'local') { key = 'here'; label = `On ${myName}`; rank = 1; }
    else { key = `p:${m.provider}`; label = providerLabel(m.provider, providers); rank = 2; }
    if (!groups.has(key)) groups.set(key, { key, label, rank, options: [] });
    groups.get(key).options.push({ value: choiceValue(m, me), name: modelName(m) });
  }
  const byText = (a, b) => (a < b ? -1 : a > b ? 1 : 0);
  const list = [...groups.values()].sort((a, b) => a.rank - b.rank || byText(a.label, b.label));
  for (const g of list) g.options.sort((a, b) => byText(a.name, b.name));
  return list;
}

// The cloud services as the page shows them: providers that are not local, not Ollama and whose
// secret is stored (or that need none), grouped by service: "Included with your account" first,
// "Other services" last, the rest by name; the keys inside by label. Given the model list, the
// account's included models show only when the account service offers some (one a person hosts
// has none): the person adds a service of their own instead.
export function cloudGroups(providers = [], secrets = [], models = null) {
  const groups = new Map();
  const noStarter = Array.isArray(models) && !models.some((m) => m.provider === 'starter');
  for (const p of providers) {
    if (p.locality === 'local' || p.kind === 'ollama') continue;
    if (p.needs_secret && !secrets.includes(p.needs_secret)) continue;
    if (p.id === 'starter' && noStarter) continue;
    const service = p.id === 'starter' ? 'starter' : serviceOf(p);
    if (!groups.has(service)) groups.set(service, { service, name: serviceName(service), keys: [] });
    groups.get(service).keys.push(p);
  }
  const rank = (g) => (g.service === 'starter' ? 0 : g.service === 'custom' ? 2 : 1);
  const list = [...groups.values()].sort((a, b) => rank(a) - rank(b) || a.name.localeCompare(b.name));
  for (const g of list) g.keys.sort((a, b) => keyName(a).localeCompare(keyName(b)));
  return list;
}

export function serviceName(service) {
  if (service === 'starter') return PROVIDER_GROUPS.starter;
  return presetOf(service)?.name || providerLabel(service);
}

// A key's name inside its service's card.
export function keyName(p) {
  return p.id === 'starter' ? 'Free starter models' : (p.label || providerLabel(p.id));
}

// A key's state: how many models it lists, or why none.
export function keyState(p, count) {
  if (p.enabled === false) return 'switched off';
  if (!count) return 'not answering';
  return plural(count, 'model', 'models');
}

// The account's other computers: from the models that carry a `node`, and the missing ones of
// `elsewhere` (with their reason). Each: { node, name, models, reason }.
export function otherComputers(models = [], elsewhere = []) {
  const out = new Map();
  for (const m of models) {
    if (!m.node) continue;
    if (!out.has(m.node)) out.set(m.node, { node: m.node, name: m.node_name || 'another computer', models: [], reason: '' });
    out.get(m.node).models.push(m);
  }
  for (const e of elsewhere) {
    if (!e.node) continue;
    const c = out.get(e.node) || { node: e.node, name: e.name || 'another computer', models: [], reason: '' };
    c.reason = e.reason || '';
    if (e.name) c.name = e.name;
    out.set(e.node, c);
  }
  return [...out.values()];
}

// "<base>, round <n>" for a trained model, else nothing.
export function trainedFrom(origin) {
  if (!origin || !origin.trained_from) return '';
  return `${origin.trained_from}, round ${origin.generation ?? 1}`;
}

// The line under the Default models card: which model new chats use here, and the choices passed
// over on the way with their reason; when no model can answer here, that, and where to get one.
export function inUseLine(node, nameOf) {
  const passed = (node && node.default_skipped) || [];
  if (!node || !node.default_model) {
    const why = passed.map((s) => `${nameOf(s.choice)} is chosen, but ${s.why}`);
    return `No model can answer new chats on this device yet${why.length ? `: ${why.join('; ')}` : ''}. "Get a model" or "Add a cloud service" above sets one up.`;
  }
  const skipped = passed.map((s) => `${nameOf(s.choice)} comes before it, but ${s.why}`);
  return `On this device, new chats use ${nameOf(node.default_model)}.${skipped.length ? ` ${skipped.join('; ')}.` : ''}`;
}

// The settings lines of the Ollama editor as the derive call wants them: "name value" split at the
// first white space; lines without a value are dropped.
export function settingPairs(text) {
  const out = [];
  for (const raw of String(text ?? '').split('\n')) {
    const line = raw.trim();
    const m = line.match(/^(\S+)\s+(.+)$/);
    if (m) out.push([m[1], m[2].trim()]);
  }
  return out;
}

// The saved form of a version from the prompt editor's fields; a text for the person when it
// cannot be saved.
export function versionBody(f) {
  const system = String(f.system ?? '').trim();
  if (!system && !f.removeBuiltin) return { error: 'Write a built-in prompt, or tick "Remove the maker\'s text".' };
  const num = (v) => { const t = String(v ?? '').trim(); if (!t) return null; const n = Number(t); return Number.isFinite(n) ? n : null; };
  const label = String(f.label ?? '').trim() || `${f.baseName} (mine)`;
  return {
    body: {
      name: f.editing || label, label, base_file: f.baseFile, system, temperature: num(f.temperature), top_p: null,
      ctx: num(f.ctx), notes: String(f.notes ?? '').trim(), remove_builtin: !!f.removeBuiltin,
    },
  };
}

// The model after `key` in the list (wrapping), so that the comparison's two menus start apart; the
// only model is asked twice.
export function nextModelKey(models, key) {
  if (!models.length) return '';
  const i = models.findIndex((m) => m.key === key);
  return models[(i + 1) % models.length].key;
}
