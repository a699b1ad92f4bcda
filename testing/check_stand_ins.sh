#!/usr/bin/env bash
# Checks that the simulator's injected stand-ins win in every test executable:
# each one is on the executable's NEEDED list, ahead of every library that is
# not a stand-in (a sanitizer runtime aside), so the loader finds their
# definitions before those of the libraries they stand in front of.
#
#   check_stand_ins.sh <stand-in library>... -- <test executable>...
#
# Exit status 1 names every executable that lacks one or has it too late.
set -u
shopt -s extglob
export LC_ALL=C

stand_ins=()
while (($#)) && [ "$1" != -- ]; do
  stand_ins+=("$(basename "$1")")
  shift
done
if (($# < 2)) || ((${#stand_ins[@]} == 0)); then
  echo "usage: check_stand_ins.sh <stand-in>... -- <test executable>..." >&2
  exit 2
fi
shift

declare -A is_stand_in
for s in "${stand_ins[@]}"; do
  is_stand_in[$s]=1
done

# The stand-ins seen ahead of the first library that is neither a stand-in
# nor a sanitizer runtime, and the first such library, of one executable.
rc=0
check() { # <executable> <its NEEDED entries>...
  local exe=$1 lib s first_other=""
  shift
  local -A listed=() ahead=()
  for lib; do
    listed[$lib]=1
    if [ -n "${is_stand_in[$lib]:-}" ]; then
      [ -n "$first_other" ] || ahead[$lib]=1
    elif [ -z "$first_other" ] && [[ $lib != lib@(a|ub|t)san.so* ]]; then
      first_other=$lib
    fi
  done
  for s in "${stand_ins[@]}"; do
    if [ -z "${listed[$s]:-}" ]; then
      echo "$exe: the stand-in $s is not on its NEEDED list"; rc=1
    elif [ -z "${ahead[$s]:-}" ]; then
      echo "$exe: the stand-in $s comes after $first_other on its NEEDED list"; rc=1
    fi
  done
}

present=()
for exe in "$@"; do
  if [ -f "$exe" ]; then
    present+=("$exe")
  else
    echo "$exe: missing"; rc=1
  fi
done
# One readelf for every executable: each one's entries follow its "File:"
# line (which readelf leaves out for a single file).
exe="" entries=()
((${#present[@]} != 1)) || exe=${present[0]}
while IFS= read -r line; do
  if [[ $line =~ ^File:\ (.*)$ ]]; then
    [ -z "$exe" ] || check "$exe" "${entries[@]}"
    exe=${BASH_REMATCH[1]} entries=()
  elif [[ $line =~ \(NEEDED\).*\[(.*)\]$ ]]; then
    entries+=("${BASH_REMATCH[1]}")
  fi
done < <(((${#present[@]})) && readelf -d "${present[@]}")
[ -z "$exe" ] || check "$exe" "${entries[@]}"
exit $rc
