// Voice installed on first use: the engine's hearing and speaking parts, then the hearing model and
// the voice fetched by the engine, drawn with a bar; and the one question that offers it.
import { $ } from '../dom.js';
import { friendly, plainReason, sentence, unreachable } from '../text.js';
import { api } from '../transport.js';
import { ask, fillWindow, goLink } from '../ui.js';
import { streamTo } from '../downloads.js';
import { dlPct, dlText, engineDownloadState, ENGINE_LOST_READINGS } from '../download_words.js';
import { hearingSizeFor, voiceMissing } from './rules.js';

export { voiceMissing };

const wait = (ms) => new Promise((r) => setTimeout(r, ms));

// The engine fetches one model ({ kind, model }) while `out` shows "Fetching <label>…" with a bar.
async function fetchModel(out, kind, model, label) {
  out.innerHTML = '<div class="dl-label"></div><div class="dl-bar"><span></span></div><div class="dl-line" role="status"></div>';
  out.querySelector('.dl-label').textContent = `Fetching ${label}…`;
  const bar = out.querySelector('.dl-bar span');
  const line = out.querySelector('.dl-line');
  await api('/api/media/engine/download', { method: 'POST', body: JSON.stringify({ kind, model }), quiet: true });
  for (let lost = 0; ;) {
    let d;
    try {
      d = (await api('/api/media/engine/status', { quiet: true })).download || {};
    } catch {
      await wait(3000);
      continue;
    }
    const state = engineDownloadState(d);
    if (state === 'failed') throw new Error(d.error || 'the download failed');
    if (state === 'done') return;
    if (state === 'lost') {
      if (++lost >= ENGINE_LOST_READINGS) throw new Error(`The voice engine stopped answering while it was fetching ${label}.`);
      await wait(3000);
      continue;
    }
    lost = 0;
    bar.style.width = `${dlPct(d) ?? 0}%`;
    line.textContent = dlText(d);
    await wait(1000);
  }
}

// Installs the voice into `out`; answers the hearing model's id. Fails with the install's or the
// download's reason (marked `paused` when the install was paused).
export async function installVoice(out, sttModel) {
  const catalog = await api('/api/media/catalog', { quiet: true }).catch(() => ({ hearing: [] }));
  await streamTo('/api/runtime/install', { component: 'engine', parts: ['hearing', 'speaking'] }, out, 'Installing the voice engine');
  const model = sttModel || hearingSizeFor(catalog.hw);
  const entry = (Array.isArray(catalog.hearing) ? catalog.hearing : []).find((h) => h.id === model);
  await fetchModel(out, 'hearing', model, `the hearing model (${entry && entry.label ? entry.label : model})`);
  await fetchModel(out, 'speaking', '', 'the voice');
  return model;
}

// Why an install failed: when nothing could be reached, that the first install needs the internet
// (`head`) with the failure itself as `reason`; else the failure alone as `head`.
export function installFailure(e) {
  if (!unreachable(e)) return { head: sentence(friendly(e)), reason: '' };
  return { head: 'The first install needs the internet, and this computer could not reach it.', reason: plainReason(e) };
}

// "Voice is not installed yet": installs it in #dlg-install when the person agrees, then `retry`.
// A failed install says why, with "Try again" and the way to Settings › Voice, where a speech
// service or copies the person has can be chosen instead.
export async function offerVoiceInstall(retry = null) {
  const yes = await ask({
    title: 'Voice is not installed yet',
    text: 'Hearing and reading aloud run on this computer. They download once, with a progress bar, then work offline. Install them now?',
    ok: 'Install now',
  });
  if (!yes) return;
  const dlg = $('#dlg-install');
  fillWindow(dlg, `<form method="dialog" class="dlg-form">
    <h2 class="dlg-title">Installing voice</h2>
    <div class="dlg-body"><div class="install-out"></div><p class="install-end" role="status"></p><p class="install-why set-note" hidden></p>
      <p class="install-on set-note" hidden>Instead, you can choose a speech service or copies you already have in ${goLink('voice', 'Settings › Voice')}.</p></div>
    <div class="dlg-actions"><button type="button" class="btn" data-r="again" hidden>Try again</button><button type="button" class="btn" data-r="close" disabled>Close</button></div></form>`);
  const close = $('[data-r=close]', dlg);
  const again = $('[data-r=again]', dlg);
  close.addEventListener('click', () => dlg.close());
  $('form', dlg).addEventListener('submit', (e) => e.preventDefault());
  dlg.showModal();
  const settings = await api('/api/speech/config', { quiet: true }).then((r) => (r && r.config) || {}, () => ({}));
  const end = $('.install-end', dlg);
  const why = $('.install-why', dlg);
  const on = $('.install-on', dlg);
  const run = async () => {
    end.textContent = '';
    end.classList.remove('bad');
    why.hidden = true;
    on.hidden = true;
    again.hidden = true;
    close.disabled = true;
    try {
      const model = await installVoice($('.install-out', dlg), settings.stt_model);
      if (!settings.stt_model) {
        const config = { ...settings, stt_kind: settings.stt_kind || 'engine', tts_kind: settings.tts_kind || 'engine', stt_model: model };
        await api('/api/speech/config', { method: 'POST', body: JSON.stringify({ config }), quiet: true }).catch(() => {});
      }
      end.innerHTML = '<span class="badge ok">READY</span> <span></span>';
      end.lastChild.textContent = 'Voice is installed.';
      close.disabled = false;
      setTimeout(() => { if (dlg.open) dlg.close(); if (retry) retry(); }, 900);
    } catch (e) {
      const { head, reason } = installFailure(e);
      end.textContent = head;
      end.classList.add('bad');
      why.textContent = reason;
      why.hidden = !reason;
      on.hidden = false;
      again.hidden = false;
      close.disabled = false;
    }
  };
  again.addEventListener('click', run);
  await run();
}
