// A second process of the session, the framework test program, that posts
// an RDMA write of guest bytes on a queue of the provider's DMA-queue pools:
// the bytes land in the queue's slice of the shadow area, through the
// queue's loopback. Each test program defines the host-side entry point.
#pragma once

#include <endian.h>
#include <gtest/gtest.h>
#include <infiniband/verbs.h>

#include <cstdint>
#include <vector>

#include "xka_fw_test_prog.h"
#include "zarnik_xka/zarnik_xka_layout.h"
#include "zarnik_xka/zarnik_xka_prov.h"
#include "zembra/zembra.h"

extern "C" void host_fwt_post_write_rpc(void);

class FwtWriter {
public:
	// The program started on `pd`'s device with its write entry registered.
	explicit FwtWriter(ibv_pd *pd)
	{
		zembra_app_attr attr{};
		attr.name = "zarnik_xka_fw_test_app";
		attr.os_version = ZARNIK_XKA_OS_VERSION;
		EXPECT_EQ(zembra_app_create(&attr, &app_), 0);
		if (!app_)
			return;
		EXPECT_EQ(zembra_app_hw_model_register(app_, ZEMBRA_HW_MODEL_2), 0);
		EXPECT_EQ(zembra_func_pup_register(app_, "fwt_post_write_rpc",
						   "_xkacc_zembra_dev_arg_unpack_fwt_post_write_rpc",
						   host_fwt_post_write_rpc, 8, nullptr),
			  0);
		zembra_process_attr pa{pd, 0, "FWT"};
		EXPECT_EQ(zembra_process_create(pd->context, app_, &pa, &process_), 0);
	}

	~FwtWriter()
	{
		if (process_) {
			EXPECT_EQ(zembra_process_destroy(process_), 0);
		}
		if (app_) {
			EXPECT_EQ(zembra_app_destroy(app_), 0);
		}
	}

	FwtWriter(const FwtWriter &) = delete;
	FwtWriter &operator=(const FwtWriter &) = delete;

	bool ok() const { return process_ != nullptr; }

	// Posts the write of `guest` (registered under `lkey`) on queue `q`;
	// whether the program ran it and reported success.
	bool post(const zarnik_dma_q &q, const std::vector<uint8_t> &guest, uint32_t lkey)
	{
		const fwt_post_args a{q.qp_num, q.hw_qp_sq_pi, q.qp_sq_daddr, q.hw_qp_depth, lkey,
				      uintptr_t(guest.data()), q.desc_table, be32toh(q.zarnik_shadow_vq_mkey),
				      uint32_t(guest.size())};
		uint64_t ad = 0;
		const int copied = zembra_copy_from_host(process_, &a, sizeof(a), &ad);
		EXPECT_EQ(copied, 0);
		if (copied)
			return false;
		zembra_process_call_attr ca{host_fwt_post_write_rpc, 0, {ZEMBRA_AFFINITY_NONE, 0}};
		uint64_t r = 1;
		const int called = zembra_process_call_with_attr(process_, &ca, &r, ad);
		EXPECT_EQ(called, 0);
		if (called)
			return false;
		EXPECT_EQ(r, 0u);
		return true;
	}

private:
	zembra_app app_ = nullptr;
	zembra_process *process_ = nullptr;
};
