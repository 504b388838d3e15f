// The one card layout of the settings pages, and the small capability label the cards carry.
import { esc } from '../text.js';

// One capability label ("SEES PICTURES", "TOOLS"), with an optional tooltip.
export function capHTML(words, tip = '') {
  return `<span class="cap"${tip ? ` title="${esc(tip)}"` : ''}>${esc(words)}</span>`;
}

// A card: a plain-text title, badges and caps (markup from capHTML or the like), a blurb and facts
// (plain text, each with an optional tooltip), an optional note (plain text), and at most three
// buttons ({ label, onClick, title, danger }; the first is primary only when `primary` is set) or a
// given element of actions instead. Answers the card element.
export function ucard({ title = '', badges = [], caps = [], blurb = '', blurbTip = '', facts = '', factsTip = '',
  note = '', buttons = [], primary = false, actions = null, cls = '' } = {}) {
  const card = document.createElement('div');
  card.className = `ucard${cls ? ` ${cls}` : ''}`;
  const tip = (t) => (t ? ` title="${esc(t)}"` : '');
  card.innerHTML = `<div class="ucard-top"><h4 class="ucard-title">${esc(title)}</h4>${badges.join('')}</div>`
    + (caps.length ? `<div class="ucard-caps">${caps.join('')}</div>` : '')
    + (blurb ? `<p class="ucard-blurb"${tip(blurbTip)}>${esc(blurb)}</p>` : '')
    + (facts ? `<p class="ucard-facts"${tip(factsTip)}>${esc(facts)}</p>` : '')
    + (note ? `<p class="ucard-note">${esc(note)}</p>` : '');
  if (actions) {
    actions.classList.add('ucard-actions');
    card.append(actions);
  } else if (buttons.length) {
    card.append(buttonRow(buttons.slice(0, 3), { primary, cls: 'ucard-actions' }));
  }
  return card;
}

// A row of buttons ({ label, onClick, title, danger }); the first is primary when `primary` is set.
export function buttonRow(buttons, { primary = false, cls = 'row-actions' } = {}) {
  const row = document.createElement('div');
  row.className = cls;
  buttons.forEach((b, i) => {
    const btn = document.createElement('button');
    btn.type = 'button';
    btn.className = i === 0 && primary ? 'btn primary' : `btn${b.danger ? ' danger' : ''}`;
    btn.textContent = b.label;
    if (b.title) btn.title = b.title;
    if (b.onClick) btn.addEventListener('click', (e) => b.onClick(e, btn));
    row.append(btn);
  });
  return row;
}

// The <option>s of a menu from [value, words] pairs, the current value selected (markup, escaped).
export function menuOptions(list, current) {
  return list.map(([v, w]) => `<option value="${esc(v)}"${v === current ? ' selected' : ''}>${esc(w)}</option>`).join('');
}
