// Settings › Picture, video, music in Debian's Chromium against the real program: the catalogue drawn
// with no engine installed, a picture service on loopback set up (tested, saved and used, its key kept
// as a reference), a trial picture made through it and shown, an answer that is no picture refused,
// another computer that does not answer named, and the service removed again; a downloaded model
// (sparse files where the hub puts them) used, a partial one discarded, a hub search hit and a
// checkpoint of the person's own added; and a model on another computer of the account used from here.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { PROGRAM, startProgram, until } from './program.mjs';
import { startFakes } from './fakes.mjs';
import { launch, openPage, look, noticeSaying, nodeCall, openSettingsAt } from './page_kit.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

// A small picture of four bands, so that the trial's picture shows in the screenshots.
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAGAAAABACAIAAABqVuVZAAAAfElEQVR42u3QMQ0AIAwAMJRwI2I3IhDBjSaEoQMHE7A0qYK2HptEUyBIkCBBggQJEoQgQYIECRJULGieS0KQIEGCBAkSJEgQggQJEiRIULWgdxcJQYIECRIkSJAgQQgSJEiQIEHVgsYIEoIECRIkSJAgQYIQJEiQIEGCivlrpOWWA8ajGAAAAABJRU5ErkJggg==';

// A picture service of the OpenAI style answering every picture request with the PNG; each request kept.
function startPictureService() {
  const calls = [];
  const server = http.createServer((req, res) => {
    let raw = '';
    req.on('data', (d) => { raw += d; });
    req.on('end', () => {
      calls.push({ url: req.url, authorization: req.headers.authorization || '', body: raw ? JSON.parse(raw) : null });
      if (req.method === 'POST' && req.url === '/v1/images/generations') {
        res.writeHead(200, { 'content-type': 'application/json' });
        return res.end(JSON.stringify({ data: [{ b64_json: PNG }] }));
      }
      res.writeHead(404, { 'content-type': 'application/json' });
      return res.end('{"error":{"message":"no such route"}}');
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, calls, url: `http://127.0.0.1:${server.address().port}` })));
}

test('a picture service set up, a trial picture made, the catalogue and the computers drawn', async (t) => {
  const service = await startPictureService();
  const program = await startProgram({ program: PROGRAM });
  await program.signIn();
  await program.fakes.nodes([
    { node_id: 'e2e-node-id', name: 'Test computer', online: true, kind: 'computer' },
    { node_id: 'desk-2', name: 'second-box', online: false, kind: 'computer' },
  ]);
  // The computer that is off answers the page's asks through it with 502: the answer under test.
  const page = await openPage(t, browser, `http://127.0.0.1:${program.port}/`, {
    allow: [/status of 502 \(Bad Gateway\) \S+\/api\/via\/desk-2\/api\/media\/(catalog|config)$/],
    stop: async () => { await program.stop(); service.server.close(); },
  });
  await page.waitForSelector('#home-people');
  await openSettingsAt(page, 'media');
  const pane = page.locator('.media-page');
  const chosen = (kind) => pane.locator(`.media-chosen .media-kind[data-kind=${kind}]`);
  await pane.waitFor();
  assert.equal(await chosen('image').locator('.media-line').textContent(),
    'Nothing is chosen for pictures yet. Press Use on a model that is here, or Download and use on one from the list below.');
  assert.equal(await chosen('image').getByRole('button', { name: 'Try it' }).count(), 0, 'nothing to try yet');
  // The other computer is named, not left out; the catalogue is this computer's, with no engine.
  await pane.getByText('Not reachable now, so its models are not listed: second-box.').waitFor();
  assert.deepEqual(await pane.locator('#media-to option').allTextContents(), ['this device', 'second-box (off right now)']);
  await pane.locator('.media-engine .badge', { hasText: 'NOT INSTALLED' }).waitFor();
  for (const kind of ['image', 'video', 'music']) {
    assert.ok(await pane.locator(`.media-more .media-kind[data-kind=${kind}] .media-model`).count() > 0, `${kind} models listed`);
  }
  await look(page, 'media-page', '#dlg-settings');
  await pane.locator('.media-more .media-kind[data-kind=image]').scrollIntoViewIfNeeded();
  await look(page, 'media-page-models', '#dlg-settings');

  // A model's window opens from its card.
  await pane.locator('.media-more .media-model').first().click();
  await page.locator('#dlg-info[open] .set-h', { hasText: 'Publisher\'s name' }).waitFor();
  await look(page, 'media-model-window', '#dlg-info');
  await page.locator('#dlg-info[open] [data-r=close]').click();

  // The Hugging Face key needs a value before any call.
  await pane.getByRole('button', { name: 'Save the key' }).click();
  await pane.locator('.media-hf .beside-note', { hasText: 'Type the key first.' }).waitFor();

  // The picture service: tested with the typed key, then saved and used.
  await chosen('image').locator('.media-cloud').getByRole('button', { name: 'Set up' }).click();
  const win = page.locator('#dlg-info[open]');
  await win.locator('.dlg-title', { hasText: 'Pictures from a cloud service' }).waitFor();
  assert.equal(await win.locator('[data-for=url]').isHidden(), true, 'only the compatible service has an address');
  await win.locator('[name=service]').selectOption('compatible');
  await win.locator('[name=url]').fill(service.url);
  await win.locator('[name=model]').fill('pic-1');
  await win.locator('[name=key]').fill('sk-pictures');
  await win.getByRole('button', { name: 'Test' }).click();
  await win.locator('.media-cloud-out', { hasText: /^The service made a picture \(\d+ bytes\)\.$/ }).waitFor({ timeout: 20000 });
  await look(page, 'media-cloud-window', '#dlg-info');
  await win.getByRole('button', { name: 'Save and use' }).click();
  await noticeSaying(page, /^Pictures are now made by the cloud service\.$/);
  const { config } = await nodeCall(program, 'GET', '/api/media/config');
  assert.equal(config.image_model, 'cloud');
  assert.equal(config.cloud.image.url, service.url);
  assert.match(config.cloud.image.secret, /^secret:/, 'the key is kept as a reference');
  await chosen('image').locator('.media-line', { hasText: 'Chosen for pictures: Another service, on the service\'s computers.' }).waitFor();
  assert.equal(await chosen('image').locator('.media-cloud .badge', { hasText: 'IN USE' }).count(), 1);

  // Try it: an empty text is refused before any call; then a picture is made and shown.
  await chosen('image').getByRole('button', { name: 'Try it' }).click();
  const tryWin = page.locator('#dlg-info[open]');
  await tryWin.locator('.dlg-title', { hasText: 'Try making a picture' }).waitFor();
  await tryWin.getByRole('button', { name: 'Make it' }).click();
  await tryWin.getByText('Say what to make first.').waitFor();
  const before = service.calls.length;
  await tryWin.locator('[name=prompt]').fill('A lighthouse at dusk');
  await tryWin.getByRole('button', { name: 'Make it' }).click();
  await tryWin.locator('img.media-made').waitFor({ timeout: 20000 });
  await tryWin.getByText(/^Made in \d+ seconds\.$/).waitFor();
  assert.match(await tryWin.getByRole('link', { name: 'Save it' }).getAttribute('download'), /\.png$/);
  const made = service.calls.slice(before).find((c) => c.url === '/v1/images/generations');
  assert.equal(made.authorization, 'Bearer sk-pictures');
  assert.equal(made.body.prompt, 'A lighthouse at dusk');
  assert.equal(made.body.model, 'pic-1');
  await look(page, 'media-try-window', '#dlg-info');

  // An answer of another type is not shown: it was not made, and the type is named.
  await page.route('**/api/media/try', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ mime: 'text/html', b64: 'PGI+aGk8L2I+', name: 'x.html' }) }));
  await tryWin.getByRole('button', { name: 'Make it' }).click();
  await tryWin.locator('[role=alert]', { hasText: /^It was not made\. .*text\/html/ }).waitFor();
  assert.equal(await tryWin.locator('.media-made').count(), 0);
  await page.unroute('**/api/media/try');
  await tryWin.locator('[data-r=close]').click();

  // The other computer as the download target: only that part of the page says it cannot be shown,
  // and says the computer's name as the person wrote it, in each sentence.
  await pane.locator('#media-to').selectOption('desk-2');
  const failed = pane.locator('.media-more .set-failed', { hasText: /^second-box does not answer right now, so its list cannot be shown\./ });
  await failed.waitFor({ timeout: 15000 });
  assert.match(await failed.textContent(), /\. second-box is not linked to your account yet\./);
  await failed.scrollIntoViewIfNeeded();
  await look(page, 'media-page-computer-off', '#dlg-settings');
  await page.locator('.media-chosen .media-kind[data-kind=image] .media-line', { hasText: 'Chosen for pictures: Another service' }).waitFor();
  await page.locator('.media-page #media-to').selectOption('');
  await page.locator('.media-page .media-engine').waitFor();

  // Removed: asked first, then nothing is chosen again.
  await page.locator('.media-chosen .media-kind[data-kind=image] .media-cloud').getByRole('button', { name: 'Remove' }).click();
  await page.locator('#dlg-ask[open] .ask-text', { hasText: 'Remove the cloud service for pictures? Its key is forgotten.' }).waitFor();
  await page.locator('#dlg-ask[open] button[type=submit]').click();
  await noticeSaying(page, /^The cloud service is removed\.$/);
  await until(async () => !(await nodeCall(program, 'GET', '/api/media/config')).config.cloud?.image, 5000, 'the service removed');
  await page.locator('.media-chosen .media-kind[data-kind=image] .media-line', { hasText: /^Nothing is chosen for pictures yet\./ }).waitFor();
});

// A model's files as the hub leaves them, sparse: the whole of it, or part of it still arriving.
function stageHubModel(dataDir, repo, bytes, unfinished = false) {
  const blobs = path.join(dataDir, 'models', 'media', 'hub', 'hub', `models--${repo.replace(/\//g, '--')}`, 'blobs');
  fs.mkdirSync(blobs, { recursive: true });
  const file = path.join(blobs, unfinished ? 'b1.incomplete' : 'b1');
  fs.closeSync(fs.openSync(file, 'w'));
  fs.truncateSync(file, bytes);
}

test('a downloaded model is used for pictures, a partial one discarded, one found on the hub added', async (t) => {
  const fakes = await startFakes();
  const program = await startProgram({ program: PROGRAM, fakes, env: { MG_HUB_URL: fakes.siteUrl } });
  await program.signIn();
  // The model hub: one search hit, and its files when it is added.
  await fakes.site({ path: '/api/models', body: [{ id: 'acme/tiny-pic', downloads: 4200, tags: ['license:mit'] }] });
  await fakes.site({ path: '/api/models/acme/tiny-pic', body: { siblings: [{ rfilename: 'model_index.json', size: 500 }, { rfilename: 'unet/diffusion_pytorch_model.safetensors', size: 2500000000 }] } });
  const images = (await nodeCall(program, 'GET', '/api/media/catalog')).models.filter((m) => m.kind === 'image' && !m.legacy)
    .sort((a, b) => a.size_gb - b.size_gb);
  const [here, half] = images;
  stageHubModel(program.dataDir, here.repo, Math.round(here.size_gb * 1e9));
  stageHubModel(program.dataDir, half.repo, 1e9, true);
  // A trial without the engine is refused (400), which the page turns into its offer: the answer under test.
  const page = await openPage(t, browser, `http://127.0.0.1:${program.port}/`, {
    allow: [/status of 400 \(Bad Request\) \S+\/api\/media\/try$/],
    stop: async () => { await program.stop(); await fakes.stop(); },
  });
  await page.waitForSelector('#home-people');
  await openSettingsAt(page, 'media');
  const pictures = page.locator('.media-chosen .media-kind[data-kind=image]');
  const ready = pictures.locator('.media-ready');
  await ready.waitFor();
  assert.equal(await ready.locator('.ucard-title').textContent(), here.label);
  assert.equal(await ready.locator('.badge').first().textContent(), 'ON THIS COMPUTER');
  await ready.getByRole('button', { name: 'Use for pictures' }).click();
  await noticeSaying(page, new RegExp(`^${here.label.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')} is now used for pictures\\.$`));
  await pictures.locator('.media-line', { hasText: `Chosen for pictures: ${here.label}, ready on this computer.` }).waitFor();
  assert.equal((await nodeCall(program, 'GET', '/api/media/config')).config.image_model, here.id);
  assert.equal(await pictures.getByRole('button', { name: 'Try it' }).count(), 1);
  // Without the engine, a trial says so and offers to install it.
  await pictures.getByRole('button', { name: 'Try it' }).click();
  const tryWin = page.locator('#dlg-info[open]');
  await tryWin.locator('[name=prompt]').fill('A red kite');
  await tryWin.getByRole('button', { name: 'Make it' }).click();
  await tryWin.locator('[role=alert]', { hasText: /^It was not made\. Making pictures, video and music is not installed yet on this computer\.$/ }).waitFor({ timeout: 15000 });
  assert.equal(await tryWin.getByRole('button', { name: 'Install the engine' }).count(), 1);
  await tryWin.locator('[data-r=close]').click();

  const card = (m) => page.locator(`.media-more .media-model[data-id="${m.id}"]`);
  await card(here).locator('.badge', { hasText: 'IN USE' }).waitFor();
  // What arrived is told (with the size, unless the model is too big for this computer).
  assert.match(await card(half).locator('.ucard-note').textContent(), /^1\.0 GB (of [\d.]+ GB )?arrived\./);
  await look(page, 'media-page-ready', '#dlg-settings');

  await card(half).getByRole('button', { name: 'Discard' }).click();
  await page.locator('#dlg-ask[open] .ask-text', { hasText: `Delete the 1.0 GB of ${half.label} that arrived so far? It can be downloaded again any time.` }).waitFor();
  await page.locator('#dlg-ask[open] button[type=submit]').click();
  await noticeSaying(page, /^1\.0 GB is free again\.$/);
  await until(async () => (await card(half).getByRole('button', { name: 'Discard' }).count()) === 0 && !/arrived/.test(await card(half).textContent()), 10000, 'the card drawn again');
  assert.equal(fs.existsSync(path.join(program.dataDir, 'models', 'media', 'hub', 'hub', `models--${half.repo.replace(/\//g, '--')}`)), false);

  // A search of the hub, and a hit added to the list with its size.
  const search = page.locator('.media-search');
  await search.locator('[name=q]').fill('tiny');
  await search.getByRole('button', { name: 'Search' }).click();
  const hit = search.locator('.media-found .ucard', { hasText: 'tiny-pic' });
  await hit.waitFor({ timeout: 15000 });
  assert.equal(await hit.locator('.ucard-blurb').textContent(), 'From acme. It makes pictures from words.');
  assert.equal(await hit.locator('.ucard-facts').textContent(), '4k downloads · licence: mit');
  await look(page, 'media-search', '#dlg-settings');
  await hit.getByRole('button', { name: 'Add to the list' }).click();
  await noticeSaying(page, /^Added\. It is a 2\.5 GB download; choose it on its card\.$/);
  await page.locator('.media-more .media-model', { hasText: 'tiny pic' }).waitFor();
  assert.ok((await nodeCall(program, 'GET', '/api/media/config')).config.custom.some((m) => m.repo === 'acme/tiny-pic'));

  // A checkpoint file of the person's own, picked where the last pick was, listed without a copy.
  const own = path.join(program.dataDir, 'own-models');
  fs.mkdirSync(own);
  fs.closeSync(fs.openSync(path.join(own, 'my-sd.safetensors'), 'w'));
  fs.truncateSync(path.join(own, 'my-sd.safetensors'), 2e9);
  await page.evaluate((dir) => localStorage.setItem('cvn.loadFrom', dir), own);
  await page.getByRole('button', { name: 'Add a model from this computer' }).click();
  const addWin = page.locator('#dlg-info[open]');
  await addWin.locator('.pick-file', { hasText: 'my-sd.safetensors' }).click();
  await addWin.getByText('A checkpoint file', { exact: true }).waitFor();
  assert.equal(await addWin.locator('.media-local-what').textContent(), '2.0 GB; it looks like a picture model (stable-diffusion-1.5).');
  assert.equal(await addWin.locator('[name=kind]').isDisabled(), true, 'a checkpoint is a picture model');
  await addWin.locator('[name=label]').fill('My SD');
  await look(page, 'media-add-own', '#dlg-info');
  await addWin.getByRole('button', { name: 'Add to the list' }).click();
  await noticeSaying(page, /^It is on the list\. Choose it on its card\.$/);
  const mine = page.locator('.media-more .media-model', { hasText: 'My SD' });
  await mine.getByRole('button', { name: 'Use' }).waitFor();
  assert.equal(await mine.getByRole('button', { name: 'Discard' }).count(), 0, 'the person\'s own file is never deleted');
  assert.ok(fs.existsSync(path.join(own, 'my-sd.safetensors')));

  // The Hugging Face key is stored as a secret and never shown (typed once the window has gone).
  await page.locator('#dlg-info[open]').waitFor({ state: 'detached' });
  await page.locator('#media-hf').fill('hf_testkey');
  await page.locator('.media-hf').getByRole('button', { name: 'Save the key' }).click();
  await noticeSaying(page, /^The Hugging Face key is saved\.$/);
  await page.locator('.media-hf .badge', { hasText: 'SAVED' }).waitFor();
  assert.equal(await page.locator('#media-hf').inputValue(), '');
  assert.equal((await nodeCall(program, 'GET', '/api/media/catalog')).hf_key, true);

  // Sharing the engine off, then the advanced settings with a time limit that is no number.
  await page.locator('.media-share input').uncheck();
  await noticeSaying(page, /^Your other devices can no longer use this computer's engine\.$/);
  assert.equal((await nodeCall(program, 'GET', '/api/media/config')).config.share, false);
  await page.locator('.media-adv summary').click();
  await page.locator('.media-adv [name=comfy_url]').fill('http://127.0.0.1:8188');
  await page.locator('.media-adv [name=timeout_secs]').fill('soon');
  await page.locator('.media-adv button[type=submit]').click();
  await noticeSaying(page, /^Saved\.$/);
  const saved = (await nodeCall(program, 'GET', '/api/media/config')).config;
  assert.equal(saved.comfy_url, 'http://127.0.0.1:8188');
  assert.equal(saved.timeout_secs, 1200);
  assert.equal(saved.share, false, 'the advanced save keeps the switch');
  assert.equal(saved.image_model, here.id);
});

test('a model on another computer of the account is used from this device, which keeps its own choice', async (t) => {
  const fakes = await startFakes();
  const desk = await startProgram({ program: PROGRAM, fakes, nodeId: 'desk-node', nodeName: 'Desk' });
  let laptop = null;
  const stop = async () => { await desk.stop(); await laptop?.stop(); await fakes.stop(); };
  let wrapped;
  let model;
  try {
    laptop = await startProgram({ program: PROGRAM, fakes, nodeId: 'laptop-node', nodeName: 'Laptop' });
    await desk.signIn();
    await laptop.signIn();
    // The laptop's access key, sealed under the account's key when it signed in.
    const config = fs.readFileSync(path.join(laptop.dataDir, 'accounts', 'guest', 'config.toml'), 'utf8');
    wrapped = config.match(/wrapped_key\s*=\s*"([^"]+)"/)[1];
    const images = (await nodeCall(laptop, 'GET', '/api/media/catalog')).models.filter((m) => m.kind === 'image' && !m.legacy);
    model = images[0];
    stageHubModel(laptop.dataDir, model.repo, Math.round(model.size_gb * 1e9));
    // This device has its own choice, not downloaded here.
    const own = (await nodeCall(desk, 'GET', '/api/media/config')).config;
    await nodeCall(desk, 'POST', '/api/media/config', { config: { ...own, image_model: images[1].id } });
  } catch (e) { await stop(); throw e; }
  await fakes.nodes([
    { node_id: 'desk-node', name: 'Desk', online: true, kind: 'computer', addresses: [`127.0.0.1:${desk.port}`] },
    { node_id: 'laptop-node', name: 'Laptop', online: true, kind: 'computer', addresses: [`127.0.0.1:${laptop.port}`], wrapped_key: wrapped },
  ]);
  const page = await openPage(t, browser, `http://127.0.0.1:${desk.port}/`, { stop });
  await page.waitForSelector('#home-people');
  await openSettingsAt(page, 'media');
  const pictures = page.locator('.media-chosen .media-kind[data-kind=image]');
  const ready = pictures.locator('.media-ready', { hasText: model.label });
  await ready.waitFor({ timeout: 20000 });
  assert.equal(await ready.locator('.badge').first().textContent(), 'ON LAPTOP');
  assert.equal(await ready.locator('.ucard-facts').textContent(), 'Made on Laptop, the result comes back here.');
  assert.match(await pictures.locator('.media-line').textContent(), /^Chosen for pictures: .*, but /, 'this device\'s own choice is not downloaded');
  await ready.getByRole('button', { name: 'Use for pictures' }).click();
  await noticeSaying(page, /is now used for pictures, made on Laptop\.$/);
  await pictures.locator('.media-line', { hasText: `Chosen for pictures: ${model.label}, ready on Laptop.` }).waitFor();
  const mine = (await nodeCall(desk, 'GET', '/api/media/config')).config;
  assert.equal(mine.on.image, 'laptop-node');
  assert.notEqual(mine.image_model, model.id, 'this device keeps its own choice');
  const theirs = (await nodeCall(laptop, 'GET', '/api/media/config')).config;
  assert.equal(theirs.image_model, model.id);
  assert.equal(theirs.share, true);

  // The laptop as the download target: its own catalogue, with the model in use there.
  await page.locator('#media-to').selectOption('laptop-node');
  await page.locator('.media-engine strong', { hasText: 'Engine on Laptop' }).waitFor({ timeout: 20000 });
  await page.locator(`.media-more .media-model[data-id="${model.id}"] .badge`, { hasText: 'IN USE' }).waitFor();
  await look(page, 'media-page-other-computer', '#dlg-settings');
});

test('a model is downloaded and used: the download followed to its end, then a failed one told', async (t) => {
  const program = await startProgram({ program: PROGRAM, signedIn: true });
  const page = await openPage(t, browser, `http://127.0.0.1:${program.port}/`, { stop: () => program.stop() });
  // The engine's side stands in the browser: installed and current, a music model that fits, and
  // a download whose state the test sets.
  let model = null;
  let download = { status: 'idle' };
  const asked = [];
  await page.route('**/api/media/catalog', async (route) => {
    const res = await route.fetch();
    const cat = await res.json();
    Object.assign(cat, { engine_installed: true, engine_parts: ['base', 'media'], engine_current: true, free_disk_bytes: 1e13 });
    model = cat.models.find((m) => m.kind === 'music' && !m.legacy);
    Object.assign(model, { fit: 'gpu', gated: false });
    await route.fulfill({ response: res, json: cat });
  });
  await page.route('**/api/media/engine/download', async (route) => {
    asked.push(route.request().postDataJSON());
    download = { status: 'downloading', model: model.repo, completed: 5e8, total: 2e9 };
    await route.fulfill({ json: { ok: true } });
  });
  await page.route('**/api/media/engine/status', (route) => route.fulfill({ json: { download, running: true } }));
  await page.waitForSelector('#home-people');
  await openSettingsAt(page, 'media');
  const card = page.locator(`.media-more .media-model[data-id="${model.id}"]`);
  await page.locator('.media-engine .badge', { hasText: 'READY' }).waitFor();
  await card.getByRole('button', { name: 'Download and use' }).click();
  const follow = card.locator('.media-follow');
  await follow.locator('.dl-label', { hasText: `Fetching ${model.label}…` }).waitFor();
  await follow.locator('.dl-line', { hasText: '500 MB of 2.0 GB' }).waitFor();
  assert.deepEqual(asked, [{ kind: 'music', model: model.repo }]);
  assert.equal((await nodeCall(program, 'GET', '/api/media/config')).config.music_model, model.id, 'chosen before the download');
  await card.scrollIntoViewIfNeeded();
  await look(page, 'media-page-download', '#dlg-settings');
  download = { status: 'done', model: model.repo };
  await noticeSaying(page, new RegExp(`^${model.label.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')} is ready\\.$`));

  // Chosen and still without its files (the stand-in wrote none): Download again, and it fails.
  await card.locator('.badge', { hasText: 'CHOSEN' }).waitFor();
  await card.getByRole('button', { name: 'Download', exact: true }).click();
  await follow.locator('.dl-label').waitFor();
  download = { status: 'failed', model: model.repo, error: 'no space left on device' };
  await follow.locator('[role=alert]', { hasText: `${model.label} stopped downloading. No space left on device. Press Resume on its card to carry on from what arrived.` }).waitFor();
});
