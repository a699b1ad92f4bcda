#!/usr/bin/env bash
# Checks libmurlo's export table: every name listed in the given files is
# exported and no C++-mangled name is.
set -u
lib=$1; shift
exports=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | sort -u)
rc=0
while read -r name; do
  case "$name" in ''|'#'*) continue ;; esac
  grep -qx -- "$name" <<<"$exports" || { echo "not exported: $name"; rc=1; }
done < <(cat "$@")
mangled=$(grep -E '^_Z' <<<"$exports")
if [ -n "$mangled" ]; then
  echo "C++ names exported:"; echo "$mangled" | head -20; rc=1
fi
exit $rc
