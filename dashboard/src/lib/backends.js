import { shortQuery } from './format.js';

// What a blocked backend asked for: mode, lock type and relation when known.
export function lockText(b) {
  let text = b.lock_mode;
  if (b.lock_type) text += ` on ${b.lock_type}`;
  if (b.relation) text += ` (${b.relation})`;
  return text;
}

// One row per blocked backend and backend it waits for; the blocked one's
// cells are filled on its first row only.
export function blockedRows(server, list) {
  const rows = [];
  // Keys carry the positions: one holder may hold two locks that a backend waits for.
  (list ?? []).forEach((b, bi) => {
    (b.waiting_for ?? []).forEach((w, i) => {
      const blocked =
        i === 0 ? [b.pid, b.usename, b.datname, b.appname, shortQuery(b.query), lockText(b), b.since] : null;
      rows.push({
        key: `${server}/${bi}:${b.pid}/${i}:${w.pid}`,
        blocked,
        waiting: [w.pid, w.usename, w.datname, w.appname, shortQuery(w.query), w.lock_mode],
      });
    });
  });
  return rows;
}
