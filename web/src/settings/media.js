// Settings › Picture, video, music: for each kind the one model or cloud service that makes it, the
// downloaded models of this device and of the account's other computers, downloads and the engine on
// a chosen computer (through the via route), the model hub search, a model of the person's own, the
// picture service settings, and a trial picture, clip or track.
import { S, ls } from '../state.js';
import { $, onPhone } from '../dom.js';
import { esc, friendly, sentence, gbs } from '../text.js';
import { api, viaNode } from '../transport.js';
import { toast, ask, confirmDlg, infoWindow, besideNote } from '../ui.js';
import { installIn, roomFor, fmtBytes, dlPct, liveLine, followDownloads, filePicker, lfBtn } from '../downloads.js';
import { copyOffered, engineDownloadState, ENGINE_LOST_READINGS } from '../download_words.js';
import { ucard, buttonRow } from './cards.js';
import { trainTargets, targetName } from './training_words.js';
import {
  KINDS, KIND, MFIT, mfitOf, fetchedOf, modelOffer, pickCheck, sentTo, kindChoice, mayTry, withChoice,
  sendingTo, cloudServices, cloudCard, cloudBody, searchWords, madeAs, engineState, timeLimit, modelFacts,
  modelKey, tooBigWords,
} from './media_words.js';

const NODES_WAIT = 2000;
const OTHER_WAIT = 6000;
const POLL = 1000;
const POLL_AFTER_FAIL = 3000;
const list = (v) => (Array.isArray(v) ? v : []);
const via = (node, path) => (node ? `/api/via/${encodeURIComponent(node)}${path}` : path);
const post = (path, body, method = 'POST') => api(path, { method, body: JSON.stringify(body) });
const badge = (words, cls = '') => `<span class="badge${cls ? ` ${cls}` : ''}">${esc(words)}</span>`;

let mediaTarget = '';
let lateNodes = null; // the account's computers when their list came after the page was drawn
const draws = new WeakMap(); // pane -> the number of its newest drawing: an older one that ends later is dropped

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

function within(promise, ms, why) {
  let timer;
  return Promise.race([promise, new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(why)), ms); })])
    .finally(() => clearTimeout(timer));
}

// The account's computers, waited for 2 s; a list that comes later draws the page again when it
// names a computer besides this one (anything else would change nothing but what is being typed).
async function accountNodes(body, me) {
  if (lateNodes) { const n = lateNodes; lateNodes = null; return n; }
  const asking = api('/api/account/nodes', { quiet: true }).then((r) => list(r && r.nodes)).catch(() => []);
  const first = await Promise.race([asking, new Promise((r) => setTimeout(() => r(null), NODES_WAIT))]);
  if (first !== null) return first;
  asking.then((nodes) => {
    if (trainTargets(nodes, { me }).computers.length && body.isConnected) { lateNodes = nodes; renderMediaPage(body); }
  });
  return [];
}

// Both of a computer's answers, each given up after 6 s.
async function computerFacts(c) {
  const late = `${c.name || 'That computer'} did not answer within 6 seconds. It may be off, asleep or offline.`;
  const [cat, cfg] = await Promise.all([
    within(api(via(c.node_id, '/api/media/catalog'), { quiet: true }), OTHER_WAIT, late),
    within(api(via(c.node_id, '/api/media/config'), { quiet: true }), OTHER_WAIT, late),
  ]);
  return { cat, cfg: (cfg && cfg.config) || {} };
}

export async function renderMediaPage(body) {
  const seq = (draws.get(body) || 0) + 1;
  draws.set(body, seq);
  const phone = onPhone();
  const me = (S.node && S.node.node && S.node.node.id) || '';
  const { computers, target } = trainTargets(await accountNodes(body, me), { me, phone, target: mediaTarget });
  mediaTarget = target;
  const where = targetName(computers, target);
  const redraw = () => { if (body.isConnected) renderMediaPage(body); };

  const settled = (p) => p.then((value) => ({ value }), (error) => ({ error }));
  const hereCat = settled(api('/api/media/catalog'));
  const hereCfg = settled(api('/api/media/config'));
  const tCat = target ? settled(api(via(target, '/api/media/catalog'))) : hereCat;
  const tCfg = target ? settled(api(via(target, '/api/media/config'))) : hereCfg;
  const others = computers.map((c) => (c.node_id === target
    ? Promise.all([tCat, tCfg]).then(([a, b]) => (a.error || b.error ? { error: a.error || b.error } : { value: { cat: a.value, cfg: (b.value && b.value.config) || {} } }))
    : settled(computerFacts(c))));
  const [hc, hf, tc, tf] = await Promise.all([hereCat, hereCfg, tCat, tCfg]);
  const reached = await Promise.all(others);
  if (!body.isConnected || draws.get(body) !== seq) return;
  body.replaceChildren();
  const page = el('div', 'media-page');
  body.append(page);

  if (tc.error && (!target || hc.error)) {
    const failed = el('p', 'set-failed', tc.error && tc.error.message ? friendly(tc.error) : 'The picture catalogue could not be read.');
    failed.setAttribute('role', 'alert');
    page.append(failed);
    return;
  }
  const here = { cat: hc.value || null, cfg: (hf.value && hf.value.config) || {}, dir: (hf.value && hf.value.workflows_dir) || '' };
  // The target's facts; this device's own when it is the target, so that a change is seen by both.
  const there = tc.error ? null : target ? { cat: tc.value, cfg: (tf.value && tf.value.config) || {} } : here;
  const ctx = { body, page, me, phone, target, where, computers, here, there, redraw };

  page.append(el('p', '', 'Choose what makes pictures, video and music for your agents: a model on one of your computers, or a cloud service with your own key.'));
  drawChosen(ctx, reached);
  drawGetMore(ctx, tc.error);
  drawAdvanced(ctx);
}

// ---- what is chosen -------------------------------------------------------------------------------

function drawChosen(ctx, reached) {
  const { page, me, phone, computers, here, redraw } = ctx;
  const failed = [];
  const ready = { image: [], video: [], music: [] };
  const add = (cat, cfg, node, name) => {
    for (const m of list(cat && cat.models)) {
      if (!fetchedOf(m) || !ready[m.kind]) continue;
      ready[m.kind].push({ model: m, node, name, chosen: cfg[modelKey(m.kind)] === m.id, cfg });
    }
  };
  if (!phone && here.cat) add(here.cat, here.cfg, '', 'this computer');
  computers.forEach((c, i) => {
    if (reached[i].error) failed.push(c.name || c.node_id);
    else add(reached[i].value.cat, reached[i].value.cfg, c.node_id, c.name || 'your other computer');
  });
  const sec = el('section', 'set-block media-chosen');
  for (const kind of KINDS) {
    const block = el('div', 'media-kind');
    block.dataset.kind = kind;
    block.append(el('h3', 'set-h', KIND[kind].title));
    const send = sentTo(here.cfg, kind, me);
    const mineId = here.cfg[modelKey(kind)];
    const mine = list(here.cat && here.cat.models).find((m) => m.id === mineId) || null;
    const cloud = (here.cat && here.cat.cloud && here.cat.cloud[kind]) || null;
    const choice = kindChoice(kind, { cloud, send, ready: ready[kind], mine });
    const line = el('p', `media-line${choice.warn ? ' bad' : ''}`, choice.line);
    block.append(line);
    if (mayTry(here.cfg, kind, me)) block.append(buttonRow([{ label: 'Try it', onClick: () => tryMedia(kind) }]));
    const grid = el('div', 'ucard-grid');
    for (const r of ready[kind]) {
      const inUse = choice.used === r;
      const badges = [badge(`ON ${(r.node ? r.name : 'this computer').toUpperCase()}`, 'local')];
      if (inUse) badges.push(badge('IN USE', 'ok'));
      grid.append(ucard({
        title: r.model.label, badges,
        facts: r.node ? `Made on ${r.name}, the result comes back here.` : `${gbs(r.model.size_gb)} · made on this device`,
        buttons: inUse ? [] : [{ label: `Use for ${KIND[kind].lower}`, onClick: (_, b) => useReady(ctx, kind, r, b) }],
        cls: 'media-ready',
      }));
    }
    grid.append(cloudCardEl(ctx, kind, cloud, here.cfg));
    block.append(grid);
    sec.append(block);
  }
  if (failed.length) sec.append(el('p', 'set-note', `Not reachable now, so its models are not listed: ${failed.join(', ')}.`));
  page.append(sec);
  return redraw;
}

async function useReady(ctx, kind, r, btn) {
  btn.disabled = true;
  try {
    if (!r.node) {
      await post('/api/media/config', { config: withChoice(ctx.here.cfg, kind, r.model.id) });
    } else {
      await post(via(r.node, '/api/media/config'), { config: withChoice(r.cfg, kind, r.model.id, { keepHere: true, share: true }) });
      await post('/api/media/config', { config: sendingTo(ctx.here.cfg, kind, r.node) });
    }
    toast(`${r.model.label} is now used for ${KIND[kind].lower}${r.node ? `, made on ${r.name}` : ''}`);
    ctx.redraw();
  } catch (e) {
    btn.disabled = false;
    toast(e.message, true);
  }
}

function cloudCardEl(ctx, kind, cloud, cfg) {
  const saved = cfg.cloud && cfg.cloud[kind];
  const w = cloudCard(kind, cloud, !!(saved && saved.secret));
  const buttons = [];
  if (cloud && !cloud.chosen) {
    buttons.push({ label: 'Use', onClick: async (_, b) => {
      b.disabled = true;
      try {
        await post('/api/media/cloud', cloudBody(kind, { ...cloud, key: '' }, true));
        toast(`${KIND[kind].title} are now made by the cloud service.`);
        ctx.redraw();
      } catch (e) { b.disabled = false; toast(e.message, true); }
    } });
  }
  buttons.push({ label: cloud ? 'Change' : 'Set up', onClick: () => cloudWindow(ctx, kind, cloud) });
  if (cloud) {
    buttons.push({ label: 'Remove', danger: true, onClick: async (_, b) => {
      if (!(await confirmDlg(`Remove the cloud service for ${KIND[kind].lower}? Its key is forgotten.`, 'Remove'))) return;
      b.disabled = true;
      try {
        await post('/api/media/cloud', { kind }, 'DELETE');
        toast('The cloud service is removed.');
        ctx.redraw();
      } catch (e) { b.disabled = false; toast(e.message, true); }
    } });
  }
  return ucard({
    title: 'A cloud service', badges: w.badges.map((t) => badge(t, t === 'IN USE' ? 'ok' : 'cloud')),
    blurb: w.blurb, facts: w.facts, buttons, cls: 'media-cloud',
  });
}

function cloudWindow(ctx, kind, cloud) {
  const services = cloudServices(kind);
  const now = (cloud && cloud.service) || services[0][0];
  const html = `<div class="media-cloud-form">
    <label class="field"><span>Service</span><select name="service">${services.map(([v, w]) => `<option value="${v}"${v === now ? ' selected' : ''}>${esc(w)}</option>`).join('')}</select></label>
    <label class="field" data-for="url"><span>Address</span><input name="url" type="url" autocomplete="off" spellcheck="false" placeholder="https://…" value="${esc((cloud && cloud.url) || '')}"><span class="set-note">The app adds /v1/images/generations.</span></label>
    <label class="field"><span>Model</span><input name="model" type="text" autocomplete="off" spellcheck="false" value="${esc((cloud && cloud.model) || '')}"><span class="set-note" data-r="model-tip"></span></label>
    <label class="field"><span>Key</span><input name="key" type="password" autocomplete="off" placeholder="${cloud ? 'saved (leave blank to keep it)' : ''}"></label>
    <p class="set-note media-cloud-out" role="status"></p></div>`;
  const form = () => $('#dlg-info .media-cloud-form');
  const field = (name) => $(`[name=${name}]`, form());
  const values = () => ({ service: field('service').value, url: field('url').value, model: field('model').value, key: field('key').value });
  const out = () => $('.media-cloud-out', form());
  const save = async (choose, btn) => {
    const v = values();
    if (v.service === 'compatible' && !v.url.trim()) { out().textContent = 'Give the service\'s address.'; return; }
    btn.disabled = true;
    try {
      await post('/api/media/cloud', cloudBody(kind, v, choose));
      $('#dlg-info').close();
      toast(choose ? `${KIND[kind].title} are now made by the cloud service.` : 'The service is saved.');
      ctx.redraw();
    } catch (e) {
      out().textContent = friendly(e);
      btn.disabled = false;
    }
  };
  infoWindow(`${KIND[kind].title} from a cloud service`, html, (box) => {
    const f = $('.media-cloud-form', box);
    const service = $('[name=service]', f);
    const shape = () => {
      const s = service.value;
      $('[data-for=url]', f).style.display = s === 'compatible' ? '' : 'none';
      $('[data-r=model-tip]', f).textContent = s === 'openai' ? 'Blank for the usual one (gpt-image-1).'
        : s === 'fal' ? 'The model id from the model\'s page, such as fal-ai/flux/schnell.' : 'Blank for the usual one.';
    };
    service.addEventListener('change', shape);
    shape();
  }, [
    { label: 'Test', onClick: async (_, btn) => {
      const v = values();
      out().textContent = kind === 'image' ? 'Asking the service for a small test picture…' : 'Checking the key…';
      btn.disabled = true;
      try {
        const r = await post('/api/media/cloud/test', cloudBody(kind, v, false));
        out().textContent = (r && r.note) || 'It works.';
      } catch (e) { out().textContent = friendly(e); }
      btn.disabled = false;
    } },
    { label: 'Save', onClick: (_, btn) => save(false, btn) },
    { label: 'Save and use', primary: true, onClick: (_, btn) => save(true, btn) },
  ]);
}

// ---- get more models --------------------------------------------------------------------------------

function drawGetMore(ctx, failure) {
  const { page, phone, computers, target, where, there } = ctx;
  const sec = el('section', 'set-block media-more');
  sec.append(el('h3', 'set-h', 'Get more models'));
  page.append(sec);
  if (phone && !computers.length) {
    sec.append(el('p', 'set-note', 'A phone cannot run these models itself. Add a computer to your account, then download models to it from here; or use a cloud service above.'));
    return;
  }
  if (computers.length) {
    const row = el('div', 'kv');
    row.innerHTML = `<label for="media-to">Download to</label><span class="kv-val"><select id="media-to">${phone ? '' : `<option value=""${target ? '' : ' selected'}>this device</option>`}${computers.map((c) => `<option value="${esc(c.node_id)}"${c.node_id === target ? ' selected' : ''}>${esc(c.name || c.node_id)}${c.online ? '' : ' (off right now)'}</option>`).join('')}</select></span>`;
    $('select', row).addEventListener('change', (e) => { mediaTarget = e.target.value; ctx.redraw(); });
    sec.append(row);
  }
  if (!there) {
    const p = el('p', 'set-failed', `${where} does not answer right now, so its list cannot be shown. ${sentence(friendly(failure, undefined, [where]), [where])}`);
    p.setAttribute('role', 'alert');
    sec.append(p);
    return;
  }
  const follow = el('div', 'media-follow');
  sec.append(engineLine(ctx), follow);
  ctx.follow = follow;
  sec.append(keyLine(ctx));
  for (const kind of KINDS) {
    const block = el('div', 'media-kind');
    block.dataset.kind = kind;
    block.append(el('h3', 'set-h', `${KIND[kind].title} models`));
    const grid = el('div', 'ucard-grid');
    for (const m of list(there.cat.models).filter((x) => x.kind === kind)) grid.append(modelCard(ctx, m));
    block.append(grid);
    sec.append(block);
  }
  sec.append(searchBlock(ctx));
  if (!target && !phone && copyOffered(S.node && S.node.os, viaNode())) {
    sec.append(buttonRow([{ label: 'Add a model from this computer', onClick: () => addLocalMediaModel(ctx.redraw) }]));
  }
  sec.append(shareLine(ctx));
  watchDownload(ctx);
}

function engineLine(ctx) {
  const { target, where, there } = ctx;
  const state = engineState(there.cat);
  const row = el('div', 'set-callout media-engine');
  const head = el('p', '');
  head.innerHTML = `<strong></strong> ${state === 'ready' ? badge('READY', 'ok') : state === 'update' ? badge('UPDATE NEEDED', 'neutral') : badge('NOT INSTALLED', 'off')}`;
  $('strong', head).textContent = `Engine on ${where}`;
  row.append(head);
  if (state === 'ready') return row;
  row.append(el('p', 'set-note', state === 'update'
    ? (there.cat.engine_build_ok === false ? 'The installed engine is built for a different graphics card than this computer has; the update installs the right build.' : 'This is needed once; the newer models need it.')
    : 'This is needed once and is a large download.'));
  const box = el('div', 'media-install');
  const buttons = [{ label: state === 'update' ? 'Update the engine' : 'Install the engine', onClick: async (_, b) => {
    b.disabled = true;
    const ok = await installEngine(ctx, box, state === 'update');
    if (ok) ctx.redraw(); else b.disabled = false;
  } }];
  const actions = buttonRow(buttons);
  const lf = state === 'missing' && !target && lfBtn({ req: { what: 'engine', parts: ['media'] }, pick: 'either', label: 'the media engine' });
  if (lf) actions.append(lf);
  row.append(actions, box);
  // An install already running on the target shows live and holds the button.
  api(via(target, '/api/downloads'), { quiet: true }).then((dl) => {
    const running = list(dl).find((d) => d.state === 'running' && String(d.key || '').startsWith('install:'));
    if (!running || !row.isConnected) return;
    $('button', actions).disabled = true;
    box.replaceChildren(liveLine(running));
    if (!target) followDownloads(box, () => ctx.redraw());
  }).catch(() => {});
  return row;
}

function installEngine(ctx, box, upgrade) {
  const body = { component: 'engine', parts: ['media'] };
  if (upgrade) body.upgrade = true;
  return installIn(box, via(ctx.target, '/api/runtime/install'), body, upgrade ? 'Updating the engine' : 'Installing the engine');
}

function keyLine(ctx) {
  const { target, there } = ctx;
  const row = el('div', 'kv media-hf');
  row.innerHTML = `<label for="media-hf">Hugging Face key</label><span class="kv-val"><input id="media-hf" type="password" autocomplete="off" placeholder="${there.cat.hf_key ? 'saved (leave blank to keep it)' : 'hf_…'}">${there.cat.hf_key ? badge('SAVED', 'ok') : ''}</span>`;
  const input = $('input', row);
  $('.kv-val', row).append(buttonRow([{ label: 'Save the key', onClick: async (_, b) => {
    const value = input.value.trim();
    if (!value) { besideNote(b, 'Type the key first.', true); return; }
    b.disabled = true;
    try {
      await post(via(target, '/api/secrets'), { name: 'huggingface_token', value });
      await api(via(target, '/api/runners/media-engine/stop'), { method: 'POST', quiet: true }).catch(() => {});
      input.value = '';
      toast('The Hugging Face key is saved.');
      ctx.redraw();
    } catch (e) { b.disabled = false; toast(e.message, true); }
  } }]));
  return row;
}

function shareLine(ctx) {
  const { target, where, there } = ctx;
  const row = el('div', 'kv media-share');
  row.innerHTML = `<span>Other devices</span><label class="check"><input type="checkbox"${there.cfg.share === false ? '' : ' checked'}> <span></span></label>`;
  $('label span', row).textContent = `Let my other devices make pictures, video and music with ${target ? `${where}'s` : 'this computer\'s'} engine`;
  const box = $('input', row);
  box.defaultChecked = box.checked;
  box.addEventListener('change', async () => {
    const share = box.checked;
    box.disabled = true;
    try {
      await post(via(target, '/api/media/config'), { config: { ...there.cfg, share } });
      there.cfg = { ...there.cfg, share };
      box.defaultChecked = share;
      toast(share ? 'Your other devices can use this computer\'s engine.' : 'Your other devices can no longer use this computer\'s engine.');
    } catch (e) {
      box.checked = !share;
      toast(e.message, true);
    }
    box.disabled = false;
  });
  return row;
}

// The target's state of a model: chosen there, and whether this device sends its kind there.
function modelContext(ctx, m) {
  const { me, target, here, there } = ctx;
  return { chosen: there.cfg[modelKey(m.kind)] === m.id, here: sentTo(here.cfg, m.kind, me) === target, hw: there.cat.hw || {} };
}

const ACTION_LABEL = { use: 'Use', get: 'Download and use', download: 'Download', resume: 'Resume', discard: 'Discard', remove: 'Remove its files' };

function actionButtons(ctx, m, offer, inWindow) {
  return offer.actions.filter((a) => inWindow || a !== 'remove').map((a) => ({
    label: a === 'remove' ? `Remove its files (${fmtBytes(m.kept_bytes)})` : ACTION_LABEL[a],
    danger: a === 'discard' || a === 'remove',
    onClick: (_, b) => {
      if ($('#dlg-info[open]') && inWindow) $('#dlg-info').close();
      if (a === 'discard' || a === 'remove') removeFiles(ctx, m, a === 'discard', b);
      else pick(ctx, m, b);
    },
  }));
}

function modelCard(ctx, m) {
  const offer = modelOffer(m, modelContext(ctx, m));
  const fit = MFIT[mfitOf(m.fit)];
  const badges = [];
  if (m.gated) badges.push(badge('TERMS FIRST', 'neutral'));
  for (const b of offer.badges) badges.push(badge(b, b === 'IN USE' ? 'ok' : 'choice'));
  badges.push(badge(fit.badge, fit.cls));
  const caps = m.kind === 'image' ? ['makes pictures from words', ...(m.pictures === 'edits' ? ['also edits pictures'] : m.pictures ? ['also redraws a picture'] : [])]
    .map((c) => `<span class="cap">${esc(c)}</span>`) : [];
  const card = ucard({
    title: m.label, badges, caps, blurb: m.blurb, facts: modelFacts(m), note: offer.note,
    buttons: actionButtons(ctx, m, offer, false), primary: true, cls: 'media-model',
  });
  card.dataset.id = m.id;
  card.tabIndex = 0;
  card.append(el('div', 'media-follow'));
  const open = (e) => { if (!(e.target instanceof Element) || !e.target.closest('button, a, input, select')) modelWindow(ctx, m); };
  card.addEventListener('click', open);
  card.addEventListener('keydown', (e) => { if ((e.key === 'Enter' || e.key === ' ') && e.target === card) { e.preventDefault(); modelWindow(ctx, m); } });
  return card;
}

function modelWindow(ctx, m) {
  const { where, there } = ctx;
  const fit = MFIT[mfitOf(m.fit)];
  const kept = Number(m.kept_bytes) || 0;
  const makes = m.kind === 'image'
    ? `Pictures. Describe a picture and it makes it. ${m.pictures === 'edits' ? 'It can also edit: give it up to four pictures and say what to change; it keeps what you do not mention.' : m.pictures ? 'It can also redraw a picture you give it the way you describe. How far it strays is set by the strength (0.2 stays close, 0.9 changes a lot).' : ''}`
    : KIND[m.kind].title;
  const sect = (h, html) => `<div class="media-sect"><h3 class="set-h">${esc(h)}</h3><p>${html}</p></div>`;
  const html = `${m.blurb ? `<p>${esc(m.blurb)}</p>` : ''}
    ${sect('Makes', esc(makes.trim()))}
    ${sect('Download', esc(`${gbs(m.size_gb)}.${kept ? ` ${fmtBytes(kept)} is already on ${where}; the rest resumes from there.` : ''}`))}
    ${sect('Memory it needs', esc(`${gbs(m.total_gb || m.size_gb)} for all its parts, the biggest part ${gbs(m.part_gb || m.total_gb || m.size_gb)}.`))}
    ${sect(`On ${where}`, `${badge(fit.badge, fit.cls)} ${esc(mfitOf(m.fit) === 'tight' ? tooBigWords(m, there.cat.hw || {}) : fit.sentence)}`)}
    ${sect('Licence', `${esc(m.commercial ? 'It may be used for paid work too.' : 'It is free for private use; its maker restricts paid work.')} ${m.page ? `<a href="${esc(m.page)}" target="_blank" rel="noopener">Its page</a>` : ''}`)}
    ${m.gated ? sect('Before downloading', esc('Its maker requires accepting its terms on the model hub first, and the app needs your Hugging Face key, saved on this page.')) : ''}
    ${sect('Publisher\'s name', `<span class="mono">${esc(m.repo)}</span>`)}
    <div class="media-window-actions"></div>`;
  infoWindow(m.label, html, (box) => {
    const offer = modelOffer(m, modelContext(ctx, m));
    if (offer.note) $('.media-window-actions', box).append(el('p', 'set-note', offer.note));
    const buttons = actionButtons(ctx, m, offer, true);
    if (m.custom) {
      buttons.push({ label: 'Remove from the list', onClick: async (_, b) => {
        b.disabled = true;
        try {
          await post(via(ctx.target, '/api/media/custom'), { repo: m.repo }, 'DELETE');
          $('#dlg-info').close();
          toast(`${m.label} is off the list. Its files stay until you remove them.`);
          ctx.redraw();
        } catch (e) { b.disabled = false; toast(e.message, true); }
      } });
    }
    const row = buttonRow(buttons, { primary: true });
    if (!kept && !ctx.target && copyOffered(S.node && S.node.os, viaNode())) {
      const lf = el('button', 'btn', 'Use a copy I have');
      lf.type = 'button';
      lf.addEventListener('click', () => { $('#dlg-info').close(); addLocalMediaModel(ctx.redraw); });
      row.append(lf);
    }
    $('.media-window-actions', box).append(row);
  });
}

async function pick(ctx, m, btn) {
  const { target, where, here, there, me } = ctx;
  const check = pickCheck(m, { hfKey: !!there.cat.hf_key });
  const kindWords = KIND[m.kind].lower;
  if (check === 'too-big') {
    toast(`${m.label} needs more memory than ${where} has. Download it to another computer instead: choose it under "Download to".`, true);
    return;
  }
  if (check === 'terms') {
    const go = await ask({
      title: 'Its maker asks for your agreement first',
      text: `Open ${m.page}, sign in to Hugging Face and accept the terms. Then save your Hugging Face key on this page. Without both, the download is refused.`,
      ok: 'Download anyway', cancel: 'Not now',
    });
    if (!go) return;
  }
  if (btn) btn.disabled = true;
  try {
    await post(via(target, '/api/media/config'), { config: withChoice(there.cfg, m.kind, m.id) });
    const engine = engineState(there.cat);
    if (engine !== 'ready') {
      const box = $('.media-install', ctx.page) || ctx.follow;
      if (!(await installEngine(ctx, box, engine === 'update'))) { if (btn) btn.disabled = false; return; }
    }
    if (target && sentTo(here.cfg, m.kind, me) !== target) await post('/api/media/config', { config: sendingTo(here.cfg, m.kind, target) });
    if (fetchedOf(m)) {
      toast(`${m.label} is now used for ${kindWords}${target ? `, made on ${where}` : ''}`);
      ctx.redraw();
      return;
    }
    const missing = Math.max(0, (Number(m.size_gb) || 0) * 1e9 - (Number(m.kept_bytes) || 0));
    if (!(await roomFor(missing, there.cat.free_disk_bytes))) { ctx.redraw(); return; }
    await post(via(target, '/api/media/engine/download'), { kind: m.kind, model: m.repo });
    followModel(ctx, m);
  } catch (e) {
    if (btn) btn.disabled = false;
    toast(e.message, true);
  }
}

// A model download on the target, followed on its card (else under the engine line) until it ends.
function followModel(ctx, m) {
  const box = [...ctx.page.querySelectorAll('.media-more .media-model')].find((c) => c.dataset.id === m.id)?.querySelector('.media-follow') || ctx.follow;
  if (!box || !box.isConnected) return;
  box.innerHTML = '<div class="dl-label"></div><div class="dl-bar"><span></span></div><div class="dl-line" role="status"></div>';
  $('.dl-label', box).textContent = `Fetching ${m.label}…`;
  let lost = 0;
  const poll = async () => {
    if (!box.isConnected) return;
    let st;
    try { st = await api(via(ctx.target, '/api/media/engine/status'), { quiet: true }); } catch {
      setTimeout(poll, POLL_AFTER_FAIL);
      return;
    }
    const d = (st && st.download) || {};
    const state = engineDownloadState(d);
    if (state === 'lost' && ++lost < ENGINE_LOST_READINGS) {
      setTimeout(poll, POLL_AFTER_FAIL);
      return;
    }
    if (state === 'lost') {
      box.innerHTML = '<p class="dl-failed" role="alert"></p>';
      box.firstChild.textContent = `${m.label} stopped downloading: the media engine stopped answering. Press Resume on its card to carry on from what arrived.`;
      return;
    }
    lost = 0;
    if (state === 'downloading') {
      $('.dl-bar span', box).style.width = `${dlPct(d) ?? 0}%`;
      $('.dl-line', box).textContent = Number(d.total) ? `${fmtBytes(d.completed)} of ${fmtBytes(d.total)}` : fmtBytes(d.completed);
      setTimeout(poll, POLL);
      return;
    }
    if (state === 'failed') {
      box.innerHTML = '<p class="dl-failed" role="alert"></p>';
      box.firstChild.textContent = `${m.label} stopped downloading. ${sentence(friendly(d.error || '', 'download'))} Press Resume on its card to carry on from what arrived.`;
      return;
    }
    toast(`${m.label} is ready.`);
    ctx.redraw();
  };
  setTimeout(poll, POLL);
}

// A download of a listed model already running on the target is followed as the page opens.
function watchDownload(ctx) {
  api(via(ctx.target, '/api/media/engine/status'), { quiet: true }).then((st) => {
    const d = (st && st.download) || {};
    const m = d.status === 'downloading' && list(ctx.there.cat.models).find((x) => x.repo === d.model);
    if (m) followModel(ctx, m);
  }).catch(() => {});
}

async function removeFiles(ctx, m, partial, btn) {
  const kept = fmtBytes(m.kept_bytes);
  const text = partial ? `Delete the ${kept} of ${m.label} that arrived so far?` : `Remove ${m.label}'s files (${kept}) from this computer?`;
  if (!(await confirmDlg(`${text} It can be downloaded again any time.`, partial ? 'Discard' : 'Remove'))) return;
  if (btn) btn.disabled = true;
  try {
    const r = await post(via(ctx.target, '/api/media/remove'), { repo: m.repo });
    toast(`${fmtBytes((r && r.freed) || 0)} is free again.`);
    ctx.redraw();
  } catch (e) {
    if (btn) btn.disabled = false;
    toast(e.message, true);
  }
}

function searchBlock(ctx) {
  const { target, there } = ctx;
  const sec = el('div', 'set-block media-search');
  sec.append(el('h3', 'set-h', 'Find more in the Hugging Face library'));
  const form = document.createElement('form');
  form.className = 'row-actions';
  form.noValidate = true;
  form.innerHTML = `<select name="kind" aria-label="What the model makes">${KINDS.map((k) => `<option value="${k}">${esc(KIND[k].title)}</option>`).join('')}</select>
    <input name="q" type="search" aria-label="Words to search for" autocomplete="off" placeholder="flux, stable diffusion…">
    <button type="submit" class="btn">Search</button>`;
  const results = el('div', 'ucard-grid media-found');
  const status = el('p', 'set-note');
  status.setAttribute('role', 'status');
  sec.append(form, status, results);
  const listed = new Set(list(there.cat.models).map((m) => m.repo));
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const kind = form.elements.kind.value;
    results.replaceChildren();
    status.textContent = 'Searching…';
    let found;
    try {
      found = await api(via(target, `/api/media/search?kind=${encodeURIComponent(kind)}&q=${encodeURIComponent(form.elements.q.value.trim())}`));
    } catch (err) { status.textContent = friendly(err); return; }
    found = list(found);
    status.textContent = found.length ? '' : 'Nothing was found. Try another word.';
    for (const r of found) {
      const w = searchWords(r);
      const inList = listed.has(r.repo);
      const card = ucard({
        title: w.title, badges: [...(r.gated ? [badge('TERMS FIRST', 'neutral')] : []), ...(inList ? [badge('IN THE LIST', 'ok')] : [])],
        blurb: w.blurb, facts: w.facts,
        buttons: inList ? [] : [{ label: 'Add to the list', onClick: async (_, b) => {
          b.disabled = true;
          b.textContent = 'Reading its sizes…';
          try {
            const a = await post(via(target, '/api/media/custom'), { repo: r.repo, kind });
            toast(`Added. It is a ${gbs((a && a.size_gb) || 0)} download; choose it on its card.`);
            ctx.redraw();
          } catch (err) {
            b.disabled = false;
            b.textContent = 'Add to the list';
            toast(err.message, true);
          }
        } }],
      });
      if (r.repo) {
        const link = el('a', 'link', 'Its page');
        link.href = `https://huggingface.co/${r.repo}`;
        link.target = '_blank';
        link.rel = 'noopener';
        card.append(link);
      }
      results.append(card);
    }
  });
  return sec;
}

// ---- a model the person has -------------------------------------------------------------------------

// "Add a model from this computer": a folder or checkpoint file picked, inspected and listed.
export function addLocalMediaModel(done = () => {}) {
  const dlg = infoWindow('Add a model from this computer', '<p class="set-note media-local-hint">Pick a checkpoint file, or open a model\'s folder and press "Use this folder". Nothing is copied.</p><div class="media-local-box"></div>');
  const box = $('.media-local-box', dlg);
  const start = () => filePicker(box, ls('cvn.loadFrom', ''), 'either', async (path) => {
    box.innerHTML = '<p class="set-note">Reading…</p>';
    let found;
    try { found = await post('/api/media/local/inspect', { path }); } catch (e) {
      box.innerHTML = '<p class="set-failed" role="alert"></p><div class="row-actions"></div>';
      box.firstChild.textContent = friendly(e);
      $('.row-actions', box).append(buttonRow([{ label: 'Pick something else', onClick: start }]));
      return;
    }
    const kind = KINDS.includes(found.kind) ? found.kind : 'image';
    box.innerHTML = `<p><strong></strong></p><p class="set-note media-local-what"></p>
      <label class="field"><span>Name</span><input name="label" type="text" autocomplete="off"></label>
      <label class="field"><span>Kind</span><select name="kind"${found.is_file ? ' disabled' : ''}>${KINDS.map((k) => `<option value="${k}"${k === kind ? ' selected' : ''}>${esc(KIND[k].title)}</option>`).join('')}</select></label>`;
    $('strong', box).textContent = found.is_file ? 'A checkpoint file' : 'A model folder';
    $('.media-local-what', box).textContent = `${gbs(found.size_gb || 0)}; it looks like a ${KIND[kind].one.split(' ')[0]} model (${found.class || 'unknown'}).`;
    $('[name=label]', box).value = found.label || '';
    box.append(buttonRow([
      { label: 'Add to the list', onClick: async (_, b) => {
        b.disabled = true;
        try {
          await post('/api/media/local', { path, kind: $('[name=kind]', box).value, label: $('[name=label]', box).value.trim() });
          dlg.close();
          toast('It is on the list. Choose it on its card.');
          done();
        } catch (e) { b.disabled = false; toast(e.message, true); }
      } },
      { label: 'Pick something else', onClick: start },
    ], { primary: true }));
  });
  start();
}

// ---- the picture service, ComfyUI and the time limit -------------------------------------------------

function drawAdvanced(ctx) {
  const { page, here } = ctx;
  const c = here.cfg;
  const adv = document.createElement('details');
  adv.className = 'set-block media-adv';
  adv.innerHTML = `<summary>Advanced: use your own ComfyUI or an image service instead</summary>
    <form class="media-adv-form" novalidate>
      <label class="field"><span>ComfyUI address</span><input name="comfy_url" type="url" autocomplete="off" spellcheck="false" placeholder="http://127.0.0.1:8188"></label>
      <label class="field"><span>Default image checkpoint file</span><input name="image_checkpoint" type="text" autocomplete="off" spellcheck="false"></label>
      <label class="field"><span>Image service address (OpenAI-compatible)</span><input name="images_url" type="url" autocomplete="off" spellcheck="false"></label>
      <label class="field"><span>Image service model</span><input name="images_model" type="text" autocomplete="off" spellcheck="false"></label>
      <label class="field"><span>Image service key</span><input name="images_key" type="password" autocomplete="off"></label>
      <label class="field"><span>Time limit per job, in seconds</span><input name="timeout_secs" type="text" inputmode="numeric" autocomplete="off"></label>
      <p class="set-note media-adv-note"></p>
      <div class="row-actions"><button type="submit" class="btn primary">Save</button></div></form>`;
  const form = $('form', adv);
  const f = form.elements;
  for (const name of ['comfy_url', 'image_checkpoint', 'images_url', 'images_model']) f[name].defaultValue = c[name] || '';
  f.timeout_secs.defaultValue = String(c.timeout_secs || 1200);
  f.images_key.placeholder = c.images_secret ? 'saved (leave blank to keep it)' : '';
  $('.media-adv-note', form).textContent = `When a ComfyUI address is set, it is used instead of the app's engine. Workflows live in ${here.dir || 'the workflows folder'}.`;
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const btn = $('button[type=submit]', form);
    const text = (name) => (f[name].value.trim() || null);
    const config = { ...here.cfg, comfy_url: text('comfy_url'), image_checkpoint: text('image_checkpoint'), images_url: text('images_url'), images_model: text('images_model'), timeout_secs: timeLimit(f.timeout_secs.value) };
    btn.disabled = true;
    try {
      await post('/api/media/config', { config, images_key: f.images_key.value.trim() || null });
      for (const name of ['comfy_url', 'image_checkpoint', 'images_url', 'images_model']) f[name].defaultValue = f[name].value;
      f.images_key.value = '';
      toast('Saved.');
      ctx.redraw();
    } catch (err) { toast(err.message, true); }
    btn.disabled = false;
  });
  page.append(adv);
}

// ---- trying a kind -----------------------------------------------------------------------------------

const readB64 = (file) => new Promise((resolve, reject) => {
  const r = new FileReader();
  r.onload = () => resolve(String(r.result).replace(/^data:[^,]*,/, ''));
  r.onerror = () => reject(new Error('That picture could not be read.'));
  r.readAsDataURL(file);
});

// A window making one trial picture, clip or track with what is chosen for `kind`.
export function tryMedia(kind) {
  const k = KIND[kind];
  const html = `<div class="media-try-form">
    <label class="field"><span>${esc(`What to make${kind === 'image' ? ', or what to change in your picture' : ''}`)}</span><textarea name="prompt" class="field-box" rows="3"></textarea></label>
    ${kind === 'image' ? '<label class="field"><span>A starting picture (if you like)</span><input name="picture" type="file" accept="image/*"></label>' : ''}
    <div class="media-try-out" role="status"></div></div>`;
  let busy = false;
  infoWindow(`Try making a ${k.one}`, html, null, [{ label: 'Make it', primary: true, onClick: async (box, btn) => {
    if (busy) return;
    const out = $('.media-try-out', box);
    const prompt = $('[name=prompt]', box).value.trim();
    if (!prompt) { out.replaceChildren(el('p', 'bad', 'Say what to make first.')); return; }
    busy = true;
    btn.disabled = true;
    const t0 = Date.now();
    out.innerHTML = '<p class="media-working"><span class="dots" aria-hidden="true"><i></i><i></i><i></i></span> <span></span></p>';
    const secs = () => Math.max(0, Math.round((Date.now() - t0) / 1000));
    const tick = () => { const s = $('.media-working span:last-child', out); if (s) s.textContent = `Working… ${secs()} s`; };
    tick();
    const timer = setInterval(tick, 1000);
    try {
      const req = { kind, prompt, tags: prompt };
      const picture = $('[name=picture]', box);
      const file = picture && picture.files && picture.files[0];
      if (file) { req.picture_b64 = await readB64(file); req.picture_name = file.name; }
      const r = await post('/api/media/try', req);
      const as = madeAs(r && r.mime);
      if (!as) throw new Error(`The answer was ${(r && r.mime) || 'of no stated type'}, not a picture, video or sound.`);
      showMade(out, as, r, secs());
    } catch (e) {
      out.replaceChildren(el('p', 'bad', `It was not made. ${sentence(friendly(e))}`));
      out.firstChild.setAttribute('role', 'alert');
      if (/\(not-installed:[^)]*\)/.test(e.message)) offerEngine(out);
    } finally {
      clearInterval(timer);
      busy = false;
      btn.disabled = false;
    }
  } }]);
}

// The engine is missing on this computer: one press installs it, then Make it works.
function offerEngine(out) {
  const box = el('div', 'media-install');
  out.append(buttonRow([{ label: 'Install the engine', onClick: async (_, b) => {
    b.disabled = true;
    if (await installIn(box, '/api/runtime/install', { component: 'engine', parts: ['media'] }, 'Installing the engine')) {
      box.replaceChildren(el('p', 'set-note', 'The engine is installed. Press Make it again.'));
    } else b.disabled = false;
  } }]), box);
}

function showMade(out, as, r, secs) {
  const url = `data:${r.mime};base64,${r.b64}`;
  const media = as === 'image' ? el('img', 'media-made') : el(as, 'media-made');
  if (as === 'image') media.alt = 'What was made';
  else media.controls = true;
  media.src = url;
  const save = el('a', 'btn small', 'Save it');
  save.href = url;
  save.download = r.name || `made.${as === 'image' ? 'png' : as === 'video' ? 'mp4' : 'wav'}`;
  out.replaceChildren(media, el('p', 'set-note', `Made in ${secs} seconds.`), save);
}
