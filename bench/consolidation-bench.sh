#!/usr/bin/env bash
# Builds bench_consolidation_cycle, starts throwaway test servers, runs it and
# stops them. Sizes come from the environment (see bench/README.md), e.g.
#
#   KOVA_BENCH_MACHINES=500 KOVA_BENCH_DAYS=30 bench/consolidation-bench.sh
#
#   bench/consolidation-bench.sh [BUILD_DIR] [benchmark options...]   (default: build-bench)
#
# The build is optimised (Release) unless KOVA_BENCH_BUILD_TYPE names another type.
# PostgreSQL runs with fsync on, as a production database does, unless
# KOVA_TEST_PG_FSYNC=off says otherwise.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-$root/build-bench}
shift || true

cmake -S "$root" -B "$build" -DKOVA_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE="${KOVA_BENCH_BUILD_TYPE:-Release}" >/dev/null
cmake --build "$build" --target bench_consolidation_cycle -j"${JOBS:-2}" >/dev/null

dir=$(mktemp -d /tmp/kova-bench.XXXXXX)
cleanup() { "$root/scripts/test-servers" stop "$dir" >/dev/null 2>&1 || true; }
trap cleanup EXIT
KOVA_TEST_PG_FSYNC=${KOVA_TEST_PG_FSYNC:-on} "$root/scripts/test-servers" start "$dir" >/dev/null
. "$dir/env"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
"$build/bench/bench_consolidation_cycle" "$@"
