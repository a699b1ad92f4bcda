#!/bin/bash
# check_symbols.sh <layers file> <manifest>
# The layering order at link level: every name an archive leaves undefined
# (a call or a weak reference) must be resolved by its own component or a
# lower layer. The manifest lists the archives, one a line:
#   <source folder, relative to the tree's root> <archive>
# (the build writes it for every component library, zarnik_library()).
#
# Findings:
#   - a name resolved only by a higher layer (said so when the reference is
#     weak: the name must come through a table the upper layer registers);
#   - two components of one layer that use each other;
#   - a name resolved only by an archive outside the layering (the
#     simulator, test support);
#   - an archive whose folder belongs to no layer.
# Names that no listed archive defines are the system libraries' and pass.
# C++ inline and template code that an archive carries as weak definitions
# resolves nothing across components and is not counted.
set -u
here=$(dirname "$(realpath "${BASH_SOURCE[0]}")")
layers=$(realpath "${1:?layers file}") || exit 2
manifest=${2:?manifest}
NM=${NM:-nm}

# shellcheck source=layers_file.sh
source "$here/layers_file.sh" || exit 2

fail=0
tmp=$(mktemp -d) || exit 2
trap 'rm -rf "$tmp"' EXIT

# Each archive's component ("-" for an unlayered folder) and rank.
while read -r folder archive; do
	[[ -z "$folder" || "$folder" == \#* ]] && continue
	if [[ ! -f "$archive" ]]; then
		echo "layers: $archive (of $folder) is missing"
		fail=1
		continue
	fi
	if is_unlayered "$folder"; then
		comp=- rank=0
	else
		comp=$(component_of "$folder")
		if [[ -z "$comp" ]]; then
			echo "layers: $folder belongs to no layer (list its folder in $(basename "$layers"))"
			fail=1
			continue
		fi
		rank=${rank_of[$comp]}
	fi
	[[ "$comp" == - ]] && comp="-$folder"
	# One listing: its global definitions and its undefined names (U, and
	# w or v for weak references).
	"$NM" -P "$archive" 2>/dev/null | awk -v c="$comp" -v r="$rank" -v defs="$tmp/defs" -v uses="$tmp/uses" '
		NF < 2 || $1 ~ /:$/ { next }
		$2 == "U" || $2 == "w" || $2 == "v" { print $1, $2, c, r >> uses; next }
		$2 ~ /^[A-Z]$/ && !($2 ~ /^[WV]$/ && $1 ~ /^_Z/) { print $1, c, r >> defs }'
done <"$manifest"
touch "$tmp/defs" "$tmp/uses"

# One line per finding; the pairs of one layer's components that use each
# other are joined at the end.
awk '
	FNR == NR { # definitions: name comp rank
		if (!(($1, $2) in defined)) {
			defined[$1, $2] = 1
			definers[$1] = definers[$1] " " $2
			rank_of[$2] = $3
		}
		next
	}
	{ # uses: name type comp rank
		name = $1; weak = ($2 == "w" || $2 == "v"); comp = $3; rank = $4 + 0
		if (substr(comp, 1, 1) == "-" || (name, comp) in defined || !(name in definers))
			next
		n = split(definers[name], d, " ")
		low = -1; outside = ""; lowest = ""
		for (i = 1; i <= n; i++) {
			if (substr(d[i], 1, 1) == "-") {
				outside = substr(d[i], 2)
				continue
			}
			r = rank_of[d[i]] + 0
			if (low < 0 || r < low) { low = r; lowest = d[i] }
			else if (r == low) lowest = lowest " " d[i]
		}
		if (low < 0) {
			printf "layers: %s (layer %d) uses %s of %s, which is outside the layering\n", comp, rank, name, outside
			next
		}
		if (low > rank) {
			printf "layers: %s (layer %d) uses %s of %s (layer %d)%s\n", comp, rank, name, lowest, low,
				weak ? ", a weak reference: reach it through a table the upper layer registers" : ""
			next
		}
		if (low == rank) {
			m = split(lowest, same, " ")
			for (i = 1; i <= m; i++)
				if (!((comp, same[i]) in edge))
					edge[comp, same[i]] = name
		}
	}
	END {
		for (k in edge) {
			split(k, p, SUBSEP)
			if (p[1] < p[2] && ((p[2], p[1]) in edge))
				printf "layers: %s and %s use each other (%s, %s)\n", p[1], p[2], edge[k], edge[p[2], p[1]]
		}
	}
' "$tmp/defs" "$tmp/uses" | sort -u >"$tmp/findings"

if [[ -s "$tmp/findings" ]]; then
	cat "$tmp/findings"
	fail=1
fi
if ((fail == 0)); then
	echo "layers: no name resolved against the order"
fi
exit $fail
