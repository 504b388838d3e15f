// A scripted front for browser tests: it starts the real program (fresh MG_DATA_DIR, loopback, port
// 0) and answers, in their wire format, the chat and agent routes that the program does not serve
// yet; every other request (the page's files, the node, models and ratings routes) goes to the
// program. It also plays an OpenAI-compatible model service for the program's model list.
//
// Replies are scripted by the message text: "approve" asks to click on the desktop, "tools" runs a
// file tool, "xss" answers with markup that must not run, "long <n>" streams n pieces; anything
// else is echoed in a few pieces.
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { startProgram } from './program.mjs';

const now = () => new Date().toISOString();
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
  return { slug, spec: { name, role, tools, folders: null, default_model: null, locality: null, voice: null, summary: '', archived: false, ...extra }, dir: `/agents/${slug}`, has_avatar: false };
}

// The team and chats the stand-in starts with.
export function seedState() {
  return {
    agents: [
      agent('wren', 'Wren', 'Personal assistant', ['builtin:files', 'builtin:browser', 'builtin:desktop'], { summary: 'Keeps your days in order.' }),
      agent('leo', 'Leo', 'Developer', ['*']),
      agent('ada', 'Ada', 'Researcher', ['builtin:browser', 'builtin:time']),
    ],
    projects: { wren: [{ slug: 'garden', agent: 'wren', spec: { name: 'Garden plans', description: '', default_model: null, archived: false }, dir: '/p', file_count: 2 }], leo: [], ada: [] },
    sessions: [],
    messages: {},
    participants: {},
    interview: {},
    ratings: {},
    files: {},
  };
}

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

  const chatOf = (id) => state.sessions.find((c) => c.id === id);
  const message = (chat, role, content, kind = 'text', data = {}) => {
    const m = { id: crypto.randomUUID(), session_id: chat, role, content, model: model, kind, data, created_at: now(), origin_node: 'e2e-node-id' };
    (state.messages[chat] ||= []).push(m);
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
    chat.updated_at = now();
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
    if (p === '/api/agents' && m === 'GET') return json(res, 200, state.agents);
    if ((r = p.match(/^\/api\/agents\/([^/]+)\/avatar$/))) { res.writeHead(404); return res.end(); }
    if ((r = p.match(/^\/api\/agents\/([^/]+)\/projects$/)) && m === 'GET') return json(res, 200, state.projects[decodeURIComponent(r[1])] || []);
    if ((r = p.match(/^\/api\/agents\/([^/]+)\/projects\/([^/]+)\/delete$/)) && m === 'POST') {
      const [slug, proj] = [decodeURIComponent(r[1]), decodeURIComponent(r[2])];
      const keep = (parse() || {}).keep || {};
      const project = (state.projects[slug] || []).find((x) => x.slug === proj);
      state.projects[slug] = (state.projects[slug] || []).filter((x) => x.slug !== proj);
      state.sessions = state.sessions.filter((c) => !(c.agent === slug && c.project === proj && !keep[c.id]));
      for (const c of state.sessions) if (c.project === proj) c.project = null;
      stamp += 1;
      return json(res, 200, { ok: true, summary: `The project "${project ? project.spec.name : proj}" was deleted.` });
    }
    if (p === '/api/sessions' && m === 'GET') return json(res, 200, [...state.sessions].sort((a, b) => (a.updated_at < b.updated_at ? 1 : -1)));
    if (p === '/api/sessions' && m === 'POST') {
      const b = parse() || {};
      const mod = (b.model || model).split('/');
      const chat = { id: crypto.randomUUID(), agent: b.agent, project: b.project || null, title: b.title ?? 'New chat', model: { provider: mod[0], model: mod.slice(1).join('/') }, created_at: now(), updated_at: now() };
      state.sessions.push(chat);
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
    if (p === '/api/fs/file' && m === 'GET') {
      const file = url.searchParams.get('path');
      try {
        if (fs.statSync(file).isDirectory()) return json(res, 400, { error: 'Drop files, not folders.' });
        res.writeHead(200, { 'content-type': 'application/octet-stream' });
        return res.end(fs.readFileSync(file));
      } catch (e) { return json(res, 400, { error: e.message }); }
    }
    if (!(r = p.match(/^\/api\/sessions\/([^/]+)(\/.*)?$/))) return false;
    const id = decodeURIComponent(r[1]);
    const rest = r[2] || '';
    const chat = chatOf(id);
    if (rest === '' && m === 'DELETE') {
      state.sessions = state.sessions.filter((c) => c.id !== id);
      stamp += 1;
      return json(res, 200, { ok: true, summary: chat ? `The chat "${chat.title}" was deleted.` : '' });
    }
    if (rest === '' && m === 'GET') return chat ? json(res, 200, chat) : (res.writeHead(404), res.end());
    if (rest === '/messages') return json(res, 200, state.messages[id] || []);
    if (rest === '/live') {
      const msgs = state.messages[id] || [];
      return json(res, 200, { count: msgs.length, last: msgs.length ? msgs[msgs.length - 1].id : '', partial: live.get(id) || '', running: live.has(id) });
    }
    if (rest === '/ratings') return json(res, 200, state.ratings[id] || {});
    if (rest === '/context') return json(res, 200, { compact_at: 80, limit: 32000, live: (state.messages[id] || []).length, messages: (state.messages[id] || []).length, summary: null, used: 1500 + 200 * (state.messages[id] || []).length });
    if (rest === '/files-on') return m === 'GET' ? json(res, 200, { elsewhere: false }) : json(res, 200, { here: true, ok: true });
    if (rest === '/participants') {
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
    if (!chat) return json(res, 400, { error: 'no such session' });
    if (rest === '/title') { chat.title = (parse() || {}).title.trim(); chat.updated_at = now(); stamp += 1; return json(res, 200, { ok: true }); }
    if (rest === '/model') { const [prov, ...mm] = (parse() || {}).model.split('/'); chat.model = { provider: prov, model: mm.join('/') }; stamp += 1; return json(res, 200, { ok: true }); }
    if (rest === '/move') {
      const b = parse() || {};
      chat.agent = b.agent; chat.project = b.project || null; chat.updated_at = now(); stamp += 1;
      return json(res, 200, { ok: true, agent: chat.agent, project: chat.project });
    }
    if (rest === '/send' && m === 'POST') {
      const b = parse() || {};
      if (!String(b.text || '').trim() && !(b.attachments || []).length) return json(res, 400, { error: 'empty message' });
      if (/away/i.test(b.text)) {
        return json(res, 409, { away: true, error: '**Desk** is off or out of reach. You can read this chat; it answers when Desk is back, or pick a model on this device for it.', here_name: 'Test computer', home: 'desk-id', home_name: 'Desk', local_only: false });
      }
      message(id, 'user', b.text, 'text', (b.attachments || []).length ? { attachments: b.attachments.map((n) => ({ name: n })) } : {});
      if (chat.title === 'New chat') chat.title = String(b.text).slice(0, 40) || 'Files';
      streamReply(res, chat, b);
      return true;
    }
    return false;
  }

  const front = http.createServer(async (req, res) => {
    const body = await readBody(req);
    if (log) console.log(req.method, req.url);
    if (req.method === 'POST' && req.url.startsWith('/api/account/feedback')) {
      const b = JSON.parse(body.toString() || '{}');
      (state.ratings[b.session] ||= {})[b.message] = b.rating;
      return proxy(req, res, body);
    }
    if (req.url.startsWith('/api/changes')) return json(res, 200, { stamp });
    const done = await standIn(req, res, body);
    if (done === false) proxy(req, res, body);
  });
  const port = await listen(front);

  return {
    url: `http://127.0.0.1:${port}/`, port, nodePort, dataDir: program.dataDir, state, marks, log: program.log,
    bump() { stamp += 1; },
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
