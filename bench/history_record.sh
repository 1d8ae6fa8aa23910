#!/usr/bin/env bash
# Records the raw values that a server's history keeps, once a second from a
# throwaway PostgreSQL 17 cluster under a pgbench load whose rate changes every
# minute, as CSV (a header, then one row a second, the series in the order of
# ts::historySeries with the Unix second first): the fixture of the history's
# compression test and the points that bench_history feeds.
#   bench/history_record.sh [SECONDS] > tests/ts/fixtures/history_pgbench.csv
# SECONDS defaults to 900. Needs Debian's postgresql-client-15 (pgbench, psql).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-900}
work=$(mktemp -d)
chmod 755 "$work"
trap 'scripts/pg stop "$work/pg" >/dev/null 2>&1 || true; kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
scripts/pg start 17 "$work/pg" --set archive_mode=on --set "archive_command='/bin/true'" >/dev/null
run() { scripts/pg run "$work/pg" "$@"; }
run pgbench -q -i -s 5 >/dev/null 2>&1
# The load: a rate that changes every minute, as an application's does.
(
  for rate in 50 200 400 100 20 300 600 150 80 250 500 60 350 120 40 450; do
    run pgbench -n -c 4 -j 2 -R "$rate" -T 60 >/dev/null 2>&1 || true
  done
) &
sql="SELECT extract(epoch FROM now())::bigint,
  (SELECT sum(xact_commit + xact_rollback) FROM pg_stat_database),
  (SELECT sum(xact_commit) FROM pg_stat_database),
  (SELECT sum(xact_rollback) FROM pg_stat_database),
  (SELECT count(*) FILTER (WHERE state = 'active' AND backend_type = 'client backend'
                           AND COALESCE(wait_event_type, '') <> 'Lock') FROM pg_stat_activity),
  (SELECT count(*) FILTER (WHERE state = 'idle') FROM pg_stat_activity),
  (SELECT count(*) FILTER (WHERE state LIKE 'idle in transaction%') FROM pg_stat_activity),
  (SELECT count(*) FILTER (WHERE wait_event_type = 'Lock') FROM pg_stat_activity),
  (SELECT COALESCE(max(extract(epoch FROM now() - xact_start))::bigint, 0) FROM pg_stat_activity),
  (SELECT sum(tup_inserted) FROM pg_stat_database), (SELECT sum(tup_updated) FROM pg_stat_database),
  (SELECT sum(tup_deleted) FROM pg_stat_database), (SELECT sum(tup_fetched) FROM pg_stat_database),
  (SELECT sum(tup_returned) FROM pg_stat_database), (SELECT sum(blks_read) FROM pg_stat_database),
  (SELECT sum(blks_hit) FROM pg_stat_database), (SELECT sum(temp_bytes) FROM pg_stat_database),
  (SELECT sum(deadlocks) FROM pg_stat_database),
  pg_wal_lsn_diff(pg_current_wal_lsn(), '0/0')::bigint,
  '',
  (SELECT num_timed FROM pg_stat_checkpointer), (SELECT num_requested FROM pg_stat_checkpointer),
  (SELECT buffers_written * current_setting('block_size')::int FROM pg_stat_checkpointer),
  (SELECT buffers_clean * current_setting('block_size')::int FROM pg_stat_bgwriter),
  (SELECT archived_count FROM pg_stat_archiver), (SELECT failed_count FROM pg_stat_archiver),
  CASE WHEN extract(second FROM now())::int < 1
       THEN (SELECT sum(pg_database_size(oid)) FROM pg_database)::bigint END"
echo "t,transactions,commits,rollbacks,backends_active,backends_idle,backends_idle_in_transaction,backends_waiting,oldest_transaction_age,tuples_inserted,tuples_updated,tuples_deleted,tuples_fetched,tuples_returned,blocks_read,blocks_hit,temp_bytes,deadlocks,wal_bytes,replication_lag,checkpoints_timed,checkpoints_requested,checkpoint_write_bytes,bgwriter_write_bytes,wal_archived,wal_failed,database_size"
# One session that repeats the statement every second.
printf '%s \\watch 1\n' "$sql" | timeout "$seconds" scripts/pg run "$work/pg" psql -X -A -t -F, -q |
  grep -v '^$' || true
