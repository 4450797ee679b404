#!/usr/bin/env bash
# run.sh's private cluster as run.sh makes and starts it (pg_cluster_dir,
# pg_ensure and pg_start_free of scripts/lib.sh), each case a user, a checkout
# under a folder of mode 0700 (as /root is) and what an earlier run left:
#   nothing         a first run
#   failed_initdb   a first run whose initdb failed half-way (a cluster
#                   without its control file); the next run makes it anew
#   password_only   a password file without its cluster; made anew too
# and, as root, a folder another user planted under the cluster's name:
# refused.
# Root is needed: the postgres user must be kept out of the checkout, and the
# other user's case runs through runuser.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "run-cluster test: needs root" >&2
  [ "${CI:-}" = true ] && exit 1
  exit 77
fi

work=$(mktemp -d)
chmod 755 "$work"
# Where every user reads it: the checkout itself may be out of their reach.
cp "$top/scripts/lib.sh" "$work/lib.sh"
chmod 644 "$work/lib.sh"
. "$work/lib.sh"
# PostgreSQL's programs with an initdb that fails half-way.
failing="$work/failing-bin"
mkdir "$failing"
for program in pg_ctl psql; do ln -s "$(pg_bin)/$program" "$failing/$program"; done
printf '#!/bin/sh\n"%s/initdb" "$@" >/dev/null\nrm -f "$2/global/pg_control"\nexit 1\n' \
  "$(pg_bin)" >"$failing/initdb"
chmod 755 "$failing" "$failing/initdb"
started=()   # "user dir" of every cluster made, for the clean-up
cleanup() {
  local entry user dir
  for entry in "${started[@]}"; do
    read -r user dir <<<"$entry"
    as_user "$user" bash -c '. "$1/lib.sh"; pg_stop "$2"' _ "$work" "$dir"
    rm -rf "$dir"
  done
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
cases=0

as_user() {
  local user=$1
  shift
  if [ "$user" = root ]; then "$@"; else runuser -u "$user" -- "$@"; fi
}

# up USER RUN [BIN]: as USER in the checkout, as run.sh is, the cluster of run
# folder RUN made and started (with PostgreSQL's programs from BIN when
# given); its output and its answer to "select 1" over TCP with the password
# run.sh reads.
up() {
  as_user "$1" env PG_FSYNC=off bash -c '
    set -euo pipefail
    . "$1/lib.sh"
    cd "$2/.."
    programs=$3
    [ -z "$programs" ] || pg_bin() { echo "$programs"; }
    pg=$(pg_cluster_dir "$2")
    pg_ensure "$2" "$pg" 0
    port=$(pg_start_free "$pg")
    as_pg "$(pg_bin)/pg_ctl" -D "$pg/data" status >/dev/null
    pg_psql "$pg" "$port" "$(cat "$2/pg-password")" postgres -tAc "select 1"' _ "$work" "$2" "${3:-}" 2>&1
}

fail() {
  echo "FAIL $name: $*"
  failed=true
}

# run_case NAME USER BEFORE
run_case() {
  name=$1
  local user=$2 before=$3
  local home="$work/$name"
  local run="$home/checkout/.run" dir out
  failed=false
  cases=$((cases + 1))
  mkdir -p "$run"
  chmod 755 "$home/checkout" "$run"
  chown -R "$user": "$home"
  chmod 700 "$home"
  dir=$(as_user "$user" bash -c '. "$1/lib.sh"; pg_cluster_dir "$2"' _ "$work" "$run")
  started+=("$user $dir")
  case "$before" in
  failed_initdb)
    if out=$(up "$user" "$run" "$failing"); then fail "initdb did not fail: $out"; fi
    [ -e "$run/pg-password" ] && fail "a failed initdb left a password file"
    ;;
  password_only)
    as_user "$user" sh -c 'umask 077 && echo stale >"$1/pg-password"' _ "$run"
    ;;
  esac
  out=$(up "$user" "$run")
  [ "$(tail -n1 <<<"$out")" = 1 ] || fail "the cluster does not answer:"$'\n'"$out"
  [[ $out != *"could not change directory"* ]] || fail "postgres's programs were run in the checkout, out of its reach:"$'\n'"$out"
  [ "$(stat -c %a "$home")" = 700 ] || fail "the checkout's folder is now mode $(stat -c %a "$home")"
  if [ "$user" = root ]; then
    [[ $dir != "$home"/* ]] || fail "as root the cluster is in the checkout: $dir"
    [ "$(stat -c %U "$dir")" = postgres ] || fail "$dir is not postgres's"
  else
    [ "$dir" = "$run/pg" ] || fail "the cluster of $user is in $dir, not in the run folder"
  fi
  if $failed; then failures=$((failures + 1)); else echo "ok   $name"; fi
}

run_case root_first_run root nothing
run_case root_after_failed_initdb root failed_initdb
run_case root_password_without_cluster root password_only
run_case user_first_run nobody nothing
run_case user_after_failed_initdb nobody failed_initdb

# As root, a folder another user planted under the cluster's name, made to
# look like a cluster, with the password of an earlier run present (ours was
# cleaned away from /var/tmp): refused, neither used nor removed.
planted_folder() {
  name=root_planted_folder
  failed=false
  cases=$((cases + 1))
  local home="$work/$name" run="$work/$name/checkout/.run" dir out
  mkdir -p "$run"
  chmod 700 "$home"
  dir=$(pg_cluster_dir "$run")
  runuser -u nobody -- mkdir -p "$dir/data"
  runuser -u nobody -- sh -c 'echo 15 >"$1/data/PG_VERSION"' _ "$dir"
  (umask 077 && echo earlier >"$run/pg-password")
  out=$(up root "$run") && fail "the planted folder was taken for the cluster: $out"
  [[ $out == *"is not the postgres user's own folder"* ]] || fail "no refusal:"$'\n'"$out"
  [ -f "$dir/data/PG_VERSION" ] || fail "the planted folder was removed"
  rm -rf "$dir"
  if $failed; then failures=$((failures + 1)); else echo "ok   $name"; fi
}
planted_folder

echo "$((cases - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
