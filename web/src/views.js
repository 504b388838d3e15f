// The two views (the agents page and the chat), the phone's sliding sidebar, and a new chat.
import { S, update, touch, hold } from './state.js';
import { $ } from './dom.js';
import { animate } from './ui.js';
import { setHash } from './address.js';
import { updateContext } from './chatbar.js';
import { emptyChatView, stopLive } from './messages.js';

export function openMobile(on) {
  $('#sidebar').classList.toggle('open', on);
  $('#scrim').classList.toggle('on', on);
}

// ---- the views ----------------------------------------------------------------------------------

// The agents page; `drawCards` draws its cards anew even when it shows already.
export function showHome(drawCards = true) {
  const done = hold();
  update({ shared: null, participants: [] });
  stopLive();
  const home = $('#view-home');
  const wasHidden = home.hidden;
  $('#view-chat').hidden = true;
  home.hidden = false;
  if (wasHidden) animate(home);
  if (S.view !== 'home') update({ view: 'home' });
  else if (drawCards) touch('view');
  done();
}

export function showChat() {
  const chat = $('#view-chat');
  const wasHidden = chat.hidden;
  $('#view-home').hidden = true;
  chat.hidden = false;
  if (wasHidden) animate(chat);
  update({ view: 'chat' });
}

// ---- a new chat ---------------------------------------------------------------------------------

export function newChat() {
  update({ shared: null });
  stopLive();
  $('#files-chip').hidden = true;
  update({ interview: false });
  $('#btn-interview').setAttribute('aria-pressed', 'false');
  update({ session: null });
  if (S.agent) setHash(S.project ? `#/a/${S.agent.slug}/p/${S.project.slug}` : `#/a/${S.agent.slug}`);
  $('#messages').innerHTML = '';
  emptyChatView();
  showChat();
  updateContext();
  $('#input').focus();
}
