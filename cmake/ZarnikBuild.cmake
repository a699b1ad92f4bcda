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
function(zarnik_test name)
  cmake_parse_arguments(A "SANDBOX" "TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  if(A_SANDBOX)
    target_link_libraries(${name} PRIVATE ${A_LIBS} zarnik_sandbox_main GTest::gtest GTest::gmock)
    list(APPEND A_LABELS sandbox)
  else()
    target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest_main GTest::gmock)
    list(APPEND A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  set(env_props "")
  if(A_ENVIRONMENT)
    set(env_props ENVIRONMENT "${A_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT} ${env_props})
endfunction()
