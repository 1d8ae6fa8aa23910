// The charts of the server page: each a title, a unit and its lines, named as the history
// route names its series. A line with `sum` is drawn from other lines, point by point.
export const serverCharts = [
  {
    title: 'Sessions',
    unit: 'count',
    lines: [
      { label: 'active', series: 'backends_active' },
      { label: 'idle', series: 'backends_idle' },
      { label: 'idle in transaction', series: 'backends_idle_in_transaction' },
      { label: 'waiting on a lock', series: 'backends_waiting' },
    ],
  },
  {
    title: 'Transactions per second',
    unit: 'per s',
    lines: [
      { label: 'commits', series: 'commits' },
      { label: 'rollbacks', series: 'rollbacks' },
      { label: 'total', series: 'transactions' },
    ],
  },
  {
    title: 'Tuples in',
    unit: 'per s',
    lines: [
      { label: 'inserted', series: 'tuples_inserted' },
      { label: 'updated', series: 'tuples_updated' },
      { label: 'deleted', series: 'tuples_deleted' },
    ],
  },
  {
    title: 'Tuples out',
    unit: 'per s',
    lines: [
      { label: 'fetched', series: 'tuples_fetched' },
      { label: 'returned', series: 'tuples_returned' },
    ],
  },
  {
    title: 'Block I/O',
    unit: 'per s',
    lines: [
      { label: 'read', series: 'blocks_read' },
      { label: 'hit', series: 'blocks_hit' },
    ],
  },
  { title: 'WAL written', unit: 'bytes/s', lines: [{ label: 'WAL', series: 'wal_bytes' }] },
  {
    title: 'WAL archiving',
    unit: 'per s',
    lines: [
      { label: 'archived', series: 'wal_archived' },
      { label: 'failed', series: 'wal_failed' },
    ],
  },
  { title: 'Replication lag', unit: 's', lines: [{ label: 'lag', series: 'replication_lag' }] },
  { title: 'Oldest transaction', unit: 's', lines: [{ label: 'age', series: 'oldest_transaction_age' }] },
  {
    title: 'Checkpoints',
    unit: 'per s',
    lines: [
      { label: 'timed', series: 'checkpoints_timed' },
      { label: 'requested', series: 'checkpoints_requested' },
    ],
  },
  {
    title: 'Buffers written',
    unit: 'bytes/s',
    lines: [
      { label: 'checkpoints', series: 'checkpoint_write_bytes' },
      { label: 'background writer', series: 'bgwriter_write_bytes' },
    ],
  },
  // Read once a minute: the points between are null, and the line spans them.
  {
    title: 'Database size',
    unit: 'bytes',
    spanGaps: true,
    lines: [{ label: 'all databases', series: 'database_size' }],
  },
];

// Every series the server page asks for.
export const serverSeries = [...new Set(serverCharts.flatMap((c) => c.lines.flatMap((l) => l.sum ?? [l.series])))];

// One chart's columns from the page's: its lines in order, sums added up where every part
// has a point.
export function chartData(chart, columns) {
  const times = columns.data[0];
  const col = (name) => {
    const at = columns.names.indexOf(name);
    return at < 0 ? null : columns.data[at + 1];
  };
  const empty = () => new Array(times.length).fill(null);
  return [
    times,
    ...chart.lines.map((line) => {
      if (!line.sum) return col(line.series) ?? empty();
      const parts = line.sum.map(col);
      if (parts.some((p) => p === null)) return empty();
      return times.map((_, i) => (parts.every((p) => p[i] != null) ? parts.reduce((s, p) => s + p[i], 0) : null));
    }),
  ];
}
