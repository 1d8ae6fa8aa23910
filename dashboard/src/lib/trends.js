import { appendColumns } from './history.js';

// The trends page's three small charts a server, from the all-servers history route and then
// from each snapshot: transactions per second (the snapshot's TPS figure is the same one),
// active backends, replication lag.
export const trendSeries = ['transactions', 'backends_active', 'replication_lag'];

export const trendCharts = [
  { title: 'Transactions per second', unit: 'per s' },
  { title: 'Active backends', unit: 'count' },
  { title: 'Replication lag', unit: 's' },
];

// The all-servers reply ({ series, time, servers: [{ name, data }] }) as each server's
// columns for the three charts, [[t...], [tps...], [active...], [lag...]], by name.
export function trendColumns(reply) {
  const names = Array.isArray(reply?.series) ? reply.series.map((s) => s?.name) : [];
  const time = Array.isArray(reply?.time) ? reply.time : [];
  const out = new Map();
  for (const entry of Array.isArray(reply?.servers) ? reply.servers : []) {
    const data = Array.isArray(entry?.data) ? entry.data : [];
    const col = (n) => {
      const at = names.indexOf(n);
      return at < 0 || !Array.isArray(data[at]) ? new Array(time.length).fill(null) : data[at];
    };
    out.set(entry?.name, [time, ...trendSeries.map(col)]);
  }
  return out;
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
  // A sender whose lag the server no longer shows has caught up; no sender, no point.
  let lag = null;
  for (const pair of s?.wsrs ?? []) {
    if (!pair?.ws) continue;
    lag = Math.max(lag ?? 0, durationSeconds(pair.ws.replay_lag) ?? 0);
  }
  return lag;
}

// A snapshot's point of the three charts, appended when newer than the last.
export function appendSnapshot(columns, s, keepSeconds) {
  const t = Date.parse(s?.fetched_at);
  if (Number.isNaN(t) || s?.error) return columns;
  const times = columns[0];
  if (times.length && times[times.length - 1] >= Math.floor(t / 1000)) return columns;
  const point = [Math.floor(t / 1000), s.tps ?? null, s.bes?.client_bes_running ?? null, snapshotLag(s)];
  return appendColumns(
    { names: ['tps', 'active', 'lag'], data: columns },
    { names: ['tps', 'active', 'lag'], data: point.map((v) => [v]) },
    keepSeconds,
  ).data;
}
