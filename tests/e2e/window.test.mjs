// The desktop window under Xvfb: the real program without --headless shows a test page (MG_WEB_DIR)
// that opens a window on its own address and follows an outside link; a recording xdg-open on PATH
// stands in for the desktop's handler. The microphone self-test logs its line.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { startProgram, until } from './program.mjs';

let xvfb;
let display;
let dir;

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cvn-window-'));
  // Xvfb writes the display number it picked to the descriptor it is given.
  xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1400x900x24', '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  let out = '';
  xvfb.stdio[3].on('data', (d) => { out += d; });
  display = `:${(await until(() => out.match(/(\d+)\n/), 10000, 'the display'))[1]}`;
});
after(() => {
  xvfb?.kill('SIGTERM');
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test('the window opens its own address in pop-1, outside links go to xdg-open, the self-test logs', async (t) => {
  const bin = path.join(dir, 'bin');
  const site = path.join(dir, 'site');
  const opened = path.join(dir, 'opened.txt');
  fs.mkdirSync(bin);
  fs.mkdirSync(site);
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$@" >> '${opened}'\n`, { mode: 0o755 });
  // The test page: a window on its own address, then an outside link; then it says where it is.
  fs.writeFileSync(path.join(site, 'index.html'), `<!doctype html><title>test</title><body><script>
    if (!location.hash) {
      setTimeout(() => window.open(location.origin + '/#/a/wren'), 200);
      setTimeout(() => { location.href = 'https://example.org/outside?x=1'; }, 600);
      setTimeout(() => fetch('/api/selftest?stayed=' + encodeURIComponent(location.href)), 1500);
    }
  </script></body>`);

  // Where this computer has the IPv6 loopback, the node listens there alone: the window still
  // reaches it on 127.0.0.1.
  const v6 = fs.existsSync('/proc/net/if_inet6')
    && fs.readFileSync('/proc/net/if_inet6', 'utf8').split('\n').some((l) => l.trim().endsWith(' lo'));
  const program = await startProgram({
    bind: v6 ? '::1' : '127.0.0.1',
    args: [],
    env: { DISPLAY: display, NO_AT_BRIDGE: '1', MG_WEB_DIR: site, CVN_SELFTEST_MIC: '1', PATH: `${bin}:${process.env.PATH}` },
  });
  t.after(() => program.stop());
  const own = `http://127.0.0.1:${program.port}/`;

  await until(() => program.log().includes(`opened window pop-1 on http://127.0.0.1:${program.port}\n`), 20000, 'pop-1');
  await until(() => fs.existsSync(opened) && fs.readFileSync(opened, 'utf8').includes('https://example.org/outside?x=1'), 10000, 'xdg-open');
  // The log shows where an address leads, never what follows its port (a key may be there).
  assert.ok(program.log().includes('handing https://example.org to the desktop'));
  assert.equal(program.log().includes('#/a/wren') || program.log().includes('outside?x=1'), false);
  await until(() => program.log().includes(`selftest: {"stayed": "${own}"}`), 10000, 'the window staying on its page');
  const mic = await until(() => program.log().match(/selftest: \{"mic": "([^"]*)"\}/), 20000, 'the microphone self-test');
  assert.ok(mic[1].length > 0);
  assert.equal(program.child.exitCode, null, 'the program is still running');
});

test('with "Require a key" on, the window opens with a key of its own that its page reaches the node with', async (t) => {
  const site = path.join(dir, 'keyed');
  fs.mkdirSync(site);
  // The page reads its key from the fragment, as the app's page does, and reports what the node
  // answered with it and without it.
  fs.writeFileSync(path.join(site, 'index.html'), `<!doctype html><title>test</title><body><script>
    const key = decodeURIComponent((location.hash.match(/^#key=(.+)$/) || [])[1] || '');
    const h = { authorization: 'Bearer ' + key };
    Promise.all([fetch('/api/node', { headers: h }), fetch('/api/node')])
      .then(([a, b]) => fetch('/api/selftest?with=' + a.status + '&without=' + b.status + '&held=' + (key ? 'given' : 'none'), { headers: h }));
  </script></body>`);
  const program = await startProgram({ args: [], requireAuth: true, env: { DISPLAY: display, NO_AT_BRIDGE: '1', MG_WEB_DIR: site } });
  t.after(() => program.stop());
  await until(() => program.log().includes('selftest: {"held": "given", "with": "200", "without": "401"}'), 20000, 'the page\'s report');
  // The key is the window's alone: it is not among the stored ones.
  const secrets = path.join(program.dataDir, 'accounts', 'guest', 'secrets.toml');
  assert.equal(fs.existsSync(secrets) && /api_key_/.test(fs.readFileSync(secrets, 'utf8')), false);
});
