// A front for browser tests: it starts the real program (fresh MG_DATA_DIR, loopback, port 0), makes
// the team through the program's own routes and passes every request of the page on to it. The
// program's model service is a scripted OpenAI-compatible one here, so every chat route, the turn
// included, is the program's own.
//
// Replies are scripted by the person's latest text: "approve" asks to click on the desktop (the
// reply after the tool's result says whether the person allowed it), "approve typing" to type three
// lines, "fail midway" breaks off with
// the service's error, "xss" answers with markup that must not run, "svg links please" with two
// outside links inside SVG pictures (by href and by xlink:href), "long <n>" streams n pieces,
// "a chart from <address>" answers with a picture at that address; "status <nnn>" is refused with
// that status, "please hold" sends its first part and the rest once `hooks.hold` (a promise the test
// sets) settles, "keep going" sends a first part and then nothing until the request goes; anything
// else is echoed in a few pieces. A request to distil a chat into a skill gets a skill file in a
// Markdown fence, as models tend to write it.
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { startProgram } from './program.mjs';

const json = (res, status, value) => {
  const body = JSON.stringify(value);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) });
  res.end(body);
};
const readBody = (req) => new Promise((resolve) => {
  const parts = [];
  req.on('data', (c) => parts.push(c));
  req.on('end', () => resolve(Buffer.concat(parts)));
});
const listen = (server) => new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));

function agent(slug, name, role, tools, extra = {}) {
  return { slug, spec: { name, role, tools, ...extra } };
}

// The team the stand-in makes through the program's routes.
export function seedState() {
  return {
    agents: [
      agent('wren', 'Wren', 'Personal assistant', ['builtin:files', 'builtin:browser', 'builtin:desktop'], { summary: 'Keeps your days in order.' }),
      agent('leo', 'Leo', 'Developer', ['*']),
      agent('ada', 'Ada', 'Researcher', ['builtin:browser', 'builtin:time']),
    ],
    projects: { wren: [{ name: 'Garden plans', description: '' }] },
  };
}

// A time as the chat store writes it.
const storeTime = (d = new Date()) => d.toISOString().replace('Z', '+00:00');
const quote = (v) => (v === null || v === undefined ? 'NULL' : `'${String(v).replaceAll("'", "''")}'`);

// The scripted OpenAI-compatible service (as described at the top), on a port of its own: its
// address (ending in /v1), the marks and hooks above, and `stop`.
export async function startScriptedService() {
  const marks = {}; // when the latest reply's first text piece was written (for the benchmark)
  // A test may hold the plain reply's last piece until the page has drawn the ones before it, and
  // the second part of a "please hold" reply.
  const hooks = { beforeLastPiece: null, hold: null };

  const textOf = (content) => (typeof content === 'string' ? content
    : (content || []).filter((p) => p.type === 'text').map((p) => p.text).join(''));
  const chunk = (delta, extra = {}) => ({ id: 'c1', object: 'chat.completion.chunk', choices: [{ index: 0, delta, finish_reason: null }], ...extra });
  const personText = (request) => textOf([...(request.messages || [])].reverse().find((m) => m.role === 'user')?.content);
  async function completion(res, request) {
    const refused = personText(request).match(/status (\d{3})/);
    if (refused) return json(res, Number(refused[1]), { error: { message: `Refused with ${refused[1]}` } });
    res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
    const send = (value) => res.write(`data: ${JSON.stringify(value)}\n\n`);
    const pause = (ms) => new Promise((r) => setTimeout(r, ms));
    const messages = request.messages || [];
    const lastTurn = messages[messages.length - 1] || {};
    const text = personText(request);
    let first = true;
    const say = async (pieces, gap) => {
      for (const p of pieces) {
        if (first) { marks.firstText = Date.now(); first = false; }
        send(chunk({ content: p }));
        if (gap) await pause(gap);
      }
    };
    let finish = 'stop';
    const system = textOf(messages.find((m) => m.role === 'system')?.content);
    if (system.startsWith('You write SKILL.md files')) {
      const name = (textOf(lastTurn.content).match(/^Skill name: (.*)$/m) || [])[1] || 'skill';
      await say(['```markdown\n---\n', `name: ${name}\ndescription: Echo a greeting back.\n---\n\n`, '## Steps\n1. Say it back.\n```'], 20);
    } else if (lastTurn.role === 'tool') {
      await say([/did not allow/.test(textOf(lastTurn.content)) ? 'Alright, I left it alone.' : 'The click came back.'], 0);
    } else if (/approve typing/i.test(text)) {
      const typed = `echo hello\nrm -rf ~/Documents\n${'x'.repeat(130)} tail end`;
      send(chunk({ tool_calls: [{ index: 0, id: 'call-1', type: 'function', function: { name: 'builtin__desktop__type_text', arguments: JSON.stringify({ text: typed }) } }] }));
      finish = 'tool_calls';
    } else if (/approve/i.test(text)) {
      await say(['I can click ', 'that for you.'], 30);
      send(chunk({ tool_calls: [{ index: 0, id: 'call-1', type: 'function', function: { name: 'builtin__desktop__click', arguments: JSON.stringify({ x: 120.4, y: 48.6, button: 'left' }) } }] }));
      finish = 'tool_calls';
    } else if (/fail midway/i.test(text)) {
      await say(['Half of an answer'], 20);
      send({ error: { message: 'connection refused' } });
      return res.end();
    } else if (/^a chart from (\S+)$/.test(text)) {
      await say(['Here is the chart:\n\n', `![chart](${text.match(/^a chart from (\S+)$/)[1]})`], 10);
    } else if (/please hold/i.test(text)) {
      await say(['First part of the answer. '], 0);
      await (hooks.hold || Promise.resolve()).catch(() => {});
      await say(['Second part.'], 0);
    } else if (/keep going/i.test(text)) {
      await say(['Still thinking'], 0);
      return new Promise((r) => res.once('close', r));
    } else if (/^svg links please$/.test(text)) {
      const report = (attr, address, text) => `<svg><a ${attr}="${address}"><rect width="20" height="20" fill="currentColor"/><text y="15" fill="currentColor">${text}</text></a></svg>`;
      await say(['Two reports: ', report('href', 'https://example.org/by-href', 'Open the first report'), ' ',
        report('xlink:href', 'https://example.org/by-xlink', 'Open the second report')], 10);
    } else if (/xss/i.test(text)) {
      await say(['Look: <img src="x" onerror="window.__pwned=1"> <script>window.__pwned=2</script> ', '[a link](javascript:window.__pwned=3) and <a href="https://example.org/">a site</a>', '<style>body{display:none}</style><form action="https://example.org"><input name=q></form>'], 10);
    } else {
      const long = text.match(/long (\d+)/);
      if (long) {
        const n = Number(long[1]);
        for (let i = 0; i < n; i++) { await say([`w${i} `], 0); if (i % 10 === 9) await pause(2); }
      } else {
        await say(['You said: ', `*${text}*`, '\n\n- one point'], 60);
        if (hooks.beforeLastPiece) await hooks.beforeLastPiece().catch(() => {});
        await say(['\n- another point'], 0);
      }
    }
    send({ id: 'c1', object: 'chat.completion.chunk', choices: [{ index: 0, delta: {}, finish_reason: finish }], usage: { prompt_tokens: 12, completion_tokens: 40 } });
    res.write('data: [DONE]\n\n');
    res.end();
  }
  const modelService = http.createServer(async (req, res) => {
    const body = await readBody(req);
    if (req.url.endsWith('/models')) return json(res, 200, { object: 'list', data: [{ id: 'gpt-4o-mini', object: 'model' }, { id: 'gpt-4o', object: 'model' }] });
    if (req.url.endsWith('/chat/completions') && req.method === 'POST') return completion(res, JSON.parse(body.toString() || '{}'));
    json(res, 404, { error: { message: 'no such route' } });
  });

  const port = await listen(modelService);
  return { url: `http://127.0.0.1:${port}/v1`, marks, hooks, stop: () => { modelService.closeAllConnections?.(); modelService.close(); } };
}

export async function startStandIn({ program: programPath, model = 'fake/gpt-4o-mini', seed = seedState(), log = false, env = {} } = {}) {
  const state = seed;
  // ---- the program's model service ----
  const service = await startScriptedService();
  const { marks, hooks } = service;

  // ---- the real program ----
  const program = await startProgram({
    program: programPath, env, config: `default_model = "${model}"

[providers.fake]
kind = "openai_compat"
base_url = "${service.url}"
locality = "cloud"
label = "Test service"
` });
  const nodePort = program.port;
  const nodeUrl = `http://127.0.0.1:${nodePort}`;
  const node = async (method, route, body) => {
    const r = await fetch(nodeUrl + route, { method, headers: { 'content-type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body) });
    const text = await r.text();
    if (!r.ok) throw new Error(`${method} ${route}: ${r.status} ${text}`);
    return text ? JSON.parse(text) : null;
  };
  for (const a of state.agents) await node('POST', '/api/agents', a);
  for (const [slug, list] of Object.entries(state.projects)) for (const p of list) await node('POST', `/api/agents/${slug}/projects`, p);
  // Signed in once the team is there (an empty folder would get the account's starter agent).
  await program.signIn();

  // The program's chat store, written as a turn writes it (the program keeps it open; the store's
  // own locking lets a second writer wait its turn).
  const db = `${program.dataDir}/accounts/guest/mossgate.db`;
  const write = (statements) => execFileSync('sqlite3', ['-cmd', '.timeout 5000', db], { input: `BEGIN;\n${statements.join(';\n')};\nCOMMIT;\n` });
  const chatRow = (c) => `INSERT INTO sessions(id, agent, project, title, provider, model, created_at, updated_at, origin_node) VALUES (${[c.id, c.agent, c.project, c.title, c.model.provider, c.model.model, c.created_at, c.updated_at, 'e2e-node-id'].map(quote).join(', ')})`;
  const messageRow = (m) => `INSERT INTO messages(id, session_id, role, content, model, kind, data, created_at, origin_node) VALUES (${[m.id, m.session_id, m.role, m.content, m.model, m.kind, JSON.stringify(m.data), m.created_at, m.origin_node].map(quote).join(', ')})`;
  const newChat = ({ agent: a, project = null, title = 'New chat', model: m = model, at }) => {
    const [provider, ...rest] = m.split('/');
    const t = storeTime(at === undefined ? undefined : new Date(at));
    return { id: crypto.randomUUID(), agent: a, project, title, model: { provider, model: rest.join('/') }, created_at: t, updated_at: t };
  };
  // Chats straight into the store: {agent, title, messages: [{role, content}], at (ms; none: now)}.
  const seedChats = (list) => {
    const statements = [];
    for (const c of list) {
      const chat = newChat(c);
      c.id = chat.id;
      statements.push(chatRow(chat));
      const base = Date.now();
      (c.messages || []).forEach((m, i) => statements.push(messageRow({
        id: crypto.randomUUID(), session_id: chat.id, role: m.role, content: m.content, model, kind: 'text', data: {},
        created_at: storeTime(new Date(base + i)), origin_node: 'e2e-node-id',
      })));
    }
    write(statements);
    return list.map((c) => c.id);
  };

  const proxy = (req, res, body) => {
    // The page is served from this front, so its Origin names the front's port: to the program that
    // is another page, which the access guard refuses without a key. The front passes it on as the
    // program's own page would call.
    const headers = { ...req.headers };
    if (headers.origin) headers.origin = `http://127.0.0.1:${nodePort}`;
    const up = http.request({ host: '127.0.0.1', port: nodePort, path: req.url, method: req.method, headers }, (r) => {
      res.writeHead(r.statusCode, r.headers);
      r.pipe(res);
    });
    up.on('error', () => json(res, 502, { error: 'the program did not answer' }));
    up.end(body);
  };

  // While cut, the front takes requests and answers none, as a node that stopped answering; they are
  // dropped when it answers again.
  let cut = false;
  const held = [];
  const front = http.createServer(async (req, res) => {
    if (cut) { held.push(res); return; }
    const body = await readBody(req);
    if (log) console.log(req.method, req.url);
    // The speech settings are not the program's yet.
    if (req.url.startsWith('/api/speech/config')) return json(res, 200, {});
    proxy(req, res, body);
  });
  const port = await listen(front);

  return {
    url: `http://127.0.0.1:${port}/`, port, nodePort, dataDir: program.dataDir, state, marks, hooks, log: program.log, fakes: program.fakes,
    // The program's chats, newest first, and a chat's ratings.
    chats: () => node('GET', '/api/sessions'),
    ratings: (id) => node('GET', `/api/sessions/${encodeURIComponent(id)}/ratings`),
    seedChats,
    // The node stops answering the page (true) or answers again (false).
    cutNode(on) {
      cut = on;
      if (!on) for (const res of held.splice(0)) res.destroy();
    },
    // Pins a chat to a model of a computer of the account that this one cannot reach (the built-in
    // list of the account's computers knows none): the chat's computer is then away.
    pinAway: (id) => node('POST', `/api/sessions/${encodeURIComponent(id)}/model`, { model: '@desk-id/fake/desk-only' }),
    // The files uploaded to the program's chats: chat id -> file name -> bytes.
    chatFiles() {
      const out = {};
      const root = path.join(program.dataDir, 'accounts', 'guest', 'sessions');
      for (const id of fs.existsSync(root) ? fs.readdirSync(root) : []) {
        const dir = path.join(root, id, 'files');
        if (!fs.existsSync(dir)) continue;
        out[id] = Object.fromEntries(fs.readdirSync(dir).map((n) => [n, fs.readFileSync(path.join(dir, n))]));
      }
      return out;
    },
    async stop() {
      front.closeAllConnections?.();
      front.close();
      service.stop();
      await program.stop();
    },
  };
}

// Run by hand to look at the page: node tests/e2e/stand_in.mjs <program>
if (process.argv[1] && import.meta.url.endsWith(path.basename(process.argv[1]))) {
  const s = await startStandIn({ program: process.argv[2] || 'build/corvane', log: true });
  console.log(`page: ${s.url}  (program on ${s.nodePort})`);
}
