import { isNewer, nextRefresh } from '../refresh.js';

// Snapshots into their rows: replies wait for the next frame, which applies all of them at
// once, and an older reply never replaces a newer one.
export function makeSnapshots({ state, client, now, frame, reloadPanels }) {
  const { data } = state;
  const pending = new Map();
  let framePending = false;

  function applyPending() {
    framePending = false;
    const at = new Date(now());
    for (const [name, snapshot] of pending) {
      const position = state.positions.get(name);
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

  return { putSnapshot, refreshServer };
}
