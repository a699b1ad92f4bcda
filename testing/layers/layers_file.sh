# Sourced by the layering checks: reads the layers file named by $layers
# into `rank_of` (listed folder -> rank) and `unlayered` (folders outside the
# layering), and answers which component holds a path.

declare -A rank_of
unlayered=()
while read -r rank rest; do
	[[ -z "$rank" || "$rank" == \#* ]] && continue
	if [[ "$rank" == unlayered ]]; then
		read -r -a more <<<"$rest"
		unlayered+=("${more[@]}")
		continue
	fi
	for d in $rest; do
		rank_of[$d]=$rank
	done
done <"$layers"

# Whether path $1 lies outside the layering.
is_unlayered() {
	local d
	for d in "${unlayered[@]}"; do
		[[ "$1" == "$d" || "$1" == "$d"/* ]] && return 0
	done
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
