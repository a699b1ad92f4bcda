#!/usr/bin/env bash
# The whole system on the simulated adapter, run by scripts/run.sh inside
# the tests' sandbox (build/platform/service/zarnik-sandbox: private mount and
# network namespaces, tmpfs over /opt/dravolin, /dev/shm and /sys, loopback
# up): qorsimd with the SFs' sysfs tree under /sys, tessard, nats-server and
# ondrevia-sim, the stand-in controller service, started on it as the card
# starts it; then frames each way through PF 0 with the host's driver, two
# client commands and the service's stop.
# Environment: STAND_INS (the simulator's stand-ins, one LD_PRELOAD value),
# PROVIDERS (the plug-ins' folder).
set -euo pipefail
cd "$(dirname "$0")/.."
b=build
run=/opt/dravolin/run
mkdir -p "$run"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

# Every program's syslog lines go to one file (the tests' preloaded library).
syslog_preload=$PWD/$b/testing/libzarnik_test_syslog_preload.so
export ZARNIK_TEST_SYSLOG_FILE=$run/syslog

# The card: the sample adapter, its uplinks carrying jumbo frames (a vport
# MTU of 9238 gives the netdevs 9216).
python3 - platform/qorsim/configs/sample.json >"$run/card.json" <<'PY'
import json, sys
card = json.load(open(sys.argv[1]))
for dev in card["devices"]:
    dev["vport_mtu"] = 9238
print(json.dumps(card))
PY
export QORSIM_SOCKET=@qorsim-system
mkfifo "$run/card-ready"
$b/platform/qorsim/qorsimd --config "$run/card.json" --sysfs /sys --socket "$QORSIM_SOCKET" \
  --ready-fd 3 3>"$run/card-ready" &
pids+=($!)
read -r -t 10 state <"$run/card-ready" || state=""
if [ "$state" != ready ]; then
  echo "qorsimd did not start" >&2
  exit 1
fi
echo "qorsimd: ready on $QORSIM_SOCKET, SF sysfs tree under /sys"

LD_PRELOAD="$STAND_INS:$syslog_preload" $b/controller/tessard/tessard &
pids+=($!)
echo "tessard: started"
if command -v nats-server >/dev/null; then
  nats-server -a 127.0.0.1 -p 4222 >"$run/nats.log" 2>&1 &
  pids+=($!)
  echo "nats-server: 127.0.0.1:4222"
else
  echo "nats-server: not installed (the publisher keeps retrying)"
fi

# The stand-in service with the sample configuration (two static PFs, the
# card's; recovery on; the event publisher to the broker above).
echo "== ondrevia-sim --config platform/service/configs/zarnik.conf"
mkfifo "$run/service-ready"
LD_PRELOAD="$STAND_INS:$syslog_preload" LD_LIBRARY_PATH="$PROVIDERS" \
  $b/platform/service/ondrevia-sim --config platform/service/configs/zarnik.conf \
  --ready-fd 3 3>"$run/service-ready" &
svc=$!
read -r -t 60 state <"$run/service-ready" || state=""
if [ "$state" != ready ]; then
  echo "ondrevia-sim did not start" >&2
  cat "$run/syslog" >&2 || true
  exit 1
fi

# Traffic: the host's virtio-net driver takes PF 0 to DRIVER_OK, the
# controller starts its data path on the hardware-queue provider (oqa), and
# frames cross each way between the host and the wire of PF 0's SF (the
# first static PF's SF number, 1000; its RDMA device in the sysfs tree).
sf_rdma_device() {
  local d
  for d in /sys/bus/auxiliary/devices/*; do
    if [ "$(cat "$d/sfnum" 2>/dev/null)" = "$1" ] && [ -d "$d/infiniband" ]; then
      ls "$d/infiniband"
      return
    fi
  done
}
host_tool=$b/platform/host/qorsim-host
pf0_wire=$(sf_rdma_device 1000)
echo "== traffic through PF 0: the host's driver, oqa, the wire of ${pf0_wire:-(no SF)}"
"$host_tool" traffic 16 "${pf0_wire:-none}" 8 || echo "(exit status $?)"

client=$b/controller/zarnik/zarnik
echo "== zarnik modify -p 0 device --mtu 9000"
"$client" modify -p 0 device --mtu 9000 || echo "(exit status $?)"
echo "== the host reads PF 0's MTU"
"$host_tool" regs 16 | grep -iw mtu || true
echo "== zarnik modify global dc --mode async --poll_freq 10"
"$client" modify global dc --mode async --poll_freq 10 || echo "(exit status $?)"

echo "== SIGTERM to ondrevia-sim"
kill -TERM "$svc"
status=0
wait "$svc" || status=$?
echo "ondrevia-sim exit status $status"
echo "== the service's syslog (last lines)"
tail -n 8 "$run/syslog"
