import OverviewPage from '../components/OverviewPage.vue';
import HealthPage from '../components/HealthPage.vue';
import BackendsPage from '../components/BackendsPage.vue';
import ReplicationPage from '../components/ReplicationPage.vue';
import WALActivityPage from '../components/WALActivityPage.vue';
import BGWriterPage from '../components/BGWriterPage.vue';
import ProgressPage from '../components/ProgressPage.vue';
import SystemPage from '../components/SystemPage.vue';
import ConfigurationPage from '../components/ConfigurationPage.vue';
import AboutPage from '../components/AboutPage.vue';
import TrendsPage from '../components/TrendsPage.vue';
import ServerPage from '../components/ServerPage.vue';
import OverviewHelp from '../components/help/OverviewHelp.vue';
import HealthHelp from '../components/help/HealthHelp.vue';
import BackendsHelp from '../components/help/BackendsHelp.vue';
import ReplicationHelp from '../components/help/ReplicationHelp.vue';
import WALActivityHelp from '../components/help/WALActivityHelp.vue';
import BGWriterHelp from '../components/help/BGWriterHelp.vue';
import ProgressHelp from '../components/help/ProgressHelp.vue';
import SystemHelp from '../components/help/SystemHelp.vue';
import ConfigurationHelp from '../components/help/ConfigurationHelp.vue';
import AboutHelp from '../components/help/AboutHelp.vue';
import TrendsHelp from '../components/help/TrendsHelp.vue';
import ServerHelp from '../components/help/ServerHelp.vue';

// Every page of the dashboard: its sidebar entry and group, what it shows and its help.
// Page numbers are stored in the browser, so they never change meaning.
const page = (number, entry, group, component, help, extra = {}) => ({
  page: number,
  entry,
  tooltip: entry,
  helpTitle: entry,
  group,
  component,
  help,
  ...extra,
});

export const pages = [
  page(0, 'Overview', 'dashboards', OverviewPage, OverviewHelp),
  page(10, 'Health', 'dashboards', HealthPage, HealthHelp),
  page(1, 'Backends', 'dashboards', BackendsPage, BackendsHelp),
  page(2, 'Replication', 'dashboards', ReplicationPage, ReplicationHelp),
  page(3, 'WAL Activity', 'dashboards', WALActivityPage, WALActivityHelp),
  page(4, 'BGWriter', 'dashboards', BGWriterPage, BGWriterHelp, { tooltip: 'BGWriter and Checkpointer' }),
  page(5, 'Progress', 'dashboards', ProgressPage, ProgressHelp),
  page(6, 'System', 'dashboards', SystemPage, SystemHelp),
  page(8, 'Trends', 'dashboards', TrendsPage, TrendsHelp),
  // Opened from a server's name or its own address, not from the sidebar.
  page(9, 'Server', 'server', ServerPage, ServerHelp),
  page(100, 'Configuration', 'settings', ConfigurationPage, ConfigurationHelp),
  page(101, 'About', 'settings', AboutPage, AboutHelp),
];

// The sidebar's sections, each with its pages in order.
export const groups = [
  { id: 'dashboards', title: 'DASHBOARDS' },
  { id: 'settings', title: 'SETTINGS' },
].map((g) => ({ ...g, pages: pages.filter((p) => p.group === g.id) }));

export const pageInfo = (number) => pages.find((p) => p.page === number) ?? pages[0];

// The dashboards proper; the settings pages ignore the tag filter.
export const isDashboard = (info) => info.group !== 'settings';

export const serverPage = 9;

// The server page's own address: #server/NAME.
export function serverFromHash(hash) {
  const m = /^#server\/(.+)$/.exec(hash ?? '');
  if (!m) return null;
  try {
    return decodeURIComponent(m[1]);
  } catch {
    return null;
  }
}

export const serverHash = (name) => `#server/${encodeURIComponent(name)}`;
