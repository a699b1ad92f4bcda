# One libFuzzer executable per parser of outside input, each reaching its
# parser through the component's public calls. Built only in the fuzz build
# (fuzz_build.cmake includes this file after the components); the executables
# land in <build>/fuzz/, and scripts/fuzz.sh runs them on the seed corpora in
# fuzz/corpus/.
set(fuzz_dir ${ZARNIK_FUZZ_DIR})

# zarnik_fuzz_target(<name> SOURCES ... LIBS ...)
function(zarnik_fuzz_target name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  list(TRANSFORM A_SOURCES PREPEND ${fuzz_dir}/ REGEX "^targets/")
  add_executable(fuzz_${name} ${A_SOURCES})
  set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  target_link_libraries(fuzz_${name} PRIVATE ${A_LIBS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY ZARNIK_FUZZ_TARGETS fuzz_${name})
endfunction()

# The tests' sandbox, compiled once for the targets that run in it.
add_library(fuzz_sandbox OBJECT ${CMAKE_SOURCE_DIR}/testing/sandbox.cc)
target_include_directories(fuzz_sandbox PUBLIC ${CMAKE_SOURCE_DIR}/testing/include)

zarnik_fuzz_target(config SOURCES targets/config.cc LIBS zarnik_config)
zarnik_fuzz_target(kvstore SOURCES targets/kvstore.cc LIBS zarnik_kvstore fuzz_sandbox)
zarnik_fuzz_target(kvstore_rec SOURCES targets/kvstore_rec.cc LIBS zarnik_kvstore fuzz_sandbox)
zarnik_fuzz_target(kvstore_rec_roundtrip SOURCES targets/kvstore_rec_roundtrip.cc LIBS zarnik_kvstore fuzz_sandbox)
zarnik_fuzz_target(ha_msg SOURCES targets/ha_msg.cc LIBS tessard_ha zarnik_ha_codec fuzz_sandbox)
zarnik_fuzz_target(ha_msg_seq SOURCES targets/ha_msg_seq.cc LIBS tessard_ha fuzz_sandbox)
zarnik_fuzz_target(ha_reply SOURCES targets/ha_reply.cc LIBS zarnik_ha)
zarnik_fuzz_target(vnet_event SOURCES targets/vnet_event.cc LIBS vnet_event)
zarnik_fuzz_target(jsonrpc SOURCES targets/jsonrpc.cc LIBS zarnik_jsonrpc)
zarnik_fuzz_target(ipc SOURCES targets/ipc.cc LIBS zarnik_libipc)
zarnik_fuzz_target(netlink SOURCES targets/netlink.cc LIBS zarnik_libqordevm)
zarnik_fuzz_target(qorsim_wire SOURCES targets/qorsim_wire.cc LIBS qorsim_proto)
zarnik_fuzz_target(sf_sysfs SOURCES targets/sf_sysfs.cc LIBS vnet_sf_mgmt)
zarnik_fuzz_target(sf_registry
  SOURCES targets/sf_registry.cc ${CMAKE_SOURCE_DIR}/testing/sandbox.cc
  LIBS vnet_sf_mgmt)
target_include_directories(fuzz_sf_registry PRIVATE ${CMAKE_SOURCE_DIR}/testing/include)
zarnik_fuzz_target(client_reply SOURCES targets/client_reply.cc LIBS zarnik_client)
zarnik_fuzz_target(service_params SOURCES targets/service_params.cc LIBS ondrevia_sim_params)
zarnik_fuzz_target(sf_port_info SOURCES targets/sf_port_info.cc LIBS vnet_sf_mgmt fuzz_sandbox)
zarnik_fuzz_target(sf_uevent SOURCES targets/sf_uevent.cc LIBS vnet_sf_mgmt fuzz_sandbox)
zarnik_fuzz_target(qorsim_sf_driver SOURCES targets/qorsim_sf_driver.cc LIBS qorsim_card)
zarnik_fuzz_target(qorsim_steer_frame SOURCES targets/qorsim_steer_frame.cc LIBS qorsim_card)
zarnik_fuzz_target(qorsim_steer_msgs SOURCES targets/qorsim_steer_msgs.cc LIBS qorsim_card)
zarnik_fuzz_target(qorsim_virtio_net SOURCES targets/qorsim_virtio_net.cc LIBS qorsim_card)
zarnik_fuzz_target(vq_admin SOURCES targets/vq_admin.cc LIBS plix vnet_devx_cmds)
target_include_directories(fuzz_vq_admin PRIVATE ${CMAKE_SOURCE_DIR}/libemu/tests)
# verbs.h's ibv_reg_mr macro mixes two enumerations, which clang flags.
target_compile_options(plix PRIVATE -Wno-deprecated-enum-enum-conversion)
zarnik_fuzz_target(zembra_resources SOURCES targets/zembra_resources.cc LIBS zembra)
set(XKA_SRC ${CMAKE_SOURCE_DIR}/libs/vnet_io_engine/providers/xka/src)
zarnik_fuzz_target(xka_registry SOURCES targets/xka_registry.cc ${XKA_SRC}/xka_res_shm.cc LIBS fuzz_sandbox)
target_include_directories(fuzz_xka_registry PRIVATE ${XKA_SRC} ${CMAKE_SOURCE_DIR}/libzarnik/include)
zarnik_fuzz_target(dev_parts SOURCES targets/dev_parts.cc LIBS zarnik_lm)
zarnik_fuzz_target(admin_cmds SOURCES targets/admin_cmds.cc LIBS zarnik_admin_vq zarnik_lm)
foreach(fn plix_virtio_net_query_device plix_virtio_net_modify_device plix_virtio_net_ctrl_progress
    plix_get_vhca_id plix_dma_q_progress)
  target_link_options(fuzz_admin_cmds PRIVATE "LINKER:--wrap=${fn}")
endforeach()
zarnik_fuzz_target(ctrl_vq SOURCES targets/ctrl_vq.cc
  LIBS vnet_ctrl_vq zarnik_core plix vnet_devx_cmds)
foreach(fn set_rx_mode add_mac remove_mac dst_port_flow_destroy vlan_flow_add vlan_flow_del set_rss_config)
  target_link_options(fuzz_ctrl_vq PRIVATE "LINKER:--wrap=vnet_flow_ctrl_${fn}")
endforeach()

zarnik_fuzz_target(ctrl_vq_fail SOURCES targets/ctrl_vq_fail.cc
  LIBS vnet_ctrl_vq zarnik_core plix vnet_devx_cmds zarnik_lm_headers)
foreach(fn set_rx_mode add_mac remove_mac dst_port_flow_destroy vlan_flow_add vlan_flow_del set_rss_config)
  target_link_options(fuzz_ctrl_vq_fail PRIVATE "LINKER:--wrap=vnet_flow_ctrl_${fn}")
endforeach()
zarnik_fuzz_target(vq_admin_fail SOURCES targets/vq_admin_fail.cc LIBS plix vnet_devx_cmds)
target_include_directories(fuzz_vq_admin_fail PRIVATE ${CMAKE_SOURCE_DIR}/libemu/tests)

set(XKA_APP ${CMAKE_SOURCE_DIR}/libs/vnet_io_engine/providers/xka/app)
zarnik_fuzz_target(xka_tx_hdr SOURCES targets/xka_tx_hdr.cc ${XKA_APP}/xka_app_tx_parse.c)
target_include_directories(fuzz_xka_tx_hdr PRIVATE ${XKA_APP})

get_property(targets GLOBAL PROPERTY ZARNIK_FUZZ_TARGETS)
add_custom_target(fuzz_targets DEPENDS ${targets})

# The platform's stand-in shared libraries refuse undefined symbols; built
# by clang with the sanitizers they leave the sanitizer runtime's symbols
# undefined, to be taken from the executable (clang links the runtime into
# executables only), so the fuzz build lets them link that way.
foreach(lib qor5 qorsim_verbs qordevm_mnl zembra)
  if(TARGET ${lib})
    get_target_property(opts ${lib} LINK_OPTIONS)
    list(REMOVE_ITEM opts -Wl,--no-undefined)
    set_target_properties(${lib} PROPERTIES LINK_OPTIONS "${opts}")
  endif()
endforeach()
