#!/usr/bin/env bash
# Installs what is missing, builds the system and runs what exists of it so far:
# the controller library is loaded and reports its build and its interface,
# the simulated adapter runs, and the HA state daemon serves next to it; then
# the whole system runs in one sandbox, the stand-in controller service
# driving the core on the simulated adapter, and the client talks to it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"

lib=build/murlo/libmurlo.so
# What the card has and this machine lacks: the controller's programs run
# here with the simulator's stand-ins preloaded (a deliverable never links
# them: the verbs interposer ahead of libibverbs, the netlink one ahead of
# libmnl; the build lists them in build/stand-ins.preload) and find the
# plug-ins where the build puts them.
stand_ins=$(cat build/stand-ins.preload)
controller_env=(
  LD_PRELOAD="$stand_ins"
  LD_LIBRARY_PATH="$PWD/build/providers${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
)
echo "== $lib"
env "${controller_env[@]}" python3 - "$lib" <<'PY'
import ctypes, sys
libc = ctypes.CDLL(None)
libc.fdopen.restype = ctypes.c_void_p
murlo = ctypes.CDLL(sys.argv[1], mode=ctypes.RTLD_GLOBAL)
out = ctypes.c_void_p(libc.fdopen(1, b"w"))
murlo.zarnik_print_buildinfo(out)
libc.fflush(out)
PY
echo "== exported interface: $(nm -D --defined-only "$lib" | grep -c ' [TDBR] ') symbols"

client=build/controller/zarnik/zarnik
echo "== $client --buildinfo"
"$client" --buildinfo

# The simulated adapter: start qorsimd with the sample configuration on a
# socket of this run's own, show its functions as the host sees them, let the
# host enable two VFs on the first PF, show them again, and stop it.
sim_socket="@qorsim-run-$$"
sim_ready=$(mktemp -u /tmp/qorsim-ready.XXXXXX)
mkfifo "$sim_ready"
build/platform/qorsim/qorsimd --config platform/qorsim/configs/sample.json \
  --socket "$sim_socket" --ready-fd 3 3>"$sim_ready" &
sim_pid=$!
trap 'kill "$sim_pid" 2>/dev/null || true; rm -f "$sim_ready"' EXIT
read -r -t 10 sim_state <"$sim_ready" || sim_state=""
rm -f "$sim_ready"
if [ "$sim_state" != ready ]; then
  echo "qorsimd did not start" >&2
  exit 1
fi
host_tool=build/platform/host/qorsim-host
echo "== simulated adapter (qorsimd on $sim_socket): functions"
"$host_tool" --socket "$sim_socket" list
echo "== the host enables 2 VFs on PF 0x10"
"$host_tool" --socket "$sim_socket" vfs 0x10 2
"$host_tool" --socket "$sim_socket" list

# The HA state daemon next to it, in a sandbox of its own: a private mount
# namespace with tmpfs over /opt/dravolin, so the machine's real paths stay
# untouched. Its syslog records go to a file (the tests' preloaded library);
# a raw client saves a device with its descriptors, reads them back and
# deletes them; SIGTERM stops the daemon.
echo "== tessard (HA state daemon) in its sandbox"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
ha_log=$(mktemp /tmp/tessard-log.XXXXXX)
$SUDO unshare --mount --propagation private env \
  TESSARD="$PWD/build/controller/tessard/tessard" \
  PRELOAD="$stand_ins:$PWD/build/testing/libzarnik_test_syslog_preload.so" \
  CLIENT="$PWD/scripts/tessard_demo.py" HA_LOG="$ha_log" bash -euo pipefail -c '
  if [ -d /opt/dravolin ]; then
    mount -t tmpfs -o mode=0755 zarnik-run /opt/dravolin
  else
    mount -t tmpfs -o mode=0755 zarnik-run /opt && mkdir /opt/dravolin
  fi
  ZARNIK_TEST_SYSLOG_FILE=$HA_LOG LD_PRELOAD=$PRELOAD "$TESSARD" &
  pid=$!
  python3 "$CLIENT"
  kill -TERM "$pid"
  status=0
  wait "$pid" || status=$?
  echo "tessard exit status $status"
'
echo "== tessard syslog"
cat "$ha_log"
rm -f "$ha_log"

kill "$sim_pid"
wait "$sim_pid"
trap - EXIT
echo "== qorsimd stopped"

# The whole system in the tests' sandbox (scripts/run_system.sh): qorsimd
# with the SFs' sysfs tree, tessard, nats-server and the stand-in controller
# service with the controller's environment; frames each way through PF 0
# with the host's driver; two client commands; SIGTERM.
echo "== the whole system in one sandbox"
$SUDO env STAND_INS="$stand_ins" PROVIDERS="$PWD/build/providers" \
  build/platform/service/zarnik-sandbox scripts/run_system.sh
