# Generates zarnik_buildinfo_gen.h on every build from the state of the checkout,
# rewriting it only when a value changed so unchanged builds stay incremental.
set(ZARNIK_BUILDINFO_DIR ${CMAKE_BINARY_DIR}/generated)
set(ZARNIK_BUILDINFO_HEADER ${ZARNIK_BUILDINFO_DIR}/zarnik_buildinfo_gen.h)
add_custom_target(zarnik_buildinfo_header
  BYPRODUCTS ${ZARNIK_BUILDINFO_HEADER}
  COMMAND ${CMAKE_COMMAND}
    -DSRC=${CMAKE_SOURCE_DIR} -DOUT=${ZARNIK_BUILDINFO_HEADER}
    -DVERSION=${PROJECT_VERSION} -DCOMPILER=${CMAKE_CXX_COMPILER}
    -DBUILD_TYPE=${CMAKE_BUILD_TYPE} -DSANITIZE=${ZARNIK_SANITIZE}
    -P ${CMAKE_SOURCE_DIR}/cmake/buildinfo.cmake
  COMMENT "Build information"
  VERBATIM)
