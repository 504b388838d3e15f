// The node's OpenAI-style endpoint through the official openai client: the running program serves
// an installed model through the stand-in model runner (tests/support/fake_llama_server.py), the
// client passing an access key as its API key.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

import OpenAI from 'openai';

import { startProgram } from './program.mjs';

const KEY = 'cvn_e2e-key-of-the-script';

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A GGUF header without metadata or tensors: enough for an installed model.
function gguf() {
  const b = Buffer.alloc(24);
  b.write('GGUF', 0, 'latin1');
  b.writeUInt32LE(3, 4);
  return b;
}

test('the openai client chats with the computer\'s own models', async () => {
  const runnerPort = await freePort();
  const program = await startProgram({
    env: { MG_RUNNER_PORT: String(runnerPort) },
  });
  try {
    const account = path.join(program.dataDir, 'accounts', 'guest');
    fs.writeFileSync(path.join(account, 'secrets.toml'), `api_key_script = "${KEY}"\n`, { mode: 0o600 });
    const llama = path.join(program.dataDir, 'runtime', 'llama');
    fs.mkdirSync(llama, { recursive: true });
    fs.copyFileSync(path.resolve('tests/support/fake_llama_server.py'), path.join(llama, 'llama-server'));
    fs.chmodSync(path.join(llama, 'llama-server'), 0o755);
    fs.writeFileSync(path.join(llama, 'VERSION'), 'b1 cpu\n');
    fs.writeFileSync(path.join(llama, 'fake.json'), JSON.stringify({ reply: 'Bonjour à vous' }));
    const models = path.join(program.dataDir, 'models');
    fs.mkdirSync(path.join(models, 'variants'), { recursive: true });
    fs.writeFileSync(path.join(models, 'tiny.gguf'), gguf());
    fs.writeFileSync(path.join(models, 'variants', 'brief.json'),
      JSON.stringify({ name: 'brief', base_file: 'tiny.gguf', system: 'Be brief.' }));

    const client = new OpenAI({ apiKey: KEY, baseURL: `http://127.0.0.1:${program.port}/api/serve/v1`, maxRetries: 0 });

    const list = await client.models.list();
    assert.deepEqual(list.data, [
      { id: 'tiny.gguf', object: 'model', owned_by: 'this computer' },
      { id: 'variant:brief', object: 'model', owned_by: 'this computer' },
    ]);

    const messages = [{ role: 'user', content: 'Say hello' }];
    const whole = await client.chat.completions.create({ model: 'variant:brief', messages });
    assert.equal(whole.choices[0].message.content, 'Bonjour à vous');
    assert.equal(whole.model, 'tiny.gguf');

    const stream = await client.chat.completions.create({ model: 'tiny.gguf', messages, stream: true });
    let text = '';
    let pieces = 0;
    for await (const chunk of stream) {
      text += chunk.choices[0]?.delta?.content ?? '';
      pieces += 1;
    }
    assert.equal(text, 'Bonjour à vous');
    assert.ok(pieces >= 2);

    // The variant's system text reached the runner before the person's message.
    const sent = fs.readFileSync(path.join(llama, 'requests.jsonl'), 'utf8').trim().split('\n').map((l) => JSON.parse(l));
    assert.deepEqual(sent[0].messages, [{ role: 'system', content: 'Be brief.' }, ...messages]);

    // Refusals arrive as the client's own errors, with their status, code and text.
    const refusals = [
      ['an unknown model', () => client.chat.completions.create({ model: 'variant:nosuch', messages }),
        OpenAI.NotFoundError, 404, 'model_not_found', "The model 'variant:nosuch' does not exist here."],
      ['a body without a model', () => client.chat.completions.create({ messages }),
        OpenAI.BadRequestError, 400, null, 'The request names no model: give "model", one of GET /api/serve/v1/models.'],
    ];
    // A caller from elsewhere (here: a page of another site) needs a key; a wrong one is refused.
    for (const apiKey of ['cvn_wrong', KEY.slice(0, -1)]) {
      const stranger = new OpenAI({ apiKey, baseURL: client.baseURL, maxRetries: 0, defaultHeaders: { Origin: 'http://script.example' } });
      refusals.push([`the key ${apiKey}`, () => stranger.chat.completions.create({ model: 'tiny.gguf', messages }),
        OpenAI.AuthenticationError, 401, 'invalid_api_key', 'access key required']);
      refusals.push([`the key ${apiKey} listing`, () => stranger.models.list(),
        OpenAI.AuthenticationError, 401, 'invalid_api_key', 'access key required']);
    }
    for (const [what, call, kind, status, code, message] of refusals) {
      await assert.rejects(call(), (e) => {
        assert.ok(e instanceof kind, `${what}: ${e}`);
        assert.equal(e.status, status, what);
        assert.equal(e.code, code, what);
        assert.equal(e.type, 'invalid_request_error', what);
        assert.equal(e.error.message, message, what);
        return true;
      });
    }
    // With a key of the node's the same stranger is served.
    const made = await (await fetch(`http://127.0.0.1:${program.port}/api/auth/keys`, {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ label: 'stranger' }),
    })).json();
    const keyed = new OpenAI({ apiKey: made.key, baseURL: client.baseURL, maxRetries: 0, defaultHeaders: { Origin: 'http://script.example' } });
    assert.equal((await keyed.models.list()).data.length, 2);
    fs.writeFileSync(path.join(llama, 'fake.json'), JSON.stringify({ context_error: true }));
    await assert.rejects(client.chat.completions.create({ model: 'tiny.gguf', messages }), (e) => {
      assert.equal(e.status, 400);
      assert.equal(e.error.type, 'exceed_context_size_error');
      assert.match(e.message, /exceeds the available context size/);
      return true;
    });
  } finally {
    await program.stop();
  }
});
