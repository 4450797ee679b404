#!/usr/bin/env bash
# scripts/check-layers against small trees: each case is a layers file, the
# includes of its folders, the exit status expected and a line expected in
# the output.
set -uo pipefail
check=$(cd "$(dirname "$0")/../.." && pwd)/scripts/check-layers
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
cases=0

# run_case NAME LAYERS EXPECTED_STATUS EXPECTED_TEXT FILE=INCLUDE...
run_case() {
  local name=$1 layers=$2 want_status=$3 want_text=$4
  shift 4
  local root="$work/$name"
  cases=$((cases + 1))
  mkdir -p "$root/cmake" "$root/src/platform" "$root/src/util" "$root/src/core"
  printf '%b' "$layers" >"$root/cmake/layers.txt"
  for spec in "$@"; do
    local file=${spec%%=*} include=${spec#*=}
    printf '#include "%s"\n' "$include" >>"$root/src/$file"
  done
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

graph='platform:\nutil: platform\ncore: util platform\n'
run_case keeps_graph "$graph" 0 "keeps cmake/layers.txt" \
  util/a.cpp=platform/Thread.h core/b.h=util/DateTime.h core/b.cpp=platform/Event.h core/b.cpp=core/b.h
run_case rejects_upward_include "$graph" 1 \
  "src/util/a.cpp: src/util may not include core/ (cmake/layers.txt allows: platform)" \
  util/a.cpp=platform/Thread.h util/a.cpp=core/uSrvDataModule.h core/b.h=util/x.h core/b.h=platform/y.h
run_case rejects_unused_dependency "$graph" 1 "src/core lists platform but never includes it" \
  util/a.cpp=platform/Thread.h core/b.h=util/DateTime.h
run_case rejects_undescribed_folder 'platform:\nutil: platform\n' 1 \
  "src/core is not described in cmake/layers.txt" util/a.cpp=platform/Thread.h
run_case ignores_system_headers "$graph" 0 "keeps cmake/layers.txt" \
  util/a.cpp=platform/Thread.h util/a.cpp=asio/io_context.hpp core/b.h=util/a.h core/b.h=platform/Event.h

echo "$((cases - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
