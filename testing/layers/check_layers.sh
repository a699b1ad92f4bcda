#!/bin/bash
# check_layers.sh <source root> <layers file>
# Fails on an include that goes against the layering order: a file of one
# component including the headers of a component of a higher layer, two
# components of one layer including each other, or a header folder that
# belongs to no layer.
set -u
root=${1:?source root}
layers=$(realpath "${2:?layers file}") || exit 2
cd "$root" || exit 2

declare -A rank_of   # listed folder -> rank
while read -r rank rest; do
	[[ -z "$rank" || "$rank" == \#* ]] && continue
	for d in $rest; do
		rank_of[$d]=$rank
	done
done <"$layers"

is_unlayered() {
	case "$1" in
	platform | platform/* | testing | testing/* | bench | bench/*) return 0 ;;
	esac
	return 1
}

# The listed folder (longest match) that holds path $1, or nothing.
component_of() {
	local path=$1 best="" d
	for d in "${!rank_of[@]}"; do
		if [[ "$path" == "$d" || "$path" == "$d"/* ]] && ((${#d} > ${#best})); then
			best=$d
		fi
	done
	printf '%s' "$best"
}

fail=0

# Header prefixes: include/<prefix>/ of every component.
declare -A owner_of  # prefix -> component folder ("" when unlayered)
while IFS= read -r dir; do
	dir=${dir#./}
	prefix=${dir##*/}
	holder=${dir%/*}
	if is_unlayered "$holder"; then
		# Test support and the simulator: never a layering edge, and never
		# in the way of a component's prefix.
		[[ -z "${owner_of[$prefix]+x}" ]] && owner_of[$prefix]=""
		continue
	fi
	comp=$(component_of "$holder")
	if [[ -z "$comp" ]]; then
		echo "layers: $dir belongs to no layer (list its folder in $(basename "$layers"))"
		fail=1
		continue
	fi
	owner_of[$prefix]=$comp
done < <(find . -path ./build -prune -o -path './build-*' -prune -o -path ./.git -prune -o \
	-type d -path '*/include/*' -prune -print)

declare -A edges # "from to" -> first file seen
declare -A comp_of_dir
while IFS= read -r line; do
	file=${line%%:*}
	inc=${line#*:}
	file=${file#./}
	is_unlayered "$file" && continue
	dir=${file%/*}
	if [[ -z "${comp_of_dir[$dir]+x}" ]]; then
		comp_of_dir[$dir]=$(component_of "$file")
	fi
	comp=${comp_of_dir[$dir]}
	[[ -z "$comp" ]] && continue
	prefix=${inc%%/*}
	[[ -z "${owner_of[$prefix]+x}" ]] && continue
	target=${owner_of[$prefix]}
	[[ -z "$target" || "$target" == "$comp" ]] && continue
	if ((rank_of[$target] > rank_of[$comp])); then
		echo "layers: $file includes $inc of $target (layer ${rank_of[$target]}) from $comp (layer ${rank_of[$comp]})"
		fail=1
	fi
	[[ -z "${edges["$comp $target"]+x}" ]] && edges["$comp $target"]=$file
done < <(grep -rH --include='*.c' --include='*.cc' --include='*.h' --exclude-dir=.git \
	--exclude-dir='build' --exclude-dir='build-*' -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"][^>"]*/' . |
	sed -n 's/^\([^:]*\):[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]\([^>"]*\)[>"].*/\1:\2/p')

for e in "${!edges[@]}"; do
	read -r from to <<<"$e"
	if [[ -n "${edges["$to $from"]+x}" && "$from" < "$to" ]]; then
		echo "layers: $from and $to include each other (${edges[$e]}, ${edges["$to $from"]})"
		fail=1
	fi
done

if ((fail == 0)); then
	echo "layers: no include against the order"
fi
exit $fail
