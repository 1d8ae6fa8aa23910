import { computed, reactive, toRaw, watch } from 'vue';
import { loadUiState, saveUiState } from './uistate.js';

// The earliest upcoming refresh: a snapshot's next time replaces the current
// one when it comes sooner, or when the current one has already passed.
export function nextRefresh(current, candidate, now) {
  if (current === null) return candidate;
  return candidate < current || current < now ? candidate : current;
}

// Whole seconds until `nextAt`, rounded down, so it goes negative once passed.
export function secondsUntil(nextAt, now) {
  return nextAt === null ? -1 : Math.floor((nextAt.getTime() - now) / 1000);
}

export function tagMembers(info, tag) {
  const tags = info?.tags;
  if (tags == null || typeof tags !== 'object' || !Object.hasOwn(tags, tag)) return [];
  return Array.isArray(tags[tag]) ? tags[tag] : [];
}

export function validServers(servers, info, tag) {
  const members = tag === '' ? null : tagMembers(info, tag);
  return servers.filter((s) => s.fetched_at && !s.error && (members === null || members.includes(s.server_name)));
}

export function overviewServers(servers, info, tag) {
  if (tag === '') return servers;
  const members = tagMembers(info, tag);
  return servers.filter((s) => members.includes(s.server_name));
}

// Runs `fn` after the browser has painted the next frame, or at once where there are no
// frames to wait for (no browser, or a hidden page, which gets none; the timer covers a page
// hidden while waiting).
export function afterPaint(fn) {
  const g = globalThis;
  if (typeof g.requestAnimationFrame !== 'function' || g.document?.visibilityState !== 'visible') {
    fn();
    return;
  }
  let done = false;
  const once = () => {
    if (done) return;
    done = true;
    fn();
  };
  g.requestAnimationFrame(() => setTimeout(once, 0));
  setTimeout(once, 250);
}

// Runs `fn` before the next frame is drawn, so that every reply of one frame costs one
// render and one layout; a hidden page draws no frames, so a timer stands in.
export function beforeFrame(fn) {
  const g = globalThis;
  if (typeof g.requestAnimationFrame === 'function' && g.document?.visibilityState === 'visible') {
    let done = false;
    const once = () => {
      if (done) return;
      done = true;
      fn();
    };
    g.requestAnimationFrame(once);
    setTimeout(once, 250);
  } else {
    setTimeout(fn, 0);
  }
}

// `frame`, at most once every `interval` ms: the replies of that time are laid out and
// painted together. Much of a frame's cost is the same for one changed row as for ten, so
// however many servers send replies, frames come no more often than that; a lone reply still
// goes into the next frame.
export function pacedFrame(interval, frame = beforeFrame, now = () => Date.now(), schedule = setTimeout) {
  let last = -Infinity;
  return (fn) => {
    const run = () =>
      frame(() => {
        last = now();
        fn();
      });
    const wait = last + interval - now();
    if (wait <= 0) run();
    else schedule(run, wait);
  };
}

// Seconds in a duration text of the daemon ("30s", "1m30s", "1.5s", "500ms"); NaN when
// it is none.
export function durationSeconds(text) {
  const units = { ns: 1e-9, us: 1e-6, µs: 1e-6, ms: 1e-3, s: 1, m: 60, h: 3600 };
  if (typeof text !== 'string' || !/^(\d+(\.\d+)?(ns|us|µs|ms|s|m|h))+$/.test(text)) return Number.NaN;
  let total = 0;
  for (const [, n, unit] of text.matchAll(/(\d+(?:\.\d+)?)(ns|us|µs|ms|s|m|h)/g)) total += Number(n) * units[unit];
  return total;
}

// An age in its two largest units: 42s, 5m 3s, 2h 5m, 3d 4h.
export function ageText(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m ${s % 60}s`;
  if (s < 86400) return `${Math.floor(s / 3600)}h ${Math.floor((s % 3600) / 60)}m`;
  return `${Math.floor(s / 86400)}d ${Math.floor((s % 86400) / 3600)}h`;
}

// How long each server's next snapshot may be overdue before its data counts as stale: one
// refresh plus the query time-out, its effective settings from the configuration summary
// (30 s and 10 s where it names none). Made once per info reply: the check runs every second
// for every server.
export function staleLimits(cfginfo) {
  const limits = new Map();
  for (const entry of Array.isArray(cfginfo?.servers) ? cfginfo.servers : []) {
    if (typeof entry?.name !== 'string' || limits.has(entry.name)) continue;
    const refresh = durationSeconds(entry.refresh);
    const query = durationSeconds(entry.query_timeout);
    limits.set(entry.name, ((Number.isNaN(refresh) ? 30 : refresh) + (Number.isNaN(query) ? 10 : query)) * 1000);
  }
  return limits;
}

const defaultStaleMs = (30 + 10) * 1000;

const time = (text) => {
  const t = Date.parse(text);
  return Number.isNaN(t) ? null : t;
};

// Whether `candidate` may replace `current`: a reply that left before a newer one and
// arrives after it must not bring back older data.
export function isNewer(candidate, current) {
  const was = time(current?.fetched_at);
  if (was === null) return true;
  const is = time(candidate?.fetched_at);
  return is !== null && is > was;
}

// Wait before the n-th retry (from 0): 1, 2, 4, 8 s, then every 15 s.
export const retryDelay = (attempt) => Math.min(1000 * 2 ** attempt, 15000);

export const detailProperties = ['client_bes_blocked', 'client_bes_idling_in_tx'];

// The data store and everything that keeps it current. `client` makes the
// requests; `now`, `log`, `schedule` and `frame` are the clock, console, timer
// and frame, replaceable in tests.
export function createStore({
  client,
  now = () => Date.now(),
  log = console,
  schedule = (fn, ms) => setTimeout(fn, ms),
  frame = pacedFrame(33),
}) {
  const data = reactive({
    next_at: null,
    refresh_in: -1,
    info: {},
    servers: [],
    addl: {},
    // Server name to the age text of its data, for servers whose next snapshot is overdue.
    stale: {},
    // Whether the event stream is down (the banner), and why the page is empty, if it is.
    disconnected: false,
    empty_reason: '',
  });
  const ui = reactive(loadUiState(null));
  let positions = new Map();
  let limits = new Map();

  const infoLoaded = () => Array.isArray(data.info.names);

  function loadPanel(server, property, entry) {
    const seq = (entry.seq = (entry.seq ?? 0) + 1);
    client.getJson(`server/${server}/${property}`).then(
      (list) => {
        // A reply for a panel closed in the meantime, or overtaken by a later one, is dropped.
        if (data.addl[server]?.[property] !== entry || entry.seq !== seq) return;
        entry.state = 'loaded';
        entry.data = list;
      },
      () => {},
    );
  }

  function openPanel(server, property) {
    let made = false;
    if (!Object.hasOwn(data.addl, server)) {
      data.addl[server] = {};
      made = true;
    }
    const panels = data.addl[server];
    if (!Object.hasOwn(panels, property)) {
      panels[property] = { state: 'notloaded' };
      made = true;
    }
    if (made) loadPanel(server, property, panels[property]);
  }

  function closePanel(server, property) {
    const panels = data.addl[server];
    if (panels === undefined) return;
    delete panels[property];
    if (Object.keys(panels).length === 0) delete data.addl[server];
  }

  function clearPanels() {
    for (const server of Object.keys(data.addl)) delete data.addl[server];
  }

  // A panel keeps showing its list until the new one replaces it, so the page does not
  // jump at every snapshot; only a panel without a list yet shows its loading text.
  function reloadPanels(server) {
    const panels = data.addl[server];
    if (panels === undefined) return;
    for (const [property, entry] of Object.entries(panels)) {
      entry.state = 'loading';
      loadPanel(server, property, entry);
    }
  }

  const panelState = (server, property) => data.addl[server]?.[property]?.state ?? 'unknown';

  // Replies wait here for the next frame, which applies all of them at once.
  const pending = new Map();
  let framePending = false;

  function applyPending() {
    framePending = false;
    const at = new Date(now());
    for (const [name, snapshot] of pending) {
      const position = positions.get(name);
      if (position === undefined || !isNewer(snapshot, data.servers[position])) continue;
      data.servers[position] = snapshot;
      const next = new Date(snapshot?.next_at);
      if (!Number.isNaN(next.getTime())) data.next_at = nextRefresh(data.next_at, next, at);
      if (data.stale[name] !== undefined) delete data.stale[name];
      reloadPanels(name);
    }
    pending.clear();
  }

  function putSnapshot(name, snapshot) {
    const waiting = pending.get(name);
    if (waiting !== undefined && !isNewer(snapshot, waiting)) return;
    pending.set(name, snapshot);
    if (!framePending) {
      framePending = true;
      frame(applyPending);
    }
  }

  async function refreshServer(name) {
    let snapshot;
    try {
      snapshot = await client.getJson(`server/${name}`);
    } catch {
      return; // the row keeps its earlier data until the next event
    }
    putSnapshot(name, snapshot);
  }

  // Every snapshot in one request; a request that failed, time-outs included, is tried
  // again until a newer start-up or reconnection takes over.
  let generation = 0;
  let retryTimer = null;

  function retryLater(attempt, fn) {
    const mine = generation;
    retryTimer = schedule(() => {
      retryTimer = null;
      if (mine === generation) fn(attempt + 1);
    }, retryDelay(attempt));
  }

  async function loadAll(attempt = 0) {
    const mine = generation;
    let all;
    try {
      all = await client.getJson('servers');
    } catch (err) {
      if (mine !== generation) return;
      // A daemon without the route: one request per server, as before it had one.
      if (err?.response?.status === 404) {
        data.info.names.forEach((name) => refreshServer(name));
        return;
      }
      retryLater(attempt, loadAll);
      return;
    }
    if (mine !== generation || all === null || typeof all !== 'object') return;
    for (const name of data.info.names) if (Object.hasOwn(all, name)) putSnapshot(name, all[name]);
  }

  function applyInfo(info) {
    data.info = info;
    const old = new Map(data.servers.map((s) => [s.server_name, s]));
    data.servers = info.names.map((name) => old.get(name) ?? { server_name: name });
    positions = new Map(info.names.map((name, i) => [name, i]));
    limits = staleLimits(info.cfginfo);
    for (const name of Object.keys(data.stale)) if (!positions.has(name)) delete data.stale[name];
  }

  async function fetchInfo() {
    const info = await client.getJson('info');
    // Where the first render of the server list starts; bench/dashboard_render.mjs measures from it.
    globalThis.performance?.mark?.('skerry:info-received');
    if (info === null || typeof info !== 'object' || !Array.isArray(info.names)) {
      throw new Error(info?.names === null ? 'no server has data yet' : 'reply has no list of server names');
    }
    return info;
  }

  // Reads the server list and then every snapshot; retried with back-off until it works.
  // Called at start-up and whenever the event stream comes back.
  async function loadInfo(attempt = 0) {
    if (attempt === 0) {
      generation++;
      if (retryTimer !== null) clearTimeout(retryTimer);
      retryTimer = null;
    }
    const mine = generation;
    try {
      const info = await fetchInfo();
      if (mine !== generation) return;
      applyInfo(info);
      data.empty_reason = '';
      // Painting the placeholder rows goes first; the snapshots follow in one request.
      afterPaint(() => loadAll());
    } catch (err) {
      if (mine !== generation) return;
      log.error(`error fetching initial info: ${err}`);
      if (!infoLoaded()) data.empty_reason = `Cannot show any server yet: ${err.message ?? err}. Retrying…`;
      retryLater(attempt, loadInfo);
    }
  }

  // An event about a server the page does not know: the list is read again (once for a
  // burst of such events), and then that server's snapshot.
  let infoReread = null;
  function rereadInfo() {
    infoReread ??= fetchInfo()
      .then(applyInfo, () => {})
      .finally(() => (infoReread = null));
    return infoReread;
  }

  function handleEvent(text) {
    if (!infoLoaded()) return;
    let event;
    try {
      event = JSON.parse(text);
    } catch {
      return;
    }
    if (event?.type !== 'server_data_updated') return;
    if (!positions.has(event.server)) {
      log.error(`unknown server name in event: ${event.server}`);
      rereadInfo().then(() => {
        if (positions.has(event.server)) refreshServer(event.server);
      });
      return;
    }
    refreshServer(event.server);
  }

  function streamDown() {
    data.disconnected = true;
  }

  // The stream is back after a break: what happened meanwhile was not replayed.
  function streamUp(afterBreak) {
    data.disconnected = false;
    if (afterBreak) loadInfo();
  }

  // Reads the plain objects behind the reactive ones: this runs every second over every
  // server, and only its writes need to be seen.
  function markStale(t) {
    toRaw(data.servers).forEach((s) => {
      const name = s.server_name;
      const next = time(s.next_at);
      const overdue = next !== null && t > next + (limits.get(name) ?? defaultStaleMs);
      if (overdue) {
        const age = ageText((t - (time(s.fetched_at) ?? next)) / 1000);
        if (data.stale[name] !== age) data.stale[name] = age;
      } else if (data.stale[name] !== undefined) {
        delete data.stale[name];
      }
    });
  }

  function tick() {
    const t = now();
    data.refresh_in = secondsUntil(data.next_at, t);
    markStale(t);
  }

  function readUi(storage) {
    Object.assign(ui, loadUiState(storage));
  }

  // From now on every change of the UI state is written back.
  function persistUi(storage) {
    watch(ui, () => saveUiState(storage, ui), { deep: true });
  }

  const tags = computed(() =>
    data.info.tags && typeof data.info.tags === 'object' ? Object.keys(data.info.tags).sort() : [],
  );

  // The server column fits the longest name (Inconsolata's characters are half a rem
  // wide at the size of the column) up to 32 characters; longer names wrap.
  const serverWidth = computed(() => {
    const longest = Math.max(6, ...(data.info.names ?? []).map((n) => String(n).length));
    return `${Math.min(longest, 32) * 0.5 + 1}rem`;
  });

  return {
    data,
    ui,
    tags,
    serverWidth,
    validServers: computed(() => validServers(data.servers, data.info, ui.tag)),
    overviewServers: computed(() => overviewServers(data.servers, data.info, ui.tag)),
    refreshServer,
    handleEvent,
    streamDown,
    streamUp,
    tick,
    loadInfo,
    readUi,
    persistUi,
    openPanel,
    closePanel,
    clearPanels,
    reloadPanels,
    panelState,
  };
}
