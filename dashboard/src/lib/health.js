// The health of the servers as the daemon judges it (GET health), merged with what the page
// itself sees: a server whose next snapshot is overdue is stale even before the daemon is
// asked again.

const stateRank = { down: 0, stale: 1, problems: 2, pending: 3, healthy: 4 };

const criticalCount = (entry) => entry.problems.filter((p) => p.severity === 'critical').length;

// The entry of one server as the page shows it; `staleAge` is the store's age text for a
// server whose data is overdue, undefined otherwise.
export function effectiveHealth(name, entry, staleAge) {
  const base = entry ?? { name, state: 'pending', since: null, problems: [] };
  if (staleAge === undefined || base.state === 'down' || base.state === 'stale') return base;
  return {
    ...base,
    state: 'stale',
    problems: [
      { kind: 'stale', severity: 'critical', text: `no new data for ${staleAge}`, value: 0 },
      ...base.problems,
    ],
  };
}

// Down, stale, then the most critical problems first; then by name.
export function healthOrder(a, b) {
  const rank = (stateRank[a.state] ?? 5) - (stateRank[b.state] ?? 5);
  if (rank !== 0) return rank;
  const critical = criticalCount(b) - criticalCount(a);
  if (critical !== 0) return critical;
  if (a.problems.length !== b.problems.length) return b.problems.length - a.problems.length;
  return a.name < b.name ? -1 : a.name > b.name ? 1 : 0;
}

// How many servers are in each state.
export function healthCounts(entries) {
  const counts = { down: 0, stale: 0, problems: 0, pending: 0, healthy: 0 };
  for (const e of entries) if (Object.hasOwn(counts, e.state)) counts[e.state] += 1;
  return counts;
}

// The summary line of the Overview and the health page: "2 down · 1 stale · 3 with problems".
export function summaryText(counts) {
  const parts = [`${counts.down} down`, `${counts.stale} stale`, `${counts.problems} with problems`];
  return parts.join(' · ');
}

export const hasProblems = (entry) => entry.state === 'down' || entry.state === 'stale' || entry.state === 'problems';

// A stored preference of one page (a boolean); the default when the storage has none or fails.
export function loadFlag(storage, key, fallback) {
  try {
    const text = storage?.getItem(key);
    return text == null ? fallback : text === 'true';
  } catch {
    return fallback;
  }
}

export function saveFlag(storage, key, value) {
  try {
    storage?.setItem(key, String(Boolean(value)));
  } catch {
    // A full or blocked storage only costs the choice on the next visit.
  }
}
