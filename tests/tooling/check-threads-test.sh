#!/usr/bin/env bash
# scripts/check-threads against small trees: each case is one source line,
# the exit status expected and a text expected in the output.
set -uo pipefail
check=$(cd "$(dirname "$0")/../.." && pwd)/scripts/check-threads
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
cases=0

# run_case NAME LINE EXPECTED_STATUS EXPECTED_TEXT
run_case() {
  local name=$1 line=$2 want_status=$3 want_text=$4
  local root="$work/$name"
  cases=$((cases + 1))
  mkdir -p "$root/src/core" "$root/src/platform"
  printf '%s\n' "$line" >"$root/src/core/a.cpp"
  printf '%s\n' 'return ThreadType(std::forward<F>(f));' 'std::thread made(f);' \
    >"$root/src/platform/StopSignals.h"
  local out status
  out=$("$check" "$root" 2>&1)
  status=$?
  if [ "$status" -ne "$want_status" ] || [[ $out != *"$want_text"* ]]; then
    echo "FAIL $name: status $status (want $want_status), output:"
    echo "$out"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

ok="every thread of src/ starts through platform::startThread"
run_case declaration 'std::thread worker_;' 0 "$ok"
run_case thread_id 'std::atomic<std::thread::id> id_{};' 0 "$ok"
run_case started_properly 'std::thread t = platform::startThread([] {});' 0 "$ok"
run_case temporary 'worker_ = std::thread([this] { run(); });' 1 "src/core/a.cpp:1:"
run_case named 'std::jthread worker(f);' 1 "start it with platform::startThread"
run_case braces 'std::thread t{f};' 1 "src/core/a.cpp:1:"

echo "$((cases - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
