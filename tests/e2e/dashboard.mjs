// What an operator sees, read from the page: tables as texts with their colours and spans,
// the top bar, the sidebar, the help panel. Locators go by visible texts and roles, so that
// they survive changes of markup that do not change what is shown.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { artifactsDir, waitFor } from './harness.mjs';

export const NBSP = '\u00a0';
export const WARN = '\u26a0\ufe0e';
export const MUTED = 'rgb(136, 136, 136)';
export const RED = 'rgb(220, 53, 69)';
export const TIME = /^\d{4}-\d\d-\d\d (?:[1-9]|1[0-2]):\d\d:\d\d [AP]M$/;
export const DURATION = /^(?:\d+d )?(?:\d+h )?(?:\d+m )?\d+(?:\.\d)?s$|^0$/;
export const STORAGE_KEY = 'sabrel-skerry.ui';

export const pages = [
  { page: 0, entry: 'Overview', tooltip: 'Overview', help: 'Overview', heading: 'Overview' },
  // Tiles, not tables: the table checks pass it over.
  { page: 10, entry: 'Health', tooltip: 'Health', help: 'Health', heading: 'Health', noTables: true },
  { page: 1, entry: 'Backends', tooltip: 'Backends', help: 'Backends', heading: 'Backends' },
  { page: 2, entry: 'Replication', tooltip: 'Replication', help: 'Replication', heading: 'Replication' },
  {
    page: 3,
    entry: 'WAL Activity',
    tooltip: 'WAL Activity',
    help: 'WAL Activity',
    heading: 'WAL Activity & Archiving',
  },
  {
    page: 4,
    entry: 'BGWriter',
    tooltip: 'BGWriter and Checkpointer',
    help: 'BGWriter',
    heading: 'BGWriter & Checkpointer',
  },
  { page: 5, entry: 'Progress', tooltip: 'Progress', help: 'Progress', heading: 'Progress Monitoring' },
  { page: 6, entry: 'System', tooltip: 'System', help: 'System', heading: 'PostgreSQL Server' },
  // Charts, not tables: the table checks pass it over.
  { page: 8, entry: 'Trends', tooltip: 'Trends', help: 'Trends', heading: 'Trends', noTables: true },
  {
    page: 100,
    entry: 'Configuration',
    tooltip: 'Configuration',
    help: 'Configuration',
    heading: 'Sabrel SKERRY Configuration',
  },
  { page: 101, entry: 'About', tooltip: 'About', help: 'About', heading: 'About Sabrel SKERRY' },
];
export const pageByEntry = Object.fromEntries(pages.map((p) => [p.entry, p]));

// The local time text of the dashboard for a UTC instant; the browser runs in UTC.
export function formatTime(value) {
  const d = new Date(value);
  if (!value || Number.isNaN(d.getTime())) return 'invalid date';
  const p2 = (n) => String(n).padStart(2, '0');
  const h = d.getUTCHours();
  return `${d.getUTCFullYear()}-${p2(d.getUTCMonth() + 1)}-${p2(d.getUTCDate())} ${h % 12 || 12}:${p2(
    d.getUTCMinutes(),
  )}:${p2(d.getUTCSeconds())} ${h < 12 ? 'AM' : 'PM'}`;
}

export const sidebar = (page) => page.locator('nav', { hasText: 'DASHBOARDS' });
export const heading = (page, text) => page.getByRole('heading', { name: text, exact: true });
export const tagToggle = (page) => page.getByRole('button', { name: /^Showing: / });

// Opens a page of the dashboard through its sidebar entry and waits for its heading.
export async function showPage(page, entry) {
  const p = pageByEntry[entry];
  await sidebar(page).getByText(entry, { exact: true }).click();
  await heading(page, p.heading).waitFor();
}

export async function setUiState(page, state) {
  await page.evaluate(
    ([key, value]) => (value === null ? localStorage.removeItem(key) : localStorage.setItem(key, value)),
    [STORAGE_KEY, state === null || typeof state === 'string' ? state : JSON.stringify(state)],
  );
}

export async function uiState(page) {
  return JSON.parse(await page.evaluate((key) => localStorage.getItem(key), STORAGE_KEY));
}

// A table as the operator reads it. Per cell: its text as written (no-break spaces kept),
// its lines (split at line breaks), the colours of its text, its span, its title and whether
// it holds a pressed button.
export function readTable(table) {
  return table.evaluate((t) => {
    const cellOf = (c) => {
      const lines = [''];
      const colours = [];
      const lineColours = [new Set()];
      const walk = (n) => {
        if (n.nodeType === Node.TEXT_NODE) {
          lines[lines.length - 1] += n.textContent;
          if (n.textContent.trim() !== '') {
            const colour = getComputedStyle(n.parentElement).color;
            colours.push(colour);
            lineColours[lineColours.length - 1].add(colour);
          }
        } else if (n.nodeName === 'BR') {
          lines.push('');
          lineColours.push(new Set());
        } else if (
          n.nodeType === Node.ELEMENT_NODE &&
          getComputedStyle(n).display !== 'none' &&
          // A value on its way out (a rollover's copy) is no part of what the cell says.
          n.getAttribute('aria-hidden') !== 'true'
        ) {
          n.childNodes.forEach(walk);
        }
      };
      c.childNodes.forEach(walk);
      while (lines.length > 1 && lines[lines.length - 1] === '') {
        lines.pop();
        lineColours.pop();
      }
      const button = c.querySelector('button');
      return {
        text: c.textContent,
        lines,
        lineColours: lineColours.map((s) => [...s]),
        colours: [...new Set(colours)],
        colour: getComputedStyle(c).color,
        span: c.colSpan,
        title: c.getAttribute('title') ?? c.querySelector('[title]')?.getAttribute('title') ?? null,
        button: button
          ? {
              pressed: button.getAttribute('aria-pressed') === 'true' || button.classList.contains('active'),
            }
          : null,
        tag: c.tagName,
      };
    };
    // A table in blocks of rows is a box of tables: the head's, then one per block.
    const tables = t.matches('table') ? [t] : [...t.querySelectorAll(':scope > table, :scope > .row-chunk > table')];
    const rows = (sel) =>
      tables.flatMap((table) => [...table.querySelectorAll(sel)]).map((r) => [...r.cells].map(cellOf));
    return { head: rows(':scope > thead > tr'), body: rows(':scope > tbody > tr') };
  });
}

export const texts = (row) => row.map((c) => c.text);
// A count cell: the number before any change indicator.
export const valueOf = (cell) => cell.text.replace(/ \([▲▼][^)]*\) $/, '').trim();

// The table below a heading (a page heading or a section heading): a table, or the box of a
// table in blocks of rows, which comes before the tables in it.
export function tableAfter(page, headingText) {
  const table = 'self::table or contains(concat(" ", @class, " "), " chunked-table ")';
  return page
    .locator(
      `xpath=//*[self::h1 or self::h2 or self::h3 or self::h4][normalize-space()="${headingText}"]/following::*[${table}][1]`,
    )
    .first();
}

// Rows of a body whose first cell names a server; later rows of the same server have an empty
// first cell and are grouped with it.
export function rowsByServer(body) {
  const groups = new Map();
  let current = null;
  for (const row of body) {
    const name = row[0].text.trim();
    if (name !== '') {
      current = name;
      groups.set(name, []);
    }
    if (current !== null) groups.get(current).push(row);
  }
  return groups;
}

export const isMuted = (cell) => cell.colours.length > 0 && cell.colours.every((c) => c === MUTED);
export const isRed = (cell) => cell.colours.length > 0 && cell.colours.every((c) => c === RED);

export function assertMuted(cell, muted, what) {
  assert.equal(isMuted(cell), muted, `${what}: expected ${muted ? '' : 'not '}muted, got ${JSON.stringify(cell)}`);
}

// Reads the table until `check` passes: rows follow the snapshots, which change every second.
export async function eventually(table, check, { timeout = 15000, what = 'table content' } = {}) {
  let lastError;
  return waitFor(
    async () => {
      const model = await readTable(table);
      try {
        check(model);
        return model;
      } catch (e) {
        lastError = e;
        throw e;
      }
    },
    { timeout, what, interval: 300 },
  ).catch((e) => {
    throw lastError ?? e;
  });
}

// Holds back the page's requests that match `pattern` until release(); a real reply that comes
// late, to show what the page does while it waits. done() stops holding.
export async function holdRequests(page, pattern) {
  let release;
  const gate = new Promise((r) => (release = r));
  // A request may be cancelled while held (a reload, a closed page): nothing to continue then.
  const handler = (route) => gate.then(() => route.continue()).catch(() => {});
  await page.route(pattern, handler);
  return {
    release,
    done: async () => {
      release();
      await page.unroute(pattern, handler);
    },
  };
}

export async function screenshot(page, name) {
  const dir = path.join(artifactsDir, 'screenshots');
  fs.mkdirSync(dir, { recursive: true });
  // At a refresh of one second the rollovers never rest: without transitions, and with every
  // movement under way run to its end (a leaving value makes way for the entering one, hence
  // a few rounds), every value shows in its place.
  await page.addStyleTag({ content: '*, *::before, *::after { transition: none !important; }' });
  await page.waitForTimeout(1200);
  await page.evaluate(async () => {
    for (let round = 0; round < 4; round++) {
      for (const a of document.getAnimations()) if (a.effect?.getTiming().iterations !== Infinity) a.finish();
      await new Promise((resolve) => setTimeout(resolve, 0));
    }
  });
  await page.screenshot({ path: path.join(dir, `${name}.png`), fullPage: true, animations: 'disabled' });
}
