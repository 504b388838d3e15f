// The agent and project editors, deleting an agent and bringing it back from Recently deleted, in
// Debian's Chromium against the real program, signed in through the fake account service.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { PROGRAM, startProgram, until } from './program.mjs';
import { SIZES, launch, openPage, look, noticeSaying, nodeCall, openSettingsAt, clickUntil, settled, holdNotices } from './page_kit.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

const node = nodeCall;

test('the editor saves what was changed and keeps what it does not show; a new agent and a project', async (t) => {
  const program = await startProgram({ program: PROGRAM });
  // An agent with grants and members the editor has no box or field for.
  await node(program, 'POST', '/api/agents', {
    slug: 'wren', spec: { name: 'Wren', role: 'Assistant', tools: ['builtin:files', 'skill:notes', 'mcp:github/search', 'skill:*'], allowed_models: ['fake/a'], can_read_team_memory: false, summary: 'Keeps days' },
  });
  await program.signIn();
  const page = await openPage(t, browser, `http://127.0.0.1:${program.port}/`, { stop: program.stop });
  await clickUntil(page, '.agent-card[data-slug=wren] .card-actions .icon-btn[title="Edit Wren"]', '#dlg-agent[open] #agent-grants input[value="builtin:files"]');
  assert.equal(await page.locator('#agent-title').textContent(), 'Edit agent');
  assert.ok(await page.locator('#dlg-agent input[value="builtin:files"]').isChecked());
  await look(page, 'agent-editor', '#dlg-agent');
  // On a phone the Voice menu, its voices listed, ends inside the form.
  await page.locator('#agent-voice option', { hasText: /^Default voice \(/ }).waitFor({ state: 'attached' });
  await page.setViewportSize(SIZES[1]);
  await settled(page);
  const [menu, form] = await Promise.all(['#agent-voice', '#form-agent'].map((s) => page.locator(s).boundingBox()));
  assert.ok(menu.x + menu.width <= form.x + form.width, `the Voice menu ends at ${menu.x + menu.width}, the form at ${form.x + form.width}`);
  await page.setViewportSize(SIZES[0]);
  await settled(page);
  await page.fill('#form-agent [name=role]', 'Personal assistant');
  await page.uncheck('#dlg-agent input[value="builtin:files"]');
  await page.check('#dlg-agent input[value="builtin:time"]');
  await page.fill('#form-agent [name=prompt]', 'You keep my days in order.');
  await page.click('#form-agent [data-r=save]');
  await noticeSaying(page, /^Agent saved\.?$/);
  const wren = await node(program, 'GET', '/api/agents/wren');
  assert.equal(wren.spec.role, 'Personal assistant');
  assert.deepEqual(wren.spec.tools, ['skill:notes', 'mcp:github/search', 'skill:*', 'builtin:time']);
  assert.deepEqual(wren.spec.allowed_models, ['fake/a']);
  assert.equal(wren.spec.can_read_team_memory, false);
  assert.equal(wren.spec.summary, 'Keeps days');
  assert.equal(await node(program, 'GET', '/api/agents/wren/prompt'), 'You keep my days in order.');

  // A new agent saved without touching the grants gets the usual three.
  await page.locator('#dlg-agent[open]').waitFor({ state: 'detached' });
  await page.click('#btn-home');
  await clickUntil(page, '.agent-card.add-card', '#dlg-agent[open] #agent-grants input');
  assert.equal(await page.locator('#agent-title').textContent(), 'New agent');
  await page.fill('#form-agent [name=name]', 'Ada');
  await page.click('#form-agent [data-r=save]');
  await noticeSaying(page, /^Ada is ready\.?$/);
  const agents = await node(program, 'GET', '/api/agents');
  const ada = agents.find((a) => a.spec.name === 'Ada');
  assert.deepEqual(ada.spec.tools, ['builtin:files', 'builtin:time', 'builtin:browser']);
  assert.equal(ada.spec.folders, undefined);
  // The new agent is open: a project for it.
  await page.waitForSelector('#view-chat:not([hidden])');
  await page.locator('#dlg-agent[open]').waitFor({ state: 'detached' });
  await clickUntil(page, '#btn-new-project', '#dlg-project[open]');
  await page.fill('#form-project [name=name]', 'Garden');
  await page.click('#form-project button[type=submit]');
  await noticeSaying(page, /^The project is made\.$/);
  await page.locator('#dlg-project[open]').waitFor({ state: 'detached' });
  await clickUntil(page, '#projects .side-row:has-text("Garden") .row-btn[title="Edit project"]', '#dlg-project[open] .dlg-title:has-text("Edit project: Garden")');
  await look(page, 'project-editor', '#dlg-project');
  await page.fill('#form-project [name=description]', 'Beds and seeds');
  await page.fill('#form-project [name=instructions]', 'Plan by season.');
  await page.click('#form-project button[type=submit]');
  await noticeSaying(page, /^Your changes to the project are saved\.$/);
  const project = (await node(program, 'GET', `/api/agents/${ada.slug}/projects`)).find((p) => p.spec.name === 'Garden');
  assert.equal(project.spec.description, 'Beds and seeds');
  assert.equal(await node(program, 'GET', `/api/agents/${ada.slug}/projects/${project.slug}/instructions`), 'Plan by season.');
});

test('a picture over 5 MB is refused as it is chosen, before anything is sent; a new agent whose picture the node refuses is made once', async (t) => {
  const program = await startProgram({ program: PROGRAM });
  await node(program, 'POST', '/api/agents', { slug: 'wren', spec: { name: 'Wren', role: 'Helper', tools: [] } });
  await program.signIn();
  // The browser notes the refused picture (400) as a failed load.
  const page = await openPage(t, browser, `http://127.0.0.1:${program.port}/`, { allow: [/status of 400/], stop: program.stop });
  await holdNotices(page);
  const notices = () => page.locator('#toasts .toast-text').allTextContents();
  const posts = [];
  page.on('request', (r) => {
    const at = new URL(r.url()).pathname;
    if (r.method() === 'POST' && at.startsWith('/api/agents')) posts.push(at);
  });
  await clickUntil(page, '.agent-card.add-card', '#dlg-agent[open] #agent-grants input');
  await page.fill('#form-agent [name=name]', 'Ada');
  // A real picture, padded past the node's 5 MB: refused at once, the window as it was.
  const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');
  await page.setInputFiles('#agent-avatar-file', { name: 'big.png', mimeType: 'image/png', buffer: Buffer.concat([png, Buffer.alloc(6 * 1024 * 1024)]) });
  await noticeSaying(page, /^That picture is larger than 5 MB\. Choose a smaller one\.$/);
  assert.equal(await page.locator('#dlg-agent[open]').count(), 1);
  assert.equal(await page.locator('#form-agent [name=name]').inputValue(), 'Ada');
  assert.equal(await page.locator('#agent-avatar-preview .avatar.letter').count(), 1);
  await look(page, 'agent-picture-too-large', '#dlg-agent');
  assert.deepEqual(posts, []);
  assert.deepEqual((await node(program, 'GET', '/api/agents')).map((a) => a.spec.name), ['Wren']);
  // Held, the notice would stay over the Create button.
  await page.click('#toasts .toast-x');
  await until(async () => (await notices()).length === 0, 10000, 'the notice closed');

  // A picture of a type the node does not take is refused only once the agent is made: the next
  // Create saves that agent instead of making another.
  await page.setInputFiles('#agent-avatar-file', { name: 'odd.gif', mimeType: 'image/gif', buffer: png });
  for (let press = 1; press <= 2; press++) {
    await page.click('#form-agent [data-r=save]');
    await until(async () => (await notices()).length === press, 10000, `the notice of press ${press}`);
  }
  assert.deepEqual(await notices(), ['Unsupported image type: image/gif.', 'Unsupported image type: image/gif.']);
  assert.deepEqual(posts, ['/api/agents', '/api/agents/ada/avatar', '/api/agents/ada/avatar']);
  assert.equal(await page.locator('#dlg-agent[open]').count(), 1);
  assert.deepEqual((await node(program, 'GET', '/api/agents')).map((a) => a.spec.name), ['Ada', 'Wren']);
  // Closed, the window leaves the agent it made in the team.
  await page.click('#form-agent [data-r=cancel]');
  await page.waitForSelector('.agent-card[data-slug=ada]');
});

test('the agent editor opened from Settings › Agents goes back there however it ends, also after a Create with no name', async (t) => {
  const program = await startProgram({ program: PROGRAM });
  await node(program, 'POST', '/api/agents', { slug: 'wren', spec: { name: 'Wren', role: 'Helper', tools: [] } });
  await program.signIn();
  // The browser notes the picture the node refuses (400) as a failed load.
  const page = await openPage(t, browser, `http://127.0.0.1:${program.port}/`, { allow: [/status of 400/], stop: program.stop });
  // A picture of a type the node does not take: refused only once the agent is made.
  const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');
  const gif = { name: 'odd.gif', mimeType: 'image/gif', buffer: png };
  const save = () => page.click('#form-agent [data-r=save]');
  const cases = [
    { what: 'a new agent, made', open: '#team-new', name: 'Ada', end: async () => { await save(); await noticeSaying(page, /^Ada is ready\.?$/); }, listed: ['Ada', 'Wren'] },
    { what: 'an agent edited, saved', open: '.team-row:has-text("Wren") button', name: 'Robin', end: async () => { await save(); await noticeSaying(page, /^Agent saved\.?$/); }, listed: ['Ada', 'Robin'] },
    {
      what: 'a new agent made, its picture refused, the window closed',
      open: '#team-new',
      name: 'Max',
      end: async () => {
        await page.setInputFiles('#agent-avatar-file', gif);
        await save();
        await noticeSaying(page, /^Unsupported image type: image\/gif\.$/);
        await page.click('#form-agent [data-r=cancel]');
      },
      listed: ['Ada', 'Max', 'Robin'],
    },
  ];
  for (const c of cases) {
    await t.test(c.what, async () => {
      await openSettingsAt(page, 'team');
      const at = await page.evaluate(() => location.hash);
      await clickUntil(page, c.open, '#dlg-agent[open] #agent-grants input');
      // Create with the name left empty is refused: the window stays, its name box to fill in.
      await page.fill('#form-agent [name=name]', '');
      await save();
      await page.waitForFunction(() => document.activeElement && document.activeElement.name === 'name');
      assert.equal(await page.locator('#dlg-agent[open]').count(), 1);
      await page.fill('#form-agent [name=name]', c.name);
      await c.end();
      await page.locator('#dlg-agent[open]').waitFor({ state: 'detached' });
      // Back on Settings › Agents, the list as it now is, and no agent's chat opened behind it.
      let listed = [];
      try {
        await until(async () => {
          listed = await page.locator('#dlg-settings[open] .team-row strong').allTextContents();
          return JSON.stringify(listed) === JSON.stringify(c.listed);
        }, 10000, `Settings › Agents listing ${c.listed.join(', ')}`);
      } catch (e) {
        e.message += `; it lists ${JSON.stringify(listed)}, the address is ${await page.evaluate(() => location.hash)}`;
        throw e;
      }
      assert.equal(await page.evaluate(() => location.hash), at);
    });
  }
});

test('an editor left open while its agent is deleted elsewhere says so, keeps the window and brings nothing back', async (t) => {
  const program = await startProgram({ program: PROGRAM });
  await node(program, 'POST', '/api/agents', { slug: 'wren', spec: { name: 'Wren', role: 'Helper', tools: [] } });
  await program.signIn();
  // The browser notes the refused save (404) as a failed load.
  const page = await openPage(t, browser, `http://127.0.0.1:${program.port}/`, { allow: [/status of 404/], stop: program.stop });
  await clickUntil(page, '.agent-card[data-slug=wren] .card-actions .icon-btn[title="Edit Wren"]', '#dlg-agent[open] #agent-grants input');
  await node(program, 'POST', '/api/agents/wren/delete', {});
  await page.fill('#form-agent [name=role]', 'Gardener');
  await page.click('#form-agent [data-r=save]');
  await noticeSaying(page, /^Wren was deleted, so it cannot be saved\.$/);
  assert.equal(await page.locator('#dlg-agent[open]').count(), 1);
  await look(page, 'agent-save-after-delete');
  assert.deepEqual(await node(program, 'GET', '/api/agents'), []);
  assert.equal((await node(program, 'GET', '/api/trash')).length, 1);
});

test('an agent deleted with its plan comes back from Recently deleted, its project with it', async (t) => {
  const program = await startProgram({ program: PROGRAM });
  for (const [slug, name] of [['wren', 'Wren'], ['leo', 'Leo']]) await node(program, 'POST', '/api/agents', { slug, spec: { name, role: 'Helper', tools: [] } });
  await node(program, 'POST', '/api/agents/leo/projects', { name: 'Site', description: '' });
  await program.signIn();
  const page = await openPage(t, browser, `http://127.0.0.1:${program.port}/`, { stop: program.stop });
  await clickUntil(page, '.agent-card[data-slug=leo] .icon-btn[title="Edit Leo"]', '#dlg-agent[open] [data-r=delete]:not([hidden])');
  await clickUntil(page, '#dlg-agent [data-r=delete]', '#dlg-delete[open] .del-summary');
  assert.equal(await page.locator('#dlg-delete .del-summary').textContent(), 'Leo will be deleted and 1 project.');
  await page.selectOption('#dlg-delete select[data-project="site"]', 'wren');
  assert.equal(await page.locator('#dlg-delete .del-summary').textContent(), 'Leo will be deleted; 1 project moves to Wren.');
  await page.selectOption('#dlg-delete select[data-project="site"]', 'delete');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.r), 'cancel');
  await look(page, 'delete-agent', '#dlg-delete');
  await page.click('#dlg-delete [data-r=go]');
  await noticeSaying(page, /Recently deleted brings it back for 30 days\.$/);
  await page.waitForSelector('.agent-card[data-slug=leo]', { state: 'detached' });

  await openSettingsAt(page, 'trash');
  await page.waitForSelector('.trash-row');
  assert.deepEqual(await page.locator('.trash-row:not(.nested) .trash-name').allTextContents(), ['Leo']);
  await look(page, 'settings-trash', '#dlg-settings');
  await clickUntil(page, '.trash-row:not(.nested) [data-r=restore]', '.settings-page:has-text("Nothing deleted in the last 30 days.")');
  assert.ok((await node(program, 'GET', '/api/agents')).some((a) => a.slug === 'leo'), 'Leo back');
  assert.ok((await node(program, 'GET', '/api/agents/leo/projects')).some((p) => p.spec.name === 'Site'), 'the project back');

  await openSettingsAt(page, 'team');
  assert.deepEqual(await page.locator('.team-row strong').allTextContents(), ['Leo', 'Wren']);
  await look(page, 'settings-agents', '#dlg-settings');
  await openSettingsAt(page, 'office');
  await clickUntil(page, '.office-thumb[data-i="2"]', '.office-big figcaption:text-is("A retro office, if that is your style")');
  await look(page, 'settings-office-soon', '#dlg-settings');
});

test('a project made while the lists are read again stays listed', async (t) => {
  const program = await startProgram({ program: PROGRAM });
  await node(program, 'POST', '/api/agents', { slug: 'wren', spec: { name: 'Wren', role: 'Helper', tools: [] } });
  await program.signIn();
  const page = await openPage(t, browser, `http://127.0.0.1:${program.port}/#/a/wren`, { stop: program.stop });
  await page.waitForSelector('#btn-new-project:not([hidden])');
  // The next read of Wren's projects the change watch makes is answered as it was asked, but only
  // once the project is made: its answer, without the project, comes last.
  let held = null;
  let heldNow;
  const heldSeen = new Promise((resolve) => { heldNow = resolve; });
  await page.route('**/api/agents/wren/projects', async (route) => {
    if (held || route.request().method() !== 'GET') { await route.fallback(); return; }
    held = { route, answer: await route.fetch() };
    heldNow();
  });
  await node(program, 'POST', '/api/agents', { slug: 'leo', spec: { name: 'Leo', role: 'Helper', tools: [] } });
  await heldSeen;
  await clickUntil(page, '#btn-new-project', '#dlg-project[open]');
  await page.fill('#form-project [name=name]', 'Garden');
  await page.click('#form-project button[type=submit]');
  await noticeSaying(page, /^The project is made\.$/);
  await page.waitForSelector('#projects .side-row:has-text("Garden")');
  // The watch sees the project's change while the held read is still out.
  await page.waitForResponse((r) => r.url().endsWith('/api/changes'));
  const readAgain = page.waitForResponse((r) => r.url().endsWith('/api/agents/wren/projects') && r.request() !== held.route.request());
  await held.route.fulfill({ response: held.answer });
  // The old answer changed nothing, and the lists were read once more for the change it missed.
  await readAgain;
  assert.equal(await page.locator('#projects .side-row:has-text("Garden")').count(), 1);
});
