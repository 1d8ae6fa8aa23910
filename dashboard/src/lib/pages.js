// Page numbers are stored in the browser, so they never change meaning.
export const pages = [
  { page: 0, entry: 'Overview', tooltip: 'Overview', help: 'Overview', group: 'dashboards' },
  { page: 1, entry: 'Backends', tooltip: 'Backends', help: 'Backends', group: 'dashboards' },
  { page: 2, entry: 'Replication', tooltip: 'Replication', help: 'Replication', group: 'dashboards' },
  { page: 3, entry: 'WAL Activity', tooltip: 'WAL Activity', help: 'WAL Activity', group: 'dashboards' },
  { page: 4, entry: 'BGWriter', tooltip: 'BGWriter and Checkpointer', help: 'BGWriter', group: 'dashboards' },
  { page: 5, entry: 'Progress', tooltip: 'Progress', help: 'Progress', group: 'dashboards' },
  { page: 6, entry: 'System', tooltip: 'System', help: 'System', group: 'dashboards' },
  { page: 100, entry: 'Configuration', tooltip: 'Configuration', help: 'Configuration', group: 'settings' },
  { page: 101, entry: 'About', tooltip: 'About', help: 'About', group: 'settings' },
];

export const pageInfo = (page) => pages.find((p) => p.page === page) ?? pages[0];

// The dashboards proper; the settings pages ignore the tag filter.
export const isDashboard = (page) => page >= 0 && page <= 6;
