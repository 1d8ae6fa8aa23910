import { infoLoaded } from './loading.js';

// What the event stream tells the store: a server has a new snapshot, or the stream broke
// or came back.
export function makeEvents({ state, log, loading, snapshots }) {
  const { data } = state;

  // An event about a server the page does not know: the list is read again, and then that
  // server's snapshot.
  function handleEvent(text) {
    if (!infoLoaded(data)) return;
    let event;
    try {
      event = JSON.parse(text);
    } catch {
      return;
    }
    if (event?.type !== 'server_data_updated') return;
    if (!state.positions.has(event.server)) {
      log.error(`unknown server name in event: ${event.server}`);
      loading.rereadInfo().then(() => {
        if (state.positions.has(event.server)) snapshots.refreshServer(event.server);
      });
      return;
    }
    snapshots.refreshServer(event.server);
  }

  function streamDown() {
    data.disconnected = true;
  }

  // The stream is back after a break: what happened meanwhile was not replayed.
  function streamUp(afterBreak) {
    data.disconnected = false;
    if (afterBreak) loading.loadInfo();
  }

  return { handleEvent, streamDown, streamUp };
}
