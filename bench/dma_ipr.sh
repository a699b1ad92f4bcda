#!/bin/sh
# Controller-side CPU instructions per DMA-queue request, for the verbs, dv
# and tmv engines side by side. Runs plix_dma_q_bench --ipr under callgrind
# (the benchmark's own process only: its qorsimd is exec'd and runs natively),
# with collection switched on only around each case, and reads the counts of
# each dump. Hardware counters (perf stat) are not used: this machine's
# virtual CPU has none.
#
#   bench/dma_ipr.sh [bench binary] [requests per case]
#
# Columns: instructions per request for everything the client did in the
# case (posting, progress and flush, empty progress calls included), and the
# same without the empty progress calls (their cost measured per engine on an
# idle queue); the last column divides dv by the bare minimum of a request
# (one WQE written into a ring and a doorbell-record store).
set -eu
BIN=${1:-build/bench/plix_dma_q_bench}
N=${2:-5000}
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$dir/cg.out" "$BIN" --ipr "$N" \
	>"$dir/stdout" 2>"$dir/log" || { cat "$dir/log" >&2; exit 1; }
for f in "$dir"/cg.out.*; do
	desc=$(sed -n 's/^desc: Trigger: Client Request: //p' "$f")
	ir=$(sed -n 's/^totals: *\([0-9]*\).*/\1/p;s/^summary: *\([0-9]*\).*/\1/p' "$f" | head -n 1)
	[ -n "$desc" ] && printf '%s ir=%s\n' "$desc" "$ir"
done | awk '
	function val(s, k,   i, a) { for (i = 1; i <= NF; i++) if (split($i, a, "=") == 2 && a[1] == k) return a[2]; return 0 }
	{
		n = val($0, "n"); ir = val($0, "ir"); e = val($0, "empty")
		if ($2 == "idle-progress") { idle[$1] = ir / n; next }
		key = $2 " " $3; cases[key] = 1; total[$1, key] = ir / n; empties[$1, key] = e; reqs[$1, key] = n
		if ($1 == "minimum") minimum = ir / n
	}
	END {
		printf "%-12s %28s %28s %28s %10s\n", "instr/req", "verbs (all / work)", "dv (all / work)", "tmv (all / work)", "dv/minimum"
		split("write 64,read 64,write 4096,read 4096", order, ",")
		for (o = 1; o <= 4; o++) {
			key = order[o]; line = sprintf("%-12s", key)
			split("verbs dv tmv", eng, " ")
			for (i = 1; i <= 3; i++) {
				k = eng[i]; all = total[k, key]
				work = all - empties[k, key] * idle[k] / reqs[k, key]
				wk[k] = work
				line = line sprintf(" %13.1f / %12.1f", all, work)
			}
			line = line sprintf(" %9.2fx", minimum ? wk["dv"] / minimum : 0)
			print line
		}
		printf "minimum (one WQE + doorbell record): %.1f instructions\n", minimum
		printf "empty progress call: verbs %.1f, dv %.1f, tmv %.1f instructions\n", idle["verbs"], idle["dv"], idle["tmv"]
	}'
