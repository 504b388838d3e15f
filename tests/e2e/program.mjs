// The real program for browser and window tests: a fresh data folder whose settings listen on
// 127.0.0.1 (or the address given) with a port of the system's choosing, the start line awaited in
// its log.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { startFakes, signInNode } from './fakes.mjs';

export const PROGRAM = process.env.CORVANE_TEST_PROGRAM || path.resolve('build/corvane');
export const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';

// Waits for `check` to give something, at most `limit` ms, asking every `every` ms.
export async function until(check, limit = 10000, what = 'the event', every = 50) {
  const end = Date.now() + limit;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`${what} did not come within ${limit} ms`);
    await new Promise((r) => setTimeout(r, every));
  }
}

// The model runner's update check is pointed at a closed loopback port, so it asks nobody. The
// account service is the fakes' (tests/e2e/fakes.mjs), started here unless given; `signedIn` signs
// the program in through it at once (a page opened on a program not signed in shows the sign-in
// window first), else `signIn()` does it when the test is ready. `secrets` is the text of the
// account folder's secrets.toml at start, when given.
export async function startProgram({ args = ['--headless'], env = {}, config = '', secrets = null, program = PROGRAM, bind = '127.0.0.1', requireAuth = false, fakes = null, signedIn = false, nodeId = 'e2e-node-id', nodeName = 'Test computer' } = {}) {
  const ownFakes = !fakes;
  const services = fakes || await startFakes();
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'cvn-e2e-'));
  const account = path.join(dataDir, 'accounts', 'guest');
  fs.mkdirSync(account, { recursive: true });
  fs.writeFileSync(path.join(dataDir, 'accounts', 'current'), 'guest');
  fs.writeFileSync(path.join(account, 'config.toml'), `runners = []
triggers = []
${config}
[node]
id = "${nodeId}"
name = "${nodeName}"

[server]
bind = "${bind}"
port = 0
require_auth = ${requireAuth}
`);
  if (secrets !== null) fs.writeFileSync(path.join(account, 'secrets.toml'), secrets, { mode: 0o600 });
  // CORVANE_TEST_WEB_DIR serves the page from a folder staged by hand (scripts/stage_web.mjs), so that
  // a change of the page is tried without building the program again.
  const web = process.env.CORVANE_TEST_WEB_DIR ? { MG_WEB_DIR: process.env.CORVANE_TEST_WEB_DIR } : {};
  const child = spawn(program, args, { env: { ...process.env, MG_UPDATE_URL: 'http://127.0.0.1:9', MG_RELEASES_URL: 'http://127.0.0.1:9', MG_ACCOUNT_URL: services.accountUrl, ...web, ...env, MG_DATA_DIR: dataDir }, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((r) => child.once('exit', r));
  const logFile = path.join(dataDir, 'logs', 'corvane.log');
  const log = () => (fs.existsSync(logFile) ? fs.readFileSync(logFile, 'utf8') : '');
  let port;
  try {
    port = Number((await until(() => log().match(/listening on http:\/\/(?:127\.0\.0\.1|\[::1\]):(\d+)/), 20000, 'the start line'))[1]);
  } catch (e) {
    // A program that did not start: nothing of it is left running (the fakes would keep the test
    // file from ending), and what it said goes with the failure.
    child.kill('SIGKILL');
    if (ownFakes) await services.stop();
    throw new Error(`${e.message}; the program said: ${output.slice(-2000) || '(nothing)'}`);
  }
  const running = {
    dataDir, port, child, log, output: () => output, fakes: services,
    signIn: (opts) => signInNode(running, services, opts),
    async stop() {
      child.kill('SIGTERM');
      await Promise.race([exited, new Promise((r) => setTimeout(r, 5000))]);
      if (child.exitCode === null) child.kill('SIGKILL');
      fs.rmSync(dataDir, { recursive: true, force: true });
      if (ownFakes) await services.stop();
    },
  };
  if (signedIn) await running.signIn();
  return running;
}
