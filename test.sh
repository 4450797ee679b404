#!/usr/bin/env bash
# Builds the project and runs the whole test suite against a throwaway
# PostgreSQL cluster and mosquitto broker, stopped at the end in every case.
#
#   BUILD_DIR   build folder (default build)
#   SANITIZE    address,undefined | thread (default none)
#   CTEST_ARGS  extra arguments for ctest (e.g. "-R Config")
#   ATTEMPTS    runs allowed per failing test (default 2; 1 = no second run)
#
# Under CI=true (without SANITIZE) the fuzz targets of fuzz/ run too
# (scripts/run-fuzz).
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps

BUILD_DIR=${BUILD_DIR:-build}
JOBS=$(nproc)
cmake -S . -B "$BUILD_DIR" -DSANITIZE="${SANITIZE:-}" >/dev/null
cmake --build "$BUILD_DIR" -j"$JOBS"

servers=$(mktemp -d /tmp/kova-test.XXXXXX)
cleanup() { ./scripts/test-servers stop "$servers" || true; }
trap cleanup EXIT
trap 'exit 130' INT TERM

./scripts/test-servers start "$servers"
# shellcheck disable=SC1091
. "$servers/env"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# A test that fails and then passes is printed with its failure: a flaky test
# is a bug to fix, but one stroke of bad scheduling on a loaded machine does not
# fail the whole run.
# shellcheck disable=SC2086
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$JOBS" --repeat until-pass:"${ATTEMPTS:-2}" ${CTEST_ARGS:-}

# The parsers' fuzz targets, a fixed small number of executions each (once:
# they bring their own sanitizers, so not again in the sanitizer runs).
if [ "${CI:-}" = true ] && [ -z "${SANITIZE:-}" ]; then
  ./scripts/run-fuzz
fi
