#!/usr/bin/env bash
# Runs bench_ingest_pipeline against a PostgreSQL 15 with fsync on (the
# durability a production database has) and a mosquitto broker of its own,
# both started here and stopped at the end. The build is optimised (Release)
# unless KOVA_BENCH_BUILD_TYPE names another type.
#
#   bench/ingest-bench.sh [BUILD_DIR]      (default: build-bench)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
. "$root/scripts/lib.sh"
build=${1:-$root/build-bench}

cmake -S "$root" -B "$build" -DKOVA_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE="${KOVA_BENCH_BUILD_TYPE:-Release}" >/dev/null
cmake --build "$build" --target bench_ingest_pipeline -j"${JOBS:-2}" >/dev/null

dir=$(mktemp -d /tmp/kova-bench.XXXXXX)
chmod 755 "$dir"
cleanup() {
  [ -f "$dir/mosquitto.pid" ] && kill "$(cat "$dir/mosquitto.pid")" 2>/dev/null || true
  pg_stop "$dir/pg"
  rm -rf "$dir"
}
trap cleanup EXIT

password="bench-$(openssl rand -hex 8)"
pg_port=$(free_port)
PG_FSYNC=on pg_init "$dir/pg" "$pg_port" "$password"
pg_start "$dir/pg"
pg_psql "$dir/pg" "$pg_port" "$password" postgres -c "CREATE DATABASE kova_template"
pg_psql "$dir/pg" "$pg_port" "$password" kova_template -f "$root/src/model/schema.sql" >/dev/null

mq_port=$(free_port)
mosquitto_conf "$dir/mosquitto.conf" "$mq_port"
"$(mosquitto_bin)" -c "$dir/mosquitto.conf" >"$dir/mosquitto.log" 2>&1 &
echo $! >"$dir/mosquitto.pid"
wait_port "$mq_port"

export KOVA_TEST_PGHOST=127.0.0.1 KOVA_TEST_PGPORT=$pg_port KOVA_TEST_PGUSER=kova
export KOVA_TEST_PGPASSWORD=$password KOVA_TEST_PGTEMPLATE=kova_template
export KOVA_TEST_PGBIN=$(pg_bin)
export KOVA_TEST_MQTT_HOST=127.0.0.1 KOVA_TEST_MQTT_PORT=$mq_port
"$build/bench/bench_ingest_pipeline"
