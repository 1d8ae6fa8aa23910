// The chart pages in chromium, once the daemon's history holds a few minutes of points.
// Trends page (300 servers): from navigation to the charts of every row in view drawn, from a
// server's event to its chart holding the new point, and how busy the main thread is.
// Server page: from navigation to every chart holding the history, and from the snapshot reply
// after an event to the new point in its charts (the history request that follows included).
//
//   node bench/charts_render.mjs [LOADS] [WINDOW_SECONDS] [GATHER_SECONDS]   (bench/charts_render.sh)
import fs from 'node:fs';

import { Cluster, Daemon, launchBrowser, sleep, Workspace } from '../tests/e2e/harness.mjs';
import { ms, show, stats, verdict } from './figures.mjs';

const loads = Number(process.argv[2] || 5);
const windowSeconds = Number(process.argv[3] || 30);
const gatherSeconds = Number(process.argv[4] || 120);
const servers = Number(process.env.SKERRY_BENCH_SERVERS || 300);
const clusterCount = Number(process.env.SKERRY_BENCH_CLUSTERS || 5);
const major = Number(process.env.SKERRY_BENCH_MAJOR || 17);
const refresh = process.env.SKERRY_BENCH_REFRESH || '10s';
const names = Array.from({ length: servers }, (_, i) => `s${String(i + 1).padStart(3, '0')}`);
const TRENDS = 8;


// In the page before its own scripts: each event of the page's stream as it arrives, each
// snapshot reply as it is read, and, while `watch` is on, the first frame in which a chart's
// last time moved.
function pageProbe() {
  window.__bench = { events: [], replies: [], moved: [], watch: false };
  performance.setResourceTimingBufferSize(100000);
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
  for (const method of ['json', 'text']) {
    const read = Response.prototype[method];
    Response.prototype[method] = async function watched() {
      const body = await read.call(this);
      const m = String(this.url).match(/\/api\/v1\/server\/([^/?]+)$/);
      if (m) window.__bench.replies.push({ server: decodeURIComponent(m[1]), t: performance.now() });
      return body;
    };
  }
  // The trends page: the rows in view, by server; the server page: every chart of the page.
  const last = new Map();
  const frame = () => {
    if (window.__bench.watch) {
      const t = performance.now();
      const rows = document.querySelectorAll('.trend-row');
      const charts = rows.length
        ? [...rows]
            .filter((r) => {
              const b = r.getBoundingClientRect();
              return b.bottom > 0 && b.top < innerHeight;
            })
            .map((r) => [r.querySelector('.trend-name').textContent.trim(), r.querySelector('.plot')?.chart])
        : [...document.querySelectorAll('.time-chart .plot')].map((p, i) => [String(i), p.chart]);
      for (const [key, chart] of charts) {
        const at = chart?.data?.[0]?.at(-1);
        if (at === undefined) continue;
        if (last.has(key) && last.get(key) !== at) window.__bench.moved.push({ key, t });
        last.set(key, at);
      }
    }
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
}

// Every row in view has its three charts, each with the history's points.
function trendsDrawn(points) {
  const rows = [...document.querySelectorAll('.trend-row')].filter((r) => {
    const b = r.getBoundingClientRect();
    return b.bottom > 0 && b.top < innerHeight;
  });
  if (rows.length === 0) return false;
  return rows.every((r) => {
    const plots = [...r.querySelectorAll('.time-chart .plot')];
    return plots.length === 3 && plots.every((p) => (p.chart?.data?.[0]?.length ?? 0) >= points);
  }) && rows.length;
}

// Every chart of the server page holds the history's points.
function serverDrawn([points, least]) {
  const plots = [...document.querySelectorAll('.time-chart .plot')];
  return plots.length >= least && plots.every((p) => (p.chart?.data?.[0]?.length ?? 0) >= points);
}

async function historyPoints(daemon, name) {
  const h = await (await fetch(`${daemon.url}/api/v1/history/${name}`)).json();
  return h.data[0].length;
}

async function busyShare(page, seconds) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const metric = async () =>
    Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  const m0 = await metric();
  const t0 = Date.now();
  await sleep(seconds * 1000);
  const m1 = await metric();
  await cdp.detach();
  return (100 * (m1.TaskDuration - m0.TaskDuration) * 1000) / (Date.now() - t0);
}

// With the frame watch on for a window: for each event (or snapshot reply) of a server in
// view, the first frame after it in which that server's chart moved.
async function watchWindow(page, seconds, from, keyOf) {
  const t0 = await page.evaluate(() => {
    Object.assign(window.__bench, { events: [], replies: [], moved: [], watch: true });
    return performance.now();
  });
  await sleep(seconds * 1000);
  const data = await page.evaluate(() => {
    window.__bench.watch = false;
    return { ...window.__bench, now: performance.now() };
  });
  const keys = new Set(data.moved.map((m) => m.key));
  const out = [];
  let missed = 0;
  for (const e of data[from]) {
    if (e.t < t0 + 500 || e.t > data.now - 3000) continue;
    const key = keyOf(e, keys);
    if (key === null) continue;
    const m = data.moved.find((x) => x.key === key && x.t >= e.t);
    if (m) out.push(m.t - e.t);
    else missed++;
  }
  // Where the time goes: from each event to its server's next snapshot reply, and on.
  const replied = [];
  for (const e of data.events) {
    if (e.t < t0 + 500 || e.t > data.now - 3000) continue;
    const r = data.replies.find((x) => x.server === e.server && x.t >= e.t);
    if (r) replied.push(r.t - e.t);
  }
  return { latency: stats(out), missed, t0, replied: stats(replied) };
}

async function main() {
  const ws = Workspace.create('bench-charts');
  try {
    console.log(
      `== ${servers} servers on ${clusterCount} clusters of PostgreSQL ${major}, refresh ${refresh}; ` +
        `load average ${fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')}`,
    );
    const clusters = [];
    for (let i = 0; i < clusterCount; i++) {
      clusters.push(await Cluster.start(ws, `c${i}`, major, { sets: ['max_connections=200'] }));
    }
    const config = {
      Refresh: refresh,
      Server: names.map((name, i) => ({ Name: name, ConnStr: clusters[i % clusterCount].connStr(), ConnectTimeout: '2s' })),
    };
    const daemon = await Daemon.start(ws, 'daemon', config);
    for (;;) {
      const info = await (await fetch(`${daemon.url}/api/v1/info`)).json();
      if ((info.names ?? []).length === servers) break;
      await sleep(500);
    }
    await sleep(gatherSeconds * 1000);
    const points = await historyPoints(daemon, names[0]);
    console.log(`history gathered for ${gatherSeconds} s: ${points} points a series`);

    const context = await launchBrowser(ws);
    const page = await context.newPage();
    await page.setViewportSize({ width: 1920, height: 1080 });
    await page.addInitScript(pageProbe);
    await page.addInitScript(
      (p) => localStorage.setItem('sabrel-skerry.ui', JSON.stringify({ sidebar_open: true, tag: '', page: p })),
      TRENDS,
    );

    console.log(`\n== trends page: ${loads} page loads ==`);
    const opened = [];
    let inView = 0;
    for (let i = 0; i < loads; i++) {
      if (i === 0) await page.goto(`${daemon.url}/`, { waitUntil: 'commit' });
      else await page.reload({ waitUntil: 'commit' });
      const least = await historyPoints(daemon, names[0]);
      const handle = await page.waitForFunction(trendsDrawn, least, { polling: 'raf', timeout: 60000 });
      inView = await handle.jsonValue();
      opened.push(await page.evaluate(() => performance.now()));
    }
    const open = stats(opened);
    console.log(`navigation -> the ${inView} rows in view with their charts drawn: ${show(open)}`);
    console.log(`target at most 1 s: ${verdict(open.max, 1000)}`);

    await sleep(3000);
    const busy = await busyShare(page, windowSeconds);
    console.log(`main thread busy over ${windowSeconds} s: ${busy.toFixed(1)} % (target at most 30 %: ${verdict(busy, 30)})`);
    const trend = await watchWindow(page, windowSeconds, 'events', (e, keys) => (keys.has(e.server) ? e.server : null));
    console.log(`event -> its row's chart holds the new point: ${show(trend.latency)}; without one: ${trend.missed}`);
    console.log(`target p95 at most 100 ms: ${verdict(trend.latency.p95, 100)}`);
    console.log(`  event -> its snapshot reply read (every server's): ${show(trend.replied)}`);
    // The browser's few connections to the daemon are shared by its pages: one page at a time.
    await page.close();

    const name = names[1];
    console.log(`\n== server page of ${name}: ${loads} page loads ==`);
    const server = await context.newPage();
    await server.setViewportSize({ width: 1920, height: 1080 });
    await server.addInitScript(pageProbe);
    const drawn = [];
    let charts = 0;
    for (let i = 0; i < loads; i++) {
      const least = await historyPoints(daemon, name);
      if (i === 0) await server.goto(`${daemon.url}/#server/${name}`, { waitUntil: 'commit' });
      else await server.reload({ waitUntil: 'commit' });
      await server.waitForFunction(serverDrawn, [least, 10], { polling: 'raf', timeout: 60000 });
      drawn.push(await server.evaluate(() => performance.now()));
      charts = await server.locator('.time-chart .plot').count();
    }
    const first = stats(drawn);
    console.log(`navigation -> all ${charts} charts hold the history: ${show(first)}`);
    console.log(`target at most 300 ms: ${verdict(first.max, 300)}`);

    const seconds = Math.max(windowSeconds, 60);
    await sleep(2000);
    const snap = await watchWindow(server, seconds, 'replies', (e, keys) => (e.server === name && keys.has('0') ? '0' : null));
    console.log(`snapshot reply -> its point in the charts (history request included): ${show(snap.latency)}; without one: ${snap.missed}`);
    console.log(`target p95 at most 50 ms: ${verdict(snap.latency.p95, 50)}`);
    const asked = await server.evaluate((since) => {
      return performance
        .getEntriesByType('resource')
        .filter((e) => e.startTime >= since && /\/history\/[^/?]+\?since=/.test(e.name))
        .map((e) => e.responseEnd - e.startTime);
    }, snap.t0);
    console.log(`  history requests after a snapshot: ${show(stats(asked))}`);
  } finally {
    await ws.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
