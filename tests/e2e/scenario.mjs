// The situation the dashboard is shown: a primary with WAL archiving, a streaming standby,
// an unused physical slot and a logical publication; a subscriber of another major running
// a slowed-down VACUUM; on the primary a lock chain (one holder, two waiters) and a backend
// idle in a transaction; a role without pg_monitor, which cannot list WAL files; and a
// server that is down.
import { Cluster, freePort, waitFor } from './harness.mjs';

const primaryMajor = Number(process.env.SKERRY_E2E_MAJOR || 17);
// Another major than the primary's; 16 reports subscription error counts but no conflicts.
const subscriberMajor = Number(process.env.SKERRY_E2E_SUBSCRIBER_MAJOR || 16);

// Big enough that VACUUM at one page per 100 ms outlasts the whole run.
const vacuumRows = 1000000;

export const lockTable = 'chain_t';
export const idleQuery = 'SELECT txid_current();';
export const holderQuery = `LOCK TABLE ${lockTable} IN ACCESS EXCLUSIVE MODE;`;
export const waiter1Query = `LOCK TABLE ${lockTable} IN ACCESS EXCLUSIVE MODE;`;
export const waiter2Query = `SELECT count(*) FROM ${lockTable};`;

export async function startScenario(ws) {
  const primary = await Cluster.start(ws, 'primary', primaryMajor, {
    sets: ['autovacuum=off', 'archive_mode=on', 'archive_command=/bin/true'],
  });
  await primary.query(`
    CREATE TABLE ${lockTable} (id int);
    CREATE TABLE items (id int PRIMARY KEY);
    CREATE PUBLICATION e2e_pub FOR TABLE items;
    SELECT pg_create_physical_replication_slot('e2e_spare', true);`);
  // The standby copies the primary's settings; it archives nothing of its own.
  const standby = await primary.startStandby('standby', { sets: ['archive_mode=off'] });

  const subscriber = await Cluster.start(ws, 'subscriber', subscriberMajor, { sets: ['autovacuum=off'] });
  await subscriber.query(`
    CREATE TABLE items (id int PRIMARY KEY);
    CREATE ROLE e2e_reader LOGIN;
    CREATE DATABASE warehouse;`);
  await subscriber.query(`CREATE TABLE vac_t AS SELECT g AS id, g AS v FROM generate_series(1, ${vacuumRows}) g`, {
    dbname: 'warehouse',
  });
  await subscriber.query(`CREATE SUBSCRIPTION e2e_sub CONNECTION '${primary.connStr()}' PUBLICATION e2e_pub`);
  await primary.waitUntil(
    `SELECT count(*) > 0 FROM pg_stat_replication WHERE application_name = 'e2e_sub' AND state = 'streaming'`,
  );

  // A replayed transaction gives the standby a last replay time; a switched segment gives
  // the archiver something to count.
  await primary.query('INSERT INTO items VALUES (1); SELECT pg_switch_wal();');
  await standby.waitUntil('SELECT count(*) = 1 FROM items');
  await subscriber.waitUntil('SELECT count(*) = 1 FROM items');
  await primary.waitUntil('SELECT archived_count > 0 FROM pg_stat_archiver');

  const holder = await primary.session();
  await holder.query(`BEGIN; ${holderQuery}`);
  // The first waiter queues for the exclusive lock, so the second waits for the holder and
  // for the first waiter both.
  const waiter1 = await primary.session();
  waiter1.send(`BEGIN; ${waiter1Query}`);
  await primary.waitUntil(`SELECT count(*) = 1 FROM pg_locks WHERE NOT granted`);
  const waiter2 = await primary.session();
  waiter2.send(waiter2Query);
  await primary.waitUntil(`SELECT count(*) = 2 FROM pg_locks WHERE NOT granted`);
  const idler = await primary.session();
  await idler.query(`BEGIN; ${idleQuery}`);

  const vacuum = await subscriber.session({ dbname: 'warehouse' });
  await vacuum.query('SET vacuum_cost_delay = 100; SET vacuum_cost_limit = 1;');
  vacuum.send('VACUUM (DISABLE_PAGE_SKIPPING) vac_t;');
  await subscriber.waitUntil('SELECT count(*) = 1 FROM pg_stat_progress_vacuum');

  const downPort = await freePort();
  return {
    primary,
    standby,
    subscriber,
    sessions: { holder, waiter1, waiter2, idler, vacuum },
    downPort,
    // Configuration order differs from name order on purpose: the API lists names sorted,
    // the Configuration page keeps the file's order.
    config: (refresh) => ({
      Refresh: refresh,
      Server: [
        { Name: 'primary', ConnStr: primary.connStr(), Tags: ['prod', 'eu'] },
        { Name: 'standby', ConnStr: standby.connStr(), Tags: ['prod'] },
        { Name: 'subscriber', ConnStr: subscriber.connStr(), Tags: ['analytics'] },
        { Name: 'restricted', ConnStr: subscriber.connStr({ user: 'e2e_reader', dbname: 'warehouse' }) },
        {
          Name: 'down',
          ConnStr: `host=127.0.0.1 port=${downPort} user=postgres dbname=postgres`,
          ConnectTimeout: '2s',
          Tags: ['lab'],
        },
      ],
    }),
  };
}

// Waits until every configured server has a snapshot that shows the whole situation.
export async function waitForSituation(daemon) {
  const ready = {
    down: (s) => Boolean(s.error),
    primary: (s) =>
      s.bes?.client_bes_blocked === 2 &&
      s.bes?.client_bes_idling_in_tx === 2 &&
      (s.wsrs ?? []).length === 3 &&
      s.wal_archived_count > 0,
    standby: (s) => s.standby?.receiver_status === 'streaming' && s.standby?.last_txn_time !== '',
    subscriber: (s) => s.vacuum_count === 1 && (s.subscribers ?? []).length === 1 && Boolean(s.progress?.length),
    restricted: (s) => s.fetched_at && !s.error,
  };
  await waitFor(
    async () => {
      for (const [name, ok] of Object.entries(ready)) {
        const snap = await daemon.snapshot(name);
        if (!ok(snap)) throw new Error(`${name} not ready: ${JSON.stringify(snap).slice(0, 400)}`);
      }
      return true;
    },
    { timeout: 60000, what: 'the scenario in the snapshots' },
  );
}
