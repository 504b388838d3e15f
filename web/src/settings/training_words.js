// The rules of Settings › Training: which computers may train, the start model chosen first, and the
// lines of the estimate, the lesson books and the rounds. Touches no page element.
import { fmtBytes } from '../download_words.js';
import { plural } from '../text.js';

export const QUANTS = [['', 'The app\'s choice'], ['Q8_0', 'Q8_0 (largest, closest to the original)'], ['Q5_K_M', 'Q5_K_M'], ['Q4_K_M', 'Q4_K_M (smallest)'], ['F16', 'F16 (no rounding)']];
export const MAKES = [['model', 'A new model'], ['keep', 'A new model and the lesson as an add-on file'], ['adapter', 'The add-on file only (smaller, faster to make)']];

// The computers that can train: the account's computers without phones and this one. A remembered
// target no longer listed is forgotten; a phone without one takes the first online computer (else
// the first).
export function trainTargets(nodes = [], { me = '', phone = false, target = '' } = {}) {
  const computers = (Array.isArray(nodes) ? nodes : []).filter((n) => n && n.node_id && n.node_id !== me && n.kind !== 'phone');
  let t = computers.some((n) => n.node_id === target) ? target : '';
  if (phone && !t && computers.length) t = (computers.find((n) => n.online) || computers[0]).node_id;
  return { computers, target: t };
}

export function targetName(computers, target) {
  if (!target) return 'this computer';
  const n = computers.find((c) => c.node_id === target);
  return (n && n.name) || 'your other computer';
}

export function startLabel(s) {
  const gen = s.origin && Number(s.origin.generation) > 0 ? ` · round ${s.origin.generation}` : '';
  return `${s.name || s.file} · ${fmtBytes(s.size_bytes || 0)}${gen}${s.trainable_here === false ? ' · too big to train here' : ''}`;
}

// The start model chosen first: the preset when listed, else the trainable one with the most
// parameters, else the first.
export function pickStart(starts = [], preset = '') {
  if (!starts.length) return '';
  if (preset && starts.some((s) => s.file === preset)) return preset;
  const able = starts.filter((s) => s.trainable_here !== false);
  if (able.length) return able.reduce((a, b) => (Number(b.params_b) > Number(a.params_b) ? b : a)).file;
  return starts[0].file;
}

// The check line and whether Train may be pressed.
export function checkWords(c) {
  if (c && c.ok) {
    return {
      ok: true,
      text: `It will train on the ${c.device} in about ${plural(Math.max(1, Math.round(Number(c.minutes) || 0)), 'minute')} (${plural(Number(c.steps) || 0, 'step')}) and needs about ${fmtBytes(c.disk_needed_bytes || 0)} of disk; ${fmtBytes(c.free_disk_bytes || 0)} is free.`,
    };
  }
  const smaller = (c && Array.isArray(c.smaller) ? c.smaller : []).map((s) => s.name).filter(Boolean);
  return { ok: false, text: `${(c && c.reason) || 'It cannot train here.'}${smaller.length ? ` Sizes that would work here: ${smaller.join(', ')}. They are on Local models.` : ''}` };
}

export function bookLabel(d) { return `${d.name} · ${plural(Number(d.conversations) || 0, 'lesson')}`; }

export function bookSize(d) { return `${plural(Number(d.conversations) || 0, 'lesson')} · ${Math.max(1, Math.round((Number(d.bytes) || 0) / 1024))} KB`; }

export function roundBadge(job) {
  if (job.error) return 'FAILED';
  if (job.finished) return 'DONE';
  return String(job.stage || 'running').toUpperCase();
}

export function roundFrom(job) {
  const r = job.request || {};
  return `from ${String(r.start_file || '').replace(/\.gguf$/i, '')} with ${r.dataset || ''}`;
}

export function roundEnd(job) {
  if (job.error) return job.error;
  return `${job.msg || 'Finished'} · the new model is in Your models and in the picker.`;
}

// The LoRA ranks the form offers (its field's min and max).
export const RANKS = [1, 256];

// The request Train sends from the typed form. A typed LoRA rank that is not a whole number of
// RANKS fails with the sentence to show: the node takes whole numbers only.
export function trainRequest(form) {
  const num = (v) => { const s = String(v ?? '').trim(); const n = Number(s); return s && Number.isFinite(n) ? n : null; };
  const rank = String(form.rank ?? '').trim();
  if (rank && !(Number.isInteger(Number(rank)) && Number(rank) >= RANKS[0] && Number(rank) <= RANKS[1]))
    throw new Error(`LoRA rank is a whole number from ${RANKS[0]} to ${RANKS[1]}.`);
  return {
    name: String(form.name ?? '').trim(),
    start_file: form.start_file,
    dataset: form.dataset,
    epochs: num(form.epochs),
    lr: num(form.lr),
    rank: num(form.rank),
    quant: QUANTS.some(([q]) => q && q === form.quant) ? form.quant : null,
    keep_adapter: form.make === 'keep',
    adapter_only: form.make === 'adapter',
  };
}
