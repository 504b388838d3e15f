// The yardstick of the send benchmark: a plain node:http proxy in front of the model service, which
// forwards each request over a kept connection and streams the answer back as it comes. What it adds
// is the least a program between the page and the service can add.
//
//   CVN_PROXY_PORT    the port on 127.0.0.1 to listen on
//   CVN_PROXY_TARGET  the model service's port on 127.0.0.1
import http from 'node:http';

const port = Number(process.env.CVN_PROXY_PORT);
const target = Number(process.env.CVN_PROXY_TARGET);
const agent = new http.Agent({ keepAlive: true });
const hopByHop = new Set(['connection', 'keep-alive', 'transfer-encoding']);

const kept = (headers) => Object.fromEntries(Object.entries(headers).filter(([name]) => !hopByHop.has(name)));

const server = http.createServer({ noDelay: true }, (req, res) => {
  const ahead = http.request(
    { host: '127.0.0.1', port: target, method: req.method, path: req.url, headers: kept(req.headers), agent },
    (answer) => {
      res.writeHead(answer.statusCode, kept(answer.headers));
      answer.pipe(res);
    },
  );
  ahead.on('socket', (socket) => socket.setNoDelay(true));
  ahead.on('error', () => res.destroy());
  req.pipe(ahead);
});
server.keepAliveTimeout = 120_000;
server.listen(port, '127.0.0.1');
process.on('SIGTERM', () => process.exit(0));
