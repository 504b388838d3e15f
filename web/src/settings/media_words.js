// The rules of Settings › Picture, video, music: fit labels and the too-big reasons, when a model
// counts as downloaded, which model or service is in use for a kind, what a model's card offers,
// the search cards' words and which answers of "Try it" are shown. Touches no page element.
import { fmtBytes } from '../download_words.js';
import { gbs } from '../text.js';

export const KINDS = ['image', 'video', 'music'];

export const KIND = {
  image: { title: 'Pictures', one: 'picture', lower: 'pictures' },
  video: { title: 'Video', one: 'video clip', lower: 'video' },
  music: { title: 'Music', one: 'music track', lower: 'music' },
};

export const MFIT = {
  gpu: { badge: 'FITS', cls: 'ok', sentence: 'It runs entirely on your graphics card: the quickest way.' },
  offload: { badge: 'FITS: CARD + MEMORY', cls: 'ok', sentence: 'Its parts take turns on the graphics card while the rest waits in memory. It is nearly as quick.' },
  split: { badge: 'FITS: SLOWER', cls: 'neutral', sentence: 'It is bigger than the graphics card, so it streams through the card from memory piece by piece. It works, and it takes longer.' },
  ram: { badge: 'FITS: PROCESSOR', cls: 'neutral', sentence: 'There is no graphics card the engine can use, so it runs on the processor. It is slow.' },
  tight: { badge: 'TOO BIG', cls: 'cloud', sentence: 'It needs more graphics and system memory than this computer has.' },
};

// The fit as shown: one the table does not know is too big.
export const mfitOf = (fit) => (Object.hasOwn(MFIT, fit) ? fit : 'tight');
export const tooBig = (m) => mfitOf(m && m.fit) === 'tight';

// The settings member that holds a kind's chosen model.
export const modelKey = (kind) => `${kind}_model`;

// Downloaded: bytes kept, not partial, and at least 85 % of the stated size (any amount when the size
// is not known).
export function fetchedOf(m) {
  const kept = Number(m && m.kept_bytes) || 0;
  if (kept <= 0 || (m && m.partial)) return false;
  const size = Number(m.size_gb) || 0;
  return size <= 0 || kept >= size * 0.85 * 1e9;
}

// The memory a kind keeps free on the card beside the model's biggest part.
export const headroomGb = (kind) => (kind === 'video' ? 3 : 1.5);

// Why a model is too big for the computer whose facts `hw` ({ram_gb, gpu_gb}) are.
export function tooBigWords(m, hw = {}) {
  const ram = gbs(Number(hw.ram_gb) || 0);
  const card = Number(hw.gpu_gb) || 0;
  const total = Number(m.total_gb) || Number(m.size_gb) || 0;
  const needCard = gbs((Number(m.part_gb) || total) + headroomGb(m.kind));
  if (!card) {
    if (m.cpu_ok) return `On the processor it needs about ${gbs(total * 2 + 4)} of memory; this computer has ${ram}.`;
    return `It needs a graphics card with at least ${needCard} of its own memory, and this computer has no such card.`;
  }
  return `It needs a graphics card with at least ${needCard} and ${gbs(total + 4)} of memory; this computer has ${gbs(card)} on its card and ${ram} of memory.`;
}

const isLocal = (m) => String((m && m.repo) || '').startsWith('local/');

// What a catalogue model offers on its card: state badges, a note, and the actions by id ("use",
// "get" = Download and use, "download", "resume", "discard", "remove" (the window only)). `chosen`:
// it is the target computer's model for its kind; `here`: this device sends that kind to the target.
export function modelOffer(m, { chosen = false, here = true, hw = {} } = {}) {
  const kept = fmtBytes(m.kept_bytes);
  const size = gbs(Number(m.size_gb) || 0);
  const fetched = fetchedOf(m);
  const mayDiscard = !!m.partial && !isLocal(m);
  const mayRemove = fetched && !isLocal(m);
  if (tooBig(m) && !fetched) {
    return {
      badges: chosen ? ['CHOSEN'] : [],
      note: `${m.partial ? `${kept} arrived. ` : ''}${tooBigWords(m, hw)} Choose another of your computers under "Download to" above.`,
      actions: mayDiscard ? ['discard'] : [],
    };
  }
  if (chosen && here) {
    if (fetched) return { badges: ['IN USE'], note: '', actions: mayRemove ? ['remove'] : [] };
    if (m.partial) return { badges: ['CHOSEN'], note: `${kept} of ${size} arrived.`, actions: ['resume', ...(mayDiscard ? ['discard'] : [])] };
    return { badges: ['CHOSEN'], note: 'Not downloaded yet.', actions: ['download'] };
  }
  if (m.partial) return { badges: [], note: `${kept} of ${size} arrived.`, actions: ['resume', ...(mayDiscard ? ['discard'] : [])] };
  if (fetched) return { badges: [], note: '', actions: ['use', ...(mayRemove ? ['remove'] : [])] };
  return { badges: [], note: '', actions: ['get'] };
}

// Whether a model may be downloaded and used on the target: "too-big", "terms" (gated, and no
// Hugging Face key saved there: the person is asked first) or "go".
export function pickCheck(m, { hfKey = false } = {}) {
  if (tooBig(m) && !fetchedOf(m)) return 'too-big';
  if (m.gated && !hfKey && !fetchedOf(m)) return 'terms';
  return 'go';
}

// The computer a kind is sent to, '' for this device.
export const sentTo = (config, kind, me = '') => {
  const node = (config && config.on && config.on[kind]) || '';
  return node === me ? '' : node;
};

// What is in use for a kind, and the line saying so. `cloud`: this device's catalogue entry of the
// kind's cloud service; `send`: the computer this device sends the kind to ('' for itself); `ready`:
// every downloaded model on every computer, [{model, node ('' here), name, chosen}]; `mine`: this
// device's catalogue entry of the model its settings choose, if any; `hw`: this device's facts.
export function kindChoice(kind, { cloud = null, send = '', ready = [], mine = null } = {}) {
  const k = KIND[kind];
  const cloudUsed = !!(cloud && cloud.chosen) && !send;
  const used = cloudUsed ? null : ready.find((r) => r.chosen && r.node === send) || null;
  let line;
  let warn = false;
  if (cloudUsed) line = `Chosen for ${k.lower}: ${(cloud && cloud.label) || 'a cloud service'}, on the service's computers.`;
  else if (used) line = `Chosen for ${k.lower}: ${used.model.label}, ready on ${used.node ? used.name : 'this computer'}.`;
  else if (mine && !send) {
    warn = true;
    const why = tooBig(mine) ? 'it is too big for this device, so nothing can be made until another model is chosen or it is downloaded to another of your computers'
      : mine.partial ? `only ${fmtBytes(mine.kept_bytes)} of ${gbs(Number(mine.size_gb) || 0)} has arrived; press Resume on its card below`
        : 'it is not downloaded yet; press Download on its card below';
    line = `Chosen for ${k.lower}: ${mine.label}, but ${why}.`;
  } else line = `Nothing is chosen for ${k.lower} yet. Press Use on a model that is here, or Download and use on one from the list below.`;
  return { cloudUsed, used, line, warn };
}

// "Try it" shows when the kind is sent to a computer or this device has a model (or service) chosen.
export const mayTry = (config, kind, me = '') => !!(sentTo(config, kind, me) || (config && config[modelKey(kind)]));

// A computer's settings with `model` chosen for `kind`; `keepHere` leaves `on` alone, else the kind
// is made on the computer itself.
export function withChoice(config, kind, model, { keepHere = false, share = null } = {}) {
  const out = { ...config, on: { ...((config && config.on) || {}) } };
  out[modelKey(kind)] = model;
  if (!keepHere) delete out.on[kind];
  if (share !== null) out.share = share;
  return out;
}

// This device's settings sending `kind` to `node`.
export function sendingTo(config, kind, node) {
  return { ...config, on: { ...((config && config.on) || {}), [kind]: node } };
}

// The cloud services a kind may use in its window.
export function cloudServices(kind) {
  const fal = ['fal', 'fal.ai'];
  if (kind !== 'image') return [fal];
  return [['openai', 'OpenAI (Images API)'], fal, ['compatible', 'Another service that speaks the OpenAI picture style']];
}

// The cloud card of a kind: its badges, its text and its facts.
export function cloudCard(kind, entry, keySaved) {
  const one = KIND[kind].one;
  if (!entry) {
    const who = kind === 'image' ? 'OpenAI, fal.ai, or another service that speaks the OpenAI picture style.' : 'fal.ai, which runs many published models for a fee per clip or track.';
    return { badges: ['CLOUD'], blurb: `Make ${KIND[kind].lower} on a service's computers with your own key: ${who} Nothing is downloaded.`, facts: 'Needs a key from the service.' };
  }
  const named = `${entry.label || 'A cloud service'}${entry.model ? `, ${entry.model}` : ''}.`;
  return {
    badges: ['CLOUD', entry.chosen ? 'IN USE' : 'SET UP'],
    blurb: `${named} Nothing is downloaded; each ${one} is made on the service's computers and costs what the service charges.`,
    facts: keySaved ? 'Your key is saved on this device.' : 'Needs a key from the service.',
  };
}

// The request of a cloud service's window; `model` blank takes the usual one ("gpt-image-1" for
// OpenAI); only "compatible" sends an address.
export function cloudBody(kind, { service, url = '', model = '', key = '' }, choose) {
  const m = String(model).trim();
  return {
    kind, service, url: service === 'compatible' ? String(url).trim() : '',
    model: m || (service === 'openai' ? 'gpt-image-1' : ''), key: String(key).trim(), choose: !!choose,
  };
}

const PIPELINES = {
  'image-to-image': 'It changes pictures you give it.',
  'image-to-video': 'It turns a picture into a clip.',
  'text-to-video': 'It makes clips from words.',
  'text-to-audio': 'It makes sound or music from words.',
};

// A search result's card words.
export function searchWords(r) {
  const repo = String((r && r.repo) || '');
  const cut = repo.indexOf('/');
  const owner = cut > 0 ? repo.slice(0, cut) : '';
  return {
    title: cut > 0 ? repo.slice(cut + 1) : repo,
    blurb: `${owner ? `From ${owner}. ` : ''}${PIPELINES[r && r.pipeline] || 'It makes pictures from words.'}`,
    facts: `${Math.round((Number(r && r.downloads) || 0) / 1000)}k downloads · licence: ${(r && r.license) || 'not stated'}`,
  };
}

// How a made file is shown: "image", "video" or "audio" by its type, else null (it is not shown).
export function madeAs(mime) {
  const m = /^(image|video|audio)\/[a-z0-9.+-]+$/i.exec(String(mime || '').trim());
  return m ? m[1].toLowerCase() : null;
}

// The engine's line on a computer: "ready", "update" or "missing".
export function engineState(cat) {
  const parts = Array.isArray(cat && cat.engine_parts) ? cat.engine_parts : [];
  if (cat && cat.engine_installed && parts.includes('media')) return cat.engine_current ? 'ready' : 'update';
  return 'missing';
}

// The job time limit as typed: 1200 s when empty or not a positive number.
export function timeLimit(text) {
  const n = Math.floor(Number(String(text ?? '').trim()));
  return String(text ?? '').trim() && Number.isFinite(n) && n > 0 ? n : 1200;
}

// The words of a model's licence and facts line.
export function modelFacts(m) {
  return `${gbs(Number(m.size_gb) || 0)} download · ${m.license || 'licence not stated'}${m.commercial ? '' : ' · private use'}${m.legacy ? ' · no longer offered' : ''}`;
}
