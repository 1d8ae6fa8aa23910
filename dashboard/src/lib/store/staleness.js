import { toRaw } from 'vue';
import { secondsUntil, timeOf } from '../refresh.js';
import { ageText, defaultStaleMs } from '../stale.js';

// The page's clock: every second, the countdown to the next refresh and the servers whose
// next snapshot is overdue.
export function makeStaleness({ state, now }) {
  const { data } = state;

  // Reads the plain objects behind the reactive ones: this runs every second over every
  // server, and only its writes need to be seen.
  function markStale(t) {
    toRaw(data.servers).forEach((s) => {
      const name = s.server_name;
      const next = timeOf(s.next_at);
      const overdue = next !== null && t > next + (state.limits.get(name) ?? defaultStaleMs);
      if (overdue) {
        const age = ageText((t - (timeOf(s.fetched_at) ?? next)) / 1000);
        if (data.stale[name] !== age) data.stale[name] = age;
      } else if (data.stale[name] !== undefined) {
        delete data.stale[name];
      }
    });
  }

  function tick() {
    const t = now();
    data.refresh_in = secondsUntil(data.next_at, t);
    markStale(t);
  }

  return { tick };
}
