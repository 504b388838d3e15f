// The page's one state, with change events; local storage that never throws; and what follows
// from the state. Every module reads `S`; a change goes through `update` (or `touch`, after an
// in-place edit of a list entry), and whoever shows a part of the state redraws from `subscribe`.
// Assigning to `S` directly throws: a change nobody hears of is how screens go stale. This module
// touches no page element, so that its rules run under node --test.
import { modelKeyOf } from './models.js';

const state = {
  // the node and its lists
  node: null, agents: [], models: [], sessions: [], projects: [], elsewhere: [],
  // the chats are read in pages, newest first: `sessions` holds those read so far, of the agent
  // `sessionsOf` (null: of every agent), and `sessionsNext` names the page after them (null: none)
  sessionsOf: null, sessionsNext: null,
  loadingAgents: false, loadError: '', loadedVia: null, startFailed: false, speechOwn: false,
  // what is open: the view ('home' or 'chat'), the agent, project and chat, and who is in it
  view: 'home', agent: null, project: null, session: null, participants: [], shared: null,
  // the open chat's settings and its reply; `liveRunning` is the id of the open chat while the live
  // view sees a reply of it running that this page does not read
  pendingModel: null, interview: false, resendHere: null, streaming: false, liveStamp: '', liveRunning: '',
  // how the page reaches its node (local storage keeps them between visits)
  accessKey: '', apiBase: '', tunnelNode: '',
  // calls in flight, and when the person last did something
  inflight: 0, userActAt: 0,
  // the account as the node reports it (null until the first answer: not signed in), the account's
  // devices for the sidebar's list (null until first read) and the last failure reading them
  acct: null, switchNodes: null, switchErr: '',
  // the shared chats (the open one is `shared`), the home folder for folder words, the newest
  // version known, whether the last update check failed, and the wording the account publishes
  sharedChats: [], homeDir: '', update: null, updateFailed: false, content: {},
  // Training: the model file to preselect once, the computer that trains ('' for this one) and the
  // lesson book to choose after one was made
  trainPreset: '', trainTarget: '', trainBook: '',
};

export const S = new Proxy(state, {
  set(_, key) { throw new TypeError(`The page's state changes through update(): ${String(key)}`); },
  deleteProperty(_, key) { throw new TypeError(`The page's state changes through update(): ${String(key)}`); },
});

const listeners = []; // { keys: Set, fn } in the order they subscribed
let held = 0;
let pending = [];

function announce(keys) {
  if (!keys.length) return;
  if (held) { for (const k of keys) if (!pending.includes(k)) pending.push(k); return; }
  for (const l of listeners.slice()) if (keys.some((k) => l.keys.has(k))) l.fn(keys);
}

// Calls `fn(changedKeys)` after each change of any of `keys`; returns the way to stop.
export function subscribe(keys, fn) {
  const entry = { keys: new Set(keys), fn };
  listeners.push(entry);
  return () => { const i = listeners.indexOf(entry); if (i >= 0) listeners.splice(i, 1); };
}

// Sets the given members and tells the listeners of those whose value changed, each listener once.
export function update(patch) {
  const changed = [];
  for (const [key, value] of Object.entries(patch)) {
    if (!Object.prototype.hasOwnProperty.call(state, key)) throw new TypeError(`The page's state has no member ${key}`);
    if (state[key] !== value) { state[key] = value; changed.push(key); }
  }
  announce(changed);
}

// Tells the listeners of `keys` that those changed in place (a chat renamed inside the list).
export function touch(...keys) {
  for (const key of keys) if (!Object.prototype.hasOwnProperty.call(state, key)) throw new TypeError(`The page's state has no member ${key}`);
  announce(keys);
}

// Holds the change events until the returned function is called: a step that changes several
// members is seen once, whole. Holds nest; the last release tells what changed meanwhile.
export function hold() {
  held += 1;
  let released = false;
  return () => {
    if (released) return;
    released = true;
    held -= 1;
    if (!held) { const keys = pending; pending = []; announce(keys); }
  };
}

export const SIDEBAR = { min: 220, max: 480, def: 288 };

export const APP = {
  name: 'Corvane', short: 'CVN',
  company: 'Corvane', legal: 'Corvane', site: 'https://corvane.example', contact: 'https://corvane.example/contact',
  support: 'support@corvane.example', tagline: 'Your own team of AI agents, on your own computers.',
  downloads: 'https://corvane.example/download',
};

export function ls(key, fallback) {
  try {
    const v = window.localStorage.getItem(key);
    return v === null ? fallback : v;
  } catch { return fallback; }
}

export function lsSet(key, value) {
  try {
    if (value === null || value === undefined) window.localStorage.removeItem(key);
    else window.localStorage.setItem(key, String(value));
  } catch { /* a full or closed storage drops the write */ }
}

// The keys of local storage that begin with `prefix` (none when the storage is closed).
export function lsKeys(prefix) {
  try {
    const store = window.localStorage;
    const keys = [];
    for (let i = 0; i < store.length; i++) {
      const k = store.key(i);
      if (k !== null && k.startsWith(prefix)) keys.push(k);
    }
    return keys;
  } catch { return []; }
}

// The names of the account's computers as the page knows them (the devices list, the computers whose
// models cannot be listed, the models of other computers, this computer's own), for the texts that
// begin with one.
export function computerNames() {
  const names = [...(S.switchNodes || []), ...S.elsewhere].map((n) => n && n.name);
  for (const m of S.models) names.push(m && m.node_name);
  names.push(S.node && S.node.node && S.node.node.name);
  return [...new Set(names.filter((n) => typeof n === 'string' && n))];
}

export function agentBySlug(slug) { return S.agents.find((a) => a.slug === slug); }

function chatModelKey() {
  if (S.session) return modelKeyOf(S.session);
  const pm = S.pendingModel;
  if (pm && S.agent && pm.agent === S.agent.slug && pm.project === (S.project ? S.project.slug : null)) return pm.key;
  if (S.project && S.project.spec.default_model) return S.project.spec.default_model;
  if (S.agent && S.agent.spec.default_model) return S.agent.spec.default_model;
  return (S.node && typeof S.node.default_model === 'string') ? S.node.default_model : '';
}

export function currentModelKey() {
  let key = chatModelKey();
  const home = S.session ? S.session.home : (S.agent && S.agent.spec.home !== (S.node && S.node.node && S.node.node.id) ? S.agent.spec.home : null);
  if (key && home && !S.models.some((m) => m.key === key)) {
    const far = S.models.find((m) => m.node === home && m.key === `@${home}/${key}`);
    if (far) key = far.key;
  }
  return key;
}
