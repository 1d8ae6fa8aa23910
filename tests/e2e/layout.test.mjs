// How the nine pages sit on a screen, in chromium against real clusters whose servers, slot,
// subscription and vacuumed table have long names (longnames.mjs): at 1280x800 and 1920x1080
// every table fits its frame and no word breaks across lines; on a phone tables scroll inside
// their frames with the server column in view; rolling values are quick, and under
// prefers-reduced-motion nothing moves. Screenshots of every page at the three sizes.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { heading, pageByEntry, pages, screenshot, setUiState, sidebar, tableAfter } from './dashboard.mjs';
import { brokenWords, clipped, movements } from './fit.mjs';
import { Daemon, launchBrowser, waitFor, watchPage, Workspace } from './harness.mjs';
import { longNames, longSlot, startLongNames } from './longnames.mjs';

let ws;
let daemon;
let browser;
let seen = [];

before(
  async () => {
    ws = Workspace.create('e2e-layout');
    try {
      const world = await startLongNames(ws);
      daemon = await Daemon.start(ws, 'daemon', world.config('1s'));
      const ready = {
        [longNames.primary]: (s) => s.bes?.client_bes_blocked === 2 && (s.wsrs ?? []).length === 4,
        [longNames.huge]: (s) => s.bes?.client_bes_blocked === 2,
        [longNames.standby]: (s) => s.standby?.receiver_status === 'streaming',
        [longNames.subscriber]: (s) => (s.subscribers ?? []).length === 2 && s.progress?.length === 2,
        [longNames.restricted]: (s) => s.fetched_at && !s.error,
        [longNames.down]: (s) => Boolean(s.error),
      };
      await waitFor(
        async () => {
          for (const [name, ok] of Object.entries(ready)) {
            const snap = await daemon.snapshot(name);
            if (!ok(snap)) throw new Error(`${name} not ready: ${JSON.stringify(snap).slice(0, 300)}`);
          }
          return true;
        },
        { timeout: 60000, what: 'the long names in the snapshots' },
      );
      browser = await launchBrowser(ws);
    } catch (e) {
      await ws.close().catch(() => {});
      throw e;
    }
  },
  { timeout: 300000 },
);

after(() => ws?.close());

async function openPage(size, { reducedMotion = 'no-preference' } = {}) {
  const p = await browser.newPage();
  seen.push(watchPage(p));
  await p.setViewportSize(size);
  await p.emulateMedia({ reducedMotion });
  await p.goto(`${daemon.url}/`);
  return p;
}

// Shows a page as after choosing it (on a phone the sidebar is closed then) and waits for its
// rows; on the Backends page the blocked panel of the primary is opened, the widest table.
async function show(p, entry) {
  await setUiState(p, { sidebar_open: p.viewportSize().width > 800, tag: '', page: entry.page });
  await p.reload();
  await heading(p, entry.heading).waitFor();
  await waitFor(() => p.evaluate(() => document.fonts.status === 'loaded'), { what: 'the fonts' });
  if (entry.page >= 100) return;
  const named = () => [...document.querySelectorAll('main tbody td.server')].some((c) => c.textContent.trim() !== '');
  await waitFor(() => p.evaluate(named), {
    what: `rows on ${entry.entry}`,
  });
  if (entry.entry === 'Backends') {
    const row = tableAfter(p, 'Backends').locator('tbody > tr', {
      has: p.locator('td.server', { hasText: /^primary_eu_west_production$/ }),
    });
    await row.getByRole('button', { name: /^Queries blocked/ }).click();
    await row.locator('xpath=following-sibling::tr[1]').locator('td table tbody td').first().waitFor();
  }
}

const shotName = (entry, { width, height }, suffix = '') =>
  `layout-${String(entry.page).padStart(3, '0')}-${entry.entry.replace(/\W+/g, '-').toLowerCase()}-${width}x${height}${suffix}`;

describe('wide screens', () => {
  for (const size of [
    { width: 1280, height: 800 },
    { width: 1920, height: 1080 },
  ]) {
    test(`at ${size.width}x${size.height} every table of every page fits its frame and no word breaks`, { timeout: 240000 }, async () => {
      const p = await openPage(size);
      try {
        for (const entry of pages.filter((x) => !x.noTables)) {
          await show(p, entry);
          assert.deepEqual(await clipped(p), [], `${entry.entry}: cut off`);
          assert.deepEqual(await brokenWords(p), [], `${entry.entry}: broken words`);
          await screenshot(p, shotName(entry, size));
        }
      } finally {
        await p.close();
      }
    });
  }

  test('a name longer than its cell is shortened, with its whole text as its title', { timeout: 60000 }, async () => {
    const p = await openPage({ width: 1280, height: 800 });
    try {
      // The server column: the name in two lines, its long word cut.
      await show(p, pages[0]);
      const server = await p.evaluate(
        (name) =>
          [...document.querySelectorAll('main td.server .name')]
            .filter((n) => n.title === name)
            .map((n) => ({ text: n.textContent, lines: n.querySelectorAll('br').length + 1 })),
        longNames.huge,
      );
      assert.equal(server.length, 1, JSON.stringify(server));
      assert.match(server[0].text, /^audit_bigledger\w*…$/);
      assert.equal(server[0].lines, 2);
      // Names shown whole carry no title.
      const titled = await p.evaluate(() =>
        [...document.querySelectorAll('main td.server .name[title]')].map((n) => n.title),
      );
      assert.ok(!titled.includes(longNames.primary), JSON.stringify(titled));

      // Elsewhere the style sheet cuts a word longer than its column: in a narrower window the
      // slot names of the Replication page no longer fit theirs.
      await show(p, pageByEntry.Replication);
      await p.setViewportSize({ width: 1000, height: 800 });
      const cut = await waitFor(
        () =>
          p.evaluate(() => {
            const names = [...document.querySelectorAll('main .name-cut')].filter((n) => n.scrollWidth > n.clientWidth);
            return names.length > 0 && names.map((n) => [n.textContent, n.title, getComputedStyle(n).textOverflow]);
          }),
        { what: 'a slot name cut short' },
      );
      for (const [text, title, overflow] of cut) assert.deepEqual([title, overflow], [text, 'ellipsis'], text);
      assert.ok(
        cut.some(([text]) => text === longSlot),
        JSON.stringify(cut),
      );
    } finally {
      await p.close();
    }
  });
});

describe('a phone', () => {
  test('at 390x844 tables scroll inside their frames and the server column stays in view', { timeout: 240000 }, async () => {
    const size = { width: 390, height: 844 };
    const p = await openPage(size);
    try {
      for (const entry of pages.filter((x) => !x.noTables)) {
        await show(p, entry);
        await screenshot(p, shotName(entry, size));
        if (entry.page >= 100) continue;
        const frames = await p.evaluate(() => {
          const out = [];
          for (const f of document.querySelectorAll('main .table-responsive')) {
            const scrolls = f.scrollWidth > f.clientWidth;
            // Each of the first names, in the middle of the screen and scrolled to the far
            // right: at the frame's left edge, on top of the cells that scroll under it.
            const cells = [...f.querySelectorAll('td.server')].filter(
              (c) => c.closest('.table-responsive') === f && c.textContent.trim() !== '',
            );
            const names = cells.slice(0, 3).map((c) => {
              const top = c.getBoundingClientRect().top + window.scrollY - innerHeight / 2;
              window.scrollTo({ top, behavior: 'instant' });
              f.scrollLeft = f.scrollWidth;
              const box = f.getBoundingClientRect();
              const r = c.getBoundingClientRect();
              const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
              // The row's last cell, scrolled into view, is drawn to its right edge (a block of
              // rows narrower than its table would cut it).
              const e = c.parentElement.lastElementChild.getBoundingClientRect();
              const end = document.elementFromPoint(e.right - 3, e.top + e.height / 2);
              return {
                left: Math.round(r.left - box.left),
                onTop: c.contains(hit),
                end: c.parentElement.lastElementChild.contains(end),
              };
            });
            out.push({ scrolls, names });
          }
          return { out, page: document.documentElement.scrollWidth - innerWidth };
        });
        assert.equal(frames.page, 0, `${entry.entry}: the page itself scrolls sideways`);
        assert.ok(frames.out.length > 0, entry.entry);
        for (const f of frames.out) {
          assert.equal(f.scrolls, true, `${entry.entry}: a table that fits a phone?`);
          assert.ok(f.names.length > 0, `${entry.entry}: no names in view`);
          for (const n of f.names) assert.deepEqual(n, { left: 0, onTop: true, end: true }, entry.entry);
        }
        await screenshot(p, shotName(entry, size, '-scrolled'));
      }
    } finally {
      await p.close();
    }
  });
});

describe('movement', () => {
  // What a rolling value does from the moment its old copy appears: its movements as the
  // browser runs them, and whether the copy is gone by the time the new value is in place.
  const watchRolls = (p) =>
    p.evaluate(
      () =>
        new Promise((resolve) => {
          const seenRolls = [];
          const watcher = new MutationObserver((records) => {
            for (const r of records) {
              for (const copy of r.addedNodes) {
                if (!(copy instanceof Element) || !copy.classList.contains('rollover-leaving')) continue;
                requestAnimationFrame(() => {
                  const timing = (e) => e?.getAnimations()[0]?.effect.getComputedTiming();
                  const old = timing(copy);
                  const fresh = timing(copy.nextElementSibling);
                  seenRolls.push({
                    old: old && { delay: old.delay, end: old.endTime, opacity: getComputedStyle(copy).opacity },
                    fresh: fresh && { delay: fresh.delay, end: fresh.endTime },
                  });
                  if (seenRolls.length >= 5) {
                    watcher.disconnect();
                    resolve(seenRolls);
                  }
                });
              }
            }
          });
          watcher.observe(document.querySelector('main'), { childList: true, subtree: true });
        }),
    );

  test('a rolling value moves at most 300 ms, old and new together, the old one readable', { timeout: 60000 }, async () => {
    const p = await openPage({ width: 1280, height: 800 });
    try {
      await show(p, pages[0]);
      const rolls = await watchRolls(p);
      for (const r of rolls) {
        assert.ok(r.old && r.fresh, JSON.stringify(r));
        assert.equal(r.old.delay, 0, JSON.stringify(r));
        assert.equal(r.fresh.delay, 0, JSON.stringify(r));
        assert.ok(r.fresh.end <= 300 && r.old.end <= 300, JSON.stringify(r));
        assert.ok(r.old.end >= r.fresh.end, JSON.stringify(r));
        assert.equal(r.old.opacity, '1', JSON.stringify(r));
      }
    } finally {
      await p.close();
    }
  });

  test('under prefers-reduced-motion nothing moves while values change', { timeout: 90000 }, async () => {
    const p = await openPage({ width: 1280, height: 800 }, { reducedMotion: 'reduce' });
    try {
      for (const entry of pages.filter((x) => ['Overview', 'Backends'].includes(x.entry))) {
        await show(p, entry);
        const times = new Set();
        // Three seconds at a refresh of one second: new snapshots, changed values, and each
        // time nothing that animates or transitions.
        for (let i = 0; i < 30; i++) {
          assert.deepEqual(await movements(p), [], entry.entry);
          assert.equal(await p.locator('main .rollover-leaving').count(), 0, entry.entry);
          times.add(await p.locator('main td.last-updated').first().textContent());
          await p.waitForTimeout(100);
        }
        assert.ok(times.size >= 2, `${entry.entry}: no value changed (${[...times]})`);
      }
      // The sidebar and the help panel come and go in place.
      await p.getByRole('button', { name: 'Toggle sidebar' }).click();
      assert.deepEqual(await movements(p), []);
      await waitFor(async () => !(await sidebar(p).isVisible()), { timeout: 1000, what: 'the sidebar gone at once' });
      await p.getByRole('button', { name: 'Help', exact: true }).click();
      assert.deepEqual(await movements(p), []);
    } finally {
      await p.close();
    }
  });
});

describe('console', () => {
  test('no page errors and no failed requests on the way', () => {
    assert.deepEqual(
      seen.flatMap((s) => s.errors),
      [],
    );
    assert.deepEqual(
      seen.flatMap((s) => s.failed),
      [],
    );
  });
});
