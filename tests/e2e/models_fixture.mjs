// What the Your models page's browser test and benchmark give the program: GGUF model files in its
// data folder, OpenAI-style services that list a few models, and the way to the page.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { openSettingsWindow } from './page_kit.mjs';

// ---- a GGUF header with text metadata and no tensors ----
export function gguf(entries) {
  const u32 = (v) => { const b = Buffer.alloc(4); b.writeUInt32LE(v); return b; };
  const u64 = (v) => { const b = Buffer.alloc(8); b.writeBigUInt64LE(BigInt(v)); return b; };
  const str = (s) => { const t = Buffer.from(s, 'utf8'); return Buffer.concat([u64(t.length), t]); };
  const parts = [Buffer.from('GGUF'), u32(3), u64(0), u64(Object.keys(entries).length)];
  for (const [k, v] of Object.entries(entries)) parts.push(str(k), u32(8), str(v));
  return Buffer.concat(parts);
}
const TEMPLATE = "{% if messages[0]['role'] == 'system' %}{{ messages[0]['content'] }}{% else %}You are a careful helper.{% endif %}"
  + "{% for m in messages %}<|{{ m['role'] }}|>{{ m['content'] }}{% endfor %}";

export const localFiles = (n) => Array.from({ length: n }, (_, i) => `tiny-model-${i + 1}-1b-Q4_K_M.gguf`);
export const LOCAL_FILES = localFiles(14);

export function writeModels(dataDir, files) {
  const dir = path.join(dataDir, 'models');
  fs.mkdirSync(dir, { recursive: true });
  files.forEach((file, i) => fs.writeFileSync(path.join(dir, file), gguf({
    'general.architecture': 'llama', 'general.name': file, 'general.license': i % 2 ? 'apache-2.0' : 'mit',
    'tokenizer.chat_template': TEMPLATE,
  })));
}

// An OpenAI-style service that lists a few models.
export async function startModelService(names) {
  const server = http.createServer((req, res) => {
    const body = JSON.stringify({ object: 'list', data: names.map((id) => ({ id, object: 'model' })) });
    res.writeHead(req.url.endsWith('/models') ? 200 : 404, { 'content-type': 'application/json' });
    res.end(body);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { port: server.address().port, close: () => new Promise((r) => server.close(r)) };
}

export function servicesConfig(port, count) {
  const presets = ['groq', 'mistral', 'openrouter', 'together', 'deepseek', 'xai'];
  let out = '';
  for (let i = 0; i < count; i++) {
    const service = presets[i % presets.length];
    out += `
[providers.svc-${i + 1}]
kind = "openai_compat"
base_url = "http://127.0.0.1:${port}/v1"
locality = "cloud"
label = "Key ${String(i + 1).padStart(2, '0')}"
service = "${service}"
secret = "svc-${i + 1}_api_key"
`;
  }
  return out;
}

// Stores the keys the services of servicesConfig read, through the node's own route.
export async function storeKeys(port, count) {
  for (let i = 0; i < count; i++) {
    const r = await fetch(`http://127.0.0.1:${port}/api/secrets`, {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ name: `svc-${i + 1}_api_key`, value: 'test-key' }),
    });
    if (!r.ok) throw new Error(`storing a key: ${r.status} ${await r.text()}`);
  }
}

// Settings opened from the header, then its rail item of Your models.
export async function openYourModels(page) {
  await openSettingsWindow(page);
  await page.click('#dlg-settings .rail-item[data-tab="models"]');
  await page.waitForSelector('#dlg-settings .ym-page');
}

