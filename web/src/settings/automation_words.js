// The words and rules of the Email, Calendar and Automations pages that touch no page element: the
// schedule words and the "How often" choices and their five-field cron texts, the kinds of
// automation and what their texts may hold, the mail providers' servers, the e-mail and calendar
// bodies, and the made web-call token.

export const TRIGGER_KINDS = [
  { kind: 'cron', name: 'Schedule', menu: 'On a schedule' },
  { kind: 'watch', name: 'Watch folder', menu: 'A file lands in a folder' },
  { kind: 'webhook', name: 'Web call', menu: 'A web service calls' },
  { kind: 'mail', name: 'Incoming email', menu: 'An email arrives' },
];

export function kindName(kind) {
  const k = TRIGGER_KINDS.find((x) => x.kind === kind);
  return k ? k.name : String(kind || '');
}

// The words an agent's text may hold per kind, and the kind's example text.
export const TRIGGER_FILLS = {
  cron: { words: [['{{now}}', 'the date and time it runs']], example: 'Write my morning brief: today\'s plan and anything urgent.' },
  watch: {
    words: [['{{file}}', 'the new file\'s full path'], ['{{filename}}', 'its name'], ['{{now}}', 'the date and time it runs']],
    example: 'A new file arrived: {{file}}. Read it and file it where it belongs.',
  },
  webhook: { words: [['{{body}}', 'what was sent'], ['{{now}}', 'the date and time it runs']], example: 'A message came in: {{body}}. Deal with it.' },
  mail: {
    words: [['{{from}}', 'the sender'], ['{{subject}}', 'the subject'], ['{{body}}', 'the email\'s text'], ['{{now}}', 'the date and time it runs']],
    example: 'An email from {{from}} about "{{subject}}" arrived. Summarise it and say if it needs an answer.',
  },
};

// The tip under the agent's text for a kind.
export function fillTip(kind) {
  const f = TRIGGER_FILLS[kind] || TRIGGER_FILLS.cron;
  return `Words in double braces are filled in when it runs: ${f.words.map(([w, m]) => `${w} becomes ${m}`).join('; ')}.`;
}

export const WEEKDAYS = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'];

const NUMBER = /^\d{1,2}$/;
const two = (n) => String(Number(n)).padStart(2, '0');

// The five fields of a cron text whose day of month and month are both "*", else null.
function plainFields(cron) {
  const f = String(cron ?? '').trim().split(/\s+/);
  if (f.length !== 5 || f[2] !== '*' || f[3] !== '*') return null;
  return { minute: f[0], hour: f[1], weekday: f[4] };
}

const validTime = (hour, minute) => NUMBER.test(hour) && NUMBER.test(minute) && Number(hour) < 24 && Number(minute) < 60;

// The schedule in words for the list ("every hour", "weekdays at 07:00", "Sundays at 06:30"), or
// the cron text as it is.
export function cronWords(cron) {
  const text = String(cron ?? '').trim();
  const f = plainFields(text);
  if (!f) return text;
  if (f.hour === '*' && f.minute === '0') return 'every hour';
  if (!validTime(f.hour, f.minute)) return text;
  const t = `${two(f.hour)}:${two(f.minute)}`;
  if (f.weekday === '*') return `every day at ${t}`;
  if (f.weekday === '1-5') return `weekdays at ${t}`;
  if (/^[0-6]$/.test(f.weekday)) return `${WEEKDAYS[Number(f.weekday)]}s at ${t}`;
  return text;
}

// "HH:MM" (the time field's value) as numbers; 07:00 when empty or not a time.
function timeOf(text) {
  const m = String(text ?? '').match(/^(\d{1,2}):(\d{2})$/);
  if (!m || Number(m[1]) > 23 || Number(m[2]) > 59) return { hour: 7, minute: 0 };
  return { hour: Number(m[1]), minute: Number(m[2]) };
}

// The cron text of the window's "How often" choice: {when, time "HH:MM", weekday 0-6, custom}.
export function cronFromForm({ when = 'daily', time = '', weekday = 1, custom = '' } = {}) {
  const { hour, minute } = timeOf(time);
  switch (when) {
    case 'hourly': return '0 * * * *';
    case 'custom': return String(custom ?? '').trim();
    case 'weekdays': return `${minute} ${hour} * * 1-5`;
    case 'weekly': {
      const d = Number(weekday);
      return `${minute} ${hour} * * ${Number.isInteger(d) && d >= 0 && d <= 6 ? d : 1}`;
    }
    default: return `${minute} ${hour} * * *`;
  }
}

// The window's choice for a saved schedule: custom with the text unless it is one of the others.
export function formFromCron(cron) {
  const text = String(cron ?? '').trim();
  const custom = { when: 'custom', time: '07:00', weekday: 1, custom: text };
  const f = plainFields(text);
  if (!f) return custom;
  if (f.hour === '*' && f.minute === '0') return { ...custom, when: 'hourly', custom: '' };
  if (!validTime(f.hour, f.minute)) return custom;
  const time = `${two(f.hour)}:${two(f.minute)}`;
  if (f.weekday === '*') return { when: 'daily', time, weekday: 1, custom: '' };
  if (f.weekday === '1-5') return { when: 'weekdays', time, weekday: 1, custom: '' };
  if (/^[0-6]$/.test(f.weekday)) return { when: 'weekly', time, weekday: Number(f.weekday), custom: '' };
  return custom;
}

// The detail of an automation's row after its agent.
export function triggerDetail(t) {
  switch (t.kind) {
    case 'cron': return cronWords(t.schedule);
    case 'webhook': return `receives at /api/hooks/${t.id}`;
    case 'mail': return t.account || '';
    default: return t.path || '';
  }
}

const ALPHABET = 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789';

// A web-call token: "hook_" and 32 letters and digits, each drawn evenly from a secure source
// (`fill` fills a byte array, crypto.getRandomValues in the page).
export function makeHookToken(fill = (a) => globalThis.crypto.getRandomValues(a)) {
  let out = 'hook_';
  while (out.length < 37) {
    const bytes = fill(new Uint8Array(48));
    // 248 is the largest multiple of 62 below 256: bytes above it would favour the first letters.
    for (const b of bytes) if (b < 248 && out.length < 37) out += ALPHABET[b % 62];
  }
  return out;
}

// The mail providers whose published servers the window fills in, by the address's domain.
export const MAIL_PROVIDERS = [
  { domains: ['gmail.com', 'googlemail.com'], imap_host: 'imap.gmail.com', imap_port: 993, smtp_host: 'smtp.gmail.com', smtp_port: 465 },
  { domains: ['outlook.com', 'hotmail.com', 'live.com'], imap_host: 'outlook.office365.com', imap_port: 993, smtp_host: 'smtp-mail.outlook.com', smtp_port: 587 },
  { domains: ['yahoo.com'], imap_host: 'imap.mail.yahoo.com', imap_port: 993, smtp_host: 'smtp.mail.yahoo.com', smtp_port: 465 },
  { domains: ['icloud.com', 'me.com'], imap_host: 'imap.mail.me.com', imap_port: 993, smtp_host: 'smtp.mail.me.com', smtp_port: 587 },
];

export function mailProviderOf(address) {
  const domain = String(address ?? '').trim().toLowerCase().split('@')[1] || '';
  return MAIL_PROVIDERS.find((p) => p.domains.includes(domain)) || null;
}

const portOr = (text, fallback) => {
  const n = Number(String(text ?? '').trim());
  return String(text ?? '').trim() && Number.isInteger(n) && n > 0 && n < 65536 ? n : fallback;
};

// The body the e-mail window saves and tests, from the form's values (texts as typed).
export function emailBody({ id, label = '', display_name = '', address = '', password = '', user = '',
  imap_host = '', imap_port = '', smtp_host = '', smtp_port = '', enabled = true }) {
  const addr = String(address).trim();
  return {
    id,
    account: {
      address: addr,
      imap_host: String(imap_host).trim(),
      imap_port: portOr(imap_port, 993),
      smtp_host: String(smtp_host).trim(),
      smtp_port: portOr(smtp_port, 465),
      user: String(user).trim() || addr,
      password: '',
      auth: 'password',
      enabled: !!enabled,
      display_name: String(display_name).trim(),
      label: String(label).trim() || null,
    },
    password: password ? String(password) : null,
  };
}

// The calendar body of "Connect a calendar".
export function calendarBody({ label = '', kind = 'caldav', url = '', user = '', calendar = '', password = '' }) {
  const google = kind === 'google';
  return {
    account: {
      label: String(label).trim(),
      kind: google ? 'google' : 'caldav',
      url: google ? '' : String(url).trim(),
      user: google ? '' : String(user).trim(),
      calendar: String(calendar).trim(),
      enabled: true,
    },
    password: !google && password ? String(password) : null,
  };
}

// The badge of a calendar's card.
export function calendarBadge(c) {
  if (c.kind === 'google') return c.signed_in ? 'GOOGLE · SIGNED IN' : 'GOOGLE · NOT SIGNED IN';
  return c.signed_in ? 'CALDAV' : 'NO PASSWORD';
}

// "Connected. 3 entries in the next seven days."
export function calendarTested(count) {
  const n = Number(count) || 0;
  return `Connected. ${n} ${n === 1 ? 'entry' : 'entries'} in the next seven days.`;
}

// One line of a mailbox test: "<date's first 10 characters> · <from> · <subject>".
export function recentLine(m) {
  return `${String(m.date || '').slice(0, 10)} · ${m.from || ''} · ${m.subject || ''}`;
}
