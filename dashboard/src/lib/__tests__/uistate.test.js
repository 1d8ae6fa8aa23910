import { describe, expect, test } from 'vitest';
import { defaultUiState, loadUiState, normaliseUiState, saveUiState, storageKey } from '../uistate.js';

// The browser's storage, as far as the dashboard uses it.
function memoryStorage(initial = {}) {
  const items = new Map(Object.entries(initial));
  return {
    getItem: (k) => (items.has(k) ? items.get(k) : null),
    setItem: (k, v) => items.set(k, String(v)),
    items,
  };
}

describe('UI state normalisation', () => {
  test.each([
    [
      'a full valid state',
      { sidebar_open: false, tag: 'prod', page: 101 },
      { sidebar_open: false, tag: 'prod', page: 101 },
    ],
    ['page 7, which does not exist', { page: 7 }, { sidebar_open: true, tag: '', page: 0 }],
    ['page 99, which does not exist', { page: 99, tag: 'x' }, { sidebar_open: true, tag: 'x', page: 0 }],
    ['a page given as text', { page: '2' }, { sidebar_open: true, tag: '', page: 0 }],
    ['a truthy sidebar flag', { sidebar_open: 1, page: 6 }, { sidebar_open: true, tag: '', page: 6 }],
    ['a falsy sidebar flag', { sidebar_open: 0 }, { sidebar_open: false, tag: '', page: 0 }],
    ['a tag no server has any more', { tag: 'gone' }, { sidebar_open: true, tag: 'gone', page: 0 }],
    ['JSON null', null, defaultUiState()],
    ['a list', [1, 2], defaultUiState()],
    ['a number', 42, defaultUiState()],
  ])('%s', (_, stored, expected) => {
    expect(normaliseUiState(stored)).toEqual(expected);
  });
});

describe('UI state in storage', () => {
  test.each([
    ['nothing stored', memoryStorage()],
    ['bad JSON', memoryStorage({ [storageKey]: '{"page":' })],
    ['no storage at all', null],
    [
      'a storage that throws',
      {
        getItem() {
          throw new Error('denied');
        },
      },
    ],
  ])('%s gives the defaults', (_, storage) => {
    expect(loadUiState(storage)).toEqual({ sidebar_open: true, tag: '', page: 0 });
  });

  test('a saved state reads back, and a failing write is ignored', () => {
    const storage = memoryStorage();
    saveUiState(storage, { sidebar_open: false, tag: 'eu', page: 3 });
    expect(JSON.parse(storage.items.get(storageKey))).toEqual({ sidebar_open: false, tag: 'eu', page: 3 });
    expect(loadUiState(storage)).toEqual({ sidebar_open: false, tag: 'eu', page: 3 });
    const full = {
      setItem() {
        throw new Error('quota');
      },
    };
    expect(() => saveUiState(full, defaultUiState())).not.toThrow();
  });
});
