import { watch } from 'vue';
import { serverFromHash, serverHash, serverPage } from './pages.js';

// Keeps the server page and the address in step: #server/NAME opens that server's page (a
// bookmark, a link, the back button), and the address follows the page shown.
export function followAddress(ui, route, win = window) {
  function fromAddress() {
    const name = serverFromHash(win.location.hash);
    if (name !== null) {
      route.server = name;
      ui.page = serverPage;
    } else if (ui.page === serverPage) {
      ui.page = route.from ?? 0;
    }
  }
  // The page is stored in the browser, the server only in the address.
  fromAddress();
  win.addEventListener('hashchange', fromAddress);

  watch(
    () => [ui.page, route.server],
    () => {
      const want = ui.page === serverPage ? serverHash(route.server) : '';
      if (win.location.hash === want || (want === '' && win.location.hash === '')) return;
      const { pathname, search } = win.location;
      win.history.replaceState(null, '', want === '' ? pathname + search : want);
    },
    { immediate: true },
  );
}

// Opens a server's page as a new entry of the browser's history, so that Back returns to the
// page it was opened from.
export function openServer(ui, route, name, win = window) {
  if (ui.page !== serverPage) route.from = ui.page;
  route.server = name;
  ui.page = serverPage;
  if (win.location.hash !== serverHash(name)) win.history.pushState(null, '', serverHash(name));
}
