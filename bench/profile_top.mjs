// The functions that took the most time in a V8 CPU profile (a .cpuprofile that
// dashboard_render.mjs writes with SKERRY_BENCH_PROFILE): self time and time with callees.
//
//   node bench/profile_top.mjs FILE.cpuprofile [COUNT]
import fs from 'node:fs';

const [file, count = 30] = process.argv.slice(2);
const { nodes, samples, timeDeltas } = JSON.parse(fs.readFileSync(file, 'utf8'));
const byId = new Map(nodes.map((n) => [n.id, n]));
const parent = new Map();
for (const n of nodes) for (const c of n.children ?? []) parent.set(c, n.id);

const self = new Map();
const total = new Map();
const label = (n) => {
  const f = n.callFrame;
  const where = f.url ? `${f.url.split('/').pop()}:${f.lineNumber + 1}:${f.columnNumber + 1}` : '';
  return `${f.functionName || '(anonymous)'} ${where}`.trim();
};
let all = 0;
samples.forEach((id, i) => {
  const dt = (timeDeltas[i] ?? 0) / 1000;
  all += dt;
  const n = byId.get(id);
  self.set(label(n), (self.get(label(n)) ?? 0) + dt);
  // Once per function on the stack, so recursion does not count twice.
  const seen = new Set();
  for (let at = id; at !== undefined; at = parent.get(at)) {
    const l = label(byId.get(at));
    if (seen.has(l)) continue;
    seen.add(l);
    total.set(l, (total.get(l) ?? 0) + dt);
  }
});
const top = (m) =>
  [...m]
    .sort((a, b) => b[1] - a[1])
    .slice(0, Number(count))
    .map(([l, t]) => `${t.toFixed(0).padStart(8)} ms ${((100 * t) / all).toFixed(1).padStart(5)} %  ${l}`)
    .join('\n');
console.log(`profile of ${all.toFixed(0)} ms\n\nself time:\n${top(self)}\n\nwith callees:\n${top(total)}`);
