import { computed, reactive, watch } from 'vue';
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

export const detailProperties = ['client_bes_blocked', 'client_bes_idling_in_tx'];

// The data store and everything that keeps it current. `client` makes the
// requests; `now` and `log` are the clock and console, replaceable in tests.
export function createStore({ client, now = () => Date.now(), log = console }) {
  const data = reactive({ next_at: null, refresh_in: -1, info: {}, servers: [], addl: {} });
  const ui = reactive(loadUiState(null));

  const infoLoaded = () => Array.isArray(data.info.names);

  function loadPanel(server, property, entry) {
    client.getJson(`server/${server}/${property}`).then(
      (list) => {
        // A reply for a panel closed in the meantime is dropped.
        if (data.addl[server]?.[property] !== entry) return;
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

  function reloadPanels(server) {
    const panels = data.addl[server];
    if (panels === undefined) return;
    const entries = Object.entries(panels);
    for (const [, entry] of entries) {
      entry.state = 'notloaded';
      delete entry.data;
    }
    for (const [property, entry] of entries) {
      entry.state = 'loading';
      loadPanel(server, property, entry);
    }
  }

  const panelState = (server, property) => data.addl[server]?.[property]?.state ?? 'unknown';

  async function refreshServer(name, position) {
    let snapshot;
    try {
      snapshot = await client.getJson(`server/${name}`);
    } catch {
      return; // the row keeps its earlier data until the next event
    }
    data.servers[position] = snapshot;
    const next = new Date(snapshot?.next_at);
    if (!Number.isNaN(next.getTime())) data.next_at = nextRefresh(data.next_at, next, new Date(now()));
    reloadPanels(name);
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
    const position = data.info.names.indexOf(event.server);
    if (position < 0) {
      log.error(`unknown server name in event: ${event.server}`);
      return;
    }
    refreshServer(event.server, position);
  }

  function tick() {
    data.refresh_in = secondsUntil(data.next_at, now());
  }

  async function loadInfo() {
    try {
      const info = await client.getJson('info');
      // Where the first render of the server list starts; bench/dashboard_render.mjs measures from it.
      globalThis.performance?.mark?.('skerry:info-received');
      if (info === null || typeof info !== 'object' || !Array.isArray(info.names)) {
        throw new Error('reply has no list of server names');
      }
      data.info = info;
      data.servers = info.names.map((name) => ({ server_name: name }));
      // Starting hundreds of requests takes long enough to hold back the frame that shows
      // the rows: they start once it is painted.
      afterPaint(() => info.names.forEach((name, position) => refreshServer(name, position)));
    } catch (err) {
      log.error(`error fetching initial info: ${err}`);
    }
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

  return {
    data,
    ui,
    tags,
    validServers: computed(() => validServers(data.servers, data.info, ui.tag)),
    overviewServers: computed(() => overviewServers(data.servers, data.info, ui.tag)),
    refreshServer,
    handleEvent,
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
