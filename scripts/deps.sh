#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the simulated adapter need.
# Idempotent: when everything is present it only checks, and it refreshes the
# package lists only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libibverbs-dev libmnl-dev libev-dev uuid-dev libcjson-dev libnats-dev uthash-dev
  nats-server
  gcc-riscv64-unknown-elf picolibc-riscv64-unknown-elf
  iproute2 util-linux procps
  clang libclang-rt-dev lld
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
