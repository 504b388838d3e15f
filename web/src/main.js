// The page's start: the frame's listeners, the stored transport, the appearance, then the node's
// lists (tried for a while, since the node may still be starting) and the address's screen.
import { update, ls, agentBySlug } from './state.js';
import { $ } from './dom.js';
import { startTransport } from './transport.js';
import { installFrame, applyAppearance } from './ui.js';
import { installModelMenu } from './modelmenu.js';
import { loadAll } from './lists.js';
import { showHome } from './views.js';
import { installPeople } from './people.js';
import { installRoutes, route, selectAgent } from './navigate.js';
import { installChat, renderSwitcher } from './chat.js';
import { installComposer } from './composer.js';
import { installHome } from './home.js';
import { installSettings, registerPage } from './settings/frame.js';
import { installProviderEditor } from './models/provider_editor.js';
import { renderLocalPage } from './models/get_models.js';
import { emit } from './events.js';

const TRIES = 21;
const PAUSE = 3000;

// Until the Your models page is part of the page: its opening line and the two ways on from it.
async function drawModelsDoorway(pane) {
  pane.innerHTML = '<p class="lm-line">Every model you can use, in one place. Any chat can pick another model from the menu at the top; new chats use the default models set at the end of this page.</p><div class="ucard-actions"><button type="button" class="btn primary" data-r="get">Get a model</button><button type="button" class="btn" data-r="cloud">Add a cloud service</button></div>';
  $('[data-r=get]', pane).addEventListener('click', () => emit('open-settings', { page: 'local' }));
  $('[data-r=cloud]', pane).addEventListener('click', () => emit('open-provider', { provider: null, service: null }));
}

async function start() {
  startTransport();
  installFrame();
  installModelMenu();
  installPeople();
  installChat();
  installComposer();
  installHome();
  installRoutes();
  installSettings();
  installProviderEditor();
  registerPage('local', renderLocalPage);
  registerPage('models', drawModelsDoorway);
  const look = new URL(window.location.href).searchParams.get('appearance');
  applyAppearance(look === 'light' || look === 'dark' ? look : (document.documentElement.classList.contains('light') ? 'light' : 'dark'));

  const dot = $('#node-dot');
  for (let i = 1; ; i++) {
    try {
      await loadAll();
      dot.className = 'dot green';
      break;
    } catch (e) {
      dot.className = 'dot grey';
      showHome(false);
      if (i >= TRIES) {
        dot.className = 'dot red';
        update({ startFailed: true, loadError: e.message });
        return;
      }
      await new Promise((r) => setTimeout(r, PAUSE));
    }
  }
  renderSwitcher();
  showHome(true);
  const h = window.location.hash;
  if (h && h !== '#/' && h !== '#') route();
  else {
    const last = agentBySlug(ls('cvn.agent', ''));
    if (last && h !== '#/') selectAgent(last, true);
  }
}

start();
