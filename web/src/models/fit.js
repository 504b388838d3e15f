// The words of the Local models page that follow from the node's facts alone: fit labels, packing
// codes and their quality, sizes, the room a model gets, the line about this computer. Touches no
// page element.

export const FIT = {
  gpu: { badge: 'FITS', cls: 'ok', sentence: 'Runs entirely on your graphics card: the quickest way.' },
  moe: { badge: 'FITS: CARD + MEMORY', cls: 'ok', sentence: 'A mixture model: only a small part of it works on each word. That part runs on the graphics card and the rest waits in memory, so it stays quick.' },
  split: { badge: 'FITS: SLOWER', cls: 'neutral', sentence: 'Bigger than the graphics card. The rest runs from memory, which works but makes replies come slower.' },
  ram: { badge: 'FITS: SLOW HERE', cls: 'neutral', sentence: 'No separate graphics card to use here, so it runs on the processor and memory (shared graphics counts as memory). Fine for small models; slow for big ones.' },
  tight: { badge: 'TOO BIG', cls: 'cloud', sentence: 'Needs more graphics and system memory than this computer has.' },
};

// The fit id as shown: one the table does not know shows as too big.
export function fitOf(id) {
  return Object.hasOwn(FIT, id) ? id : 'tight';
}

const QUAL = [
  [['IQ1', 'Q1', 'IQ2', 'Q2'], 'lowest quality'],
  [['IQ3', 'Q3'], 'lower quality'],
  [['IQ4', 'Q4'], 'good balance of size and quality'],
  [['Q5'], 'higher quality'],
  [['Q6', 'Q8'], 'near full quality'],
  [['F16', 'BF16', 'F32'], 'full quality, very large'],
];

// The packing code of a model file name ("Q4_K_M", "IQ3_XS", "F16"), upper case, or ''. A code
// stands between "-", "_" or "." on both sides (or ends the name); "UD-" before it is dropped.
export function quantOf(file) {
  const name = String(file || '').replace(/\.gguf$/i, '').toUpperCase();
  const re = /(?:^|[-_.])(?:UD-)?((?:IQ|Q)\d[A-Z0-9_]*|BF16|F16|F32)(?=$|[-.])/g;
  for (const m of name.matchAll(re)) {
    // A code runs to the end or to the next "-" or "."; a trailing "_" belongs to the next part.
    const code = m[1].replace(/_+$/, '');
    if (code) return code;
  }
  return '';
}

export function qualityWords(code) {
  const c = String(code || '').toUpperCase();
  for (const [starts, words] of QUAL) if (starts.some((s) => c.startsWith(s))) return words;
  return '';
}

// Sizes in GB with one decimal, "0.45 GB" under one.
export function sizeWords(bytes) {
  const n = Number(bytes) / 1e9;
  return `${n < 1 ? n.toFixed(2) : n.toFixed(1)} GB`;
}

const gbOfMb = (mb) => Number(mb || 0) / 1024;
const oneDecimal = (n) => `${n.toFixed(1)} GB`;

// "24 GB memory · no graphics card found, ... · 54.7 GB free on disk".
export function computerLine(hardware = {}, freeDisk = 0) {
  const gpu = hardware.gpu;
  let line = `${Math.round(gbOfMb(hardware.ram_mb))} GB memory`;
  if (gpu && gpu.integrated) line += ` · ${gpu.name}, graphics built into the processor that shares that memory, so models run on the processor`;
  else if (gpu) line += ` · ${gpu.name} with ${Math.round(gbOfMb(gpu.vram_mb))} GB`;
  else line += ' · no graphics card found, so models run on the processor';
  return `${line} · ${sizeWords(freeDisk)} free on disk`;
}

// What this computer can give a model, in GB: 85 % of a separate card of at least 3 GB, plus 70 %
// of the memory.
export function roomGb(hardware = {}) {
  const gpu = hardware.gpu;
  const card = gpu && !gpu.integrated && Number(gpu.vram_mb) >= 3072 ? gbOfMb(gpu.vram_mb) * 0.85 : 0;
  return card + gbOfMb(hardware.ram_mb) * 0.7;
}

// The sentence a too-big catalogue model shows in place of Get.
export function tooBigWords(entry, hardware = {}) {
  return `It needs about ${oneDecimal((Number(entry.size_bytes) * 1.15) / 1e9)} of memory. This computer can give a model about ${oneDecimal(roomGb(hardware))}, because the rest of its ${oneDecimal(gbOfMb(hardware.ram_mb))} stays free for everything else.`;
}

// The "Recommended" line from the catalogue's best entry (or none).
export function recommendedWords(best) {
  if (!best) return 'No model in the list runs well on this computer; the smallest ones may still work slowly.';
  const why = best.fit === 'gpu' ? 'it runs whole on the graphics card, so replies come quickly'
    : best.fit === 'moe' ? 'a mixture model: it stays quick with the card and memory together'
      : 'it runs on the processor, so replies come slowly but it is the best fit here';
  return `Our pick for this computer: ${best.name} (${sizeWords(best.size_bytes)}); ${why}.${best.installed ? ' It is installed.' : ''}`;
}

// "Smallest", "Size 2", …, "Largest" for files sorted by size; the row marked "RECOMMENDED" is the
// first Q4_K_M that fits, else Q4_K_S, else Q5_K_M, else the first that fits; -1 when none fits.
export function recommendedRow(files) {
  const fits = (f) => fitOf(f.fit) !== 'tight';
  for (const code of ['Q4_K_M', 'Q4_K_S', 'Q5_K_M']) {
    const i = files.findIndex((f) => fits(f) && quantOf(f.file) === code);
    if (i >= 0) return i;
  }
  return files.findIndex(fits);
}

// The capability icons of a model card, in this order: [member, word, tooltip].
export const CAP_ICONS = [
  ['vision', 'Pictures', 'Sees pictures and screenshots'],
  ['tools', 'Tools', 'Uses tools: files, the web, your apps'],
  ['thinking', 'Reasons first', 'Thinks step by step before it answers'],
  ['code', 'Code', 'Made for writing and fixing code'],
  ['long', 'Long chats', 'Keeps long documents and long chats in mind'],
  ['moe', 'Quick for its size', 'A mixture model: only a small part works on each word, so it runs quicker than its size suggests'],
];

// The note of a model card's details: maker, abilities, size, memory of a conversation and fit.
export function cardNote(card, fit) {
  const out = [];
  if (card.maker) out.push(`Made by ${card.maker}${card.packager ? `, packaged by ${card.packager}` : ''}.`);
  const good = [['tools', 'using tools'], ['thinking', 'thinking step by step'], ['code', 'code'], ['vision', 'pictures'], ['long', 'long documents']]
    .filter(([k]) => card[k]).map(([, w]) => w);
  out.push(`Good at: ${['conversation', ...good].join(', ')}.`);
  if (Number(card.params) > 0) {
    const b = Number(card.params) / 1e9;
    out.push(`${b < 10 ? b.toFixed(1) : b.toFixed(0)} billion parameters${card.moe ? ', with only a small part at work on each word' : ''}.`);
  }
  if (Number(card.context) > 0) out.push(`Holds about ${Math.round((Number(card.context) * 0.75) / 1000)} thousand words of conversation at once.`);
  out.push(`On this computer: ${FIT[fitOf(fit)].sentence}`);
  return out.join(' ');
}
