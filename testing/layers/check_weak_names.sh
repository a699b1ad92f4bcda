#!/bin/bash
# check_weak_names.sh <libmurlo.so> <weak names list>
# The weak references libmurlo leaves for layers not built yet must be the
# ones the list names: a new weak reference is refused until it is listed,
# and a listed name that is no longer weak (its layer landed) must leave the
# list. Toolchain and system names (versioned, or beginning with "__" or
# "_ITM_") are not ours.
set -u
lib=${1:?libmurlo.so}
list=${2:?list}
NM=${NM:-nm}

weak=$("$NM" -D --undefined-only "$lib") || exit 2
weak=$(awk '($1 == "w" || $1 == "v") && $2 !~ /@/ && $2 !~ /^(__|_ITM_)/ {print $2}' <<<"$weak" | sort -u)
listed=$(sed -e 's/#.*//' -e 's/[[:space:]]//g' -e '/^$/d' "$list" | sort -u)

rc=0
while read -r name; do
	[[ -z "$name" ]] && continue
	echo "weak names: $name is a weak reference of $(basename "$lib") but not in $(basename "$list")"
	rc=1
done < <(comm -23 <(printf '%s\n' "$weak") <(printf '%s\n' "$listed"))
while read -r name; do
	[[ -z "$name" ]] && continue
	echo "weak names: $name is listed but no longer a weak reference: take it out of $(basename "$list")"
	rc=1
done < <(comm -13 <(printf '%s\n' "$weak") <(printf '%s\n' "$listed"))
if ((rc == 0)); then
	echo "weak names: $(grep -c . <<<"$weak") weak references, as listed"
fi
exit $rc
