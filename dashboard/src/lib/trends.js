import { appendColumns } from './history.js';

// The trends page's three small charts a server, from the all-servers history route and then
// from each snapshot: transactions per second, active backends, replication lag.
export const trendSeries = ['commits', 'rollbacks', 'backends_active', 'replication_lag'];

export const trendCharts = [
  { title: 'Transactions per second', unit: 'per s' },
  { title: 'Active backends', unit: 'count' },
  { title: 'Replication lag', unit: 's' },
];

// A server's entry of the all-servers reply as the three charts' columns:
// [[t...], [tps...], [active...], [lag...]].
export function trendColumns(entry, names) {
  const data = Array.isArray(entry?.data) ? entry.data : null;
  if (!data || data.length !== names.length + 1) return [[], [], [], []];
  const col = (n) => {
    const at = names.indexOf(n);
    return at < 0 ? new Array(data[0].length).fill(null) : data[at + 1];
  };
  const commits = col('commits');
  const rollbacks = col('rollbacks');
  const tps = commits.map((c, i) => (c == null || rollbacks[i] == null ? null : c + rollbacks[i]));
  return [data[0], tps, col('backends_active'), col('replication_lag')];
}

// "1m2.5s", "350ms", "2h3m" (the snapshot's duration texts) in seconds; null when empty.
export function durationSeconds(text) {
  if (typeof text !== 'string' || text === '') return null;
  const re = /(\d+(?:\.\d+)?)(h|ms|m|s|µs|us|ns)/g;
  const scale = { h: 3600, m: 60, s: 1, ms: 1e-3, µs: 1e-6, us: 1e-6, ns: 1e-9 };
  let total = 0;
  let seen = 0;
  for (const m of text.matchAll(re)) {
    total += Number(m[1]) * scale[m[2]];
    seen += m[0].length;
  }
  return seen === text.replace(/^-/, '').length ? (text.startsWith('-') ? -total : total) : null;
}

// The replication lag a snapshot shows: a standby's lag behind its last replayed transaction
// while replay is behind, a primary's largest standby replay lag.
export function snapshotLag(s) {
  if (s?.standby) {
    const received = s.standby.received_lsn;
    const replayed = s.standby.replayed_lsn;
    if (!s.standby.last_txn_time || received === replayed) return 0;
    const t = Date.parse(s.standby.last_txn_time);
    const at = Date.parse(s.fetched_at);
    return Number.isNaN(t) || Number.isNaN(at) ? null : Math.max(0, (at - t) / 1000);
  }
  let lag = null;
  for (const pair of s?.wsrs ?? []) {
    const v = durationSeconds(pair?.ws?.replay_lag);
    if (v !== null) lag = Math.max(lag ?? 0, v);
  }
  return lag ?? (s?.wsrs?.length ? 0 : null);
}

// A snapshot's point of the three charts, appended when newer than the last.
export function appendSnapshot(columns, s, keepSeconds) {
  const t = Date.parse(s?.fetched_at);
  if (Number.isNaN(t) || s?.error) return columns;
  const point = [Math.floor(t / 1000), s.tps ?? null, s.bes?.client_bes_running ?? null, snapshotLag(s)];
  return appendColumns(
    { names: ['tps', 'active', 'lag'], data: columns },
    { names: ['tps', 'active', 'lag'], data: point.map((v) => [v]) },
    keepSeconds,
  ).data;
}
