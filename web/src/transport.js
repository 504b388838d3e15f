// How the page reaches a node: local (the page's own origin), direct (a hosted copy given a node's
// address), tunnel (a hosted copy relayed through the account service) and the via route to
// another computer of the account. Every call of the page goes through `api` or `afetch`.
import { S, update, ls, lsSet } from './state.js';
import { b64, fromB64 } from './text.js';

export const HOSTED = typeof window !== 'undefined' && !!window.CVN_HOSTED;

// A hosted copy without a computer chosen, and a locked computer opened through the via route, ask
// the person: the windows that do it live above this module and hand their functions in at start.
// Until then the call goes on as it is.
const askers = { chooseComputer: async () => {}, unlockVia: async () => false, askKey: async () => false };
export function setAskers(fns) { Object.assign(askers, fns); }
const chooseComputer = (force) => askers.chooseComputer(force);
const unlockVia = () => askers.unlockVia();
const askKey = () => askers.askKey();

export const ACCT_BASE = (() => {
  if (!HOSTED) return '';
  const { origin, pathname } = window.location;
  const i = pathname.indexOf('/app');
  return `${origin}${i < 0 ? '' : pathname.slice(0, i)}/account/`;
})();

export function mode() {
  if (!HOSTED) return 'local';
  if (S.tunnelNode) return 'tunnel';
  if (S.apiBase) return 'direct';
  return 'none';
}

export function viaNode() { return HOSTED ? '' : ls('cvn.via', ''); }
export function viaName() { return ls('cvn.via_name', '') || 'your computer'; }

// Paths about this computer itself, never sent on to the one opened through it: the account, the
// app's update, the via route, and the interface pack (the page it serves is this computer's).
const VIA_LOCAL = ['/api/account/', '/api/update/', '/api/via/', '/api/ui-pack'];

// The path as it goes through the via route when another computer is opened from this device.
export function viaPath(path, via = viaNode()) {
  if (!via || !path.startsWith('/api/') || VIA_LOCAL.some((p) => path.startsWith(p))) return path;
  return `/api/via/${encodeURIComponent(via)}${path}`;
}

export function withBase(path) {
  if (mode() === 'direct' && path.startsWith('/')) return S.apiBase + path;
  return viaPath(path);
}

// The key this page sends from now on, kept for its later visits.
export function useAccessKey(key) {
  lsSet('cvn.key', key || '');
  update({ accessKey: key || '' });
}

export function authHeaders(headers = {}) {
  const out = { ...headers };
  if (S.accessKey) out.authorization = `Bearer ${S.accessKey}`;
  return out;
}

// Reads the stored transport and the page's query once, before any call.
export function startTransport() {
  const stored = { accessKey: ls('cvn.key', ''), apiBase: ls('cvn.api', ''), tunnelNode: ls('cvn.tunnel', '') };
  const url = new URL(window.location.href);
  // A key comes in the fragment ("#key=<key>", never sent to any server or written to its logs) or,
  // from older links, in the query; either is taken out of the address at once.
  const fromHash = /^#key=/.test(url.hash) ? decodeURIComponent(url.hash.slice(5)) : '';
  const key = fromHash || url.searchParams.get('key');
  if (key && !HOSTED) {
    // The key belongs to the address it came with: it replaces whatever key was stored.
    stored.accessKey = key;
    lsSet('cvn.key', key);
    url.searchParams.delete('key');
    if (fromHash) url.hash = '';
    history.replaceState(history.state, '', url.pathname + (url.search || '') + url.hash);
  }
  const node = url.searchParams.get('node');
  if (node && HOSTED) {
    const base = node.replace(/\/+$/, '');
    // A key stored for another address does not go to this one.
    if (base !== stored.apiBase) { stored.accessKey = ''; lsSet('cvn.key', ''); }
    stored.apiBase = base;
    lsSet('cvn.api', base);
    stored.tunnelNode = '';
    lsSet('cvn.tunnel', '');
  }
  update(stored);
}

// One account-service operation of a hosted copy.
export async function svc(op, body = {}, withToken = true) {
  const headers = { 'content-type': 'application/json' };
  const token = ls('cvn.acct_token', '');
  if (withToken && token) headers.authorization = `Bearer ${token}`;
  const res = await fetch(`${ACCT_BASE}api.php?op=${encodeURIComponent(op)}`, { method: 'POST', headers, body: JSON.stringify(body) });
  let data = {};
  try { data = await res.json(); } catch { data = {}; }
  if (!res.ok) throw new Error(data.error || 'The sign-in service did not answer.');
  return data;
}

async function bodyBytes(body) {
  if (body === undefined || body === null) return new Uint8Array(0);
  if (typeof body === 'string') return new TextEncoder().encode(body);
  if (body instanceof Blob) return new Uint8Array(await body.arrayBuffer());
  if (body instanceof ArrayBuffer) return new Uint8Array(body);
  if (ArrayBuffer.isView(body)) return new Uint8Array(body.buffer, body.byteOffset, body.byteLength);
  return new TextEncoder().encode(String(body));
}

// The most bytes of a request body that go to the account service in one call (its base64 is 4 MiB,
// well within what the service takes at once). A bigger body, such as a chat's attachment, goes
// first in parts of this size (tunnel_upload), and the request names the upload; the computer gets
// it whole either way.
export const TUNNEL_PART = 3 * 1024 * 1024;

// A reply through the tunnel that stops coming: how many empty answers in a row end it, and the words.
export const TUNNEL_EMPTY_LIMIT = 9;
export const TUNNEL_STOPPED = 'Your computer stopped answering for about three minutes, so the reply was ended. Try again.';

// One node call through the account service's tunnel, answered like the browser's own fetch.
export async function tunnelFetch(path, opts = {}) {
  const headers = {};
  new Headers(opts.headers || {}).forEach((v, k) => { headers[k] = v; });
  const bytes = await bodyBytes(opts.body);
  const asked = { node_id: S.tunnelNode, method: opts.method || 'GET', path, headers, body: '' };
  if (bytes.length > TUNNEL_PART) {
    let upload = '';
    for (let at = 0; at < bytes.length; at += TUNNEL_PART) {
      const part = b64(bytes.subarray(at, at + TUNNEL_PART));
      upload = (await svc('tunnel_upload', { node_id: S.tunnelNode, upload, body: part })).upload;
    }
    asked.upload = upload;
  } else {
    asked.body = b64(bytes);
  }
  const first = await svc('tunnel_request', asked);
  const id = first.id;
  let chunks = first.chunks || [];
  for (let i = 0; !chunks.length && i < 4; i++) chunks = (await svc('tunnel_more', { id, after: -1 })).chunks || [];
  if (!chunks.length) throw new Error('Your computer did not answer through the web host. Is it on and signed in?');
  const status = chunks[0].status || 200;
  const resHeaders = new Headers(chunks[0].headers || {});
  const type = resHeaders.get('content-type') || '';
  if (chunks.some((c) => c.done) && !type.includes('event-stream')) {
    const parts = chunks.map((c) => fromB64(c.body));
    return new Response(new Blob(parts), { status, headers: resHeaders });
  }
  let queue = chunks.slice();
  let last = Math.max(...chunks.map((c) => c.seq));
  let done = false;
  const stream = new ReadableStream({
    async pull(controller) {
      // Each empty answer is a call the service held; after TUNNEL_EMPTY_LIMIT in a row (about three
      // minutes) the computer has stopped sending, and the reply ends instead of waiting for ever.
      for (let empty = 0; !queue.length && !done; ) {
        if (empty === TUNNEL_EMPTY_LIMIT) { controller.error(new Error(TUNNEL_STOPPED)); return; }
        const more = (await svc('tunnel_more', { id, after: last })).chunks || [];
        empty = more.length ? 0 : empty + 1;
        for (const c of more) last = Math.max(last, c.seq);
        queue = queue.concat(more);
      }
      if (!queue.length) { controller.close(); return; }
      const c = queue.shift();
      if (c.done) done = true;
      controller.enqueue(fromB64(c.body));
      if (done && !queue.length) controller.close();
    },
  });
  return new Response(stream, { status, headers: resHeaders });
}

// The raw call: the key added, a computer chosen first when none is, the tunnel in tunnel mode.
export async function afetch(path, opts = {}) {
  const options = { ...opts, headers: authHeaders(opts.headers || {}) };
  if (mode() === 'none') await chooseComputer();
  if (mode() === 'tunnel') return tunnelFetch(path, options);
  return fetch(withBase(path), options);
}

// A refusal with no words of its own for a request the node could not take as sent (a body it
// could not read, one too large, a field of the wrong kind): the page is at fault, and a reload
// brings the page the node expects.
export const NOT_READ = 'The app could not read what this page sent. Reload the page and try again.';

// The answer's `error` when it is JSON that has one. Otherwise a refusal of the request itself (a
// 4xx other than a missing key or right, a missing address, a timeout or too many requests) is
// NOT_READ, and every other status its status text, which `friendly` words.
export async function failureText(res) {
  try {
    const data = await res.clone().json();
    if (data && typeof data.error === 'string' && data.error) return data.error;
  } catch { /* not JSON: by its status */ }
  if (res.status >= 400 && res.status < 500 && ![401, 403, 404, 408, 429].includes(res.status)) return NOT_READ;
  return res.statusText || `status ${res.status}`;
}

// The error of a failed answer: its text, and the answer itself as `data` when it is a JSON object
// (a failure's flags, such as `needs_password`, are read there, never from the words).
async function failureError(res) {
  const err = new Error(await failureText(res));
  try {
    const data = await res.clone().json();
    if (data && typeof data === 'object') err.data = data;
  } catch { /* not JSON: the text alone */ }
  return err;
}

// Calls in flight that show the loading bar (the frame draws it from `inflight`).
function busy(on) { update({ inflight: Math.max(0, S.inflight + (on ? 1 : -1)) }); }

// The call every screen uses: the parsed JSON or text of a successful answer; otherwise it fails
// with the answer's `error` or the status text (the answer's JSON as the error's `data`). `quiet`
// never shows the loading bar, `loud` always.
export async function api(path, opts = {}, retried = false) {
  const { quiet, loud, ...rest } = opts;
  const isQuiet = loud ? false : (quiet || Date.now() - S.userActAt > 1500);
  const options = { ...rest };
  if (typeof options.body === 'string' && !options.headers) options.headers = { 'content-type': 'application/json' };
  if (!isQuiet) busy(true);
  try {
    const sentWith = S.accessKey;
    const res = await afetch(path, options);
    if (res.status === 423 && viaNode() && !retried) {
      if (await unlockVia()) return api(path, opts, true);
    }
    if (res.status === 401 && HOSTED && !retried) {
      await chooseComputer(true);
      return api(path, opts, true);
    }
    // This computer's own page, once "Require a key" asks it for one too: the person gives one. A
    // call that went out before a key was given meanwhile (its answer came after the question was
    // answered) goes again with that key, without asking twice.
    if (res.status === 401 && !HOSTED && !retried && (S.accessKey !== sentWith || await askKey())) return api(path, opts, true);
    if (!res.ok) throw await failureError(res);
    const type = res.headers.get('content-type') || '';
    return type.includes('json') ? res.json() : res.text();
  } finally {
    if (!isQuiet) busy(false);
  }
}

