// The standing notice of a phone chat whose tool waits for the owner: during a call or a text
// conversation every tool waits, and the question shows only in the chat itself, so the notice stands
// over every screen (any chat, the settings, any window) until the approval is answered or expires,
// and takes the owner to that chat. The list is the node's (GET /api/approvals), read at start and
// whenever the change stamp moves; a waiting approval moves it when it starts and when it ends.
import { S, subscribe, agentBySlug } from './state.js';
import { $, $$ } from './dom.js';
import { api } from './transport.js';
import { on } from './events.js';
import { toast, noticesHome } from './ui.js';
import { loadSessions, findSession } from './lists.js';
import { openSession } from './navigate.js';
import { callerWaitingWords } from './words.js';

let waiting = [];
let reading = false;
let again = false;

// One row per chat, oldest first: a chat with two questions waiting needs one visit.
function chatsWaiting() {
  const seen = new Set();
  const out = [];
  for (const a of waiting) {
    if (!a || !a.phone || !a.session || seen.has(a.session)) continue;
    seen.add(a.session);
    out.push(a);
  }
  return out;
}

async function goTo(chatId) {
  for (const d of $$('dialog[open]')) d.close();
  let chat = S.sessions.find((c) => c.id === chatId);
  if (!chat) {
    await loadSessions();
    chat = await findSession(chatId);
  }
  if (!chat) { toast('That chat is not on this computer any more.', true); return; }
  openSession(chat);
}

function draw() {
  const box = $('#callers');
  if (!box) return;
  const rows = chatsWaiting();
  box.replaceChildren();
  for (const a of rows.slice(0, 3)) {
    const row = document.createElement('div');
    // The open chat shows its own question; over a window its row stands all the same (CSS).
    row.className = `caller-row${S.session && S.session.id === a.session ? ' here' : ''}`;
    row.setAttribute('role', 'alert');
    row.dataset.session = a.session;
    const agent = agentBySlug(a.agent);
    const text = document.createElement('span');
    text.className = 'caller-text';
    text.textContent = callerWaitingWords({ call: !!a.call, agent: agent ? agent.spec.name : '', title: a.title });
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'btn small primary';
    b.textContent = 'Open the chat';
    b.addEventListener('click', () => goTo(a.session));
    row.append(text, b);
    box.append(row);
  }
  if (rows.length) noticesHome();
  else { try { box.hidePopover(); } catch { /* not shown */ } }
}

async function read() {
  if (reading) { again = true; return; }
  reading = true;
  try {
    const list = await api('/api/approvals', { quiet: true });
    waiting = Array.isArray(list) ? list : [];
    draw();
  } catch { /* the next change tries again */ } finally {
    reading = false;
    if (again) { again = false; read(); }
  }
}

// Reads the list now and whenever the node's lists change; the notice follows the open chat.
export function watchCallers() {
  on('changes', read);
  subscribe(['session'], draw);
  read();
}
