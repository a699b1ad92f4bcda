// Dispatchers of the per-queue table. Queue, tunnel creation and modify are
// in prov_attr.cc.

#include <cerrno>

#include "prov_active.h"

using zarnik::prov::call;
using zarnik::prov::call_or;
using zarnik::prov::vq_table;

using ops_t = zarnik_vq_ops;

extern "C" {

// Forwards through the queue table that hangs off the provider table. Without it nothing is done,
// and vq is not released here.
void zarnik_prov_vq_destroy(struct zarnik_prov_vq *vq)
{
	call(vq_table(), &ops_t::destroy, vq);
}

// vqs and attrs are parallel arrays of num entries with one mask for the whole batch. Their
// lengths are not checked here.
int zarnik_prov_vq_batch_modify(struct zarnik_prov_vq **vqs, uint64_t mask, struct zarnik_prov_vq_attr **attrs,
				int num)
{
	return call_or(vq_table(), &ops_t::batch_modify, -EOPNOTSUPP, vqs, mask, attrs, num);
}

// An error rather than 0 as the fallback, so that an unfilled attr is not taken for the queue's
// state.
int zarnik_prov_vq_query(struct zarnik_prov_vq *vq, struct zarnik_prov_vq_attr *attr)
{
	return call_or(vq_table(), &ops_t::query, -EOPNOTSUPP, vq, attr);
}

// Counters are optional: without the slot the result is 0 and counter keeps the caller's values,
// so clear it beforehand if it is going to be added up or printed.
int zarnik_prov_vq_counter_query(struct zarnik_prov_vq *vq, struct zarnik_prov_vq_counter *counter)
{
	return call_or(vq_table(), &ops_t::counter_query, 0, vq, counter);
}

int zarnik_prov_vq_counter_reset(struct zarnik_prov_vq *vq)
{
	return call_or(vq_table(), &ops_t::counter_reset, 0, vq);
}

// Null when no provider has the slot; the latency query below behaves alike.
struct cJSON *zarnik_prov_vq_dbg_stats_query(struct zarnik_prov_vq *vq)
{
	return call_or(vq_table(), &ops_t::dbg_stats_query, nullptr, vq);
}

struct cJSON *zarnik_prov_vq_latency_stats_query(struct zarnik_prov_vq *vq)
{
	return call_or(vq_table(), &ops_t::latency_stats_query, nullptr, vq);
}

void zarnik_prov_vq_stats_clear(struct zarnik_prov_vq *vq)
{
	call(vq_table(), &ops_t::stats_clear, vq);
}

int zarnik_prov_vq_rq_query(struct zarnik_prov_vq *vq, struct zarnik_prov_rq *rq)
{
	return call_or(vq_table(), &ops_t::rq_query, -EOPNOTSUPP, vq, rq);
}

// rq_num is left to the slot, so it means something only after a result other than -EOPNOTSUPP.
int zarnik_prov_vq_rq_set_err(struct zarnik_prov_vq *vq, uint32_t *rq_num)
{
	return call_or(vq_table(), &ops_t::rq_set_err, -EOPNOTSUPP, vq, rq_num);
}

// Takes the device, not a queue, because the tunnel's queue is kept in the device's control queue
// record.
void zarnik_prov_ctrl_vq_tunnel_destroy(struct zarnik_device *dev)
{
	call(vq_table(), &ops_t::tunnel_destroy, dev);
}

int zarnik_prov_dbg_get_mem(void *handler, uint32_t emu_crossing_mkey, uint64_t addr, int num_dword,
			    uint32_t *mem)
{
	return call_or(vq_table(), &ops_t::dbg_get_mem, -EOPNOTSUPP, handler, emu_crossing_mkey, addr, num_dword,
		       mem);
}

// Reads two separate areas in one call, the ring header and its elements, each with its own
// address, length in dwords and buffer. Each buffer must hold the number of dwords passed with it.
int zarnik_prov_vq_dbg_get_ring(void *handler, uint32_t emu_crossing_mkey, uint64_t hdr_addr,
				uint16_t hdr_num_dword, uint32_t *hdr_data, uint64_t elem_addr,
				uint16_t elem_num_dword, uint32_t *elem_data)
{
	return call_or(vq_table(), &ops_t::dbg_get_ring, -EOPNOTSUPP, handler, emu_crossing_mkey, hdr_addr,
		       hdr_num_dword, hdr_data, elem_addr, elem_num_dword, elem_data);
}

// attrs is a plain array of records here, whereas the batch modify takes an array of pointers to
// them.
int zarnik_prov_vq_hw_idx_batch_query(struct zarnik_prov_vq **vqs, struct zarnik_prov_vq_attr *attrs, int num)
{
	return call_or(vq_table(), &ops_t::hw_idx_batch_query, -EOPNOTSUPP, vqs, attrs, num);
}

// The 0 fallback does not touch cqn, so the caller should preset it to a value it can recognise as
// unset.
int zarnik_prov_vq_rq_cqn_get(struct zarnik_prov_vq *vq, int *cqn)
{
	return call_or(vq_table(), &ops_t::rq_cqn_get, 0, vq, cqn);
}

int zarnik_prov_vq_drop_cnt_config(struct zarnik_prov_vq *vq, bool enable)
{
	return call_or(vq_table(), &ops_t::drop_cnt_config, 0, vq, enable);
}

int zarnik_prov_vq_drop_cnt_poll(struct zarnik_prov_vq *vq)
{
	return call_or(vq_table(), &ops_t::drop_cnt_poll, 0, vq);
}

// Written out because call_or can supply only a return value, while this fallback also has to
// produce a count.
int zarnik_prov_vq_drop_cnt_cache_get(struct zarnik_prov_vq *vq, uint64_t *val)
{
	const zarnik_vq_ops *q = vq_table();
	if (!q || !q->drop_cnt_cache_get) {
		// With no cached count to read, the caller gets a defined 0. A null val is tolerated on
		// this path only; otherwise it is passed on to the slot as it is.
		if (val)
			*val = 0;
		return 0;
	}
	return q->drop_cnt_cache_get(vq, val);
}

// The fallback 0 looks the same as a success from the slot, so the result alone does not tell
// whether an index was read.
int zarnik_prov_vq_hw_idx_get(const struct zarnik_device *dev, struct plix_dma_q *dma_q,
			      const struct plix_cross_mkey *xmkey, int idx)
{
	return call_or(vq_table(), &ops_t::hw_idx_get, 0, dev, dma_q, xmkey, idx);
}

// The two index arguments belong to the flags before them. All of them are passed on unchanged, so
// it is up to the slot to ignore an index whose flag is false.
int zarnik_prov_vq_hw_idx_recover(const struct zarnik_device *dev, int num_eth_queues, bool ctrl_queue,
				  uint16_t ctrl_queue_idx, bool admin_queue, uint16_t admin_queue_idx)
{
	return call_or(vq_table(), &ops_t::hw_idx_recover, 0, dev, num_eth_queues, ctrl_queue, ctrl_queue_idx,
		       admin_queue, admin_queue_idx);
}

// Packet counting reports -EOPNOTSUPP when absent, unlike the drop counters above, whose fallback
// is 0.
int zarnik_prov_pkt_cnt_reset(struct zarnik_device *dev, struct zarnik_prov_vq **vqs, int num)
{
	return call_or(vq_table(), &ops_t::pkt_cnt_reset, -EOPNOTSUPP, dev, vqs, num);
}

int zarnik_prov_pkt_cnt_query(struct zarnik_prov_vq *vq, struct cJSON *stats)
{
	return call_or(vq_table(), &ops_t::pkt_cnt_query, -EOPNOTSUPP, vq, stats);
}

// Together with stop_logging this falls back to 0, so a caller may bracket a migration with the
// two even if the provider has no logging slots.
int zarnik_prov_vq_start_logging(struct zarnik_prov_vq *vq, uint64_t mask, struct zarnik_prov_vq_attr *attr)
{
	return call_or(vq_table(), &ops_t::start_logging, 0, vq, mask, attr);
}

int zarnik_prov_vq_stop_logging(struct zarnik_prov_vq *vq, uint64_t mask, struct zarnik_prov_vq_attr *attr)
{
	return call_or(vq_table(), &ops_t::stop_logging, 0, vq, mask, attr);
}

int zarnik_prov_vq_devx_info_get(struct zarnik_prov_vq *vq, struct zarnik_vq_devx_object_info *info)
{
	return call_or(vq_table(), &ops_t::vq_devx_info_get, 0, vq, info);
}

// Takes the provider handler instead of the queue that the matching get was given, so the caller
// has to keep both at hand.
void zarnik_prov_vq_devx_info_cleanup(void *handler, struct zarnik_vq_devx_object_info *info)
{
	call(vq_table(), &ops_t::vq_devx_info_cleanup, handler, info);
}

int zarnik_prov_net_dim_query(struct zarnik_prov_vq *vq, struct cJSON *stats)
{
	return call_or(vq_table(), &ops_t::net_dim_query, -EOPNOTSUPP, vq, stats);
}

} // extern "C"
