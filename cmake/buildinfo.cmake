# Script mode: writes the build information header (see ZarnikBuildInfo.cmake).
function(git_value out)
  execute_process(COMMAND git -C ${SRC} ${ARGN}
    OUTPUT_VARIABLE v OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR v STREQUAL "")
    set(v "unknown")
  endif()
  set(${out} "${v}" PARENT_SCOPE)
endfunction()

git_value(commit rev-parse HEAD)
if(commit STREQUAL "unknown")
  set(commit "0000000000000000000000000000000000000000")
endif()
git_value(branch rev-parse --abbrev-ref HEAD)
# The commit time keeps the header stable between builds of one commit.
git_value(time log -1 --format=%cd --date=format-local:%Y-%m-%dT%H:%M:%SZ)
if(time STREQUAL "unknown")
  string(TIMESTAMP time "%Y-%m-%dT%H:%M:%SZ" UTC)
endif()
cmake_host_system_information(RESULT host QUERY HOSTNAME)
execute_process(COMMAND ${COMPILER} --version OUTPUT_VARIABLE banner ERROR_QUIET)
string(REGEX REPLACE "\n.*" "" banner "${banner}")

string(REPLACE "." ";" parts "${VERSION}")
list(GET parts 0 major)
list(GET parts 1 minor)
list(GET parts 2 patch)
foreach(v major minor patch)
  if(${v} LESS 10)
    set(${v} "0${${v}}")
  endif()
endforeach()
set(version "v${major}.${minor}.${patch}")
if(DEFINED ENV{CI})
  set(source "ci")
else()
  set(source "local")
endif()
if(BUILD_TYPE STREQUAL "Debug" OR NOT SANITIZE STREQUAL "")
  set(debug on)
else()
  set(debug off)
endif()
set(features "zembra=on, nats=on, debug=${debug}")

set(content "/* Generated at build time; do not edit. */
#define ZARNIK_BUILD_VERSION \"${version}\"
#define ZARNIK_BUILD_ID \"${version}+${source}\"
#define ZARNIK_BUILD_BRANCH \"${branch}\"
#define ZARNIK_BUILD_COMMIT \"${commit}\"
#define ZARNIK_BUILD_SOURCE \"${source}\"
#define ZARNIK_BUILD_TIME \"${time}\"
#define ZARNIK_BUILD_HOST \"${host}\"
#define ZARNIK_BUILD_COMPILER \"${banner}\"
#define ZARNIK_BUILD_FEATURES \"${features}\"
")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE ${OUT} "${content}")
