import { afterEach, describe, expect, test } from 'vitest';
import { makeClient } from '../api.js';
import { makeHealth } from '../store/health.js';
import { json, startServer } from './loopback.js';

const entry = (name, state = 'healthy', extra = {}) => ({ name, state, since: null, problems: [], ...extra });
const event = (server) => JSON.stringify({ type: 'server_data_updated', server });
const known = new Map(['a', 'b', 'c', 'd'].map((name, i) => [name, i]));

const until = async (check) => {
  for (let i = 0; i < 200 && !check(); i++) await new Promise((r) => setTimeout(r, 10));
  expect(Boolean(check())).toBe(true);
};

const gate = () => {
  let open;
  const promise = new Promise((r) => (open = r));
  return { promise, open };
};

// The health routes on loopback: `states` says each server's state now; a request waits
// for `hold` while it is set; `fail` answers the one-server route with 404.
async function healthDaemon(states) {
  const ctl = { hold: null, fail: false };
  const server = await startServer(async (req, res) => {
    if (ctl.hold) await ctl.hold.promise;
    const path = req.url.replace('/api/v1/', '');
    if (path === 'health') return json(res, { servers: Object.keys(states).map((n) => entry(n, states[n])) });
    const [kind, name] = path.split('/');
    if (kind === 'health' && !ctl.fail && states[name]) return json(res, entry(name, states[name]));
    return json(res, 'no', 404);
  });
  return { server, ctl };
}

describe('health entries at events', () => {
  let server;
  afterEach(() => server?.close());

  function watched() {
    const data = { health: {}, longQueries: {} };
    const health = makeHealth({ client: makeClient(server.base), data });
    health.watchHealth();
    return { data, health };
  }

  test('a lone event reads its server; a burst during that read is read by one list request', async () => {
    const states = { a: 'problems', b: 'healthy', c: 'healthy', d: 'healthy' };
    let ctl;
    ({ server, ctl } = await healthDaemon(states));
    const { data, health } = watched();
    await until(() => data.health.d); // the read of every entry when the page opens
    data.health = {};

    ctl.hold = gate();
    health.reloadForEvent(event('a'), known);
    await until(() => server.countOf('/api/v1/health/a') === 1);
    for (const name of ['b', 'c', 'b']) health.reloadForEvent(event(name), known);
    states.b = 'down';
    ctl.hold.open();
    ctl.hold = null;

    await until(() => data.health.b && data.health.c);
    expect(data.health.a.state).toBe('problems');
    expect(data.health.b.state).toBe('down');
    // d had no event: the list's entry of it is left alone.
    expect(data.health.d).toBeUndefined();
    expect(server.seen.filter((p) => p.startsWith('/api/v1/health'))).toEqual([
      '/api/v1/health',
      '/api/v1/health/a',
      '/api/v1/health',
    ]);
  });

  test('a failed read loses only its events; the next event is read again', async () => {
    let ctl;
    ({ server, ctl } = await healthDaemon({ a: 'healthy' }));
    const { data, health } = watched();
    await until(() => data.health.a);
    data.health = {};

    ctl.fail = true;
    health.reloadForEvent(event('a'), known);
    await until(() => server.countOf('/api/v1/health/a') === 1);
    await new Promise((r) => setTimeout(r, 30));
    expect(data.health.a).toBeUndefined();

    ctl.fail = false;
    health.reloadForEvent(event('a'), known);
    await until(() => data.health.a);
    expect(server.countOf('/api/v1/health/a')).toBe(2);
  });

  test('a page closed during a read drops the reply and what waited behind it', async () => {
    let ctl;
    ({ server, ctl } = await healthDaemon({ a: 'healthy', b: 'healthy' }));
    const { data, health } = watched();
    await until(() => data.health.a);
    data.health = {};

    ctl.hold = gate();
    health.reloadForEvent(event('a'), known);
    await until(() => server.countOf('/api/v1/health/a') === 1);
    health.reloadForEvent(event('b'), known);
    health.unwatchHealth();
    health.reloadForEvent(event('b'), known);
    ctl.hold.open();
    ctl.hold = null;
    await new Promise((r) => setTimeout(r, 50));
    expect(data.health).toEqual({});
    expect(server.countOf('/api/v1/health')).toBe(1);
    expect(server.countOf('/api/v1/health/b')).toBe(0);
  });
});
