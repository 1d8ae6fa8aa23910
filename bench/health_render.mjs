// The health page with many servers in chromium: how long it takes from navigation to the
// frame with every server counted and every troubled one drawn, and, with every server at its
// refresh, how long from a server's event to the frame after its entry was applied, and how
// busy the page's main thread is. A tenth of the servers point at a closed port, so their
// tiles are drawn and redrawn; the others are healthy and only counted.
//
//   node bench/health_render.mjs [LOADS] [WINDOW_SECONDS]      (bench/health_render.sh)
import fs from 'node:fs';
import { createRequire } from 'node:module';

import { Cluster, Daemon, freePort, launchBrowser, sleep, Workspace } from '../tests/e2e/harness.mjs';
import { ms, show, stats, verdict } from './figures.mjs';

createRequire(new URL('../tests/e2e/package.json', import.meta.url));

const loads = Number(process.argv[2] || 5);
const windowSeconds = Number(process.argv[3] || 30);
const servers = Number(process.env.SKERRY_BENCH_SERVERS || 300);
const clusterCount = Number(process.env.SKERRY_BENCH_CLUSTERS || 5);
const major = Number(process.env.SKERRY_BENCH_MAJOR || 17);
const refresh = process.env.SKERRY_BENCH_REFRESH || '10s';
const names = Array.from({ length: servers }, (_, i) => `s${String(i + 1).padStart(3, '0')}`);
const downEvery = 10;
const troubled = names.filter((_, i) => i % downEvery === 0).length;


// In the page before its own scripts: the arrival of every event on the page's stream, and
// the frame after each health entry the page applied.
function pageProbe() {
  window.__bench = { events: [], applied: [], drawn: [] };
  performance.setResourceTimingBufferSize(100000);
  // The page's own stream: each of its events, as it arrives.
  const Source = window.EventSource;
  window.EventSource = class extends Source {
    constructor(...args) {
      super(...args);
      this.addEventListener('message', (m) => {
        try {
          const e = JSON.parse(m.data);
          if (e?.type === 'server_data_updated') window.__bench.events.push({ server: e.server, t: performance.now() });
        } catch {}
      });
    }
  };
  // When each request was made: an entry counts for an event only if it was asked for after it.
  const asked = new WeakMap();
  const fetch = window.fetch;
  window.fetch = async function watchedFetch(...args) {
    const t = performance.now();
    const response = await fetch.apply(this, args);
    asked.set(response, t);
    return response;
  };
  // The request wrapper reads the text of each reply, so the reading is watched. The page
  // reads one server's entry (health/NAME) or the list of every entry (health).
  for (const method of ['json', 'text']) {
    const read = Response.prototype[method];
    Response.prototype[method] = async function watched() {
      const body = await read.call(this);
      const path = new URL(this.url).pathname;
      let names = [];
      const one = path.match(/\/api\/v1\/health\/([^/]+)$/);
      if (one) names = [decodeURIComponent(one[1])];
      else if (/\/api\/v1\/health$/.test(path)) {
        try {
          const list = typeof body === 'string' ? JSON.parse(body) : body;
          names = (list?.servers ?? []).map((e) => e.name);
        } catch {}
      }
      const at = asked.get(this) ?? -Infinity;
      // The store applies the entries when this resolves; the frame after it shows them.
      if (names.length > 0) {
        setTimeout(() => {
          // The store's update and Vue's patch ran in the microtasks before this task.
          const t = performance.now();
          for (const server of names) window.__bench.applied.push({ server, asked: at, t });
          requestAnimationFrame(() => {
            const d = performance.now();
            for (const server of names) window.__bench.drawn.push({ server, asked: at, t: d });
          });
        });
      }
      return body;
    };
  }
}

async function main() {
  const ws = Workspace.create('bench-health');
  try {
    console.log(`== ${servers} servers on ${clusterCount} clusters of PostgreSQL ${major}, refresh ${refresh}; ` +
      `${troubled} down; load average ${fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')}`);
    const clusters = [];
    for (let i = 0; i < clusterCount; i++) {
      clusters.push(await Cluster.start(ws, `c${i}`, major, { sets: ['max_connections=200'] }));
    }
    const closed = await freePort();
    const config = {
      Refresh: refresh,
      Server: names.map((name, i) => ({
        Name: name,
        ConnStr:
          i % downEvery === 0
            ? `host=127.0.0.1 port=${closed} user=postgres dbname=postgres`
            : clusters[i % clusterCount].connStr(),
        ConnectTimeout: '2s',
      })),
    };
    const daemon = await Daemon.start(ws, 'daemon', config);
    // Every server's first cycle done.
    for (;;) {
      const info = await (await fetch(`${daemon.url}/api/v1/info`)).json();
      if ((info.names ?? []).length === servers) break;
      await sleep(500);
    }
    const browser = await launchBrowser(ws);
    const page = await browser.newPage();
    await page.setViewportSize({ width: 1920, height: 1080 });
    await page.addInitScript(pageProbe);
    await page.addInitScript(() =>
      localStorage.setItem('sabrel-skerry.ui', JSON.stringify({ sidebar_open: true, tag: '', page: 10 })),
    );

    console.log(`\n== open: ${loads} page loads ==`);
    const opened = [];
    for (let i = 0; i < loads; i++) {
      if (i === 0) await page.goto(`${daemon.url}/`, { waitUntil: 'commit' });
      else await page.reload({ waitUntil: 'commit' });
      await page.waitForFunction(
        ([total, tiles]) => {
          const counted = [...document.querySelectorAll('.health-summary span')]
            .map((s) => Number.parseInt(s.textContent, 10))
            .reduce((a, b) => a + b, 0);
          return counted === total && document.querySelectorAll('.tile').length === tiles;
        },
        [servers, troubled],
        { polling: 'raf', timeout: 60000 },
      );
      opened.push(await page.evaluate(() => performance.now()));
    }
    const open = stats(opened);
    console.log(`navigation -> frame with every server counted and ${troubled} tiles: ${show(open)}`);
    console.log(`target at most 1 s: ${verdict(open.max, 1000)}`);

    console.log(`\n== events: every server at ${refresh}, ${windowSeconds} s ==`);
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');
    const metric = async () =>
      Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
    await sleep(3000);
    const t0 = await page.evaluate(() => {
      window.__bench.events.length = 0;
      window.__bench.drawn.length = 0;
      window.__bench.applied.length = 0;
      return performance.now();
    });
    const m0 = await metric();
    await sleep(windowSeconds * 1000);
    const m1 = await metric();
    const data = await page.evaluate(() => ({ ...window.__bench, now: performance.now() }));
    const latencies = [];
    let missed = 0;
    for (const e of data.events) {
      if (e.t < t0 || e.t > data.now - 2000) continue;
      const d = data.drawn.find((x) => x.server === e.server && x.asked >= e.t);
      if (d) latencies.push(d.t - e.t);
      else missed++;
    }
    const lat = stats(latencies);
    const patched = [];
    for (const e of data.events) {
      if (e.t < t0 || e.t > data.now - 2000) continue;
      const a = data.applied.find((x) => x.server === e.server && x.asked >= e.t);
      if (a) patched.push(a.t - e.t);
    }
    const dom = stats(patched);
    console.log(`event -> its health entry in the DOM: ${show(dom)}`);
    console.log(`target p95 at most 100 ms: ${verdict(dom.p95, 100)}`);
    console.log(`event -> the next animation frame after that: ${show(lat)}; without one: ${missed}`);
    // Where the time goes: waiting for a connection, the daemon's answer, per kind of request.
    const timing = await page.evaluate((since) => {
      const out = {};
      for (const e of performance.getEntriesByType('resource')) {
        if (e.startTime < since) continue;
        const kind = /\/health(\/[^/]+)?$/.test(e.name) ? 'health' : /\/server\/[^/]+$/.test(e.name) ? 'snapshot' : null;
        if (!kind) continue;
        (out[kind] ??= []).push([e.requestStart - e.startTime, e.responseEnd - e.requestStart, e.startTime, e.name]);
      }
      return out;
    }, t0);
    // From each event to the start of its server's next request of each kind.
    for (const [kind, list] of Object.entries(timing)) {
      const gaps = [];
      for (const e of data.events) {
        if (e.t < t0 || e.t > data.now - 2000) continue;
        const r = list.find(
          (x) => (x[3].endsWith(`/${e.server}`) || (kind === 'health' && x[3].endsWith('/health'))) && x[2] >= e.t,
        );
        if (r) gaps.push(r[2] - e.t);
      }
      console.log(`  event -> ${kind} request started: ${show(stats(gaps))}`);
    }
    for (const [kind, list] of Object.entries(timing)) {
      console.log(
        `  ${kind} requests: queued ${show(stats(list.map((x) => x[0])))}; answered ${show(stats(list.map((x) => x[1])))}`,
      );
    }
    const busy = (100 * (m1.TaskDuration - m0.TaskDuration) * 1000) / (data.now - t0);
    console.log(`main thread busy: ${busy.toFixed(1)} % (target at most 30 %: ${verdict(busy, 30)})`);
  } finally {
    await ws.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
