#!/bin/sh
# The card's instructions per DMA-queue request: plix_dma_q_bench --run (one
# queue, one case) under callgrind, its qorsimd traced too, with collection
# on only inside the engines' serving of a queue (RcEngines::serve: the WQEs
# read, checked, resolved and copied, the CQEs written), so that the engine
# threads' idle looks at doorbells and the daemon's set-up are left out.
# Hardware counters (perf stat) are not used: this machine's virtual CPU
# has none.
#
#   bench/daemon_ipr.sh [bench binary] [requests] [bytes] [write|read]
#
# Prints, per engine, the instructions per request and the functions that
# take most of them (inclusive, per request).
set -eu
BIN=${1:-build/bench/plix_dma_q_bench}
N=${2:-20000}
LEN=${3:-64}
OP=${4:-write}
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
for engine in verbs dv tmv; do
	valgrind --tool=callgrind --trace-children=yes --collect-atstart=no \
		--toggle-collect='qorsim::RcEngines::serve*' \
		--callgrind-out-file="$dir/$engine.%p" "$BIN" --run "$engine" "$OP" "$LEN" "$N" \
		>"$dir/$engine.stdout" 2>"$dir/$engine.log" || { cat "$dir/$engine.log" >&2; exit 1; }
	# The daemon's file is the one that collected anything.
	best=0 file=
	for f in "$dir/$engine".[0-9]*; do
		ir=$(sed -n 's/^totals: *\([0-9]*\).*/\1/p;s/^summary: *\([0-9]*\).*/\1/p' "$f" | head -n 1)
		[ "${ir:-0}" -gt "$best" ] && best=$ir file=$f
	done
	[ -n "$file" ] || { echo "$engine: nothing collected" >&2; exit 1; }
	printf '%-6s %s %s: %s requests, %.0f card instructions per request\n' "$engine" "$OP" "$LEN" "$N" \
		"$(echo "$best / $N" | bc -l)"
	callgrind_annotate --inclusive=yes "$file" 2>/dev/null |
		awk -v n="$N" '/^ *[0-9,]+ .*\(/ { gsub(",", "", $1); if (shown++ < 12) printf "    %9.0f  %s\n", $1 / n, substr($0, index($0, $2)) }'
done
