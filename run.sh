#!/usr/bin/env bash
# Runs the server on a local default: a private PostgreSQL 15 cluster and a
# mosquitto broker kept under .run/ (as root the cluster is in a folder of
# the postgres user's own, see pg_cluster_dir), the schema loaded, a conf.json pointing
# at them, and kovatornixrc in the foreground in service mode.
# Ctrl-C stops everything this script started.
#
#   ./run.sh --demo     also plays eight collectors (two days of back-fill, then
#                       live) and shows a refreshing status line
#
#   KOVA_RUN_PG_PORT    PostgreSQL port (default 55432)
#   KOVA_RUN_MQTT_PORT  mosquitto port (default 51883)
#   KOVA_METRICS_PORT   the server's /metrics, /livez and /readyz (default 9765)
set -euo pipefail
cd "$(dirname "$0")"
top=$(pwd)
. scripts/lib.sh

demo=false
case "${1:-}" in
  --demo) demo=true ;;
  "") ;;
  *) echo "usage: ./run.sh [--demo]" >&2; exit 2 ;;
esac

./scripts/install-deps
cmake -S . -B build >/dev/null
targets=(kovatornixrc)
$demo && targets+=(collector-sim)
cmake --build build -j"$(nproc)" --target "${targets[@]}"

run="$top/.run"
pg_port=${KOVA_RUN_PG_PORT:-55432}
mq_port=${KOVA_RUN_MQTT_PORT:-51883}
export KOVA_METRICS_PORT=${KOVA_METRICS_PORT:-9765}
metrics="http://127.0.0.1:$KOVA_METRICS_PORT/metrics"
mkdir -p "$run"
chmod 755 "$run"
pg=$(pg_cluster_dir "$run")

mosquitto_pid=""
server_pid=""
sim_pid=""
stop_child() {
  [ -n "$1" ] || return 0
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  trap - EXIT INT TERM
  # A killed child's wait fails; under set -e that would end the clean-up
  # before PostgreSQL is stopped.
  stop_child "$sim_pid"
  stop_child "$server_pid"
  echo
  echo "run.sh: stopping mosquitto and PostgreSQL"
  stop_child "$mosquitto_pid"
  pg_stop "$pg"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# PostgreSQL: created once, kept between runs.
pg_ensure "$run" "$pg" "$pg_port"
password=$(cat "$run/pg-password")
pg_stop "$pg"   # a leftover from an interrupted run
pg_start "$pg"
if [ -z "$(pg_psql "$pg" "$pg_port" "$password" postgres -tAc \
  "SELECT 1 FROM pg_database WHERE datname = 'kova'")" ]; then
  pg_psql "$pg" "$pg_port" "$password" postgres -c "CREATE DATABASE kova"
fi
pg_psql "$pg" "$pg_port" "$password" kova -f src/model/schema.sql >/dev/null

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
echo "run.sh: PostgreSQL cluster in $pg"
echo "run.sh: metrics at $metrics (health: /livez, /readyz)"
echo "run.sh: logs in build/Log; Ctrl-C stops"

# The status line of --demo: what the database and the server's folders say.
status_line() {
  local figures waiting mqtt last
  figures=$(pg_psql "$pg" "$pg_port" "$password" kova -tA -F ' ' -c \
    "select (select count(*) from resumo), (select count(*) from consolidadohora)" 2>/dev/null) ||
    figures="? ?"
  waiting=$(find "$data/rc/resumos" -type f 2>/dev/null | wc -l)
  local log
  log=$(ls -t build/Log/*.log 2>/dev/null | head -1)
  mqtt="?"
  last="none yet"
  if [ -n "$log" ]; then
    if tac "$log" | grep -m1 -E 'MQTT (connected|disconnected|Stopped)' | grep -q 'MQTT connected'; then
      mqtt="connected"
    else
      mqtt="not connected"
    fi
    last=$(tac "$log" | grep -m1 'Fim da consolidação\. ' | cut -c1-14) || true
    [ -n "$last" ] || last="none yet"
  fi
  set -- $figures
  printf '\rMQTT %s | database %s | stored %s, waiting %s | machine-hours %s | last cycle %s | console: ./build/kovatornixrc cfg | metrics %s\033[K' \
    "$mqtt" "$([ "$1" = "?" ] && echo down || echo up)" "$1" "$waiting" "$2" "$last" "$metrics"
}

# --demo: the back-fill first, checked stored; then a restart, whose first
# cycle consolidates it; then the collectors go on live.
start_server() {
  ./build/kovatornixrc >>"$run/server.out" 2>&1 &
  server_pid=$!
}
start_collectors() {
  PGPASSWORD="$password" ./build/tools/collector-sim/collector-sim --port "$mq_port" \
    --machines 8 --quiet --db "host=127.0.0.1 port=$pg_port dbname=kova user=kova" "$@" \
    >>"$run/collector-sim.out" 2>&1 &
  sim_pid=$!
}
show_status_while() {
  while kill -0 "$1" 2>/dev/null && kill -0 "$server_pid" 2>/dev/null; do
    status_line
    sleep 2
  done
}

if $demo; then
  echo "run.sh: server output in .run/server.out, simulator output in .run/collector-sim.out"
  start_server
  start_collectors --backfill-days 2 --verify
  show_status_while "$sim_pid"
  wait "$sim_pid" || echo -e "\nrun.sh: the simulator reports a problem, see .run/collector-sim.out"
  sim_pid=""
  kill "$server_pid" && wait "$server_pid"
  echo -e "\nrun.sh: two days sent; restarting the server, whose first cycle consolidates them"
  start_server
  start_collectors --forever
  show_status_while "$server_pid"
  wait "$server_pid"
  status=$?
  server_pid=""
  echo
  echo "run.sh: kovatornixrc exited with status $status"
  exit "$status"
fi

set +e
./build/kovatornixrc
status=$?
set -e
echo "run.sh: kovatornixrc exited with status $status"
exit "$status"
