// The page's start: the frame's listeners, the stored transport, the appearance, the published
// wording, then the node's lists (tried for a while, since the node may still be starting), the
// account, and the address's screen; then the background rounds (account events, the device list,
// updates, newer screens).
import { update, ls, agentBySlug } from './state.js';
import { $ } from './dom.js';
import { startTransport, HOSTED, mode } from './transport.js';
import { installFrame, applyAppearance, loadContent } from './ui.js';
import { on } from './events.js';
import { installModelMenu } from './modelmenu.js';
import { loadAll } from './lists.js';
import { showHome } from './views.js';
import { installPeople } from './participants.js';
import { installRoutes, route, selectAgent } from './navigate.js';
import { installChat, renderSwitcher } from './chat.js';
import { installComposer } from './composer.js';
import { installHome } from './home.js';
import { installSettings, registerPage, openSettings, redrawSettings } from './settings/frame.js';
import { installProviderEditor } from './models/provider_editor.js';
import { renderLocalPage } from './models/get_models.js';
import { renderModelsPage } from './models/your_models.js';
import { installComputers, renderSwitchList } from './computers.js';
import { watchCallers } from './callers.js';
import { installSignin, loadAccount, startAccount, pollAccountEvents, chooseComputer } from './signin.js';
import { installShared, loadShared } from './shared.js';
import { installEditors, renderTeamPage } from './editors.js';
import { installHelp, renderManualPage } from './help.js';
import { installDownloads } from './downloads.js';
import { checkForUpdateDaily, checkScreens } from './updates.js';
import { renderAboutPage } from './about.js';
import { renderTrashPage } from './dialogs.js';
import { installYou, renderAccountPage, offerLinkAtStart } from './settings/you.js';
import { renderComputersPage } from './settings/devices.js';
import { renderBackupPage } from './settings/backup.js';
import { renderFoldersPage } from './settings/folders.js';
import { renderTrainingPage } from './settings/training.js';
import { renderToolsPage } from './settings/tools.js';
import { renderSkillsPage } from './settings/skills.js';
import { renderStoragePage, staleDownloadsNote } from './settings/storage.js';
import { renderNodePage } from './settings/node_page.js';
import { ADVANCED_PAGES } from './settings/advanced.js';
import { installPageWide } from './page_wide.js';
import { renderEmailPage } from './settings/email.js';
import { renderCalendarPage } from './settings/calendar.js';
import { renderTriggersPage } from './settings/automations.js';
import { renderVoicePage } from './settings/voice_page.js';
import { installMic } from './voice/record.js';
import { installVoiceMode } from './voice/voice_mode.js';
import { renderPhonePage } from './settings/phone.js';
import { renderOfficePage } from './settings/office.js';
// Settings › Picture, video, music
import { renderMediaPage } from './settings/media.js';

const TRIES = 21;
const PAUSE = 3000;
const CONTENT_WAIT = 1500;

function registerPages() {
  registerPage('account', renderAccountPage);
  registerPage('computers', renderComputersPage);
  registerPage('backup', renderBackupPage);
  registerPage('local', renderLocalPage);
  registerPage('models', renderModelsPage);
  registerPage('team', renderTeamPage);
  registerPage('trash', renderTrashPage);
  registerPage('folders', renderFoldersPage);
  registerPage('manual', renderManualPage);
  registerPage('about', renderAboutPage);
  registerPage('email', renderEmailPage);
  registerPage('calendar', renderCalendarPage);
  registerPage('triggers', renderTriggersPage);
  registerPage('voice', renderVoicePage);
  registerPage('phone', renderPhonePage);
  registerPage('office', renderOfficePage);
  registerPage('training', renderTrainingPage);
  registerPage('mcp', renderToolsPage);
  registerPage('skills', renderSkillsPage);
  registerPage('storage', renderStoragePage);
  registerPage('node', renderNodePage);
  for (const [id, draw] of Object.entries(ADVANCED_PAGES)) registerPage(id, draw);
  registerPage('media', renderMediaPage);
}

function install() {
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
  installComputers();
  installSignin();
  installShared();
  installEditors();
  installHelp();
  installYou();
  installDownloads(async () => { try { await loadAll(); } catch { /* the lists stay */ } redrawSettings(); });
  registerPages();
  installPageWide();
  installMic();
  installVoiceMode();
  on('update-check', (d) => checkForUpdateDaily(!!(d && d.force)));
  const look = new URL(window.location.href).searchParams.get('appearance');
  applyAppearance(look === 'light' || look === 'dark' ? look : (document.documentElement.classList.contains('light') ? 'light' : 'dark'));
}

async function start() {
  install();
  // The published wording, waited for a moment only: a slow service never holds the page.
  await Promise.race([loadContent(), new Promise((r) => setTimeout(r, CONTENT_WAIT))]);
  if (HOSTED && mode() === 'none') {
    await chooseComputer(false);
    if (mode() === 'none') return;
  }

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
  await loadAccount();
  renderSwitchList(true);
  loadShared();
  startAccount();
  watchCallers();

  setTimeout(pollAccountEvents, 3000);
  setInterval(() => {
    pollAccountEvents();
    if (!document.hidden) renderSwitchList(true);
  }, 15000);

  const h = window.location.hash;
  if (h && h !== '#/' && h !== '#') route();
  else {
    const last = agentBySlug(ls('cvn.agent', ''));
    if (last && h !== '#/') selectAgent(last, true);
  }

  setTimeout(() => checkForUpdateDaily(true), 4000);
  checkScreens();
  setInterval(checkScreens, 3600 * 1000);
  offerLinkAtStart();
  staleDownloadsNote();
  const open = new URL(window.location.href).searchParams.get('open');
  if (open && open.startsWith('settings')) setTimeout(() => openSettings(open.split(':')[1] || 'models'), 400);
}

start();
