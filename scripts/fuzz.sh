#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, ASan+UBSan) in build-fuzz and runs
# each for a time on its seed corpus, as many at once as there are cores;
# fails on any finding. Prints per target the executions and the edges
# reached (libFuzzer's "cov:").
#   scripts/fuzz.sh              every target: FUZZ_TOTAL_SECONDS (default
#                                400) shared among them, at least
#                                FUZZ_MIN_SECONDS (default 10) each
#   FUZZ_SECONDS=600 scripts/fuzz.sh jsonrpc netlink    some, 600 s each
# FUZZ_JOBS: targets run at once (default: the cores). New inputs found go to
# build-fuzz/corpus/<target>, never into the tree; crash inputs to
# build-fuzz/findings/<target>.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${FUZZ_BUILD_JOBS:-$(nproc)}
run_jobs=${FUZZ_JOBS:-$(nproc)}
if ! command -v clang >/dev/null || ! command -v clang++ >/dev/null; then
  echo "fuzz: clang is missing (scripts/deps.sh installs it)" >&2
  exit 1
fi

build=build-fuzz
# Line tables only (-g1) serve the sanitizers' reports; lld links.
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZARNIK_SANITIZE=address -DZARNIK_LINKER=lld \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCMAKE_PROJECT_zarnik_INCLUDE="$PWD/fuzz/fuzz_build.cmake" >/dev/null
cmake --build "$build" -j "$jobs" --target fuzz_targets

targets=("$@")
if ((${#targets[@]} == 0)); then
  for d in fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
  total=${FUZZ_TOTAL_SECONDS:-400} floor=${FUZZ_MIN_SECONDS:-10}
  seconds=$((total / ${#targets[@]}))
  ((seconds >= floor)) || seconds=$floor
fi
seconds=${FUZZ_SECONDS:-${seconds:-20}}
for t in "${targets[@]}"; do
  [ -x "$build/fuzz/fuzz_$t" ] || { echo "fuzz: no target $t" >&2; exit 1; }
done

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# fuzz_one <target>: runs it; its exit status in $build/fuzz_<target>.status.
fuzz_one() {
  local t=$1 status=0
  local exe=$build/fuzz/fuzz_$t work=$build/corpus/$t findings=$build/findings/$t
  mkdir -p "$work" "$findings"
  "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$work" "fuzz/corpus/$t" >"$build/fuzz_$t.log" 2>&1 || status=$?
  echo "$status" >"$build/fuzz_$t.status"
}
echo "fuzz: ${#targets[@]} targets, ${seconds}s each, $run_jobs at once"
running=0
for t in "${targets[@]}"; do
  if ((running >= run_jobs)); then
    wait -n
    running=$((running - 1))
  fi
  fuzz_one "$t" &
  running=$((running + 1))
done
wait

failed=()
summary=()
for t in "${targets[@]}"; do
  log=$build/fuzz_$t.log findings=$build/findings/$t
  status=$(cat "$build/fuzz_$t.status")
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  if ((status != 0)); then
    failed+=("$t")
    tail -n 60 "$log" >&2
  fi
  summary+=("$(printf '%-18s executions %10s  edges (cov) %6s  %s' "$t" "${execs:-?}" "${cov:-?}" \
    "$( ((status == 0)) && echo ok || echo "FINDING (see $log, $findings)")")")
done
printf '%s\n' "${summary[@]}"
if ((${#failed[@]})); then
  echo "fuzz: findings in ${failed[*]}" >&2
  exit 1
fi
