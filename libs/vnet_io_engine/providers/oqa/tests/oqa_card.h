// An emulated static PF on a simulated card of each test's own, as the
// controller holds it once its SF exists: the device record with its queue
// records, register view, SF parts and SF crossing key, the emulation
// library's per-queue records, and the oqa plug-in's tables registered (its
// load-time constructor ran when the test was loaded; the fixture registers
// them again after any test that replaced them).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include <plix/plix_mkey.h>
#include <plix/plix_virtio_dev.h>
#include <vnet_io_engine/zarnik_prov.h>
#include <vnet_sf_mgmt/vnet_sf_context.h>
#include <zarnik/zarnik_types.h>

#include "dma_q_sim.h"
#include "qorsim_host/qorsim_host.h"
#include "qorsim_host/qorsim_host_virtq.h"

namespace oqa_test {

constexpr uint64_t bit(int n)
{
	return 1ULL << n;
}

constexpr int kCtrlVq = 17, kVersion1 = 32, kAdminVq = 41;

class OqaCard : public testing::Test {
protected:
	void SetUp() override;
	void TearDown() override;

	qorsim_host *host() { return sim_.card().host(); }
	uint16_t vhca() const { return sim_.vhca_id(); }
	// Device and driver features, and the queue pairs the device offers.
	void negotiate(uint64_t device, uint64_t driver, uint16_t max_queue_pairs);
	// Queue record `idx` given a split ring of `size` entries in host memory
	// (enabled, vector `vector`); the ring is the fixture's.
	qorsim_host_split_vq &ring(uint16_t idx, uint16_t size = 8, uint16_t vector = 1, bool enable = true);
	// A host buffer of the fixture's; 0 on failure.
	uint64_t host_buf(size_t len) { return sim_.host_alloc(len); }

	plix_test::DmaSim sim_;
	zarnik_context ctx_ = {};
	zarnik_device dev_ = {};
	vnet_sf_context sf_ = {};
	plix_cross_mkey sf_key_ = {};
	plix_virtio_net_device_attr dev_attr_ = {};
	std::vector<zarnik_prov_vq_attr> records_ = std::vector<zarnik_prov_vq_attr>(ZARNIK_MAX_VQ_ATTRS);
	std::array<qorsim_host_split_vq, ZARNIK_MAX_VQ_ATTRS> rings_ = {};
	bool lib_records_ = false;
};

} // namespace oqa_test
