// Rebuilding a PF's VF table after the host changes its VF count.
#include <cerrno>

#include "plix_fixture.h"

namespace plix_test {
namespace {

// Checks plix_rescan_vfs against the host's own list of VFs, on a card where the test adds the PF
// and fixes how its VFs are numbered. The PF is added and the card opened first, then the host
// sets a VF count, then the rescan is asked for a count. The tests cover a table that grows,
// shrinks and empties, a card that lists more than was asked for, and failures, after which no old
// table may remain.
constexpr uint16_t PF_VHCA = 0x21;

class VfsTest : public PlixTest {
public:
	// The PF and the VF numbering are set up before open(). A null result means the open failed,
	// so callers assert on it before using the PF.
	plix_pci *open_with_pf()
	{
		add_pf(0x8100, PF_VHCA, "PF-VUID", 8);
		patch(R"({"vf": {"first_offset": 1, "stride": 1}})");
		if (!open())
			return nullptr;
		return &sctx_->virtio_net_pfs.pfs[0];
	}
	// The host writes NumVFs (through 0 when it changes a non-zero count).
	void set_num_vfs(uint16_t n)
	{
		// A failed ASSERT leaves only this helper, and the calling test runs on.
		ASSERT_EQ(qorsim_host_set_num_vfs(card_->host(), PF_VHCA, 0), 0);
		if (n) {
			ASSERT_EQ(qorsim_host_set_num_vfs(card_->host(), PF_VHCA, n), 0);
		}
	}
	// The PF's VFs as the host sees them, in order.
	std::vector<qorsim_host_function> host_vfs()
	{
		std::vector<qorsim_host_function> vfs;
		for (const auto &f : card_->functions())
			if (f.parent_vhca_id == PF_VHCA)
				vfs.push_back(f);
		return vfs;
	}
};

TEST_F(VfsTest, RescanAfterTheHostChangesTheVfCount)
{
	plix_pci *pf = open_with_pf();
	ASSERT_NE(pf, nullptr);

	set_num_vfs(3);
	ASSERT_EQ(plix_rescan_vfs(pf, 3), 0);
	ASSERT_EQ(pf->num_vfs, 3);
	ASSERT_NE(pf->vfs, nullptr);
	const auto hvfs = host_vfs();
	ASSERT_EQ(hvfs.size(), 3u);
	for (int i = 0; i < 3; i++) {
		SCOPED_TRACE(i);
		const plix_pci &vf = pf->vfs[i];
		EXPECT_EQ(vf.type, PLIX_VIRTIO_NET_VF);
		EXPECT_EQ(vf.sctx, sctx_);
		EXPECT_TRUE(vf.plugged);
		EXPECT_EQ(vf.id, i);
		EXPECT_EQ(vf.num_vfs, 0);
		EXPECT_EQ(vf.parent, pf);
		EXPECT_EQ(vf.pci_bdf, hvfs[i].bdf);
		EXPECT_EQ(vf.mpci.vhca_id, hvfs[i].vhca_id);
		EXPECT_EQ(std::string(vf.vuid), hvfs[i].vuid);
		EXPECT_EQ(std::string(vf.vuid), "PF-VUIDVF" + std::to_string(i));
	}
	// With offset 1 and stride 1 the first VF is 0x8100 + 1 and the third 0x8100 + 1 + 2, so
	// functions 1 and 3.
	EXPECT_STREQ(pf->vfs[0].pci_number, "81:00.1");
	EXPECT_STREQ(pf->vfs[2].pci_number, "81:00.3");

	// The VF list request: op_mod 3 with the PF's vhca id, room for n + 2 entries.
	auto q = fw_find(OP_QUERY_EMULATED_FUNCTIONS_INFO);
	ASSERT_FALSE(q.empty());
	EXPECT_EQ(q.back().op_mod(), 3);
	EXPECT_EQ(q.back().field(112, 16), PF_VHCA);
	// Three VFs: (3 + 2) entries of 8 bytes make 40.
	EXPECT_EQ(q.back().outlen, 40u);

	// The host lowers the count; the table follows.
	set_num_vfs(1);
	ASSERT_EQ(plix_rescan_vfs(pf, 1), 0);
	EXPECT_EQ(pf->num_vfs, 1);
	EXPECT_EQ(pf->vfs[0].mpci.vhca_id, host_vfs().at(0).vhca_id);

	// And removes every VF: no query.
	set_num_vfs(0);
	// Counted before the rescan, so that an equal count afterwards proves no query was sent.
	const size_t queries = fw_find(OP_QUERY_EMULATED_FUNCTIONS_INFO).size();
	ASSERT_EQ(plix_rescan_vfs(pf, 0), 0);
	EXPECT_EQ(pf->num_vfs, 0);
	EXPECT_EQ(pf->vfs, nullptr);
	EXPECT_EQ(fw_find(OP_QUERY_EMULATED_FUNCTIONS_INFO).size(), queries);
}

TEST_F(VfsTest, FirmwareListingMoreVfsThanAskedIsReadOnlyAsFarAsAsked)
{
	plix_pci *pf = open_with_pf();
	ASSERT_NE(pf, nullptr);
	// Six VFs exist but two are asked for, which leaves room for 2 + 2 entries. The rescan has to
	// stop at its own count, not at the number the card reports.
	set_num_vfs(6);
	ASSERT_EQ(plix_rescan_vfs(pf, 2), 0);
	EXPECT_EQ(pf->num_vfs, 2);
	EXPECT_EQ(pf->vfs[1].mpci.vhca_id, host_vfs().at(1).vhca_id);
}

TEST_F(VfsTest, RescanFailures)
{
	struct Case {
		const char *what;
		// Null marks the negative-count case, where the loop passes -1 instead of changing the PF
		// or the card.
		void (*arrange)(VfsTest &t, plix_pci *pf);
		int expect;
	} cases[] = {
		{"query fails",
		 [](VfsTest &t, plix_pci *) {
			 ASSERT_TRUE(t.card_->inject_fault(OP_QUERY_EMULATED_FUNCTIONS_INFO, 0x4, 0x1));
		 },
		 -EIO},
		{"no memory for the output",
		 [](VfsTest &t, plix_pci *pf) {
			 // Selects the allocation by its size: 2 + 2 list entries of 8 bytes, 32 in all. The
			 // next case selects the VF table the same way.
			 ASSERT_TRUE(t.fail_alloc((2 + 2) * 8, [pf] { plix_rescan_vfs(pf, 2); }));
		 },
		 -ENOMEM},
		{"no memory for the VFs",
		 [](VfsTest &t, plix_pci *pf) {
			 ASSERT_TRUE(t.fail_alloc(2 * sizeof(plix_pci), [pf] { plix_rescan_vfs(pf, 2); }));
		 },
		 -ENOMEM},
		{"not a virtio-net PF", [](VfsTest &, plix_pci *pf) { pf->type = PLIX_NONE_PF; }, -EINVAL},
		{"negative count", nullptr, -EINVAL},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// Cases arm faults or change the PF's type, so each one starts over and fetches its PF
		// again.
		restart();
		plix_pci *pf = open_with_pf();
		ASSERT_NE(pf, nullptr);
		set_num_vfs(2);
		// A good rescan comes first, so the failing one has a filled table to drop; otherwise the
		// zero count and null pointer below would prove nothing.
		ASSERT_EQ(plix_rescan_vfs(pf, 2), 0);
		int n = 2;
		if (c.arrange)
			c.arrange(*this, pf);
		else
			n = -1;
		EXPECT_EQ(plix_rescan_vfs(pf, n), c.expect);
		EXPECT_EQ(pf->num_vfs, 0);
		EXPECT_EQ(pf->vfs, nullptr);
	}
}

} // namespace
} // namespace plix_test
