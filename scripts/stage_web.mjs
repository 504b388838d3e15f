// Stages the web interface's files for embedding: the page's own files from web/, app.js bundled
// from web/src by esbuild (one strict-mode IIFE, minified), the libraries' browser builds in vendor/
// and the fonts in fonts/, each with its licence. Run by the build:
//   node scripts/stage_web.mjs <source folder> <node_modules folder> <output folder>
// The output folder is replaced whole; a file is rewritten only when its bytes change.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';

const [srcDir, modulesDir, outDir] = process.argv.slice(2);
if (!srcDir || !modulesDir || !outDir) {
  console.error('usage: stage_web.mjs <web folder> <node_modules folder> <output folder>');
  process.exit(2);
}
const require = createRequire(path.join(path.resolve(modulesDir), 'x.js'));
const esbuild = require('esbuild');

const staged = new Map(); // relative path -> bytes

function addFile(rel, bytes) { staged.set(rel, Buffer.isBuffer(bytes) ? bytes : Buffer.from(bytes)); }
function mod(...parts) { return path.join(modulesDir, ...parts); }

// The page's own files: everything in web/ but the script sources.
function walk(dir, base = '') {
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const rel = base ? `${base}/${entry.name}` : entry.name;
    if (entry.isDirectory()) { if (rel !== 'src') walk(path.join(dir, entry.name), rel); }
    else if (entry.isFile()) addFile(rel, fs.readFileSync(path.join(dir, entry.name)));
  }
}
walk(srcDir);

// The head script runs by its hash: the policy allows no other inline script.
{
  const html = staged.get('index.html').toString('utf8');
  const head = html.match(/<script>([\s\S]*?)<\/script>/);
  const hash = crypto.createHash('sha256').update(head ? head[1] : '').digest('base64');
  addFile('index.html', html.replace("'HEAD-SCRIPT-HASH'", `'sha256-${hash}'`));
}

// The page's script.
const bundle = await esbuild.build({
  entryPoints: [path.join(srcDir, 'src', 'main.js')],
  bundle: true, format: 'iife', minify: true, write: false, target: ['es2020'],
  legalComments: 'none', logLevel: 'warning',
  banner: { js: '"use strict";' },
});
addFile('app.js', bundle.outputFiles[0].contents);

// The libraries: browser builds, minified, and their licences.
async function vendor(name, from, licence) {
  const code = fs.readFileSync(mod(from), 'utf8').replace(/\/\/# sourceMappingURL=\S+\s*$/, '');
  const out = await esbuild.transform(code, { minify: true, legalComments: 'inline', target: 'es2020' });
  addFile(`vendor/${name}.js`, out.code);
  addFile(`vendor/LICENSE-${licence[0]}`, licence[1]());
}
const read = (p) => () => fs.readFileSync(mod(p));
// qrcode-generator ships its licence in the head comment of its script only.
const qrLicence = () => {
  const text = fs.readFileSync(mod('qrcode-generator/dist/qrcode.js'), 'utf8');
  return text.slice(0, text.indexOf('\n\n')) + '\n';
};
await vendor('marked', 'marked/lib/marked.umd.js', ['marked', read('marked/LICENSE.md')]);
await vendor('purify', 'dompurify/dist/purify.js', ['dompurify', read('dompurify/LICENSE')]);
await vendor('qrcode', 'qrcode-generator/dist/qrcode.js', ['qrcode', qrLicence]);
await vendor('html-to-image', 'html-to-image/dist/html-to-image.js', ['html-to-image', read('html-to-image/LICENSE')]);
await vendor('jsqr', 'jsqr/dist/jsQR.js', ['jsqr', read('jsqr/LICENSE')]);

// The fonts: the Latin files of the weights the page uses, and the open font licence.
const fonts = { inter: [400, 500, 600, 700], orbitron: [500, 700, 800], 'jetbrains-mono': [400, 600] };
for (const [family, weights] of Object.entries(fonts))
  for (const w of weights) {
    const file = `${family}-latin-${w}-normal.woff2`;
    addFile(`fonts/${file}`, fs.readFileSync(mod('@fontsource', family, 'files', file)));
  }
addFile('fonts/LICENSE-OFL', Buffer.concat(Object.keys(fonts).map((f) =>
  Buffer.concat([Buffer.from(`${f}\n\n`), fs.readFileSync(mod('@fontsource', f, 'LICENSE')), Buffer.from('\n\n')]))));

// Write: the folder ends up holding exactly the staged files.
function listFiles(dir, base = '') {
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const rel = base ? `${base}/${e.name}` : e.name;
    return e.isDirectory() ? listFiles(path.join(dir, e.name), rel) : [rel];
  });
}
for (const rel of listFiles(outDir)) if (!staged.has(rel)) fs.rmSync(path.join(outDir, rel));
for (const [rel, bytes] of staged) {
  const target = path.join(outDir, rel);
  if (fs.existsSync(target) && fs.readFileSync(target).equals(bytes)) continue;
  fs.mkdirSync(path.dirname(target), { recursive: true });
  fs.writeFileSync(`${target}.cvn-tmp`, bytes);
  fs.renameSync(`${target}.cvn-tmp`, target);
}
