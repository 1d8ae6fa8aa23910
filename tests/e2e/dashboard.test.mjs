// The dashboard in chromium against the daemon watching real clusters (scenario.mjs), page by
// page: what an operator sees, the tag filter and the stored UI state, the detail panels, the
// help panels, and updates that arrive through the event stream.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  assertMuted,
  DURATION,
  eventually,
  formatTime,
  heading,
  holdRequests,
  isRed,
  MUTED,
  NBSP,
  pages,
  readTable,
  RED,
  rowsByServer,
  screenshot,
  setUiState,
  showPage,
  sidebar,
  tableAfter,
  tagToggle,
  texts,
  TIME,
  uiState,
  valueOf,
  WARN,
} from './dashboard.mjs';
import { Daemon, launchBrowser, waitFor, watchPage, Workspace } from './harness.mjs';
import { holderQuery, idleQuery, startScenario, waitForSituation, waiter1Query, waiter2Query } from './scenario.mjs';

const allNames = ['down', 'primary', 'restricted', 'standby', 'subscriber'];
const validNames = ['primary', 'restricted', 'standby', 'subscriber'];

let ws;
let world;
let daemon;
let browser;
let page;
let seen;

before(
  async () => {
    ws = Workspace.create('e2e');
    try {
      world = await startScenario(ws);
      daemon = await Daemon.start(ws, 'daemon', world.config('1s'));
      await waitForSituation(daemon);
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

async function freshPage() {
  const p = await browser.newPage();
  await p.goto(`${daemon.url}/`);
  return p;
}

// Back to a known state: the Overview, all servers, the sidebar shown.
async function reset() {
  await setUiState(page, null);
  await page.reload();
  await heading(page, 'Overview').waitFor();
}

const overviewTable = () => tableAfter(page, 'Overview');

describe('page frame', () => {
  test('the page loads its files and names itself', { timeout: 60000 }, async () => {
    assert.equal(await page.title(), 'Sabrel SKERRY');
    const icon = await page.locator('link[rel~="icon"]').first().getAttribute('href');
    assert.equal(new URL(icon, page.url()).pathname, '/favicon.ico');
    assert.match(await page.locator('meta[name="viewport"]').getAttribute('content'), /width=device-width/);
    assert.equal(await page.locator('#app').count(), 1);
    assert.deepEqual(seen.failed, []);
    assert.deepEqual(seen.errors, []);
    // Both fonts are in use once the page has rendered its tables.
    await waitFor(() => page.evaluate(() => document.fonts.status === 'loaded'));
    const fonts = await page.evaluate(() =>
      [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family.replaceAll('"', '')),
    );
    assert.ok(
      fonts.some((f) => /inter/i.test(f)),
      `loaded fonts: ${fonts}`,
    );
    assert.ok(
      fonts.some((f) => /inconsolata/i.test(f)),
      `loaded fonts: ${fonts}`,
    );
  });

  test('the top bar shows the brand, the tag drop-down and the help icon', async () => {
    const brand = page.getByRole('link', { name: /Sabrel\s*SKERRY/ });
    assert.equal(await brand.getAttribute('href'), '#');
    assert.equal((await brand.textContent()).trim(), 'Sabrel SKERRY');
    assert.equal(await tagToggle(page).textContent(), 'Showing: All Servers');
    assert.equal(await page.getByRole('button', { name: 'Help', exact: true }).isVisible(), true);
  });

  test('the sidebar lists the pages in two groups, each entry with its tooltip', async () => {
    const bar = sidebar(page);
    const shown = (await bar.innerText())
      .split('\n')
      .map((l) => l.trim())
      .filter(Boolean);
    const dashboards = pages.filter((p) => p.page < 100).map((p) => p.entry);
    const settings = pages.filter((p) => p.page >= 100).map((p) => p.entry);
    assert.deepEqual(shown, ['DASHBOARDS', ...dashboards, 'SETTINGS', ...settings]);
    for (const p of pages) {
      const entry = bar.getByText(p.entry, { exact: true });
      assert.equal(await entry.getAttribute('title'), p.tooltip, p.entry);
    }
    const current = bar.getByText('Overview', { exact: true });
    const colours = await current.evaluate((e) => [getComputedStyle(e).backgroundColor, getComputedStyle(e).color]);
    assert.deepEqual(colours, ['rgb(176, 197, 194)', 'rgb(255, 255, 255)']);
    const box = await bar.boundingBox();
    assert.equal(box.width, 220);
    assert.equal(box.y, 56);
  });

  test('the sidebar toggle hides and shows the sidebar and the choice survives a reload', async () => {
    const toggle = page.getByRole('button', { name: /sidebar/i });
    await toggle.click();
    await waitFor(async () => !(await sidebar(page).isVisible()), { what: 'the sidebar to hide' });
    assert.equal((await uiState(page)).sidebar_open, false);
    const mainLeft = await page.locator('main').evaluate((m) => m.getBoundingClientRect().left);
    await waitFor(async () => (await page.locator('main').evaluate((m) => m.getBoundingClientRect().left)) === 0, {
      what: `the main area to move left (was ${mainLeft})`,
    });
    await page.reload();
    await heading(page, 'Overview').waitFor();
    assert.equal(await sidebar(page).isVisible(), false);
    await page.getByRole('button', { name: /sidebar/i }).click();
    await sidebar(page).waitFor();
    assert.equal((await uiState(page)).sidebar_open, true);
  });

  test('a stored state that is missing, broken or names an unknown page opens the Overview', async () => {
    for (const state of [null, '{', { page: 7 }, { page: 99, sidebar_open: 1 }, { page: '3' }]) {
      await setUiState(page, state);
      await page.reload();
      await heading(page, 'Overview').waitFor();
      assert.equal(await tagToggle(page).textContent(), 'Showing: All Servers', JSON.stringify(state));
      assert.equal(await sidebar(page).isVisible(), true, JSON.stringify(state));
    }
    await setUiState(page, { page: 6, sidebar_open: true, tag: '' });
    await page.reload();
    await heading(page, 'PostgreSQL Server').waitFor();
    await reset();
  });

  test('each dashboard page has its help panel, which opens and closes', { timeout: 120000 }, async () => {
    for (const p of pages.filter((x) => x.page < 100)) {
      await showPage(page, p.entry);
      await page.getByRole('button', { name: 'Help', exact: true }).click();
      const panel = page.getByRole('dialog', { name: `Help: ${p.help}` });
      await panel.waitFor();
      assert.equal(await panel.getByText(`Help: ${p.help}`, { exact: true }).isVisible(), true);
      const body = (await panel.textContent()).replace(`Help: ${p.help}`, '').trim();
      assert.ok(body.length > 100, `help of ${p.entry} is only: ${body}`);
      const box = await panel.boundingBox();
      const width = page.viewportSize().width;
      await waitFor(
        async () => {
          const b = await panel.boundingBox();
          return b && Math.round(b.x + b.width) === width;
        },
        { what: `the help panel of ${p.entry} at the right edge (${JSON.stringify(box)})` },
      );
      await panel.getByRole('button', { name: /close/i }).click();
      await waitFor(async () => !(await panel.isVisible()), { what: `the help panel of ${p.entry} to close` });
    }
    await showPage(page, 'Overview');
  });

  test('the settings pages have no drop-down, countdown or help icon', async () => {
    for (const entry of ['Configuration', 'About']) {
      await showPage(page, entry);
      assert.equal(await tagToggle(page).count(), 0, entry);
      assert.equal(await page.getByRole('button', { name: 'Help', exact: true }).count(), 0, entry);
      assert.equal(await page.getByText(/refreshes in/).count(), 0, entry);
    }
    await showPage(page, 'Overview');
  });

  test('the help texts of the replication-related pages name their special cells', async () => {
    const helpOf = async (entry) => {
      await showPage(page, entry);
      await page.getByRole('button', { name: 'Help', exact: true }).click();
      const panel = page.getByRole('dialog', { name: /^Help: / });
      await panel.waitFor();
      const text = await panel.textContent();
      await panel.getByRole('button', { name: /close/i }).click();
      await waitFor(async () => !(await panel.isVisible()));
      return text;
    };
    const replication = await helpOf('Replication');
    for (const s of ['( no walsender process )', '( no replication slot )', '( no walreceiver process )']) {
      assert.ok(replication.includes(s), `Replication help lacks ${s}`);
    }
    assert.ok((await helpOf('WAL Activity')).includes(' ( wal archiving disabled ) '.trim()));
    await showPage(page, 'Overview');
  });
});

describe('Overview page', () => {
  test('header rows', async () => {
    const { head } = await readTable(overviewTable());
    assert.deepEqual(texts(head[0]), [
      'Server',
      'Queries',
      'TPS',
      'Vacuums',
      'WAL Files',
      'Replication',
      `Last${NBSP}Updated`,
    ]);
    assert.deepEqual(
      head[0].map((c) => c.span),
      [1, 2, 1, 1, 2, 1, 1],
    );
    assert.deepEqual(texts(head[1]), ['', 'Running', 'Blocked', '', '', 'Total', 'Ready', '', '']);
  });

  test('a long table reads as one: its blocks of rows line up under the head and stripe on', { timeout: 120000 }, async () => {
    // 25 servers, more than one block of rows, all watching the primary.
    const names = Array.from({ length: 25 }, (_, i) => `p${String(i + 1).padStart(2, '0')}`);
    const connStr = world.config('1s').Server.find((s) => s.Name === 'primary').ConnStr;
    const many = await Daemon.start(ws, 'many', {
      Refresh: '10s',
      Server: names.map((Name) => ({ Name, ConnStr: connStr })),
    });
    const p = await browser.newPage();
    try {
      await p.goto(`${many.url}/`);
      const table = tableAfter(p, 'Overview');
      await eventually(table, ({ body }) => {
        assert.deepEqual(
          body.map((r) => r[0].text),
          names,
        );
        for (const row of body) assert.equal(row.length, 9, JSON.stringify(row));
      });
      const layout = await table.evaluate((box) => {
        const edges = (row) =>
          [...row.cells].map((c) => {
            const r = c.getBoundingClientRect();
            return [Math.round(r.left), Math.round(r.right)];
          });
        const rows = [...box.querySelectorAll('tbody > tr')];
        return {
          tables: box.querySelectorAll('table').length,
          head: edges(box.querySelector('thead > tr.sub')),
          rows: rows.map(edges),
          stripes: rows.map((r) => getComputedStyle(r.cells[0]).boxShadow),
        };
      });
      assert.ok(layout.tables > 2, `${layout.tables} tables`);
      layout.rows.forEach((edges, i) => assert.deepEqual(edges, layout.head, `row ${i + 1}`));
      layout.stripes.slice(1).forEach((s, i) => assert.notEqual(s, layout.stripes[i], `rows ${i + 1} and ${i + 2}`));
      await screenshot(p, 'overview-25-servers-1280x800');
    } finally {
      await p.close();
      await many.stop();
    }
  });

  test('one row per server in name order, the server that is down with its error', async () => {
    const snap = await daemon.snapshot('down');
    await eventually(overviewTable(), ({ body }) => {
      assert.deepEqual(
        body.map((r) => r[0].text),
        allNames,
      );
      const down = body[0];
      assert.equal(down.length, 3);
      assert.equal(down[1].span, 7);
      assert.equal(down[1].text.trim(), snap.error);
      assert.equal(down[1].title, snap.error);
      assert.ok(isRed(down[1]), JSON.stringify(down[1]));
      assert.match(down[2].text.trim(), TIME);
    });
    const cell = overviewTable().locator('tbody tr').first().locator('td').nth(1);
    const style = await cell.evaluate((td) => {
      const inner = td.firstElementChild ?? td;
      const s = getComputedStyle(inner);
      return {
        whiteSpace: s.whiteSpace,
        overflow: s.overflow,
        textOverflow: s.textOverflow,
        maxWidth: inner.getBoundingClientRect().width,
      };
    });
    assert.equal(style.whiteSpace, 'nowrap');
    assert.equal(style.textOverflow, 'ellipsis');
    assert.ok(style.maxWidth <= 20 * 16 + 1, JSON.stringify(style));
  });

  test('the primary: blocked queries, muted zero vacuums, archiving and its replication lines', async () => {
    await eventually(overviewTable(), ({ body }) => {
      const row = body.find((r) => r[0].text === 'primary');
      assert.equal(row.length, 9);
      assert.equal(valueOf(row[2]), '2');
      assertMuted(row[2], false, 'Blocked 2');
      assert.match(row[3].text.trim(), /^\d+$/);
      assert.equal(valueOf(row[4]), '0');
      assertMuted(row[4], true, 'Vacuums 0');
      assert.match(valueOf(row[5]), /^[1-9]\d*$/);
      assert.match(valueOf(row[6]), /^\d+$/);
      assertMuted(row[6], valueOf(row[6]) === '0', 'Ready');
      assert.match(row[8].text.trim(), TIME);

      const lines = row[7].lines;
      const physical = lines.findIndex((l) => l.startsWith(' P➚ dest='));
      const logical = lines.findIndex((l) => l.startsWith(' L➚ dest='));
      const slot = lines.findIndex((l) => l.startsWith(`P${WARN} slot=`));
      assert.match(lines[physical], new RegExp(`^ P➚ dest=\\(unix\\)  writelag=\\S+$`), lines.join('|'));
      assert.equal(lines[logical], ' L➚ dest=127.0.0.1  sub=e2e_sub');
      assert.match(lines[slot], new RegExp(`^P${WARN} slot=e2e_spare reserved ( since=\\S.*)?$`), lines.join('|'));
      assert.equal(lines.length, 3, lines.join('|'));
      assert.deepEqual(row[7].lineColours[slot], [RED]);
      assert.ok(!row[7].lineColours[physical].includes(RED) && !row[7].lineColours[logical].includes(RED));
      // Sender lines come before slot warnings.
      assert.ok(physical < slot && logical < slot);
    });
  });

  test('the standby streams from the primary, the subscriber runs a vacuum, a role without pg_monitor sees "?"', async () => {
    const standby = await daemon.snapshot('standby');
    await eventually(overviewTable(), ({ body }) => {
      const row = (n) => body.find((r) => r[0].text === n);
      const s = row('standby');
      assert.deepEqual(s[7].lines, [
        ` P➘ src=(unix):${world.primary.port} until=${formatTime(standby.standby.last_txn_time)}`,
      ]);
      assert.equal(s[6].text, '', 'no archiving on the standby: empty Ready');
      assertMuted(s[4], true, 'standby vacuums');

      const sub = row('subscriber');
      assert.equal(valueOf(sub[4]), '1');
      assertMuted(sub[4], false, 'one vacuum');
      assert.deepEqual(sub[7].lines, [' L➘ sub=e2e_sub syncerrs=0 applyerrs=0']);
      assert.equal(sub[6].text, '');

      // The role may neither classify other users' backends nor list WAL files: -1 counts.
      const r = row('restricted');
      for (const i of [1, 2, 5]) assert.equal(r[i].text.trim(), '?', `column ${i} of -1 shows "?"`);
      assert.equal(r[6].text, '');
    });
    // The error counts of 0 are muted, the rest of the line is not.
    const colours = await overviewTable()
      .locator('tbody tr', { hasText: 'subscriber' })
      .locator('td')
      .nth(7)
      .evaluate((td) => {
        const out = [];
        const walk = (n) => {
          if (n.nodeType === Node.TEXT_NODE && n.textContent.trim())
            out.push([n.textContent, getComputedStyle(n.parentElement).color]);
          else n.childNodes?.forEach(walk);
        };
        walk(td);
        return out;
      });
    const zeroColours = colours.filter(([t]) => t.trim() === '0').map(([, c]) => c);
    assert.deepEqual(zeroColours, [MUTED, MUTED], JSON.stringify(colours));
    assert.ok(
      colours.some(([t, c]) => t.includes('sub=') && c !== MUTED),
      JSON.stringify(colours),
    );
  });

  test('a snapshot reply that arrives after a newer one does not replace it', { timeout: 60000 }, async () => {
    // A shown time as milliseconds, to compare two of them.
    const shownTime = (text) => {
      const [, date, h, rest, ampm] = /^(\S+) (\d+):(\S+) ([AP]M)$/.exec(text);
      return Date.parse(`${date}T${String((Number(h) % 12) + (ampm === 'PM' ? 12 : 0)).padStart(2, '0')}:${rest}Z`);
    };
    const lastUpdated = async () => {
      const { body } = await readTable(overviewTable());
      return body.find((r) => r[0].text === 'primary')?.[8]?.text.trim();
    };
    // The first request after this point gets its reply from the daemon at once, but the
    // page sees it only after newer ones; afterwards no reply comes at all, so nothing
    // newer can hide an old one shown by mistake.
    let oldBody = null;
    let release;
    const gate = new Promise((r) => (release = r));
    let stopped = false;
    const handler = async (route) => {
      if (stopped) return gate.then(() => route.abort('aborted')).catch(() => {});
      if (oldBody !== null) return route.continue().catch(() => {});
      const response = await route.fetch();
      oldBody = await response.json();
      await gate;
      await route.fulfill({ response, json: oldBody }).catch(() => {});
    };
    await page.route('**/api/v1/server/primary', handler);
    try {
      await waitFor(() => oldBody !== null, { what: 'a held reply' });
      const old = formatTime(oldBody.fetched_at);
      await waitFor(async () => TIME.test((await lastUpdated()) ?? '') && (await lastUpdated()) !== old, {
        what: `a snapshot newer than ${old}`,
      });
      stopped = true;
      // Replies already on their way come in, and the rollover settles.
      await page.waitForTimeout(3000);
      const newer = await lastUpdated();
      release();
      await page.waitForTimeout(3000);
      // The old reply is in the page now: the row still shows data at least as new.
      const shown = await lastUpdated();
      assert.ok(shownTime(shown) >= shownTime(newer), `${shown} is older than ${newer} (the held reply: ${old})`);
    } finally {
      release();
      await page.unroute('**/api/v1/server/primary', handler);
    }
  });

  test('a new value moves into a row on screen and changes in place in a row far off it', { timeout: 60000 }, async () => {
    await reset();
    // The rows whose values moved in `ms` (every server refreshes each second, the one that is
    // down with its error and its time), and how many rows' times changed meanwhile.
    const watch = (ms) =>
      page.evaluate(async (ms) => {
        const rows = () => [...document.querySelectorAll('table.overview > tbody > tr')];
        const times = () => rows().map((r) => r.cells[r.cells.length - 1]?.textContent);
        const before = times();
        const moved = new Set();
        for (const end = performance.now() + ms; performance.now() < end; ) {
          for (const a of document.getAnimations()) {
            const row = a.effect?.target?.closest?.('table.overview > tbody > tr');
            if (row) moved.add(row.cells[0].textContent.trim());
          }
          await new Promise((resolve) => setTimeout(resolve, 50));
        }
        const after = times();
        return { moved: [...moved].sort(), changed: after.filter((t, i) => t !== before[i]).length };
      }, ms);
    const near = await watch(3000);
    assert.deepEqual(near.moved, allNames);
    // The table far below the screen: its values still change, without moving.
    await overviewTable().evaluate((t) => (t.style.marginTop = '5000px'));
    await page.waitForTimeout(2500);
    const far = await watch(3000);
    assert.deepEqual(far.moved, []);
    assert.ok(far.changed >= validNames.length, JSON.stringify(far));
    await reset();
  });

  test('a server row shows a spinner until its snapshot arrives', async () => {
    const p = await freshPage();
    try {
      await heading(p, 'Overview').waitFor();
      // Its snapshot comes with all the others at first, then on its own after each event.
      const heldAll = await holdRequests(p, '**/api/v1/servers');
      const held = await holdRequests(p, '**/api/v1/server/standby');
      await p.reload();
      await eventually(tableAfter(p, 'Overview'), ({ body }) => {
        const s = body.find((r) => r[0].text === 'standby');
        assert.equal(s.length, 2);
        assert.equal(s[1].span, 8);
        assert.equal(s[1].text.trim(), 'Fetching...');
      });
      // The text is for screen readers only; what shows is a moving spinner.
      const row = tableAfter(p, 'Overview').locator('tbody tr', { hasText: /^\s*standby/ });
      const shown = await row
        .locator('td')
        .nth(1)
        .evaluate((td) => {
          const label = [...td.querySelectorAll('*')].find(
            (e) => e.textContent.trim() === 'Fetching...' && e.children.length === 0,
          );
          const moving = [...td.querySelectorAll('*')].some((e) => getComputedStyle(e).animationName !== 'none');
          const r = label.getBoundingClientRect();
          return { labelArea: r.width * r.height, moving };
        });
      assert.ok(shown.labelArea <= 1, JSON.stringify(shown));
      assert.ok(shown.moving, JSON.stringify(shown));
      await heldAll.done();
      await held.done();
      await eventually(tableAfter(p, 'Overview'), ({ body }) => {
        assert.equal(body.find((r) => r[0].text === 'standby').length, 9);
      });
    } finally {
      await p.close();
    }
  });
});

describe('tag filter', () => {
  test('the menu lists every tag of a server with data, in order', async () => {
    await tagToggle(page).click();
    const items = page.locator('.dropdown-menu.show').getByRole('button');
    await items.first().waitFor();
    assert.deepEqual(await items.allTextContents(), [
      'All Servers',
      'Tag: analytics',
      'Tag: eu',
      'Tag: lab',
      'Tag: prod',
    ]);
    await tagToggle(page).click();
  });

  test('a tag filters every dashboard page, is stored, and survives a reload', { timeout: 60000 }, async () => {
    await tagToggle(page).click();
    await page.getByRole('button', { name: 'Tag: prod', exact: true }).click();
    assert.equal(await tagToggle(page).textContent(), 'Showing: Tag: prod');
    await eventually(overviewTable(), ({ body }) =>
      assert.deepEqual(
        body.map((r) => r[0].text),
        ['primary', 'standby'],
      ),
    );
    assert.deepEqual(await uiState(page), { sidebar_open: true, tag: 'prod', page: 0 });

    await page.reload();
    await heading(page, 'Overview').waitFor();
    assert.equal(await tagToggle(page).textContent(), 'Showing: Tag: prod');
    await eventually(overviewTable(), ({ body }) =>
      assert.deepEqual(
        body.map((r) => r[0].text),
        ['primary', 'standby'],
      ),
    );

    await showPage(page, 'Backends');
    await eventually(tableAfter(page, 'Backends'), ({ body }) =>
      assert.deepEqual(
        body.map((r) => r[0].text),
        ['primary', 'standby'],
      ),
    );
    // The server that is down carries the tag lab: the Overview shows its error, the other
    // pages leave it out.
    await tagToggle(page).click();
    await page.getByRole('button', { name: 'Tag: lab', exact: true }).click();
    await eventually(tableAfter(page, 'Backends'), ({ body }) => assert.deepEqual(body, []));
    await showPage(page, 'Overview');
    await eventually(overviewTable(), ({ body }) =>
      assert.deepEqual(
        body.map((r) => r[0].text),
        ['down'],
      ),
    );

    // The settings pages ignore the filter.
    await showPage(page, 'Configuration');
    await eventually(tableAfter(page, 'Sabrel SKERRY Configuration'), ({ body }) => assert.equal(body.length, 5));
    assert.deepEqual(await uiState(page), { sidebar_open: true, tag: 'lab', page: 100 });
    await reset();
  });

  test('a stored tag that no server has shows empty tables until another is chosen', async () => {
    await setUiState(page, { sidebar_open: true, tag: 'gone', page: 0 });
    await page.reload();
    await heading(page, 'Overview').waitFor();
    assert.equal(await tagToggle(page).textContent(), 'Showing: Tag: gone');
    await eventually(overviewTable(), ({ body }) => assert.deepEqual(body, []));
    await tagToggle(page).click();
    await page.getByRole('button', { name: 'All Servers', exact: true }).click();
    await eventually(overviewTable(), ({ body }) => assert.equal(body.length, 5));
    assert.equal((await uiState(page)).tag, '');
  });
});

describe('Backends page', () => {
  const table = () => tableAfter(page, 'Backends');
  const primaryRow = () => table().locator('tbody > tr', { has: page.locator('td', { hasText: /^primary$/ }) });
  const buttonIn = (column) => primaryRow().locator('td').nth(column).getByRole('button');
  const panelCell = () => primaryRow().locator('xpath=following-sibling::tr[1]/td');

  before(() => showPage(page, 'Backends'));
  after(() => showPage(page, 'Overview'));

  test('header rows and one row per server with data', async () => {
    const { head } = await readTable(table());
    assert.deepEqual(texts(head[0]), ['Server', 'Client BEs', 'System BEs', 'Txns Open', `Last${NBSP}Updated`]);
    assert.deepEqual(
      head[0].map((c) => c.span),
      [1, 5, 1, 1, 1],
    );
    assert.deepEqual(
      texts(head[1]).map((t) => t.replaceAll(NBSP, ' ')),
      ['', 'Idling', 'Idling in Txn', 'Running', 'Blocked', 'Other', '', '', ''],
    );
    await eventually(table(), ({ body }) =>
      assert.deepEqual(
        body.map((r) => r[0].text),
        validNames,
      ),
    );
  });

  test('blocked and idle-in-transaction counts are red with a button; zero is muted without one', async () => {
    await eventually(table(), ({ body }) => {
      const primary = body.find((r) => r[0].text === 'primary');
      for (const col of [2, 4]) {
        assert.equal(valueOf(primary[col]), '2');
        assert.ok(isRed(primary[col]), JSON.stringify(primary[col]));
        assert.ok(primary[col].button, `button in column ${col}`);
        assert.equal(primary[col].button.pressed, false);
      }
      assert.ok(isRed(primary[7]), 'Txns Open is red');
      assert.match(primary[7].text.trim(), DURATION);
      assert.match(primary[8].text.trim(), TIME);

      const standby = body.find((r) => r[0].text === 'standby');
      for (const col of [2, 4]) {
        assert.equal(valueOf(standby[col]), '0');
        assertMuted(standby[col], true, `standby column ${col}`);
        assert.equal(standby[col].button, null);
      }

      // Counts the role cannot determine: "?" everywhere, and no button.
      const restricted = body.find((r) => r[0].text === 'restricted');
      assert.deepEqual(
        restricted.slice(1, 7).map((c) => c.text.trim()),
        ['?', '?', '?', '?', '?', '?'],
      );
      assert.ok(restricted.every((c) => c.button === null));
      assert.ok(!isRed(restricted[2]) && !isRed(restricted[4]));
    });
  });

  test('the blocked panel lists each waiter once per backend it waits for', { timeout: 60000 }, async () => {
    const { holder, waiter1, waiter2 } = world.sessions;
    await buttonIn(4).click();
    const cell = panelCell();
    assert.equal(await cell.evaluate((td) => td.colSpan), 9);
    const text = await waitFor(async () => {
      const t = await cell.textContent();
      return t.startsWith('Queries Blocked Waiting for Locks on primary at ') && t;
    });
    assert.match(
      text
        .slice('Queries Blocked Waiting for Locks on primary at '.length)
        .split(/PID|Loading/)[0]
        .trim(),
      TIME,
    );
    const blocked = await daemon.detail('primary', 'client_bes_blocked');
    const detail = await eventually(cell.locator('table'), ({ head, body }) => {
      assert.deepEqual(
        texts(head[0]).map((t) => t.replaceAll(NBSP, ' ')),
        ['PID', 'User', 'DB', 'App', 'Query', 'Lock Requested', 'Waiting Since', 'Waiting For'],
      );
      assert.equal(head[0][7].span, 6);
      assert.equal(head[1][0].span, 7);
      assert.deepEqual(
        texts(head[1])
          .slice(1)
          .map((t) => t.replaceAll(NBSP, ' ')),
        ['PID', 'User', 'DB', 'App', 'Query', 'Lock Held'],
      );
      assert.equal(body.length, 4);
    });
    const rows = detail.body.map((r) => r.map((c) => c.text.trim()));
    const lockText = (b) =>
      `${b.lock_mode}${b.lock_type ? ` on ${b.lock_type}` : ''}${b.relation ? ` (${b.relation})` : ''}`;
    const expected = [];
    for (const b of blocked) {
      b.waiting_for.forEach((w, i) => {
        const first =
          i === 0 ? [String(b.pid), b.usename, b.datname, b.appname, b.query, lockText(b)] : ['', '', '', '', '', ''];
        expected.push([...first, String(w.pid), w.usename, w.datname, w.appname, w.query, w.lock_mode]);
      });
    }
    assert.deepEqual(
      rows.map((r) => [...r.slice(0, 6), ...r.slice(7)]),
      expected,
    );
    // The lock query pairs every other backend with a lock on the same table, so each
    // waiter is listed with the holder and the other waiter.
    const waitsFor = new Map();
    let current = null;
    for (const r of rows) {
      if (r[0]) current = r[0];
      waitsFor.set(current, [...(waitsFor.get(current) ?? []), r[7]].sort());
    }
    assert.deepEqual(waitsFor.get(String(waiter1.pid)), [String(holder.pid), String(waiter2.pid)].sort());
    assert.deepEqual(waitsFor.get(String(waiter2.pid)), [String(holder.pid), String(waiter1.pid)].sort());
    const queryOf = new Map(rows.filter((r) => r[0]).map((r) => [r[0], r[4]]));
    assert.equal(queryOf.get(String(waiter1.pid)), waiter1Query);
    assert.equal(queryOf.get(String(waiter2.pid)), waiter2Query);
    assert.deepEqual(
      rows
        .filter((r) => r[0])
        .map((r) => [r[0], r[5]])
        .sort(),
      [
        [String(waiter1.pid), 'AccessExclusiveLock on relation (public.chain_t)'],
        [String(waiter2.pid), 'AccessShareLock on relation (public.chain_t)'],
      ].sort(),
    );
    for (const r of rows) {
      if (r[0]) assert.match(r[6], DURATION);
      else assert.deepEqual(r.slice(0, 7), ['', '', '', '', '', '', '']);
    }
    assert.equal((await readTable(table())).body.find((r) => r[0].text === 'primary')[4].button.pressed, true);
  });

  test('opening the idle panel closes the blocked one; its button closes it again', { timeout: 60000 }, async () => {
    const { holder, idler } = world.sessions;
    await buttonIn(2).click();
    const cell = panelCell();
    await waitFor(async () => (await cell.textContent()).startsWith('Backends Idling in Transactions on primary at '));
    const detail = await eventually(cell.locator('table'), ({ head, body }) => {
      assert.deepEqual(
        texts(head[0]).map((t) => t.replaceAll(NBSP, ' ')),
        ['PID', 'User', 'DB', 'App', 'Client', 'Idling Since', 'Query'],
      );
      assert.equal(body.length, 2);
    });
    const rows = new Map(detail.body.map((r) => [r[0].text.trim(), r.map((c) => c.text.trim())]));
    for (const [s, query] of [
      [holder, holderQuery],
      [idler, idleQuery],
    ]) {
      const r = rows.get(String(s.pid));
      assert.ok(r, `row of ${s.pid}`);
      assert.deepEqual([r[1], r[2], r[3], r[4], r[6]], ['postgres', 'postgres', 'psql', '(unix)', query]);
      assert.match(r[5], DURATION);
    }
    // Only one panel row, the idle one; its button is pressed, the blocked one's is not.
    const model = await readTable(table());
    const primaryAt = model.body.findIndex((r) => r[0].text === 'primary');
    assert.equal(model.body[primaryAt][2].button.pressed, true);
    assert.equal(model.body[primaryAt][4].button.pressed, false);
    assert.equal(model.body.filter((r) => r.length === 1).length, 1);

    await buttonIn(2).click();
    await eventually(table(), ({ body }) => {
      assert.deepEqual(
        body.map((r) => r[0].text),
        validNames,
      );
      assert.equal(body.find((r) => r[0].text === 'primary')[2].button.pressed, false);
    });
  });

  test('a panel shows "Loading..." until its list arrives and is closed after leaving the page', async () => {
    const held = await holdRequests(page, '**/api/v1/server/primary/client_bes_blocked');
    try {
      await buttonIn(4).click();
      const cell = panelCell();
      await waitFor(async () => (await cell.textContent()).includes('Loading...'));
      assert.equal(await cell.locator('table').count(), 0);
      const style = await cell.evaluate((td) => {
        const s = getComputedStyle(td);
        return [s.backgroundColor, s.paddingTop, s.paddingRight, s.paddingBottom, s.paddingLeft];
      });
      assert.deepEqual(style, ['rgb(243, 243, 243)', '16px', '16px', '16px', '32px']);
    } finally {
      await held.done();
    }
    await panelCell().locator('table').waitFor();
    await showPage(page, 'Overview');
    await showPage(page, 'Backends');
    await eventually(table(), ({ body }) => {
      assert.deepEqual(
        body.map((r) => r[0].text),
        validNames,
      );
      assert.equal(body.find((r) => r[0].text === 'primary')[4].button.pressed, false);
    });
  });

  test('an open panel keeps its list through a refresh while the new list is on its way', { timeout: 60000 }, async () => {
    await buttonIn(4).click();
    const cell = panelCell();
    await cell.locator('table tbody tr').first().waitFor();
    const rows = await cell.locator('table tbody tr').count();
    const lastUpdated = async () => (await primaryRow().locator('td').nth(8).textContent()).trim();
    const shownAt = await lastUpdated();
    const held = await holdRequests(page, '**/api/v1/server/primary/client_bes_blocked');
    try {
      // Every new snapshot asks for the list again; the page keeps the old one meanwhile.
      await waitFor(async () => (await lastUpdated()) !== shownAt, { what: `a snapshot newer than ${shownAt}` });
      for (let i = 0; i < 5; i++) {
        assert.equal((await cell.textContent()).includes('Loading...'), false);
        assert.equal(await cell.locator('table tbody tr').count(), rows);
        await page.waitForTimeout(200);
      }
    } finally {
      await held.done();
    }
    await buttonIn(4).click();
    await waitFor(async () => (await panelCell().locator('table').count()) === 0, { what: 'the panel to close' });
  });

  test('a new idle transaction arrives through the event stream without a reload', { timeout: 60000 }, async () => {
    await page.evaluate(() => (window.__e2eMark = 'same page'));
    const before = seen.requests.filter((u) => u.endsWith('/api/v1/info')).length;
    const extra = await world.primary.session();
    try {
      await extra.query('BEGIN; SELECT 1;');
      await eventually(
        table(),
        ({ body }) => assert.equal(valueOf(body.find((r) => r[0].text === 'primary')[2]), '3'),
        {
          timeout: 20000,
        },
      );
    } finally {
      await extra.close();
    }
    await eventually(table(), ({ body }) => assert.equal(valueOf(body.find((r) => r[0].text === 'primary')[2]), '2'), {
      timeout: 20000,
    });
    assert.equal(await page.evaluate(() => window.__e2eMark), 'same page');
    assert.equal(seen.requests.filter((u) => u.endsWith('/api/v1/info')).length, before);
    assert.ok(seen.requests.some((u) => u.endsWith('/api/v1/events')));
  });
});

describe('Replication page', () => {
  before(() => showPage(page, 'Replication'));
  after(() => showPage(page, 'Overview'));

  test('four sections with their sub-headings', async () => {
    for (const [h, sub] of [
      ['Primaries', 'Servers with outgoing physical replication'],
      ['Standbys', 'Servers in recovery mode'],
      ['Publishers', 'Servers with outgoing logical replication'],
      ['Subscribers', 'Servers with incoming logical replication'],
    ]) {
      assert.equal(await heading(page, h).isVisible(), true, h);
      assert.equal(await page.getByText(sub, { exact: true }).isVisible(), true, sub);
    }
  });

  test('primaries: the streaming standby without a slot and the slot without a sender', async () => {
    const { head } = await readTable(tableAfter(page, 'Primaries'));
    assert.deepEqual(texts(head[0]), ['Server', 'LSN', 'WAL Sender', 'Replication Slot', `Last${NBSP}Updated`]);
    assert.deepEqual(
      head[0].map((c) => c.span),
      [1, 1, 5, 3, 1],
    );
    assert.deepEqual(texts(head[1]), [
      '',
      '',
      'State',
      'Dest.',
      `Write${NBSP}Lag`,
      `Flush${NBSP}Lag`,
      `Replay${NBSP}Lag`,
      'Name',
      'Active?',
      `WAL${NBSP}Status`,
      '',
    ]);
    const snap = await daemon.snapshot('primary');
    await eventually(tableAfter(page, 'Primaries'), ({ body }) => {
      const groups = rowsByServer(body);
      assert.deepEqual([...groups.keys()], ['primary']);
      const rows = groups.get('primary');
      assert.equal(rows.length, 2);
      assert.match(rows[0][1].text, /^[0-9A-F]+\/[0-9A-F]+$/);
      assert.match(rows[0].at(-1).text.trim(), TIME);
      const sender = rows.find((r) => r.some((c) => c.text === 'streaming'));
      const slot = rows.find((r) => r.some((c) => c.text === 'e2e_spare'));
      const s = 2;
      assert.equal(sender[s + 1].text, '(unix)');
      for (const lag of sender.slice(s + 2, s + 5)) assertMuted(lag, lag.text === '0', `lag ${lag.text}`);
      assert.equal(sender[s + 5].text, '( no replication slot )');
      assert.equal(sender[s + 5].span, 3);
      assertMuted(sender[s + 5], true, 'no slot');

      const o = 2;
      assert.equal(slot[o].text, '( no walsender process )');
      assert.equal(slot[o].span, 5);
      assertMuted(slot[o], true, 'no sender');
      assert.equal(slot[o + 1].text, 'e2e_spare');
      const since = snap.wsrs.find((e) => e.rs?.name === 'e2e_spare').rs.inactive_since;
      assert.match(slot[o + 2].text, since === '' || since === '0' ? /^no$/ : /^no since \S+/);
      assert.equal(slot[o + 3].text, 'reserved');
      for (const c of slot.slice(o + 1, o + 4)) assert.ok(isRed(c), `inactive slot cell ${c.text} is red`);
      // Name, LSN and time on the first row only.
      assert.equal(rows[1][0].text, '');
      assert.equal(rows[1][1].text, '');
      assert.equal(rows[1].at(-1).text.trim(), '');
    });
  });

  test('standbys: received and replayed positions, replay time and the receiver', async () => {
    const { head } = await readTable(tableAfter(page, 'Standbys'));
    assert.deepEqual(texts(head[0]), [
      'Server',
      'LSN',
      'Paused?',
      'Replayed Until',
      'Conflicts',
      'WAL Receiver',
      `Last${NBSP}Updated`,
    ]);
    assert.deepEqual(texts(head[1]), ['', 'Received', 'Replayed', '', '', '', 'Status', 'Source', 'Slot', '']);
    const snap = await daemon.snapshot('standby');
    await eventually(tableAfter(page, 'Standbys'), ({ body }) => {
      assert.deepEqual(
        body.map((r) => r[0].text),
        ['standby'],
      );
      const r = body[0].map((c) => c.text);
      assert.match(r[1], /^[0-9A-F]+\/[0-9A-F]+$/);
      assert.match(r[2], /^[0-9A-F]+\/[0-9A-F]+$/);
      assert.deepEqual(r.slice(3, 9), [
        'no',
        formatTime(snap.standby.last_txn_time),
        '0',
        'streaming',
        `(unix):${world.primary.port}`,
        '',
      ]);
      assertMuted(body[0][3], false, 'paused no');
      assert.ok(!isRed(body[0][3]));
      assert.match(r[9].trim(), TIME);
    });
  });

  test('publishers: the logical sender with its active slot', async () => {
    const { head } = await readTable(tableAfter(page, 'Publishers'));
    assert.deepEqual(texts(head[0]), ['Server', 'LSN', 'WAL Sender', 'Replication Slot', `Last${NBSP}Updated`]);
    assert.deepEqual(texts(head[1]), [
      '',
      '',
      'State',
      'Dest.',
      `Sent${NBSP}LSN`,
      'Name',
      'Active?',
      `WAL${NBSP}Status`,
      '',
    ]);
    await eventually(tableAfter(page, 'Publishers'), ({ body }) => {
      assert.deepEqual(
        body.map((r) => r[0].text),
        ['primary'],
      );
      const r = body[0];
      assert.deepEqual([r[2].text, r[3].text], ['streaming', '127.0.0.1']);
      assert.match(r[4].text, /^[0-9A-F]+\/[0-9A-F]+$/);
      assert.deepEqual([r[5].text, r[6].text, r[7].text], ['e2e_sub', 'yes', 'reserved']);
      for (const c of r.slice(5, 8)) assert.ok(!isRed(c), `active slot cell ${c.text}`);
    });
  });

  test('subscribers: error counts shown, conflicts empty before PostgreSQL 18', async () => {
    const { head } = await readTable(tableAfter(page, 'Subscribers'));
    assert.deepEqual(texts(head[0]), [
      'Server',
      'Subscription',
      'Received LSN',
      'Errors',
      'Conflicts',
      `Last${NBSP}Updated`,
    ]);
    assert.deepEqual(texts(head[1]), ['', '', '', 'Sync', 'Apply', '', '']);
    const snap = await daemon.snapshot('subscriber');
    await eventually(tableAfter(page, 'Subscribers'), ({ body }) => {
      const rows = rowsByServer(body).get('subscriber');
      assert.equal(rows.length, 1);
      const r = rows[0].map((c) => c.text);
      assert.equal(r[1], 'e2e_sub');
      assert.match(r[2], /^[0-9A-F]+\/[0-9A-F]+$/);
      const conflicts = snap.subscribers[0].conflicts;
      assert.deepEqual(r.slice(3, 6), ['0', '0', conflicts >= 0 ? String(conflicts) : '']);
    });
  });
});

describe('WAL Activity page', () => {
  const table = () => tableAfter(page, 'WAL Activity & Archiving');
  before(() => showPage(page, 'WAL Activity'));
  after(() => showPage(page, 'Overview'));

  test('header rows with units', async () => {
    const { head } = await readTable(table());
    assert.deepEqual(texts(head[0]), ['Server', 'WAL Files', 'Archiving', `Last${NBSP}Updated`]);
    assert.deepEqual(
      head[0].map((c) => c.span),
      [1, 2, 6, 1],
    );
    assert.deepEqual(
      head[1].map((c) => c.lines.map((l) => l.trim())),
      [
        [''],
        ['Count'],
        ['Size'],
        [`Ready${NBSP}To${NBSP}Archive`, 'count'],
        [`Archived${NBSP}So${NBSP}Far`, 'count'],
        [`Archival${NBSP}Rate`, 'count/min'],
        [`Failed${NBSP}So${NBSP}Far`, 'count'],
        [`Last${NBSP}Archived`],
        [`Last${NBSP}Failed`],
        [''],
      ],
    );
  });

  test('the archiving primary, servers without archiving, and a WAL count that could not be read', async () => {
    await eventually(table(), ({ body }) => {
      assert.deepEqual(
        body.map((r) => r[0].text),
        validNames,
      );
      const row = (n) => body.find((r) => r[0].text === n);
      const p = row('primary');
      assert.equal(p.length, 10);
      assert.match(valueOf(p[1]), /^[1-9]\d*$/);
      assert.match(valueOf(p[2]), /^\d+(\.\d)? (B|KiB|MiB|GiB)$/);
      assertMuted(p[3], valueOf(p[3]) === '0', 'ready');
      assert.match(valueOf(p[4]), /^[1-9]\d*$/);
      assertMuted(p[4], false, 'archived');
      assert.match(p[5].text.trim(), /^\d+(\.\d)?$/);
      assert.equal(valueOf(p[6]), '0');
      assertMuted(p[6], true, 'failed 0');
      assert.match(p[7].text.trim(), TIME);
      assert.equal(p[8].text.trim(), '');
      for (const n of ['standby', 'subscriber']) {
        const r = row(n);
        assert.equal(r.length, 5, n);
        assert.equal(r[3].text, ' ( wal archiving disabled ) ');
        assert.equal(r[3].span, 6);
        assertMuted(r[3], true, `${n} archiving disabled`);
      }
      // Only the Overview marks an undetermined count with "?".
      const restricted = row('restricted');
      assert.equal(restricted[1].text.trim(), '-1');
      assert.equal(restricted[2].text.trim(), '');
    });
  });
});

describe('BGWriter page', () => {
  const table = () => tableAfter(page, 'BGWriter & Checkpointer');
  before(() => showPage(page, 'BGWriter'));
  after(() => showPage(page, 'Overview'));

  test('header rows with units and one formatted row per server', async () => {
    const { head } = await readTable(table());
    assert.deepEqual(texts(head[0]), ['Server', 'BGWriter', 'Checkpointer', `Last${NBSP}Updated`]);
    assert.deepEqual(
      head[0].map((c) => c.span),
      [1, 1, 4, 1],
    );
    assert.deepEqual(
      head[1].map((c) => c.lines.map((l) => l.trim())),
      [
        [''],
        ['Disk Write', 'bytes/min'],
        [`Ckpts${NBSP}Timed`, 'count/min'],
        [`Ckpts${NBSP}Rqstd`, 'count/min'],
        ['Disk Write', 'bytes/min'],
        ['Disk Time', 'msec/min'],
        [''],
      ],
    );
    await eventually(table(), ({ body }) => {
      assert.deepEqual(
        body.map((r) => r[0].text),
        validNames,
      );
      for (const r of body) {
        for (const i of [1, 4])
          assert.match(r[i].text.trim(), /^(|0|\d+ B|\d+(\.\d)? (KiB|MiB|GiB))$/, `${r[0].text} bytes`);
        for (const i of [2, 3, 5]) assert.match(r[i].text.trim(), /^-?\d+(\.\d+)?(e[-+]\d+)?$/, `${r[0].text} rate`);
        for (const i of [1, 2, 3, 4, 5]) assertMuted(r[i], r[i].text.trim() === '0', `${r[0].text} column ${i}`);
        assert.match(r[6].text.trim(), TIME);
      }
    });
  });
});

describe('Progress page', () => {
  const table = () => tableAfter(page, 'Progress Monitoring');
  before(() => showPage(page, 'Progress'));
  after(() => showPage(page, 'Overview'));

  test('the running VACUUM with its database, phase and status', async () => {
    const { head } = await readTable(table());
    assert.deepEqual(texts(head[0]), [
      'Server',
      'Started At',
      'User',
      'Database',
      'Command',
      'Phase',
      'Table',
      `Waiting${NBSP}For`,
      'Status',
      `Last${NBSP}Updated`,
    ]);
    const snap = await daemon.snapshot('subscriber');
    const op = snap.progress[0];
    await eventually(table(), ({ body }) => {
      const rows = rowsByServer(body).get('subscriber');
      assert.ok(rows, 'a row for the subscriber');
      const r = rows[0];
      assert.equal(r[1].text, formatTime(op.started_at));
      assert.deepEqual(
        r.slice(2, 6).map((c) => c.text),
        ['postgres', 'warehouse', 'VACUUM (DISABLE_PAGE_SKIPPING) vac_t;', 'scanning heap'],
      );
      // The daemon watches another database: the table is named by its OID.
      assert.equal(r[6].text, op.table);
      assert.match(r[8].text, /^heap scanned .+ of .+\nheap vacuumed .+ of .+\nindex vacuum cycles 0\n/);
      assert.match(r[9].text.trim(), TIME);
      // Servers without operations have no rows.
      assert.equal(rowsByServer(body).get('standby'), undefined);
      assert.equal(rowsByServer(body).get('primary'), undefined);
    });
    const status = await table()
      .locator('tbody tr', { hasText: 'warehouse' })
      .first()
      .locator('td')
      .nth(8)
      .evaluate((td) => {
        const s = getComputedStyle(td.querySelector('pre') ?? td);
        return { whiteSpace: s.whiteSpace, textAlign: s.textAlign };
      });
    assert.match(status.whiteSpace, /^pre/);
  });
});

describe('System page', () => {
  const table = () => tableAfter(page, 'PostgreSQL Server');
  before(() => showPage(page, 'System'));
  after(() => showPage(page, 'Overview'));

  test('versions, start and reload times, transaction IDs with separators', async () => {
    const { head } = await readTable(table());
    assert.deepEqual(texts(head[0]), [
      'Server',
      'Version',
      'Started At',
      'Reloaded At',
      'Transaction IDs',
      `Last${NBSP}Updated`,
    ]);
    assert.deepEqual(
      head[0].map((c) => c.span),
      [1, 1, 1, 1, 4, 1],
    );
    assert.deepEqual(texts(head[1]), ['', '', '', '', 'Oldest', 'Next', 'Range', 'Oldest DB', '']);
    const snaps = Object.fromEntries(await Promise.all(validNames.map(async (n) => [n, await daemon.snapshot(n)])));
    const grouped = (x) => x.replace(/\B(?=(\d{3})+$)/g, ',');
    await eventually(table(), ({ body }) => {
      assert.deepEqual(
        body.map((r) => r[0].text),
        validNames,
      );
      for (const r of body) {
        const s = snaps[r[0].text];
        const t = r.map((c) => c.text.trim());
        assert.equal(t[1], s.version);
        assert.equal(t[2], formatTime(s.started_at));
        assert.equal(t[3], formatTime(s.reloaded_at));
        assert.equal(t[4], grouped(s.xid_oldest.trim()));
        assert.match(t[5], /^\d{1,3}(,\d{3})*$/);
        assert.match(t[6], /^\d{1,3}(,\d{3})*$/);
        assert.equal(t[7], s.xid_oldest_db);
        assert.match(t[8], TIME);
      }
    });
  });
});

describe('settings pages', () => {
  test('Configuration lists every configured server in file order', async () => {
    await showPage(page, 'Configuration');
    const table = tableAfter(page, 'Sabrel SKERRY Configuration');
    const { head, body } = await readTable(table);
    assert.deepEqual(texts(head[0]), ['Server', 'Tags', 'Refresh', `Connect${NBSP}Timeout`, `Query${NBSP}Timeout`]);
    assert.deepEqual(
      body.map((r) => r.map((c) => c.text)),
      [
        ['primary', 'prod eu', '1s', '1m0s', '10s'],
        ['standby', 'prod', '1s', '1m0s', '10s'],
        ['subscriber', 'analytics', '1s', '1m0s', '10s'],
        ['restricted', '', '1s', '1m0s', '10s'],
        ['down', 'lab', '1s', '2s', '10s'],
      ],
    );
  });

  test('About shows the version and the number of configured servers', async () => {
    await showPage(page, 'About');
    const info = await daemon.info();
    const rows = await page
      .locator('table tr')
      .evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent.trim())));
    assert.deepEqual(rows, [
      ['Version', info.cfginfo.version],
      ['Configured Servers', '5'],
    ]);
    assert.ok((await page.locator('main').textContent()).toLowerCase().includes('help'));
    await showPage(page, 'Overview');
  });
});

describe('keyboard', () => {
  // What has the focus: its accessible name and whether the focus ring shows.
  const focused = () =>
    page.evaluate(() => {
      const el = document.activeElement;
      const style = getComputedStyle(el);
      return {
        name: (el.getAttribute('aria-label') || el.textContent || '').trim(),
        ring: style.outlineStyle !== 'none' || style.boxShadow !== 'none',
      };
    });

  // Presses Tab until the element named `name` has the focus.
  async function tabTo(name, limit = 60) {
    for (let i = 0; i < limit; i++) {
      await page.keyboard.press('Tab');
      const f = await focused();
      if (f.name === name || (name instanceof RegExp && name.test(f.name))) return f;
    }
    assert.fail(`${name} not reached with Tab`);
  }

  before(() => reset());
  after(() => reset());

  test('every control of the frame is reached with Tab, shows its focus and works with the keys', { timeout: 60000 }, async () => {
    for (const name of ['Toggle sidebar', /^Showing: /, 'Help', 'Overview', 'Backends', 'System', 'About']) {
      await page.locator('body').focus();
      await page.evaluate(() => document.activeElement?.blur());
      const f = await tabTo(name);
      assert.ok(f.ring, `no visible focus on ${name}`);
    }

    // A sidebar entry opens its page with Enter.
    await page.locator('body').focus();
    await tabTo('Backends');
    await page.keyboard.press('Enter');
    await heading(page, 'Backends').waitFor();

    // The drop-down: Enter opens it, the arrows move through it, Enter chooses, Escape closes.
    await tagToggle(page).focus();
    await page.keyboard.press('Enter');
    assert.equal(await tagToggle(page).getAttribute('aria-expanded'), 'true');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    const choice = (await focused()).name;
    await page.keyboard.press('Enter');
    await waitFor(async () => (await tagToggle(page).textContent()).includes(choice), {
      what: `the filter to show ${choice}`,
    });
    await tagToggle(page).focus();
    await page.keyboard.press('Enter');
    await page.keyboard.press('Escape');
    assert.equal(await tagToggle(page).getAttribute('aria-expanded'), 'false');
    await setUiState(page, null);
    await page.reload();
    await heading(page, 'Overview').waitFor();
    await showPage(page, 'Backends');

    // The help panel: Enter opens it with the focus inside, Escape closes it and gives the focus back.
    await page.getByRole('button', { name: 'Help', exact: true }).focus();
    await page.keyboard.press('Enter');
    const panel = page.getByRole('dialog', { name: /^Help: / });
    await panel.waitFor();
    await waitFor(() => panel.evaluate((d) => d.contains(document.activeElement)), {
      what: 'the focus inside the help panel',
    });
    await page.keyboard.press('Escape');
    await waitFor(async () => !(await panel.isVisible()), { what: 'the help panel to close' });
    assert.equal((await focused()).name, 'Help');

    // A panel button opens its detail panel with Enter and closes it with Space.
    const row = tableAfter(page, 'Backends').locator('tbody > tr', {
      has: page.locator('td', { hasText: /^primary$/ }),
    });
    const button = row.locator('td').nth(4).getByRole('button');
    await button.focus();
    assert.ok((await focused()).ring, 'no visible focus on the panel button');
    await page.keyboard.press('Enter');
    await waitFor(async () => (await button.getAttribute('aria-pressed')) === 'true', { what: 'the panel to open' });
    await page.keyboard.press(' ');
    await waitFor(async () => (await button.getAttribute('aria-pressed')) === 'false', { what: 'the panel to close' });
  });
});

describe('print', () => {
  test('every dashboard page prints its tables whole, none cut at the edge of a scrolling frame', { timeout: 120000 }, async () => {
    const p = await freshPage();
    try {
      // About the width of an A4 page.
      await p.setViewportSize({ width: 794, height: 1123 });
      await p.emulateMedia({ media: 'print' });
      for (const entry of pages.filter((x) => x.page < 100 && !x.noTables)) {
        await setUiState(p, { sidebar_open: true, tag: '', page: entry.page });
        await p.reload();
        await heading(p, entry.heading).waitFor();
        await waitFor(() => p.evaluate(() => document.querySelectorAll('tbody td').length > 0), {
          what: `rows on ${entry.entry}`,
        });
        const cut = await p.evaluate(() => {
          const out = [];
          const width = document.documentElement.clientWidth;
          // A table in blocks of rows is laid out by the box around them on paper.
          for (const t of document.querySelectorAll('table, .chunked-table')) {
            const r = t.getBoundingClientRect();
            if (r.right > width + 1) out.push(`${t.className}: right edge ${r.right} beyond ${width}`);
            for (let e = t.parentElement; e && e !== document.body; e = e.parentElement) {
              if (getComputedStyle(e).overflowX !== 'visible' && e.scrollWidth > e.clientWidth + 1) {
                out.push(`${t.className}: cut by ${e.className} (${e.scrollWidth} > ${e.clientWidth})`);
              }
            }
          }
          return out;
        });
        assert.deepEqual(cut, [], entry.entry);
      }
    } finally {
      await p.close();
    }
  });
});

describe('screenshots', () => {
  test('every page at 1280x800 and 390x844', { timeout: 180000 }, async () => {
    const p = await freshPage();
    try {
      for (const [w, h] of [
        [1280, 800],
        [390, 844],
      ]) {
        await p.setViewportSize({ width: w, height: h });
        for (const entry of pages) {
          // On a phone the sidebar would cover the page: it is closed, as after choosing a page there.
          await setUiState(p, { sidebar_open: w > 800, tag: '', page: entry.page });
          await p.reload();
          await heading(p, entry.heading).waitFor();
          await screenshot(
            p,
            `${String(entry.page).padStart(3, '0')}-${entry.entry.replace(/\W+/g, '-').toLowerCase()}-${w}x${h}`,
          );
        }
      }
      // The first visit on a phone, and the Backends page with a panel open.
      await setUiState(p, null);
      await p.reload();
      await heading(p, 'Overview').waitFor();
      await screenshot(p, 'first-visit-390x844');
      await p.setViewportSize({ width: 1280, height: 800 });
      await setUiState(p, { sidebar_open: true, tag: '', page: 1 });
      await p.reload();
      await heading(p, 'Backends').waitFor();
      const row = tableAfter(p, 'Backends').locator('tbody > tr', { has: p.locator('td', { hasText: /^primary$/ }) });
      await row.locator('td').nth(4).getByRole('button').click();
      await row.locator('xpath=following-sibling::tr[1]').locator('td table').waitFor();
      await screenshot(p, 'backends-blocked-panel-1280x800');
      await p.getByRole('button', { name: 'Help', exact: true }).click();
      await p.getByRole('dialog', { name: 'Help: Backends' }).waitFor();
      await screenshot(p, 'backends-help-1280x800');
    } finally {
      await p.close();
    }
  });
});

describe('console', () => {
  test('no page errors and no failed requests on the way', () => {
    assert.deepEqual(seen.errors, []);
    assert.deepEqual(seen.failed, []);
  });
});
