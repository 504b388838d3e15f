// The yardstick of the node benchmark: a 2-worker node:http cluster answering the same bytes as
// the node's GET /api/changes and POST /mcp ping.
//
//   CVN_PEER_PORT      the port on 127.0.0.1 to listen on
//   CVN_PEER_ANSWERS   JSON: {"GET /api/changes": {"headers": {...}, "body": "..."},
//                             "POST /mcp": {...}}, the node's own answers to copy
//   CVN_PEER_WORKERS   workers (default 2)
//
// A request body is read whole before the answer, as the node does; an unknown route gets 404.
import cluster from 'node:cluster';
import http from 'node:http';

const port = Number(process.env.CVN_PEER_PORT);
const workers = Number(process.env.CVN_PEER_WORKERS || 2);

if (cluster.isPrimary) {
  for (let i = 0; i < workers; ++i) cluster.fork();
  const stop = () => {
    for (const id in cluster.workers) cluster.workers[id].kill();
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
} else {
  const answers = new Map();
  for (const [route, answer] of Object.entries(JSON.parse(process.env.CVN_PEER_ANSWERS))) {
    const body = Buffer.from(answer.body, 'utf8');
    answers.set(route, { headers: { ...answer.headers, 'content-length': body.length }, body });
  }
  const server = http.createServer({ noDelay: true }, (req, res) => {
    const answer = answers.get(`${req.method} ${req.url.split('?')[0]}`);
    req.on('data', () => {});
    req.on('end', () => {
      if (!answer) {
        res.writeHead(404, { 'content-length': 0 });
        res.end();
        return;
      }
      res.sendDate = false;
      res.writeHead(200, answer.headers);
      res.end(answer.body);
    });
  });
  server.keepAliveTimeout = 120_000;
  server.listen(port, '127.0.0.1');
}
