# Third-party libraries, all from Debian packages (scripts/deps.sh installs them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)

pkg_check_modules(IBVERBS REQUIRED IMPORTED_TARGET GLOBAL libibverbs)
pkg_check_modules(MNL REQUIRED IMPORTED_TARGET GLOBAL libmnl)
pkg_check_modules(CJSON REQUIRED IMPORTED_TARGET GLOBAL libcjson)
pkg_check_modules(NATS REQUIRED IMPORTED_TARGET GLOBAL libnats)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET GLOBAL uuid)

find_path(EV_INCLUDE_DIR ev.h REQUIRED)
find_library(EV_LIBRARY ev REQUIRED)
add_library(zarnik_dep_ev INTERFACE)
target_include_directories(zarnik_dep_ev INTERFACE ${EV_INCLUDE_DIR})
target_link_libraries(zarnik_dep_ev INTERFACE ${EV_LIBRARY})

find_path(UTHASH_INCLUDE_DIR uthash.h REQUIRED)
add_library(zarnik_dep_uthash INTERFACE)
target_include_directories(zarnik_dep_uthash INTERFACE ${UTHASH_INCLUDE_DIR})

add_library(zarnik::ibverbs ALIAS PkgConfig::IBVERBS)
add_library(zarnik::mnl ALIAS PkgConfig::MNL)
add_library(zarnik::cjson ALIAS PkgConfig::CJSON)
add_library(zarnik::nats ALIAS PkgConfig::NATS)
add_library(zarnik::uuid ALIAS PkgConfig::UUID)
add_library(zarnik::ev ALIAS zarnik_dep_ev)
add_library(zarnik::uthash ALIAS zarnik_dep_uthash)
