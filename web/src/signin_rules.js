// The rules of signing in that need no page: the checks before a sign-in is sent, which account
// events and releases are news, the approval number, the words of a new sign-in's time, and which
// address of a computer the chooser offers. No DOM here.

// The version of the Terms a new account accepts; the node's core sends the same.
export const TERMS_VERSION = '2026-11-15-2';

// The first thing wrong with a sign-in before it is sent, or ''.
export function signInProblem({ email = '', password = '', creating = false, terms = false } = {}) {
  if (!String(email).trim()) return 'Type your email address first.';
  if (!password) return 'Type your password first.';
  if (creating && password.length < 8) return 'The password needs at least 8 characters.';
  if (creating && !terms) return 'Please read and accept the Terms to create an account.';
  return '';
}

// The approval number as the screens show it: two digits.
export function twoDigits(n) {
  const v = Number(n);
  return Number.isFinite(v) ? String(Math.trunc(v) % 100).padStart(2, '0') : '--';
}

// What is wrong with the number typed in "New sign-in" before it is sent, or '': it is the one or two
// digits the other screen shows.
export function approvalNumberProblem(typed) {
  const t = String(typed ?? '').trim();
  if (!t) return 'Type the number that screen shows first.';
  if (!/^\d{1,2}$/.test(t)) return 'The number is the two digits that screen shows.';
  return '';
}

// Whether a sign-up refusal asks for the e-mailed code again.
export const aboutTheCode = (message) => /code/i.test(String(message ?? ''));

const TWO_DAYS_MS = 2 * 86400 * 1000;

// Whether a new-device event is news here: fresh (no time given, or made after this device signed in
// and less than two days ago) and not approved by this very device.
export function newDeviceIsNews(event, { signedInAt = 0, now = Date.now(), myNodeId = '' } = {}) {
  if (!event || event.kind !== 'new_device') return false;
  const data = event.data || {};
  if (myNodeId && data.approved_by === myNodeId) return false;
  if (event.created === undefined || event.created === null || event.created === '') return true;
  const made = Number(event.created) * 1000;
  return made > Number(signedInAt || 0) && now - made < TWO_DAYS_MS;
}

// Whether a released version is to be announced: not this node's own and not the last announced.
export function releaseIsNews(release, version, seen) {
  return !!release && release !== version && release !== seen;
}

// When a new device signed in, in words: "just now" within 120 s or when unknown, else how long
// ago and, in brackets, the local date and time.
export function signedInWhen(createdSeconds, now = Date.now(), locale) {
  if (!createdSeconds) return 'just now';
  const ms = Number(createdSeconds) * 1000;
  const secs = (now - ms) / 1000;
  if (secs < 120) return 'just now';
  const minutes = Math.round(secs / 60);
  const count = (n, w) => `${n} ${w}${n === 1 ? '' : 's'}`;
  const howLong = minutes < 60 ? count(minutes, 'minute') : minutes < 1440 ? count(Math.round(minutes / 60), 'hour') : count(Math.round(minutes / 1440), 'day');
  const when = new Date(ms).toLocaleString(locale, { dateStyle: 'medium', timeStyle: 'short' });
  return `${howLong} ago (${when})`;
}

// A private network address (10.x, 192.168.x, 172.16-31.x), brackets and port ignored.
export function isPrivateAddress(address) {
  const host = String(address || '').replace(/^\w+:\/\//, '').replace(/^\[/, '').replace(/\](:\d+)?$/, '').replace(/:\d+$/, '');
  const m = host.match(/^(\d+)\.(\d+)\.\d+\.\d+$/);
  if (!m) return false;
  const [a, b] = [Number(m[1]), Number(m[2])];
  return a === 10 || (a === 192 && b === 168) || (a === 172 && b >= 16 && b <= 31);
}

// Where an address leads by its host as written (names are not looked up): 'here' for this
// computer itself (127.x.x.x, ::1, localhost), 'home' for a private network's (isPrivateAddress,
// 169.254.x.x, fc00::/7, fe80::/10), '' for any other. The internet can call neither of the first two.
export function addressPlace(address) {
  let host = serviceHost(address).toLowerCase();
  const bracketed = host.match(/^\[([^\]]*)\]/);
  if (bracketed) host = bracketed[1];
  else if ((host.match(/:/g) || []).length < 2) host = host.replace(/:\d*$/, '');
  if (host === 'localhost' || host === '::1' || /^127\.\d+\.\d+\.\d+$/.test(host)) return 'here';
  if (isPrivateAddress(host) || /^169\.254\.\d+\.\d+$/.test(host) || /^f[cd][0-9a-f]{2}:/.test(host) || /^fe[89ab][0-9a-f]:/.test(host)) return 'home';
  return '';
}

// The words of the question for an access key, by the host the page was opened at. This computer's
// own browser (a loopback host) is asked only because "Require a key" is on; any other device is asked
// by the app on its computer whatever that setting says.
export function keyQuestion(pageHost) {
  if (addressPlace(pageHost) === 'here') {
    return {
      title: 'This computer asks for a key',
      text: '"Require a key" is on, so the app asks every browser for an access key, this computer\'s own included. Paste one of its keys. The app\'s own window needs none; a new key is made there in Settings › Advanced › Connection details.',
    };
  }
  return {
    title: 'The app asks for a key',
    text: 'The app runs on another computer, and it asks every other device for an access key. Paste one of its keys; a new key is made on that computer in Settings › Advanced › Connection details.',
  };
}

// The address "Open on this network" uses: the first private one, else the first.
export function networkAddress(addresses = []) {
  const list = (addresses || []).filter(Boolean);
  return list.find(isPrivateAddress) || list[0] || '';
}

// The page of a computer on this network, with its key in the fragment: a fragment never reaches a
// server or its logs, and the page there takes it and removes it at once.
export function networkLink(address, key) {
  const base = /^[a-z][a-z0-9+.-]*:\/\//i.test(address) ? address : `http://${address}`;
  return `${base.replace(/\/+$/, '')}/#key=${encodeURIComponent(key)}`;
}

// The host part of an account service's address ("http://192.168.1.20:7788/account/" gives
// "192.168.1.20:7788"), as the sign-in window names it.
export function serviceHost(url) {
  const m = String(url || '').match(/^[a-z][a-z0-9+.-]*:\/\/([^/?#]+)/i);
  return m ? m[1] : String(url || '');
}

// One code shown to the host: "Sign-up code for ann@example.com: 123456."
export function hostCodeText(c) {
  const purpose = String((c && c.purpose) || 'sign-in');
  return `${purpose.charAt(0).toUpperCase()}${purpose.slice(1)} code for ${c && c.email}: ${c && c.code}.`;
}

// A hosted copy's browser id: "web-" and 16 hex digits from 8 random bytes.
export function webId(bytes) {
  return `web-${[...bytes].slice(0, 8).map((b) => b.toString(16).padStart(2, '0')).join('')}`;
}

// The question after signing in on a computer with a backup to restore.
export function backupOffer(backup, locale) {
  const when = new Date(Number(backup.updated) * 1000).toLocaleString(locale, { dateStyle: 'medium', timeStyle: 'short' });
  const mb = Math.round(Number(backup.size || 0) / 1e6);
  return `This account has a backup from ${when} (${mb} MB). Restore it onto this computer? Models and engines are downloaded again as needed.`;
}
