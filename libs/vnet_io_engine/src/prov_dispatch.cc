// Dispatchers of the provider table.

#include <cerrno>

#include "prov_active.h"

using zarnik::prov::call;
using zarnik::prov::call_or;
using zarnik::prov::prov_table;

using ops_t = zarnik_prov_ops;

extern "C" {

// The 0 given to call_or is the answer when no provider table is registered or the slot is empty.
// A missing provider therefore counts as a successful init, and nothing in this dispatcher writes
// prov_ctx_out, so the caller should preset that pointer if it reads it afterwards.
int zarnik_prov_init(const struct zarnik_prov_init_attr *attr, void **prov_ctx_out)
{
	return call_or(prov_table(), &ops_t::init, 0, attr, prov_ctx_out);
}

// Slots without a result go through call(), which takes no fallback: without a provider there is
// no context to tear down, so the request is simply dropped. The same holds for the other void
// dispatchers below.
void zarnik_prov_uninit(void *handler)
{
	call(prov_table(), &ops_t::uninit, handler);
}

int zarnik_prov_emu_dev_init(const struct zarnik_prov_emu_dev_init_attr *attr, void **emu_dev_ctx_out)
{
	return call_or(prov_table(), &ops_t::emu_dev_init, 0, attr, emu_dev_ctx_out);
}

void zarnik_prov_emu_dev_uninit(void *emu_dev_ctx)
{
	call(prov_table(), &ops_t::emu_dev_uninit, emu_dev_ctx);
}

// With the 0 fallback, caps keeps whatever the caller put there. Zeroing it first makes an absent
// provider read as one without capabilities.
int zarnik_prov_caps_query(void *sctx, struct zarnik_prov_caps *caps)
{
	return call_or(prov_table(), &ops_t::caps_query, 0, sctx, caps);
}

// A null result means that no provider answers this query, so callers have to test it before
// walking the JSON tree.
struct cJSON *zarnik_prov_debug_stats_query(void *handler)
{
	return call_or(prov_table(), &ops_t::debug_stats_query, nullptr, handler);
}

struct cJSON *zarnik_prov_res_query(void *handler)
{
	return call_or(prov_table(), &ops_t::res_query, nullptr, handler);
}

// The vector only decides whether to send and is not handed to the slot. The provider received it
// earlier, as msix_config_vector in the attributes of the MSI-X init, and finds it again through
// emu_dev_ctx.
int zarnik_prov_dev_config_msix_send(uint16_t msix_cfg_vector, void *emu_dev_ctx)
{
	// A driver that assigned no configuration vector expects no interrupt, so this is a success
	// and the provider is not called.
	if (msix_cfg_vector == ZARNIK_PROV_NO_MSIX_VECTOR)
		return 0;
	return call_or(prov_table(), &ops_t::msix_send, 0, emu_dev_ctx);
}

// The fallback is an error here, since a 0 would let the caller read mem as if num_dword words had
// been filled in.
int zarnik_prov_dev_mem_dump(void *handler, struct ibv_pd *pd, uint64_t addr, int num_dword, uint32_t *mem)
{
	return call_or(prov_table(), &ops_t::dev_mem_dump, -EOPNOTSUPP, handler, pd, addr, num_dword, mem);
}

// Without a provider there is no key to make, and the 0 lets the caller carry on. The matching
// destroy is then a no-op as well, so the pair can be called unconditionally.
int zarnik_prov_dirtymap_dp_mkey_create(struct zarnik_device *dev, struct zarnik_migration_log *log)
{
	return call_or(prov_table(), &ops_t::dp_dirtymap_mkey_create, 0, dev, log);
}

void zarnik_prov_dirtymap_dp_mkey_destroy(struct zarnik_device *dev)
{
	call(prov_table(), &ops_t::dp_dirtymap_mkey_destroy, dev);
}

int zarnik_prov_cq_dim_init(const struct zarnik_context *ctx, void *handler)
{
	return call_or(prov_table(), &ops_t::cq_dim_init, 0, ctx, handler);
}

void zarnik_prov_cq_dim_destroy(void *handler)
{
	call(prov_table(), &ops_t::cq_dim_destroy, handler);
}

// count is passed on unchecked, so its range is for the provider to judge. The 0 fallback means
// that success does not prove a change was made.
int zarnik_prov_rx_dma_q_num_modify(void *handler, int count)
{
	return call_or(prov_table(), &ops_t::rx_dma_q_num_modify, 0, handler, count);
}

int zarnik_prov_coredump_create(void *handler)
{
	return call_or(prov_table(), &ops_t::coredump_create, -EOPNOTSUPP, handler);
}

// Switches like this one answer -EOPNOTSUPP without a slot, so that the caller does not report a
// setting that never took effect.
int zarnik_prov_rx_cq_dim_config(void *handler, bool enable)
{
	return call_or(prov_table(), &ops_t::rx_cq_dim_config, -EOPNOTSUPP, handler, enable);
}

int zarnik_prov_dma_q_rec_config(void *handler, bool enable)
{
	return call_or(prov_table(), &ops_t::dma_q_rec_config, -EOPNOTSUPP, handler, enable);
}

// armed is an output of the slot and is left alone by the -EOPNOTSUPP fallback, so read it only
// after a result of 0.
int zarnik_prov_dma_q_inject_cqe_err(void *handler, uint64_t qp_num, uint64_t *armed)
{
	return call_or(prov_table(), &ops_t::dma_q_inject_cqe_err, -EOPNOTSUPP, handler, qp_num, armed);
}

struct cJSON *zarnik_prov_dma_q_dump(void *handler)
{
	return call_or(prov_table(), &ops_t::dma_q_dump, nullptr, handler);
}

int zarnik_prov_ctrl_vq_offloads_config(struct zarnik_device *dev, struct zarnik_prov_ctrl_offloads *offloads)
{
	return call_or(prov_table(), &ops_t::ctrl_offloads_config, -EOPNOTSUPP, dev, offloads);
}

// Without a registered provider the answer is false, so the result can change once a plug-in is
// loaded or its table is unregistered.
bool zarnik_prov_is_xka_supported(void)
{
	return call_or(prov_table(), &ops_t::is_xka_supported, false);
}

void zarnik_prov_dev_config_msix_uninit(void *emu_dev_ctx)
{
	call(prov_table(), &ops_t::dev_config_msix_uninit, emu_dev_ctx);
}

int zarnik_prov_dev_features_update(struct zarnik_device *dev)
{
	return call_or(prov_table(), &ops_t::features_update, 0, dev);
}

// Null covers both a missing table and a missing slot. The same fallback serves the verbs context
// and the crossing key getters below.
struct ibv_pd *zarnik_prov_ibv_pd_get(const struct zarnik_device *dev)
{
	return call_or(prov_table(), &ops_t::ibv_pd_get, nullptr, dev);
}

struct ibv_context *zarnik_prov_ibv_ctx_get(const struct zarnik_device *dev)
{
	return call_or(prov_table(), &ops_t::ibv_ctx_get, nullptr, dev);
}

struct plix_cross_mkey *zarnik_prov_cross_mkey_get(const struct zarnik_device *dev)
{
	return call_or(prov_table(), &ops_t::cross_mkey_get, nullptr, dev);
}

int zarnik_prov_pkt_cnt_config(struct zarnik_device *dev, bool enable)
{
	return call_or(prov_table(), &ops_t::pkt_cnt_config, -EOPNOTSUPP, dev, enable);
}

int zarnik_prov_aarfs_config(struct zarnik_device *dev, bool enable)
{
	return call_or(prov_table(), &ops_t::aarfs_config, -EOPNOTSUPP, dev, enable);
}

struct cJSON *zarnik_prov_aarfs_hash_dump(void *handler, struct ibv_pd *pd, int dev_id)
{
	return call_or(prov_table(), &ops_t::aarfs_hash_dump, nullptr, handler, pd, dev_id);
}

struct cJSON *zarnik_prov_aarfs_mru_dump(void *handler, struct ibv_pd *pd)
{
	return call_or(prov_table(), &ops_t::aarfs_mru_dump, nullptr, handler, pd);
}

struct cJSON *zarnik_prov_aarfs_stats_dump(void *handler, struct ibv_pd *pd)
{
	return call_or(prov_table(), &ops_t::aarfs_stats_dump, nullptr, handler, pd);
}

int zarnik_prov_aarfs_add_num_q_get(void *handler, int *num_of_add_q)
{
	return call_or(prov_table(), &ops_t::aarfs_num_of_add_q_get, -EOPNOTSUPP, handler, num_of_add_q);
}

// Written out instead of using call_or because the slot takes the fields of attr one by one. attr
// must not be null once a provider has the slot, since the addresses of its fields are taken here.
int zarnik_prov_aarfs_add_fetch(void *handler, int queue_id, struct zarnik_aarfs_attr *attr)
{
	// The table is loaded once, so the null checks and the call use the same pointer even if
	// another thread registers or unregisters a table in between.
	const zarnik_prov_ops *ops = prov_table();
	if (!ops || !ops->aarfs_add_info_fetch)
		return -EOPNOTSUPP;
	// The slot takes a 16-bit queue id, so queue_id is expected to lie within 0 to 65535. The
	// remaining arguments are outputs that land directly in attr.
	return ops->aarfs_add_info_fetch(handler, static_cast<uint16_t>(queue_id), &attr->dev_id,
					 &attr->src_port, &attr->dst_port, &attr->rq_idx, &attr->q_state);
}

// Counterpart of the add fetch for removals. It takes no queue id, and it leaves attr untouched
// when it answers -EOPNOTSUPP.
int zarnik_prov_aarfs_del_fetch(void *handler, struct zarnik_aarfs_attr *attr)
{
	const zarnik_prov_ops *ops = prov_table();
	if (!ops || !ops->aarfs_del_info_fetch)
		return -EOPNOTSUPP;
	return ops->aarfs_del_info_fetch(handler, &attr->dev_id, &attr->src_port, &attr->dst_port,
					 &attr->rq_idx, &attr->q_state);
}

int zarnik_prov_host_channel_init(struct zarnik_device *dev)
{
	return call_or(prov_table(), &ops_t::host_channel_init, 0, dev);
}

void zarnik_prov_host_channel_uninit(struct zarnik_device *dev)
{
	call(prov_table(), &ops_t::host_channel_uninit, dev);
}

// A result of 0 can come from the fallback as well as from a provider that adds nothing, so
// callers cannot tell the two apart.
uint64_t zarnik_prov_feature_cap_get(struct zarnik_caps *caps, struct zarnik_prov_caps *prov_caps)
{
	return call_or(prov_table(), &ops_t::feature_cap_get, 0, caps, prov_caps);
}

int zarnik_prov_net_dim_config(void *dev, void *ibv_ctx, bool enable)
{
	return call_or(prov_table(), &ops_t::net_dim_config, -EOPNOTSUPP, dev, ibv_ctx, enable);
}

// Pairs with the cleanup below, which gets the same handler and info. After -EOPNOTSUPP no slot
// has filled info.
int zarnik_prov_devx_info_get(void *handler, struct zarnik_prov_devx_object_info *info)
{
	return call_or(prov_table(), &ops_t::devx_info_get, -EOPNOTSUPP, handler, info);
}

void zarnik_prov_devx_info_cleanup(void *handler, struct zarnik_prov_devx_object_info *info)
{
	call(prov_table(), &ops_t::devx_info_cleanup, handler, info);
}

} // extern "C"
