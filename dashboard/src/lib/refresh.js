// The times of snapshots: which one is newer, and when the next refresh is due.

// Milliseconds since the epoch of a time text of the daemon; null when it is none.
export const timeOf = (text) => {
  const t = Date.parse(text);
  return Number.isNaN(t) ? null : t;
};

// Whether `candidate` may replace `current`: a reply that left before a newer one and
// arrives after it must not bring back older data.
export function isNewer(candidate, current) {
  const was = timeOf(current?.fetched_at);
  if (was === null) return true;
  const is = timeOf(candidate?.fetched_at);
  return is !== null && is > was;
}

// The earliest upcoming refresh: a snapshot's next time replaces the current
// one when it comes sooner, or when the current one has already passed.
export function nextRefresh(current, candidate, now) {
  if (current === null) return candidate;
  return candidate < current || current < now ? candidate : current;
}

// Whole seconds until `nextAt`, rounded down, so it goes negative once passed.
export function secondsUntil(nextAt, now) {
  return nextAt === null ? -1 : Math.floor((nextAt.getTime() - now) / 1000);
}
