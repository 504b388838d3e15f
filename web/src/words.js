// The words the chat screen uses for tool steps, approvals and the context meter. No DOM.
import { plural } from './text.js';

export const TOOL_NAMES = {
  files__read_file: 'Read a file', files__write_file: 'Wrote a file', files__append_file: 'Added to a file',
  files__list_dir: 'Looked in a folder', files__search: 'Searched files', files__move_file: 'Moved a file',
  files__delete_file: 'Moved a file to the Trash', files__edit_document: 'Edited a document',
  skills__load: 'Opened a skill', web__fetch: 'Read a web page', web__search: 'Searched the web',
  shell__run: 'Ran a command', office__hand: 'Handed over a document',
  office__play: 'Played an animation in the office', office__show_desktop: 'Showed the desktop in the office',
  office__show_file: 'Showed a file in the office', office__stop: 'Stopped in the office',
};

// A tool step's name for people.
export function toolName(name) {
  const n = String(name ?? '');
  if (n.startsWith('builtin__')) {
    const rest = n.slice(9);
    if (TOOL_NAMES[rest]) return TOOL_NAMES[rest];
    if (rest.startsWith('desktop__')) return `Used the screen: ${rest.slice(9).replace(/_/g, ' ')}`;
    const cut = rest.indexOf('__');
    return cut < 0 ? rest.replace(/_/g, ' ') : `${rest.slice(0, cut)} › ${rest.slice(cut + 2)}`;
  }
  const cut = n.indexOf('__');
  return cut < 0 ? n : `${n.slice(0, cut)} › ${n.slice(cut + 2)}`;
}

// A coordinate read as the node reads it: a number, or text that is only a decimal number; 0 when
// missing; NaN for anything else, which the node refuses.
function coordinate(v) {
  if (v === undefined) return 0;
  const n = typeof v === 'number' ? v : typeof v === 'string' && /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(v) ? Number(v) : NaN;
  return Number.isFinite(n) ? n : NaN;
}

// Where, from the input's two coordinates: "x, y" rounded, or which could not be read.
function at(i, kx = 'x', ky = 'y') {
  const unread = [kx, ky].filter((k) => Number.isNaN(coordinate(i[k])));
  if (unread.length) return `a place that cannot be read (${unread.map((k) => `${k} is ${seen(JSON.stringify(i[k]))}`).join(', ')})`;
  return `${Math.round(coordinate(i[kx]))}, ${Math.round(coordinate(i[ky]))}`;
}

// What a desktop action asks to do, in words.
export function approvalWords(name, input = {}) {
  const tool = String(name ?? '').replace(/^builtin__desktop__/, '');
  const i = input || {};
  switch (tool) {
    case 'click': {
      const click = i.button === 'right' || i.button === 'middle' ? `${i.button}-click` : 'click';
      const verb = i.double === true ? (click === 'click' ? 'double-click' : `double ${click}`) : click;
      return `${verb} at ${at(i)}`;
    }
    // Whole, each newline shown as the Enter press it is typed as.
    case 'type_text': return `type: “${String(i.text ?? '').split('\n').map(seen).join('⏎\n')}”`;
    case 'key': return `press ${seen(i.keys ?? '')}`;
    case 'scroll': return `scroll ${['up', 'left', 'right'].includes(i.direction) ? i.direction : 'down'} at ${at(i)}`;
    case 'drag': return `drag from ${at(i, 'from_x', 'from_y')} to ${at(i, 'to_x', 'to_y')}`;
    case 'move_mouse': return `move the pointer to ${at(i)}`;
    case 'focus_window': return `bring “${seen(i.title ?? '')}” to the front`;
    default: return toolUse(name, input);
  }
}

// The desktop actions whose sentence says all they will do.
const SAID = new Set(['click', 'type_text', 'key', 'scroll', 'drag', 'move_mouse', 'focus_window']);

// What an approval card shows under its sentence: the call's whole input, unless the sentence
// already says all of it.
export function approvalInput(name, input) {
  const tool = String(name ?? '');
  return tool.startsWith('builtin__desktop__') && SAID.has(tool.slice(18)) ? '' : inputText(input);
}

// Characters that change how text reads without showing themselves: the C1 controls, zero-width
// marks, direction controls, line and paragraph separators and the byte-order mark.
const UNSEEN = /[\u007f-\u009f\u200b-\u200f\u2028\u2029\u202a-\u202e\u2066-\u2069\ufeff]/g;
const ESCAPES = { '\n': '\\n', '\t': '\\t', '\r': '\\r' };
const escaped = (c) => ESCAPES[c] ?? `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`;
// Text with its control characters and unseen ones written as escapes.
const seen = (t) => String(t).replace(/[\u0000-\u001f]/g, escaped).replace(UNSEEN, escaped);

// A tool call's whole input for people, as indented JSON (which writes control characters as
// escapes) with the unseen characters escaped too; "" for no input.
export function inputText(input) {
  if (input === undefined || input === null) return '';
  if (typeof input === 'object' && !Array.isArray(input) && !Object.keys(input).length) return '';
  return JSON.stringify(input, null, 2).replace(UNSEEN, escaped);
}

// The standing notice of a phone chat whose tool waits for the owner: someone on the line for a
// call, someone who texted for a text conversation.
export function callerWaitingWords({ call = false, agent = '', title = '' } = {}) {
  const who = agent || 'The agent';
  const where = title ? ` in “${title}”` : '';
  return `${call ? 'A caller is waiting on the line.' : 'Someone who texted is waiting.'} ${who} needs your answer${where}.`;
}

// A tool result shown on its card: at most 4,000 characters; an empty one reads "(empty)".
export function resultText(output) {
  const t = typeof output === 'string' ? output : JSON.stringify(output ?? '', null, 2);
  if (!t) return '(empty)';
  return t.length > 4000 ? `${t.slice(0, 4000)}\n…` : t;
}

// "about <n> words" from output tokens (n = round(tokens · 0.75), at least 1).
export function replyWords(tokens) {
  return Math.max(1, Math.round(Number(tokens) * 0.75)).toLocaleString();
}

// The context meter: its percentage, class and hover text from the context answer.
export function contextMeter(ctx) {
  if (!ctx || !ctx.limit) return null;
  const pct = Math.min(100, Math.round((100 * ctx.used) / ctx.limit));
  const words = (n) => (Math.round((n * 0.75) / 100) * 100).toLocaleString();
  const folded = ctx.summary
    ? ` The oldest part is already summarised (${plural(ctx.summary.folded, 'message')} folded).`
    : '';
  let tip;
  if (pct >= 100) {
    tip = `This chat holds more than the model can read at once (about ${words(ctx.used)} of ${words(ctx.limit)} words).`
      + (ctx.compact_at ? ' The oldest part is summarised at the next message.' : ' The oldest messages no longer count.');
  } else if (pct >= 80) {
    tip = `This chat is nearly full: about ${words(ctx.used)} of the ${words(ctx.limit)} words the model can read at once.`
      + (ctx.compact_at ? ` At ${ctx.compact_at}% the oldest part is summarised and the chat carries on.` : ' Start a new chat soon, or the oldest messages stop counting.');
  } else {
    tip = `The model reads about ${words(ctx.used)} of the ${words(ctx.limit)} words it can hold at once.`;
  }
  return {
    pct,
    cls: pct >= 100 ? 'full' : pct >= 80 ? 'warn' : '',
    width: Math.max(2, pct),
    text: `${pct}% full`,
    tip: `${tip}${folded} Click for more.`,
  };
}

// The words of a question card's answers, sent as the person's next message.
export function answersText(questions, answers) {
  if (questions.length === 1) return answers[0];
  return questions.map((q, i) => `${q.question ?? q.text ?? ''}\n→ ${answers[i]}`).join('\n\n');
}

// The built-in tool groups in words: the editor's label (with the phone's own where it differs) and
// the sentence of its tooltip. The agent cards and the Tools page use the same labels.
export const ABILITY_SAYS = {
  files: { label: 'Files (read, write, search, move)', says: 'Read, write, search and move files in the folders you share; delete goes to the Trash.' },
  shell: { label: 'Run commands on this computer', phone: 'Run commands on the computer the chat runs on', says: 'Run commands and programs in a terminal, the way you would.' },
  ssh: { label: 'SSH to other machines', says: 'Sign in to another machine over SSH with a key or password you give the agent, and run commands there. It is for machines that do not run this app; the account\'s own computers are reached without it.' },
  desktop: { label: 'Full desktop control (screen, mouse and keyboard)', phone: 'Full desktop control of the computer the chat runs on', says: 'See the screen and use the mouse and keyboard, asking first unless you say otherwise.' },
  memory: { label: 'Memory (remember facts across chats)', says: 'Keep facts it learns and use them in later chats.' },
  time: { label: 'Clock and calendar', says: 'Know the date and time, and read and add calendar entries.' },
  email: { label: 'Email (read and send)', says: 'List, read and send email from the accounts under Settings › Email.' },
  browser: { label: 'Web browsing', says: 'Open web pages, read them and click through sites.' },
  phone: { label: 'Calls and texts', says: 'Make and take phone calls and send texts on the phone line.' },
  media: { label: 'Make images, video and music', says: 'Make pictures, video clips and music with the models you chose.' },
};

// The label of each group, on a phone (the phone itself) or a computer.
export function abilityNames(phone = false) {
  return Object.fromEntries(Object.entries(ABILITY_SAYS).map(([g, a]) => [g, (phone && a.phone) || a.label]));
}

export const GROUP_LABELS = abilityNames(false);

// The short names of an agent's built-in groups ("builtin:<group>" grants), without their
// bracketed part; `all` when the agent may use everything ("*").
export function groupNames(tools = []) {
  const names = tools.filter((t) => t.startsWith('builtin:'))
    .map((t) => t.slice(8))
    .map((g) => (GROUP_LABELS[g] || g).replace(/\s*\(.*\)\s*$/, ''));
  return { all: tools.includes('*'), names };
}

// A tool call in words: "use <tool>" (without "builtin__", spaces for the underscores) and what it
// acts on, cut to 120 characters and "…" (the card shows the whole input beneath).
function toolUse(name, input) {
  const tool = String(name ?? '').replace(/^builtin__/, '').replace(/__/g, ' ').replace(/_/g, ' ').trim();
  const i = input && typeof input === 'object' ? input : {};
  const key = ['path', 'to', 'url', 'query', 'number', 'agent'].find((k) => i[k] !== undefined && i[k] !== null && i[k] !== '');
  const what = key ? seen(i[key]) : '';
  return `use ${tool}${what ? ` (${what.length > 120 ? `${what.slice(0, 120)}…` : what})` : ''}`;
}

// What an agent in a shared chat wants to do, in words, then a stop.
export function toolPlain(name, input = {}) {
  return `${toolUse(name, input)}.`;
}
