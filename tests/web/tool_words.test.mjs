import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  MCP_PRESETS, envPairs, envLines, mcpConfig, presetAdded, runtimeFor, dupOfBuiltin, mcpAddress, networkAddress, connectText, toolLine,
  runnerConfig, skillUsers, importedWords,
} from '../../web/src/settings/tool_words.js';
import { newId } from '../../web/src/text.js';

test('environment lines split at the first "=", trimmed, without nameless lines; stored references show as they are', () => {
  assert.deepEqual(envPairs(' A = 1 \nB=x=y\n=dropped\n  \nC\nD=secret:mcp_d\r\n'), { A: '1', B: 'x=y', C: '', D: 'secret:mcp_d' });
  assert.equal(envLines({ A: '1', D: 'secret:mcp_d' }), 'A=1\nD=secret:mcp_d');
  assert.deepEqual(envPairs(envLines({ TOKEN: 'secret:runner_x_env_TOKEN' })), { TOKEN: 'secret:runner_x_env_TOKEN' });
});

test('a tool form saves its kind\'s fields; the token is a reference, kept when none is typed', () => {
  const web = { kind: 'http', label: ' Docs ', description: 'd', url: ' https://x/mcp ', command: 'npx', args: 'a', env: '', enabled: true };
  assert.deepEqual(mcpConfig('docs-ab12', web, null, true), {
    kind: 'http', label: 'Docs', description: 'd', url: 'https://x/mcp', auth: 'secret:mcp_docs-ab12_token', command: null, args: [], env: {}, enabled: true,
  });
  const stored = { id: 'docs-ab12', config: { auth: 'secret:mcp_docs-ab12_token' } };
  assert.equal(mcpConfig('docs-ab12', web, stored, false).auth, 'secret:mcp_docs-ab12_token');
  assert.equal(mcpConfig('new-aaaa', web, null, false).auth, null);
  const prog = { kind: 'stdio', label: '', description: '', url: 'https://ignored', command: ' uvx ', args: ' mcp-server-git \n\n--repo\n', env: 'K=v', enabled: false };
  assert.deepEqual(mcpConfig('p', prog), { kind: 'stdio', label: null, description: '', url: null, auth: null, command: 'uvx', args: ['mcp-server-git', '--repo'], env: { K: 'v' }, enabled: false });
});

test('an id is made once from a name', () => {
  const zero = () => 0;
  for (const [name, id] of [['Git Repos', 'git-repos-0000'], ['  Café — Notes!! ', 'cafe-notes-0000'], ['', 'item-0000'], ['***', 'item-0000'], ['a'.repeat(40), `${'a'.repeat(24)}-0000`]]) {
    assert.equal(newId(name, zero), id, name);
  }
  assert.match(newId('x'), /^x-[0-9a-z]{4}$/);
});

test('a preset counts as added by its id or by its last argument in any server', () => {
  const git = MCP_PRESETS.find((p) => p.id === 'git');
  assert.equal(presetAdded(git, []), false);
  assert.equal(presetAdded(git, [{ id: 'git', config: { args: [] } }]), true);
  assert.equal(presetAdded(git, [{ id: 'mine', config: { args: ['--quiet', 'mcp-server-git'] } }]), true);
  assert.equal(presetAdded(git, [{ id: 'mine', config: { args: ['mcp-server-github'] } }]), false);
  assert.deepEqual([runtimeFor('npx').id, runtimeFor('uvx').id], ['node', 'uv']);
});

test('servers that do what a built-in ability does say so', () => {
  assert.match(dupOfBuiltin({ config: { args: ['-y', '@modelcontextprotocol/server-filesystem', '/home'] } }), /^The built-in Files ability/);
  assert.match(dupOfBuiltin({ config: { args: ['mcp-server-fetch'] } }), /^The built-in Web browsing ability/);
  assert.equal(dupOfBuiltin({ config: { args: ['mcp-server-git'] } }), '');
});

test('an address from the same network is a whole http address of the endpoint', () => {
  for (const [address, path, whole] of [
    ['192.168.1.5:7788', '/mcp', 'http://192.168.1.5:7788/mcp'],
    ['[2001:db8::1]:7788', '/mcp', 'http://[2001:db8::1]:7788/mcp'],
    ['10.0.0.2:7790/', '/api/serve/v1', 'http://10.0.0.2:7790/api/serve/v1'],
  ]) assert.equal(networkAddress(address, path), whole);
});

test('an outside app is connected with the loopback address and its key, pretty-printed', () => {
  assert.equal(mcpAddress(7790, '8000'), 'http://127.0.0.1:7790/mcp');
  assert.equal(mcpAddress(0, '8000'), 'http://127.0.0.1:8000/mcp');
  assert.equal(mcpAddress(0, ''), 'http://127.0.0.1:7788/mcp');
  assert.equal(connectText('http://127.0.0.1:7788/mcp', 'k1'), `{
  "mcpServers": {
    "corvane": {
      "url": "http://127.0.0.1:7788/mcp",
      "headers": {
        "Authorization": "Bearer k1"
      }
    }
  }
}`);
  assert.equal(toolLine({ name: 'search', description: 'x'.repeat(120) }), `search — ${'x'.repeat(90)}`);
  assert.equal(toolLine({ name: 'ping' }), 'ping');
});

test('a program window saves trimmed lines and empty optional fields as null', () => {
  assert.deepEqual(runnerConfig('echo-aaaa', { name: ' Echo ', command: ' /bin/echo ', args: 'hi\n\n there ', cwd: ' ', env: 'A=1', autostart: true, health_url: '', description: ' d ' }), {
    id: 'echo-aaaa', name: 'Echo', command: '/bin/echo', args: ['hi', 'there'], cwd: null, env: { A: '1' }, autostart: true, health_url: null, description: 'd',
  });
});

test('skills say who uses them and what an import brought', () => {
  assert.equal(skillUsers(['ann', 'gone'], new Map([['ann', 'Ann']])), 'Used by Ann, gone.');
  assert.equal(skillUsers([]), 'No agent uses it yet.');
  assert.equal(importedWords(['weekly']), 'The skill "weekly" is here now.');
  assert.equal(importedWords(['a', 'b']), '2 skills are here now.');
});
