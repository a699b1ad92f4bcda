#!/usr/bin/env bash
# The deliverable check against targets built to break it: each bad case is
# refused with its finding, and the good ones pass.
#   check_deliverables_test.sh <checker> <libmurlo.so> <simulator-only library>
#       <test plug-in> <test program> <library linking a stand-in>
#       <plug-in with a stray undefined name> <plug-in linking libmurlo>
#       <program carrying its own build information>
#       <the controller core's archive> <program carrying core code>
set -u
checker=$1 controller=$2 sim_only=$3
good_plugin=$4 good_program=$5 bad_library=$6 stray_plugin=$7 needs_controller=$8
buildinfo_program=$9 core=${10} core_program=${11}

rc=0
expect() { # <name> <0|1> <expected finding or ''> <checker args...>
  local name=$1 status=$2 finding=$3; shift 3
  local out got
  out=$("$checker" --sim-only "$sim_only" --controller "$controller" "$@" 2>&1)
  got=$?
  if [ "$got" != "$status" ]; then
    echo "FAIL $name: exit $got, expected $status"; echo "$out"; rc=1; return
  fi
  if [ -n "$finding" ] && ! grep -qF -- "$finding" <<<"$out"; then
    echo "FAIL $name: no '$finding' in:"; echo "$out"; rc=1; return
  fi
  echo "ok $name"
}

expect good-deliverables 0 "" \
  --library "$controller" --plugin "$good_plugin" --program "$good_program"
expect needs-stand-in 1 "NEEDED lists the simulator-only library libqordevm_mnl.so" \
  --library "$bad_library"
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
exit $rc
