// The provider's operation table and its registration when the plug-in is
// loaded. Slots of parts that have not landed stay empty: the dispatchers'
// defaults answer them.
#include <vnet_io_engine/zarnik_providers.h>

#include "xka_emu_dev.h"
#include "xka_later.h"
#include "xka_vq.h"

namespace {

// Builds the provider's tables of function pointers at compile time and hands the outer one to the
// engine from a load-time constructor. The tables are chained: the provider table points at the
// queue table, which points at the admin queue table. All three have static storage, so those
// pointers stay valid for as long as the plug-in is loaded.
constinit const zarnik_admin_vq_ops xka_admin_vq_ops = {};

constexpr zarnik_vq_ops make_vq_ops()
{
	// The empty braces null every slot first, so an operation not assigned below reads as null and
	// not as garbage.
	zarnik_vq_ops ops{};
	ops.admin_q_ops = &xka_admin_vq_ops;
	ops.create = zarnik_xka_vq_create;
	ops.destroy = zarnik_xka_vq_destroy;
	ops.modify = zarnik_xka_vq_modify;
	ops.batch_modify = zarnik_xka_vq_batch_modify;
	ops.start_logging = zarnik_xka_vq_start_logging;
	ops.rq_query = zarnik_xka_vq_rq_query;
	ops.rq_set_err = zarnik_xka_vq_rq_set_err;
	ops.rq_cqn_get = zarnik_xka_vq_rq_cqn_get;
	return ops;
}

// Constant initialization is enforced here, so the table is complete before any load-time
// constructor runs, whatever their order.
constinit const zarnik_vq_ops zarnik_xka_vq_ops = make_vq_ops();

constexpr zarnik_prov_ops make_prov_ops()
{
	zarnik_prov_ops ops{};
	ops.info = {"zarnik-xka", 0};
	ops.q_ops = &zarnik_xka_vq_ops;
	ops.init = zarnik_xka_init;
	ops.uninit = zarnik_xka_uninit;
	ops.emu_dev_init = zarnik_xka_emu_dev_init;
	ops.emu_dev_uninit = zarnik_xka_emu_dev_uninit;
	ops.caps_query = zarnik_xka_caps_query;
	ops.debug_stats_query = zarnik_xka_debug_stats_query;
	ops.res_query = _zarnik_xka_res_query;
	ops.msix_send = zarnik_xka_device_msix_send;
	ops.dev_mem_dump = zarnik_dev_mem_dump;
	ops.dp_dirtymap_mkey_create = zarnik_xka_dirtymap_mkey_create;
	ops.dp_dirtymap_mkey_destroy = zarnik_xka_dirtymap_mkey_destroy;
	ops.coredump_create = zarnik_xka_coredump_create;
	ops.ctrl_offloads_config = zarnik_xka_ctrl_offloads_config;
	ops.is_xka_supported = zarnik_xka_is_xka_supported;
	ops.dev_config_msix_init = zarnik_xka_dev_config_msix_init;
	ops.dev_config_msix_uninit = zarnik_xka_dev_config_msix_uninit;
	ops.features_update = zarnik_xka_device_features_update;
	ops.ibv_pd_get = zarnik_xka_ibv_pd_get;
	ops.ibv_ctx_get = zarnik_xka_ibv_ctx_get;
	ops.cross_mkey_get = zarnik_xka_cross_mkey_get;
	ops.pkt_cnt_config = zarnik_xka_pkt_cnt_config;
	ops.aarfs_num_of_add_q_get = _zarnik_xka_aarfs_num_of_add_q_get;
	ops.feature_cap_get = zarnik_xka_feature_cap_get;
	ops.devx_info_get = zarnik_xka_devx_info_get;
	ops.devx_info_cleanup = zarnik_xka_devx_info_cleanup;
	ops.dma_q_rec_config = zarnik_xka_dma_q_rec_config;
	ops.rx_dma_q_num_modify = zarnik_xka_rx_dma_q_num_modify;
	ops.dma_q_dump = zarnik_xka_dma_q_dump;
	return ops;
}

} // namespace

extern "C" {

constinit const zarnik_prov_ops zarnik_xka_prov_ops = make_prov_ops();

__attribute__((constructor)) void zarnik_prov_dec_zarnik_xka(void)
{
	// Passes the address of the static table, which needs no set-up at run time.
	zarnik_prov_ops_register(&zarnik_xka_prov_ops);
}
}
