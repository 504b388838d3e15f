// The settings sections in rail order, their finder words, the finder, the history of one visit and
// which fields count as unsaved typing. Touches no page element.

export const SETTINGS_TITLES = [
  { id: 'account', group: 'Account', title: 'You' },
  { id: 'computers', group: 'Account', title: 'Your devices' },
  { id: 'backup', group: 'Account', title: 'Backup' },
  { id: 'models', group: 'Models', title: 'Your models' },
  { id: 'local', group: 'Models', title: 'Local models' },
  { id: 'media', group: 'Models', title: 'Picture, video, music' },
  { id: 'training', group: 'Models', title: 'Training' },
  { id: 'mcp', group: 'Capabilities', title: 'Tools' },
  { id: 'skills', group: 'Capabilities', title: 'Skills' },
  { id: 'email', group: 'Capabilities', title: 'Email' },
  { id: 'calendar', group: 'Capabilities', title: 'Calendar' },
  { id: 'triggers', group: 'Capabilities', title: 'Automations' },
  { id: 'voice', group: 'Capabilities', title: 'Voice' },
  { id: 'phone', group: 'Capabilities', title: 'Phone' },
  { id: 'office', group: 'Capabilities', title: 'VR Office' },
  { id: 'team', group: 'Team', title: 'Agents' },
  { id: 'trash', group: 'Team', title: 'Recently deleted' },
  { id: 'folders', group: 'This computer', title: 'Folders' },
  { id: 'node', group: 'This computer', title: 'Display & install' },
  { id: 'storage', group: 'This computer', title: 'Storage' },
  { id: 'advanced', group: 'This computer', title: 'Advanced' },
  { id: 'access', group: 'This computer', title: 'Connection details', sub: true },
  { id: 'engines', group: 'This computer', title: 'Background programs', sub: true },
  { id: 'manual', group: 'Help', title: 'Manual' },
  { id: 'about', group: 'Help', title: 'About', pageTitle: 'Settings' },
];

export const SETTINGS_WORDS = {
  account: 'name email password two-step sign-in delete account usage sharing privacy',
  computers: 'devices computers phone approve sign-ins rename sign out this device',
  backup: 'backup restore folder schedule copy',
  models: 'models keys cloud service anthropic openai groq default model first choice',
  local: 'download model runner memory fits get models remove',
  media: 'pictures images video music engine download cloud',
  training: 'train fine-tune lessons dataset',
  mcp: 'tools abilities desktop control files browser memory connect app web pages local network',
  skills: 'skills instructions',
  email: 'email mailbox gmail imap',
  calendar: 'calendar caldav google calendar',
  triggers: 'automations schedule cron watch folder webhook',
  voice: 'voice speech microphone read aloud hearing speaking',
  phone: 'phone calls texts carrier line',
  office: 'vr office headset',
  team: 'agents authority picture edit agent new agent',
  trash: 'recently deleted restore',
  node: 'display text size night day look install update',
  storage: 'disk space storage',
  folders: 'folders share files',
  advanced: 'advanced connection address access key background programs long chats summarise',
  about: 'about version manual',
  manual: 'manual help',
};

export const COMPUTER_ONLY = ['advanced', 'engines', 'access'];

const byId = new Map(SETTINGS_TITLES.map((s) => [s.id, s]));

// The title over a page: "Settings" for About and for a page not known.
export function pageTitle(id) {
  const s = byId.get(id);
  return s ? (s.pageTitle || s.title) : 'Settings';
}

// The rail's name of a page, or none.
export function railTitle(id) {
  const s = byId.get(id);
  return s ? s.title : null;
}

// The pages the finder offers for `text`: those shown (registered, and not computer-only on a
// phone) whose title or words hold the text, in rail order, at most 8.
export function findPages(text, { shown = () => true, phone = false } = {}) {
  const q = String(text || '').trim().toLowerCase();
  if (!q) return [];
  return SETTINGS_TITLES
    .filter((s) => shown(s.id) && !(phone && COMPUTER_ONLY.includes(s.id)))
    .filter((s) => s.title.toLowerCase().includes(q) || (SETTINGS_WORDS[s.id] || '').includes(q))
    .slice(0, 8);
}

// The history of one visit after an opening. A back or forward step only ends the step; another
// opening cuts what lies after the current position and appends the page (unless it is the page at
// the current position already).
export function historyAfterOpen(hist, page) {
  if (hist.moving) return { ...hist, moving: false };
  if (hist.list[hist.at] === page) return hist;
  const list = [...hist.list.slice(0, hist.at + 1), page];
  return { list, at: list.length - 1, moving: false };
}

// The page a step back (-1) or forward (+1) goes to, with the history marked as moving; none at an end.
export function historyStep(hist, by) {
  const at = hist.at + by;
  if (at < 0 || at >= hist.list.length) return null;
  return { page: hist.list[at], hist: { list: hist.list, at, moving: true } };
}

const TEXT_TYPES = ['text', 'password', 'number', 'email', 'url', 'tel', ''];

// Whether a field's typing counts as unsaved: text areas, and inputs of a text-like type (or none),
// unless disabled, read-only or marked autosave.
export function fieldCounts({ tag, type = '', disabled = false, readOnly = false, autosave = false }) {
  if (disabled || readOnly || autosave) return false;
  if (tag === 'TEXTAREA') return true;
  return tag === 'INPUT' && TEXT_TYPES.includes(String(type).toLowerCase());
}

// How long a page may take to show before the node's log hears of it.
export const SLOW_DRAW_MS = 2500;

// The log line of a settings page that took `ms` to show, or null when it was quick enough.
export function slowDrawLine(id, ms) {
  if (!(ms > SLOW_DRAW_MS)) return null;
  return `Settings › ${railTitle(id) || id} took ${(ms / 1000).toFixed(1)} s to show`;
}
