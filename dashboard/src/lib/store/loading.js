import { afterPaint } from '../frames.js';
import { retryDelay } from '../retry.js';
import { staleLimits } from '../stale.js';

export const infoLoaded = (data) => Array.isArray(data.info.names);

// The server list and then every snapshot in one request; a request that failed, time-outs
// included, is tried again with back-off until a newer start-up or reconnection takes over.
export function makeLoading({ state, client, log, schedule, snapshots }) {
  const { data } = state;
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
        data.info.names.forEach((name) => snapshots.refreshServer(name));
        return;
      }
      retryLater(attempt, loadAll);
      return;
    }
    if (mine !== generation || all === null || typeof all !== 'object') return;
    for (const name of data.info.names) if (Object.hasOwn(all, name)) snapshots.putSnapshot(name, all[name]);
  }

  function applyInfo(info) {
    data.info = info;
    const old = new Map(data.servers.map((s) => [s.server_name, s]));
    data.servers = info.names.map((name) => old.get(name) ?? { server_name: name });
    state.positions = new Map(info.names.map((name, i) => [name, i]));
    state.limits = staleLimits(info.cfginfo);
    for (const name of Object.keys(data.stale)) if (!state.positions.has(name)) delete data.stale[name];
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
      if (!infoLoaded(data)) data.empty_reason = `Cannot show any server yet: ${err.message ?? err}. Retrying…`;
      retryLater(attempt, loadInfo);
    }
  }

  // The list read again, once for a burst of callers, without its snapshots.
  let infoReread = null;
  function rereadInfo() {
    infoReread ??= fetchInfo()
      .then(applyInfo, () => {})
      .finally(() => (infoReread = null));
    return infoReread;
  }

  return { loadInfo, rereadInfo };
}
