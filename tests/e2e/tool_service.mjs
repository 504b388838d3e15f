// A scripted OpenAI-style model service on loopback that calls one tool first and, once the tool's
// result is in the chat, answers with the words `after(result)` gives. Every request's body is kept.
import http from 'node:http';

export function startToolCallingService({ name, args, after }) {
  const bodies = [];
  const server = http.createServer((req, res) => {
    let raw = '';
    req.on('data', (d) => { raw += d; });
    req.on('end', () => {
      if (!req.url.endsWith('/chat/completions')) {
        res.writeHead(404, { 'content-type': 'application/json' });
        return res.end('{"error":{"message":"no such route"}}');
      }
      const body = JSON.parse(raw);
      bodies.push(body);
      const chunk = (delta, finish) => `data: ${JSON.stringify({ choices: [{ delta, index: 0, ...(finish ? { finish_reason: finish } : {}) }] })}\n\n`;
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      const result = body.messages.findLast((m) => m.role === 'tool');
      if (result) return res.end(chunk({ content: after(String(result.content)) }) + chunk({}, 'stop') + 'data: [DONE]\n\n');
      const call = { index: 0, id: 'call_1', type: 'function', function: { name, arguments: JSON.stringify(args) } };
      return res.end(chunk({ tool_calls: [call] }) + chunk({}, 'tool_calls') + 'data: [DONE]\n\n');
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, bodies })));
}
