#!/usr/bin/env bash
# The deliverable check against targets built to break it: each bad case is
# refused with its finding, and the good ones pass.
#   check_deliverables_test.sh <checker> <libmurlo.so>
#       <test plug-in> <test program> <library linking what a card lacks>
#       <plug-in with a stray undefined name> <plug-in linking libmurlo>
#       <program carrying its own build information>
#       <the controller core's archive> <program carrying core code>
#       -- <what a card has: the checker's --allow, --versions and --sim-only>
set -u
checker=$1 controller=$2
good_plugin=$3 good_program=$4 bad_library=$5 stray_plugin=$6 needs_controller=$7
buildinfo_program=$8 core=$9 core_program=${10}
shift 10
[ "${1:-}" = -- ] || { echo "check_deliverables_test: '--' and the card's description expected" >&2; exit 2; }
shift
card=("$@")

rc=0
run() { # <name> <0|1|2> <expected finding or ''> <checker args...>
  local name=$1 status=$2 finding=$3; shift 3
  local out got
  out=$("$checker" "${card[@]}" --controller "$controller" "$@" 2>&1)
  got=$?
  if [ "$got" != "$status" ]; then
    echo "FAIL $name: exit $got, expected $status"; echo "$out"; rc=1; return
  fi
  if [ -n "$finding" ] && ! grep -qF -- "$finding" <<<"$out"; then
    echo "FAIL $name: no '$finding' in:"; echo "$out"; rc=1; return
  fi
  echo "ok $name"
}
expect() { # as run, with the controller library among the deliverables
  local name=$1 status=$2 finding=$3; shift 3
  run "$name" "$status" "$finding" --library "$controller" "$@"
}

expect good-deliverables 0 "" --plugin "$good_plugin" --program "$good_program"
expect needs-stand-in 1 "NEEDED lists the simulator-only library libqordevm_mnl.so" \
  --library "$bad_library"
expect needs-what-no-card-has 1 "NEEDED lists libzarnik_test_syslog_preload.so, which a card does not have" \
  --library "$bad_library"
expect verbs-from-qor5 1 "takes IBVERBS_1.8 from libqor5.so; IBVERBS_* comes from libibverbs.so.1" \
  --library "$bad_library"
expect private-version-from-qor5 1 "takes QORSIM_PRIVATE from libqor5.so, which provides no such version" \
  --plugin "$stray_plugin"
expect stray-undefined 1 "murlo_test_defined_nowhere" --plugin "$stray_plugin"
expect plugin-needs-controller 1 "NEEDED lists the controller library" \
  --plugin "$needs_controller"
expect missing-file 1 "missing" --program "$good_program.absent"
expect shares-buildinfo 0 "" --controller-shares "$buildinfo_program" zarnik_print_buildinfo
expect shares-nothing 1 "  zarnik_print_buildinfo" --controller-shares "$buildinfo_program" -
expect shares-but-links-controller 1 "NEEDED lists the controller library" \
  --controller-shares "$good_program" zarnik_print_buildinfo
expect no-core-program-with-core-code 1 "carries controller-core code" \
  --core "$core" --no-core "$core_program"
expect no-core-program-with-core-code-names-it 1 "zarnik_device_critical_bar_change_detected" \
  --core "$core" --no-core "$core_program"
expect no-core-program-needs-controller 1 "NEEDED lists the controller library" \
  --core "$core" --no-core "$good_program"
expect no-core-without-core 2 "--no-core needs --core" --no-core "$core_program"
# The controller library is always among the deliverables checked.
run controller-not-checked 2 "list it with --library" --plugin "$good_plugin" --program "$good_program"
exit $rc
