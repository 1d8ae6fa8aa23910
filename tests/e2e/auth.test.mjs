// The dashboard behind a login, with query texts kept private: Chromium holds the credentials
// in its context, as after the browser's own prompt, and loads every page under the
// Content-Security-Policy of the door without a violation; a statement with a marker held idle
// in a transaction and blocking another never shows, on any page or panel, nor in the log.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, describe, test } from 'node:test';

import { heading, pages, showPage, tableAfter } from './dashboard.mjs';
import { Cluster, Daemon, launchBrowser, waitFor, watchPage, Workspace } from './harness.mjs';

const user = 'alice';
const password = 'e2e-pw-Zq81';
const marker = ['customer', '5500', '0000'].join('-');
const authorization = `Basic ${Buffer.from(`${user}:${password}`).toString('base64')}`;

let ws;
let daemon;
let browser;

before(
  async () => {
    ws = Workspace.create('e2e-auth');
    try {
      const cluster = await Cluster.start(ws, 'pg', Number(process.env.SKERRY_E2E_MAJOR || 17));
      await cluster.query('CREATE TABLE marked (v int);');
      const holder = await cluster.session();
      await holder.query(`BEGIN; LOCK TABLE marked; SELECT '${marker}' AS held;`);
      const waiter = await cluster.session();
      waiter.send(`SELECT pg_sleep(600), '${marker}' FROM marked;`);
      await cluster.waitUntil("SELECT EXISTS (SELECT FROM pg_locks WHERE relation = 'marked'::regclass AND NOT granted)");
      const hash = execFileSync('mkpasswd', ['-m', 'bcrypt', '-s'], { input: password }).toString().trim();
      daemon = await Daemon.start(
        ws,
        'daemon-door',
        { Refresh: '2s', HideQueries: true, Server: [{ Name: 'primary', ConnStr: cluster.connStr() }] },
        { tables: `\n[Web.Users]\n${user} = "${hash}"\n`, headers: { authorization } },
      );
      browser = await launchBrowser(ws, { httpCredentials: { username: user, password } });
    } catch (e) {
      await ws.close().catch(() => {});
      throw e;
    }
  },
  { timeout: 180000 },
);

after(() => ws?.close());

describe('behind a login', () => {
  test('a request without credentials is asked for them', async () => {
    const res = await fetch(`${daemon.url}/`);
    assert.equal(res.status, 401);
    assert.equal(res.headers.get('www-authenticate'), 'Basic realm="sabrel-skerry", charset="UTF-8"');
  });

  test('every page loads under the policy of the door, and no query text shows', { timeout: 120000 }, async () => {
    const page = await browser.newPage();
    const seen = watchPage(page);
    const violations = [];
    page.on('console', (m) => {
      if (/Content Security Policy|Refused to/i.test(m.text())) violations.push(m.text());
    });
    const response = await page.goto(daemon.url);
    assert.equal(response.status(), 200);
    assert.match(response.headers()['content-security-policy'], /frame-ancestors 'none'/);
    assert.equal(response.headers()['x-frame-options'], 'DENY');
    await heading(page, 'Overview').waitFor();

    await showPage(page, 'Backends');
    const row = () => tableAfter(page, 'Backends').locator('tbody > tr', { has: page.locator('td', { hasText: /^primary$/ }) });
    // The idle and the blocked panel, each opened in turn: both list a "(hidden)" query.
    for (const column of [2, 4]) {
      await waitFor(async () => (await row().locator('td').nth(column).getByRole('button').count()) > 0, {
        what: `the button in column ${column}`,
      });
      await row().locator('td').nth(column).getByRole('button').click();
      const panel = row().locator('xpath=following-sibling::tr[1]/td');
      await waitFor(async () => (await panel.textContent()).includes('(hidden)'), { what: `(hidden) in panel ${column}` });
      assert.ok(!(await page.content()).includes(marker));
    }
    for (const p of pages) {
      await showPage(page, p.entry);
      assert.ok(!(await page.content()).includes(marker), p.entry);
    }
    assert.deepEqual(violations, []);
    assert.deepEqual(seen.errors, []);
    assert.deepEqual(seen.failed, []);
    // The event stream ran through the login too.
    assert.ok(seen.requests.some((u) => u.endsWith('/api/v1/events')));
    assert.ok(!daemon.log().includes(marker));
    assert.ok(!daemon.log().includes(password));
  });
});
