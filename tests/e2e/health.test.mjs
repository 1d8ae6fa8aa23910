// The health page in chromium against real clusters in the states an operator meets: two
// servers that cannot be connected to (a closed port, a role that does not exist), a
// publisher whose archiving fails, with an inactive slot, blocked backends and a query that
// runs long, its subscriber whose apply worker fails on every start, and a healthy server.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { heading, screenshot, setUiState, showPage, tableAfter } from './dashboard.mjs';
import { Cluster, Daemon, freePort, launchBrowser, waitFor, watchPage, Workspace } from './harness.mjs';

const major = Number(process.env.SKERRY_E2E_MAJOR || 17);
const longQueryLimit = 3;

let ws;
let publisher;
let daemon;
let browser;
let page;
let seen;
let sleeper;

async function startWorld() {
  publisher = await Cluster.start(ws, 'publisher', major, {
    sets: ['archive_mode=on', 'archive_command=/bin/false', 'autovacuum=off'],
  });
  await publisher.query(`
    CREATE TABLE items (id int PRIMARY KEY);
    CREATE TABLE chain_t (id int);
    CREATE PUBLICATION pub FOR TABLE items;
    SELECT pg_create_physical_replication_slot('lost_standby_with_a_long_name', true);`);
  const subscriber = await Cluster.start(ws, 'subscriber', major, { sets: ['wal_retrieve_retry_interval=2s'] });
  await subscriber.query('CREATE TABLE items (id int PRIMARY KEY);');
  await subscriber.query(`CREATE SUBSCRIPTION crashing_sub CONNECTION '${publisher.connStr()}' PUBLICATION pub`);
  await subscriber.waitUntil("SELECT bool_and(srsubstate = 'r') FROM pg_subscription_rel");
  // A row the subscriber already has stops its apply worker at every start.
  await subscriber.query('INSERT INTO items VALUES (1);');
  await publisher.query('INSERT INTO items VALUES (1); SELECT pg_switch_wal();');
  await subscriber.waitUntil(
    "SELECT apply_error_count >= 1 FROM pg_stat_subscription_stats WHERE subname = 'crashing_sub'",
  );
  await publisher.waitUntil('SELECT failed_count > 0 FROM pg_stat_archiver');

  const calm = await Cluster.start(ws, 'calm', major);
  const holder = await publisher.session();
  await holder.query('BEGIN; LOCK TABLE chain_t IN ACCESS EXCLUSIVE MODE;');
  const waiter = await publisher.session();
  waiter.send('SELECT count(*) FROM chain_t;');
  await publisher.waitUntil('SELECT count(*) = 1 FROM pg_locks WHERE NOT granted');
  sleeper = await publisher.session();

  const refused = await freePort();
  return {
    Refresh: '1s',
    LongQuery: `${longQueryLimit}s`,
    // The inactive slot holds little WAL: any is a problem here.
    Health: { BlockedFor: '1s', InactiveSlotFor: '1s', InactiveSlotWAL: 1 },
    Server: [
      { Name: 'calm', ConnStr: calm.connStr() },
      { Name: 'publisher', ConnStr: publisher.connStr(), Tags: ['prod'] },
      { Name: 'subscriber', ConnStr: subscriber.connStr(), Tags: ['prod'] },
      { Name: 'refused', ConnStr: `host=127.0.0.1 port=${refused} user=postgres`, ConnectTimeout: '2s' },
      { Name: 'norole', ConnStr: calm.connStr({ user: 'nobody' }) },
    ],
  };
}

before(
  async () => {
    ws = Workspace.create('e2e-health');
    try {
      daemon = await Daemon.start(ws, 'daemon', await startWorld());
      browser = await launchBrowser(ws);
      page = await browser.newPage();
      seen = watchPage(page);
      await page.goto(`${daemon.url}/`);
      await heading(page, 'Overview').waitFor();
    } catch (e) {
      await ws.close().catch(() => {});
      throw e;
    }
  },
  { timeout: 300000 },
);

after(() => ws?.close());

// The tiles as the page shows them: name, state and problem texts, and whether any text of
// the tile is cut (its box narrower than its content, or outside the tile).
function readTiles() {
  return page.evaluate(() =>
    [...document.querySelectorAll('.tile')].map((tile) => {
      const t = tile.getBoundingClientRect();
      const cut = [...tile.querySelectorAll('.problem, .tile-since, .tile-state')].some((el) => {
        const b = el.getBoundingClientRect();
        return el.scrollWidth > el.clientWidth + 1 || b.right > t.right + 1 || b.left < t.left - 1;
      });
      return {
        name: tile.dataset.server,
        state: tile.querySelector('.tile-state').textContent.trim(),
        problems: [...tile.querySelectorAll('.problem')].map((p) => ({ kind: p.dataset.kind, text: p.innerText })),
        cut,
        nameCut: tile.querySelector('.tile-name').scrollWidth > tile.querySelector('.tile-name').clientWidth,
      };
    }),
  );
}

const kinds = (tile) => tile.problems.map((p) => p.kind);

describe('health page', () => {
  test('lists exactly the servers with problems, in order, with causes readable', { timeout: 120000 }, async () => {
    await showPage(page, 'Health');
    for (const width of [1280, 1920]) {
      await page.setViewportSize({ width, height: width === 1280 ? 800 : 1080 });
      let tiles;
      await waitFor(
        async () => {
          tiles = await readTiles();
          const pub = tiles.find((t) => t.name === 'publisher');
          return (
            tiles.length === 4 &&
            ['archiving', 'blocked', 'inactive_slot'].every((k) => pub && kinds(pub).includes(k)) &&
            kinds(tiles.find((t) => t.name === 'subscriber') ?? { problems: [] }).includes('subscription')
          );
        },
        { timeout: 30000, what: `the four troubled servers at ${width} px` },
      ).catch((e) => {
        throw new Error(`${e.message}: ${JSON.stringify(tiles)}`);
      });
      // Down first (by name), then the publisher with two critical problems, then the subscriber.
      assert.deepEqual(
        tiles.map((t) => t.name),
        ['norole', 'refused', 'publisher', 'subscriber'],
      );
      assert.deepEqual(
        tiles.map((t) => t.state),
        ['down', 'down', 'problems', 'problems'],
      );
      const [norole, refused, pub] = tiles;
      assert.match(norole.problems[0].text, /role "nobody" does not exist/);
      assert.match(refused.problems[0].text, /^Connection refused\n/);
      for (const t of [norole, refused]) assert.doesNotMatch(t.problems[0].text, /connection to server at/);
      assert.match(pub.problems.find((p) => p.kind === 'archiving').text, /WAL archiving failing: \d+ failures? since/);
      assert.match(pub.problems.find((p) => p.kind === 'blocked').text, /^1 blocked backend, longest/);
      assert.match(
        pub.problems.find((p) => p.kind === 'inactive_slot').text,
        /slot lost_standby_with_a_long_name inactive/,
      );
      for (const t of tiles) assert.equal(t.cut, false, `${t.name} is cut at ${width} px`);
      const folded = await page.locator('.folded').first().innerText();
      assert.equal(folded, '1 healthy server');
      assert.match(await page.locator('.health-summary').innerText(), /^2 down · 0 stale · 2 with problems · 1 healthy$/);
    }
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  test('a long-running query shows within one refresh of passing its limit', { timeout: 60000 }, async () => {
    await showPage(page, 'Health');
    sleeper.send('SELECT pg_sleep(600);');
    const started = Date.now();
    await publisher.waitUntil("SELECT EXISTS (SELECT FROM pg_stat_activity WHERE wait_event = 'PgSleep')");
    const tile = page.locator('.tile[data-server="publisher"]');
    // The blocked waiter's query runs long too; the sleep is the second one.
    await tile.locator('.q-text', { hasText: 'SELECT pg_sleep(600);' }).waitFor({ timeout: 20000 });
    const shownAfter = (Date.now() - started) / 1000;
    // The limit, one refresh, and the time it takes a cycle and the page's requests.
    assert.ok(shownAfter <= longQueryLimit + 1 + 1.5, `shown ${shownAfter}s after the query began`);
    assert.ok(shownAfter >= longQueryLimit - 0.5, `shown ${shownAfter}s after the query began, before its limit`);
    assert.match(
      await tile.locator('.problem[data-kind="long_queries"]').innerText(),
      /^2 long-running queries, longest \d+s \(pid \d+\)$/,
    );

    await showPage(page, 'Backends');
    const panel = page.getByRole('region', { name: 'Long-running queries' });
    await panel.getByRole('cell', { name: 'SELECT pg_sleep(600);' }).waitFor({ timeout: 10000 });
    assert.equal(await panel.getByRole('cell', { name: 'publisher', exact: true }).count(), 2);
    assert.equal(await panel.getByRole('cell', { name: 'Timeout:PgSleep', exact: true }).count(), 1);
  });

  test('the crashing subscription stays listed on the Replication page', { timeout: 60000 }, async () => {
    await showPage(page, 'Replication');
    let notRunning = false;
    for (let i = 0; i < 20 && !notRunning; i++) {
      const cell = tableAfter(page, 'Subscribers').getByRole('cell', { name: 'crashing_sub', exact: true });
      await cell.waitFor({ timeout: 5000 });
      const row = await cell.locator('xpath=..').innerText();
      notRunning = notRunning || row.includes('not running');
      await page.waitForTimeout(500);
    }
    assert.ok(notRunning, 'shown as not running at least once');
    await showPage(page, 'Overview');
    await page.getByText('crashing_sub').first().waitFor();
  });

  test('the Overview counts the troubled servers and can put them first', { timeout: 60000 }, async () => {
    await showPage(page, 'Overview');
    await page.getByText('2 down · 0 stale · 2 with problems').waitFor({ timeout: 10000 });
    await page.getByLabel('problems first').check();
    await waitFor(
      async () => {
        const names = await page.locator('td.server').allInnerTexts();
        return names.slice(0, 4).join(',') === 'norole,refused,publisher,subscriber';
      },
      { what: 'the troubled servers first' },
    );
    await page.reload();
    await heading(page, 'Overview').waitFor();
    assert.equal(await page.getByLabel('problems first').isChecked(), true, 'the order is remembered');
    await page.getByLabel('problems first').uncheck();
  });

  test('screenshots in both colour schemes', { timeout: 120000 }, async () => {
    await showPage(page, 'Health');
    for (const [w, h] of [
      [1280, 800],
      [1920, 1080],
      [390, 844],
    ]) {
      await page.setViewportSize({ width: w, height: h });
      // A phone shows the page without the sidebar over it.
      const sidebarButton = page.getByRole('button', { name: 'Toggle sidebar' });
      const sidebarShown = (await sidebarButton.getAttribute('aria-expanded')) === 'true';
      if (sidebarShown === (w < 768)) await sidebarButton.click();
      for (const scheme of ['dark', 'light']) {
        const toggle = page.locator('.scheme-toggle');
        const light = (await toggle.getAttribute('aria-pressed')) === 'true';
        if (light !== (scheme === 'light')) await toggle.click();
        await screenshot(page, `health-${w}x${h}-${scheme}`);
        const tiles = await readTiles();
        for (const t of tiles) assert.equal(t.cut, false, `${t.name} cut at ${w}x${h}`);
      }
    }
    await page.setViewportSize({ width: 1280, height: 800 });
    await setUiState(page, null);
  });

  test('the page made no errors', () => {
    assert.deepEqual(seen.errors, []);
  });
});
