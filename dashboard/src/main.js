import { createApp, reactive } from 'vue';
import '@fontsource/inconsolata/latin-400.css';
import './styles/main.scss';
import App from './App.vue';
import { apiBase, makeClient } from './lib/api.js';
import { storeKey } from './lib/inject.js';
import { createStore } from './lib/store.js';
import { keepEventStream } from './lib/stream.js';
import { followAddress, openServer } from './lib/route.js';

const base = apiBase(window.location);
const store = createStore({ client: makeClient(base) });

keepEventStream(base + 'events', {
  onMessage: store.handleEvent,
  onUp: store.streamUp,
  onDown: store.streamDown,
});

setInterval(store.tick, 1000);

let storage = null;
try {
  storage = window.localStorage;
} catch {
  // Storage blocked by the browser: the UI state lives for this page only.
}
store.readUi(storage);
store.loadInfo();
store.persistUi(storage);
followAddress(store.ui, store.route);
store.openServer = (name) => openServer(store.ui, store.route, name);

createApp(App).provide(storeKey, reactive(store)).mount('#app');
