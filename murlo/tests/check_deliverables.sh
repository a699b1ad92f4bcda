#!/usr/bin/env bash
# Checks what the deliverables link, as a card would load them.
#
#   check_deliverables.sh --controller libmurlo.so [--sim-only libX.so]...
#                         [--library F]... [--plugin F]... [--program F]...
#                         [--controller-shares F NAMES]...
#                         [--core libzarnik_core.a [--no-core F]...]
#
# Every deliverable: no NEEDED entry names a simulator-only library.
# Every plug-in: it does not record the controller library as NEEDED (the
# controller's exports resolve from the process's global scope), and each of
# its undefined symbols is an export of the controller library or is defined
# by a library on its own NEEDED list. Undefined weak symbols may stay
# unresolved.
# --controller-shares F NAMES: the program F carries its own build of the
# controller library's exports NAMES (comma-separated, "-" for none) and
# nothing else of it: it does not record the controller library as NEEDED,
# and of the controller library's exports it defines (as global symbols)
# only NAMES.
# Every --no-core program (a program that must carry nothing of the
# controller core, such as the HA daemon): it does not record the controller
# library as NEEDED, and it defines none of the global names that the core's
# archive defines (its symbol table, hidden names included). Exit status 1
# names every finding.
set -u
export LC_ALL=C

sim_list=()
controller=""
files=()   # "kind path"
shares=()  # "path<TAB>names"
core=""
no_core=()
while (($#)); do
  case "$1" in
    --sim-only) sim_list+=("$2"); shift 2 ;;
    --controller) controller=$2; shift 2 ;;
    --library|--plugin|--program) files+=("${1#--} $2"); shift 2 ;;
    --controller-shares)
      (($# >= 3)) || { echo "check_deliverables: --controller-shares needs a file and names" >&2; exit 2; }
      shares+=("$2"$'\t'"$3"); shift 3 ;;
    --core) core=$2; shift 2 ;;
    --no-core) no_core+=("$2"); shift 2 ;;
    *) echo "check_deliverables: unknown argument '$1'" >&2; exit 2 ;;
  esac
done
if ((${#no_core[@]} > 0)) && [ -z "$core" ]; then
  echo "check_deliverables: --no-core needs --core" >&2
  exit 2
fi
if [ -z "$controller" ] || ((${#files[@]} + ${#shares[@]} + ${#no_core[@]} == 0)); then
  echo "check_deliverables: needs --controller and at least one deliverable" >&2
  exit 2
fi

needed() { # <file>: its NEEDED entries, one a line
  readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'
}
defined() { # <file>: the names its dynamic symbol table defines
  nm -D --defined-only "$1" | awk 'NF >= 3 {print $3}' | sed 's/@.*//'
}

controller_soname=$(readelf -d "$controller" | sed -n 's/.*(SONAME).*\[\(.*\)\]$/\1/p')
[ -n "$controller_soname" ] || controller_soname=$(basename "$controller")
controller_exports=$(defined "$controller" | sort -u)

rc=0
for entry in "${files[@]}"; do
  kind=${entry%% *}
  file=${entry#* }
  if [ ! -f "$file" ]; then
    echo "$file: missing"; rc=1; continue
  fi
  deps=$(needed "$file")
  for lib in "${sim_list[@]}"; do
    [ -n "$lib" ] || continue
    if grep -qxF -- "$lib" <<<"$deps"; then
      echo "$file: NEEDED lists the simulator-only library $lib"; rc=1
    fi
  done
  [ "$kind" = plugin ] || continue

  if grep -qxF -- "$controller_soname" <<<"$deps"; then
    echo "$file: NEEDED lists the controller library $controller_soname"; rc=1
  fi
  # The symbols its own NEEDED libraries define, each found where the loader
  # finds it (ldd lists the whole tree: keep the direct entries only).
  provided=$controller_exports
  while read -r name path; do
    grep -qxF -- "$name" <<<"$deps" || continue
    [ -f "$path" ] && provided+=$'\n'$(defined "$path")
  done < <(ldd "$file" 2>/dev/null | awk '
    $2 == "=>" && $3 ~ /^\// {print $1, $3}
    $1 ~ /^\// {n = $1; sub(/.*\//, "", n); print n, $1}')
  provided=$(sort -u <<<"$provided")
  undefined=$(nm -D --undefined-only "$file" | awk '$1 == "U" {print $2}' | sed 's/@.*//' | sort -u)
  stray=$(comm -23 <(printf '%s\n' "$undefined" | sed '/^$/d') <(printf '%s\n' "$provided"))
  if [ -n "$stray" ]; then
    echo "$file: undefined symbols that neither the controller library nor its NEEDED libraries define:"
    sed 's/^/  /' <<<"$stray" | head -20
    rc=1
  fi
done

for entry in "${shares[@]}"; do
  file=${entry%%$'\t'*}
  allowed=${entry#*$'\t'}
  [ "$allowed" = - ] && allowed=""
  if [ ! -f "$file" ]; then
    echo "$file: missing"; rc=1; continue
  fi
  if grep -qxF -- "$controller_soname" <<<"$(needed "$file")"; then
    echo "$file: NEEDED lists the controller library $controller_soname (it may carry only: ${allowed:-nothing})"
    rc=1
  fi
  # A static component's exports stay global symbols in the program.
  syms=$(nm --defined-only --extern-only "$file" 2>/dev/null | awk 'NF >= 3 {print $3}' | sed 's/@.*//' | sort -u)
  if [ -z "$syms" ]; then
    echo "$file: no symbol table: what it carries of the controller library cannot be checked"; rc=1; continue
  fi
  carried=$(comm -12 <(printf '%s\n' "$syms") <(printf '%s\n' "$controller_exports"))
  stray=$(comm -23 <(printf '%s\n' "$carried" | sed '/^$/d') <(tr ',' '\n' <<<"$allowed" | sort -u))
  if [ -n "$stray" ]; then
    echo "$file: carries exports of the controller library beyond ${allowed:-nothing}:"
    sed 's/^/  /' <<<"$stray" | head -20
    rc=1
  fi
done

if ((${#no_core[@]} > 0)); then
  if [ ! -f "$core" ]; then
    echo "$core: missing"; exit 1
  fi
  # Strong definitions only: inline functions and template instances (weak)
  # are shared with any C++ code.
  core_names=$(nm -g --defined-only "$core" 2>/dev/null | awk 'NF >= 3 && $2 ~ /^[TDBRG]$/ {print $3}' | sort -u)
  for file in "${no_core[@]}"; do
    if [ ! -f "$file" ]; then
      echo "$file: missing"; rc=1; continue
    fi
    if grep -qxF -- "$controller_soname" <<<"$(needed "$file")"; then
      echo "$file: NEEDED lists the controller library $controller_soname"; rc=1
    fi
    own=$(nm --defined-only "$file" 2>/dev/null | awk 'NF >= 3 {print $3}' | sort -u)
    if [ -z "$own" ]; then
      echo "$file: no symbol table to check for controller-core code"; rc=1; continue
    fi
    from_core=$(comm -12 <(printf '%s\n' "$core_names") <(printf '%s\n' "$own") | sed '/^$/d')
    if [ -n "$from_core" ]; then
      echo "$file: carries controller-core code:"
      sed 's/^/  /' <<<"$from_core" | head -20
      rc=1
    fi
  done
fi
exit $rc
