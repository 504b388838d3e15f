// The words of the You, Your devices and Backup pages. No DOM here.
import { ago } from '../text.js';
import { waitingLargeWords } from './sync_words.js';

export const KIND_WORDS = { computer: 'Computer', phone: 'Phone', browser: 'Browser' };
export const STATE_WORDS = {
  needs_password: 'Needs your password once, on that device',
  waiting: 'Waiting for approval',
  signed_out: 'Signed out',
  old: 'Old sign-in (not seen since an update or reinstall)',
};

export const BACKUP_INTERVALS = [
  [5, 'Every 5 minutes'], [15, 'Every 15 minutes'], [60, 'Every hour'], [1440, 'Every day'], [4320, 'Every 3 days'], [10080, 'Every week'],
];

const words = (n) => Math.round(Number(n) * 0.75).toLocaleString();

// The included models' use of today: one line per model, else the messages, else no limit.
export function usageLines(today) {
  if (!today) return [];
  const models = Array.isArray(today.models) ? today.models : [];
  if (models.length) return models.map((m) => `${m.label}: about ${words(m.tokens)} of ${words(m.limit)} words used today`);
  const limit = Number(today.limit) || 0;
  if (limit > 0) return [`${(Number(today.requests) || 0).toLocaleString()} of ${limit.toLocaleString()} ${limit === 1 ? 'message' : 'messages'} used today`];
  return ['no daily limit'];
}

// This device first, then the rest in their order with the old ones last.
export function sortDevices(devices = []) {
  const mine = devices.filter((d) => d.this);
  const rest = devices.filter((d) => !d.this);
  return [...mine, ...rest.filter((d) => d.state !== 'old'), ...rest.filter((d) => d.state === 'old')];
}

// The line under a device's name; `peer` is sync's record of it ({last_ok, route}) or none.
export function deviceLine(d, peer = null, now = Date.now()) {
  const kind = KIND_WORDS[d.kind] || 'Device';
  let state;
  if (d.state === 'connected' || !d.state) {
    state = d.this ? 'This device' : d.online ? 'On now' : `Signed in · not answering now; it last checked in ${ago(d.last_seen, now)}`;
  } else {
    state = `${STATE_WORDS[d.state] || d.state} · it last checked in ${ago(d.last_seen, now)}`;
  }
  let line = `${kind} · ${state}`;
  if (d.version) line += ` · v${d.version}`;
  if (!d.this && peer && peer.last_ok) {
    const when = Date.parse(peer.last_ok);
    line += ` · its changes last arrived here ${ago(Number.isFinite(when) ? when / 1000 : 0, now)}${String(peer.route || '').startsWith('mailbox') ? ', through the web host' : ', directly'}`;
  }
  const waiting = d.this ? '' : waitingLargeWords(peer);
  if (waiting) line += ` · ${waiting}`;
  return line;
}

// An invitation code's state.
export function inviteState(code, now = Date.now()) {
  if (code.used) return 'used';
  if (code.disabled) return 'switched off';
  if (Number(code.expires) && Number(code.expires) * 1000 < now) return 'expired';
  return 'not used yet';
}

// "You can invite 3 more people. ..."
export function invitesLine(remaining) {
  const n = Number(remaining) || 0;
  return `You can invite ${n.toLocaleString()} more ${n === 1 ? 'person' : 'people'}. Each code works once, for 30 days.`;
}

// A secret for typing by hand: groups of four characters.
export const groupsOfFour = (text) => String(text || '').replace(/\s+/g, '').replace(/(.{4})(?=.)/g, '$1 ');

// Megabytes with a number of decimals (10^6 bytes), and mebibytes without (the service's limit).
export const mb = (bytes, decimals = 1) => (Number(bytes || 0) / 1e6).toFixed(decimals);
export const mib = (bytes) => Math.round(Number(bytes || 0) / 1048576).toString();

// The backup settings to save, or the reason they cannot be.
export function backupToSave({ enabled, folder, every_minutes: every, keep, everything, parts = [] }) {
  if (enabled && !folder) return { error: 'Choose a folder first.' };
  if (!everything && !parts.length) return { error: 'Tick at least one part, or Everything.' };
  const k = Math.min(100, Math.max(1, Math.round(Number(keep)) || 5));
  return { settings: { enabled: !!enabled, folder: folder || '', every_minutes: Number(every) || 1440, keep: String(keep).trim() === '' ? 5 : k, include: everything ? [] : parts } };
}

// What the page says once the password is changed, given the local backup settings (null when they
// could not be read): the backups made so far open only with the old password, and with the local
// backups on the node makes a first one under the new password at once.
export function passwordChangedText(localBackup) {
  const text = 'Your password is changed. Backups made before now open only with your old password.';
  const on = !!localBackup?.enabled && String(localBackup.folder || '').trim() !== '';
  return on ? `${text} A new backup with the new password is being made now.` : text;
}
