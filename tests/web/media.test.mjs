import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  MFIT, mfitOf, fetchedOf, tooBigWords, headroomGb, modelOffer, pickCheck, kindChoice, mayTry, withChoice,
  sendingTo, cloudBody, searchWords, madeAs, engineState, timeLimit, sentTo,
} from '../../web/src/settings/media_words.js';

const GB = 1e9;
const model = (over = {}) => ({
  id: 'flux', kind: 'image', label: 'Flux', repo: 'maker/flux', size_gb: 10, total_gb: 12, part_gb: 8,
  fit: 'gpu', kept_bytes: 0, partial: false, cpu_ok: false, ...over,
});

test('a model counts as downloaded from 85 % of its size, never while partial', () => {
  const cases = [
    [{ kept_bytes: 9 * GB }, true, '90 % kept'],
    [{ kept_bytes: 8 * GB }, false, '80 % kept'],
    [{ kept_bytes: 8.5 * GB }, true, 'exactly 85 %'],
    [{ kept_bytes: 10 * GB, partial: true }, false, 'partial'],
    [{ kept_bytes: 0 }, false, 'nothing kept'],
    [{ kept_bytes: 1000, size_gb: 0 }, true, 'size not known'],
    [{ kept_bytes: 1000, size_gb: null }, true, 'size missing'],
  ];
  for (const [over, want, why] of cases) assert.equal(fetchedOf(model(over)), want, why);
});

test('fit labels, and a fit the table does not know is too big', () => {
  assert.deepEqual(Object.keys(MFIT), ['gpu', 'offload', 'split', 'ram', 'tight']);
  assert.equal(MFIT.offload.badge, 'FITS: CARD + MEMORY');
  assert.equal(mfitOf('ram'), 'ram');
  assert.equal(mfitOf('huge'), 'tight');
  assert.equal(mfitOf(undefined), 'tight');
});

test('the too-big reasons: headroom by kind, processor memory, card and memory', () => {
  assert.equal(headroomGb('video'), 3);
  assert.equal(headroomGb('image'), 1.5);
  assert.equal(headroomGb('music'), 1.5);
  const cases = [
    [model({ kind: 'video', part_gb: 8 }), { ram_gb: 16, gpu_gb: 12 },
      'It needs a graphics card with at least 11.0 GB and 16.0 GB of memory; this computer has 12.0 GB on its card and 16.0 GB of memory.'],
    [model({ part_gb: 8 }), { ram_gb: 16, gpu_gb: 6 },
      'It needs a graphics card with at least 9.5 GB and 16.0 GB of memory; this computer has 6.0 GB on its card and 16.0 GB of memory.'],
    [model({ cpu_ok: true, total_gb: 0.5 }), { ram_gb: 3.5, gpu_gb: null },
      'On the processor it needs about 5.0 GB of memory; this computer has 3.5 GB.'],
    [model({ kind: 'music', part_gb: 0.3 }), { ram_gb: 0.75, gpu_gb: null },
      'It needs a graphics card with at least 1.8 GB of its own memory, and this computer has no such card.'],
  ];
  for (const [m, hw, words] of cases) assert.equal(tooBigWords(m, hw), words);
  // Under a gigabyte the sizes keep two decimals.
  assert.match(tooBigWords(model({ cpu_ok: true, total_gb: 0.1 }), { ram_gb: 0.5 }), /has 0\.50 GB\.$/);
});

test('what a model\'s card offers', () => {
  const hw = { ram_gb: 8, gpu_gb: 4 };
  const kept = { kept_bytes: 10 * GB };
  const half = { kept_bytes: 5 * GB, partial: true };
  const cases = [
    ['not chosen, not here', {}, {}, [], ['get']],
    ['not chosen, downloaded', kept, {}, [], ['use', 'remove']],
    ['not chosen, partial', half, {}, [], ['resume', 'discard']],
    ['chosen and used, downloaded', kept, { chosen: true }, ['IN USE'], ['remove']],
    ['chosen, partial', half, { chosen: true }, ['CHOSEN'], ['resume', 'discard']],
    ['chosen, not downloaded', {}, { chosen: true }, ['CHOSEN'], ['download']],
    ['chosen there but sent elsewhere', kept, { chosen: true, here: false }, [], ['use', 'remove']],
    ['too big and chosen', { fit: 'tight' }, { chosen: true }, ['CHOSEN'], []],
    ['too big and partial', { fit: 'tight', ...half }, {}, [], ['discard']],
    ['too big but downloaded', { fit: 'tight', ...kept }, {}, [], ['use', 'remove']],
    ['own copy, partial', { repo: 'local/mine', ...half }, {}, [], ['resume']],
    ['own copy, downloaded', { repo: 'local/mine', ...kept }, {}, [], ['use']],
  ];
  for (const [why, over, where, badges, actions] of cases) {
    const offer = modelOffer(model(over), { hw, ...where });
    assert.deepEqual([offer.badges, offer.actions], [badges, actions], why);
  }
  // The too-big card says why and offers no Download.
  const big = modelOffer(model({ fit: 'tight' }), { chosen: true, hw });
  assert.match(big.note, /^It needs a graphics card with at least 9\.5 GB .* Choose another of your computers under "Download to" above\.$/);
  assert.equal(modelOffer(model(half), { chosen: true }).note, '5.0 GB of 10.0 GB arrived.');
});

test('a download is refused when too big, asks first when gated without a key', () => {
  assert.equal(pickCheck(model({ fit: 'tight' })), 'too-big');
  assert.equal(pickCheck(model({ fit: 'tight', kept_bytes: 10 * GB })), 'go');
  assert.equal(pickCheck(model({ gated: true })), 'terms');
  assert.equal(pickCheck(model({ gated: true }), { hfKey: true }), 'go');
  assert.equal(pickCheck(model()), 'go');
});

test('what is in use for a kind, and its line', () => {
  const here = { model: model({ kept_bytes: 10 * GB }), node: '', name: 'this computer', chosen: true };
  const there = { model: model({ id: 'sdxl', label: 'SDXL', kept_bytes: 7 * GB }), node: 'n2', name: 'Tower', chosen: true };
  const cloud = { chosen: true, label: 'fal.ai' };
  const cases = [
    ['the cloud', { cloud, ready: [here] }, 'Chosen for pictures: fal.ai, on the service\'s computers.'],
    ['the cloud, no label', { cloud: { chosen: true } }, 'Chosen for pictures: a cloud service, on the service\'s computers.'],
    ['the cloud is not used while sending elsewhere', { cloud, send: 'n2', ready: [here, there] }, 'Chosen for pictures: SDXL, ready on Tower.'],
    ['this device\'s model', { ready: [here, there] }, 'Chosen for pictures: Flux, ready on this computer.'],
    ['chosen here, not downloaded', { mine: model() }, 'Chosen for pictures: Flux, but it is not downloaded yet; press Download on its card below.'],
    ['chosen here, partial', { mine: model({ partial: true, kept_bytes: 2 * GB }) }, 'Chosen for pictures: Flux, but only 2.0 GB of 10.0 GB has arrived; press Resume on its card below.'],
    ['chosen here, too big', { mine: model({ fit: 'tight' }) }, 'Chosen for pictures: Flux, but it is too big for this device, so nothing can be made until another model is chosen or it is downloaded to another of your computers.'],
    ['nothing', {}, 'Nothing is chosen for pictures yet. Press Use on a model that is here, or Download and use on one from the list below.'],
  ];
  for (const [why, input, line] of cases) assert.equal(kindChoice('image', input).line, line, why);
  assert.equal(kindChoice('video', { ready: [{ ...there, node: '' }] }).line, 'Chosen for video: SDXL, ready on this computer.');
});

test('choosing on another computer leaves this device\'s own choice and sends the kind there', () => {
  const mine = { image_model: 'flux', video_model: 'wan', on: { music: 'n3' }, share: true };
  const theirs = { image_model: 'old', on: { image: 'n9' }, share: false };
  // Another computer's settings: the model chosen there, its own sending left alone, sharing on.
  assert.deepEqual(withChoice(theirs, 'image', 'sdxl', { keepHere: true, share: true }), { image_model: 'sdxl', on: { image: 'n9' }, share: true });
  // This device: only `on` changes.
  const sent = sendingTo(mine, 'image', 'n2');
  assert.deepEqual(sent, { image_model: 'flux', video_model: 'wan', on: { music: 'n3', image: 'n2' }, share: true });
  assert.equal(sentTo(sent, 'image'), 'n2');
  assert.equal(sentTo(sent, 'image', 'n2'), '', 'sending to itself is this device');
  // Choosing here makes the kind here again; the settings given are not changed.
  assert.deepEqual(withChoice(sent, 'music', 'ace'), { ...sent, music_model: 'ace', on: { image: 'n2' } });
  assert.deepEqual(mine.on, { music: 'n3' });
  assert.equal(mayTry({}, 'image'), false);
  assert.equal(mayTry({ on: { video: 'n2' } }, 'video'), true);
  assert.equal(mayTry({ music_model: 'cloud' }, 'music'), true);
});

test('the cloud window\'s request', () => {
  assert.deepEqual(cloudBody('image', { service: 'openai', url: 'http://x', model: ' ', key: ' sk ' }, true),
    { kind: 'image', service: 'openai', url: '', model: 'gpt-image-1', key: 'sk', choose: true });
  assert.deepEqual(cloudBody('video', { service: 'fal', model: 'fal-ai/wan' }, false),
    { kind: 'video', service: 'fal', url: '', model: 'fal-ai/wan', key: '', choose: false });
  assert.equal(cloudBody('image', { service: 'compatible', url: ' http://127.0.0.1:9/ ' }, false).url, 'http://127.0.0.1:9/');
});

test('search cards by pipeline', () => {
  const cases = [
    [{ repo: 'acme/fix', pipeline: 'image-to-image', downloads: 12600, license: 'mit' }, 'fix', 'From acme. It changes pictures you give it.', '13k downloads · licence: mit'],
    [{ repo: 'acme/clip', pipeline: 'image-to-video', downloads: 400 }, 'clip', 'From acme. It turns a picture into a clip.', '0k downloads · licence: not stated'],
    [{ repo: 'acme/t2v', pipeline: 'text-to-video' }, 't2v', 'From acme. It makes clips from words.', '0k downloads · licence: not stated'],
    [{ repo: 'acme/song', pipeline: 'text-to-audio', downloads: 2000 }, 'song', 'From acme. It makes sound or music from words.', '2k downloads · licence: not stated'],
    [{ repo: 'acme/pic', pipeline: 'text-to-image' }, 'pic', 'From acme. It makes pictures from words.', '0k downloads · licence: not stated'],
  ];
  for (const [r, title, blurb, facts] of cases) assert.deepEqual(searchWords(r), { title, blurb, facts }, r.repo);
});

test('only pictures, video and sound are shown as made', () => {
  const cases = [
    ['image/png', 'image'], ['image/webp', 'image'], ['video/mp4', 'video'], ['audio/wav', 'audio'], ['AUDIO/MPEG', 'audio'],
    ['text/html', null], ['application/json', null], ['image/svg+xml;x', null], ['', null], [undefined, null], ['imagex/png', null],
  ];
  for (const [mime, want] of cases) assert.equal(madeAs(mime), want, String(mime));
});

test('the engine line and the time limit', () => {
  assert.equal(engineState({ engine_installed: true, engine_parts: ['media'], engine_current: true }), 'ready');
  assert.equal(engineState({ engine_installed: true, engine_parts: ['media'], engine_current: false }), 'update');
  assert.equal(engineState({ engine_installed: true, engine_parts: ['training'], engine_current: true }), 'missing');
  assert.equal(engineState({ engine_installed: false }), 'missing');
  for (const [typed, want] of [['', 1200], ['abc', 1200], ['-5', 1200], ['0', 1200], ['600', 600], [' 90 ', 90]]) assert.equal(timeLimit(typed), want, typed);
});
