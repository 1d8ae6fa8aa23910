// The history drawn: the server page opens with the history already in its charts, adds the
// next point when the next snapshot comes, and zooms by dragging; the trends page shows every
// server of a tag. Real clusters (a primary with traffic, its standby), the daemon, Chromium.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { screenshot, showPage, tagToggle } from './dashboard.mjs';
import { Cluster, Daemon, getJson, launchBrowser, sleep, waitFor, watchPage, Workspace } from './harness.mjs';

// What the first chart of a kind draws: uPlot's columns, and its time scale.
const chartState = (page, title) =>
  page.locator('.time-chart', { hasText: title }).first().locator('.plot').evaluate((el) => ({
    times: el.chart.data[0].length,
    last: el.chart.data[0].at(-1),
    values: el.chart.data.slice(1).map((col) => col.filter((v) => v != null).length),
    max: Math.max(0, ...el.chart.data.slice(1).flatMap((col) => col.filter((v) => v != null))),
    min: el.chart.scales.x.min,
    scaleMax: el.chart.scales.x.max,
  }));

describe('charts of the history', () => {
  let ws;
  let daemon;
  let context;
  let page;
  let seen;

  before(async () => {
    ws = Workspace.create('charts');
    const primary = await Cluster.start(ws, 'primary', 15);
    const standby = await primary.startStandby('standby');
    const server = (name, cluster) => ({ Name: name, ConnStr: cluster.connStr(), Tags: ['fleet'] });
    daemon = await Daemon.start(ws, 'daemon', {
      Refresh: '1s',
      Server: [server('primary', primary), server('standby', standby), { ...server('other', primary), Tags: [] }],
    });
    // A burst of transactions for the charts to show.
    await primary.query('CREATE TABLE burst (n int)');
    const session = await primary.session();
    for (let i = 0; i < 300; i++) await session.query('INSERT INTO burst VALUES (1);');
    await session.close();
    await waitFor(
      async () => {
        const h = await getJson(`${daemon.url}/api/v1/history/primary`);
        const tx = h.data[1 + h.series.findIndex((s) => s.name === 'transactions')];
        return h.data[0].length >= 4 && tx.some((v) => v > 5);
      },
      { timeout: 30000, what: 'the burst in the history' },
    );
    context = await launchBrowser(ws);
    page = await context.newPage();
    seen = watchPage(page);
  });

  after(async () => {
    await ws?.close();
  });

  test('a server page opens from its address with the history in its charts', async () => {
    const opened = Date.now();
    await page.goto(`${daemon.url}/#server/primary`);
    await page.getByRole('heading', { name: 'Server primary' }).waitFor();
    await waitFor(async () => (await chartState(page, 'Transactions per second')).times >= 4, {
      timeout: 10000,
      what: 'the history drawn',
    });
    const tx = await chartState(page, 'Transactions per second');
    assert.ok(tx.max > 5, `the burst shows: ${JSON.stringify(tx)}`);
    console.log(`history on screen ${Date.now() - opened} ms after navigation`);
    assert.ok((await page.locator('.time-chart').count()) >= 10);
    await screenshot(page, 'server-1280');
  });

  test('the next snapshot adds its point', async () => {
    const before = (await chartState(page, 'Sessions')).last;
    await waitFor(async () => (await chartState(page, 'Sessions')).last > before, {
      timeout: 10000,
      what: 'a new point',
    });
  });

  test('dragging across a chart zooms its time axis', async () => {
    await page.getByRole('button', { name: '5 min', exact: true }).click();
    const plot = page.locator('.time-chart', { hasText: 'Sessions' }).first().locator('.u-over');
    const box = await plot.boundingBox();
    const wide = await chartState(page, 'Sessions');
    await page.mouse.move(box.x + box.width * 0.5, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.95, box.y + box.height / 2, { steps: 5 });
    await page.mouse.up();
    const zoomed = await chartState(page, 'Sessions');
    assert.ok(zoomed.min > wide.min + 60, `zoomed in: ${JSON.stringify({ wide, zoomed })}`);
  });

  test('the trends page shows every server of the tag', async () => {
    await showPage(page, 'Trends');
    await tagToggle(page).click();
    await page.getByRole('button', { name: 'Tag: fleet', exact: true }).click();
    await waitFor(async () => (await page.locator('.trend-row').count()) === 2, { what: 'two rows' });
    const names = await page.locator('.trend-row .trend-name').allTextContents();
    assert.deepEqual(
      names.map((n) => n.trim()),
      ['primary', 'standby'],
    );
    await waitFor(async () => (await page.locator('.trend-row canvas').count()) >= 6, { what: 'their charts' });
    await screenshot(page, 'trends-1280');
    await page.locator('.trend-row a', { hasText: 'standby' }).click();
    await page.getByRole('heading', { name: 'Server standby' }).waitFor();
    assert.equal(new URL(page.url()).hash, '#server/standby');
    await page.setViewportSize({ width: 390, height: 844 });
    // At a phone's width the open sidebar lies over the page.
    await page.getByRole('button', { name: 'Toggle sidebar' }).click();
    await sleep(1500);
    await screenshot(page, 'server-390');
    await page.goBack();
    await page.getByRole('heading', { name: 'Trends', exact: true }).waitFor();
    await screenshot(page, 'trends-390');
    await page.getByRole('button', { name: 'Toggle sidebar' }).click();
    await page.setViewportSize({ width: 1280, height: 800 });
    assert.deepEqual(seen.errors, []);
  });
});
