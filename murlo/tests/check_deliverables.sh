#!/usr/bin/env bash
# Checks what the deliverables link, as a card would load them.
#
#   check_deliverables.sh --controller libmurlo.so --allow PATTERN...
#                         [--versions LIBRARY PATTERN]... [--sim-only libX.so]...
#                         --library libmurlo.so [--library F]... [--plugin F]...
#                         [--program F]... [--controller-shares F NAMES]...
#                         [--core libzarnik_core.a [--no-core F]...]
#
# What a card has: --allow names its libraries as NEEDED entries name them
# (shell patterns); --versions LIBRARY PATTERN says that the symbol versions
# matching PATTERN come from LIBRARY alone, and that LIBRARY provides no
# others. The controller library is a deliverable library itself: it must
# be listed with --library.
# Every deliverable: each NEEDED entry is a library of the card or a
# deliverable library, never a simulator-only one; each symbol version it
# requires is required from the library that provides it.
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
allow=()
rules=()   # "library<TAB>pattern"
controller=""
files=()   # "kind path"
shares=()  # "path<TAB>names"
core=""
no_core=()
while (($#)); do
  case "$1" in
    --sim-only) sim_list+=("$2"); shift 2 ;;
    --allow) allow+=("$2"); shift 2 ;;
    --versions)
      (($# >= 3)) || { echo "check_deliverables: --versions needs a library and a pattern" >&2; exit 2; }
      rules+=("$2"$'\t'"$3"); shift 3 ;;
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
if ((${#allow[@]} == 0)); then
  echo "check_deliverables: needs the card's libraries (--allow)" >&2
  exit 2
fi
listed=0
for entry in "${files[@]}"; do
  [ "$entry" = "library $controller" ] && listed=1
done
if ((!listed)); then
  echo "check_deliverables: the controller library $controller is a deliverable: list it with --library" >&2
  exit 2
fi

needed() { # <file>: its NEEDED entries, one a line
  readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'
}
defined() { # <file>: the names its dynamic symbol table defines
  nm -D --defined-only "$1" | awk 'NF >= 3 {print $3}' | sed 's/@.*//'
}
soname() { # <file>: its SONAME, else its file name
  local name
  name=$(readelf -d "$1" | sed -n 's/.*(SONAME).*\[\(.*\)\]$/\1/p')
  echo "${name:-$(basename "$1")}"
}
version_needs() { # <file>: "library version" for each symbol version it requires
  readelf -V "$1" | awk '
    /^Version needs section/ {s = 1; next}
    /^Version (symbols|definition) section/ {s = 0}
    s && /File:/ {for (i = 1; i < NF; i++) if ($i == "File:") lib = $(i + 1)}
    s && /Name:/ {for (i = 1; i < NF; i++) if ($i == "Name:") print lib, $(i + 1)}'
}

# The deliverable libraries, which the other deliverables may need.
deliverable_libs=()
for entry in "${files[@]}"; do
  [ "${entry%% *}" = library ] && [ -f "${entry#* }" ] && deliverable_libs+=("$(soname "${entry#* }")")
done

matches_any() { # <name> <pattern>...: whether a pattern matches the name
  local name=$1 pat
  shift
  for pat; do
    # shellcheck disable=SC2053 # the lists hold patterns
    [ -n "$pat" ] && [[ $name == $pat ]] && return 0
  done
  return 1
}

check_needed() { # <file> <its NEEDED list>: a finding per entry a card lacks
  local file=$1 lib found=0
  while read -r lib; do
    [ -n "$lib" ] || continue
    if matches_any "$lib" "${sim_list[@]}"; then
      echo "$file: NEEDED lists the simulator-only library $lib"; found=1
    elif ! matches_any "$lib" "${deliverable_libs[@]}" "${allow[@]}"; then
      echo "$file: NEEDED lists $lib, which a card does not have"; found=1
    fi
  done <<<"$2"
  return $found
}

check_versions() { # <file>: a finding per symbol version taken from the wrong library
  local file=$1 lib ver rule owner pat own matched found=0
  while read -r lib ver; do
    [ -n "$ver" ] || continue
    own=0 matched=0
    for rule in "${rules[@]}"; do
      owner=${rule%%$'\t'*} pat=${rule#*$'\t'}
      [ "$owner" = "$lib" ] && own=1
      matches_any "$ver" "$pat" || continue
      matched=1
      if [ "$owner" != "$lib" ]; then
        echo "$file: takes $ver from $lib; $pat comes from $owner"; found=1
      fi
    done
    if ((own && !matched)); then
      echo "$file: takes $ver from $lib, which provides no such version"; found=1
    fi
  done < <(version_needs "$file")
  return $found
}

controller_soname=$(soname "$controller")
controller_exports=$(defined "$controller" | sort -u)

rc=0
for entry in "${files[@]}"; do
  kind=${entry%% *}
  file=${entry#* }
  if [ ! -f "$file" ]; then
    echo "$file: missing"; rc=1; continue
  fi
  deps=$(needed "$file")
  check_needed "$file" "$deps" || rc=1
  check_versions "$file" || rc=1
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
