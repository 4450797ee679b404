# Shared shell functions for the server scripts. Sourced, not run.

# A TCP port nothing listens on now on the loopback interface. Only a
# candidate: the server that binds it is the reservation, so starters below
# try another port when the bind fails.
free_port() {
  local port
  for _ in $(seq 1 200); do
    port=$(( (RANDOM % 20000) + 30000 ))
    if ! ss -Htln "sport = :$port" 2>/dev/null | grep -q .; then
      echo "$port"
      return 0
    fi
  done
  echo "no free port found" >&2
  return 1
}

pg_bin() {
  local d
  for d in /usr/lib/postgresql/15/bin /usr/lib/postgresql/*/bin; do
    if [ -x "$d/pg_ctl" ]; then echo "$d"; return 0; fi
  done
  echo "PostgreSQL server binaries not found (run scripts/install-deps)" >&2
  return 1
}

mosquitto_bin() {
  local m
  for m in /usr/sbin/mosquitto "$(command -v mosquitto 2>/dev/null)"; do
    if [ -n "$m" ] && [ -x "$m" ]; then echo "$m"; return 0; fi
  done
  echo "mosquitto not found (run scripts/install-deps)" >&2
  return 1
}

# Runs a command as the owner of the PostgreSQL cluster: the postgres user
# when we are root (the server refuses to run as root), else ourselves.
as_pg() {
  if [ "$(id -u)" -eq 0 ]; then
    # From / when postgres cannot reach our folder (a checkout under /root),
    # where its programs warn; a relative path could not work there anyway.
    if runuser -u postgres -- test -x "$PWD"; then
      runuser -u postgres -- "$@"
    else
      (cd / && runuser -u postgres -- "$@")
    fi
  else
    "$@"
  fi
}

# pg_init DIR PORT PASSWORD: a new cluster in DIR/data with its socket in DIR,
# password logins over TCP for user "kova".
pg_init() {
  local dir=$1 port=$2 password=$3 bin
  bin=$(pg_bin)
  mkdir -p "$dir"
  if [ "$(id -u)" -eq 0 ]; then chown postgres: "$dir"; fi
  local pwfile="$dir/.pw"
  printf '%s\n' "$password" >"$pwfile"
  if [ "$(id -u)" -eq 0 ]; then chown postgres: "$pwfile"; fi
  chmod 600 "$pwfile"
  as_pg "$bin/initdb" -D "$dir/data" -U kova --pwfile="$pwfile" -A scram-sha-256 \
    -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 ||
    { cat "$dir/initdb.log" >&2; return 1; }
  rm -f "$pwfile"
  cat >>"$dir/data/postgresql.conf" <<CONF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$dir'
fsync = ${PG_FSYNC:-on}
max_connections = 200
shared_buffers = 128MB
log_min_messages = warning
CONF
}

# pg_cluster_dir RUN: the folder of run.sh's cluster for the run folder RUN:
# RUN/pg, or as root a folder of the postgres user's own under /var/tmp named
# after the checkout, since postgres may not reach RUN (a checkout under
# /root, mode 0700).
pg_cluster_dir() {
  local run=$1 name
  if [ "$(id -u)" -ne 0 ]; then
    echo "$run/pg"
    return 0
  fi
  name=$(printf '%s' "$(basename "$(dirname "$run")")" | tr -c 'A-Za-z0-9._-' '_' | cut -c1-32)
  echo "/var/tmp/kova-run-$name-$(printf '%s' "$run" | sha256sum | cut -c1-12)"
}

# pg_ensure RUN DIR PORT: a whole cluster in DIR, its password in
# RUN/pg-password. The password file is written last, so a cluster without
# it (a first run that failed half-way) or a password without a cluster (the
# folder removed) is made anew, with a new password.
pg_ensure() {
  local run=$1 dir=$2 port=$3 password
  # /var/tmp is everyone's: a folder there that postgres does not own is
  # someone else's (planted under the predictable name, say, after ours was
  # cleaned away), neither used nor removed.
  if [ "$(id -u)" -eq 0 ] && { [ -L "$dir" ] || { [ -e "$dir" ] && [ "$(stat -c %U "$dir")" != postgres ]; }; }; then
    echo "$dir is not the postgres user's own folder; remove it or run from another checkout" >&2
    return 1
  fi
  [ -f "$run/pg-password" ] && [ -f "$dir/data/PG_VERSION" ] && return 0
  rm -f "$run/pg-password"
  pg_stop "$dir"
  rm -rf "$dir"
  # Without -p: fails rather than follows what another user put there meanwhile.
  mkdir -m 700 "$dir" || return 1
  if [ "$(id -u)" -eq 0 ]; then chown postgres: "$dir" || return 1; fi
  password=$(openssl rand -hex 16) || return 1
  pg_init "$dir" "$port" "$password" || return 1
  (umask 077 && printf '%s\n' "$password" >"$run/pg-password.new") &&
    mv "$run/pg-password.new" "$run/pg-password"
}

# pg_start DIR: starts the cluster of DIR and waits until it answers.
pg_start() {
  local dir=$1 bin
  bin=$(pg_bin)
  as_pg setsid "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 start >/dev/null ||
    { cat "$dir/server.log" >&2; return 1; }
}

# pg_start_free DIR: starts the cluster of DIR on a free loopback port and
# prints the port; when another process takes the port between the pick and
# the server's bind, it tries another.
pg_start_free() {
  local dir=$1 port
  for _ in 1 2 3 4 5; do
    port=$(free_port) || return 1
    echo "port = $port" >>"$dir/data/postgresql.conf"
    if pg_start "$dir" 2>/dev/null; then
      echo "$port"
      return 0
    fi
    grep -qE 'could not (bind|create listen)|Address already in use' "$dir/server.log" ||
      { cat "$dir/server.log" >&2; return 1; }
  done
  echo "PostgreSQL found no free port" >&2
  return 1
}

pg_stop() {
  local dir=$1 bin
  bin=$(pg_bin) || return 0
  [ -f "$dir/data/postmaster.pid" ] || return 0
  as_pg "$bin/pg_ctl" -D "$dir/data" -m fast -w -t 60 stop >/dev/null 2>&1 || true
}

# pg_psql DIR PORT PASSWORD DB args...: psql over TCP as "kova".
pg_psql() {
  local dir=$1 port=$2 password=$3 db=$4
  shift 4
  PGPASSWORD="$password" "$(pg_bin)/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$port" \
    -U kova -d "$db" "$@"
}

# make_certs DIR: a certificate authority and a server certificate for
# localhost/127.0.0.1 signed by it.
make_certs() {
  local dir=$1
  mkdir -p "$dir"
  (
    cd "$dir"
    openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=Kova Test CA" \
      -keyout ca.key -out ca.crt >/dev/null 2>&1
    openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
      -keyout server.key -out server.csr >/dev/null 2>&1
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >ext.cnf
    openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 30 \
      -extfile ext.cnf -out server.crt >/dev/null 2>&1
    chmod 644 ca.crt server.crt server.key
  )
}

# mosquitto_conf FILE PORT [TLS_PORT CERT_DIR]: writes a broker configuration.
mosquitto_conf() {
  local file=$1 port=$2 tls_port=${3:-} certs=${4:-}
  {
    echo "per_listener_settings false"
    echo "allow_anonymous true"
    echo "persistence false"
    echo "log_dest stderr"
    echo "log_type error"
    echo "log_type warning"
    [ "$(id -u)" -eq 0 ] && echo "user root"
    echo "max_queued_messages 100000"
    echo "set_tcp_nodelay true"
    echo "listener $port 127.0.0.1"
    if [ -n "$tls_port" ]; then
      echo "listener $tls_port 127.0.0.1"
      echo "cafile $certs/ca.crt"
      echo "certfile $certs/server.crt"
      echo "keyfile $certs/server.key"
    fi
  } >"$file"
}

# owns_port PID PORT: whether process PID listens on PORT.
owns_port() {
  ss -Htlnp "sport = :$2" 2>/dev/null | grep -q "pid=$1,"
}

# mq_start_free DIR CERT_DIR: starts a broker with a plain and a TLS listener
# on free loopback ports (configuration and log in DIR, pid in
# DIR/mosquitto.pid) and prints "PORT TLS_PORT"; a port taken by another
# process before the broker binds it makes it try other ports.
mq_start_free() {
  local dir=$1 certs=$2 port tls_port pid i
  for _ in 1 2 3 4 5; do
    port=$(free_port) || return 1
    tls_port=$(free_port) || return 1
    [ "$port" = "$tls_port" ] && continue
    mosquitto_conf "$dir/mosquitto.conf" "$port" "$tls_port" "$certs"
    "$(mosquitto_bin)" -c "$dir/mosquitto.conf" >"$dir/mosquitto.log" 2>&1 &
    pid=$!
    for i in $(seq 1 200); do
      if owns_port "$pid" "$port" && owns_port "$pid" "$tls_port"; then
        echo "$pid" >"$dir/mosquitto.pid"
        echo "$port $tls_port"
        return 0
      fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    grep -q 'Address already in use' "$dir/mosquitto.log" || { cat "$dir/mosquitto.log" >&2; return 1; }
  done
  echo "mosquitto found no free ports" >&2
  return 1
}

# wait_port PORT [SECONDS]: waits until something listens on PORT.
wait_port() {
  local port=$1 secs=${2:-20} i
  for i in $(seq 1 $((secs * 10))); do
    if ss -Htln "sport = :$port" 2>/dev/null | grep -q .; then return 0; fi
    sleep 0.1
  done
  echo "nothing listens on port $port after ${secs}s" >&2
  return 1
}
