import { afterEach, describe, expect, test, vi } from 'vitest';
import { nextTick } from 'vue';
import { makeClient } from '../api.js';
import { afterPaint, createStore, nextRefresh, overviewServers, secondsUntil, validServers } from '../store.js';
import { json, startServer } from './loopback.js';

const t = (s) => new Date(Date.UTC(2026, 0, 1, 0, 0, s));

describe('next refresh', () => {
  test.each([
    ['none yet: the snapshot sets it', null, t(40), t(10), t(40)],
    ['an earlier snapshot time replaces it', t(30), t(20), t(10), t(20)],
    ['a later one does not', t(30), t(40), t(10), t(30)],
    ['a passed one is replaced even by a later time', t(30), t(50), t(35), t(50)],
  ])('%s', (_, current, candidate, now, expected) => {
    expect(nextRefresh(current, candidate, now)).toEqual(expected);
  });

  test.each([
    [null, 0, -1],
    [t(12), t(5).getTime(), 7],
    [t(12), t(5).getTime() + 1, 6],
    [t(12), t(12).getTime(), 0],
    [t(12), t(12).getTime() + 1, -1],
  ])('seconds until %j at %j: %j', (nextAt, now, expected) => {
    expect(secondsUntil(nextAt, now)).toBe(expected);
  });
});

describe('server lists', () => {
  const info = { names: ['a', 'b', 'c', 'd'], tags: { prod: ['a', 'c', 'd'], eu: ['b'] } };
  const servers = [
    { server_name: 'a', fetched_at: 'x' },
    { server_name: 'b', fetched_at: 'x' },
    { server_name: 'c', fetched_at: 'x', error: 'connection refused' },
    { server_name: 'd' },
  ];
  const names = (list) => list.map((s) => s.server_name);

  test.each([
    ['all servers', '', ['a', 'b'], ['a', 'b', 'c', 'd']],
    ['a tag', 'prod', ['a'], ['a', 'c', 'd']],
    ['another tag', 'eu', ['b'], ['b']],
    ['a tag that is gone', 'gone', [], []],
    ['a name that is no tag but an object member', 'constructor', [], []],
  ])('%s', (_, tag, valid, overview) => {
    expect(names(validServers(servers, info, tag))).toEqual(valid);
    expect(names(overviewServers(servers, info, tag))).toEqual(overview);
  });

  test('without an info reply a tag matches nothing', () => {
    expect(validServers(servers, {}, 'prod')).toEqual([]);
    expect(overviewServers(servers, {}, '')).toBe(servers);
  });
});

// The initial snapshot requests wait for the frame that shows the placeholder rows, but
// never for a frame that does not come.
describe('after paint', () => {
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  function page(visibility) {
    const frames = [];
    vi.useFakeTimers();
    vi.stubGlobal('document', { visibilityState: visibility });
    vi.stubGlobal('requestAnimationFrame', (cb) => frames.push(cb));
    return frames;
  }

  test('a visible page: after the next frame, once', () => {
    const frames = page('visible');
    const fn = vi.fn();
    afterPaint(fn);
    expect(fn).not.toHaveBeenCalled();
    frames.shift()();
    expect(fn).not.toHaveBeenCalled(); // the frame's paint comes after its callbacks
    vi.advanceTimersByTime(0);
    expect(fn).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(1000);
    expect(fn).toHaveBeenCalledTimes(1);
  });

  test('a page hidden while waiting gets no frame: the timer runs it', () => {
    page('visible');
    const fn = vi.fn();
    afterPaint(fn);
    vi.advanceTimersByTime(249);
    expect(fn).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(fn).toHaveBeenCalledTimes(1);
  });

  test('a hidden page runs it at once', () => {
    const frames = page('hidden');
    const fn = vi.fn();
    afterPaint(fn);
    expect(fn).toHaveBeenCalledTimes(1);
    expect(frames).toEqual([]);
  });
});

// A daemon's API on loopback: `snapshots` answers the server route, `lists`
// the detail route; a list given as a function is awaited before answering.
async function fakeDaemon({ info, snapshots = {}, lists = {} }) {
  return startServer(async (req, res) => {
    const path = req.url.replace('/api/v1/', '');
    if (path === 'info') return json(res, info);
    const [, name, prop] = path.split('/');
    if (prop !== undefined) {
      const list = lists[`${name}/${prop}`];
      return list === undefined ? json(res, 'no', 404) : json(res, typeof list === 'function' ? await list() : list);
    }
    const snap = snapshots[name];
    if (snap === undefined) return json(res, 'no', 404);
    return json(res, typeof snap === 'function' ? snap() : snap);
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

describe('data store', () => {
  let server;
  afterEach(() => server?.close());

  const snap = (name, nextAt, extra = {}) => ({
    server_name: name,
    fetched_at: '2026-01-01T00:00:00Z',
    next_at: nextAt,
    ...extra,
  });

  test('loading fills placeholders, then snapshots in their places, and the earliest next refresh', async () => {
    server = await fakeDaemon({
      info: { names: ['a', 'b', 'c'], tags: {}, cfginfo: {} },
      snapshots: { a: snap('a', '2026-01-01T00:00:12Z'), b: snap('b', '2026-01-01T00:00:07Z') },
    });
    const log = consoleLog();
    const store = createStore({ client: makeClient(server.base), now: () => t(0).getTime(), log });
    await store.loadInfo();
    expect(store.data.servers.map((s) => s.server_name)).toEqual(['a', 'b', 'c']);
    await until(() => store.data.servers[0].fetched_at && store.data.servers[1].fetched_at);
    // c has no snapshot (404): it stays a placeholder.
    expect(store.data.servers[2]).toEqual({ server_name: 'c' });
    expect(store.data.next_at).toEqual(t(7));
    store.tick();
    expect(store.data.refresh_in).toBe(7);
    expect(log.lines).toEqual([]);
  });

  test.each([
    ['names null, as before any snapshot', { names: null, tags: {}, cfginfo: {} }],
    ['a reply that is no object', null],
  ])('an unusable info reply (%s) is only written to the console', async (_, info) => {
    server = await fakeDaemon({ info });
    const log = consoleLog();
    const store = createStore({ client: makeClient(server.base), log });
    await store.loadInfo();
    expect(store.data.servers).toEqual([]);
    expect(log.lines).toHaveLength(1);
    expect(log.lines[0]).toMatch(/^error fetching initial info: /);
    store.handleEvent('{"server":"a","type":"server_data_updated"}');
    expect(server.seen.filter((p) => p.includes('/server/'))).toEqual([]);
  });

  test('events refresh their server; unknown names and other types only reach the console', async () => {
    let version = 0;
    server = await fakeDaemon({
      info: { names: ['a', 'b'], tags: {}, cfginfo: {} },
      snapshots: {
        a: () => snap('a', '2026-01-01T00:00:30Z', { tps: ++version }),
        b: snap('b', '2026-01-01T00:00:30Z'),
      },
    });
    const log = consoleLog();
    const store = createStore({ client: makeClient(server.base), now: () => t(0).getTime(), log });
    store.handleEvent('{"server":"a","type":"server_data_updated"}'); // before info: ignored
    await store.loadInfo();
    await until(() => store.data.servers[0].tps === 1);
    store.handleEvent('{"server":"a","type":"server_data_updated"}');
    await until(() => store.data.servers[0].tps === 2);
    store.handleEvent('{"server":"z","type":"server_data_updated"}');
    store.handleEvent('{"server":"a","type":"something_else"}');
    store.handleEvent('not json');
    expect(log.lines).toEqual(['unknown server name in event: z']);
    expect(server.countOf('/api/v1/server/a')).toBe(2);
  });

  test('a failed snapshot request keeps the row as it was', async () => {
    let fail = false;
    server = await startServer((req, res) => {
      if (req.url.endsWith('/info')) return json(res, { names: ['a'], tags: {}, cfginfo: {} });
      return fail ? json(res, 'gone', 404) : json(res, snap('a', '2026-01-01T00:00:30Z', { tps: 5 }));
    });
    const store = createStore({ client: makeClient(server.base), log: consoleLog() });
    await store.loadInfo();
    await until(() => store.data.servers[0].tps === 5);
    fail = true;
    await store.refreshServer('a', 0);
    expect(store.data.servers[0].tps).toBe(5);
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

    blocked = [{ pid: 2 }];
    store.reloadPanels('a');
    expect(store.panelState('a', 'client_bes_blocked')).toBe('loading');
    expect(store.data.addl.a.client_bes_blocked.data).toBeUndefined();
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
    const store = createStore({ client: makeClient(server.base) });
    await store.loadInfo();
    store.openPanel('a', 'client_bes_blocked');
    await until(() => store.panelState('a', 'client_bes_blocked') === 'loaded');
    await store.refreshServer('a', 0);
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
