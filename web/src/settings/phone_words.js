// The rules of Settings › Phone and Settings › VR Office that need no page: the line's voices and
// speech engines, the answering rule as sent, the phone settings as sent, the line's status words,
// the time zones offered, where the carrier sends events, and an agent's office name.
import { addressPlace } from '../signin_rules.js';

export const PHONE_VOICES = [
  ['female', 'Standard, female'],
  ['male', 'Standard, male'],
  ['AWS.Polly.Joanna-Neural', 'Joanna (natural, US English)'],
  ['AWS.Polly.Matthew-Neural', 'Matthew (natural, US English)'],
  ['AWS.Polly.Amy-Neural', 'Amy (natural, British English)'],
];
export const PHONE_STT = [['Telnyx', 'Telnyx'], ['Google', 'Google'], ['Deepgram', 'Deepgram']];
export const RULE_KINDS = [['', 'calls and texts'], ['calls', 'calls'], ['texts', 'texts']];
export const DAY_NAMES = ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun'];
export const TEST_TEXT = 'Test from Corvane.';
export const TEST_PURPOSE = 'Say this is a test call from Corvane, ask if they can hear you clearly, thank them, and say goodbye.';

const FALLBACK_ZONES = ['America/Anchorage', 'America/Los_Angeles', 'America/Denver', 'America/Chicago',
  'America/New_York', 'Europe/London', 'Europe/Berlin', 'Asia/Tokyo', 'Australia/Sydney', 'UTC'];

// A menu's [value, words] pairs with the current value added under its own name when it is not one
// of them.
export function withCurrent(list, current) {
  return !current || list.some(([v]) => v === current) ? list : [...list, [current, current]];
}

// The zones offered for a rule: every zone the browser knows, else a short list; with their words
// (underscores shown as spaces).
export function zoneChoices(intl = globalThis.Intl) {
  let zones = [];
  try { zones = intl && typeof intl.supportedValuesOf === 'function' ? intl.supportedValuesOf('timeZone') : []; } catch { zones = []; }
  if (!zones.length) zones = FALLBACK_ZONES;
  return [['', 'This computer\'s own'], ...zones.map((z) => [z, z.replaceAll('_', ' ')])];
}

// "9:00-17:00" as the two time pickers show it, ["09:00", "17:00"]; anything else as two blanks.
export function hoursParts(hours) {
  const m = /^\s*(\d{1,2}):(\d{2})\s*-\s*(\d{1,2}):(\d{2})\s*$/.exec(hours || '');
  if (!m) return ['', ''];
  return [`${m[1].padStart(2, '0')}:${m[2]}`, `${m[3].padStart(2, '0')}:${m[4]}`];
}

// A comma-separated list, trimmed, empty pieces dropped.
export function commaList(text) {
  return String(text || '').split(',').map((s) => s.trim()).filter(Boolean);
}

// One per line, trimmed, empty lines dropped.
export function lineList(text) {
  return String(text || '').split('\n').map((s) => s.trim()).filter(Boolean);
}

// A share of a group: a whole number of at least 1; 1 when empty, not a number or below 1.
export function ruleWeight(text) {
  const n = Math.floor(Number(String(text ?? '').trim() || NaN));
  return Number.isFinite(n) && n >= 1 ? Math.min(n, 4294967295) : 1;
}

// The rule as sent, from what its row holds: { agent, label, kind, from, to, tz, days, callers,
// ours, group, weight } (texts, days as numbers 1 Monday to 7 Sunday).
export function ruleFromForm(f) {
  return {
    agent: f.agent || '',
    label: (f.label || '').trim(),
    kind: f.kind === 'calls' || f.kind === 'texts' ? f.kind : '',
    hours: f.from && f.to ? `${f.from}-${f.to}` : '',
    tz: f.tz || '',
    days: [...new Set((f.days || []).map(Number).filter((d) => Number.isInteger(d) && d >= 1 && d <= 7))].sort((a, b) => a - b),
    caller_prefixes: commaList(f.callers),
    our_numbers: commaList(f.ours),
    group: (f.group || '').trim(),
    weight: ruleWeight(f.weight),
  };
}

// A new rule: office hours, Monday to Friday, for the first agent.
export function newRule(agents) {
  return { agent: (agents[0] && agents[0].slug) || '', label: '', kind: '', hours: '09:00-17:00', tz: '', days: [1, 2, 3, 4, 5], caller_prefixes: [], our_numbers: [], group: '', weight: 1 };
}

const textOrNull = (v) => { const t = String(v ?? '').trim(); return t ? t : null; };

// The body of POST /api/phone/config from the page's fields: { enabled, provider, key, connection_id,
// messaging_profile_id, numbers (text), agent, rules (as sent), outbound (slugs), voice,
// transcription, auto_reply, instructions, public_key }. The stored key reference is passed on
// unchanged; a typed key goes only in `api_key` (null keeps the stored one).
export function phoneBody(f, saved = {}) {
  return {
    config: {
      enabled: !!f.enabled,
      provider: f.provider || 'telnyx',
      api_secret: saved.api_secret ?? null,
      connection_id: textOrNull(f.connection_id),
      messaging_profile_id: textOrNull(f.messaging_profile_id),
      numbers: lineList(f.numbers),
      agent: textOrNull(f.agent),
      rules: f.rules || [],
      outbound_agents: f.outbound || [],
      voice: f.voice || 'female',
      transcription_engine: f.transcription || 'Telnyx',
      auto_reply_sms: f.auto_reply !== false,
      instructions: textOrNull(f.instructions),
      webhook_public_key: textOrNull(f.public_key),
    },
    api_key: textOrNull(f.key),
  };
}

export function phoneStatus(ready) {
  return ready
    ? { badge: 'READY', text: 'Calls and texts are live.' }
    : { badge: 'NOT SET UP', text: 'The line needs to be switched on, with a carrier key, at least one number and an agent who answers.' };
}

// The note under the web host's address for the carrier's events. The web host is the computer that
// keeps the accounts: at this computer's own address or a home network's, the carrier on the internet
// can never call it, and the direct addresses (`direct`, public IPv6 only) are what works.
export function eventsNote(rendezvous, direct = []) {
  const place = addressPlace(rendezvous);
  if (!place) return 'Works from anywhere; events wait a few seconds at most.';
  const where = place === 'here' ? 'on this computer' : 'on a computer at home';
  const instead = direct.length
    ? 'Give the carrier the direct (IPv6) address below instead.'
    : 'The carrier needs an address it can reach from the internet, such as this computer\'s direct (IPv6) address, which shows here when it has one.';
  return `The carrier cannot reach this address: your accounts are kept ${where}, which the internet cannot call. ${instead}`;
}

// The last 25 lines of the line's log, newest last.
export function recentLines(log) {
  return Array.isArray(log) ? log.slice(-25) : [];
}

// An agent's office name: lower case, only a-z and 0-9 (as the office line keeps it).
export function officeName(text) {
  return String(text || '').toLowerCase().replace(/[^a-z0-9]/g, '');
}

// The name shown for an agent in the office: the saved one, else its first name made an office name.
export function shownOfficeName(agent) {
  return agent.office || officeName(String(agent.name || '').trim().split(/\s+/)[0]);
}

// The state words of an agent's row on the VR Office page.
export function officeState(agent, ticked, officeOn) {
  if (agent.elsewhere) return 'ON ANOTHER COMPUTER';
  if (!ticked) return 'OFF';
  if (!officeOn) return 'OFFICE OFF';
  const state = agent.line && agent.line.state;
  return { online: 'ON THE LINE', answering: 'ANSWERING', unreachable: 'NOT REACHABLE', refused: 'REFUSED' }[state] || 'CONNECTING';
}

// What the office save changes for one agent: the wanted office name (null: off), or undefined when
// it stays as it is.
export function officeChange(agent, ticked, typed) {
  const name = officeName(typed);
  const wanted = ticked && name ? name : null;
  return wanted === (agent.office ?? null) ? undefined : wanted;
}
