// Life cycle of everything a browser test needs: throwaway PostgreSQL clusters (scripts/pg),
// long-lived psql sessions that hold locks and transactions open, the daemon, nginx and
// Debian's chromium. Every resource is registered with the workspace as it is taken, so
// that close() releases all of it on every way out, and a detached watchdog does the same
// when the test process dies without running close().
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

export const sourceDir = path.resolve(process.env.SKERRY_SOURCE_DIR || path.join(here, '../..'));
export const binary = path.resolve(process.env.SKERRY_BINARY || path.join(sourceDir, 'build/ci/sabrel-skerry'));
export const artifactsDir = path.resolve(
  process.env.SKERRY_E2E_ARTIFACTS || path.join(sourceDir, 'build/e2e-artifacts'),
);
export const chromiumPath = process.env.SKERRY_CHROMIUM || '/usr/bin/chromium';
const pgScript = path.join(sourceDir, 'scripts/pg');

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `probe` until it returns a truthy value without throwing; returns that value.
export async function waitFor(probe, { timeout = 30000, interval = 200, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
      last = `last value: ${JSON.stringify(value)}`;
    } catch (e) {
      last = e?.message ?? String(e);
    }
    if (Date.now() > deadline) throw new Error(`timed out after ${timeout} ms waiting for ${what} (${last})`);
    await sleep(interval);
  }
}

function procStartTime(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19];
  } catch {
    return null;
  }
}

// Runs a command to its end; rejects with its output when it fails.
export function run(cmd, args, { input, env, timeout = 180000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    const timer = setTimeout(() => child.kill('SIGKILL'), timeout);
    child.on('error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      if (code === 0) resolve({ stdout, stderr });
      else reject(new Error(`${cmd} ${args.join(' ')}: exit ${code ?? signal}\n${stderr}${stdout}`));
    });
    child.stdin.end(input ?? '');
  });
}

export const pg = (...args) => run('bash', [pgScript, ...args]);

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// A TCP server that accepts connections and never answers, as a PostgreSQL server that hangs
// would: a collector connecting to it waits for its connect time-out. release() resets every
// held connection and every later one at once.
export async function startSilentServer(ws) {
  const held = new Set();
  let holding = true;
  const server = net.createServer((socket) => {
    socket.on('error', () => {});
    if (!holding) return socket.resetAndDestroy();
    held.add(socket);
    socket.on('close', () => held.delete(socket));
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const release = () => {
    holding = false;
    for (const socket of held) socket.resetAndDestroy();
  };
  ws.defer('close the silent server', () => {
    release();
    return new Promise((resolve) => server.close(resolve));
  });
  return { port: server.address().port, release };
}

// Waits for a child process to end, sending SIGKILL after `grace` ms.
export function stopProcess(child, signal = 'SIGTERM', grace = 10000) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => child.kill('SIGKILL'), grace);
    child.once('exit', () => {
      clearTimeout(timer);
      resolve();
    });
    child.kill(signal);
  });
}

export class Workspace {
  // The root directory must be reachable by the unprivileged PostgreSQL user, and short:
  // a cluster's socket path has to fit in 107 bytes.
  static create(name) {
    const root = fs.mkdtempSync(path.join(os.tmpdir(), `skerry-${name}-`));
    fs.chmodSync(root, 0o755);
    const ws = new Workspace(root);
    fs.writeFileSync(ws.watchFile, `dir ${root}\n`);
    const dog = spawn(
      process.execPath,
      [path.join(here, 'watchdog.mjs'), String(process.pid), ws.watchFile, pgScript],
      {
        detached: true,
        stdio: 'ignore',
      },
    );
    dog.unref();
    ws.#installSignalHandlers();
    return ws;
  }

  #cleanups = [];
  #closing = null;
  #onSignal = null;

  constructor(root) {
    this.root = root;
    this.watchFile = path.join(root, '.watch');
  }

  path(...parts) {
    return path.join(this.root, ...parts);
  }

  // Tells the watchdog about a resource to release if this process dies.
  track(kind, value) {
    const line = kind === 'pid' ? `pid ${value} ${procStartTime(value)}` : `${kind} ${value}`;
    fs.appendFileSync(this.watchFile, `${line}\n`);
  }

  defer(what, fn) {
    this.#cleanups.push({ what, fn });
  }

  spawnTracked(cmd, args, opts = {}) {
    const child = spawn(cmd, args, opts);
    if (child.pid) this.track('pid', child.pid);
    return child;
  }

  close() {
    this.#closing ??= (async () => {
      const errors = [];
      while (this.#cleanups.length) {
        const { what, fn } = this.#cleanups.pop();
        try {
          await fn();
        } catch (e) {
          errors.push(`${what}: ${e.message}`);
        }
      }
      fs.rmSync(this.root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
      process.off('SIGINT', this.#onSignal);
      process.off('SIGTERM', this.#onSignal);
      process.off('SIGHUP', this.#onSignal);
      if (errors.length) throw new Error(`clean-up failed:\n${errors.join('\n')}`);
    })();
    return this.#closing;
  }

  #installSignalHandlers() {
    this.#onSignal = (signal) => {
      const code = 128 + (os.constants.signals[signal] ?? 1);
      this.close().finally(() => process.exit(code));
    };
    process.on('SIGINT', this.#onSignal);
    process.on('SIGTERM', this.#onSignal);
    process.on('SIGHUP', this.#onSignal);
  }
}

function parseFacts(text) {
  const facts = {};
  for (const line of text.split('\n')) {
    const i = line.indexOf('=');
    if (i > 0) facts[line.slice(0, i)] = line.slice(i + 1);
  }
  return facts;
}

export class Cluster {
  constructor(ws, facts) {
    this.ws = ws;
    this.dir = facts.dir;
    this.port = Number(facts.port);
    this.major = Number(facts.major);
    this.version = facts.version;
    this.applicationName = facts.application_name ?? '';
  }

  static async start(ws, name, major, { sets = [] } = {}) {
    const dir = ws.path(name);
    ws.track('cluster', dir);
    ws.defer(`stop cluster ${name}`, () => pg('stop', dir));
    const args = ['start', String(major), dir, '--owner', String(process.pid)];
    for (const s of sets) args.push('--set', s);
    const { stdout } = await pg(...args);
    return new Cluster(ws, parseFacts(stdout));
  }

  async startStandby(name, { sets = [] } = {}) {
    const dir = this.ws.path(name);
    this.ws.track('cluster', dir);
    this.ws.defer(`stop cluster ${name}`, () => pg('stop', dir));
    const args = ['standby', this.dir, dir, '--owner', String(process.pid)];
    for (const s of sets) args.push('--set', s);
    const { stdout } = await pg(...args);
    const standby = new Cluster(this.ws, parseFacts(stdout));
    await this.waitUntil(
      `SELECT count(*) > 0 FROM pg_stat_replication
        WHERE application_name = '${standby.applicationName}' AND state = 'streaming'`,
    );
    return standby;
  }

  connStr({ user = 'postgres', dbname = 'postgres' } = {}) {
    return `host=127.0.0.1 port=${this.port} user=${user} dbname=${dbname}`;
  }

  // Statements on a connection of their own, each in its own transaction; the rows they
  // print, each a list of texts.
  async query(sql, { dbname = 'postgres' } = {}) {
    const { stdout } = await run(
      'bash',
      [pgScript, 'psql', this.dir, '-qAt', '-F', '\t', '-v', 'ON_ERROR_STOP=1', '-d', dbname],
      {
        input: sql,
      },
    );
    return stdout
      .split('\n')
      .filter((l) => l !== '')
      .map((l) => l.split('\t'));
  }

  async value(sql, opts) {
    const rows = await this.query(sql, opts);
    return rows[0]?.[0];
  }

  waitUntil(sql, { dbname, timeout = 60000 } = {}) {
    return waitFor(async () => (await this.value(sql, { dbname })) === 't', { timeout, what: sql.trim() });
  }

  // A psql session that stays open: for transactions, locks and commands that must keep
  // running while the dashboard looks at them.
  async session({ dbname = 'postgres' } = {}) {
    const s = new Session(this.ws, this.dir, dbname);
    s.pid = Number((await s.query('SELECT pg_backend_pid();'))[0]);
    return s;
  }
}

let markerSeq = 0;

export class Session {
  #out = '';
  #waiters = [];

  constructor(ws, dir, dbname) {
    this.stderr = '';
    this.child = ws.spawnTracked('bash', [pgScript, 'psql', dir, '-qAt', '-d', dbname], {
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.child.stdout.setEncoding('utf8');
    this.child.stdout.on('data', (d) => {
      this.#out += d;
      this.#wake();
    });
    this.child.stderr.on('data', (d) => (this.stderr += d));
    this.child.stdin.on('error', () => {});
    this.exited = new Promise((resolve) => this.child.on('exit', resolve));
    ws.defer(`end psql session in ${dir}`, () => this.close());
  }

  #wake() {
    for (const w of this.#waiters.splice(0)) w();
  }

  // Sends statements without waiting: for one that blocks on a lock or runs for long.
  send(sql) {
    this.child.stdin.write(`${sql}\n`);
  }

  // Sends statements and returns the output lines they printed.
  async query(sql, timeout = 30000) {
    const marker = `__done_${++markerSeq}__`;
    this.send(`${sql}\n\\echo ${marker}`);
    const deadline = Date.now() + timeout;
    for (;;) {
      const at = this.#out.indexOf(`${marker}\n`);
      if (at >= 0) {
        const lines = this.#out.slice(0, at).split('\n').filter(Boolean);
        this.#out = this.#out.slice(at + marker.length + 1);
        return lines;
      }
      if (Date.now() > deadline) throw new Error(`psql: no answer to ${sql}: ${this.stderr}`);
      await Promise.race([new Promise((r) => this.#waiters.push(r)), sleep(200), this.exited]);
    }
  }

  async close() {
    this.child.stdin.end();
    await Promise.race([this.exited, sleep(3000)]);
    await stopProcess(this.child);
  }
}

// A TOML document from { Refresh, ..., Server: [{ Name, ConnStr, Tags, ... }] }.
export function toToml(config) {
  const value = (v) => (Array.isArray(v) ? `[${v.map(value).join(', ')}]` : JSON.stringify(v));
  const lines = [];
  const isTable = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  for (const [k, v] of Object.entries(config)) if (k !== 'Server' && !isTable(v)) lines.push(`${k} = ${value(v)}`);
  for (const [k, v] of Object.entries(config)) {
    if (k === 'Server' || !isTable(v)) continue;
    lines.push('', `[${k}]`);
    for (const [key, item] of Object.entries(v)) lines.push(`${key} = ${value(item)}`);
  }
  for (const server of config.Server ?? []) {
    lines.push('', '[[Server]]');
    for (const [k, v] of Object.entries(server)) lines.push(`${k} = ${value(v)}`);
  }
  return `${lines.join('\n')}\n`;
}

export async function getJson(url) {
  const res = await fetch(url);
  if (!res.ok) throw new Error(`GET ${url}: ${res.status}`);
  return res.json();
}

export class Daemon {
  constructor(child, url, logFile) {
    this.child = child;
    this.url = url;
    this.logFile = logFile;
  }

  // Starts the daemon on a loopback port (a free one unless given) and waits until its API
  // answers.
  // `tables` is TOML text put after the rest (a [Web.Users] table); `headers` go with the
  // requests that wait for it (an Authorization header when users are configured).
  static async start(ws, name, config, { port: fixedPort, exturl, basePath = '', tables = '', headers = {} } = {}) {
    if (!fs.existsSync(binary)) throw new Error(`no daemon binary at ${binary} (set SKERRY_BINARY)`);
    const cfgFile = ws.path(`${name}.toml`);
    fs.writeFileSync(cfgFile, toToml(config) + tables);
    const logFile = ws.path(`${name}.log`);
    for (let attempt = 1; ; attempt++) {
      const port = fixedPort ?? (await freePort());
      const args = ['--listen', `127.0.0.1:${port}`];
      if (exturl) args.push('--exturl', exturl);
      args.push(cfgFile);
      const log = fs.openSync(logFile, 'a');
      const child = ws.spawnTracked(binary, args, { stdio: ['ignore', log, log] });
      fs.closeSync(log);
      const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code ?? -1)));
      ws.defer(`stop daemon ${name}`, async () => {
        await stopProcess(child);
        saveArtifact(logFile, `${name}.log`);
      });
      const url = `http://127.0.0.1:${port}${basePath}`;
      const up = await Promise.race([
        waitFor(() => fetch(`${url}/api/v1/info`, { headers }).then((r) => r.ok), {
          timeout: 20000,
          what: `${name} to answer`,
        }),
        exited.then((code) => ({ exited: code })),
      ]);
      if (up === true) return new Daemon(child, url, logFile);
      // Another process may have taken the port between the probe and the bind.
      const taken = fs.readFileSync(logFile, 'utf8').includes('failed to start http server');
      if (attempt < 3 && taken && fixedPort === undefined) continue;
      throw new Error(`daemon ${name} exited with ${up.exited}:\n${fs.readFileSync(logFile, 'utf8')}`);
    }
  }

  // Stops it before the end of the run (its deferred stop then finds it gone).
  stop() {
    return stopProcess(this.child);
  }

  info() {
    return getJson(`${this.url}/api/v1/info`);
  }

  snapshot(name) {
    return getJson(`${this.url}/api/v1/server/${name}`);
  }

  detail(name, prop) {
    return getJson(`${this.url}/api/v1/server/${name}/${prop}`);
  }

  log() {
    return fs.readFileSync(this.logFile, 'utf8');
  }
}

// nginx in the foreground with its own configuration, pid file, logs and temporary files,
// forwarding `prefix` (and everything below it) unchanged to the daemon.
export async function startNginx(ws, { prefix, upstream }) {
  const dir = ws.path('nginx');
  fs.mkdirSync(path.join(dir, 'logs'), { recursive: true });
  for (let attempt = 1; ; attempt++) {
    const port = await freePort();
    // Workers of a master started by root would run as "nobody", which cannot use the
    // temporary files in this directory.
    const user = process.getuid() === 0 ? 'user root;\n' : '';
    fs.writeFileSync(
      path.join(dir, 'nginx.conf'),
      `${user}daemon off;
worker_processes 1;
pid ${dir}/nginx.pid;
error_log ${dir}/logs/error.log info;
events { worker_connections 256; }
http {
  access_log ${dir}/logs/access.log;
  client_body_temp_path ${dir}/client_body;
  proxy_temp_path ${dir}/proxy;
  fastcgi_temp_path ${dir}/fastcgi;
  uwsgi_temp_path ${dir}/uwsgi;
  scgi_temp_path ${dir}/scgi;
  server {
    listen 127.0.0.1:${port};
    location ${prefix} {
      proxy_pass ${upstream};
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host $http_host;
      proxy_set_header X-Forwarded-For $remote_addr;
    }
  }
}
`,
    );
    const log = fs.openSync(path.join(dir, 'logs/stderr.log'), 'a');
    const child = ws.spawnTracked(
      '/usr/sbin/nginx',
      ['-p', dir, '-c', path.join(dir, 'nginx.conf'), '-e', path.join(dir, 'logs/error.log')],
      { stdio: ['ignore', log, log] },
    );
    fs.closeSync(log);
    ws.defer('stop nginx', async () => {
      await stopProcess(child, 'SIGQUIT');
      for (const f of ['error.log', 'access.log']) saveArtifact(path.join(dir, 'logs', f), `nginx-${f}`);
    });
    const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code ?? -1)));
    const base = `http://127.0.0.1:${port}`;
    const up = await Promise.race([
      waitFor(() => fetch(`${base}/nginx-probe`).then(() => true), { timeout: 10000, what: 'nginx' }),
      exited.then((code) => ({ exited: code })),
    ]);
    if (up === true) return { url: base, port };
    const errors = fs.readFileSync(path.join(dir, 'logs/error.log'), 'utf8');
    if (attempt < 3 && errors.includes('Address already in use')) continue;
    throw new Error(`nginx exited with ${up.exited}:\n${errors}`);
  }
}

export function saveArtifact(file, name) {
  try {
    fs.mkdirSync(artifactsDir, { recursive: true });
    fs.copyFileSync(file, path.join(artifactsDir, name));
  } catch {}
}

export const chromiumFlags = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Chromium with a fresh profile directory; the browser ends with the workspace. `options` are
// added to the context's (e.g. ignoreHTTPSErrors).
export async function launchBrowser(ws, options = {}) {
  let chromium;
  try {
    ({ chromium } = await import('playwright-core'));
  } catch (e) {
    throw new Error(`playwright-core is missing: run "npm ci" in ${here} (${e.message})`);
  }
  const profile = ws.path('chromium-profile');
  fs.mkdirSync(profile);
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: chromiumFlags,
    viewport: { width: 1280, height: 800 },
    timezoneId: 'UTC',
    locale: 'en-US',
    ...options,
  });
  ws.defer('close chromium', () => context.close());
  return context;
}

// The page's console messages, uncaught errors, failed requests and answers of 400 and up.
export function watchPage(page) {
  const seen = { console: [], errors: [], failed: [], requests: [] };
  page.on('console', (m) => seen.console.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => seen.errors.push(e.message));
  page.on('requestfailed', (r) => {
    // A reload or a closed page cancels what is under way (the event stream, a snapshot
    // request): no fault of the page.
    const error = r.failure()?.errorText;
    if (error !== 'net::ERR_ABORTED') seen.failed.push(`${r.url()}: ${error}`);
  });
  page.on('request', (r) => seen.requests.push(r.url()));
  page.on('response', (r) => {
    if (r.status() >= 400) seen.failed.push(`${r.url()}: ${r.status()}`);
  });
  return seen;
}
