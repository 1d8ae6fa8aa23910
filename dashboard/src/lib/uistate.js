import { pages } from './pages.js';

export const storageKey = 'sabrel-skerry.ui';

export const defaultUiState = () => ({ sidebar_open: true, tag: '', page: 0 });

export function normaliseUiState(stored) {
  const state = defaultUiState();
  if (stored === null || typeof stored !== 'object' || Array.isArray(stored)) return state;
  if ('sidebar_open' in stored) state.sidebar_open = Boolean(stored.sidebar_open);
  if (typeof stored.tag === 'string') state.tag = stored.tag;
  if (pages.some((p) => p.page === stored.page)) state.page = stored.page;
  return state;
}

// Any trouble with the storage (none, blocked, bad JSON) gives the defaults.
export function loadUiState(storage) {
  try {
    const text = storage?.getItem(storageKey);
    return text == null ? defaultUiState() : normaliseUiState(JSON.parse(text));
  } catch {
    return defaultUiState();
  }
}

export function saveUiState(storage, state) {
  try {
    storage?.setItem(storageKey, JSON.stringify(state));
  } catch {
    // A full or blocked storage only costs the state of the next visit.
  }
}
