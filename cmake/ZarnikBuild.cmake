# Build conventions shared by every component.
include(GoogleTest)

add_compile_options(-Wall -Wextra -fno-strict-aliasing)
if(ZARNIK_WERROR)
  add_compile_options(-Werror)
endif()

if(ZARNIK_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(ZARNIK_SANITIZE STREQUAL "thread")
  # Fences that order doorbell writes towards the device are outside what the
  # thread sanitizer models; it would warn on each.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
elseif(NOT ZARNIK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ZARNIK_SANITIZE must be empty, 'address' or 'thread'")
endif()

# The linker (-fuse-ld=): lld or mold take a fraction of the default's time.
set(ZARNIK_LINKER "" CACHE STRING "Linker for -fuse-ld= (lld, mold; empty: the compiler's default)")
if(ZARNIK_LINKER)
  add_link_options(-fuse-ld=${ZARNIK_LINKER})
endif()

# The test executables' own sources (zarnik_test_code) may take options of
# their own, ZARNIK_TEST_CODE_OPTIONS (the sanitizer runs compile them at -O0:
# test code needs no optimisation there), and may share one precompiled
# GoogleTest header (ZARNIK_TEST_PCH, zarnik_test_pch) instead of compiling it
# in every source. Use the header with test code at -O0 only: with it, gcc 12
# inlines differently and its flow warnings at -O1 and above (-Warray-bounds
# in std::string) fire falsely in some tests. A header that does not fit the
# sources' flags fails the build (-Winvalid-pch with -Werror).
set(ZARNIK_TEST_CODE_OPTIONS "" CACHE STRING "Compile options of the test executables' own sources (e.g. -O0)")
option(ZARNIK_TEST_PCH "Test executables share a precompiled GoogleTest header (with test code at -O0)" OFF)
if(ZARNIK_TEST_PCH)
  add_executable(zarnik_test_pch EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/zarnik_test_pch.cc)
  target_link_libraries(zarnik_test_pch PRIVATE GTest::gtest_main)
  target_compile_options(zarnik_test_pch PRIVATE ${ZARNIK_TEST_CODE_OPTIONS})
  target_precompile_headers(zarnik_test_pch PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:<gtest/gtest.h$<ANGLE-R>>")
  # ccache caches what uses a precompiled header only with this sloppiness.
  if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "(^|/)ccache$")
    set(ZARNIK_TEST_PCH_LAUNCHER env CCACHE_SLOPPINESS=pch_defines,time_macros ${CMAKE_CXX_COMPILER_LAUNCHER})
    set_target_properties(zarnik_test_pch PROPERTIES CXX_COMPILER_LAUNCHER "${ZARNIK_TEST_PCH_LAUNCHER}")
  endif()
endif()

# zarnik_test_code(<target>)
# The sources of a test executable: ZARNIK_TEST_CODE_OPTIONS and the shared
# precompiled header.
function(zarnik_test_code name)
  target_compile_options(${name} PRIVATE ${ZARNIK_TEST_CODE_OPTIONS})
  if(ZARNIK_TEST_PCH)
    target_precompile_headers(${name} REUSE_FROM zarnik_test_pch)
    if(ZARNIK_TEST_PCH_LAUNCHER)
      set_target_properties(${name} PROPERTIES CXX_COMPILER_LAUNCHER "${ZARNIK_TEST_PCH_LAUNCHER}")
    endif()
  endif()
endfunction()

# zarnik_library(<target> SOURCES ... [LIBS ...] [PRIVATE_LIBS ...] [MURLO])
# A position-independent static library whose public headers live in include/.
# MURLO: the library is part of the controller library libmurlo.so.
function(zarnik_library name)
  cmake_parse_arguments(A "MURLO" "" "SOURCES;LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  target_link_libraries(${name} PUBLIC ${A_LIBS} PRIVATE ${A_PRIVATE_LIBS})
  if(A_MURLO)
    set_property(GLOBAL APPEND PROPERTY ZARNIK_MURLO_COMPONENTS ${name})
  endif()
endfunction()

# zarnik_test(<target> SOURCES ... [LIBS ...] [SANDBOX] [LABELS ...] [TIMEOUT s]
#             [ENVIRONMENT VAR=value ...])
# A GoogleTest executable; every test case becomes one CTest test.
# SANDBOX: each test case runs in private mount and network namespaces with
# tmpfs over /opt/dravolin and /dev/shm and its own loopback (needs root).
# ENVIRONMENT: variables set for every test case (e.g. a loader path).
# LABELS: concurrency marks the tests of code that runs on several threads;
# CI runs those under ThreadSanitizer as well.
# The simulator's stand-ins are injected into the executable
# (zarnik_inject_stand_ins).
function(zarnik_test name)
  cmake_parse_arguments(A "SANDBOX" "TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  zarnik_test_executable(${name})
  zarnik_test_code(${name})
  if(A_SANDBOX)
    target_link_libraries(${name} PRIVATE ${A_LIBS} zarnik_sandbox_main GTest::gtest GTest::gmock)
    list(APPEND A_LABELS sandbox)
  else()
    target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest_main GTest::gmock)
    list(APPEND A_LABELS unit)
  endif()
  # zarnik_tests_<label> builds the executables of one label (e.g. the
  # concurrency tests of the ThreadSanitizer run) and what they run.
  foreach(label IN LISTS A_LABELS)
    if(NOT TARGET zarnik_tests_${label})
      add_custom_target(zarnik_tests_${label})
    endif()
    add_dependencies(zarnik_tests_${label} ${name})
  endforeach()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  # Labels and environment go on the discovered tests from an include file of
  # our own, read after the one that discovers them: set through
  # gtest_discover_tests, a second label or variable would be read as a
  # property name and everything after it lost.
  # Listing the tests can take long on a loaded machine (sanitizers, a busy
  # CI host): a listing that times out would drop the executable's tests.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT ${A_TIMEOUT})
  set(props "LABELS [==[${A_LABELS}]==]")
  if(A_ENVIRONMENT)
    string(APPEND props " ENVIRONMENT [==[${A_ENVIRONMENT}]==]")
  endif()
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
  file(WRITE "${include_file}"
    "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES ${props})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# --- Stand-ins and deliverables -------------------------------------------
#
# A deliverable (libmurlo.so, a plug-in, a program) links only libraries that a
# card has. Simulator-only libraries (stand-ins with no counterpart on a card)
# are registered where they are defined; the deliverable test reads the list,
# and the injected ones reach the test executables alone (and scripts/run.sh
# through LD_PRELOAD).

# zarnik_sim_only_library(<target> [INJECT])
# Marks a shared library as simulator-only. INJECT: every test executable
# loads it ahead of the libraries it stands in front of (see
# zarnik_inject_stand_ins).
function(zarnik_sim_only_library name)
  cmake_parse_arguments(A "INJECT" "" "" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY ZARNIK_SIM_ONLY_LIBS ${name})
  if(A_INJECT)
    set_property(GLOBAL APPEND PROPERTY ZARNIK_STAND_INS ${name})
  endif()
endfunction()

# zarnik_test_executable(<target>)
# Registers an executable that is test code (zarnik_test does it for its own):
# the stand-ins are injected into it.
function(zarnik_test_executable name)
  set_property(GLOBAL APPEND PROPERTY ZARNIK_TEST_EXECUTABLES ${name})
endfunction()

# zarnik_inject_stand_ins()
# Called once, after every component: links each injected stand-in into every
# registered test executable, first in its NEEDED list (a link option comes
# before the objects and libraries on the link line), so its definitions win
# over those of the library it stands in front of wherever the process looks
# a symbol up. The library also goes on the link libraries for the build
# order and the run path.
function(zarnik_inject_stand_ins)
  get_property(stand_ins GLOBAL PROPERTY ZARNIK_STAND_INS)
  get_property(tests GLOBAL PROPERTY ZARNIK_TEST_EXECUTABLES)
  foreach(t IN LISTS tests)
    foreach(s IN LISTS stand_ins)
      target_link_options(${t} BEFORE PRIVATE
        "LINKER:--push-state,--no-as-needed" "$<TARGET_FILE:${s}>" "LINKER:--pop-state")
      target_link_libraries(${t} PRIVATE ${s})
    endforeach()
  endforeach()
endfunction()

# zarnik_deliverable_library(<target>)
# A shared library that goes on a card (libmurlo.so).
function(zarnik_deliverable_library name)
  set_property(GLOBAL APPEND PROPERTY ZARNIK_DELIVERABLE_LIBRARIES ${name})
endfunction()

# zarnik_add_deliverable_test()
# Called once, after every component: the test deliverables_link checks every
# deliverable library, plug-in and program against the simulator-only list,
# the plug-ins' undefined symbols against libmurlo's exports, what the
# programs with CONTROLLER_SHARES carry of libmurlo, and the programs
# marked NO_CORE against the controller core's archive
# (murlo/tests/check_deliverables.sh).
function(zarnik_add_deliverable_test)
  get_property(sim_only GLOBAL PROPERTY ZARNIK_SIM_ONLY_LIBS)
  set(args --controller $<TARGET_FILE:murlo>)
  foreach(lib IN LISTS sim_only)
    list(APPEND args --sim-only $<TARGET_FILE_NAME:${lib}>)
  endforeach()
  foreach(kind library plugin program)
    string(TOUPPER ${kind} KIND)
    get_property(targets GLOBAL PROPERTY ZARNIK_DELIVERABLE_${KIND}S)
    foreach(t IN LISTS targets)
      list(APPEND args --${kind} $<TARGET_FILE:${t}>)
    endforeach()
  endforeach()
  get_property(sharing GLOBAL PROPERTY ZARNIK_SHARING_PROGRAMS)
  foreach(t IN LISTS sharing)
    get_target_property(shares ${t} ZARNIK_CONTROLLER_SHARES)
    list(APPEND args --controller-shares $<TARGET_FILE:${t}> "${shares}")
  endforeach()
  # The controller core, and the programs that must carry nothing of it.
  list(APPEND args --core $<TARGET_FILE:zarnik_core>)
  get_property(no_core GLOBAL PROPERTY ZARNIK_NO_CORE_PROGRAMS)
  foreach(t IN LISTS no_core)
    list(APPEND args --no-core $<TARGET_FILE:${t}>)
  endforeach()
  add_test(NAME deliverables_link
    COMMAND ${CMAKE_SOURCE_DIR}/murlo/tests/check_deliverables.sh ${args})
  set_tests_properties(deliverables_link PROPERTIES LABELS unit)
endfunction()

# The plug-ins' output directory: the loading tests put it on the loader's
# search path (LD_LIBRARY_PATH), as the card's library directory is.
set(ZARNIK_PROVIDERS_OUTPUT_DIR ${CMAKE_BINARY_DIR}/providers)
include(GNUInstallDirs)

# zarnik_plugin(<target> SOURCES ... [LIBS ...] [OUTPUT_NAME name] [TEST])
# A plug-in the controller library dlopen()s: a shared module with hidden
# visibility, into ZARNIK_PROVIDERS_OUTPUT_DIR. It does not record libmurlo as
# NEEDED: the controller library's exports resolve from the process's global
# scope when it is opened. The plug-in itself links with undefined symbols
# allowed; a second link of the same objects (<target>_defs_check, a throwaway
# never installed) runs with -z defs against libmurlo.so, so a symbol that
# neither the controller library nor a linked system library defines fails
# the build. (GNU ld records a NEEDED for every shared library it resolves a
# symbol from, so the one link cannot do both.)
# TEST: a plug-in of the tests, not installed.
function(zarnik_plugin name)
  cmake_parse_arguments(A "TEST" "OUTPUT_NAME" "SOURCES;LIBS" ${ARGN})
  if(murlo IN_LIST A_LIBS)
    message(FATAL_ERROR "${name}: a plug-in reaches libmurlo at load time; do not link it")
  endif()
  add_library(${name}_objects OBJECT ${A_SOURCES})
  target_link_libraries(${name}_objects PUBLIC ${A_LIBS})
  target_include_directories(${name}_objects PRIVATE ${CMAKE_SOURCE_DIR}/libzarnik/include)
  set_target_properties(${name}_objects PROPERTIES
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

  add_library(${name} MODULE $<TARGET_OBJECTS:${name}_objects>)
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  set_target_properties(${name} PROPERTIES
    PREFIX lib
    LIBRARY_OUTPUT_DIRECTORY ${ZARNIK_PROVIDERS_OUTPUT_DIR})
  if(A_OUTPUT_NAME)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME ${A_OUTPUT_NAME})
  endif()

  add_library(${name}_defs_check MODULE EXCLUDE_FROM_ALL $<TARGET_OBJECTS:${name}_objects>)
  target_link_libraries(${name}_defs_check PRIVATE ${A_LIBS} murlo)
  target_link_options(${name}_defs_check PRIVATE "LINKER:-z,defs")
  set_target_properties(${name}_defs_check PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/defs_check)
  add_dependencies(${name} ${name}_defs_check)

  set_property(GLOBAL APPEND PROPERTY ZARNIK_DELIVERABLE_PLUGINS ${name})
  if(NOT A_TEST)
    install(TARGETS ${name} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endif()
endfunction()

# zarnik_program(<target> SOURCES ... [LIBS ...] [TEST] [NO_CORE]
#                [CONTROLLER_SHARES [name ...]])
# A program of the system (tessard, zarnik), installed with the others.
# TEST: a program of the tests, not installed.
# NO_CORE: the program carries nothing of the controller core; the test
# deliverables_link checks that it neither needs the controller library nor
# defines a symbol of the core's archive.
# CONTROLLER_SHARES: the program carries its own build of these exports of
# the controller library and nothing else of it (an empty list: nothing at
# all); the deliverable test checks that it defines no other export of
# libmurlo and does not link libmurlo.
function(zarnik_program name)
  cmake_parse_arguments(A "TEST;NO_CORE" "" "SOURCES;LIBS;CONTROLLER_SHARES" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/libzarnik/include)
  set_property(GLOBAL APPEND PROPERTY ZARNIK_DELIVERABLE_PROGRAMS ${name})
  if(A_CONTROLLER_SHARES OR "CONTROLLER_SHARES" IN_LIST A_KEYWORDS_MISSING_VALUES)
    # "-" for none: an empty argument would not reach the test's command.
    string(JOIN "," shares ${A_CONTROLLER_SHARES})
    if(shares STREQUAL "")
      set(shares "-")
    endif()
    set_target_properties(${name} PROPERTIES ZARNIK_CONTROLLER_SHARES "${shares}")
    set_property(GLOBAL APPEND PROPERTY ZARNIK_SHARING_PROGRAMS ${name})
  endif()
  if(A_NO_CORE)
    set_property(GLOBAL APPEND PROPERTY ZARNIK_NO_CORE_PROGRAMS ${name})
  endif()
  if(NOT A_TEST)
    install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endfunction()
