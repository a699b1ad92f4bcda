// A PF and its VFs on a simulated card of each test's own, as the controller
// core holds them once opened: the PF's emulated device, two VFs with their
// virtio controllers, the controller context with its admin-queue event set.
// The provider table serves the PF's admin queue on the emulation library's
// admin-queue layer, as the hardware-queue provider does, and its commands
// go through a stand-in of the live-migration layer's dispatcher: opcode
// table lookup, command data in, handler, result out, completion.
//
// The provider table (admin_card.cc) is the test's own: the admin-queue
// layer's tests cannot reach the plug-ins above it. The hardware-queue
// provider's own admin queue is tested in providers/oqa/tests.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include <plix/plix_mkey.h>
#include <plix/plix_virtio_ctrl.h>
#include <plix/plix_vq_admin.h>
#include <vnet_io_engine/zarnik_prov.h>
#include <zarnik/zarnik_types.h>

#include "dma_q_sim.h"
#include "qorsim_host/qorsim_host.h"
#include "qorsim_host/qorsim_host_virtq.h"

namespace admin_test {

constexpr int kVfs = 2;

// What the provider's slots saw, and what they answer.
struct ProviderLog {
	int creates = 0, destroys = 0;
	int create_result = 0;   // non-zero: create fails with it
	bool no_cq = false;      // get_dma_cq gives none
	bool no_ibv_ctx = false; // ibv_ctx_get gives none
	bool real_queue = false; // create makes the admin queue on the card
	int completed = 0;       // commands the dispatcher completed
	uint16_t last_qualifier = 0xFFFF;
};

ProviderLog &provider_log();

class AdminCard : public testing::Test {
protected:
	void SetUp() override;
	void TearDown() override;

	qorsim_host *host() { return sim_.card().host(); }
	uint16_t pf_vhca() const { return sim_.vhca_id(); }
	uint16_t vf_vhca(int i) const { return vf_vhca_[i]; }
	plix_virtio_net_ctrl *vf_ctrl(int i) { return vfs_[i].plix.ctrl; }
	qorsim_host_regs vf_regs(int i, std::vector<qorsim_host_queue> *queues = nullptr);
	// A host register write of VF `i` followed by the controller's progress,
	// as the core does for the device event.
	void vf_host_write(int i, qorsim_host_reg reg, uint64_t value, uint16_t queue = 0);

	plix_test::DmaSim sim_;
	plix_cross_mkey host_key_ = {};
	plix_context *sctx_ = nullptr;
	zarnik_context ctx_ = {};
	zarnik_device pf_ = {};
	plix_virtio_net_ctrl pf_ctrl_ = {}; /* only the PF's register view */
	plix_virtio_device_attr pf_regs_ = {};
	std::array<zarnik_device, kVfs> vfs_ = {};
	std::array<uint16_t, kVfs> vf_vhca_ = {};
	std::vector<zarnik_prov_vq_attr> pf_records_ = std::vector<zarnik_prov_vq_attr>(ZARNIK_MAX_VQ_ATTRS);
	std::vector<zarnik_prov_vq_attr> vf_records_[kVfs];
};

} // namespace admin_test
