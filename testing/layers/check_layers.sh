#!/bin/bash
# check_layers.sh <source root> <layers file>
# Fails on an include that goes against the layering order (layers.txt): a
# file of one component including the headers of a component of a higher
# layer, two components of one layer including each other, or a folder of
# sources or headers that belongs to no layer.
#
# A header is found by its folder (<prefix>/name.h: the component whose
# include/<prefix> it is), relative to the including file ("../src/name.h"),
# or by its name alone (name.h: beside the including file, or else wherever
# in the tree a header of that name lives). A name that headers of several
# other components carry is refused: include it by its folder.
set -u
here=$(dirname "$(realpath "${BASH_SOURCE[0]}")")
root=${1:?source root}
layers=$(realpath "${2:?layers file}") || exit 2
cd "$root" || exit 2

# shellcheck source=layers_file.sh
source "$here/layers_file.sh" || exit 2

fail=0
prune=(-path ./build -prune -o -path './build-*' -prune -o -path ./.git -prune -o)

# Every folder of sources and headers belongs to a layer or lies outside the
# layering; headers are indexed by name.
declare -A comp_of_dir # folder -> component ("" when unlayered)
declare -A headers_named # file name -> its paths
while IFS= read -r file; do
	file=${file#./}
	dir=${file%/*}
	[[ "$dir" == "$file" ]] && dir=.
	if [[ -z "${comp_of_dir[$dir]+x}" ]]; then
		if is_unlayered "$dir"; then
			comp_of_dir[$dir]=""
		else
			comp_of_dir[$dir]=$(component_of "$file")
			if [[ -z "${comp_of_dir[$dir]}" ]]; then
				echo "layers: $dir belongs to no layer (list its folder in $(basename "$layers"))"
				fail=1
			fi
		fi
	fi
	[[ "$file" == *.h ]] && headers_named[${file##*/}]+="$file "
done < <(find . "${prune[@]}" -type f \( -name '*.c' -o -name '*.cc' -o -name '*.h' \) -print)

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
	owner_of[$prefix]=$(component_of "$holder")
done < <(find . "${prune[@]}" -type d -path '*/include/*' -prune -print)

# The component whose header `inc`, included by a file of folder `dir` of
# component `comp`, is, into `target`: empty for the file's own component, an
# unlayered folder or a system header. Status 1 when the name is ambiguous
# (`target` then lists the components).
target_of() {
	local dir=$1 comp=$2 inc=$3 path c
	target=""
	case "$inc" in
	./* | ../*)
		path=$(realpath -m --relative-to=. "$dir/$inc")
		target=$(component_of "$path")
		return 0
		;;
	*/*)
		local prefix=${inc%%/*}
		[[ -n "${owner_of[$prefix]+x}" ]] && target=${owner_of[$prefix]}
		return 0
		;;
	esac
	[[ -f "$dir/$inc" || -z "${headers_named[$inc]+x}" ]] && return 0
	local -A comps=()
	for path in ${headers_named[$inc]}; do
		c=${comp_of_dir[${path%/*}]-}
		[[ "$c" == "$comp" ]] && return 0
		[[ -n "$c" ]] && comps[$c]=1
	done
	if ((${#comps[@]} > 1)); then
		target=$(printf '%s\n' "${!comps[@]}" | sort | paste -sd ' ')
		return 1
	fi
	target=${!comps[*]}
}

declare -A edges # "from to" -> first file seen
while IFS= read -r line; do
	file=${line%%:*}
	inc=${line#*:}
	file=${file#./}
	dir=${file%/*}
	[[ "$dir" == "$file" ]] && dir=.
	comp=${comp_of_dir[$dir]-}
	[[ -z "$comp" ]] && continue
	if ! target_of "$dir" "$comp" "$inc"; then
		echo "layers: $file includes $inc, a name that headers of several components carry ($target): include it by its folder"
		fail=1
		continue
	fi
	[[ -z "$target" || "$target" == "$comp" ]] && continue
	if ((rank_of[$target] > rank_of[$comp])); then
		echo "layers: $file includes $inc of $target (layer ${rank_of[$target]}) from $comp (layer ${rank_of[$comp]})"
		fail=1
	fi
	[[ -z "${edges["$comp $target"]+x}" ]] && edges["$comp $target"]=$file
done < <(grep -rH --include='*.c' --include='*.cc' --include='*.h' --exclude-dir=.git \
	--exclude-dir='build' --exclude-dir='build-*' -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]' . |
	sed -n 's/^\([^:]*\):[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]\([^>"]*\)[>"].*/\1:\2/p')

for e in "${!edges[@]}"; do
	read -r from to <<<"$e"
	# Across layers the upward one is reported above.
	((rank_of[$from] == rank_of[$to])) || continue
	if [[ -n "${edges["$to $from"]+x}" && "$from" < "$to" ]]; then
		echo "layers: $from and $to include each other (${edges[$e]}, ${edges["$to $from"]})"
		fail=1
	fi
done

if ((fail == 0)); then
	echo "layers: no include against the order"
fi
exit $fail
