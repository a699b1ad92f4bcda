#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, ASan+UBSan) in build-fuzz and runs
# each for a fixed time on its seed corpus; fails on any finding. Prints per
# target the executions and the edges reached (libFuzzer's "cov:").
#   scripts/fuzz.sh              every target, FUZZ_SECONDS (default 20) each
#   FUZZ_SECONDS=600 scripts/fuzz.sh jsonrpc netlink    a longer run of some
# New inputs found go to build-fuzz/corpus/<target>, never into the tree;
# crash inputs to build-fuzz/findings/<target>.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-20}
jobs=${FUZZ_BUILD_JOBS:-$(nproc)}
if ! command -v clang >/dev/null || ! command -v clang++ >/dev/null; then
  echo "fuzz: clang is missing (scripts/deps.sh installs it)" >&2
  exit 1
fi

build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZARNIK_SANITIZE=address \
  -DCMAKE_PROJECT_zarnik_INCLUDE="$PWD/fuzz/fuzz_build.cmake" >/dev/null
cmake --build "$build" -j "$jobs" --target fuzz_targets

targets=("$@")
if ((${#targets[@]} == 0)); then
  for d in fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=()
summary=()
for t in "${targets[@]}"; do
  exe=$build/fuzz/fuzz_$t
  [ -x "$exe" ] || { echo "fuzz: no target $t" >&2; exit 1; }
  work=$build/corpus/$t findings=$build/findings/$t
  mkdir -p "$work" "$findings"
  log=$build/fuzz_$t.log
  echo "fuzz: $t for ${seconds}s"
  status=0
  "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$work" "fuzz/corpus/$t" >"$log" 2>&1 || status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  if ((status != 0)); then
    failed+=("$t")
    tail -n 60 "$log" >&2
  fi
  summary+=("$(printf '%-12s executions %10s  edges (cov) %6s  %s' "$t" "${execs:-?}" "${cov:-?}" \
    "$( ((status == 0)) && echo ok || echo "FINDING (see $log, $findings)")")")
done
printf '%s\n' "${summary[@]}"
if ((${#failed[@]})); then
  echo "fuzz: findings in ${failed[*]}" >&2
  exit 1
fi
