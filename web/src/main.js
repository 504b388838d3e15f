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
import { renderModelsPage } from './models/your_models.js';

const TRIES = 21;
const PAUSE = 3000;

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
  registerPage('models', renderModelsPage);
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
