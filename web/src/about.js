// About: the window of the header's About button and the chat menu, and the About settings page,
// which copies the window's content without its buttons and its element ids.
import { S, APP } from './state.js';
import { $ } from './dom.js';
import { esc } from './text.js';
import { fillWindow, contentText } from './ui.js';
import { renderUpdate } from './updates.js';

const BLURB = 'Agents with roles, instructions, memory and tools, thinking with cloud or local models, working in the folders you share, on the computers you own.';

// The links to the legal pages.
export function familyFooter() {
  return `<p class="family"><button type="button" class="link" data-page="privacy">Privacy Policy</button> · <button type="button" class="link" data-page="terms">Terms of Use</button> · <button type="button" class="link" data-page="contact">Contact</button></p>`;
}

function aboutHtml() {
  return `<img class="about-logo" src="/brand/cvn-logo-full.png" alt="${esc(APP.name)}">
    <p class="about-line"><strong>${esc(APP.name)}</strong> <span class="about-version mono">${esc(S.node && S.node.version ? `v${S.node.version}` : '')}</span></p>
    <p class="about-tagline">${esc(contentText('app.about.tagline', APP.tagline))}</p>
    <p class="about-blurb">${esc(contentText('app.about.blurb', BLURB))}</p>
    <p class="about-update" role="status"></p>
    ${familyFooter()}
    <p class="about-legal">© ${esc(APP.legal)}</p>`;
}

export function openAbout() {
  const dlg = $('#dlg-about');
  fillWindow(dlg, `<form method="dialog" class="dlg-form"><h2 class="dlg-title">About ${esc(APP.name)}</h2><div class="dlg-body about-body">${aboutHtml()}</div>
    <div class="dlg-actions"><button type="button" class="btn primary" data-r="close">Close</button></div></form>`);
  $('[data-r=close]', dlg).addEventListener('click', () => dlg.close());
  $('form', dlg).addEventListener('submit', (e) => e.preventDefault());
  dlg.showModal();
  renderUpdate();
}

export function renderAboutPage(body) {
  body.innerHTML = `<div class="about-body">${aboutHtml()}</div>`;
  renderUpdate();
}
