// The account service and the other outside sites of the browser tests (tests/e2e/fake_services.cpp,
// built as corvane_fakes), started for one test and scripted through its control routes.
import { spawn } from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';

export const FAKES = process.env.CORVANE_TEST_FAKES || path.resolve('build/corvane_fakes');

export async function startFakes(program = FAKES) {
  const child = spawn(program, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((r) => child.once('exit', r));
  const first = await new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    lines.once('line', (line) => { lines.close(); resolve(line); });
    child.once('exit', (code) => reject(new Error(`the fakes ended at once (${code})`)));
  });
  const urls = JSON.parse(first);
  const base = urls.account.replace(/\/account\/$/, '');
  const control = async (route, body = {}) => {
    const r = await fetch(`${base}/control/${route}`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
    if (!r.ok) throw new Error(`control ${route}: ${r.status} ${await r.text()}`);
    return r.json();
  };
  return {
    accountUrl: urls.account,
    siteUrl: urls.site,
    control,
    // A standing answer of an account-service op (`once` for the next call only).
    answer: (op, body, { status = 200, once = false } = {}) => control('answer', { op, body, status, once }),
    clear: (op) => control('clear', { op }),
    // The bodies of every call of that op, in order.
    calls: async (op) => (await control('calls', { op })).map((c) => c.body),
    nodes: (nodes) => control('nodes', { nodes }),
    person: (p) => control('person', p),
    connect: (a, b) => control('connect', { a, b }),
    // The release manifest the update check reads (null: this build's version, so no newer one).
    manifest: (manifest) => control('manifest', { manifest }),
    site: (reply) => control('site', reply),
    siteFile: (file) => control('site-file', file),
    siteCalls: (method, p) => control('site-calls', { method, path: p }),
    async stop() {
      child.stdin.end();
      await Promise.race([exited, new Promise((r) => setTimeout(r, 3000))]);
      if (child.exitCode === null) child.kill('SIGKILL');
    },
  };
}

// The account record the service answers a sign-in with.
export function accountOf({ id = 'acct-ann', email = 'ann@example.org', name = 'Ann' } = {}) {
  return { id, email, name, share_chats: true };
}

// Signs the program in through its own route, the fake accepting the password: the node then holds
// the token, the account's keys and its link, as after a sign-in on the page.
// The account is also one of the people ops' accounts (handle `handle`).
export async function signInNode(program, fakes, { token = 'tok-ann', account = accountOf(), password = 'correct horse battery', handle = 'ann' } = {}) {
  await fakes.person({ token, account: account.id, name: account.name, handle, email: account.email });
  await fakes.answer('login', { token, account, name: account.name });
  const r = await fetch(`http://127.0.0.1:${program.port}/api/account/login`, {
    method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ email: account.email, password }),
  });
  if (!r.ok) throw new Error(`sign-in: ${r.status} ${await r.text()}`);
  await fakes.clear('login');
  return r.json();
}
