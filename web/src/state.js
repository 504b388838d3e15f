// The page's shared state, local storage that never throws, and the two selectors.

export const S = {
  node: null, agents: [], models: [], sessions: [], projects: [],
  agent: null, project: null, session: null,
  streaming: false, inflight: 0, update: null, userActAt: 0, elsewhere: [],
  loadingAgents: false, loadError: '', loadedVia: null,
  participants: [], pendingModel: null, interview: false, resendHere: null,
  speechOwn: false, sharedChats: [], shared: null, liveStamp: '',
};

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

export const $ = (sel, root = document) => root.querySelector(sel);
export const $$ = (sel, root = document) => [...root.querySelectorAll(sel)];
