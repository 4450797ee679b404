#!/usr/bin/env bash
# Runs the server on a local default: a private PostgreSQL 15 cluster and a
# mosquitto broker kept under .run/, the schema loaded, a conf.json pointing
# at them, and kovatornixrc in the foreground in service mode.
# Ctrl-C stops everything this script started.
#
#   KOVA_RUN_PG_PORT    PostgreSQL port (default 55432)
#   KOVA_RUN_MQTT_PORT  mosquitto port (default 51883)
set -euo pipefail
cd "$(dirname "$0")"
top=$(pwd)
. scripts/lib.sh

./scripts/install-deps
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" --target kovatornixrc

run="$top/.run"
pg_port=${KOVA_RUN_PG_PORT:-55432}
mq_port=${KOVA_RUN_MQTT_PORT:-51883}
mkdir -p "$run"
chmod 755 "$run"

mosquitto_pid=""
cleanup() {
  trap - EXIT INT TERM
  echo "run.sh: stopping mosquitto and PostgreSQL"
  [ -n "$mosquitto_pid" ] && kill "$mosquitto_pid" 2>/dev/null && wait "$mosquitto_pid" 2>/dev/null
  pg_stop "$run/pg"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# PostgreSQL: created once, kept between runs.
if [ ! -f "$run/pg-password" ]; then
  rm -rf "$run/pg"
  (umask 077 && openssl rand -hex 16 >"$run/pg-password")
  pg_init "$run/pg" "$pg_port" "$(cat "$run/pg-password")"
fi
password=$(cat "$run/pg-password")
pg_stop "$run/pg"   # a leftover from an interrupted run
pg_start "$run/pg"
if [ -z "$(pg_psql "$run/pg" "$pg_port" "$password" postgres -tAc \
  "SELECT 1 FROM pg_database WHERE datname = 'kova'")" ]; then
  pg_psql "$run/pg" "$pg_port" "$password" postgres -c "CREATE DATABASE kova"
fi
pg_psql "$run/pg" "$pg_port" "$password" kova -f src/model/schema.sql >/dev/null

# mosquitto: plain listener on loopback.
mosquitto_conf "$run/mosquitto.conf" "$mq_port"
"$(mosquitto_bin)" -c "$run/mosquitto.conf" >"$run/mosquitto.log" 2>&1 &
mosquitto_pid=$!
wait_port "$mq_port"

# conf.json in the server's data folder, readable by this user only. Its
# database password is the private cluster's, written in the clear: the
# server protects it in the file when it loads it.
export KOVA_COMMON_APPDATA="$run/appdata"
data="$KOVA_COMMON_APPDATA/Kova/tornixsrv"
mkdir -p "$data"
(umask 077 && printf '{"database":{"server":"127.0.0.1","database":"kova","username":"kova","password":"%s","port":%s},"mqtt":{"broker_hostname":"127.0.0.1","port":%s,"username":"kova","password":"","client_id":"","auto_reconnect":true,"auto_reconnect_interval":10,"use_ssl":false},"consolidacao":{"qtde_threads":10}}\r\n' \
  "$password" "$pg_port" "$mq_port" >"$data/conf.json")

echo "run.sh: PostgreSQL on 127.0.0.1:$pg_port (database kova), mosquitto on 127.0.0.1:$mq_port"
echo "run.sh: logs in build/Log; Ctrl-C stops"
set +e
./build/kovatornixrc
status=$?
set -e
echo "run.sh: kovatornixrc exited with status $status"
exit "$status"
