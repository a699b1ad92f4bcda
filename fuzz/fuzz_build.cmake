# Turns a configuration of the whole tree into the fuzz build: included at the
# end of the top-level project() (CMAKE_PROJECT_zarnik_INCLUDE, set by
# scripts/fuzz.sh), it needs clang, instruments every component for libFuzzer
# on top of the ASan+UBSan build (ZARNIK_SANITIZE=address) and adds the fuzz
# targets once the components are defined. The gcc build never reads it.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "The fuzz build needs clang (CC=clang CXX=clang++)")
endif()
if(NOT ZARNIK_SANITIZE STREQUAL "address")
  message(FATAL_ERROR "The fuzz build runs under ASan+UBSan: -DZARNIK_SANITIZE=address")
endif()
add_compile_options(-fsanitize=fuzzer-no-link)
set(ZARNIK_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR}
  CALL include ${ZARNIK_FUZZ_DIR}/fuzz_targets.cmake)
