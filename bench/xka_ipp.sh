#!/bin/sh
# Device-handler instructions per frame of the accelerator provider's data
# queues, each direction: runs xka_traffic_bench under callgrind (its
# qorsimd too, which runs the device application's host build), collecting
# only inside the handlers' runs (sq_db_run, rq_db_run, rq_nw_run: the
# functions that return, not the entry points that end by leaving the run)
# and not inside the simulated card's hardware layer (zembra_rt_hal_*:
# callgrind's collection toggles on entering each of them and back on
# leaving). The run that starts a queue counts too. Hardware counters are
# not used: this machine's virtual CPU has none.
#
#   bench/xka_ipp.sh [bench binary] [frames per length]
#
# Each direction moves that many frames (rounded up to 256) of 64 and of
# 1500 bytes; the figure is per frame over both.
set -eu
BIN=${1:-build/bench/xka_traffic_bench}
N=${2:-1024}
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
run() { # direction, gtest filter, handler runs
	dirn=$1 filter=$2
	shift 2
	toggles="--toggle-collect=zembra_rt_hal_*"
	for h in "$@"; do toggles="$toggles --toggle-collect=$h*"; done
	# shellcheck disable=SC2086
	XKA_BENCH_RUNS=1 XKA_BENCH_FRAMES=$N valgrind --tool=callgrind --trace-children=yes --collect-atstart=no \
		$toggles --callgrind-out-file="$dir/$dirn.%p" "$BIN" --gtest_filter="$filter" \
		>"$dir/$dirn.stdout" 2>"$dir/$dirn.log" || { cat "$dir/$dirn.log" >&2; exit 1; }
	frames=$(((N + 255) / 256 * 256 * 2))
	cat "$dir/$dirn".[0-9]* | sed -n 's/^summary: *\([0-9]*\).*/\1/p' |
		awk -v d="$dirn" -v n="$frames" '{ t += $1 }
			END { printf "%-8s %.0f instructions in the handlers, %d frames: %.0f per frame\n", d, t, n, t / n }'
}
run transmit 'XkaTxBench.*' sq_db_run
run receive 'XkaRxBench.*' rq_db_run rq_nw_run
