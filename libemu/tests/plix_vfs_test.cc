// Rebuilding a PF's VF table after the host changes its VF count.
#include <cerrno>

#include "plix_fixture.h"

namespace plix_test {
namespace {

class VfsTest : public PlixTest {
protected:
	plix_pci *open_with_pf()
	{
		add_pf(0x8100, 0x21, "PF-VUID");
		if (!open())
			return nullptr;
		return &sctx_->virtio_net_pfs.pfs[0];
	}
};

TEST_F(VfsTest, RescanAfterTheHostChangesTheVfCount)
{
	plix_pci *pf = open_with_pf();
	ASSERT_NE(pf, nullptr);

	fw_->set_num_vfs(0x21, 3);
	ASSERT_EQ(plix_rescan_vfs(pf, 3), 0);
	ASSERT_EQ(pf->num_vfs, 3);
	ASSERT_NE(pf->vfs, nullptr);
	for (int i = 0; i < 3; i++) {
		SCOPED_TRACE(i);
		const plix_pci &vf = pf->vfs[i];
		const FwFunction &fvf = fw_->find(0x21)->vfs[i];
		EXPECT_EQ(vf.type, PLIX_VIRTIO_NET_VF);
		EXPECT_EQ(vf.sctx, sctx_);
		EXPECT_TRUE(vf.plugged);
		EXPECT_EQ(vf.id, i);
		EXPECT_EQ(vf.num_vfs, 0);
		EXPECT_EQ(vf.parent, pf);
		EXPECT_EQ(vf.pci_bdf, fvf.bdf);
		EXPECT_EQ(vf.mpci.vhca_id, fvf.vhca_id);
		EXPECT_EQ(std::string(vf.vuid), fvf.vuid);
	}
	EXPECT_STREQ(pf->vfs[0].pci_number, "81:00.1");
	EXPECT_STREQ(pf->vfs[2].pci_number, "81:00.3");

	// The VF list request: op_mod 3 with the PF's vhca id, room for n + 2 entries.
	auto q = fw_->commands(OP_QUERY_EMULATED_FUNCTIONS_INFO);
	ASSERT_FALSE(q.empty());
	EXPECT_EQ(q.back().op_mod, 3);
	EXPECT_EQ(be_get(q.back().in.data(), 112, 16), 0x21u);
	EXPECT_EQ(q.back().outlen, 40u);

	// The host lowers the count; the table follows.
	fw_->set_num_vfs(0x21, 1);
	ASSERT_EQ(plix_rescan_vfs(pf, 1), 0);
	EXPECT_EQ(pf->num_vfs, 1);
	EXPECT_EQ(pf->vfs[0].mpci.vhca_id, fw_->find(0x21)->vfs[0].vhca_id);

	// And removes every VF: no query.
	fw_->set_num_vfs(0x21, 0);
	const size_t queries = fw_->commands(OP_QUERY_EMULATED_FUNCTIONS_INFO).size();
	ASSERT_EQ(plix_rescan_vfs(pf, 0), 0);
	EXPECT_EQ(pf->num_vfs, 0);
	EXPECT_EQ(pf->vfs, nullptr);
	EXPECT_EQ(fw_->commands(OP_QUERY_EMULATED_FUNCTIONS_INFO).size(), queries);
}

TEST_F(VfsTest, FirmwareListingMoreVfsThanAskedIsReadOnlyAsFarAsAsked)
{
	plix_pci *pf = open_with_pf();
	ASSERT_NE(pf, nullptr);
	fw_->set_num_vfs(0x21, 6);
	ASSERT_EQ(plix_rescan_vfs(pf, 2), 0);
	EXPECT_EQ(pf->num_vfs, 2);
	EXPECT_EQ(pf->vfs[1].mpci.vhca_id, fw_->find(0x21)->vfs[1].vhca_id);
}

TEST_F(VfsTest, RescanFailures)
{
	struct Case {
		const char *what;
		void (*arrange)(FakeFw &fw, plix_pci *pf);
		int expect;
	} cases[] = {
		{"query fails", [](FakeFw &fw, plix_pci *) { fw.fail(OP_QUERY_EMULATED_FUNCTIONS_INFO, 0x4); }, -EIO},
		{"no memory for the output", [](FakeFw &, plix_pci *) { fail_alloc((2 + 2) * 8); }, -ENOMEM},
		{"no memory for the VFs", [](FakeFw &, plix_pci *) { fail_alloc(2 * sizeof(plix_pci)); }, -ENOMEM},
		{"not a virtio-net PF", [](FakeFw &, plix_pci *pf) { pf->type = PLIX_NONE_PF; }, -EINVAL},
		{"negative count", nullptr, -EINVAL},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		TearDown();
		SetUp();
		plix_pci *pf = open_with_pf();
		ASSERT_NE(pf, nullptr);
		fw_->set_num_vfs(0x21, 2);
		ASSERT_EQ(plix_rescan_vfs(pf, 2), 0);
		int n = 2;
		if (c.arrange)
			c.arrange(*fw_, pf);
		else
			n = -1;
		EXPECT_EQ(plix_rescan_vfs(pf, n), c.expect);
		EXPECT_EQ(pf->num_vfs, 0);
		EXPECT_EQ(pf->vfs, nullptr);
	}
}

} // namespace
} // namespace plix_test
