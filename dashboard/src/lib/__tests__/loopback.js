import { createServer } from 'node:http';

// A real HTTP server on the loopback interface. `handle(req, res, n)` answers
// the n-th request of its path; every request path is recorded in `seen`.
export async function startServer(handle) {
  const seen = [];
  const counts = new Map();
  const server = createServer((req, res) => {
    seen.push(req.url);
    const n = (counts.get(req.url) ?? 0) + 1;
    counts.set(req.url, n);
    handle(req, res, n);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    base: `http://127.0.0.1:${port}/api/v1/`,
    seen,
    countOf: (path) => counts.get(path) ?? 0,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(resolve);
      }),
  };
}

export function json(res, value, status = 200, headers = {}) {
  res.writeHead(status, { 'Content-Type': 'application/json', ...headers });
  res.end(JSON.stringify(value) + '\n');
}
