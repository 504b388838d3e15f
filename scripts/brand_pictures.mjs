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

// The VR office, as the settings page shows it before it opens: four rooms, drawn flat.
const room = (wall, floor, extra) => `<svg xmlns="http://www.w3.org/2000/svg" width="960" height="540" viewBox="0 0 960 540">
  <rect width="960" height="540" fill="${wall}"/><polygon points="0,380 960,380 960,540 0,540" fill="${floor}"/>
  <polygon points="0,380 960,380 900,360 60,360" fill="#000" opacity="0.12"/>${extra}</svg>`;
const person = (x, y, c) => `<g transform="translate(${x},${y})"><circle r="16" cy="-46" fill="${c}"/><rect x="-18" y="-28" width="36" height="44" rx="14" fill="${c}" opacity="0.85"/></g>`;
const desk = (x, y) => `<g transform="translate(${x},${y})"><rect x="-60" y="0" width="120" height="10" rx="3" fill="#c9d6e6"/><rect x="-54" y="10" width="6" height="40" fill="#8da2bb"/><rect x="48" y="10" width="6" height="40" fill="#8da2bb"/><rect x="-26" y="-42" width="52" height="34" rx="3" fill="#1d2a3d"/><rect x="-22" y="-38" width="44" height="26" fill="#3aa0e8"/></g>`;
const rooms = {
  'conference.webp': room('#22324a', '#3b4c63', `<rect x="300" y="70" width="360" height="190" rx="8" fill="#0f1724"/><rect x="314" y="84" width="332" height="162" fill="#2f86c8"/>
    <text x="480" y="178" font-family="Orbitron" font-size="30" fill="#e8f4ff" text-anchor="middle">Q3 PLAN</text>
    <ellipse cx="480" cy="420" rx="330" ry="60" fill="#cdb89b"/>${[190, 300, 420, 540, 660, 770].map((x, i) => person(x, 372 - (i % 2) * 6, ['#7fd3ff', '#f5b26b', '#9be7a4', '#e59ad8', '#ffd66b', '#a4b3ff'][i])).join('')}`),
  'studio.webp': room('#e9eef5', '#b9c6d6', `<rect x="60" y="60" width="840" height="170" fill="#cfe6f7"/><g fill="#ffffff" opacity="0.7">${[0, 1, 2, 3, 4, 5].map((i) => `<rect x="${80 + i * 140}" y="80" width="120" height="130"/>`).join('')}</g>
    ${[160, 400, 640, 840].map((x) => desk(x, 360)).join('')}${[160, 400, 640].map((x, i) => person(x, 340, ['#2f86c8', '#e07a5f', '#3d9970'][i])).join('')}`),
  'retro.webp': room('#5b3a29', '#8c5a3c', `${[0, 1, 2, 3, 4, 5, 6, 7].map((i) => `<rect x="${i * 120}" y="0" width="6" height="380" fill="#3e271b"/>`).join('')}
    <circle cx="760" cy="150" r="60" fill="#f2c14e" opacity="0.85"/><rect x="756" y="210" width="8" height="160" fill="#2d1c13"/>
    <rect x="180" y="300" width="300" height="16" rx="4" fill="#d9a066"/><rect x="240" y="236" width="80" height="60" rx="6" fill="#3a3a3a"/><rect x="250" y="244" width="60" height="40" fill="#8bd17c"/>${person(400, 296, '#f2e2c4')}`),
  'alaska.webp': room('#1f2b3a', '#394a5f', `<rect x="120" y="50" width="720" height="280" rx="6" fill="#9ed0f2"/>
    <polygon points="120,330 300,150 420,260 560,110 720,250 840,170 840,330" fill="#e9f3fb"/><polygon points="120,330 300,210 420,290 560,190 720,290 840,240 840,330" fill="#7e9bb4"/>
    <rect x="120" y="50" width="720" height="280" rx="6" fill="none" stroke="#0f1724" stroke-width="14"/><line x1="480" y1="50" x2="480" y2="330" stroke="#0f1724" stroke-width="10"/>
    <text x="480" y="380" font-family="Orbitron" font-size="26" fill="#9fd8ff" text-anchor="middle">YOUR BRAND</text>`),
};
fs.mkdirSync(path.join(out, 'vr-office'), { recursive: true });
await page.setViewportSize({ width: 960, height: 540 });
await page.setContent('<p></p>');
for (const [file, svg] of Object.entries(rooms)) {
  const url = await page.evaluate(async (text) => {
    const img = new Image();
    img.src = `data:image/svg+xml;charset=utf-8,${encodeURIComponent(text)}`;
    await img.decode();
    const canvas = document.createElement('canvas');
    canvas.width = 960; canvas.height = 540;
    canvas.getContext('2d').drawImage(img, 0, 0);
    return canvas.toDataURL('image/webp', 0.82);
  }, svg);
  fs.writeFileSync(path.join(out, 'vr-office', file), Buffer.from(url.split(',')[1], 'base64'));
}
await browser.close();
