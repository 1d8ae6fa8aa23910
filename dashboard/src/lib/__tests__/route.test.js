import { nextTick, reactive } from 'vue';
import { expect, test } from 'vitest';
import { followAddress, openServer } from '../route.js';
import { serverPage } from '../pages.js';

// A window whose address the functions read and write, with its hashchange listeners.
function fakeWindow(hash = '') {
  const listeners = [];
  const win = {
    location: { hash, pathname: '/', search: '' },
    history: {
      pushState: (_, __, url) => (win.location.hash = url),
      replaceState: (_, __, url) => (win.location.hash = url.startsWith('#') ? url : ''),
    },
    addEventListener: (_, f) => listeners.push(f),
    back(to) {
      win.location.hash = to;
      listeners.forEach((f) => f());
    },
  };
  return win;
}

test('an address opens its server page, and Back returns to the page it came from', async () => {
  const ui = reactive({ page: 8 });
  const route = reactive({ server: '', from: null });
  const win = fakeWindow('#server/a%20b');
  followAddress(ui, route, win);
  expect([ui.page, route.server]).toEqual([serverPage, 'a b']);

  win.back('');
  expect(ui.page).toBe(0);
  ui.page = 8;
  openServer(ui, route, 'db1', win);
  await nextTick();
  expect([ui.page, route.server, win.location.hash]).toEqual([serverPage, 'db1', '#server/db1']);
  win.back('');
  expect(ui.page).toBe(8);
  await nextTick();
  expect(win.location.hash).toBe('');
});
