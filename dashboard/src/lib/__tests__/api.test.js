import { afterEach, describe, expect, test } from 'vitest';
import { apiBase, makeClient } from '../api.js';
import { json, startServer } from './loopback.js';

describe('apiBase', () => {
  const at = (href) => apiBase(new URL(href));
  test.each([
    ['the root', 'http://h:8080/', 'http://h:8080/api/v1/'],
    ['the root without a slash', 'http://h:8080', 'http://h:8080/api/v1/'],
    ['a prefix', 'https://h/monitor', 'https://h/monitor/api/v1/'],
    ['a prefix with a slash', 'https://h/monitor/', 'https://h/monitor/api/v1/'],
    ['a nested prefix', 'https://h/ops/pg', 'https://h/ops/pg/api/v1/'],
    ['a query string', 'http://h/x?tab=2', 'http://h/x/api/v1/'],
    ['a query string after a slash', 'http://h/x/?tab=2', 'http://h/x/api/v1/'],
    ['a fragment', 'http://h/#', 'http://h/api/v1/'],
    ['a fragment on a prefix', 'http://h/x#top', 'http://h/x/api/v1/'],
    ['both', 'http://h/x/?a=b#c', 'http://h/x/api/v1/'],
  ])('%s', (_, href, expected) => {
    expect(at(href)).toBe(expected);
  });
});

describe('request rules', () => {
  let server;
  afterEach(() => server?.close());

  // Each row: the statuses of the first answers, how often the path is asked, and whether it succeeds.
  test.each([
    ['503 twice, then success', [503, 503], 3, true],
    ['500, then success', [500], 2, true],
    ['502, 504, then success', [502, 504], 3, true],
    ['408, then success', [408], 2, true],
    ['429, then success', [429], 2, true],
    ['404 is final', [404], 1, false],
    ['400 is final', [400], 1, false],
    ['413 without Retry-After is final', [413], 1, false],
    ['500 three times gives up after two retries', [500, 500, 500], 3, false],
  ])('%s', async (_, failures, asked, succeeds) => {
    server = await startServer((req, res, n) =>
      n <= failures.length ? json(res, { n }, failures[n - 1]) : json(res, { ok: n }),
    );
    const request = makeClient(server.base).getJson('info');
    if (succeeds) await expect(request).resolves.toEqual({ ok: asked });
    else await expect(request).rejects.toThrow();
    expect(server.countOf('/api/v1/info')).toBe(asked);
  });

  test('413 and 503 with Retry-After are retried after the delay it sets', async () => {
    server = await startServer((req, res, n) => {
      if (n === 1) return json(res, {}, 413, { 'Retry-After': '0' });
      if (n === 2) return json(res, {}, 503, { 'Retry-After': '0' });
      return json(res, { ok: true });
    });
    await expect(makeClient(server.base).getJson('server/a')).resolves.toEqual({ ok: true });
    expect(server.countOf('/api/v1/server/a')).toBe(3);
  });

  // A wrapper that read these would wait an hour, or retry the 413.
  test.each([
    ['RateLimit-Reset', 'RateLimit-Reset'],
    ['X-RateLimit-Reset', 'X-RateLimit-Reset'],
    ['X-RateLimit-Retry-After', 'X-RateLimit-Retry-After'],
  ])('only Retry-After sets the delay, not %s', async (_, header) => {
    server = await startServer((req, res, n) => {
      if (req.url.endsWith('/big')) return json(res, {}, 413, { [header]: '3600' });
      return n === 1 ? json(res, {}, 429, { [header]: '3600' }) : json(res, { ok: true });
    });
    const client = makeClient(server.base);
    await expect(client.getJson('info')).resolves.toEqual({ ok: true });
    await expect(client.getJson('big')).rejects.toThrow();
    expect(server.countOf('/api/v1/big')).toBe(1);
  });

  test('a time-out is not retried', async () => {
    server = await startServer(() => {}); // never answers
    const request = makeClient(server.base, { timeout: 200 }).getJson('info');
    await expect(request).rejects.toThrow(/timed out/i);
    expect(server.countOf('/api/v1/info')).toBe(1);
  });

  test('a network error is retried', async () => {
    let hangUps = 0;
    server = await startServer((req, res) => {
      if (hangUps++ < 1) return req.socket.destroy();
      return json(res, [1, 2]);
    });
    await expect(makeClient(server.base).getJson('server/a/client_bes_blocked')).resolves.toEqual([1, 2]);
  });

  test('the reply body is parsed as JSON, null included', async () => {
    server = await startServer((req, res) => json(res, null));
    await expect(makeClient(server.base).getJson('server/a/client_bes_blocked')).resolves.toBeNull();
  });
});
