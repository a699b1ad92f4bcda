#!/usr/bin/env bash
# Installs what is missing, builds the system and runs what exists of it so far:
# the controller library is loaded and reports its build and its interface.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"

lib=build/murlo/libmurlo.so
echo "== $lib"
python3 - "$lib" <<'PY'
import ctypes, sys
libc = ctypes.CDLL(None)
libc.fdopen.restype = ctypes.c_void_p
murlo = ctypes.CDLL(sys.argv[1], mode=ctypes.RTLD_GLOBAL)
out = ctypes.c_void_p(libc.fdopen(1, b"w"))
murlo.zarnik_print_buildinfo(out)
libc.fflush(out)
PY
echo "== exported interface: $(nm -D --defined-only "$lib" | grep -c ' [TDBR] ') symbols"
