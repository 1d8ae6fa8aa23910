import { computed, reactive, ref, watch } from 'vue';
import { overviewServers, serverColumnChars, serverColumnWidth, validServers } from '../servers.js';
import { loadUiState, saveUiState } from '../uistate.js';

// The UI state kept in the browser (sidebar, tag, page) and what it selects from the data.
export function makeUi({ data }) {
  const ui = reactive(loadUiState(null));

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

  // On a screen this wide the server column holds 32 characters beside the sidebar and any table.
  const wide = ref(false);
  const query = globalThis.matchMedia?.('(min-width: 1600px)');
  if (query) {
    wide.value = query.matches;
    query.addEventListener?.('change', (e) => (wide.value = e.matches));
  }
  const most = computed(() => (wide.value ? 32 : 18));

  return {
    ui,
    tags,
    serverWidth: computed(() => serverColumnWidth(data.info.names, most.value)),
    serverChars: computed(() => serverColumnChars(data.info.names, most.value)),
    validServers: computed(() => validServers(data.servers, data.info, ui.tag)),
    overviewServers: computed(() => overviewServers(data.servers, data.info, ui.tag)),
    readUi,
    persistUi,
  };
}
