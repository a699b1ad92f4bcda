// A device whose queue-pair changes reach a recording of steering: the I/O
// engine's spread tests and the control queue's standalone tests share it.
// Steering's notification is wrapped (WRAP vnet_flow_ctrl_notify_queue_change):
// include this header in one source of the executable, which then defines
// the wrap. The provider's receive queue of data queue i is 0x100 + i, its
// type 3.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include <plix/plix_context.h>
#include <plix/plix_virtio_dev.h>
#include <vnet_flow_ctrl/vnet_flow_ctrl.h>
#include <vnet_io_engine/zarnik_providers.h>
#include <vnet_io_engine/zarnik_vq.h>

#include "zarnik_test/syslog_capture.h"

namespace queue_change_test {

// What steering was handed, and what it answers.
struct Steering {
	int notified = 0;
	std::vector<uint32_t> rqs;
	uint8_t rq_type = 0;
	int result = 0;
};
inline Steering st;
inline int rq_query_result = 0;

inline int rq_query(zarnik_prov_vq *vq, zarnik_prov_rq *rq)
{
	if (rq_query_result)
		return rq_query_result;
	rq->type = 3;
	if (vq)
		rq->num = 0x100 + vq->idx;
	return 0;
}

constexpr int kSlots = 8;
constexpr int kPairs = 4;

class QueueChange : public testing::Test {
protected:
	void SetUp() override
	{
		zarnik_test::syslog_clear();
		st = {};
		rq_query_result = 0;
		q_.rq_query = rq_query;
		q_.admin_q_ops = &a_;
		ops_.q_ops = &q_;
		zarnik_prov_ops_register(&ops_);
		sctx_.virtio_net_caps.max_emulated_virtqs = kSlots;
		ctx_.emu_mgr.sctx = &sctx_;
		dev_.ctx = &ctx_;
		dev_attr_.max_queue_pairs = kPairs;
		dev_.plix.dev_attr = &dev_attr_;
		regs_sync();
		dev_.plix.vq_attr = attrs_.data();
		dev_.eth_vqs = slots_;
		dev_.flow_ctrl_ctx = reinterpret_cast<vnet_flow_ctrl_ctx *>(uintptr_t{0x1000});
		dev_.vq_pair_n = 1;
		for (int i = 0; i < kSlots; i++)
			vqs_[i].idx = uint16_t(i);
	}
	void TearDown() override { zarnik_prov_ops_unregister(); }

	// Data queue i in its slot, enabled or not.
	void place(int i, bool enabled)
	{
		slots_[i].q = &vqs_[i];
		attrs_[size_t(i)].vattr.enable = enabled;
	}

	void negotiate(int bit)
	{
		dev_attr_.vattr.device_feature |= 1ULL << bit;
		dev_attr_.vattr.driver_feature |= 1ULL << bit;
		regs_sync();
	}

	// The registers' copy the queues' creation takes for the control-queue
	// events thread, as the image now stands.
	void regs_sync()
	{
		dev_.ctrl_vq_regs = {dev_attr_.vattr.device_feature, dev_attr_.vattr.driver_feature,
				     dev_attr_.max_queue_pairs, dev_attr_.hash_types, dev_attr_.rss_max_key_size};
	}

	zarnik_prov_ops ops_{};
	zarnik_vq_ops q_{};
	zarnik_admin_vq_ops a_{};
	plix_context sctx_{};
	zarnik_context ctx_{};
	plix_virtio_net_device_attr dev_attr_{};
	std::vector<zarnik_prov_vq_attr> attrs_ = std::vector<zarnik_prov_vq_attr>(ZARNIK_MAX_VQ_ATTRS);
	zarnik_vq slots_[kSlots] = {};
	zarnik_prov_vq vqs_[kSlots] = {};
	zarnik_device dev_{};
};

} // namespace queue_change_test

// Steering's side of a queue-pair change, recorded.
extern "C" int __wrap_vnet_flow_ctrl_notify_queue_change(struct vnet_flow_ctrl_ctx *, const uint32_t *rq_list,
							 uint16_t count, uint8_t rq_type)
{
	using queue_change_test::st;
	st.notified++;
	st.rqs.assign(rq_list, rq_list + count);
	st.rq_type = rq_type;
	return st.result;
}
