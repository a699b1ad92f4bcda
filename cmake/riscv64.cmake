# Toolchain file of the device build (device/): the card's RISC-V cores, bare
# metal, freestanding C and C++ from the riscv64-unknown-elf cross compiler
# (scripts/deps.sh installs it). A missing compiler fails the configuration.
#   cmake -S device -B build-riscv -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/riscv64.cmake
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR riscv64)

find_program(ZARNIK_RISCV64_CC riscv64-unknown-elf-gcc REQUIRED)
find_program(ZARNIK_RISCV64_CXX riscv64-unknown-elf-g++ REQUIRED)
set(CMAKE_C_COMPILER ${ZARNIK_RISCV64_CC})
set(CMAKE_CXX_COMPILER ${ZARNIK_RISCV64_CXX})

# Nothing is linked against a C library here: the compiler checks build
# static libraries only.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(ZARNIK_RISCV64_FLAGS "-march=rv64imac_zicsr -mabi=lp64 -mcmodel=medany -ffreestanding")
set(CMAKE_C_FLAGS_INIT "${ZARNIK_RISCV64_FLAGS}")
set(CMAKE_ASM_FLAGS_INIT "${ZARNIK_RISCV64_FLAGS}")
# Links pick the compiler's run-time support (libgcc) of the same ABI.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-march=rv64imac_zicsr -mabi=lp64")
set(CMAKE_CXX_FLAGS_INIT "${ZARNIK_RISCV64_FLAGS} -fno-exceptions -fno-rtti -fno-threadsafe-statics")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
