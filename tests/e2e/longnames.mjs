// The situation of scenario.mjs with the long names operators give things: servers, a slot, a
// subscription (and its slot) and a table being vacuumed whose names are long words joined by underscores,
// one server name of 64 characters with a word longer than any column, and a second server
// under a name that sorts first so that it heads every table.
import { startScenario } from './scenario.mjs';

export const longNames = {
  primary: 'primary_eu_west_production',
  standby: 'standby_replica_paused_reporting',
  subscriber: 'subscriber_analytics_warehouse',
  restricted: 'restricted_monitoring_role_on_warehouse',
  down: 'down_unreachable_host_in_basement',
  // 64 characters, the longest a name may be, with one word of 38.
  huge: 'audit_bigledgerentriesbymonthandcustomeraccount_partitioned_view',
};
export const longSlot = 'lost_standby_in_the_old_data_centre_basement';
export const longSubscription = 'streaming_changes_to_the_analytics_warehouse';
export const longTable = 'audit_big_ledger_entries_by_month_and_customer';

export async function startLongNames(ws) {
  const world = await startScenario(ws);
  const { primary, subscriber } = world;
  await primary.query(`SELECT pg_create_physical_replication_slot('${longSlot}', true);`);
  // The primary's open transactions would hold up a logical slot there: the second
  // subscription is fed by the subscriber's own postgres database, into warehouse, from a
  // slot made beforehand (a subscription cannot make one on its own server).
  await subscriber.query(`
    CREATE PUBLICATION long_pub FOR TABLE items;
    SELECT pg_create_logical_replication_slot('${longSubscription}', 'pgoutput');`);
  await subscriber.query(
    `CREATE TABLE items (id int PRIMARY KEY);
     CREATE SUBSCRIPTION ${longSubscription} CONNECTION '${subscriber.connStr()}' PUBLICATION long_pub
       WITH (create_slot = false, copy_data = false);`,
    { dbname: 'warehouse' },
  );
  await subscriber.query(`CREATE TABLE ${longTable} AS SELECT g AS id FROM generate_series(1, 1000000) g`, {
    dbname: 'warehouse',
  });
  const vacuum = await subscriber.session({ dbname: 'warehouse' });
  await vacuum.query('SET vacuum_cost_delay = 100; SET vacuum_cost_limit = 1;');
  vacuum.send(`VACUUM (DISABLE_PAGE_SKIPPING) ${longTable};`);
  await subscriber.waitUntil('SELECT count(*) = 2 FROM pg_stat_progress_vacuum');
  const base = world.config('1s').Server;
  const byName = Object.fromEntries(base.map((s) => [s.Name, s]));
  return {
    ...world,
    config: (refresh) => ({
      Refresh: refresh,
      Server: [
        ...base.map((s) => ({ ...s, Name: longNames[s.Name] })),
        { ...byName.primary, Name: longNames.huge, Tags: ['prod'] },
      ],
    }),
  };
}
