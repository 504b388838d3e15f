// Draws the product's pictures under web/brand/ from the drawings below, in Debian's Chromium:
//   node scripts/brand_pictures.mjs
// Run by hand when a drawing changes; the PNG files are kept in the repository.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const out = path.join(here, '..', 'web', 'brand');

// The wing: three swept feathers over a soft round.
const wing = (size, round = true) => `<svg xmlns="http://www.w3.org/2000/svg" width="${size}" height="${size}" viewBox="0 0 100 100">
  <defs><linearGradient id="g" x1="0" y1="1" x2="1" y2="0"><stop offset="0" stop-color="#1d8fd8"/><stop offset="1" stop-color="#7fd3ff"/></linearGradient>
  <radialGradient id="bg" cx="0.3" cy="0.25" r="0.9"><stop offset="0" stop-color="#1b2a40"/><stop offset="1" stop-color="#0e1520"/></radialGradient></defs>
  ${round ? '<rect x="0" y="0" width="100" height="100" rx="24" fill="url(#bg)"/>' : ''}
  <g fill="url(#g)" transform="translate(${round ? 0 : 0},0)">
    <path d="M18 70 C 30 40, 55 22, 86 18 C 70 30, 56 44, 48 62 C 40 66, 28 69, 18 70 Z"/>
    <path d="M26 78 C 40 62, 58 52, 82 46 C 70 56, 60 66, 54 76 C 46 78, 36 79, 26 78 Z" opacity="0.8"/>
    <path d="M36 85 C 48 76, 62 71, 78 69 C 70 76, 64 82, 60 88 C 52 88, 44 87, 36 85 Z" opacity="0.6"/>
  </g></svg>`;

const word = (h, colour) => `<svg xmlns="http://www.w3.org/2000/svg" height="${h}" viewBox="0 0 520 80" width="${(h * 520) / 80}">
  <text x="0" y="60" font-family="Orbitron" font-weight="700" font-size="58" letter-spacing="10" fill="${colour}">CORVANE</text></svg>`;

const logo = (h) => `<svg xmlns="http://www.w3.org/2000/svg" height="${h}" viewBox="0 0 700 100" width="${h * 7}">
  <g transform="translate(0,0)">${wing(100, false).replace(/<\/?svg[^>]*>/g, '')}</g>
  <text x="120" y="72" font-family="Orbitron" font-weight="700" font-size="62" letter-spacing="11" fill="#9fd8ff">CORVANE</text></svg>`;

const fontFile = path.join(here, '..', 'node_modules/@fontsource/orbitron/files/orbitron-latin-700-normal.woff2');
const fontCss = `@font-face { font-family: Orbitron; font-weight: 700; src: url(data:font/woff2;base64,${fs.readFileSync(fontFile).toString('base64')}); }`;

const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox'] });
const page = await browser.newPage();
async function shoot(file, svg, w, h) {
  await page.setViewportSize({ width: w, height: h });
  await page.setContent(`<style>${fontCss} html,body{margin:0;background:transparent}</style>${svg}`);
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: path.join(out, file), omitBackground: true, clip: { x: 0, y: 0, width: w, height: h } });
}
await shoot('cvn-wing.png', wing(128, false), 128, 128);
await shoot('favicon.png', wing(64), 64, 64);
await shoot('icon-192.png', wing(192), 192, 192);
await shoot('icon-512.png', wing(512), 512, 512);
await shoot('cvn-wordmark.png', word(80, '#9fd8ff'), 520, 80);
await shoot('cvn-logo-full.png', logo(128), 730, 128);
await browser.close();
