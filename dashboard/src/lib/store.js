import { reactive } from 'vue';
import { pacedFrame } from './frames.js';
import { makeEvents } from './store/events.js';
import { makeHealth } from './store/health.js';
import { makeLoading } from './store/loading.js';
import { makePanels } from './store/panels.js';
import { makeSnapshots } from './store/snapshots.js';
import { makeStaleness } from './store/staleness.js';
import { makeUi } from './store/ui.js';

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
    // Server name to its health entry and to its long-running queries, while a page shows them.
    health: {},
    healthLoaded: false,
    longQueries: {},
  });
  // Each server's row in `data.servers`, and how long its next snapshot may be overdue.
  const state = { data, positions: new Map(), limits: new Map() };

  const { ui, tags, serverWidth, serverChars, validServers, overviewServers, readUi, persistUi } = makeUi({ data });
  const panels = makePanels({ client, data });
  const health = makeHealth({ client, data });
  const snapshots = makeSnapshots({ state, client, now, frame, reloadPanels: panels.reloadPanels });
  const loading = makeLoading({ state, client, log, schedule, snapshots });
  const events = makeEvents({ state, log, loading, snapshots });
  const { streamDown, streamUp } = events;
  // A server's health entry is read again at its event, beside its snapshot: the daemon
  // stored the snapshot before it told.
  const handleEvent = (text) => {
    events.handleEvent(text);
    health.reloadForEvent(text, state.positions);
  };
  const { tick } = makeStaleness({ state, now });

  return {
    data,
    ui,
    tags,
    serverWidth,
    serverChars,
    validServers,
    overviewServers,
    refreshServer: snapshots.refreshServer,
    handleEvent,
    streamDown,
    streamUp,
    tick,
    loadInfo: loading.loadInfo,
    readUi,
    persistUi,
    ...panels,
    // The history routes, read by the chart pages themselves.
    getJson: (path) => client.getJson(path),
    // The server that the server page shows; its address (#server/NAME) says which.
    route: reactive({ server: '', from: null }),
    watchHealth: health.watchHealth,
    unwatchHealth: health.unwatchHealth,
  };
}
