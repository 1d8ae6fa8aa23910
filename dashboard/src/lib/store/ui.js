import { computed, reactive, watch } from 'vue';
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

  return {
    ui,
    tags,
    serverWidth: computed(() => serverColumnWidth(data.info.names)),
    serverChars: computed(() => serverColumnChars(data.info.names)),
    validServers: computed(() => validServers(data.servers, data.info, ui.tag)),
    overviewServers: computed(() => overviewServers(data.servers, data.info, ui.tag)),
    readUi,
    persistUi,
  };
}
