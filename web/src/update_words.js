// What the update lines say, from the update check's answer and this node's record. No DOM here.

export const PLAY_PAGE = 'https://play.google.com/store/apps/details?id=com.corvane.app';

// An address the page may link to: http or https only; anything else gives `fallback`.
export function safeHref(address, fallback) {
  try {
    const u = new URL(String(address || ''));
    return u.protocol === 'http:' || u.protocol === 'https:' ? u.href : fallback;
  } catch { return fallback; }
}

// The rail's line, its note, About's line and the link, or `show` false when nothing is to be said
// at the foot of the rail (About then says the version is the latest, or, when the last check
// `failed`, that it could not check).
export function updateLines(known, node = {}, downloads = '', failed = false) {
  const version = node.version || '';
  const latest = known && known.latest;
  if (node.os === 'ios') return { show: false, about: '', href: '' };
  if (!latest || latest === version) {
    if (failed) return { show: false, about: 'Could not check for a newer version just now.', href: '' };
    return { show: false, about: version ? `You have the latest version (${version}).` : '', href: '' };
  }
  if (node.store === 'play') {
    return { show: true, rail: `Version ${latest} is ready · Update in Google Play`, note: '', about: `Version ${latest} is ready — Update in Google Play`, href: PLAY_PAGE };
  }
  const href = safeHref(known.file, '') || safeHref(known.url, '') || downloads;
  return {
    show: true,
    rail: `Version ${latest} is ready · Download the update`,
    note: 'Open the file when it arrives to install it. Your models, agents, chats and settings stay as they are.',
    about: `Version ${latest} is ready — Download the update`,
    href,
  };
}

// The new-screens line, once a later read of the pack state differs from the first.
export function screensLine(notes) {
  const n = String(notes || '').trim();
  return `Newer screens are ready${n ? ` (${n})` : ''} · Reload`;
}

// The notice of a page older than the app that serves it.
export const APP_UPDATED = 'The app on this computer was updated. Reload the page to use the new version.';

// What a version read from a node tells the page. `started` is the version of the node serving the
// page when the page began ('' until known), `answered` the one read now, `via` whether it was read
// through the via route (another computer's own version), `hosted` whether this is a hosted copy,
// which no node serves, and `told` whether the person was told already. Gives the started version
// from now on and whether to tell the person that the app was updated: only the serving node's own
// answers count, and the person is told once.
export function versionNews({ started = '', answered = '', via = false, hosted = false, told = false } = {}) {
  if (hosted || via || !answered) return { started, tell: false };
  if (!started) return { started: answered, tell: false };
  return { started, tell: !told && answered !== started };
}

const THREE_HOURS = 3 * 3600 * 1000;

// Whether the check asks the node now: forced, or the last check 3 hours ago or more.
export function checkDue(lastMs, now = Date.now(), force = false) {
  return force || !Number(lastMs) || now - Number(lastMs) >= THREE_HOURS;
}
