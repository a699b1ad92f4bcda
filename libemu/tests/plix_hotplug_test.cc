// PF hot-plug and hot-unplug on a simulated card.
#include <cerrno>
#include <cstring>
#include <syslog.h>

#include <infiniband/verbs.h>
#include <qor5/qor5dv.h>

#include "plix_fixture.h"

namespace plix_test {
namespace {

// Drives the library's plug, unplug and PF-list calls on a simulated card and compares the return
// value, the slot's fields and the recorded mailboxes. Several tests start from open_and_plug(),
// which leaves a PF present at open in slot 0 and a hot-plugged one in slot 1. plug_behind() and
// unplug_behind() send raw commands through a second context, other_, so the card's list changes
// while the library's slots do not. The recorder keeps those commands too, so the cases that
// arrange state with them and then count commands call fw_clear() in between. TearDown() closes
// the second context before the card goes away.
class HotplugTest : public PlixTest {
public:
	static plix_hotplug_attr virtio_net_attr()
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
		// Bits 32, 16 and 5 are virtio's version 1, link status and MAC features; the last two go
		// with the status and mac registers set below.
		a.regs.virtio_net.device_features = (1ULL << 32) | (1ULL << 16) | (1ULL << 5);
		a.regs.virtio_net.queue_size = 256;
		a.regs.virtio_net.mac = 0x001122334455ULL;
		a.regs.virtio_net.status = 1;
		a.regs.virtio_net.max_queue_pairs = 4;
		a.regs.virtio_net.mtu = 1500;
		a.max_vfs = 16;
		return a;
	}

	// Opens with one PF present at open (slot 0) and plugs one into slot 1.
	plix_pci *open_and_plug(int expect = 0)
	{
		add_pf(0x100, 0x11);
		if (!open())
			return nullptr;
		// Kept in a member so that a test can plug or look up another slot with the same
		// attributes afterwards.
		attr_ = virtio_net_attr();
		plix_pci *pf = plix_hotplug_pf_get(sctx_, &attr_);
		// Slot 0 holds the PF added above, so the first free slot is index 1.
		EXPECT_EQ(pf, &sctx_->virtio_net_pfs.pfs[1]);
		if (!pf)
			return nullptr;
		EXPECT_EQ(plix_hotplug_pf(pf, sctx_, &attr_), expect);
		return pf;
	}

	// Another manager of the card plugs a PF like the last one the library
	// plugged, or unplugs one: the card's list changes behind the library.
	uint16_t plug_behind()
	{
		auto sent = fw_find(OP_HOTPLUG_DEVICE);
		EXPECT_FALSE(sent.empty());
		if (sent.empty())
			return 0;
		// Replays the last plug mailbox byte for byte. The answer carries the new vhca id in bits
		// 240-255; 0 means that nothing was plugged.
		return other_cmd(sent.back().in, 272).out_field(240, 16);
	}
	// Builds the unplug mailbox by hand, since the library's own call would also update its slot:
	// opcode in bits 0-15, vhca id in bits 240-255.
	void unplug_behind(uint16_t vhca_id)
	{
		std::vector<uint8_t> in(272);
		qorsim::bits_set(in.data(), in.size(), 0, 16, OP_HOTUNPLUG_DEVICE);
		qorsim::bits_set(in.data(), in.size(), 240, 16, vhca_id);
		EXPECT_EQ(other_cmd(in, 16).ret, 0);
	}
	// Opens the second context on first use and keeps it for later commands. The result is taken
	// from the newest record, which holds both the return value and the answer, so nothing else
	// may send a command in between.
	FwRecord other_cmd(const std::vector<uint8_t> &in, size_t outlen)
	{
		if (!other_)
			other_ = card_->open_devx();
		EXPECT_NE(other_, nullptr);
		std::vector<uint8_t> out(outlen);
		qor5dv_devx_general_cmd(other_, in.data(), in.size(), out.data(), out.size());
		return fw_records().back();
	}
	void TearDown() override
	{
		// restart() comes through here as well, so the pointer is cleared below and the next case
		// opens a context on its own card.
		if (other_)
			ibv_close_device(other_);
		other_ = nullptr;
		PlixTest::TearDown();
	}
	// The card's answer to the library's last HOTPLUG_DEVICE: the new vhca id.
	static uint16_t plugged_vhca()
	{
		auto sent = fw_find(OP_HOTPLUG_DEVICE);
		// Gives 0 when no plug was recorded, which callers must rule out before using it as an id.
		return sent.empty() ? 0 : uint16_t(sent.back().out_field(240, 16));
	}

	plix_hotplug_attr attr_ = {};
	ibv_context *other_ = nullptr;
};

// Two PFs fill slots 0 and 1 of four. The test then edits the context directly to reach each
// refusal: EINVAL for the type, ENOTSUP when the card supports none, ENODEV when no slot is free.
TEST_F(HotplugTest, SlotChoiceErrors)
{
	add_pf(0x100, 0x11);
	add_pf(0x108, 0x12);
	ASSERT_NE(open(), nullptr);
	plix_hotplug_attr a = virtio_net_attr();

	a.type = static_cast<plix_emulation_type>(1);
	errno = 0;
	EXPECT_EQ(plix_hotplug_pf_get(sctx_, &a), nullptr);
	EXPECT_EQ(errno, EINVAL);

	a.type = PLIX_VIRTIO_NET;
	sctx_->hotplug.supported_types = 0;
	errno = 0;
	EXPECT_EQ(plix_hotplug_pf_get(sctx_, &a), nullptr);
	EXPECT_EQ(errno, ENOTSUP);

	sctx_->hotplug.supported_types = PLIX_VIRTIO_NET;
	EXPECT_EQ(plix_hotplug_pf_get(sctx_, &a), &sctx_->virtio_net_pfs.pfs[2]);
	sctx_->virtio_net_pfs.pfs[2].plugged = true;
	sctx_->virtio_net_pfs.pfs[3].plugged = true;
	errno = 0;
	EXPECT_EQ(plix_hotplug_pf_get(sctx_, &a), nullptr);
	EXPECT_EQ(errno, ENODEV);
	// These slots were only marked as plugged, with no function behind them, so the marks are
	// removed before the context is closed.
	sctx_->virtio_net_pfs.pfs[2].plugged = false;
	sctx_->virtio_net_pfs.pfs[3].plugged = false;
}

TEST_F(HotplugTest, HotplugMailboxBytes)
{
	ASSERT_NE(open(), nullptr);
	plix_hotplug_attr a = virtio_net_attr();
	a.hot_plug_unplug_host_awareness_mode = 3;
	a.pci_attr.class_code = 0x020000;
	// Each byte of this value and of the MAC below is different, so a swapped or shifted byte
	// shows up in the comparison.
	a.regs.virtio_net.device_features = 0x0102030405060708ULL;
	a.regs.virtio_net.mac = 0xa1b2c3d4e5f6ULL;
	ASSERT_EQ(plix_hotplug_pf(&sctx_->virtio_net_pfs.pfs[0], sctx_, &a), 0);

	auto cmds = fw_find(OP_HOTPLUG_DEVICE);
	ASSERT_EQ(cmds.size(), 1u);
	EXPECT_EQ(cmds[0].ret, 0);
	ASSERT_EQ(cmds[0].in.size(), 272u);
	EXPECT_EQ(cmds[0].outlen, 272u);

	std::vector<uint8_t> want(272, 0);
	want[0] = 0x0b; // opcode
	want[1] = 0x20;
	// Bits count from the top of each byte, and byte 26 holds bits 208-215. Mode 3 therefore lands
	// on masks 0x08 and 0x04, the valid flag on 0x01, and the byte is 0x0d.
	want[26] = (3 << 2) | 0x01; // host-awareness mode (bits 212-213), initial_registers_valid (215)
	want[27] = 0x01;            // device_type virtio-net
	want[28] = 0x00;            // total_vf
	want[29] = 16;
	want[32] = 0x10; // device_id
	want[33] = 0x41;
	want[34] = 0x1a; // vendor_id
	want[35] = 0xf4;
	want[36] = 0x01; // revision_id
	want[37] = 0x02; // class_code
	want[38] = 0x00;
	want[39] = 0x00;
	want[40] = 0x00; // subsystem_id
	want[41] = 0x01;
	want[42] = 0x1a; // subsystem_vendor_id
	want[43] = 0xf4;
	want[46] = 0x00; // num_msix
	want[47] = 9;
	for (int i = 0; i < 8; i++) // device_features
		want[80 + i] = static_cast<uint8_t>(i + 1);
	// 256 is 0x0100, so the big-endian field has its 1 in the first byte.
	want[90] = 0x01; // queue_size 256
	want[91] = 0x00;
	want[96] = 0xa1; // mac_47_16
	want[97] = 0xb2;
	want[98] = 0xc3;
	want[99] = 0xd4;
	want[100] = 0xe5; // mac_15_0
	want[101] = 0xf6;
	want[104] = 0x00; // max_virtqueue_pairs
	want[105] = 4;
	want[106] = 0x05; // mtu 1500
	want[107] = 0xdc;
	// Compares the bytes not named above as well, so a value written to a wrong place fails even
	// when the named fields are right.
	for (size_t i = 0; i < want.size(); i++)
		EXPECT_EQ(cmds[0].in[i], want[i]) << "byte " << i;
}

TEST_F(HotplugTest, DefaultRegistersAndNoHostAwareness)
{
	ASSERT_NE(open(), nullptr);
	plix_hotplug_attr a = virtio_net_attr();
	a.use_default_regs = true;
	ASSERT_EQ(plix_hotplug_pf(&sctx_->virtio_net_pfs.pfs[0], sctx_, &a), 0);
	auto cmds = fw_find(OP_HOTPLUG_DEVICE);
	ASSERT_EQ(cmds.size(), 1u);
	// Byte 26 holds both the host-awareness mode and initial_registers_valid. With default
	// registers and no mode it must be zero, while the device type in byte 27 is still sent.
	EXPECT_EQ(cmds[0].in[26], 0x00);
	EXPECT_EQ(cmds[0].in[27], 0x01);
}

TEST_F(HotplugTest, SuccessStoresVhcaIdAndBdf)
{
	patch(R"({"vhca_id_base": 42})");
	plix_pci *pf = open_and_plug();
	ASSERT_NE(pf, nullptr);

	EXPECT_TRUE(pf->plugged);
	EXPECT_TRUE(pf->hotplugged);
	EXPECT_EQ(pf->mpci.vhca_id, 0x2a);
	// Bus 0x82, device 1, function 0: (0x82 << 8) | (1 << 3) | 0 is 0x8208, the first of the
	// configured hot-plug slots.
	EXPECT_EQ(pf->pci_bdf, 0x8208);
	EXPECT_STREQ(pf->pci_number, "82:01.0");
	EXPECT_EQ(pf->max_num_vfs, 16);
	const auto hf = card_->function(0x2a);
	ASSERT_TRUE(hf.has_value());
	EXPECT_STREQ(pf->vuid, hf->vuid);
	// Two empty strings would also compare equal above, so the identifier must be non-empty too.
	EXPECT_NE(pf->vuid[0], '\0');
	EXPECT_TRUE(fw_find(OP_HOTUNPLUG_DEVICE).empty());
	// The post-plug query sized for max_pfs + 2 entries.
	auto q = fw_find(OP_QUERY_EMULATED_FUNCTIONS_INFO);
	ASSERT_FALSE(q.empty());
	// Four PF slots plus two make six entries of 8 bytes, 48 in all.
	EXPECT_EQ(q.back().outlen, 48u);
}

TEST_F(HotplugTest, WrongTypeSendsNothing)
{
	ASSERT_NE(open(), nullptr);
	plix_hotplug_attr a = virtio_net_attr();
	a.type = static_cast<plix_emulation_type>(3);
	// The plug call returns the negative errno itself, unlike plix_hotplug_pf_get(), which returns
	// null and sets errno.
	EXPECT_EQ(plix_hotplug_pf(&sctx_->virtio_net_pfs.pfs[0], sctx_, &a), -EINVAL);
	EXPECT_TRUE(fw_find(OP_HOTPLUG_DEVICE).empty());
}

// A firmware refusal comes back as its positive status, while failures found by the library are
// negative errno values. Callers must therefore test for nonzero, not for less than zero.
TEST_F(HotplugTest, FirmwareStatusPassedThrough)
{
	for (uint8_t status : {uint8_t{7}, uint8_t{12}, uint8_t{0x3}}) {
		SCOPED_TRACE(static_cast<int>(status));
		restart();
		add_pf(0x100, 0x11);
		ASSERT_NE(open(), nullptr);
		ASSERT_TRUE(card_->inject_fault(OP_HOTPLUG_DEVICE, status, 0xabcd));
		attr_ = virtio_net_attr();
		plix_pci *pf = &sctx_->virtio_net_pfs.pfs[1];
		EXPECT_EQ(plix_hotplug_pf(pf, sctx_, &attr_), status);
		ASSERT_NE(pf, nullptr);
		EXPECT_FALSE(pf->plugged);
		EXPECT_FALSE(pf->hotplugged);
		// -1 marks a slot without a function; 0 would be a possible vhca id.
		EXPECT_EQ(pf->mpci.vhca_id, -1);
		char line[160];
		snprintf(line, sizeof(line),
			 "devx general cmd failed, opcode(0xb20) op_mod(0x0) ret(-5) errno(Input/output error) "
			 "status(0x%x) syndrome(0xabcd)",
			 status);
		EXPECT_TRUE(zarnik_test::syslog_contains(line));
		snprintf(line, sizeof(line), "Hotplug device cmd failed, ret(%d)", status);
		// The priority is part of the check, so the records are searched one by one instead of
		// with syslog_contains().
		bool at_error = false;
		for (const auto &r : zarnik_test::syslog_records())
			if (r.text.find(line) != std::string::npos && r.priority == LOG_ERR)
				at_error = true;
		EXPECT_TRUE(at_error);
		EXPECT_TRUE(fw_find(OP_HOTUNPLUG_DEVICE).empty());
	}
}

// An unanswered command leaves the status field at 0, which alone would read as success. The
// negative return value of the command has to decide, and the slot must stay unplugged.
TEST_F(HotplugTest, CommandWithoutAnswerIsNotSuccess)
{
	add_pf(0x100, 0x11);
	ASSERT_NE(open(), nullptr);
	plix_hotplug_attr a = virtio_net_attr();
	// The card goes away: the command gets no answer, only an errno.
	ASSERT_EQ(card_->stop(), 0);
	const int ret = plix_hotplug_pf(&sctx_->virtio_net_pfs.pfs[1], sctx_, &a);
	auto sent = fw_find(OP_HOTPLUG_DEVICE);
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_LT(sent[0].ret, 0);
	EXPECT_EQ(sent[0].status(), 0);
	EXPECT_EQ(ret, sent[0].ret);
	EXPECT_FALSE(sctx_->virtio_net_pfs.pfs[1].plugged);
}

TEST_F(HotplugTest, LateBdfFillsInOnNextPfList)
{
	// Without automatic power-on the plug succeeds but the function has no bus address yet, so
	// pci_bdf stays 0 and the list is marked dirty.
	patch(R"({"hotplug": {"auto_power_on": false}})");
	plix_pci *pf = open_and_plug();
	ASSERT_NE(pf, nullptr);
	plix_pci *list[4] = {};
	// The result counts all four slots, though just two hold a PF.
	EXPECT_EQ(plix_get_pf_list(sctx_, PLIX_VIRTIO_NET, list), 4);
	EXPECT_EQ(pf->pci_bdf, 0);
	EXPECT_TRUE(sctx_->virtio_net_pfs.dirty);

	// The host assigns the bus address.
	ASSERT_EQ(qorsim_host_set_bdf(card_->host(), uint16_t(pf->mpci.vhca_id), 0x8210), 0);
	EXPECT_EQ(plix_get_pf_list(sctx_, PLIX_VIRTIO_NET, list), 4);
	// 0x8210 is bus 0x82, device 2, function 0, hence the text 82:02.0 below.
	EXPECT_EQ(pf->pci_bdf, 0x8210);
	EXPECT_STREQ(pf->pci_number, "82:02.0");
	EXPECT_FALSE(sctx_->virtio_net_pfs.dirty);
}

TEST_F(HotplugTest, DirtyStaysWhileAnyPluggedPfLacksItsBdf)
{
	patch(R"({"hotplug": {"auto_power_on": false}})");
	plix_pci *a = open_and_plug();
	ASSERT_NE(a, nullptr);
	plix_pci *b = plix_hotplug_pf_get(sctx_, &attr_);
	ASSERT_NE(b, nullptr);
	ASSERT_EQ(plix_hotplug_pf(b, sctx_, &attr_), 0);

	ASSERT_EQ(qorsim_host_set_bdf(card_->host(), uint16_t(a->mpci.vhca_id), 0x8300), 0);
	plix_pci *list[4] = {};
	EXPECT_EQ(plix_get_pf_list(sctx_, PLIX_VIRTIO_NET, list), 4);
	EXPECT_EQ(a->pci_bdf, 0x8300);
	EXPECT_EQ(b->pci_bdf, 0);
	// The pass that found the address of a must not clear the flag, or the address of b would not
	// be looked up on a later call.
	EXPECT_TRUE(sctx_->virtio_net_pfs.dirty);

	ASSERT_EQ(qorsim_host_set_bdf(card_->host(), uint16_t(b->mpci.vhca_id), 0x8308), 0);
	EXPECT_EQ(plix_get_pf_list(sctx_, PLIX_VIRTIO_NET, list), 4);
	EXPECT_EQ(b->pci_bdf, 0x8308);
	EXPECT_FALSE(sctx_->virtio_net_pfs.dirty);
}

TEST_F(HotplugTest, PfListReportsTheIndexOfAPfThatVanished)
{
	// Eight hot-plug slots make room for the library's PF and the six plugged behind it.
	patch(R"({"hotplug": {"auto_power_on": false, "slots": ["82:01.0", "82:02.0", "82:03.0", "82:04.0",
		"82:05.0", "82:06.0", "82:07.0", "82:08.0"]}, "capabilities": {"hotplug": {"max_hotplug_devices": 8}}})");
	plix_pci *pf = open_and_plug();
	ASSERT_NE(pf, nullptr);
	// The card stops listing it, and lists more functions than the output
	// holds (another manager plugged them): the search must stay inside
	// the output.
	for (int i = 0; i < 6; i++)
		ASSERT_NE(plug_behind(), 0);
	unplug_behind(uint16_t(pf->mpci.vhca_id));
	plix_pci *list[4] = {};
	// One PF from open and six plugged behind the library leave seven functions on the card. The
	// result 1 is the index of the slot that failed, not a count, and -19 in the log is -ENODEV.
	EXPECT_EQ(plix_get_pf_list(sctx_, PLIX_VIRTIO_NET, list), 1);
	EXPECT_TRUE(zarnik_test::syslog_contains("pf get pci info failed, ret:-19\n\n"));
	EXPECT_TRUE(sctx_->virtio_net_pfs.dirty);
}

// Once the card has accepted the plug, a later failure must undo it, or the card would keep a
// function that no slot knows. Each case breaks the query after the plug in another way.
TEST_F(HotplugTest, FailedPostPlugQuerySendsHotunplug)
{
	struct Case {
		const char *what;
		void (*arrange)(HotplugTest &t, plix_pci *pf);
		int expect;
	} cases[] = {
		{"query fails",
		 [](HotplugTest &t, plix_pci *) {
			 ASSERT_TRUE(t.card_->inject_fault(OP_QUERY_EMULATED_FUNCTIONS_INFO, 0x4, 0x1));
		 },
		 -EIO},
		{"new function not listed",
		 [](HotplugTest &t, plix_pci *pf) {
			 // Another manager plugs five PFs: with the one present at
			 // open they fill the library's output (room for six).
			 plix_hotplug_attr a = virtio_net_attr();
			 // This first plug gives plug_behind() a mailbox to replay. After the unplug below six
			 // functions remain, so the next plug makes a seventh, which has no room in the
			 // output.
			 ASSERT_EQ(plix_hotplug_pf(pf, t.sctx_, &a), 0);
			 for (int i = 0; i < 5; i++)
				 ASSERT_NE(t.plug_behind(), 0);
			 ASSERT_EQ(plix_hotunplug_pf(pf), 0);
			 fw_clear();
		 },
		 -ENODEV},
		{"no memory for the query output",
		 [](HotplugTest &t, plix_pci *pf) {
			 plix_hotplug_attr a = virtio_net_attr();
			 // The query output is (4 + 2) * 8 = 48 bytes. The dry run plugs to find which
			 // allocation that is, then unplugs so that the slot is free for the real call.
			 ASSERT_TRUE(t.fail_alloc((4 + 2) * 8, [&] {
				 EXPECT_EQ(plix_hotplug_pf(pf, t.sctx_, &a), 0);
				 EXPECT_EQ(plix_hotunplug_pf(pf), 0);
			 }));
			 fw_clear();
		 },
		 -ENOMEM},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		restart();
		add_pf(0x100, 0x11);
		patch(R"({"hotplug": {"slots": ["82:01.0", "82:02.0", "82:03.0", "82:04.0", "82:05.0", "82:06.0",
			"82:07.0", "82:08.0"]}, "capabilities": {"hotplug": {"max_hotplug_devices": 8}}})");
		ASSERT_NE(open(), nullptr);
		plix_pci *pf = &sctx_->virtio_net_pfs.pfs[1];
		c.arrange(*this, pf);
		plix_hotplug_attr a = virtio_net_attr();
		EXPECT_EQ(plix_hotplug_pf(pf, sctx_, &a), c.expect);
		EXPECT_FALSE(pf->plugged);
		EXPECT_FALSE(pf->hotplugged);
		EXPECT_EQ(pf->mpci.vhca_id, -1);
		const uint16_t vhca = plugged_vhca();
		ASSERT_NE(vhca, 0);
		auto un = fw_find(OP_HOTUNPLUG_DEVICE);
		// Exactly one unplug may appear, and it must name the id the card gave in its answer,
		// although the slot itself is back at -1.
		ASSERT_EQ(un.size(), 1u);
		EXPECT_EQ(un[0].field(240, 16), vhca);
		EXPECT_EQ(un[0].ret, 0);
		EXPECT_FALSE(card_->function(vhca).has_value());
	}
}

TEST_F(HotplugTest, UnplugPfPresentAtOpenSendsNothing)
{
	add_pf(0x100, 0x11);
	ASSERT_NE(open(), nullptr);
	plix_pci *pf = &sctx_->virtio_net_pfs.pfs[0];
	// Only a hot-plugged PF can be unplugged. For one present at open the call returns 0 and
	// leaves the slot as it was.
	EXPECT_EQ(plix_hotunplug_pf(pf), 0);
	EXPECT_TRUE(fw_find(OP_HOTUNPLUG_DEVICE).empty());
	EXPECT_TRUE(pf->plugged);
	EXPECT_EQ(pf->mpci.vhca_id, 0x11);
	// An empty slot: nothing either.
	EXPECT_EQ(plix_hotunplug_pf(&sctx_->virtio_net_pfs.pfs[3]), 0);
	EXPECT_TRUE(fw_find(OP_HOTUNPLUG_DEVICE).empty());
}

TEST_F(HotplugTest, UnplugHotpluggedPf)
{
	// The two bytes of this id differ, so the mailbox check below also proves their order.
	patch(R"({"vhca_id_base": 4660})"); // 0x1234
	plix_pci *pf = open_and_plug();
	ASSERT_NE(pf, nullptr);
	ASSERT_EQ(pf->mpci.vhca_id, 0x1234);
	ASSERT_EQ(qorsim_host_set_num_vfs(card_->host(), 0x1234, 2), 0);
	// The library learns of the VFs through this rescan, so the unplug has a VF array to drop
	// along with the PF.
	ASSERT_EQ(plix_rescan_vfs(pf, 2), 0);
	ASSERT_EQ(pf->num_vfs, 2);

	EXPECT_EQ(plix_hotunplug_pf(pf), 0);
	auto un = fw_find(OP_HOTUNPLUG_DEVICE);
	ASSERT_EQ(un.size(), 1u);
	ASSERT_EQ(un[0].in.size(), 272u);
	EXPECT_EQ(un[0].outlen, 16u);
	std::vector<uint8_t> want(272, 0);
	want[0] = 0x0b;
	want[1] = 0x21;
	want[30] = 0x12;
	want[31] = 0x34;
	EXPECT_EQ(un[0].in, want);
	EXPECT_EQ(un[0].ret, 0);
	EXPECT_FALSE(card_->function(0x1234).has_value());

	EXPECT_FALSE(pf->plugged);
	EXPECT_FALSE(pf->hotplugged);
	EXPECT_EQ(pf->mpci.vhca_id, -1);
	EXPECT_EQ(pf->vfs, nullptr);
	EXPECT_EQ(pf->num_vfs, 0);
	// The slot is free again.
	EXPECT_EQ(plix_hotplug_pf_get(sctx_, &attr_), pf);
}

TEST_F(HotplugTest, UnplugRefusedKeepsThePf)
{
	patch(R"({"vhca_id_base": 64})");
	plix_pci *pf = open_and_plug();
	ASSERT_NE(pf, nullptr);
	ASSERT_TRUE(card_->inject_fault(OP_HOTUNPLUG_DEVICE, 0x9, 0x1));
	// The card still has the function after refusing, so the slot keeps its id and flags and the
	// unplug can be tried again.
	EXPECT_EQ(plix_hotunplug_pf(pf), 9);
	EXPECT_TRUE(pf->plugged);
	EXPECT_TRUE(pf->hotplugged);
	EXPECT_EQ(pf->mpci.vhca_id, 0x40);
	EXPECT_TRUE(zarnik_test::syslog_contains("devx general cmd failed, opcode(0xb21)"));
	EXPECT_TRUE(card_->function(0x40).has_value());
}

} // namespace
} // namespace plix_test
