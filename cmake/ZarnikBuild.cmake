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

# How CTest runs a test executable: 0, each case as a CTest test of its own
# (found by listing the executable's cases when CTest starts); n > 0, the
# executable as one CTest test taking n processors, which forks a process for
# each case, n at a time (zarnik_test/run_tests.h). The second spares each
# case the start of a new process: the sanitizer runs take it.
set(ZARNIK_TEST_CASE_PROCESSES 0 CACHE STRING "Cases of a test executable run in processes of their own, this many at a time, as one CTest test (0: a CTest test per case)")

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
  # Every component's archive goes through the symbol-level layering check
  # (testing/layers).
  set_property(GLOBAL APPEND PROPERTY ZARNIK_COMPONENT_LIBRARIES ${name})
  if(A_MURLO)
    set_property(GLOBAL APPEND PROPERTY ZARNIK_MURLO_COMPONENTS ${name})
    set_target_properties(${name} PROPERTIES ZARNIK_MURLO ON)
  endif()
endfunction()

# zarnik_test(<target> SOURCES ... [LIBS ...] [WRAP fn ...] [SANDBOX] [LABELS ...]
#             [TIMEOUT s] [ENVIRONMENT VAR=value ...])
# A GoogleTest executable; every test case becomes one CTest test (or, with
# ZARNIK_TEST_CASE_PROCESSES, the executable is one, its cases each in a
# process of its own, that many at a time).
# LIBS: a component of libmurlo named here goes in whole, as libmurlo takes
# it, so that a weak reference resolves in the test as it does in the
# deliverable (the linker never pulls an archive member for a weak
# reference); what the components need in turn is linked as usual.
# WRAP: the functions the test stands in front of, for failure injection
# (-Wl,--wrap=fn): calls to fn from the other objects of the executable go
# to the test's __wrap_fn, which reaches the real one as __real_fn
# (ZARNIK_DEFINE_WRAP in zarnik_test/stub.h). Calls from fn's own object are
# not wrapped: keep a wrapped function apart from its callers.
# SANDBOX: each test case runs in private mount and network namespaces with
# tmpfs over /opt/dravolin and /dev/shm and its own loopback (needs root).
# ENVIRONMENT: variables set for every test case (e.g. a loader path).
# LABELS: concurrency marks the tests of code that runs on several threads;
# CI runs those under ThreadSanitizer as well.
# The simulator's stand-ins are injected into the executable
# (zarnik_inject_stand_ins).
function(zarnik_test name)
  cmake_parse_arguments(A "SANDBOX" "TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT;WRAP" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  zarnik_test_executable(${name})
  zarnik_test_code(${name})
  set(whole)
  foreach(lib IN LISTS A_LIBS)
    if(TARGET ${lib})
      get_target_property(murlo ${lib} ZARNIK_MURLO)
      if(murlo)
        list(APPEND whole $<TARGET_FILE:${lib}>)
      endif()
    endif()
  endforeach()
  if(whole)
    target_link_libraries(${name} PRIVATE -Wl,--whole-archive ${whole} -Wl,--no-whole-archive)
  endif()
  foreach(fn IN LISTS A_WRAP)
    target_link_options(${name} PRIVATE "LINKER:--wrap=${fn}")
  endforeach()
  if(A_SANDBOX)
    target_link_libraries(${name} PRIVATE ${A_LIBS} zarnik_sandbox_main GTest::gtest GTest::gmock)
    list(APPEND A_LABELS sandbox)
  else()
    target_link_libraries(${name} PRIVATE ${A_LIBS} zarnik_test_main GTest::gmock)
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
  if(ZARNIK_TEST_CASE_PROCESSES GREATER 0)
    # One CTest test for the executable; each case in a process of its own
    # within it, with the case's time limit, the failed ones named.
    add_test(NAME ${name} COMMAND ${name})
    set(env ZARNIK_TEST_CASE_JOBS=${ZARNIK_TEST_CASE_PROCESSES} ZARNIK_TEST_CASE_TIMEOUT=${A_TIMEOUT} ${A_ENVIRONMENT})
    set_tests_properties(${name} PROPERTIES
      LABELS "${A_LABELS}"
      ENVIRONMENT "${env}"
      PROCESSORS ${ZARNIK_TEST_CASE_PROCESSES}
      TIMEOUT 3600)
    return()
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
# and the injected ones reach the test executables alone (and, preloaded, the
# programs the tests start and scripts/run.sh).

# The system libraries a card has, as NEEDED entries name them (shell
# patterns): the C and C++ runtimes and the project's dependencies (and the
# sanitizer runtime a sanitizer build links into every deliverable); and
# "<library>=<pattern>" for the symbol versions that library alone provides.
# The stand-ins of the card's own libraries add theirs
# (zarnik_card_library).
set(ZARNIK_CARD_SYSTEM_LIBRARIES
  libc.so.6 libm.so.6 libstdc++.so.6 libgcc_s.so.1 "ld-linux-*.so.*"
  libibverbs.so.1 libmnl.so.0 libev.so.4 libuuid.so.1 "libnats.so.*" libcjson.so.1)
if(ZARNIK_SANITIZE STREQUAL "address")
  list(APPEND ZARNIK_CARD_SYSTEM_LIBRARIES "libasan.so.*" "libubsan.so.*")
elseif(ZARNIK_SANITIZE STREQUAL "thread")
  list(APPEND ZARNIK_CARD_SYSTEM_LIBRARIES "libtsan.so.*")
endif()
set(ZARNIK_CARD_SYSTEM_VERSIONS "libibverbs.so.1=IBVERBS_*" "libmnl.so.0=LIBMNL_*")

# The injected stand-ins as one LD_PRELOAD value (paths joined by ':'), for
# programs the tests start that are not test executables; a generator
# expression, complete whatever the order the folders are read in. The build
# also writes it to <build>/stand-ins.preload for scripts/run.sh.
add_custom_target(zarnik_stand_ins)
set(ZARNIK_STAND_IN_PRELOAD
  "$<JOIN:$<TARGET_GENEX_EVAL:zarnik_stand_ins,$<TARGET_PROPERTY:zarnik_stand_ins,ZARNIK_PRELOAD>>,:>")
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/stand-ins.preload CONTENT "${ZARNIK_STAND_IN_PRELOAD}\n")

# zarnik_sim_only_library(<target> [INJECT])
# Marks a shared library as simulator-only. INJECT: every test executable
# loads it ahead of the libraries it stands in front of (see
# zarnik_inject_stand_ins), and it joins ZARNIK_STAND_IN_PRELOAD.
function(zarnik_sim_only_library name)
  cmake_parse_arguments(A "INJECT" "" "" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY ZARNIK_SIM_ONLY_LIBS ${name})
  if(A_INJECT)
    set_property(GLOBAL APPEND PROPERTY ZARNIK_STAND_INS ${name})
    set_property(TARGET zarnik_stand_ins APPEND PROPERTY ZARNIK_PRELOAD $<TARGET_FILE:${name}>)
    add_dependencies(zarnik_stand_ins ${name})
  endif()
endfunction()

# zarnik_preload_stand_ins(<test>...)
# Tests that run a program which is not a test executable (a program of the
# system, a loader) get the injected stand-ins preloaded (LD_PRELOAD), so
# that they win there as in the test executables. The sanitizer runtime then
# does not come first in the process, which it is told to accept.
function(zarnik_preload_stand_ins)
  set_property(TEST ${ARGN} APPEND PROPERTY ENVIRONMENT_MODIFICATION
    "LD_PRELOAD=path_list_prepend:${ZARNIK_STAND_IN_PRELOAD}"
    "ASAN_OPTIONS=string_append::verify_asan_link_order=0")
endfunction()

# zarnik_card_library(<target> [VERSIONS <pattern>...])
# Marks a shared library as the stand-in of one a card has (deliverables may
# link it). VERSIONS: the symbol versions that the card's library provides;
# a deliverable takes these from it alone and nothing else from it.
function(zarnik_card_library name)
  cmake_parse_arguments(A "" "" "VERSIONS" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY ZARNIK_CARD_LIBS ${name})
  set_target_properties(${name} PROPERTIES ZARNIK_CARD_VERSIONS "${A_VERSIONS}")
endfunction()

# zarnik_card_arguments(<variable>)
# The arguments that describe a card to murlo/tests/check_deliverables.sh:
# its libraries (--allow) and which library provides which symbol versions
# (--versions), with every simulator-only library (--sim-only).
function(zarnik_card_arguments var)
  set(args)
  foreach(lib IN LISTS ZARNIK_CARD_SYSTEM_LIBRARIES)
    list(APPEND args --allow ${lib})
  endforeach()
  foreach(rule IN LISTS ZARNIK_CARD_SYSTEM_VERSIONS)
    string(REPLACE "=" ";" rule "${rule}")
    list(APPEND args --versions ${rule})
  endforeach()
  get_property(card_libs GLOBAL PROPERTY ZARNIK_CARD_LIBS)
  foreach(t IN LISTS card_libs)
    list(APPEND args --allow $<TARGET_SONAME_FILE_NAME:${t}>)
    get_target_property(versions ${t} ZARNIK_CARD_VERSIONS)
    foreach(v IN LISTS versions)
      list(APPEND args --versions $<TARGET_SONAME_FILE_NAME:${t}> ${v})
    endforeach()
  endforeach()
  get_property(sim_only GLOBAL PROPERTY ZARNIK_SIM_ONLY_LIBS)
  foreach(lib IN LISTS sim_only)
    list(APPEND args --sim-only $<TARGET_FILE_NAME:${lib}>)
  endforeach()
  set(${var} ${args} PARENT_SCOPE)
endfunction()

# zarnik_test_executable(<target>)
# Registers an executable that is test code (zarnik_test does it for its own):
# the stand-ins are injected into it.
function(zarnik_test_executable name)
  set_property(GLOBAL APPEND PROPERTY ZARNIK_TEST_EXECUTABLES ${name})
endfunction()

# zarnik_inject_stand_ins()
# Called once, after every component: links the injected stand-ins into every
# registered test executable, first in its NEEDED list (a link option comes
# before the objects and libraries on the link line), so their definitions
# win over those of the libraries they stand in front of wherever the
# process looks a symbol up. They go in one --no-as-needed group: nothing
# references them yet at that point of the link line, and CMake would fold
# a repeated group's options into one. The libraries also go on the link
# libraries for the build order and the run path.
function(zarnik_inject_stand_ins)
  get_property(stand_ins GLOBAL PROPERTY ZARNIK_STAND_INS)
  get_property(tests GLOBAL PROPERTY ZARNIK_TEST_EXECUTABLES)
  set(files)
  foreach(s IN LISTS stand_ins)
    list(APPEND files "$<TARGET_FILE:${s}>")
  endforeach()
  set(executables)
  foreach(t IN LISTS tests)
    target_link_options(${t} BEFORE PRIVATE
      "LINKER:--push-state,--no-as-needed" ${files} "LINKER:--pop-state")
    target_link_libraries(${t} PRIVATE ${stand_ins})
    list(APPEND executables "$<TARGET_FILE:${t}>")
  endforeach()
  # Every test executable got them, ahead of the libraries they stand in
  # front of (testing/check_stand_ins.sh); and the check finds a program
  # without them (qorsimd, no test executable) and a stand-in behind another
  # library (the last one, when the first is taken for a library of the card).
  set(check ${CMAKE_SOURCE_DIR}/testing/check_stand_ins.sh)
  add_test(NAME stand_ins_injected COMMAND ${check} ${files} -- ${executables})
  add_test(NAME stand_ins_check_finds_a_missing_one
    COMMAND ${check} ${files} -- $<TARGET_FILE:qorsimd>)
  set_tests_properties(stand_ins_check_finds_a_missing_one PROPERTIES
    PASS_REGULAR_EXPRESSION "qorsimd: the stand-in [^ ]+ is not on its NEEDED list")
  set_tests_properties(stand_ins_injected stand_ins_check_finds_a_missing_one PROPERTIES LABELS unit)
  list(LENGTH files n)
  if(n GREATER 1)
    list(GET files -1 last)
    list(GET executables 0 first_test)
    add_test(NAME stand_ins_check_finds_a_late_one COMMAND ${check} ${last} -- ${first_test})
    set_tests_properties(stand_ins_check_finds_a_late_one PROPERTIES LABELS unit
      PASS_REGULAR_EXPRESSION ": the stand-in [^ ]+ comes after [^ ]+ on its NEEDED list")
  endif()
endfunction()

# zarnik_deliverable_library(<target>)
# A shared library that goes on a card (libmurlo.so).
function(zarnik_deliverable_library name)
  set_property(GLOBAL APPEND PROPERTY ZARNIK_DELIVERABLE_LIBRARIES ${name})
endfunction()

# zarnik_add_deliverable_test()
# Called once, after every component: the test deliverables_link checks every
# deliverable library, plug-in and program against what a card has (the
# NEEDED lists against the card's libraries, the symbol versions against the
# library that provides them, no simulator-only library), the plug-ins'
# undefined symbols against libmurlo's exports, what the programs with
# CONTROLLER_SHARES carry of libmurlo, and the programs marked NO_CORE
# against the controller core's archive (murlo/tests/check_deliverables.sh).
# The test deliverables_load_on_card loads the deliverable libraries and
# then every plug-in (RTLD_NOW) as a card would: with the real libibverbs, a
# libqor5 of the direct-verbs calls alone and no stand-in
# (murlo/tests/card_loader.c).
function(zarnik_add_deliverable_test)
  zarnik_card_arguments(args)
  list(APPEND args --controller $<TARGET_FILE:murlo>)
  set(loaded)
  set(library_property ZARNIK_DELIVERABLE_LIBRARIES)
  set(plugin_property ZARNIK_DELIVERABLE_PLUGINS)
  set(program_property ZARNIK_DELIVERABLE_PROGRAMS)
  foreach(kind library plugin program)
    get_property(targets GLOBAL PROPERTY ${${kind}_property})
    foreach(t IN LISTS targets)
      list(APPEND args --${kind} $<TARGET_FILE:${t}>)
      if(NOT kind STREQUAL program)
        list(APPEND loaded $<TARGET_FILE:${t}>)
      endif()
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

  add_test(NAME deliverables_load_on_card
    COMMAND murlo_test_card_loader $<TARGET_FILE:murlo_test_card_qor5> ${loaded})
  set_tests_properties(deliverables_load_on_card PROPERTIES LABELS unit)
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
