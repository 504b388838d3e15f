// The node's MCP endpoint through a real MCP client: the SDK's Streamable HTTP transport connects
// with an access key, lists the tools and calls them against the running program, whose agent
// answers through a small OpenAI-compatible model service on loopback.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { startProgram, until } from './program.mjs';
import { startToolCallingService } from './tool_service.mjs';

const KEY = 'cvn_e2e-key-of-the-notebook';

function connectWith(program, key, options = {}) {
  const client = new Client({ name: 'e2e', version: '1.0.0' });
  const transport = new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${program.port}/mcp`), {
    requestInit: key ? { headers: { Authorization: `Bearer ${key}` } } : undefined,
    ...options,
  });
  return { client, connecting: client.connect(transport) };
}

// The program with the agent "ann", whose model asks to type "x" on the desktop (which waits for
// the person's approval) and then answers "Typed it.".
async function startTypingAgent(env = {}) {
  const { server: model, bodies } = await startToolCallingService({
    name: 'builtin__desktop__type_text', args: { text: 'x' }, after: () => 'Typed it.',
  });
  // No display: the allowed typing fails harmlessly and says so.
  const program = await startProgram({
    env: { DISPLAY: undefined, WAYLAND_DISPLAY: undefined, ...env },
    config: `default_model = "fake/gpt-test"

[providers.fake]
kind = "openai_compat"
base_url = "http://127.0.0.1:${model.address().port}/v1"
locality = "cloud"
`,
  });
  const account = path.join(program.dataDir, 'accounts', 'guest');
  fs.writeFileSync(path.join(account, 'secrets.toml'), `api_key_notebook = "${KEY}"\n`, { mode: 0o600 });
  fs.mkdirSync(path.join(account, 'agents', 'ann'), { recursive: true });
  fs.writeFileSync(path.join(account, 'agents', 'ann', 'agent.toml'), 'name = "Ann"\nrole = "writer"\ntools = ["builtin:desktop"]\n');
  return { program, model, bodies, base: `http://127.0.0.1:${program.port}` };
}

// The one chat and the approval its turn waits for, as the node's API shows them.
async function waitingApproval(base) {
  const chats = await until(async () => {
    const list = await (await fetch(`${base}/api/sessions`)).json();
    const rows = Array.isArray(list) ? list : (list.sessions ?? list.chats ?? []);
    return rows.length ? rows : null;
  }, 20000, 'the MCP chat');
  assert.equal(chats.length, 1);
  const chat = chats[0].id;
  const live = await until(async () => {
    const state = await (await fetch(`${base}/api/sessions/${chat}/live`)).json();
    return state.approvals.length ? state : null;
  }, 20000, 'the waiting approval');
  assert.equal(live.approvals.length, 1);
  return { chat, approval: live.approvals[0] };
}

async function allow(base, chat, approval) {
  const answered = await fetch(`${base}/api/approvals/${approval.id}`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ allow: true, session: chat }),
  });
  assert.equal(answered.status, 200);
  assert.deepEqual(await answered.json(), { ok: true });
}

// Streams "Hello from Ann." in two pieces for every chat request.
function startModelService() {
  const server = http.createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      if (!req.url.endsWith('/chat/completions')) {
        res.writeHead(404, { 'content-type': 'application/json' });
        return res.end('{"error":{"message":"no such route"}}');
      }
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      const chunk = (delta, finish) => `data: ${JSON.stringify({ choices: [{ delta, index: 0, ...(finish ? { finish_reason: finish } : {}) }] })}\n\n`;
      res.end(chunk({ content: 'Hello from ' }) + chunk({ content: 'Ann.' }) + chunk({}, 'stop') + 'data: [DONE]\n\n');
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

test('an MCP client lists and calls the tools with a key', async () => {
  const model = await startModelService();
  const program = await startProgram({ config: `default_model = "fake/gpt-test"

[providers.fake]
kind = "openai_compat"
base_url = "http://127.0.0.1:${model.address().port}/v1"
locality = "cloud"
` });
  try {
    const account = path.join(program.dataDir, 'accounts', 'guest');
    // The key check reads secrets.toml afresh on every request.
    fs.writeFileSync(path.join(account, 'secrets.toml'), `api_key_notebook = "${KEY}"\n`, { mode: 0o600 });
    fs.mkdirSync(path.join(account, 'agents', 'ann'), { recursive: true });
    fs.writeFileSync(path.join(account, 'agents', 'ann', 'agent.toml'), 'name = "Ann"\nrole = "writer"\n');

    const { client, connecting } = connectWith(program, KEY);
    await connecting;
    try {
      assert.match(client.getInstructions(), /^This is notebook's connection to Corvane\./);
      const { tools } = await client.listTools();
      assert.deepEqual(tools.map((t) => t.name), ['list_agents', 'ask_agent', 'list_chats', 'read_chat']);

      const agents = await client.callTool({ name: 'list_agents', arguments: {} });
      assert.equal(agents.isError, false);
      assert.deepEqual(JSON.parse(agents.content[0].text), [{ name: 'Ann', role: 'writer', slug: 'ann' }]);

      const chats = await client.callTool({ name: 'list_chats', arguments: { limit: 5 } });
      assert.equal(chats.content[0].text, '[]');

      const refused = await client.callTool({ name: 'ask_agent', arguments: { agent: 'ann' } });
      assert.equal(refused.isError, true);
      assert.equal(refused.content[0].text, 'agent and message are both needed.');

      const asked = await client.callTool({ name: 'ask_agent', arguments: { agent: 'ann', message: 'Hi Ann' } });
      assert.equal(asked.isError, false, asked.content[0].text);
      assert.equal(asked.content[0].text, 'Hello from Ann.');
      assert.equal(asked.structuredContent.reply, 'Hello from Ann.');
      const listed = JSON.parse((await client.callTool({ name: 'list_chats', arguments: {} })).content[0].text);
      assert.deepEqual(listed.map((c) => [c.chat_id, c.title, c.agent]), [[asked.structuredContent.chat_id, 'From notebook', 'ann']]);
    } finally {
      await client.close();
    }

    // A wrong key does not connect.
    const wrong = connectWith(program, 'cvn_wrong');
    await assert.rejects(wrong.connecting);
  } finally {
    await program.stop();
    model.close();
  }
});

// An agent asked over MCP that needs the person's approval waits in its "From <label>" chat like any
// other: the chat's live state lists the approval, and allowing it there lets the tool run while
// the MCP client still waits for the reply.
test('an approval of an MCP turn is answered in its chat while the client waits', async () => {
  const { program, model, bodies, base } = await startTypingAgent();
  try {
    const { client, connecting } = connectWith(program, KEY);
    await connecting;
    try {
      const asking = client.callTool({ name: 'ask_agent', arguments: { agent: 'ann', message: 'Type x' } });
      let settled = false;
      asking.finally(() => { settled = true; }).catch(() => {});

      const { chat, approval } = await waitingApproval(base);
      assert.deepEqual(Object.keys(approval), ['type', 'id', 'tool_id', 'name', 'input']);
      assert.deepEqual({ ...approval, id: undefined }, { type: 'approval', id: undefined, tool_id: 'call_1', name: 'builtin__desktop__type_text', input: { text: 'x' } });
      assert.equal(settled, false, 'the MCP client still waits');

      await allow(base, chat, approval);

      const asked = await asking;
      assert.equal(asked.isError, false, asked.content[0].text);
      assert.equal(asked.content[0].text, 'Typed it.');
      assert.equal(asked.structuredContent.chat_id, chat);
      // The tool ran (the desktop itself answered), and nothing waits any more.
      const result = bodies.at(-1).messages.find((m) => m.role === 'tool');
      assert.match(result.content, /^No desktop to control/);
      assert.deepEqual((await (await fetch(`${base}/api/sessions/${chat}/live`)).json()).approvals, []);
    } finally {
      await client.close();
    }
  } finally {
    await program.stop();
    model.close();
  }
});

// A client whose own time limit is shorter than the person takes to approve: the progress the node
// sends while the turn waits starts the limit again each time, and the call ends with the reply.
test('progress keeps an MCP call alive past the client\'s time limit while it waits for an approval', async () => {
  const { program, model, base } = await startTypingAgent({ MG_MCP_PROGRESS_MS: '250' });
  try {
    const { client, connecting } = connectWith(program, KEY);
    await connecting;
    try {
      const progress = [];
      const asking = client.callTool({ name: 'ask_agent', arguments: { agent: 'ann', message: 'Type x' } }, undefined, {
        timeout: 3000, resetTimeoutOnProgress: true, onprogress: (p) => progress.push(p.progress),
      });
      let settled = false;
      asking.finally(() => { settled = true; }).catch(() => {});

      const { chat, approval } = await waitingApproval(base);
      // Fourteen ticks of 250 ms: the call has outlived its 3 s.
      await until(() => settled || progress.length >= 14, 20000, 'the progress past the time limit');
      if (settled) await asking;  // shows why it ended early
      assert.equal(settled, false, 'the MCP client still waits');

      await allow(base, chat, approval);

      const asked = await asking;
      assert.equal(asked.isError, false, asked.content[0].text);
      assert.equal(asked.content[0].text, 'Typed it.');
      assert.equal(asked.structuredContent.chat_id, chat);
      assert.deepEqual(progress, progress.map((_, i) => i + 1));
    } finally {
      await client.close();
    }
  } finally {
    await program.stop();
    model.close();
  }
});

// A client that signs in with OAuth tries that when its key is refused: it finds no sign-in
// documents, so it registers at /register, where it is told that there is no sign-in here and
// where to make a key, instead of taking the page for an answer. With its key it never asks.
test('an OAuth-capable MCP client is told where to make a key, not handed the page', async () => {
  const program = await startProgram();
  try {
    const account = path.join(program.dataDir, 'accounts', 'guest');
    fs.writeFileSync(path.join(account, 'secrets.toml'), `api_key_notebook = "${KEY}"\n`, { mode: 0o600 });
    const asked = [];
    const fetchLogged = (url, init) => {
      asked.push(`${init?.method ?? 'GET'} ${new URL(url).pathname}`);
      return fetch(url, init);
    };
    const callback = 'http://127.0.0.1:9/callback';
    const authProvider = {
      get redirectUrl() { return callback; },
      get clientMetadata() { return { client_name: 'e2e', redirect_uris: [callback] }; },
      clientInformation: () => undefined,
      saveClientInformation: () => {},
      tokens: () => undefined,
      saveTokens: () => {},
      redirectToAuthorization: () => { throw new Error('there is no sign-in page to open'); },
      saveCodeVerifier: () => {},
      codeVerifier: () => '',
    };

    const refused = connectWith(program, undefined, { authProvider, fetch: fetchLogged });
    await assert.rejects(refused.connecting, (e) => {
      assert.equal(e.message, 'A key is required. Make one for this app under Settings \u203a Tools \u203a Advanced \u203a Connect an app to your agents.');
      return true;
    });
    assert.ok(asked.includes('POST /register'), asked.join(', '));
    assert.ok(asked.some((a) => a.startsWith('GET /.well-known/')), asked.join(', '));

    asked.length = 0;
    const { client, connecting } = connectWith(program, KEY, { authProvider, fetch: fetchLogged });
    await connecting;
    try {
      const { tools } = await client.listTools();
      assert.equal(tools.length, 4);
      assert.deepEqual(asked.filter((a) => !a.endsWith(' /mcp')), []);
    } finally {
      await client.close();
    }
  } finally {
    await program.stop();
  }
});
