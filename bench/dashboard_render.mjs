// The Overview with many servers in chromium: how soon after the info reply all rows are on
// screen, and what one server's event changes on the page. Run through dashboard_render.sh.
//
//   node bench/dashboard_render.mjs [LOADS] [WINDOW_SECONDS]
//
// Two daemons, one after the other, against CLUSTERS local clusters (10), the servers spread
// over them round robin:
//   load      every server at a refresh of REFRESH (10s): LOADS page loads measure the first
//             render; then a window of WINDOW_SECONDS follows the events as they come.
//   isolated  one probe server at a refresh of 3s, all others at 1h: every event in the
//             window is the probe's, so any other row that changes was changed by it.
// Rows are watched with MutationObservers from outside the application, events with a
// listener on the page's own EventSource, replies with Resource Timing, main-thread time with
// the DevTools protocol's Performance metrics.
//
// The driver (Playwright) watches every request of the page it drives, which costs the page
// about 0.7 ms of main thread per request on this machine (1.4 to 1.7 ms without it), and more
// with routes (SKERRY_BENCH_DASHBOARD). So the windows run with the driver detached: the
// benchmark starts chromium itself, drives the page loads through the driver, and reads the
// windows over a bare DevTools connection that enables only what it reads.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';

import { binary, chromiumFlags, chromiumPath, Cluster, Daemon, sleep, waitFor, Workspace } from '../tests/e2e/harness.mjs';

const requireE2E = createRequire(new URL('../tests/e2e/package.json', import.meta.url));

const loads = Number(process.argv[2] || 7);
const windowSeconds = Number(process.argv[3] || 30);
const servers = Number(process.env.SKERRY_BENCH_SERVERS || 300);
// The servers share the machine's two cores with the browser; a niceness for the cluster lets
// them stand in for servers elsewhere (0: unchanged).
const clusterNice = Number(process.env.SKERRY_BENCH_CLUSTER_NICE || 0);
// Niceness alone does not keep 300 backends that wake together at every tick off the
// browser's cores (300 weights of 15 outweigh one of 1024): with root, the clusters go into a
// CPU control group of this weight (relative to 1024 per process outside; 0: no group), so
// that they run on what the browser and the daemon leave.
const clusterShares = Number(process.env.SKERRY_BENCH_CLUSTER_SHARES ?? 16);
// Each cycle reads pg_stat_activity and pg_locks, whose cost grows with the backends of the
// cluster: 300 servers on one cluster cost it 300 times 300 rows a cycle, and take both cores
// (queries then time out), where real servers each see their own few backends. Ten clusters
// of 30 cost a tenth of that.
const clusterCount = Math.max(1, Math.min(servers, Number(process.env.SKERRY_BENCH_CLUSTERS || 10)));
const queryMode = process.env.SKERRY_BENCH_QUERY_MODE || 'simple';
const major = Number(process.env.SKERRY_BENCH_MAJOR || 17);
const refresh = process.env.SKERRY_BENCH_REFRESH || '10s';
const probeRefreshSeconds = 3;
const isolatedWindow = Number(process.env.SKERRY_BENCH_ISOLATED_SECONDS || 45);
// A rollover moves for 1 s out and 1 s in; on a busy machine its last steps come later still.
// A row's own update is over this long after its reply.
const settleMs = 5000;

const names = Array.from({ length: servers }, (_, i) => `s${String(i + 1).padStart(3, '0')}`);
const probe = names[Math.floor(servers / 2)];

const loadavg = () =>
  os
    .loadavg()
    .map((l) => l.toFixed(2))
    .join(' ');
const ms = (v) => (v === null || v === undefined || Number.isNaN(v) ? '-' : `${v.toFixed(1)} ms`);
function stats(values) {
  const v = values.filter((x) => typeof x === 'number' && !Number.isNaN(x)).sort((a, b) => a - b);
  if (!v.length) return { n: 0 };
  const at = (q) => v[Math.min(v.length - 1, Math.floor(q * v.length))];
  return {
    n: v.length,
    min: v[0],
    median: at(0.5),
    p90: at(0.9),
    p95: at(0.95),
    max: v[v.length - 1],
  };
}
const show = (s) =>
  s.n
    ? `median ${ms(s.median)}  p90 ${ms(s.p90)}  p95 ${ms(s.p95)}  max ${ms(s.max)}  min ${ms(s.min)}  (n=${s.n})`
    : '(no samples)';
const verdict = (value, limit) => (value <= limit ? 'met' : 'MISSED');

// Runs in the page before its own scripts: event arrival times, the moments the table holds
// every row and every row holds data, and the frame after each.
function pageProbe(expected) {
  const bench = (window.__bench = { events: [], replies: [], first: {} });
  // An observer sees every entry; the timeline's buffer stops taking them when full.
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) {
      // One server's snapshot, or all of them at once ("*").
      const m = /\/api\/v1\/(?:server\/([^/?]+)|(servers))$/.exec(e.name);
      if (m) bench.replies.push({ server: m[1] ?? '*', start: e.startTime, end: e.responseEnd });
    }
  }).observe({ type: 'resource' });
  const Native = window.EventSource;
  window.EventSource = class extends Native {
    constructor(...args) {
      super(...args);
      // Registered before the application's listener, so it runs first.
      this.addEventListener('message', (e) => {
        const t = performance.now();
        let server = null;
        try {
          server = JSON.parse(e.data).server;
        } catch {}
        bench.events.push({ t, server });
      });
    }
  };
  // The frame that shows a change: its animation-frame callback, then a task of the highest
  // priority posted from it, which runs once style, layout and paint of that frame are done
  // and before the replies and events already queued.
  const after = (fn) =>
    window.scheduler?.postTask
      ? scheduler.postTask(fn, { priority: 'user-blocking' })
      : (() => {
          const ch = new MessageChannel();
          ch.port1.onmessage = fn;
          ch.port2.postMessage(null);
        })();
  const frame = (key) =>
    requestAnimationFrame(() => {
      bench.first[`${key}Raf`] = performance.now();
      after(() => (bench.first[`${key}Frame`] = performance.now()));
    });
  const spinners = document.getElementsByClassName('fetching');
  // The table's rows may come in several bodies (blocks of rows, each a table of its own).
  const tables = document.getElementsByClassName('overview');
  const rowCount = () => {
    let n = 0;
    for (const t of tables) for (const b of t.tBodies ?? []) n += b.rows.length;
    return n;
  };
  const observer = new MutationObserver(() => {
    if (tables.length === 0) return;
    const now = performance.now();
    if (bench.first.rows === undefined && rowCount() >= expected) {
      bench.first.rows = now;
      frame('rows');
    }
    if (bench.first.rows !== undefined && bench.first.data === undefined && spinners.length === 0) {
      bench.first.data = now;
      frame('data');
      observer.disconnect();
    }
  });
  observer.observe(document, { childList: true, subtree: true });
}

// Installed once the table is complete: every batch of DOM changes under the table's bodies,
// with the rows it touched (by server name; "(tbody)" when rows themselves were added,
// removed or moved, or bodies with them).
function watchRows() {
  // The table, or the box of its blocks of rows (each a table of its own).
  const root = document.querySelector('table.overview').parentElement;
  const isBody = (el) => el.matches('table.overview > tbody');
  const nameOf = new WeakMap();
  const rowName = (node) => {
    const el = node.nodeType === 1 ? node : node.parentElement;
    if (el && (el === root || isBody(el) || (root.contains(el) && !el.closest('table')))) return '(tbody)';
    const tr = el?.closest('tr');
    if (!tr || !tr.parentElement || !isBody(tr.parentElement)) return null;
    let name = nameOf.get(tr);
    if (name === undefined) {
      name = tr.cells[0]?.textContent ?? '?';
      nameOf.set(tr, name);
    }
    return name;
  };
  const batches = (window.__bench.batches = []);
  window.__bench.rowObserver = new MutationObserver((records) => {
    const t = performance.now();
    // A transition's leaving element is changed and then removed in one go: by the time
    // this runs it is detached, and its row is the one it was removed from.
    const removedFrom = new Map();
    for (const r of records) {
      if (r.type !== 'childList') continue;
      const row = rowName(r.target);
      for (const n of r.removedNodes) removedFrom.set(n, row);
    }
    const rows = new Set();
    for (const r of records) {
      let row = rowName(r.target);
      if (row === null) {
        let n = r.target;
        while (n && !removedFrom.has(n)) n = n.parentNode;
        row = (n && removedFrom.get(n)) ?? '(detached)';
      }
      rows.add(row);
    }
    batches.push({ t, rows: [...rows] });
  });
  window.__bench.rowObserver.observe(root, {
    subtree: true,
    childList: true,
    attributes: true,
    characterData: true,
  });
  return root.querySelectorAll('table.overview > tbody > tr').length;
}

async function metrics(cdp) {
  const { metrics: list } = await cdp.send('Performance.getMetrics');
  return Object.fromEntries(list.map((m) => [m.name, m.value]));
}

// One page load: navigation to the frame with every row, and to the frame with every row's data.
async function measureLoad(page, first) {
  if (first) await page.goto(`${page.__url}/`, { waitUntil: 'commit' });
  else await page.reload({ waitUntil: 'commit' });
  await page.waitForFunction(() => window.__bench?.first?.dataFrame !== undefined, null, { timeout: 120000 });
  return page.evaluate(() => {
    const f = window.__bench.first;
    const mark = performance.getEntriesByName('skerry:info-received')[0]?.startTime;
    const info = performance.getEntriesByType('resource').find((e) => e.name.endsWith('/api/v1/info'));
    // The initial snapshot requests are those started before every row had its data.
    const initial = window.__bench.replies.filter((r) => r.start < f.data);
    return {
      mark,
      infoEnd: info?.responseEnd,
      lastSnapshotEnd: Math.max(...initial.map((r) => r.end)),
      snapshotRequests: initial.length,
      ...f,
    };
  });
}

async function firstRender(page, cdp) {
  const rows = [];
  console.log(`\n== first render: ${loads} page loads (a navigation, then reloads) ==`);
  const profile = process.env.SKERRY_BENCH_PROFILE;
  for (let i = 0; i < loads; i++) {
    // The last load is profiled, where asked: a cold start is the first, a warm one the others.
    const profiled = profile && i === loads - 1;
    if (profiled) {
      await cdp.send('Profiler.enable');
      await cdp.send('Profiler.start');
    }
    const r = await measureLoad(page, i === 0);
    if (profiled) {
      const out = `${profile}.load.cpuprofile`;
      fs.writeFileSync(out, JSON.stringify((await cdp.send('Profiler.stop')).profile));
      console.log(`CPU profile of load ${i + 1}: ${out}`);
    }
    const start = r.mark ?? r.infoEnd;
    r.fromInfo = r.rowsFrame - start;
    r.fromInfoDom = r.rows - start;
    r.dataFromLast = r.dataFrame - r.lastSnapshotEnd;
    r.dataFromInfo = r.dataFrame - start;
    rows.push(r);
    console.log(
      `load ${i + 1}: info reply at ${ms(r.infoEnd)} (mark ${ms(r.mark)}); ` +
        `rows in DOM +${ms(r.fromInfoDom)}, frame starts +${ms(r.rowsRaf - start)}, painted +${ms(r.fromInfo)}; ` +
        `last of ${r.snapshotRequests} snapshot replies at +${ms(r.lastSnapshotEnd - start)}, ` +
        `all data in frame ${ms(r.dataFromLast)} after it (+${ms(r.dataFromInfo)} from info)`,
    );
    await sleep(1000);
  }
  if (rows.some((r) => r.mark === undefined)) {
    console.log('note: this build has no "skerry:info-received" mark; measured from the reply\'s responseEnd');
  }
  // The store renders every row as soon as the info reply is in, each a placeholder until its
  // snapshot comes: the info reply alone decides the first render.
  const first = stats(rows.map((r) => r.fromInfo));
  console.log(`info reply -> frame with all ${servers} rows (placeholders):  ${show(first)}`);
  console.log(`last snapshot reply -> frame with all rows' data:     ${show(stats(rows.map((r) => r.dataFromLast)))}`);
  console.log(`info reply -> frame with all rows' data:              ${show(stats(rows.map((r) => r.dataFromInfo)))}`);
  const data = stats(rows.map((r) => r.dataFromInfo));
  console.log(
    `target 300 ms from the info reply to all rows: median ${verdict(first.median, 300)}, max ${verdict(first.max, 300)}`,
  );
  console.log(
    `target 1 s from the info reply to every row's data: median ${verdict(data.median, 1000)}, max ${verdict(data.max, 1000)}`,
  );
  return rows;
}

// A trace of the page's main thread (SKERRY_BENCH_TRACE): the script profile misses style,
// layout, paint and the compositor's work, which the trace names.
function startTrace(cdp) {
  const events = [];
  let done;
  const finished = new Promise((resolve) => (done = resolve));
  const collect = ({ value }) => events.push(...value);
  cdp.on('Tracing.dataCollected', collect);
  cdp.once('Tracing.tracingComplete', () => done());
  const started = cdp.send('Tracing.start', {
    categories: 'devtools.timeline,disabled-by-default-devtools.timeline,v8,blink,cc',
    transferMode: 'ReportEvents',
  });
  return {
    async stop() {
      await started;
      await cdp.send('Tracing.end');
      await finished;
      cdp.off('Tracing.dataCollected', collect);
      return events;
    },
  };
}

// Self time of each kind of event on the renderer's main thread, largest first.
function printTrace(events) {
  const main = events.find((e) => e.name === 'thread_name' && e.args?.name === 'CrRendererMain');
  const mine = events
    .filter((e) => main && e.pid === main.pid && e.tid === main.tid && e.ph === 'X' && e.dur !== undefined)
    .sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  const self = new Map();
  const stack = [];
  let span = 0;
  for (const e of mine) {
    while (stack.length && stack[stack.length - 1].ts + stack[stack.length - 1].dur <= e.ts) stack.pop();
    const parent = stack[stack.length - 1];
    if (parent) self.set(parent.name, (self.get(parent.name) ?? 0) - e.dur);
    else span += e.dur;
    self.set(e.name, (self.get(e.name) ?? 0) + e.dur);
    stack.push(e);
  }
  const count = new Map();
  for (const e of mine) count.set(e.name, (count.get(e.name) ?? 0) + 1);
  const rows = [...self].sort((a, b) => b[1] - a[1]).slice(0, 15);
  console.log(`main thread in the trace: ${ms(span / 1000)} in top-level events; self time by event:`);
  for (const [name, us] of rows) console.log(`  ${ms(us / 1000).padStart(12)}  ${name} (${count.get(name)} times)`);
  // Movements that the compositor could not take run on the main thread at every frame.
  const failed = new Map();
  for (const e of events) {
    const data = e.name === 'Animation' ? e.args?.data : undefined;
    if (data?.compositeFailed === undefined) continue;
    const why = `${data.compositeFailed} ${JSON.stringify(data.unsupportedProperties ?? [])}`;
    failed.set(why, (failed.get(why) ?? 0) + 1);
  }
  for (const [why, n] of failed) console.log(`  animations not composited (reasons ${why}): ${n}`);
}

// A CPU control group of `shares` (cgroup v2's cpu.weight or v1's cpu.shares); null where
// there is none to make (not root, no CPU controller).
function cpuGroup(ws, shares) {
  const v2 = '/sys/fs/cgroup';
  const v1 = '/sys/fs/cgroup/cpu';
  let dir;
  try {
    const controllers = path.join(v2, 'cgroup.controllers');
    if (fs.existsSync(controllers) && fs.readFileSync(controllers, 'utf8').split(/\s+/).includes('cpu')) {
      dir = fs.mkdtempSync(path.join(v2, 'skerry-bench-'));
      // cpu.weight: 1 to 10000, 100 for a process outside.
      fs.writeFileSync(path.join(dir, 'cpu.weight'), String(Math.max(1, Math.round((shares * 100) / 1024))));
    } else {
      dir = fs.mkdtempSync(path.join(v1, 'skerry-bench-'));
      fs.writeFileSync(path.join(dir, 'cpu.shares'), String(Math.max(2, shares)));
    }
  } catch (e) {
    if (dir) fs.rmSync(dir, { recursive: false, force: true });
    console.log(`note: no CPU control group for the clusters (${e.code ?? e.message}); they compete with the browser`);
    return null;
  }
  // Made before the clusters start, so removed after they stop (clean-ups run last first): a
  // group with processes in it cannot be removed.
  ws.defer(`remove ${dir}`, () => fs.rmdirSync(dir));
  return {
    // Every process of a cluster, the backends it forks later included.
    add: (pid) => fs.writeFileSync(path.join(dir, 'cgroup.procs'), String(pid)),
  };
}

// CPU time (ms) of every thread of the browser's processes, keyed by process and thread id,
// with the process's kind and the thread's name: what each ran, without the time it waited for
// a core, which the protocol's task durations include. Linux only.
function browserThreadsCpu() {
  const out = new Map();
  const tick = 1000 / 100; // USER_HZ
  for (const pid of fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      const cmdline = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
      if (!/chrom|headless/i.test(path.basename(cmdline.split('\0')[0]))) continue;
      const kind = /--type=([\w-]+)/.exec(cmdline)?.[1] ?? 'browser';
      for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
        const stat = fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
        const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
        // The fields after the name in parentheses: utime and stime are the 12th and 13th.
        const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
        const main = tid === pid;
        out.set(`${pid}/${tid}`, { kind, name, main, ms: (Number(fields[11]) + Number(fields[12])) * tick });
      }
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

// What each thread ran between two readings, summed by process kind and thread name.
function threadsDelta(before, after) {
  const sums = new Map();
  for (const [key, t] of after) {
    const label = `${t.kind} ${t.main ? 'main' : t.name}`;
    sums.set(label, (sums.get(label) ?? 0) + t.ms - (before.get(key)?.ms ?? t.ms));
  }
  return sums;
}

// Events, replies and row changes recorded over `seconds`.
// Numbers each window's files (profile, dump).
let windows = 0;
async function record(session, seconds) {
  const t0 = await session.evaluate(() => {
    window.__bench.events.length = 0;
    window.__bench.batches.length = 0;
    return performance.now();
  });
  const m0 = await metrics(session);
  const cpu0 = browserThreadsCpu();
  const profile = process.env.SKERRY_BENCH_PROFILE;
  if (profile) {
    await session.send('Profiler.enable');
    await session.send('Profiler.start');
  }
  const trace = process.env.SKERRY_BENCH_TRACE ? startTrace(session) : null;
  await sleep(seconds * 1000);
  const m1 = await metrics(session);
  const cpu1 = browserThreadsCpu();
  ++windows;
  if (profile) {
    // Open in the DevTools' Performance panel, or summarise with bench/profile_top.mjs.
    const out = `${profile}.${windows}.cpuprofile`;
    fs.writeFileSync(out, JSON.stringify((await session.send('Profiler.stop')).profile));
    console.log(`CPU profile of the window: ${out}`);
  }
  if (trace) printTrace(await trace.stop());
  const end = Date.now();
  // A busy page answers late: what came after the second reading of the metrics is left out,
  // by the wall clock that both sides share.
  const data = await session.evaluate(
    ([since, endWall]) => {
      const until = endWall - performance.timeOrigin;
      const within = (t) => t >= since && t <= until;
      return {
        now: until,
        events: window.__bench.events.filter((e) => within(e.t)),
        batches: window.__bench.batches.filter((b) => b.t >= since),
        replies: window.__bench.replies.filter((r) => r.start >= since),
      };
    },
    [t0, end],
  );
  const delta = (k) => (m1[k] - m0[k]) * 1000;
  data.cpu = {
    script: delta('ScriptDuration'),
    task: delta('TaskDuration'),
    layout: delta('LayoutDuration'),
    style: delta('RecalcStyleDuration'),
    layouts: m1.LayoutCount - m0.LayoutCount,
    threads: threadsDelta(cpu0, cpu1),
  };
  data.t0 = t0;
  if (process.env.SKERRY_BENCH_DUMP) {
    fs.writeFileSync(`${process.env.SKERRY_BENCH_DUMP}.${windows}.json`, JSON.stringify(data));
  }
  return data;
}

// For each event: its refetch (the first request for that server started after it) and the
// first change of its row after that reply.
function followEvents(data, until) {
  const out = [];
  for (const e of data.events) {
    if (e.t > until) continue;
    const reply = data.replies.find((r) => r.server === e.server && r.start >= e.t);
    const batch = reply && data.batches.find((b) => b.t >= reply.end && b.rows.includes(e.server));
    out.push({ ...e, reply: reply?.end, row: batch?.t });
  }
  return out;
}

function printLatency(followed, target = false) {
  const done = followed.filter((f) => f.row !== undefined);
  console.log(
    `events followed ${followed.length}, their rows updated ${done.length}` +
      (done.length < followed.length
        ? ` (the other ${followed.length - done.length}: no reply or no change seen, e.g. the same snapshot again)`
        : ''),
  );
  const latency = stats(done.map((f) => f.row - f.t));
  console.log(`event -> row updated in DOM:      ${show(latency)}`);
  if (target && latency.n) console.log(`target p95 at most 100 ms: ${verdict(latency.p95, 100)}`);
  console.log(`  event -> snapshot reply:        ${show(stats(done.map((f) => f.reply - f.t)))}`);
  console.log(`  snapshot reply -> row updated:  ${show(stats(done.map((f) => f.row - f.reply)))}`);
}

function mainThread(data, events, target = false) {
  const c = data.cpu;
  const span = data.now - data.t0;
  const share = (100 * c.task) / span;
  if (target) console.log(`target main thread busy at most 30 %: ${verdict(share, 30)} (${share.toFixed(1)} %)`);
  // The page's main thread and the busiest others, as Linux counts their CPU time.
  const top = [...c.threads].sort((a, b) => b[1] - a[1]).slice(0, 6);
  console.log(
    `CPU time in the window (Linux's count, no waits): renderer main thread ` +
      `${((100 * (c.threads.get('renderer main') ?? 0)) / span).toFixed(1)} %; busiest threads: ` +
      top.map(([label, t]) => `${label} ${((100 * t) / span).toFixed(1)} %`).join(', '),
  );
  console.log(
    `main thread: tasks ${ms(c.task)} (${share.toFixed(0)}% of the window), script ${ms(c.script)}, ` +
      `style ${ms(c.style)}, layout ${ms(c.layout)} in ${c.layouts} layouts; per event: ` +
      `script ${ms(c.script / Math.max(1, events))}, layout ${ms(c.layout / Math.max(1, events))}`,
  );
}

async function underLoad(session) {
  console.log(`\n== events under load: every server at ${refresh}, ${windowSeconds} s ==`);
  await session.evaluate(watchRows);
  const data = await record(session, windowSeconds);
  const seconds = (data.now - data.t0) / 1000;
  console.log(
    `window ${seconds.toFixed(1)} s: ${data.events.length} events (${(data.events.length / seconds).toFixed(1)}/s), ` +
      `${data.replies.length} snapshot requests`,
  );
  printLatency(followEvents(data, data.now - settleMs), true);
  // With every server updating, which event changed which row cannot be told apart (the
  // isolated phase counts that); rows added, removed or moved would show a table rebuilt.
  const structural = data.batches.filter((b) => b.rows.includes('(tbody)')).length;
  const changed = new Set(data.batches.flatMap((b) => b.rows));
  console.log(
    `rows changed in the window: ${changed.size - (structural ? 1 : 0)}; table rows added, removed or moved: ${structural} times`,
  );
  mainThread(data, data.events.length, true);
}

async function isolated(session) {
  console.log(
    `\n== one server's events: ${probe} at ${probeRefreshSeconds}s, the other ${servers - 1} at 1h, ` +
      `${isolatedWindow} s ==`,
  );
  await session.evaluate(watchRows);
  const data = await record(session, isolatedWindow);
  const others = data.events.filter((e) => e.server !== probe);
  const followed = followEvents(data, data.now - settleMs);
  printLatency(followed);
  // Rows changed between an event and the next one (or the settle time after it).
  const perEvent = followed.map((f, i) => {
    const end = Math.min(followed[i + 1]?.t ?? Infinity, f.t + settleMs + 1000);
    const rows = new Set();
    for (const b of data.batches) if (b.t >= f.t && b.t < end) for (const r of b.rows) rows.add(r);
    return rows;
  });
  const counts = perEvent.map((s) => s.size);
  const strangers = new Set();
  for (const s of perEvent) for (const r of s) if (r !== probe) strangers.add(r);
  const allRows = new Set(data.batches.flatMap((b) => b.rows));
  console.log(
    `rows changed per event: min ${Math.min(...counts)}, max ${Math.max(...counts)} ` +
      `(${counts.join(' ')}); rows other than ${probe} changed in the whole window: ` +
      `${[...allRows].filter((r) => r !== probe).length}` +
      (strangers.size ? ` (${[...strangers].slice(0, 10).join(' ')})` : ''),
  );
  if (others.length) console.log(`note: ${others.length} events of other servers in the window`);
  mainThread(data, data.events.length);
  console.log('(per event includes the countdown, which changes the top bar every second)');
}

// What the browser tests' pages see too.
const viewport = { width: 1280, height: 800 };

// Chromium started by the benchmark, with a DevTools port that the driver and the bare
// connection both use; it ends with the workspace.
async function startChromium(ws) {
  const profile = ws.path('chromium-profile');
  fs.mkdirSync(profile);
  const child = spawn(
    chromiumPath,
    [
      ...chromiumFlags,
      '--remote-debugging-port=0',
      `--user-data-dir=${profile}`,
      `--window-size=${viewport.width},${viewport.height}`,
      '--lang=en-US',
      'about:blank',
    ],
    { stdio: 'ignore', env: { ...process.env, TZ: 'UTC' } },
  );
  ws.defer('stop chromium', () => child.kill());
  const port = await waitFor(() => fs.readFileSync(path.join(profile, 'DevToolsActivePort'), 'utf8').split('\n')[0], {
    timeout: 30000,
    what: "chromium's DevTools port",
  });
  return { port };
}

// The driver attached to the browser's one page, with the probe for new documents (and the
// local page files) installed; `url` is the daemon's page.
async function attach(chrome, url) {
  const { chromium } = requireE2E('playwright-core');
  const browser = await chromium.connectOverCDP(`http://127.0.0.1:${chrome.port}`);
  const context = browser.contexts()[0];
  await context.addInitScript(pageProbe, servers);
  if (process.env.SKERRY_BENCH_DASHBOARD) await serveDashboard(context, process.env.SKERRY_BENCH_DASHBOARD);
  const page = context.pages()[0] ?? (await context.newPage());
  await page.setViewportSize(viewport);
  page.__url = url;
  page.__errors = [];
  page.on('pageerror', (e) => page.__errors.push(e.message));
  page.on('console', (m) => m.type() === 'error' && page.__errors.push(m.text()));
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  return { browser, page, cdp };
}

// The driver's own connection for the windows (SKERRY_BENCH_ATTACHED=1), to compare.
function driverSession(driver) {
  const { page, cdp } = driver;
  return {
    send: (method, params) => cdp.send(method, params),
    on: (event, fn) => cdp.on(event, fn),
    off: (event, fn) => cdp.off(event, fn),
    once: (event, fn) => cdp.once(event, fn),
    evaluate: (fn, arg) => page.evaluate(fn, arg),
    errors: page.__errors,
    close() {},
  };
}

// A bare DevTools connection to the page: Performance and Runtime only (with the profiler and
// the trace when asked), and errors of the page collected. Detaches the driver first.
async function bareSession(chrome, driver) {
  const errors = driver.page.__errors;
  // Disconnects; the page stays, and the driver's watching ends with its connection.
  await driver.browser.close();
  const targets = await (await fetch(`http://127.0.0.1:${chrome.port}/json/list`)).json();
  const target = targets.find((t) => t.type === 'page');
  const WebSocket = globalThis.WebSocket ?? requireE2E('playwright-core/lib/utilsBundle').ws;
  const socket = new WebSocket(target.webSocketDebuggerUrl, { perMessageDeflate: false });
  await new Promise((resolve, reject) => {
    socket.onopen = resolve;
    socket.onerror = (e) => reject(new Error(`DevTools connection: ${e.message ?? e}`));
  });
  let id = 0;
  const pending = new Map();
  const listeners = new Map();
  socket.onmessage = (m) => {
    const msg = JSON.parse(m.data);
    if (msg.id !== undefined) {
      const p = pending.get(msg.id);
      pending.delete(msg.id);
      if (msg.error) p?.reject(new Error(`${p.method}: ${msg.error.message}`));
      else p?.resolve(msg.result);
    } else {
      for (const fn of [...(listeners.get(msg.method) ?? [])]) fn(msg.params);
    }
  };
  const session = {
    send: (method, params = {}) =>
      new Promise((resolve, reject) => {
        pending.set(++id, { resolve, reject, method });
        socket.send(JSON.stringify({ id, method, params }));
      }),
    on: (event, fn) => listeners.set(event, [...(listeners.get(event) ?? []), fn]),
    off: (event, fn) => listeners.set(event, (listeners.get(event) ?? []).filter((f) => f !== fn)),
    once(event, fn) {
      const wrapped = (params) => {
        session.off(event, wrapped);
        fn(params);
      };
      session.on(event, wrapped);
    },
    // `fn` runs in the page with `arg`; its value (awaited) comes back as JSON.
    async evaluate(fn, arg) {
      const { result, exceptionDetails } = await session.send('Runtime.evaluate', {
        expression: `(${fn})(${JSON.stringify(arg)})`,
        awaitPromise: true,
        returnByValue: true,
      });
      if (exceptionDetails) throw new Error(`in the page: ${exceptionDetails.exception?.description ?? exceptionDetails.text}`);
      return result.value;
    },
    errors,
    close: () => socket.close(),
  };
  session.on('Runtime.exceptionThrown', (p) => errors.push(p.exceptionDetails.exception?.description ?? p.exceptionDetails.text));
  session.on('Runtime.consoleAPICalled', (p) => p.type === 'error' && errors.push(p.args.map((a) => a.value ?? a.description).join(' ')));
  await session.send('Runtime.enable');
  await session.send('Performance.enable');
  // The driver's size for the page ends with its connection; the window itself is smaller (its
  // frame counts).
  await session.send('Emulation.setDeviceMetricsOverride', { ...viewport, deviceScaleFactor: 1, mobile: false });
  if ((await session.evaluate(() => innerHeight)) !== viewport.height) throw new Error('the page has not the size asked');
  return session;
}

// The page's own files from a local build (vite's dashboard/dist) instead of the daemon's
// embedded copy: compares a change to the dashboard without rebuilding the daemon.
async function serveDashboard(context, dir) {
  const root = path.resolve(dir);
  await context.route(
    (url) => !url.pathname.startsWith('/api/'),
    (route) => {
      const rel = new URL(route.request().url()).pathname.replace(/^\/+/, '') || 'index.html';
      const file = path.join(root, rel);
      if (!file.startsWith(root + path.sep) || !fs.existsSync(file)) return route.fulfill({ status: 404 });
      return route.fulfill({ path: file });
    },
  );
}

const childrenOf = (pid) =>
  fs.readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').split(/\s+/).filter(Boolean).map(Number);

async function startDaemon(ws, name, clusters, refreshOf) {
  const config = {
    Refresh: refresh,
    QueryMode: queryMode,
    Server: names.map((n, i) => ({
      Name: n,
      ConnStr: clusters[i % clusters.length].connStr(),
      Refresh: refreshOf(n),
    })),
  };
  const t = Date.now();
  const daemon = await Daemon.start(ws, name, config);
  await waitFor(async () => ((await daemon.info()).names ?? []).length === servers, {
    timeout: 120000,
    what: `snapshots of all ${servers} servers`,
  });
  console.log(`daemon ${name}: ${servers} servers with a snapshot after ${((Date.now() - t) / 1000).toFixed(1)} s`);
  return daemon;
}

async function stopDaemon(daemon) {
  const exited = new Promise((resolve) => daemon.child.once('exit', resolve));
  daemon.child.kill('SIGTERM');
  await Promise.race([exited, sleep(60000)]);
}

async function main() {
  console.log(
    `dashboard render benchmark: ${servers} servers, refresh ${refresh}, chromium, daemon ${binary}\n` +
      `load average at start: ${loadavg()} (${os.cpus().length} cores)`,
  );
  const ws = Workspace.create('render');
  try {
    const clusters = [];
    const group = clusterShares > 0 ? cpuGroup(ws, clusterShares) : null;
    for (let i = 0; i < clusterCount; i++) {
      const cluster = await Cluster.start(ws, `pg${i}`, major, {
        sets: [`max_connections=${Math.ceil(servers / clusterCount) + 20}`],
      });
      // Backends are forked from the postmaster and inherit its priority and its group; the
      // postmaster's helpers started before are moved one by one.
      const pid = Number(fs.readFileSync(path.join(cluster.dir, 'data', 'postmaster.pid'), 'utf8').split('\n')[0]);
      if (clusterNice !== 0) os.setPriority(pid, clusterNice);
      if (group) for (const p of [pid, ...childrenOf(pid)]) group.add(p);
      clusters.push(cluster);
    }
    console.log(
      `${clusterCount} clusters (PostgreSQL ${major}), query mode ${queryMode}` +
        (clusterNice !== 0 ? `, clusters at niceness ${clusterNice}` : '') +
        (group ? `, clusters in a CPU group of weight ${clusterShares} (1024 per process outside)` : ''),
    );
    const chrome = await startChromium(ws);
    const attached = process.env.SKERRY_BENCH_ATTACHED === '1';
    if (attached) console.log('windows read through the driver, which watches every request');
    if (process.env.SKERRY_BENCH_DASHBOARD) {
      console.log(`page files from ${process.env.SKERRY_BENCH_DASHBOARD}, not the daemon's`);
    }

    let daemon = await startDaemon(ws, 'load', clusters, () => refresh);
    let driver = await attach(chrome, daemon.url);
    const [width, height] = await driver.page.evaluate(() => [innerWidth, innerHeight]);
    console.log(`page viewport ${width}x${height}`);
    await firstRender(driver.page, driver.cdp);
    const windowSession = (d) => (attached ? driverSession(d) : bareSession(chrome, d));
    let session = await windowSession(driver);
    await underLoad(session);
    session.close();
    console.log(`load average: ${loadavg()}`);
    await stopDaemon(daemon);

    daemon = await startDaemon(ws, 'isolated', clusters, (n) => (n === probe ? `${probeRefreshSeconds}s` : '1h'));
    driver = await attach(chrome, daemon.url);
    // A new document for the new daemon, as if opened anew.
    await driver.page.goto('about:blank');
    await measureLoad(driver.page, true);
    await sleep(settleMs + 500);
    session = await windowSession(driver);
    await isolated(session);
    session.close();
    if (session.errors.length) console.log(`page errors: ${session.errors.slice(0, 5).join(' | ')}`);
    console.log(`\nload average at end: ${loadavg()}`);
  } finally {
    await ws.close();
  }
}

main().catch((e) => {
  console.error(e?.stack ?? e);
  process.exitCode = 1;
});
