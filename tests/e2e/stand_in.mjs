// A scripted front for browser tests: it starts the real program (fresh MG_DATA_DIR, loopback, port
// 0), makes the team through the program's own routes, and answers, in their wire format, only the
// chat routes that need a turn, which the program does not serve yet: creating a chat, sending,
// approvals, live state, context, participants, interview mode, chat files and a chat's model.
// Chats and messages it makes go into the program's chat store as the turn would write them, so
// that the list, a chat's row and messages, renaming, moving, deleting, ratings and every other
// request are the program's. It also plays an OpenAI-compatible model service for the program's
// model list.
//
// Replies are scripted by the message text: "approve" asks to click on the desktop, "tools" runs a
// file tool, "xss" answers with markup that must not run, "long <n>" streams n pieces; anything
// else is echoed in a few pieces.
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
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
    participants: {},
    interview: {},
    files: {},
  };
}

// A time as the chat store writes it.
const storeTime = (d = new Date()) => d.toISOString().replace('Z', '+00:00');
const quote = (v) => (v === null || v === undefined ? 'NULL' : `'${String(v).replaceAll("'", "''")}'`);

export async function startStandIn({ program: programPath, model = 'fake/gpt-4o-mini', seed = seedState(), log = false } = {}) {
  const state = seed;
  const approvals = new Map(); // approval id -> resolve(allow)
  const live = new Map();      // chat id -> partial text
  let stamp = 1;
  const marks = {}; // when the latest reply's first text frame was written (for the benchmark)

  // ---- the model service the program lists models from ----
  const modelService = http.createServer((req, res) => {
    if (req.url.endsWith('/models')) return json(res, 200, { object: 'list', data: [{ id: 'gpt-4o-mini', object: 'model' }, { id: 'gpt-4o', object: 'model' }] });
    json(res, 404, { error: { message: 'no such route' } });
  });
  const modelPort = await listen(modelService);

  // ---- the real program ----
  const program = await startProgram({
    program: programPath, config: `default_model = "${model}"

[providers.fake]
kind = "openai_compat"
base_url = "http://127.0.0.1:${modelPort}/v1"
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

  // The program's chat store, written as a turn writes it (the program keeps it open; the store's
  // own locking lets a second writer wait its turn).
  const db = `${program.dataDir}/accounts/guest/mossgate.db`;
  const write = (statements) => execFileSync('sqlite3', ['-cmd', '.timeout 5000', db], { input: `BEGIN;\n${statements.join(';\n')};\nCOMMIT;\n` });
  const chatRow = (c) => `INSERT INTO sessions(id, agent, project, title, provider, model, created_at, updated_at, origin_node) VALUES (${[c.id, c.agent, c.project, c.title, c.model.provider, c.model.model, c.created_at, c.updated_at, 'e2e-node-id'].map(quote).join(', ')})`;
  const messageRow = (m) => `INSERT INTO messages(id, session_id, role, content, model, kind, data, created_at, origin_node) VALUES (${[m.id, m.session_id, m.role, m.content, m.model, m.kind, JSON.stringify(m.data), m.created_at, m.origin_node].map(quote).join(', ')})`;
  const touch = (id, title) => `UPDATE sessions SET updated_at = ${quote(storeTime())}${title === undefined ? '' : `, title = ${quote(title)}`} WHERE id = ${quote(id)}`;
  const newChat = ({ agent: a, project = null, title = 'New chat', model: m = model }) => {
    const [provider, ...rest] = m.split('/');
    const t = storeTime();
    return { id: crypto.randomUUID(), agent: a, project, title, model: { provider, model: rest.join('/') }, created_at: t, updated_at: t };
  };
  // Chats straight into the store: {agent, title, messages: [{role, content}]}.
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
  const chatOf = async (id) => {
    const r = await fetch(`${nodeUrl}/api/sessions/${encodeURIComponent(id)}`);
    return r.ok ? r.json() : null;
  };
  const messagesOf = (id) => node('GET', `/api/sessions/${encodeURIComponent(id)}/messages`);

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

  const message = (chat, role, content, kind = 'text', data = {}, title = undefined) => {
    const m = { id: crypto.randomUUID(), session_id: chat, role, content, model, kind, data, created_at: storeTime(), origin_node: 'e2e-node-id' };
    write([messageRow(m), touch(chat, title)]);
    return m;
  };

  async function streamReply(res, chat, body) {
    res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache', 'x-accel-buffering': 'no' });
    const send = (ev) => res.write(`data: ${JSON.stringify(ev)}\n\n`);
    const pause = (ms) => new Promise((r) => setTimeout(r, ms));
    const text = body.text || '';
    let reply = '';
    const say = async (pieces, gap) => {
      for (const p of pieces) {
        if (!reply) marks.firstText = Date.now();
        reply += p;
        live.set(chat.id, reply);
        send({ type: 'text', text: p });
        if (gap) await pause(gap);
      }
    };
    if (/approve/i.test(text)) {
      await say(['I can click ', 'that for you.'], 30);
      message(chat.id, 'assistant', reply);
      reply = '';
      const call = { type: 'tool_call', id: 'call-1', name: 'builtin__desktop__click', input: { x: 120.4, y: 48.6, button: 'left' } };
      send(call);
      const id = crypto.randomUUID();
      const allowed = new Promise((resolve) => approvals.set(id, resolve));
      send({ type: 'approval', id, tool_id: 'call-1', name: 'builtin__desktop__click', input: call.input });
      const allow = await allowed;
      const output = allow ? 'clicked at 120, 49' : 'error: The person did not allow this.';
      send({ type: 'tool_result', id: 'call-1', name: call.name, output, is_error: !allow });
      message(chat.id, 'assistant', '', 'tool', { id: 'call-1', name: call.name, input: call.input, output, is_error: !allow });
      await say([allow ? 'Done: I clicked it.' : 'Alright, I left it alone.'], 0);
      message(chat.id, 'assistant', reply);
    } else if (/tools/i.test(text)) {
      send({ type: 'tool_call', id: 'call-2', name: 'builtin__files__read_file', input: { path: 'notes.md' } });
      await pause(30);
      send({ type: 'tool_result', id: 'call-2', name: 'builtin__files__read_file', output: '# Notes\nBuy seeds.', is_error: false });
      message(chat.id, 'assistant', '', 'tool', { id: 'call-2', name: 'builtin__files__read_file', input: { path: 'notes.md' }, output: '# Notes\nBuy seeds.', is_error: false });
      await say(['Your notes say: ', '**buy seeds**.'], 20);
      message(chat.id, 'assistant', reply);
    } else if (/fail midway/i.test(text)) {
      await say(['Half of an answer'], 20);
      send({ type: 'error', message: 'error: {"error":{"message":"connection refused"}}' });
      message(chat.id, 'error', reply);
    } else if (/xss/i.test(text)) {
      await say(['Look: <img src="x" onerror="window.__pwned=1"> <script>window.__pwned=2</script> ', '[a link](javascript:window.__pwned=3) and <a href="https://example.org/">a site</a>', '<style>body{display:none}</style><form action="https://example.org"><input name=q></form>'], 10);
      message(chat.id, 'assistant', reply);
    } else {
      const long = text.match(/long (\d+)/);
      if (long) {
        const n = Number(long[1]);
        marks.firstText = Date.now();
        for (let i = 0; i < n; i++) { reply += `w${i} `; send({ type: 'text', text: `w${i} ` }); if (i % 10 === 9) await pause(2); }
        live.set(chat.id, reply);
      } else {
        await say(['You said: ', `*${text}*`, '\n\n- one point', '\n- another point'], 60);
      }
      message(chat.id, 'assistant', reply);
    }
    send({ type: 'done', input_tokens: 12, output_tokens: 40 });
    live.delete(chat.id);
    stamp += 1;
    res.end();
  }

  async function standIn(req, res, body) {
    const url = new URL(req.url, 'http://x');
    const p = url.pathname;
    const m = req.method;
    const parse = () => { try { return JSON.parse(body.toString() || 'null'); } catch { return null; } };
    let r;
    if (p === '/api/speech/config') return json(res, 200, {});
    if (p === '/api/sessions' && m === 'POST') {
      const b = parse() || {};
      const chat = newChat({ agent: b.agent, project: b.project || null, title: b.title ?? 'New chat', model: b.model || model });
      write([chatRow(chat)]);
      stamp += 1;
      return json(res, 200, chat);
    }
    if ((r = p.match(/^\/api\/approvals\/([^/]+)$/)) && m === 'POST') {
      const resolve = approvals.get(decodeURIComponent(r[1]));
      approvals.delete(decodeURIComponent(r[1]));
      if (!resolve) return json(res, 410, { error: 'That request has already been answered or has expired.' });
      resolve((parse() || {}).allow === true);
      return json(res, 200, { ok: true });
    }
    if (!(r = p.match(/^\/api\/sessions\/([^/]+)(\/.*)?$/))) return false;
    const id = decodeURIComponent(r[1]);
    const rest = r[2] || '';
    if (rest === '/live') {
      const msgs = await messagesOf(id);
      return json(res, 200, { count: msgs.length, last: msgs.length ? msgs[msgs.length - 1].id : '', partial: live.get(id) || '', running: live.has(id) });
    }
    if (rest === '/context') {
      const n = (await messagesOf(id)).length;
      return json(res, 200, { compact_at: 80, limit: 32000, live: n, messages: n, summary: null, used: 1500 + 200 * n });
    }
    if (rest === '/participants') {
      const chat = await chatOf(id);
      if (m === 'POST') state.participants[id] = ((parse() || {}).agents || []).filter((s) => chat && s !== chat.agent);
      return json(res, 200, m === 'POST' ? { agents: state.participants[id], ok: true } : { agents: state.participants[id] || [] });
    }
    if (rest === '/interview') {
      if (m === 'POST') state.interview[id] = !!(parse() || {}).on;
      return json(res, 200, { on: !!state.interview[id] });
    }
    if (rest === '/files' && m === 'POST') {
      const name = decodeURIComponent(req.headers['x-filename'] || 'file').split(/[/\\]/).pop() || 'file';
      (state.files[id] ||= {})[name] = body;
      return json(res, 200, { name, size: body.length, mime: 'application/octet-stream' });
    }
    if ((r = rest.match(/^\/files\/(.+)$/))) {
      const bytes = (state.files[id] || {})[decodeURIComponent(r[1])];
      if (!bytes) { res.writeHead(404); return res.end(); }
      res.writeHead(200, { 'content-type': 'text/plain' });
      return res.end(bytes);
    }
    if (rest === '/model' && m === 'POST') {
      if (!(await chatOf(id))) return json(res, 400, { error: 'no such session' });
      const [prov, ...mm] = (parse() || {}).model.split('/');
      write([`UPDATE sessions SET provider = ${quote(prov)}, model = ${quote(mm.join('/'))} WHERE id = ${quote(id)}`]);
      stamp += 1;
      return json(res, 200, { ok: true });
    }
    if (rest === '/send' && m === 'POST') {
      const chat = await chatOf(id);
      if (!chat) return json(res, 400, { error: 'no such session' });
      const b = parse() || {};
      if (!String(b.text || '').trim() && !(b.attachments || []).length) return json(res, 400, { error: 'empty message' });
      if (/away/i.test(b.text)) {
        return json(res, 409, { away: true, error: '**Desk** is off or out of reach. You can read this chat; it answers when Desk is back, or pick a model on this device for it.', here_name: 'Test computer', home: 'desk-id', home_name: 'Desk', local_only: false });
      }
      const title = chat.title === 'New chat' ? (String(b.text).slice(0, 40) || 'Files') : undefined;
      message(id, 'user', b.text, 'text', (b.attachments || []).length ? { attachments: b.attachments.map((n) => ({ name: n })) } : {}, title);
      streamReply(res, chat, b);
      return true;
    }
    return false;
  }

  const front = http.createServer(async (req, res) => {
    const body = await readBody(req);
    if (log) console.log(req.method, req.url);
    if (req.url.startsWith('/api/changes')) return json(res, 200, { stamp });
    const done = await standIn(req, res, body);
    if (done === false) proxy(req, res, body);
  });
  const port = await listen(front);

  return {
    url: `http://127.0.0.1:${port}/`, port, nodePort, dataDir: program.dataDir, state, marks, log: program.log,
    bump() { stamp += 1; },
    // The program's chats, newest first, and a chat's ratings.
    chats: () => node('GET', '/api/sessions'),
    ratings: (id) => node('GET', `/api/sessions/${encodeURIComponent(id)}/ratings`),
    seedChats(list) { const ids = seedChats(list); stamp += 1; return ids; },
    async stop() {
      front.closeAllConnections?.();
      front.close();
      modelService.close();
      await program.stop();
    },
  };
}

// Run by hand to look at the page: node tests/e2e/stand_in.mjs <program>
if (process.argv[1] && import.meta.url.endsWith(path.basename(process.argv[1]))) {
  const s = await startStandIn({ program: process.argv[2] || 'build/corvane', log: true });
  console.log(`page: ${s.url}  (program on ${s.nodePort})`);
}
