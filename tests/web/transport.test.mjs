import assert from 'node:assert/strict';
import { test } from 'node:test';
import { api, failureText, setAskers, useAccessKey, NOT_READ, TUNNEL_EMPTY_LIMIT, TUNNEL_STOPPED } from '../../web/src/transport.js';

// This computer's page with "Require a key" on: two calls leave without a key; the first one's
// refusal asks for one, and the second one's refusal arrives only after the answer.
test('a call refused for want of a key that was given meanwhile goes again with it, asking once', async () => {
  globalThis.localStorage ??= { getItem: () => null, setItem: () => {}, removeItem: () => {} };
  const good = 'k-1234567890abcdef';
  let releaseLate;
  const late = new Promise((r) => { releaseLate = r; });
  const seen = [];
  globalThis.fetch = async (url, options) => {
    const auth = (options.headers || {}).authorization || '';
    seen.push(`${url} ${auth ? 'key' : 'none'}`);
    if (auth === `Bearer ${good}`) return new Response(JSON.stringify({ ok: url }), { status: 200, headers: { 'content-type': 'application/json' } });
    if (url === '/api/late') await late;
    return new Response(JSON.stringify({ error: 'a key is needed' }), { status: 401, headers: { 'content-type': 'application/json' } });
  };
  let asked = 0;
  setAskers({ askKey: async () => { asked += 1; useAccessKey(good); return true; } });
  useAccessKey('');
  const first = api('/api/first', { quiet: true });
  const second = api('/api/late', { quiet: true });
  assert.deepEqual(await first, { ok: '/api/first' });
  releaseLate();
  assert.deepEqual(await second, { ok: '/api/late' });
  assert.equal(asked, 1);
  assert.deepEqual(seen, ['/api/first none', '/api/late none', '/api/first key', '/api/late key']);

  // A key that is refused itself still asks again.
  useAccessKey('k-wrong');
  setAskers({ askKey: async () => { asked += 1; return false; } });
  await assert.rejects(api('/api/other', { quiet: true }), /a key is needed/);
  assert.equal(asked, 2);
});

// A refusal's words: the node's own when it gave them; a refusal of what the page sent says so
// (the body the node refuses in plain text, or through the tunnel with no status text at all);
// other statuses keep their status text, which the failure wording reads.
test('a refusal without words of its own says the page sent what the node could not read', async () => {
  const answer = (status, body, type, statusText) => new Response(body, { status, statusText, headers: type ? { 'content-type': type } : {} });
  const cases = [
    [answer(400, '{"error":"That message is too long to send. Attach it as a file instead."}', 'application/json', 'Bad Request'),
      'That message is too long to send. Attach it as a file instead.'],
    [answer(422, 'Failed to deserialize the JSON body into the target type: rank: invalid type', 'text/plain', 'Unprocessable Entity'), NOT_READ],
    [answer(413, 'Failed to buffer the request body: length limit exceeded', 'text/plain', 'Payload Too Large'), NOT_READ],
    [answer(413, 'Failed to buffer the request body: length limit exceeded', 'text/plain', ''), NOT_READ],
    [answer(405, null, null, 'Method Not Allowed'), NOT_READ],
    [answer(401, 'no key', 'text/plain', 'Unauthorized'), 'Unauthorized'],
    [answer(404, null, null, 'Not Found'), 'Not Found'],
    [answer(429, null, null, ''), 'status 429'],
    [answer(502, 'upstream gone', 'text/plain', 'Bad Gateway'), 'Bad Gateway'],
  ];
  for (const [res, want] of cases) assert.equal(await failureText(res), want, `${res.status} ${res.statusText}`);
});

// A chat's attachment of 20 MB through the tunnel: the account service takes at most 12 MiB in one
// call (as the real one does), so the body goes in parts and the request names them; what reaches
// the computer is the file, byte for byte. A part the service refuses fails the call with its words.
test('a big body goes through the tunnel in parts the service takes, and arrives whole', async () => {
  globalThis.localStorage ??= { getItem: () => null, setItem: () => {}, removeItem: () => {} };
  const { tunnelFetch } = await import('../../web/src/transport.js');
  const { update } = await import('../../web/src/state.js');
  update({ tunnelNode: 'node-1', accessKey: '' });
  const file = new Uint8Array(20_000_000);
  for (let i = 0; i < file.length; i++) file[i] = (i * 7919) >> 3;
  const uploads = new Map();
  let reached = null;
  let refuse = null;
  globalThis.fetch = async (url, options) => {
    const op = new URL(url, 'http://host/').searchParams.get('op');
    if (options.body.length > 12 * 1024 * 1024) {
      return new Response('Failed to buffer the request body: length limit exceeded', { status: 413, headers: { 'content-type': 'text/plain' } });
    }
    const body = JSON.parse(options.body);
    const json = (value, status = 200) => new Response(JSON.stringify(value), { status, headers: { 'content-type': 'application/json' } });
    if (op === 'tunnel_upload') {
      if (refuse) return json({ error: refuse }, 413);
      const id = body.upload || `u${uploads.size + 1}`;
      uploads.set(id, (uploads.get(id) || '') + body.body);
      return json({ upload: id });
    }
    assert.equal(op, 'tunnel_request');
    const text = body.upload ? uploads.get(body.upload) : body.body;
    reached = { path: body.path, method: body.method, bytes: Buffer.from(text, 'base64') };
    return json({ id: 't1', chunks: [{ seq: 0, status: 200, headers: { 'content-type': 'application/json' }, body: btoa('{"name":"big.bin"}'), done: true }] });
  };
  const res = await tunnelFetch('/api/sessions/c1/files', { method: 'POST', body: new Blob([file]), headers: { 'x-filename': 'big.bin' } });
  assert.deepEqual(await res.json(), { name: 'big.bin' });
  assert.equal(reached.path, '/api/sessions/c1/files');
  assert.equal(reached.method, 'POST');
  assert.ok(Buffer.from(file).equals(reached.bytes), 'the computer got the file as it was');

  refuse = 'That file is larger than 50 MB, the most the web host passes on to your computer.';
  await assert.rejects(tunnelFetch('/api/sessions/c1/files', { method: 'POST', body: file }), { message: refuse });
});

test('a reply through the tunnel that stops coming ends with words instead of waiting for ever', async () => {
  globalThis.localStorage ??= { getItem: () => null, setItem: () => {}, removeItem: () => {} };
  const { tunnelFetch } = await import('../../web/src/transport.js');
  const { update } = await import('../../web/src/state.js');
  update({ tunnelNode: 'node-1', accessKey: '' });
  let mores = 0;
  globalThis.fetch = async (url) => {
    const op = new URL(url, 'http://host/').searchParams.get('op');
    const json = (value) => new Response(JSON.stringify(value), { status: 200, headers: { 'content-type': 'application/json' } });
    if (op === 'tunnel_request') {
      return json({ id: 't1', chunks: [{ seq: 0, status: 200, headers: { 'content-type': 'application/octet-stream' }, body: btoa('first'), done: false }] });
    }
    assert.equal(op, 'tunnel_more');
    mores += 1;
    // One more piece after a few empty answers, then nothing: the count starts again at a piece.
    return json({ chunks: mores === 3 ? [{ seq: 1, body: btoa(' second'), done: false }] : [] });
  };
  const res = await tunnelFetch('/api/sessions/c1/files/film.bin');
  const reader = res.body.getReader();
  const seen = [];
  await assert.rejects((async () => {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      seen.push(new TextDecoder().decode(value));
    }
  })(), { message: TUNNEL_STOPPED });
  assert.deepEqual(seen, ['first', ' second']);
  assert.equal(mores, 3 + TUNNEL_EMPTY_LIMIT);
});
