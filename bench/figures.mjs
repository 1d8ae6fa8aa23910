// How the browser benchmarks print their samples: median, p95 and max of a list of
// milliseconds, and whether a figure meets its limit.
export const ms = (v) => (v === undefined || Number.isNaN(v) ? '-' : `${v.toFixed(1)} ms`);

export function stats(values) {
  const v = [...values].sort((a, b) => a - b);
  const at = (q) => v[Math.min(v.length - 1, Math.max(0, Math.ceil(q * v.length) - 1))];
  return { n: v.length, median: at(0.5), p95: at(0.95), max: v[v.length - 1] };
}

export const show = (s) => `median ${ms(s.median)}  p95 ${ms(s.p95)}  max ${ms(s.max)}  (n=${s.n})`;
export const verdict = (value, limit) => (value <= limit ? 'met' : 'MISSED');
