// An agent asked through the node's MCP endpoint whose turn needs the person's approval, answered in
// the page: while the MCP client waits, the page opens the agent's "From <label>" chat, the live
// state's waiting approval shows as a card, Allow lets the tool run and the client gets the reply.
// Debian's Chromium against the real program, whose model service is scripted on loopback.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { CHROMIUM, PROGRAM, startProgram, until } from './program.mjs';
import { collectPageErrors } from './page_checks.mjs';
import { clickUntil, look } from './page_kit.mjs';
import { startToolCallingService } from './tool_service.mjs';

const KEY = 'cvn_e2e-key-of-the-notebook';

let browser;
before(async () => {
  browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--disable-background-networking'] });
});
after(async () => { await browser?.close(); });

test('an approval of an MCP turn gets its card in the "From <label>" chat, and Allow answers the waiting client', async (t) => {
  const { server: model, bodies } = await startToolCallingService({
    name: 'builtin__desktop__click', args: { x: 120.4, y: 48.6, button: 'left' },
    after: (result) => (/did not allow/.test(result) ? 'Alright, I left it alone.' : 'The click came back.'),
  });
  // No display: the allowed click fails harmlessly and says so. The model library is a closed port.
  const program = await startProgram({
    program: PROGRAM,
    env: { DISPLAY: undefined, WAYLAND_DISPLAY: undefined, MG_HUB_URL: 'http://127.0.0.1:9' },
    config: `default_model = "fake/gpt-test"

[providers.fake]
kind = "openai_compat"
base_url = "http://127.0.0.1:${model.address().port}/v1"
locality = "cloud"
`,
  });
  t.after(async () => { await program.stop(); model.close(); });
  const base = `http://127.0.0.1:${program.port}`;
  const account = path.join(program.dataDir, 'accounts', 'guest');
  fs.writeFileSync(path.join(account, 'secrets.toml'), `api_key_notebook = "${KEY}"\n`, { mode: 0o600 });
  const made = await fetch(`${base}/api/agents`, {
    method: 'POST', headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ slug: 'ann', spec: { name: 'Ann', role: 'Writer', tools: ['builtin:desktop'] } }),
  });
  assert.equal(made.status, 200, await made.text());
  // A page shows the sign-in window until the program is signed in.
  await program.signIn();

  const client = new Client({ name: 'e2e', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(`${base}/mcp`), {
    requestInit: { headers: { Authorization: `Bearer ${KEY}` } },
  }));
  t.after(() => client.close());
  const asking = client.callTool({ name: 'ask_agent', arguments: { agent: 'ann', message: 'Please approve a click' } });
  let settled = false;
  asking.finally(() => { settled = true; }).catch(() => {});
  // The turn is waiting on the person before the page opens.
  await until(async () => {
    const rows = await (await fetch(`${base}/api/sessions`)).json();
    if (!rows.length) return null;
    return (await (await fetch(`${base}/api/sessions/${rows[0].id}/live`)).json()).approvals.length;
  }, 20000, 'the waiting approval');

  const context = await browser.newContext({ viewport: { width: 1280, height: 840 } });
  t.after(() => context.close());
  const page = await context.newPage();
  const errors = collectPageErrors(page);
  await page.goto(`${base}/`);
  await clickUntil(page, '.agent-card[data-slug="ann"]', '#view-chat:not([hidden])');
  const row = page.locator('#sessions .side-row .row-title', { hasText: 'From notebook' });
  await clickUntil(page, row, '#sessions .side-row.active:has-text("From notebook")');
  const card = page.locator('#messages .approval-card');
  await card.waitFor({ timeout: 10000 });
  assert.equal(await card.locator('.ac-text').textContent(), 'Ann wants to click at 120, 49 on this computer.');
  assert.equal(await card.count(), 1);
  assert.equal(settled, false, 'the MCP client still waits');
  await look(page, 'mcp-approval');

  await card.getByRole('button', { name: 'Allow', exact: true }).click();
  await card.locator('.ac-done:has-text("Allowed")').waitFor();
  const asked = await asking;
  assert.equal(asked.isError, false, asked.content[0].text);
  assert.equal(asked.content[0].text, 'The click came back.');
  // The tool ran (the desktop itself answered, no refusal), and the chat shows the reply.
  const result = bodies.at(-1).messages.find((m) => m.role === 'tool');
  assert.match(String(result.content), /^No desktop to control/);
  await until(async () => (await page.locator('#messages').textContent()).includes('The click came back.'), 10000, 'the reply in the page');
  assert.equal(await page.locator('#messages .approval-card').count(), 0, 'the answered card stays away after the redraw');
  assert.deepEqual(errors, [], 'the page logged errors');
});
