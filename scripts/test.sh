#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test, in four
# runs:
#   build/        release build, every test
#   build-asan/   AddressSanitizer + UndefinedBehaviorSanitizer, every test
#                 (sandboxed ones included)
#   build-tsan/   ThreadSanitizer, the tests labelled concurrency
#   build-riscv/  the device build with the RISC-V cross toolchain
# ZARNIK_SKIP_SANITIZERS=1 leaves out the two sanitizer runs.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

jobs=$(nproc)
start=$SECONDS
stage() { # <name>: the time of the stage before it
  echo "== $1 (at $((SECONDS - start)) s)"
}
# Every run links with lld and keeps line tables only (-g1): enough for the
# sanitizers' stack traces, at a fraction of full debug information's compile
# and link time. The release build compiles the test executables' own sources
# as a developer's build does, at -O2 with its warnings; the sanitizer runs
# compile them at -O0 with a shared precompiled GoogleTest header, in a
# fraction of the time, and run each test executable as one CTest test that
# forks a process per case (as many at once as there are cores): a case no
# longer pays for a new process's start under the sanitizer, and keeps the
# process of its own with its leak check.
configure() { # <dir> <build type> <optimisation> <cmake args...>
  local dir=$1 type=$2 opt=$3; shift 3
  local flags="$opt -g1" TYPE=${type^^}
  [ "$type" = Debug ] || flags+=" -DNDEBUG"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DZARNIK_LINKER=lld \
    -DCMAKE_C_FLAGS_"$TYPE"="$flags" -DCMAKE_CXX_FLAGS_"$TYPE"="$flags" "$@" >/dev/null
}
sanitizer_run_options=(-DZARNIK_TEST_CODE_OPTIONS=-O0 -DZARNIK_TEST_PCH=ON -DZARNIK_TEST_CASE_PROCESSES="$jobs"
  -DZARNIK_BENCHES=OFF)

stage "release build"
configure build RelWithDebInfo -O2
cmake --build build -j "$jobs"
stage "release tests"
ctest --test-dir build -j "$jobs" --output-on-failure

if [ "${ZARNIK_SKIP_SANITIZERS:-0}" != 1 ]; then
  stage "AddressSanitizer + UndefinedBehaviorSanitizer build"
  # The code under test at -O1, as the sanitizers advise: its tests take a
  # tenth to a quarter less CPU than at -O0.
  configure build-asan Debug -O1 -DZARNIK_SANITIZE=address "${sanitizer_run_options[@]}"
  cmake --build build-asan -j "$jobs"
  stage "AddressSanitizer + UndefinedBehaviorSanitizer tests"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan -j "$jobs" --output-on-failure

  # Only what the concurrency tests need is built.
  stage "ThreadSanitizer build"
  configure build-tsan RelWithDebInfo -O2 -DZARNIK_SANITIZE=thread "${sanitizer_run_options[@]}"
  cmake --build build-tsan -j "$jobs" --target zarnik_tests_concurrency
  stage "ThreadSanitizer tests"
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir build-tsan -j "$jobs" --output-on-failure -L concurrency
fi

# The device build: a missing cross compiler fails here.
stage "RISC-V device build"
cmake -S device -B build-riscv -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/riscv64.cmake" >/dev/null
cmake --build build-riscv -j "$jobs"
for obj in build-riscv/*.a; do
  readelf -h "$obj" | grep -q 'Machine: *RISC-V' || { echo "$obj: not a RISC-V object" >&2; exit 1; }
done
# Each device program: a loadable RV64 ELF whose objects need nothing but
# the accelerator runtime's device library.
for elf in build-riscv/*.elf; do
  platform/zembra/device/check_device_elf.sh "$elf" \
    "build-riscv/lib$(basename "$elf" .elf)_program.a" build-riscv/libzembra_dev.a
done
stage "fuzz targets"
scripts/fuzz.sh
stage "done"
