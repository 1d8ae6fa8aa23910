// The dashboard over https: a daemon with a [Web] table serving a certificate from a throwaway
// CA made here with the openssl command line, Chromium told to accept it. The page, its files,
// the API and the event stream all come over TLS, and new snapshots arrive through the stream.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, test } from 'node:test';

import { heading, readTable, tableAfter, TIME } from './dashboard.mjs';
import {
  binary,
  Cluster,
  freePort,
  launchBrowser,
  run,
  stopProcess,
  toToml,
  waitFor,
  watchPage,
  Workspace,
} from './harness.mjs';

const refreshSeconds = 3;

let ws;
let url;
let browser;

async function makeCertificate() {
  const file = (name) => ws.path(name);
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];
  await run('openssl', ['req', '-x509', ...ec, '-days', '2', '-subj', '/CN=e2e CA']
    .concat(['-keyout', file('ca.key'), '-out', file('ca.pem')]));
  await run('openssl', ['req', ...ec, '-subj', '/CN=127.0.0.1']
    .concat(['-keyout', file('server.key'), '-out', file('server.csr')]));
  fs.writeFileSync(file('ext.cnf'), 'subjectAltName=IP:127.0.0.1,DNS:localhost\n');
  await run('openssl', [
    'x509', '-req', '-in', file('server.csr'), '-CA', file('ca.pem'), '-CAkey', file('ca.key'),
    '-CAcreateserial', '-days', '2', '-extfile', file('ext.cnf'), '-out', file('server.pem'),
  ]);
  return { cert: file('server.pem'), key: file('server.key') };
}

before(
  async () => {
    ws = Workspace.create('e2e-tls');
    try {
      const cluster = await Cluster.start(ws, 'pg', Number(process.env.SKERRY_E2E_MAJOR || 17));
      const { cert, key } = await makeCertificate();
      const config =
        toToml({ Refresh: `${refreshSeconds}s`, Server: [{ Name: 'alpha', ConnStr: cluster.connStr() }] }) +
        `\n[Web]\nTLSCertFile = ${JSON.stringify(cert)}\nTLSKeyFile = ${JSON.stringify(key)}\nHSTS = true\n`;
      const cfgFile = ws.path('daemon.toml');
      fs.writeFileSync(cfgFile, config);
      const port = await freePort();
      const logFile = ws.path('daemon.log');
      const log = fs.openSync(logFile, 'a');
      const daemon = ws.spawnTracked(binary, ['--listen', `127.0.0.1:${port}`, cfgFile], {
        stdio: ['ignore', log, log],
      });
      // Stopped with the workspace: a daemon left running would keep this test's process alive.
      ws.defer('stop the daemon', () => stopProcess(daemon));
      fs.closeSync(log);
      url = `https://127.0.0.1:${port}`;
      await waitFor(() => fs.readFileSync(logFile, 'utf8').includes('sabrel-skerry is running'), {
        timeout: 20000,
        what: 'the daemon to listen',
      });
      browser = await launchBrowser(ws, { ignoreHTTPSErrors: true });
    } catch (e) {
      await ws.close().catch(() => {});
      throw e;
    }
  },
  { timeout: 180000 },
);

after(() => ws?.close());

test('the dashboard loads over https and new snapshots arrive through the event stream', { timeout: 90000 }, async () => {
  const page = await browser.newPage();
  const seen = watchPage(page);
  try {
    const res = await page.goto(`${url}/`);
    assert.equal(res.status(), 200);
    assert.equal(res.headers()['strict-transport-security'], 'max-age=31536000');
    await heading(page, 'Overview').waitFor();
    const lastUpdated = async () => {
      const { body } = await readTable(tableAfter(page, 'Overview'));
      return body.find((r) => r[0].text === 'alpha')?.[8]?.text.trim();
    };
    const first = await waitFor(async () => TIME.test((await lastUpdated()) ?? '') && lastUpdated(), {
      what: 'a snapshot of alpha',
    });
    await waitFor(async () => (await lastUpdated()) !== first && TIME.test(await lastUpdated()), {
      timeout: (refreshSeconds + 10) * 1000,
      what: `a newer snapshot than ${first}`,
    });
    assert.ok(seen.requests.includes(`${url}/api/v1/events`), `requests: ${seen.requests}`);
    // The page reads the list once; what follows comes by the stream.
    assert.equal(seen.requests.filter((u) => u.endsWith('/api/v1/info')).length, 1);
    for (const u of seen.requests) assert.ok(u.startsWith('https://'), `not over https: ${u}`);
    assert.deepEqual(seen.failed, []);
    assert.deepEqual(seen.errors, []);
  } finally {
    await page.close();
  }
});
