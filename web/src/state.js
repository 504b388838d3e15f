// The page's shared state, local storage that never throws, and what follows from the state.
import { modelKeyOf } from './models.js';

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
