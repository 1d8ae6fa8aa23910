// The dashboard behind nginx, which forwards the path prefix /skerry to a daemon started with
// the matching external URL: every file, API request and the event stream go through the
// prefix, also when the page address carries a query string and a fragment. A refresh of a
// few seconds makes the countdown visible. A server that hangs on connect (a socket that
// never answers) has no snapshot when the pages load: the page reads the list again when an
// event names it.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { heading, readTable, tableAfter, tagToggle, TIME } from './dashboard.mjs';
import {
  Cluster,
  Daemon,
  freePort,
  launchBrowser,
  startNginx,
  startSilentServer,
  waitFor,
  watchPage,
  Workspace,
} from './harness.mjs';

const prefix = '/skerry';
const refreshSeconds = 6;

let ws;
let daemon;
let nginx;
let browser;
let silent;

before(
  async () => {
    ws = Workspace.create('e2e-proxy');
    try {
      const cluster = await Cluster.start(ws, 'pg', Number(process.env.SKERRY_E2E_MAJOR || 17));
      silent = await startSilentServer(ws);
      // nginx needs the daemon's port and the daemon nginx's address: the daemon's port is
      // chosen first.
      const daemonPort = await freePort();
      nginx = await startNginx(ws, { prefix, upstream: `http://127.0.0.1:${daemonPort}` });
      const config = {
        Refresh: `${refreshSeconds}s`,
        Server: [
          { Name: 'alpha', ConnStr: cluster.connStr(), Tags: ['blue'] },
          { Name: 'beta', ConnStr: cluster.connStr(), Tags: ['green'] },
          { Name: 'late', ConnStr: `host=127.0.0.1 port=${silent.port} user=postgres`, ConnectTimeout: '5m' },
        ],
      };
      daemon = await Daemon.start(ws, 'daemon-proxied', config, {
        port: daemonPort,
        exturl: `${nginx.url}${prefix}/`,
        basePath: prefix,
      });
      // A collector stuck in its connect would hold up the daemon's shutdown.
      ws.defer('release the hanging connections', () => silent.release());
      await waitFor(async () => (await daemon.info()).names?.length === 2, { what: 'alpha and beta' });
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
  await page.goto(url);
  await heading(page, 'Overview').waitFor();
  return { page, seen };
}

const serverNames = async (page) => (await readTable(tableAfter(page, 'Overview'))).body.map((r) => r[0].text);

describe('behind nginx with a path prefix', () => {
  for (const path of [prefix, `${prefix}?view=compact&x=%2F#/servers/alpha`]) {
    test(`the whole dashboard works at ${path}`, { timeout: 60000 }, async () => {
      const { page, seen } = await open(`${nginx.url}${path}`);
      try {
        assert.equal(await page.title(), 'Sabrel SKERRY');
        await waitFor(
          async () => {
            const { body } = await readTable(tableAfter(page, 'Overview'));
            return body.map((r) => r[0].text).join() === 'alpha,beta' && body.every((r) => r.length === 9);
          },
          { what: 'both rows with data' },
        );
        const local = seen.requests.filter((u) => u.startsWith(nginx.url));
        const api = local.filter((u) => u.includes('/api/v1/'));
        assert.ok(api.length >= 3, `API requests: ${api}`);
        assert.ok(api.includes(`${nginx.url}${prefix}/api/v1/servers`), `API requests: ${api}`);
        for (const u of local) {
          const p = new URL(u).pathname;
          assert.ok(p === prefix || p.startsWith(`${prefix}/`), `request outside the prefix: ${u}`);
        }
        for (const u of api) {
          assert.match(u, new RegExp(`^${nginx.url}${prefix}/api/v1/(info|events|servers|health(/(alpha|beta))?|server/(alpha|beta))$`));
        }
        assert.deepEqual(seen.failed, []);
        assert.deepEqual(seen.errors, []);
      } finally {
        await page.close();
      }
    });
  }

  test('snapshots arrive through the event stream across the proxy', { timeout: 60000 }, async () => {
    const { page, seen } = await open(`${nginx.url}${prefix}`);
    try {
      const lastUpdated = async () => {
        const { body } = await readTable(tableAfter(page, 'Overview'));
        return body.find((r) => r[0].text === 'alpha')?.[8]?.text.trim();
      };
      const first = await waitFor(async () => TIME.test((await lastUpdated()) ?? '') && lastUpdated());
      await waitFor(async () => (await lastUpdated()) !== first && TIME.test(await lastUpdated()), {
        timeout: (refreshSeconds + 10) * 1000,
        what: `a newer snapshot than ${first}`,
      });
      assert.equal(seen.requests.filter((u) => u.endsWith('/api/v1/info')).length, 1);
    } finally {
      await page.close();
    }
  });

  test('the countdown counts the seconds to the next refresh', { timeout: 60000 }, async () => {
    const { page } = await open(`${nginx.url}${prefix}`);
    try {
      const countdown = page.getByText(/refreshes in/);
      const read = async () => {
        const t = await countdown.textContent();
        const m = /^ refreshes in (-?\d+)s $/.exec(t);
        assert.ok(m, JSON.stringify(t));
        return Number(m[1]);
      };
      await countdown.waitFor();
      const samples = [];
      let fell = false;
      for (let i = 0; i < 12 && !fell; i++) {
        samples.push(await read());
        fell = samples.length > 1 && samples.at(-1) === samples.at(-2) - 1;
        await page.waitForTimeout(500);
      }
      assert.ok(fell, `no one-second step down in ${samples}`);
      for (const n of samples) assert.ok(n >= 0 && n <= refreshSeconds, `countdown ${n} outside 0..${refreshSeconds}`);
      const style = await countdown.evaluate((e) => {
        const s = getComputedStyle(e);
        return { color: s.color, width: e.getBoundingClientRect().width, fontFamily: s.fontFamily };
      });
      assert.equal(style.color, 'rgb(204, 204, 204)');
      assert.equal(style.width, 9 * 16);
      assert.match(style.fontFamily, /inconsolata|monospace/i);
    } finally {
      await page.close();
    }
  });
});

describe('servers without a snapshot at page load', () => {
  test('with no snapshot at all the page says why it is empty and fills once data comes', { timeout: 90000 }, async () => {
    const lone = await startSilentServer(ws);
    const empty = await Daemon.start(ws, 'daemon-empty', {
      Refresh: '1s',
      Server: [
        {
          Name: 'hanging',
          ConnStr: `host=127.0.0.1 port=${lone.port} user=postgres`,
          ConnectTimeout: '5m',
          Tags: ['t'],
        },
      ],
    });
    ws.defer('release the lone hanging connection', () => lone.release());
    const { page, seen } = await open(`${empty.url}/`);
    try {
      await waitFor(() => seen.console.some((m) => /^\w+: error fetching initial info: /.test(m)), {
        what: `the console message (console: ${seen.console})`,
      });
      const reason = page.getByText(/^Cannot show any server yet: no server has data yet\. Retrying…$/);
      await reason.waitFor();
      assert.deepEqual(await serverNames(page), []);
      await tagToggle(page).click();
      assert.deepEqual(await page.locator('.dropdown-menu.show').getByRole('button').allTextContents(), [
        'All Servers',
      ]);
      await tagToggle(page).click();
      assert.equal(await page.getByText(/refreshes in/).count(), 0);
      // The first cycle ends (with an error) once the hanging connection is cut: the page
      // retries by itself and shows the server.
      lone.release();
      await waitFor(async () => (await serverNames(page)).join() === 'hanging', {
        timeout: 30000,
        what: 'the server after the retry',
      });
      await reason.waitFor({ state: 'detached' });
    } finally {
      await page.close();
    }
  });

  test('an event about a server unknown at page load reads the list again and shows it', { timeout: 60000 }, async () => {
    const { page, seen } = await open(`${nginx.url}${prefix}`);
    try {
      await waitFor(async () => (await serverNames(page)).join() === 'alpha,beta');
      await page.evaluate(() => (window.__sameDocument = true));
      // The hanging server fails its connect at once from now on: a snapshot with an error.
      silent.release();
      await waitFor(async () => (await daemon.info()).names?.includes('late'), { what: 'a snapshot of late' });
      await waitFor(() => seen.console.some((m) => /^\w+: unknown server name in event: late/.test(m)), {
        timeout: 20000,
        what: `the console message (console: ${seen.console})`,
      });
      await waitFor(
        async () => {
          const { body } = await readTable(tableAfter(page, 'Overview'));
          const row = body[2];
          return (
            body.map((r) => r[0].text).join() === 'alpha,beta,late' &&
            row.length === 3 &&
            row[1].span === 7 &&
            row[1].text.trim() !== ''
          );
        },
        { what: 'the error row of late without a reload' },
      );
      assert.equal(await page.evaluate(() => window.__sameDocument), true);
      assert.ok(seen.requests.filter((u) => u.endsWith('/api/v1/info')).length >= 2);
    } finally {
      await page.close();
    }
  });
});
