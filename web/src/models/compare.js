// Two models on one question, side by side: each side runs in a chat of its own that is deleted for
// good once the answer is in, so the answers live only in this window.
import { S } from '../state.js';
import { $ } from '../dom.js';
import { esc, friendly } from '../text.js';
import { api, afetch, failureText } from '../transport.js';
import { fillWindow, showMd } from '../ui.js';
import { readFrames } from '../frames.js';
import { renderModelSelect, keyName } from '../modelmenu.js';
import { loadSessions } from '../lists.js';
import { nextModelKey } from './rules.js';

const EXAMPLE = 'Who are you, and who made you?';

async function askOne(box, key, question) {
  const title = $('.cmp-model', box);
  const out = $('.cmp-answer', box);
  title.textContent = keyName(key);
  out.innerHTML = '<span class="dots"><i></i><i></i><i></i></span>';
  let text = '';
  let chatId = null;
  try {
    const chat = await api('/api/sessions', { method: 'POST', body: JSON.stringify({ agent: S.agent.slug, project: null, model: key }) });
    chatId = chat.id;
    const res = await afetch(`/api/sessions/${encodeURIComponent(chatId)}/send`, {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ text: question, attachments: [] }),
    });
    if (!res.ok) throw new Error(await failureText(res));
    await readFrames(res.body, (ev) => {
      if (ev.type === 'text') text += ev.text || '';
      else if (ev.type === 'error') text += `${text ? '\n\n' : ''}**Error:** ${friendly(ev.message || ev.error || '', 'model')}`;
      else return;
      showMd(out, text);
    });
    if (!text) showMd(out, '_No reply._');
  } catch (e) {
    out.textContent = friendly(e, 'model');
    out.classList.add('err');
  } finally {
    // The chat was only the way to ask: it goes for good, quietly.
    if (chatId) await api(`/api/sessions/${encodeURIComponent(chatId)}?forever=1`, { method: 'DELETE', quiet: true }).catch(() => {});
  }
}

export function openCompare() {
  const dlg = $('#dlg-compare');
  fillWindow(dlg, `<form method="dialog" class="dlg-form">
    <h2 class="dlg-title">Compare two models</h2>
    <div class="dlg-body">
      <div class="cmp-menus">
        <label class="field"><span>Model A</span><select class="cmp-a"></select></label>
        <label class="field"><span>Model B</span><select class="cmp-b"></select></label>
      </div>
      <label class="field"><span>Question</span><textarea class="field-box" name="q" rows="3" placeholder="${esc(EXAMPLE)}"></textarea></label>
      <p class="cmp-error" role="alert" hidden></p>
      <div class="cmp-sides">
        <div class="cmp-side" data-side="a"><h3 class="cmp-model"></h3><div class="cmp-answer md"></div></div>
        <div class="cmp-side" data-side="b"><h3 class="cmp-model"></h3><div class="cmp-answer md"></div></div>
      </div>
    </div>
    <div class="dlg-actions"><button type="button" class="btn" data-r="close">Close</button>
      <button type="button" class="btn primary" data-r="ask">Ask both</button></div></form>`);
  const a = $('.cmp-a', dlg);
  const b = $('.cmp-b', dlg);
  const start = (S.node && typeof S.node.default_model === 'string' && S.models.some((m) => m.key === S.node.default_model))
    ? S.node.default_model : (S.models[0] ? S.models[0].key : '');
  renderModelSelect(a, start);
  renderModelSelect(b, nextModelKey(S.models, start));
  $('[data-r=close]', dlg).addEventListener('click', () => dlg.close());
  const error = $('.cmp-error', dlg);
  $('form', dlg).addEventListener('submit', (e) => e.preventDefault());
  const askBtn = $('[data-r=ask]', dlg);
  askBtn.addEventListener('click', async () => {
    const q = $('textarea', dlg);
    if (!q.value.trim()) q.value = EXAMPLE;
    if (!S.agent) { error.textContent = 'Choose an agent first (the comparison runs as that agent).'; error.hidden = false; return; }
    error.hidden = true;
    const sides = [[a.value, $('[data-side=a]', dlg)], [b.value, $('[data-side=b]', dlg)]];
    for (const [, box] of sides) $('.cmp-answer', box).classList.remove('err');
    askBtn.disabled = true;
    try {
      await Promise.all(sides.map(([key, box]) => askOne(box, key, q.value.trim())));
    } finally { askBtn.disabled = false; }
    loadSessions();
  });
  dlg.showModal();
  return dlg;
}
