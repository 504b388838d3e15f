// The rules of Settings › Tools and of the program window of Background programs: the ready-to-add
// tool servers, the environment lines, the config a form saves, and the text an outside app is
// connected with. Touches no page element.

export const MCP_PRESETS = [
  { id: 'git', label: 'Git repositories', kind: 'stdio', command: 'uvx', args: ['mcp-server-git'], env: {}, enabled: true, description: 'Read, search and commit in git repositories.' },
];

// Where each built-in ability is set up: the settings page and its button.
export const ABILITY_SETUP = {
  files: ['folders', 'Folders'], email: ['email', 'Email'], phone: ['phone', 'Phone'],
  media: ['media', 'Picture, video, music'], memory: ['team', 'Agents'], time: ['calendar', 'Calendar'],
};

export const ABILITY_FOOT = {
  files: 'Share a folder under Folders, then tick Files for the agent.',
  phone: 'Switch the line on under Phone with a carrier key.',
  media: 'Download a model under Picture, video, music, or choose a cloud service there.',
  email: 'Add an account under Email.',
};

// "KEY=value" lines as a map: split at the first "=", both sides trimmed, lines without a name dropped.
export function envPairs(text) {
  const env = {};
  for (const line of String(text ?? '').split(/\r?\n/)) {
    const at = line.indexOf('=');
    const key = (at < 0 ? line : line.slice(0, at)).trim();
    if (!key) continue;
    env[key] = at < 0 ? '' : line.slice(at + 1).trim();
  }
  return env;
}

// A map as "KEY=value" lines, the way the editors show it (stored secrets as their references).
export function envLines(env) {
  return Object.entries(env || {}).map(([k, v]) => `${k}=${v ?? ''}`).join('\n');
}

// The non-empty trimmed lines of a text field.
export function argLines(text) {
  return String(text ?? '').split(/\r?\n/).map((s) => s.trim()).filter(Boolean);
}

export const tokenSecret = (id) => `mcp_${id}_token`;

// The config a tool form saves. `form` holds the typed fields; `stored` is the server as listed (or
// none); `tokenTyped` whether an access token was typed (then stored under its secret name).
export function mcpConfig(id, form, stored = null, tokenTyped = false) {
  const http = form.kind === 'http';
  const label = String(form.label ?? '').trim();
  return {
    kind: http ? 'http' : 'stdio',
    label: label || null,
    description: String(form.description ?? '').trim(),
    url: http ? String(form.url ?? '').trim() : null,
    auth: tokenTyped ? `secret:${tokenSecret(id)}` : ((stored && stored.config && stored.config.auth) || null),
    command: http ? null : String(form.command ?? '').trim(),
    args: http ? [] : argLines(form.args),
    env: envPairs(form.env),
    enabled: !!form.enabled,
  };
}

// Whether a preset counts as added: a server with its id, or one whose arguments hold its last argument.
export function presetAdded(preset, servers = []) {
  const last = preset.args[preset.args.length - 1];
  return servers.some((s) => s.id === preset.id || ((s.config && s.config.args) || []).includes(last));
}

// The runtime a command needs: Node.js for npx, else the Python runner.
export function runtimeFor(command) {
  return command === 'npx'
    ? { id: 'node', label: 'Getting Node.js for this tool' }
    : { id: 'uv', label: 'Getting the Python runner for this tool' };
}

// The sentence of a server that does what a built-in ability does, or ''.
export function dupOfBuiltin(server) {
  const args = ((server && server.config && server.config.args) || []).join(' ');
  if (args.includes('server-filesystem')) return 'The built-in Files ability does the same job, needs nothing installed, reads Word, ODT and PDF, and stays inside the folders each agent may use. You can remove this one.';
  if (args.includes('mcp-server-fetch')) return 'The built-in Web browsing ability does the same job and needs nothing installed. You can remove this one.';
  return '';
}

// The address of one of the node's endpoints (`path`) on this computer.
export function localAddress(nodePort, pagePort, path) {
  const port = Number(nodePort) || Number(pagePort) || 7788;
  return `http://127.0.0.1:${port}${path}`;
}

// The address of one of the node's endpoints (`path`) from another device, by one of this
// computer's own "<host>:<port>" addresses (an IPv6 host comes in its brackets).
export function networkAddress(address, path) {
  return `http://${String(address).replace(/\/+$/, '')}${path}`;
}

// The address of the node's MCP endpoint on this computer.
export function mcpAddress(nodePort, pagePort) {
  return localAddress(nodePort, pagePort, '/mcp');
}

// The text an outside app is connected with, pretty-printed with two spaces.
export function connectText(url, key) {
  return JSON.stringify({ mcpServers: { corvane: { url, headers: { Authorization: `Bearer ${key}` } } } }, null, 2);
}

// A tool's line in a test's answer: its name and the first 90 characters of its description.
export function toolLine(tool) {
  const d = String((tool && tool.description) || '').trim();
  return `${tool && tool.name}${d ? ` — ${d.slice(0, 90)}` : ''}`;
}

// The runner a program window saves.
export function runnerConfig(id, form) {
  const opt = (v) => { const s = String(v ?? '').trim(); return s || null; };
  return {
    id,
    name: String(form.name ?? '').trim(),
    command: String(form.command ?? '').trim(),
    args: argLines(form.args),
    cwd: opt(form.cwd),
    env: envPairs(form.env),
    autostart: !!form.autostart,
    health_url: opt(form.health_url),
    description: String(form.description ?? '').trim(),
  };
}

// "Used by <agent names>." or "No agent uses it yet."; slugs without a known agent show as they are.
export function skillUsers(agents = [], names = new Map()) {
  const who = (Array.isArray(agents) ? agents : []).map((s) => names.get(s) || s);
  return who.length ? `Used by ${who.join(', ')}.` : 'No agent uses it yet.';
}

// What an import says: one skill by name, else the number.
export function importedWords(names = []) {
  const n = Array.isArray(names) ? names : [];
  return n.length === 1 ? `The skill "${n[0]}" is here now.` : `${n.length} skills are here now.`;
}
