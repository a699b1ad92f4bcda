// The emulated device the provider's device-level tests stand on: a
// virtio-net device object of the sample card's first static PF on the
// emulation manager, an SF stand-in (the second device) and the provider's
// record of the emulated device on them. A fixture holds this beside its own
// state, opens it after starting the provider and closes the card side in
// its own tear-down order.
#pragma once

#include <gtest/gtest.h>
#include <infiniband/verbs.h>

#include <cstdint>
#include <vector>

#include <vnet_io_engine/zarnik_providers.h>

#include "sim_fixture.h"

class XkaEmuDev {
protected:
	static constexpr uint16_t kObjVirtioNetDev = 0x15; // its device emulation object type
	static constexpr uint16_t kDevTypeVirtioNet = 1;    // the emulated device type naming it
	static constexpr uint16_t kPfVhca = 16;             // the sample card's first static PF

	// The device object, the SF stand-in and the provider's record (into
	// `emu_dev`) with `vectors` MSI-X vectors, for provider `prov` started on
	// the emulation manager `ctx` with domain `pd`. `keys_on_sf`: the
	// device's keys over accelerator memory on the SF's domain (as the
	// controller makes them; the SF's queues then reach that memory).
	void open_emu_dev(ibv_context *ctx, ibv_pd *pd, void *prov, uint16_t vectors, void **emu_dev,
			  bool keys_on_sf = false)
	{
		std::vector<uint8_t> in = qorsim_test::mailbox_in(0xa00, kObjVirtioNetDev, 144);
		qorsim_test::bits_set(in.data(), in.size(), 128 + 80, 16, kPfVhca);
		for (unsigned b : {96u, 97u, 104u, 105u})
			qorsim_test::bits_set(in.data(), in.size(), 128 + b, 1, 1);
		std::vector<uint8_t> out(16, 0);
		dev_obj_ = qor5dv_devx_obj_create(ctx, in.data(), in.size(), out.data(), out.size());
		ASSERT_NE(dev_obj_, nullptr);
		sf_ = qorsim_test::open_devx("qor5_1");
		ASSERT_NE(sf_, nullptr);
		sf_pd_ = ibv_alloc_pd(sf_);
		ASSERT_NE(sf_pd_, nullptr);
		attr_.prov_handler = prov;
		attr_.sf_dev_pd = keys_on_sf ? sf_pd_ : pd; // else on the process's own domain
		attr_.sf_ibv_ctx = sf_;
		attr_.sf_vhca_id = 1;
		attr_.emu_mgr_ibv_ctx = ctx;
		attr_.emu_dev_obj_id = uint32_t(qorsim_test::bits_get(out.data(), out.size(), 64, 32));
		attr_.emu_dev_obj_type = kDevTypeVirtioNet;
		attr_.num_msix = vectors;
		attr_.max_num_msix = vectors;
		attr_.mtu = 1500;
		attr_.msix_config_vector = ZARNIK_PROV_NO_MSIX_VECTOR;
		ASSERT_EQ(zarnik_prov_emu_dev_init(&attr_, emu_dev), 0);
	}

	// The SF stand-in and the device object, once the provider's record is gone.
	void close_emu_dev_card_side()
	{
		if (sf_pd_) {
			EXPECT_EQ(ibv_dealloc_pd(sf_pd_), 0);
		}
		if (sf_) {
			EXPECT_EQ(ibv_close_device(sf_), 0);
		}
		if (dev_obj_) {
			EXPECT_EQ(qor5dv_devx_obj_destroy(dev_obj_), 0);
		}
	}

	ibv_context *sf_ = nullptr;
	ibv_pd *sf_pd_ = nullptr;
	qor5dv_devx_obj *dev_obj_ = nullptr;
	zarnik_prov_emu_dev_init_attr attr_{};
};
