// Seconds in a duration text of the daemon ("30s", "1m30s", "1.5s", "500ms"); NaN when
// it is none.
export function durationSeconds(text) {
  const units = { ns: 1e-9, us: 1e-6, µs: 1e-6, ms: 1e-3, s: 1, m: 60, h: 3600 };
  if (typeof text !== 'string' || !/^(\d+(\.\d+)?(ns|us|µs|ms|s|m|h))+$/.test(text)) return Number.NaN;
  let total = 0;
  for (const [, n, unit] of text.matchAll(/(\d+(?:\.\d+)?)(ns|us|µs|ms|s|m|h)/g)) total += Number(n) * units[unit];
  return total;
}

// An age in its two largest units: 42s, 5m 3s, 2h 5m, 3d 4h.
export function ageText(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m ${s % 60}s`;
  if (s < 86400) return `${Math.floor(s / 3600)}h ${Math.floor((s % 3600) / 60)}m`;
  return `${Math.floor(s / 86400)}d ${Math.floor((s % 86400) / 3600)}h`;
}

// How long each server's next snapshot may be overdue before its data counts as stale: one
// refresh plus the query time-out, its effective settings from the configuration summary
// (30 s and 10 s where it names none). Made once per info reply: the check runs every second
// for every server.
export function staleLimits(cfginfo) {
  const limits = new Map();
  for (const entry of Array.isArray(cfginfo?.servers) ? cfginfo.servers : []) {
    if (typeof entry?.name !== 'string' || limits.has(entry.name)) continue;
    const refresh = durationSeconds(entry.refresh);
    const query = durationSeconds(entry.query_timeout);
    limits.set(entry.name, ((Number.isNaN(refresh) ? 30 : refresh) + (Number.isNaN(query) ? 10 : query)) * 1000);
  }
  return limits;
}

export const defaultStaleMs = (30 + 10) * 1000;
