// The dashboard left open through what a wall screen lives through: the daemon restarted
// under it, nginx answering 502 while the daemon is away, and a server whose collector hangs
// so that its data grows old. The page must come back by itself (no reload), say when its
// event stream is down, and mark data that is no longer current.
import assert from 'node:assert/strict';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';

import { heading, readTable, showPage, tableAfter, TIME } from './dashboard.mjs';
import {
  Cluster,
  Daemon,
  freePort,
  launchBrowser,
  sleep,
  startNginx,
  waitFor,
  watchPage,
  Workspace,
} from './harness.mjs';

const prefix = '/skerry';
const banner = 'disconnected, retrying…';

// A TCP relay in front of a real cluster that can stop passing bytes (as a server that hangs
// mid-conversation would) and pass them on later, nothing lost.
async function startRelay(ws, port) {
  let frozen = false;
  const waiting = [];
  const sockets = new Set();
  const pass = (from, to) => from.on('data', (d) => (frozen ? waiting.push(() => to.write(d)) : to.write(d)));
  const server = net.createServer((client) => {
    const upstream = net.connect(port, '127.0.0.1');
    for (const s of [client, upstream]) {
      sockets.add(s);
      s.on('error', () => {});
      s.on('close', () => {
        sockets.delete(s);
        client.destroy();
        upstream.destroy();
      });
    }
    pass(client, upstream);
    pass(upstream, client);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const relay = {
    port: server.address().port,
    freeze: () => (frozen = true),
    thaw: () => {
      frozen = false;
      for (const w of waiting.splice(0)) w();
    },
  };
  ws.defer('close the relay', () => {
    relay.thaw();
    for (const s of sockets) s.destroy();
    return new Promise((resolve) => server.close(resolve));
  });
  return relay;
}

let ws;
let nginx;
let relay;
let daemon;
let daemonPort;
let config;
let browser;

const startDaemon = (name) =>
  Daemon.start(ws, name, config, { port: daemonPort, exturl: `${nginx.url}${prefix}/`, basePath: prefix });

async function stopDaemon() {
  const exited = new Promise((resolve) => daemon.child.once('exit', resolve));
  daemon.child.kill('SIGTERM');
  await exited;
}

before(
  async () => {
    ws = Workspace.create('e2e-recovery');
    try {
      const cluster = await Cluster.start(ws, 'pg', Number(process.env.SKERRY_E2E_MAJOR || 17));
      relay = await startRelay(ws, cluster.port);
      daemonPort = await freePort();
      nginx = await startNginx(ws, { prefix, upstream: `http://127.0.0.1:${daemonPort}` });
      config = {
        Refresh: '1s',
        Server: [
          { Name: 'alpha', ConnStr: cluster.connStr() },
          // Behind the relay: when it stops passing bytes, the collector waits in its ping
          // for the connect time-out, and no new snapshot comes.
          {
            Name: 'hangs',
            ConnStr: `host=127.0.0.1 port=${relay.port} user=postgres dbname=postgres`,
            ConnectTimeout: '5m',
            QueryTimeout: '1s',
          },
        ],
      };
      daemon = await startDaemon('daemon-1');
      await waitFor(async () => (await daemon.info()).names?.length === 2, { what: 'both servers' });
      browser = await launchBrowser(ws);
    } catch (e) {
      await ws.close().catch(() => {});
      throw e;
    }
  },
  { timeout: 180000 },
);

after(() => ws?.close());

async function open(url) {
  const page = await browser.newPage();
  const seen = watchPage(page);
  const responses = [];
  page.on('response', (r) => responses.push({ url: r.url(), status: r.status() }));
  await page.goto(url);
  await heading(page, 'Overview').waitFor();
  await page.evaluate(() => (window.__sameDocument = true));
  return { page, seen, responses };
}

const lastUpdated = async (page, name) => {
  const { body } = await readTable(tableAfter(page, 'Overview'));
  return body
    .find((r) => r[0].text === name)
    ?.at(-1)
    ?.text.trim();
};

// Stops the daemon under an open page and starts a new one on the same port after the page
// has shown the banner; the page must follow the new daemon by itself.
async function restartUnder(page, whileDown = async () => {}) {
  const bannerText = page.getByText(banner, { exact: true });
  await waitFor(async () => TIME.test((await lastUpdated(page, 'alpha')) ?? ''), { what: 'alpha with data' });
  assert.equal(await bannerText.count(), 0);
  await stopDaemon();
  await bannerText.waitFor({ timeout: 15000 });
  const shownBefore = await lastUpdated(page, 'alpha');
  await whileDown();
  daemon = await startDaemon('daemon-restarted');
  await bannerText.waitFor({ state: 'detached', timeout: 30000 });
  await waitFor(
    async () =>
      TIME.test((await lastUpdated(page, 'alpha')) ?? '') && (await lastUpdated(page, 'alpha')) !== shownBefore,
    {
      timeout: 15000,
      what: `alpha newer than ${shownBefore}`,
    },
  );
  assert.equal(await page.evaluate(() => window.__sameDocument), true, 'the page was not reloaded');
}

describe('the event stream breaks', () => {
  test(
    'the daemon restarts under an open page: the banner comes and goes, the rows follow',
    { timeout: 90000 },
    async () => {
      const { page, seen } = await open(`http://127.0.0.1:${daemonPort}${prefix}`);
      try {
        const infoBefore = seen.requests.filter((u) => u.endsWith('/api/v1/info')).length;
        await restartUnder(page);
        // Back after the break: the list and every snapshot are read again, in one request each.
        assert.equal(seen.requests.filter((u) => u.endsWith('/api/v1/info')).length, infoBefore + 1);
        assert.ok(seen.requests.filter((u) => u.endsWith('/api/v1/servers')).length >= 2);
        assert.deepEqual(seen.errors, []);
      } finally {
        await page.close();
      }
    },
  );

  test(
    'nginx answers 502 while the daemon is away; the page keeps trying and comes back',
    { timeout: 90000 },
    async () => {
      const { page, responses } = await open(`${nginx.url}${prefix}`);
      try {
        const refused = () => responses.filter((r) => r.status === 502 && r.url.endsWith('/api/v1/events')).length;
        // A 502 closes an EventSource for good: more than one means the page opened it again.
        await restartUnder(page, () => waitFor(() => refused() >= 2, { timeout: 20000, what: 'two 502 replies' }));
      } finally {
        await page.close();
      }
    },
  );
});

describe('stale data', () => {
  test(
    'a server whose collector hangs is marked stale with the age of its data, until new data comes',
    { timeout: 90000 },
    async () => {
      const { page } = await open(`${nginx.url}${prefix}`);
      try {
        const lastCell = async (name) => {
          const { body } = await readTable(tableAfter(page, (await page.locator('h1').textContent()).trim()));
          return body.find((r) => r[0].text === name)?.at(-1);
        };
        await waitFor(async () => TIME.test((await lastUpdated(page, 'hangs')) ?? ''), { what: 'hangs with data' });
        relay.freeze();
        // Overdue by a refresh (1 s) plus the query time-out (1 s) after its next refresh.
        const stale = await waitFor(
          async () => {
            const cell = await lastCell('hangs');
            const m = /^(.+ [AP]M)stale, (\d+)s old$/.exec(cell?.text.trim() ?? '');
            return m && Number(m[2]) >= 3 ? m : null;
          },
          { timeout: 20000, what: 'the stale mark on hangs' },
        );
        assert.match(stale[1], TIME);
        const alpha = await lastCell('alpha');
        assert.match(alpha.text.trim(), TIME, 'alpha is current');
        // The age grows while the time it belongs to stays.
        await sleep(2000);
        const later = /stale, (\d+)s old$/.exec((await lastCell('hangs')).text.trim());
        assert.ok(later && Number(later[1]) > Number(stale[2]), `the age went from ${stale[2]} to ${later?.[1]}`);
        // Every page that shows the server marks it.
        for (const entry of ['Backends', 'System']) {
          await showPage(page, entry);
          await waitFor(async () => /stale, \d+s old$/.test((await lastCell('hangs'))?.text.trim() ?? ''), {
            what: `the stale mark on ${entry}`,
          });
        }
        await showPage(page, 'Overview');
        relay.thaw();
        await waitFor(async () => TIME.test((await lastUpdated(page, 'hangs')) ?? ''), {
          timeout: 20000,
          what: 'hangs current again',
        });
      } finally {
        relay.thaw();
        await page.close();
      }
    },
  );
});
