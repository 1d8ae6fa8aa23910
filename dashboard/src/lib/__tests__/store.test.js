import { afterEach, describe, expect, test } from 'vitest';
import { nextTick } from 'vue';
import { makeClient } from '../api.js';
import { createStore } from '../store.js';
import { json, startServer } from './loopback.js';

const t = (s) => new Date(Date.UTC(2026, 0, 1, 0, 0, s));

// A daemon's API on loopback: `snapshots` answers the server route and, all together, the
// servers route; `lists` the detail route. A value given as a function is called (and
// awaited) for every request; `info` may be one too.
async function fakeDaemon({ info, snapshots = {}, lists = {}, all }) {
  const valueOf = async (v) => (typeof v === 'function' ? await v() : v);
  return startServer(async (req, res) => {
    const path = req.url.replace('/api/v1/', '');
    if (path === 'info') return json(res, await valueOf(info));
    if (path === 'servers') {
      if (all) return all(req, res);
      const out = {};
      for (const [name, snap] of Object.entries(snapshots)) out[name] = await valueOf(snap);
      return json(res, out);
    }
    const [, name, prop] = path.split('/');
    if (prop !== undefined) {
      const list = lists[`${name}/${prop}`];
      return list === undefined ? json(res, 'no', 404) : json(res, await valueOf(list));
    }
    const snap = snapshots[name];
    if (snap === undefined) return json(res, 'no', 404);
    return json(res, await valueOf(snap));
  });
}

const until = async (check) => {
  for (let i = 0; i < 200 && !check(); i++) await new Promise((r) => setTimeout(r, 10));
  expect(Boolean(check())).toBe(true);
};

function consoleLog() {
  const lines = [];
  return { error: (text) => lines.push(text), lines };
}

// Timers that run only when the test says so.
function manualTimers() {
  const waiting = [];
  return {
    schedule: (fn, ms) => waiting.push({ fn, ms }),
    delays: () => waiting.map((w) => w.ms),
    runAll: () => waiting.splice(0).forEach((w) => w.fn()),
  };
}

const at = (s) => `2026-01-01T00:00:${String(s).padStart(2, '0')}Z`;
const snap = (name, fetchedSecond, nextSecond, extra = {}) => ({
  server_name: name,
  fetched_at: at(fetchedSecond),
  next_at: at(nextSecond),
  ...extra,
});
const sync = (fn) => fn();

describe('data store', () => {
  let server;
  afterEach(() => server?.close());

  test('loading fills placeholders, then every snapshot from one request, and the earliest next refresh', async () => {
    server = await fakeDaemon({
      info: { names: ['a', 'b', 'c'], tags: {}, cfginfo: {} },
      snapshots: { a: snap('a', 0, 12), b: snap('b', 0, 7) },
    });
    const log = consoleLog();
    const store = createStore({ client: makeClient(server.base), now: () => t(0).getTime(), log });
    await store.loadInfo();
    expect(store.data.servers.map((s) => s.server_name)).toEqual(['a', 'b', 'c']);
    await until(() => store.data.servers[0].fetched_at && store.data.servers[1].fetched_at);
    // c has no snapshot: it stays a placeholder.
    expect(store.data.servers[2]).toEqual({ server_name: 'c' });
    expect(store.data.next_at).toEqual(t(7));
    store.tick();
    expect(store.data.refresh_in).toBe(7);
    expect(log.lines).toEqual([]);
    expect(server.seen.filter((p) => p !== '/api/v1/info')).toEqual(['/api/v1/servers']);
  });

  test.each([
    ['names null, as before any snapshot', { names: null, tags: {}, cfginfo: {} }, /no server has data yet/],
    ['a reply that is no object', null, /no list of server names/],
  ])('an unusable info reply (%s) says why the page is empty and is tried again', async (_, bad, reason) => {
    let info = bad;
    server = await fakeDaemon({ info: () => info, snapshots: { a: snap('a', 0, 30) } });
    const log = consoleLog();
    const timers = manualTimers();
    const store = createStore({ client: makeClient(server.base), log, schedule: timers.schedule });
    await store.loadInfo();
    expect(store.data.servers).toEqual([]);
    expect(log.lines).toHaveLength(1);
    expect(log.lines[0]).toMatch(/^error fetching initial info: /);
    expect(store.data.empty_reason).toMatch(reason);
    store.handleEvent('{"server":"a","type":"server_data_updated"}');
    expect(server.seen.filter((p) => p !== '/api/v1/info')).toEqual([]);

    // Still nothing: the wait grows.
    timers.runAll();
    await until(() => log.lines.length === 2);
    info = { names: ['a'], tags: {}, cfginfo: {} };
    expect(timers.delays()).toEqual([2000]);
    timers.runAll();
    await until(() => store.data.servers[0]?.fetched_at === at(0));
    expect(store.data.empty_reason).toBe('');
  });

  test('events refresh their server; an unknown name reads the list again, other types are ignored', async () => {
    let version = 0;
    let names = ['a', 'b'];
    server = await fakeDaemon({
      info: () => ({ names, tags: {}, cfginfo: {} }),
      snapshots: {
        a: () => snap('a', ++version, 30, { tps: version }),
        b: snap('b', 0, 30),
        z: snap('z', 0, 30),
      },
    });
    const log = consoleLog();
    const store = createStore({ client: makeClient(server.base), now: () => t(0).getTime(), log });
    store.handleEvent('{"server":"a","type":"server_data_updated"}'); // before info: ignored
    await store.loadInfo();
    await until(() => store.data.servers[0].tps === 1);
    store.handleEvent('{"server":"a","type":"server_data_updated"}');
    await until(() => store.data.servers[0].tps === 2);
    store.handleEvent('{"server":"a","type":"something_else"}');
    store.handleEvent('not json');
    expect(server.countOf('/api/v1/server/a')).toBe(1);

    names = ['a', 'b', 'z'];
    store.handleEvent('{"server":"z","type":"server_data_updated"}');
    await until(() => store.data.servers[2]?.fetched_at === at(0));
    expect(store.data.servers.map((s) => s.server_name)).toEqual(['a', 'b', 'z']);
    expect(store.data.servers[0].tps).toBe(2); // known rows keep their data
    expect(log.lines).toEqual(['unknown server name in event: z']);
  });

  test('a reply that arrives after a newer one does not bring back the older data', async () => {
    let release;
    const held = new Promise((r) => (release = r));
    let n = 0;
    server = await fakeDaemon({
      info: { names: ['a'], tags: {}, cfginfo: {} },
      snapshots: {
        a: async () => {
          const mine = ++n;
          if (mine === 2) await held; // the first event's reply is slow
          return snap('a', mine, 30, { tps: mine });
        },
      },
    });
    const store = createStore({ client: makeClient(server.base), log: consoleLog() });
    await store.loadInfo();
    await until(() => store.data.servers[0].tps === 1);
    const slow = store.refreshServer('a');
    await until(() => n === 2);
    await store.refreshServer('a');
    await until(() => store.data.servers[0].tps === 3);
    release();
    await slow;
    await new Promise((r) => setTimeout(r, 50));
    expect(store.data.servers[0].tps).toBe(3);
  });

  test('the read of every snapshot is tried again until it works; a daemon without it gets one per server', async () => {
    let answers = [500, 'hang', 200];
    server = await fakeDaemon({
      info: { names: ['a', 'b'], tags: {}, cfginfo: {} },
      snapshots: { a: snap('a', 0, 30), b: snap('b', 0, 30) },
      all: (req, res) => {
        const what = answers.shift();
        if (what === 'hang') return; // a reply that never comes: the time limit ends it
        if (what !== 200) return json(res, 'no', what);
        return json(res, { a: snap('a', 0, 30), b: snap('b', 0, 30) });
      },
    });
    const timers = manualTimers();
    const client = makeClient(server.base, { timeout: 300, retry: { limit: 0 } });
    const store = createStore({ client, log: consoleLog(), schedule: timers.schedule });
    await store.loadInfo();
    await until(() => timers.delays().length === 1);
    timers.runAll();
    await until(() => timers.delays().length === 1);
    expect(timers.delays()).toEqual([2000]);
    timers.runAll();
    await until(() => store.data.servers.every((s) => s.fetched_at));
    expect(server.countOf('/api/v1/servers')).toBe(3);

    answers = [404];
    server.seen.length = 0;
    store.streamUp(true);
    await until(() => server.countOf('/api/v1/server/b') === 1 && server.countOf('/api/v1/server/a') === 1);
  });

  test('a broken stream shows the banner; back after the break, the list and every snapshot are read again', async () => {
    server = await fakeDaemon({
      info: { names: ['a'], tags: {}, cfginfo: {} },
      snapshots: { a: snap('a', 0, 30) },
    });
    const store = createStore({ client: makeClient(server.base), log: consoleLog() });
    store.streamUp(false); // the first opening reads nothing: start-up does
    await store.loadInfo();
    await until(() => store.data.servers[0].fetched_at);
    store.streamDown();
    expect(store.data.disconnected).toBe(true);
    store.streamUp(true);
    expect(store.data.disconnected).toBe(false);
    await until(() => server.countOf('/api/v1/servers') === 2);
    expect(server.countOf('/api/v1/info')).toBe(2);
  });

  test('a failed snapshot request keeps the row as it was', async () => {
    let fail = false;
    server = await startServer((req, res) => {
      if (req.url.endsWith('/info')) return json(res, { names: ['a'], tags: {}, cfginfo: {} });
      if (req.url.endsWith('/servers')) return json(res, { a: snap('a', 0, 30, { tps: 5 }) });
      return fail ? json(res, 'gone', 404) : json(res, snap('a', 1, 30, { tps: 6 }));
    });
    const store = createStore({ client: makeClient(server.base), log: consoleLog() });
    await store.loadInfo();
    await until(() => store.data.servers[0].tps === 5);
    fail = true;
    await store.refreshServer('a');
    expect(store.data.servers[0].tps).toBe(5);
  });
});

describe('stale servers', () => {
  test('a server is stale once its next snapshot is overdue by a refresh and the query time-out', async () => {
    const cfginfo = {
      servers: [
        { name: 'a', refresh: '5s', query_timeout: '2s' },
        { name: 'b', refresh: 'x', query_timeout: '' }, // unreadable: the defaults, 30s and 10s
      ],
    };
    let aFetched = 0;
    const server = await fakeDaemon({
      info: { names: ['a', 'b'], tags: {}, cfginfo },
      snapshots: { a: () => snap('a', aFetched, aFetched + 5), b: snap('b', 0, 5) },
    });
    try {
      let clock = Date.parse(at(12));
      const store = createStore({ client: makeClient(server.base), now: () => clock, log: consoleLog(), frame: sync });
      await store.loadInfo();
      await until(() => store.data.servers.every((s) => s.fetched_at));
      store.tick();
      expect(store.data.stale).toEqual({});
      clock = Date.parse(at(13)); // 5 + 5 + 2 = 12 s passed, and one more
      store.tick();
      expect(store.data.stale).toEqual({ a: '13s' });
      clock = Date.parse(at(46));
      store.tick();
      expect(store.data.stale).toEqual({ a: '46s', b: '46s' });
      // A new snapshot ends it at once.
      aFetched = 45;
      await store.refreshServer('a');
      expect(store.data.stale).toEqual({ b: '46s' });
    } finally {
      await server.close();
    }
  });
});

describe('detail panel cache', () => {
  let server;
  afterEach(() => server?.close());

  const deferred = () => {
    let resolve;
    const promise = new Promise((r) => (resolve = r));
    return { promise, resolve };
  };

  test('open, reload, switch and close', async () => {
    let blocked = [{ pid: 1 }];
    server = await fakeDaemon({
      info: { names: ['a'], tags: {}, cfginfo: {} },
      lists: { 'a/client_bes_blocked': () => blocked, 'a/client_bes_idling_in_tx': () => [] },
    });
    const store = createStore({ client: makeClient(server.base) });
    expect(store.panelState('a', 'client_bes_blocked')).toBe('unknown');

    store.openPanel('a', 'client_bes_blocked');
    expect(store.panelState('a', 'client_bes_blocked')).toBe('notloaded');
    await until(() => store.panelState('a', 'client_bes_blocked') === 'loaded');
    expect(store.data.addl.a.client_bes_blocked.data).toEqual([{ pid: 1 }]);

    // Opening what is open asks nothing.
    store.openPanel('a', 'client_bes_blocked');
    expect(server.countOf('/api/v1/server/a/client_bes_blocked')).toBe(1);

    // A reload keeps the list until the new one replaces it.
    blocked = [{ pid: 2 }];
    store.reloadPanels('a');
    expect(store.panelState('a', 'client_bes_blocked')).toBe('loading');
    expect(store.data.addl.a.client_bes_blocked.data).toEqual([{ pid: 1 }]);
    await until(() => store.panelState('a', 'client_bes_blocked') === 'loaded');
    expect(store.data.addl.a.client_bes_blocked.data).toEqual([{ pid: 2 }]);

    store.closePanel('a', 'client_bes_blocked');
    expect(store.data.addl).toEqual({});
    store.openPanel('a', 'client_bes_idling_in_tx');
    store.clearPanels();
    expect(store.data.addl).toEqual({});
    expect(store.panelState('a', 'client_bes_idling_in_tx')).toBe('unknown');
  });

  test('a reply for a panel closed in the meantime is dropped', async () => {
    const gate = deferred();
    server = await fakeDaemon({
      info: { names: ['a'], tags: {}, cfginfo: {} },
      lists: { 'a/client_bes_blocked': () => gate.promise },
    });
    const store = createStore({ client: makeClient(server.base) });
    store.openPanel('a', 'client_bes_blocked');
    await until(() => server.countOf('/api/v1/server/a/client_bes_blocked') === 1);
    store.closePanel('a', 'client_bes_blocked');
    gate.resolve([{ pid: 9 }]);
    await new Promise((r) => setTimeout(r, 100));
    expect(store.data.addl).toEqual({});
  });

  test('a failed detail request leaves the panel loading', async () => {
    server = await fakeDaemon({ info: { names: ['a'], tags: {}, cfginfo: {} } });
    const store = createStore({ client: makeClient(server.base) });
    store.openPanel('a', 'client_bes_idling_in_tx');
    await until(() => server.countOf('/api/v1/server/a/client_bes_idling_in_tx') === 1);
    await new Promise((r) => setTimeout(r, 100));
    expect(store.panelState('a', 'client_bes_idling_in_tx')).toBe('notloaded');
  });

  test('a new snapshot of the server reloads its open panels', async () => {
    server = await fakeDaemon({
      info: { names: ['a'], tags: {}, cfginfo: {} },
      snapshots: { a: { server_name: 'a', fetched_at: 'x', next_at: '2026-01-01T00:00:30Z' } },
      lists: { 'a/client_bes_blocked': [] },
    });
    const store = createStore({ client: makeClient(server.base), frame: sync });
    await store.loadInfo();
    store.openPanel('a', 'client_bes_blocked');
    await until(() => store.panelState('a', 'client_bes_blocked') === 'loaded');
    await store.refreshServer('a');
    expect(store.panelState('a', 'client_bes_blocked')).toBe('loading');
    await until(() => store.panelState('a', 'client_bes_blocked') === 'loaded');
    expect(store.data.addl.a.client_bes_blocked.data).toEqual([]);
  });
});

describe('UI state persistence', () => {
  test('the stored state is read, and every change is written back', async () => {
    const items = new Map([['sabrel-skerry.ui', '{"sidebar_open":false,"tag":"eu","page":99}']]);
    const storage = { getItem: (k) => items.get(k) ?? null, setItem: (k, v) => items.set(k, v) };
    const store = createStore({ client: null });
    store.readUi(storage);
    expect({ ...store.ui }).toEqual({ sidebar_open: false, tag: 'eu', page: 0 });
    store.persistUi(storage);
    store.ui.tag = 'prod';
    await nextTick();
    expect(JSON.parse(items.get('sabrel-skerry.ui'))).toEqual({ sidebar_open: false, tag: 'prod', page: 0 });
  });
});
