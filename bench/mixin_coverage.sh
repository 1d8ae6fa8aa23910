#!/usr/bin/env bash
# Which postgres-mixin expressions get data from the daemon and which from
# postgres_exporter, on the same clusters in the same minutes: a primary with
# activity and a standby on a slot, that standby, a logical subscriber of the
# primary, and a server that is down. The daemon is one Prometheus's
# http_sd target set; one exporter per server is another Prometheus's static
# targets, `instance` set to the server's name; both scrape every 5 s (the
# exporter takes a second to give up on the down server). Each expression
# is asked of both through the query API; it counts when it returns a
# series for every server it should. Then series and bytes of one scrape of
# the primary.
#
#   bench/mixin_coverage.sh
#
# Environment: SKERRY_BUILD (default build/release), SKERRY_BENCH_MAJOR (default 15).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/scratch.sh

build=${SKERRY_BUILD:-build/release}
major=${SKERRY_BENCH_MAJOR:-15}
binary=$build/sabrel-skerry
exporter=/usr/bin/prometheus-postgres-exporter
psql=/usr/lib/postgresql/15/bin/psql
[ -x "$binary" ] || { echo "build $build first ($binary missing)" >&2; exit 1; }
for tool in "$exporter" /usr/bin/prometheus "$psql"; do
  [ -x "$tool" ] || { echo "install $tool first (scripts/setup)" >&2; exit 1; }
done
chmod 755 "$tmp"
trap 'cleanup; for c in primary standby subscriber; do scripts/pg stop "$tmp/$c" >/dev/null 2>&1 || true; done' EXIT

fact() { sed -n "s/^$1=//p" <<<"$2"; }
declare -A connstr port
start() {
  local facts
  facts=$("$@" --owner $$)
  connstr[$name]=$(fact connstr "$facts")
  port[$name]=$(fact port "$facts")
}
name=primary start scripts/pg start "$major" "$tmp/primary"
sql() { "$psql" -X -At -h 127.0.0.1 -p "${port[$1]}" -U postgres -d postgres -c "$2"; }
sql primary "CREATE TABLE items (id int PRIMARY KEY); CREATE PUBLICATION pub FOR TABLE items;
  SELECT pg_create_physical_replication_slot('standby_slot')" >/dev/null
name=standby start scripts/pg standby "$tmp/primary" "$tmp/standby" --set primary_slot_name=standby_slot
name=subscriber start scripts/pg start "$major" "$tmp/subscriber"
sql subscriber "CREATE TABLE items (id int PRIMARY KEY)" >/dev/null
sql subscriber "CREATE SUBSCRIPTION sub CONNECTION 'host=127.0.0.1 port=${port[primary]} user=postgres dbname=postgres' PUBLICATION pub" >/dev/null
echo "== PostgreSQL $major: primary ${port[primary]}, standby ${port[standby]}, subscriber ${port[subscriber]}"

daemon_port=$(free_port)
{
  printf 'Refresh = "1s"\n'
  for s in primary standby subscriber; do
    printf '[[Server]]\nName = "%s"\nConnStr = "%s"\n' "$s" "${connstr[$s]}"
  done
  printf '[[Server]]\nName = "down"\nConnStr = "host=127.0.0.1 port=1 connect_timeout=1"\n'
} >"$tmp/skerry.toml"
"$binary" --listen "127.0.0.1:$daemon_port" --logfile "$tmp/daemon.log" "$tmp/skerry.toml" &
pids+=($!)

declare -A exporter_port
for s in primary standby subscriber down; do
  exporter_port[$s]=$(free_port)
  p=${port[$s]:-1}
  DATA_SOURCE_NAME="host=127.0.0.1 port=$p user=postgres dbname=postgres sslmode=disable connect_timeout=1" \
    "$exporter" --web.listen-address="127.0.0.1:${exporter_port[$s]}" >"$tmp/exporter-$s.log" 2>&1 &
  pids+=($!)
done

prometheus() {  # NAME SCRAPE_CONFIGS
  local p
  p=$(free_port)
  printf 'global:\n  scrape_interval: 5s\n  scrape_timeout: 4s\nscrape_configs:\n%s' "$2" >"$tmp/$1.yml"
  /usr/bin/prometheus --config.file="$tmp/$1.yml" --storage.tsdb.path="$tmp/$1-tsdb" \
    --web.listen-address="127.0.0.1:$p" >"$tmp/$1.log" 2>&1 &
  pids+=($!)
  echo "$p"
}
ours=$(prometheus ours "  - job_name: skerry
    http_sd_configs:
      - url: http://127.0.0.1:$daemon_port/api/v1/sd
        refresh_interval: 5s
")
targets=""
for s in primary standby subscriber down; do
  targets+="      - targets: ['127.0.0.1:${exporter_port[$s]}']
        labels: {instance: $s, server: $s}
"
done
theirs=$(prometheus theirs "  - job_name: exporter
    static_configs:
$targets")

# Activity on the primary, then two minutes of scrapes so that rates have data.
sql primary "INSERT INTO items SELECT generate_series(1, 1000)" >/dev/null
sql primary "BEGIN; DELETE FROM items; ROLLBACK" >/dev/null || true
sql primary "SELECT count(*) FROM items" >/dev/null
sleep 75

# what | expression | the servers that must each have a series
expressions=$(cat <<'EOF'
server down|pg_up != 1|down
too many connections|sum by (instance) (pg_stat_activity_count) / sum by (instance) (pg_settings_max_connections)|primary standby subscriber
rollback ratio|sum by (instance) (rate(pg_stat_database_xact_rollback[1m])) / sum by (instance) (rate(pg_stat_database_xact_commit[1m]))|primary standby subscriber
cache hit ratio|sum by (instance) (rate(pg_stat_database_blks_hit[1m])) / (sum by (instance) (rate(pg_stat_database_blks_hit[1m])) + sum by (instance) (rate(pg_stat_database_blks_read[1m])))|primary standby subscriber
deadlocks|sum by (instance) (rate(pg_stat_database_deadlocks[1m]))|primary standby subscriber
too many locks|sum by (instance) (pg_locks_count) / on (instance) (pg_settings_max_locks_per_transaction * pg_settings_max_connections)|primary standby subscriber
long transactions|max by (instance) (pg_stat_activity_max_tx_duration)|primary standby subscriber
scrape errors|max by (instance) (pg_exporter_last_scrape_error)|primary standby subscriber down
requested checkpoints|rate(pg_stat_bgwriter_checkpoints_req_total[1m]) or rate(pg_stat_checkpointer_num_requested_total[1m])|primary standby subscriber
replica role|pg_replication_is_replica|primary standby subscriber
slots|max by (instance) (pg_replication_slots_active)|primary
slot WAL retained|max by (instance) (pg_replication_slots_pg_wal_lsn_diff)|primary
standby WAL behind|max by (instance) (pg_stat_replication_pg_wal_lsn_diff)|primary
EOF
)
instances() {  # PORT EXPR: the sorted instances of its series
  curl -sfG "127.0.0.1:$1/api/v1/query" --data-urlencode "query=$2" |
    python3 -c 'import json,sys; r=json.load(sys.stdin)["data"]["result"]; print(" ".join(sorted(x["metric"].get("instance","") for x in r)))'
}
n=0 got_ours=0 got_theirs=0
while IFS='|' read -r what expr want; do
  want=$(tr ' ' '\n' <<<"$want" | sort | xargs)
  a=$(instances "$ours" "$expr")
  b=$(instances "$theirs" "$expr")
  n=$((n + 1))
  [ "$a" = "$want" ] && got_ours=$((got_ours + 1))
  [ "$b" = "$want" ] && got_theirs=$((got_theirs + 1))
  printf '%-22s daemon: %-3s exporter: %-3s (daemon [%s], exporter [%s])\n' "$what" \
    "$([ "$a" = "$want" ] && echo yes || echo no)" "$([ "$b" = "$want" ] && echo yes || echo no)" "$a" "$b"
done <<<"$expressions"
echo "expressions with data for every server they should: daemon $got_ours of $n, exporter $got_theirs of $n"

# One scrape of the primary from each: series (sample lines) and bytes.
count() { curl -sf "$1" >"$tmp/reply"; echo "series=$(grep -vc '^#' "$tmp/reply") bytes=$(stat -c %s "$tmp/reply")"; }
echo "primary, text 0.0.4: daemon /metrics?server=primary $(count "127.0.0.1:$daemon_port/metrics?server=primary"); exporter $(count "127.0.0.1:${exporter_port[primary]}/metrics")"
echo "exporter reply without go_*, promhttp_*, process_*: series=$(grep -v '^#' "$tmp/reply" | grep -vcE '^(go_|promhttp_|process_)')"
