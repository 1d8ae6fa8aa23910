// The history routes' replies as uPlot's columns: data[0] the times in Unix seconds, then one
// array per series, null where the server stored no point.

// What the range buttons offer, in seconds; 0 is everything the daemon keeps.
export const ranges = [
  { label: '5 min', seconds: 300 },
  { label: '15 min', seconds: 900 },
  { label: '1 h', seconds: 3600 },
  { label: 'all', seconds: 0 },
];

// One server's reply: { series: [{ name, unit, kind }...], data: [[t...], [s1...], ...] }.
export function serverColumns(reply) {
  const names = Array.isArray(reply?.series) ? reply.series.map((s) => s?.name) : [];
  const data = Array.isArray(reply?.data) ? reply.data : [];
  if (data.length !== names.length + 1 || !data.every(Array.isArray)) return { names: [], data: [[]] };
  return { names, data };
}

// The columns of `names` from `columns`, in that order; a series the daemon does not have is
// all null, so a chart still draws its other lines.
export function pick(columns, names) {
  const times = columns.data[0];
  return [
    times,
    ...names.map((n) => {
      const at = columns.names.indexOf(n);
      return at < 0 ? new Array(times.length).fill(null) : columns.data[at + 1];
    }),
  ];
}

// The points of `more` in place of those of `columns` from its first time on (the daemon's
// latest bucket may have grown since it was read), and those older than `keepSeconds` before
// the newest dropped when it is positive.
export function appendColumns(columns, more, keepSeconds = 0) {
  if (more.names.length === 0 || more.data[0].length === 0) return columns;
  const same = columns.names.length === more.names.length && columns.names.every((n, i) => n === more.names[i]);
  if (!same) return more;
  const times = columns.data[0];
  const first = more.data[0][0];
  let keep = times.length;
  while (keep > 0 && times[keep - 1] >= first) keep--;
  let data = columns.data.map((col, i) => col.slice(0, keep).concat(more.data[i]));
  if (keepSeconds > 0) {
    const newest = data[0][data[0].length - 1];
    let cut = 0;
    while (cut < data[0].length && data[0][cut] < newest - keepSeconds) cut++;
    if (cut > 0) data = data.map((col) => col.slice(cut));
  }
  return { names: columns.names, data };
}

export function lastTime(columns) {
  const t = columns.data[0];
  return t.length ? t[t.length - 1] : null;
}
