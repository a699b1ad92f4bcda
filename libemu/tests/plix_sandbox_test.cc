// The emulation context against the simulated adapter: a qorsimd of the
// test's own, reached through the verbs device list and libqor5, with the
// host side driven through the host library.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <infiniband/verbs.h>

#include "plix/plix_context.h"
#include "qorsim_host/qorsim_host.h"
#include "zarnik_test/emu_card.h"
#include "zarnik_test/syslog_capture.h"

namespace {

// Checks hot-plug, unplug and VF rescans on a simulated card from two sides: the library's own
// tables under sctx_, and the function list that the host library reports. The fixture supplies a
// fresh host listing, a lookup in it by vhca id, and a valid virtio-net hot-plug request that
// tests can spoil to provoke a refusal. Host actions come first and the library call that should
// notice them second, since the tables are compared only after a listing or rescan. Injected
// faults carry a count of one, so they hit a single command and a retry can succeed.
class PlixOnQorsim : public zarnik_test::EmuCardTest {
protected:
	std::vector<qorsim_host_function> host_functions() { return card_.functions(); }
	// The result points into funcs_, which the next call replaces, so use it before looking up
	// another function. A null result means the host lists no function with that id, which is how
	// the tests prove an unplug.
	const qorsim_host_function *host_function(uint16_t vhca_id)
	{
		funcs_ = host_functions();
		for (const auto &f : funcs_)
			if (f.vhca_id == vhca_id)
				return &f;
		return nullptr;
	}

	// Feature bits 32, 16, 5 and 3 are VERSION_1, STATUS, MAC and MTU in the virtio standard; the
	// last three go with the status, mac and mtu values set below.
	static plix_hotplug_attr hotplug_attr()
	{
		plix_hotplug_attr a = {};
		a.type = PLIX_VIRTIO_NET;
		a.pci_attr.device_id = 0x1041;
		a.pci_attr.vendor_id = 0x1af4;
		a.pci_attr.revision_id = 1;
		a.pci_attr.class_code = 0x020000;
		a.pci_attr.subsystem_id = 0x0001;
		a.pci_attr.subsystem_vendor_id = 0x1af4;
		a.pci_attr.num_msix = 9;
		a.regs.virtio_net.device_features = (1ULL << 32) | (1ULL << 16) | (1ULL << 5) | (1ULL << 3);
		a.regs.virtio_net.queue_size = 256;
		a.regs.virtio_net.mac = 0x021122334455ULL;
		a.regs.virtio_net.status = 1;
		a.regs.virtio_net.max_queue_pairs = 4;
		a.regs.virtio_net.mtu = 1500;
		// Differs from the 8 VFs of the static PFs, so a plugged PF that reports 4 must have taken
		// it from this request.
		a.max_vfs = 4;
		return a;
	}

	std::vector<qorsim_host_function> funcs_;
};

TEST_F(PlixOnQorsim, OpensTheManagerAndListsTheStaticPfs)
{
	EXPECT_EQ(sctx_->emulation_caps, PLIX_VIRTIO_NET);
	EXPECT_FALSE(sctx_->mctx.virtio_net_need_tunnel);
	EXPECT_TRUE(sctx_->hotplug_supported);
	EXPECT_TRUE(sctx_->vuid_supported);
	EXPECT_TRUE(sctx_->virtio_net_caps.virtio_q_counters);
	EXPECT_EQ(sctx_->virtio_net_caps.max_tunnel_desc, 6);
	EXPECT_EQ(sctx_->virtio_net_caps.max_num_pf_msix, 258);
	EXPECT_EQ(sctx_->virtio_net_caps.max_emulated_virtqs, 256u);
	EXPECT_EQ(sctx_->virtio_net_caps.supported_types, PLIX_VIRTQ_TYPE_SPLIT | PLIX_VIRTQ_TYPE_PACKED);
	EXPECT_EQ(sctx_->hotplug.supported_types, PLIX_VIRTIO_NET);
	EXPECT_EQ(sctx_->hotplug.max_total_vfs, 64);
	EXPECT_TRUE(sctx_->hotplug.pci_hotplug_state_change);
	// Two static PFs and two hot-plug slots.
	ASSERT_EQ(sctx_->virtio_net_pfs.max_pfs, 4);

	// plix_get_pf_list fills a caller's array and is given no length, so the vector needs room for
	// max_pfs entries, asserted to be 4 just above.
	std::vector<plix_pci *> pfs(4);
	EXPECT_EQ(plix_get_pf_list(sctx_, PLIX_VIRTIO_NET, pfs.data()), 4);
	EXPECT_FALSE(sctx_->virtio_net_pfs.dirty);

	struct {
		int vhca_id;
		// The bus is the high byte, the device the next five bits and the function the low three:
		// 0x8101 reads as 81:00.1.
		uint16_t bdf;
		const char *number;
		const char *vuid;
	} want[] = {{16, 0x8100, "81:00.0", "QS00A1PF0"}, {17, 0x8101, "81:00.1", "QS00A1PF1"}};
	for (int i = 0; i < 2; i++) {
		SCOPED_TRACE(i);
		EXPECT_TRUE(pfs[i]->plugged);
		EXPECT_FALSE(pfs[i]->hotplugged);
		EXPECT_EQ(pfs[i]->id, i);
		EXPECT_EQ(pfs[i]->mpci.vhca_id, want[i].vhca_id);
		EXPECT_EQ(pfs[i]->pci_bdf, want[i].bdf);
		EXPECT_STREQ(pfs[i]->pci_number, want[i].number);
		EXPECT_STREQ(pfs[i]->vuid, want[i].vuid);
		EXPECT_TRUE(pfs[i]->max_num_vfs_valid);
		EXPECT_EQ(pfs[i]->max_num_vfs, 8);
	}
	// Empty hot-plug slots are still listed, so a caller has to check plugged; their vhca id is -1
	// rather than a usable number.
	for (int i = 2; i < 4; i++) {
		EXPECT_FALSE(pfs[i]->plugged);
		EXPECT_EQ(pfs[i]->mpci.vhca_id, -1);
	}
	// Present at open: unplugging does nothing.
	EXPECT_EQ(plix_hotunplug_pf(pfs[0]), 0);
	// The ignored unplug returns 0 just as a real one does, so only the host's list shows that the
	// PF is still there.
	EXPECT_NE(host_function(16), nullptr);
}

TEST_F(PlixOnQorsim, HotplugsAndUnplugsAPf)
{
	plix_hotplug_attr attr = hotplug_attr();
	plix_pci *pf = plix_hotplug_pf_get(sctx_, &attr);
	// Entries 0 and 1 belong to the static PFs, so the first free one is index 2.
	ASSERT_EQ(pf, &sctx_->virtio_net_pfs.pfs[2]);
	ASSERT_EQ(plix_hotplug_pf(pf, sctx_, &attr), 0);

	EXPECT_TRUE(pf->plugged);
	EXPECT_TRUE(pf->hotplugged);
	ASSERT_GE(pf->mpci.vhca_id, 32);
	// Kept in a local because the unplug sets the PF's own copy to -1, and the host's list is
	// searched for this id afterwards.
	const uint16_t vhca = static_cast<uint16_t>(pf->mpci.vhca_id);
	EXPECT_EQ(pf->max_num_vfs, 4);
	EXPECT_NE(pf->vuid[0], '\0');
	// Announced in its slot, not yet enumerated by the host.
	EXPECT_EQ(pf->pci_bdf, 0);
	// The flag stays set while the bus address is unknown. A listing before power-on leaves it
	// set; the one after power-on reads the address and clears it.
	EXPECT_TRUE(sctx_->virtio_net_pfs.dirty);
	const qorsim_host_function *hf = host_function(vhca);
	ASSERT_NE(hf, nullptr);
	EXPECT_EQ(hf->kind, QORSIM_HOST_HOTPLUG_PF);
	EXPECT_STREQ(hf->vuid, pf->vuid);

	// The host powers the slot on: the next listing learns the bus address.
	std::vector<plix_pci *> pfs(4);
	EXPECT_EQ(plix_get_pf_list(sctx_, PLIX_VIRTIO_NET, pfs.data()), 4);
	EXPECT_TRUE(sctx_->virtio_net_pfs.dirty);
	ASSERT_EQ(qorsim_host_pf_power(host_, vhca, true), 0);
	EXPECT_EQ(plix_get_pf_list(sctx_, PLIX_VIRTIO_NET, pfs.data()), 4);
	EXPECT_EQ(pf->pci_bdf, 0x8300);
	EXPECT_STREQ(pf->pci_number, "83:00.0");
	EXPECT_FALSE(sctx_->virtio_net_pfs.dirty);

	EXPECT_EQ(plix_hotunplug_pf(pf), 0);
	EXPECT_FALSE(pf->plugged);
	EXPECT_EQ(pf->mpci.vhca_id, -1);
	EXPECT_EQ(host_function(vhca), nullptr);
	// The unplugged entry is free again: the same request is offered the same slot.
	EXPECT_EQ(plix_hotplug_pf_get(sctx_, &attr), pf);
}

TEST_F(PlixOnQorsim, RefusedHotplugReturnsTheFirmwareStatus)
{
	plix_hotplug_attr attr = hotplug_attr();
	plix_pci *pf = plix_hotplug_pf_get(sctx_, &attr);
	ASSERT_NE(pf, nullptr);

	// A wrong vendor is refused by the card as a bad parameter.
	attr.pci_attr.vendor_id = 0x15b3;
	// A refusal by the card comes back as a positive firmware status, while a failed call gives a
	// negative errno. The exact number is left open here, but the log line must carry the same
	// one.
	const int status = plix_hotplug_pf(pf, sctx_, &attr);
	EXPECT_GT(status, 0);
	EXPECT_FALSE(pf->plugged);
	EXPECT_TRUE(zarnik_test::syslog_contains("Hotplug device cmd failed, ret(" + std::to_string(status) + ")"));

	// An injected refusal: its status, its syndrome in the uniform line.
	qorsim_host_fault fault = {};
	// err stays 0, so the hot-plug returns the positive status 7. The next test sets err to EIO
	// and gets -EIO instead.
	fault.match_opcode = true;
	fault.opcode = 0xb20;
	fault.status = 7;
	fault.syndrome = 0x5eed;
	fault.count = 1;
	ASSERT_EQ(qorsim_host_inject_fault(host_, &fault), 0);
	// Restores the valid vendor id, which leaves the fault as the only reason for a refusal and
	// lets the attempt after it plug.
	attr = hotplug_attr();
	EXPECT_EQ(plix_hotplug_pf(pf, sctx_, &attr), 7);
	EXPECT_TRUE(zarnik_test::syslog_contains("devx general cmd failed, opcode(0xb20) op_mod(0x0)"));
	EXPECT_TRUE(zarnik_test::syslog_contains("status(0x7) syndrome(0x5eed)"));
	EXPECT_FALSE(pf->plugged);

	// The fault was used up: the next attempt plugs.
	EXPECT_EQ(plix_hotplug_pf(pf, sctx_, &attr), 0);
	EXPECT_EQ(plix_hotunplug_pf(pf), 0);
}

// The plug command itself goes through and the query that follows it fails, so plix_hotplug_pf has
// to take the new function back before returning the error.
TEST_F(PlixOnQorsim, FailedPostPlugQueryUnplugsAgain)
{
	qorsim_host_fault fault = {};
	fault.match_opcode = true;
	fault.opcode = 0xb03;
	fault.status = 4;
	fault.syndrome = 0x77;
	fault.err = EIO;
	fault.count = 1;
	ASSERT_EQ(qorsim_host_inject_fault(host_, &fault), 0);

	plix_hotplug_attr attr = hotplug_attr();
	plix_pci *pf = plix_hotplug_pf_get(sctx_, &attr);
	ASSERT_NE(pf, nullptr);
	EXPECT_EQ(plix_hotplug_pf(pf, sctx_, &attr), -EIO);
	EXPECT_FALSE(pf->plugged);
	// A cleared plugged flag would not reveal a function left behind on the card, so the host's
	// list is searched as well.
	for (const auto &f : host_functions())
		EXPECT_NE(f.kind, QORSIM_HOST_HOTPLUG_PF) << "vhca " << f.vhca_id << " still plugged";
}

TEST_F(PlixOnQorsim, RescansVfsAfterTheHostChangesTheCount)
{
	plix_pci *pf = &sctx_->virtio_net_pfs.pfs[0];
	ASSERT_EQ(pf->mpci.vhca_id, 16);

	// The host's count changes first; plix_rescan_vfs is then told the same count and fetches the
	// matching functions.
	ASSERT_EQ(qorsim_host_set_num_vfs(host_, 16, 3), 0);
	ASSERT_EQ(plix_rescan_vfs(pf, 3), 0);
	ASSERT_EQ(pf->num_vfs, 3);

	std::vector<qorsim_host_function> host_vfs;
	// Collected in the host's order, because the loop below compares entry i of the table with
	// entry i of this list.
	for (const auto &f : host_functions())
		if (f.kind == QORSIM_HOST_VF && f.parent_vhca_id == 16)
			host_vfs.push_back(f);
	ASSERT_EQ(host_vfs.size(), 3u);
	for (int i = 0; i < 3; i++) {
		SCOPED_TRACE(i);
		const plix_pci &vf = pf->vfs[i];
		EXPECT_EQ(vf.type, PLIX_VIRTIO_NET_VF);
		EXPECT_EQ(vf.parent, pf);
		EXPECT_EQ(vf.id, i);
		EXPECT_EQ(vf.mpci.vhca_id, host_vfs[i].vhca_id);
		EXPECT_EQ(vf.pci_bdf, host_vfs[i].bdf);
		EXPECT_STREQ(vf.vuid, host_vfs[i].vuid);
	}
	// First VF offset 2, stride 1 from 81:00.0.
	EXPECT_STREQ(pf->vfs[0].pci_number, "81:00.2");
	// Third VF: 0x8100 + 2 + 2 * 1 = 0x8104, function 4.
	EXPECT_STREQ(pf->vfs[2].pci_number, "81:00.4");

	ASSERT_EQ(qorsim_host_set_num_vfs(host_, 16, 0), 0);
	ASSERT_EQ(plix_rescan_vfs(pf, 0), 0);
	EXPECT_EQ(pf->num_vfs, 0);
	EXPECT_EQ(pf->vfs, nullptr);
}

TEST_F(PlixOnQorsim, InjectedQueryFaultReachesTheRescan)
{
	plix_pci *pf = &sctx_->virtio_net_pfs.pfs[1];
	ASSERT_EQ(qorsim_host_set_num_vfs(host_, 17, 2), 0);

	qorsim_host_fault fault = {};
	fault.match_opcode = true;
	fault.opcode = 0xb03;
	fault.status = 0x5;
	fault.syndrome = 0xabc123;
	// With err set the command fails with that errno, and the rescan hands it on as -EPERM; status
	// and syndrome appear only in the log.
	fault.err = EPERM;
	fault.count = 1;
	ASSERT_EQ(qorsim_host_inject_fault(host_, &fault), 0);
	EXPECT_EQ(plix_rescan_vfs(pf, 2), -EPERM);
	EXPECT_EQ(pf->num_vfs, 0);
	EXPECT_TRUE(zarnik_test::syslog_contains(
		"devx general cmd failed, opcode(0xb03) op_mod(0x3) ret(-1) errno(Operation not permitted) "
		"status(0x5) syndrome(0xabc123)"));

	// The failed rescan left an empty table and used up the fault, so the same call now fills both
	// entries.
	EXPECT_EQ(plix_rescan_vfs(pf, 2), 0);
	EXPECT_EQ(pf->num_vfs, 2);
}

} // namespace
