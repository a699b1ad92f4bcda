// Faults set by the host reach the caller of the command as the card reports
// them: status, syndrome and the errno chosen.
#include "qorsim_host/qorsim_host.h"
#include "sim_fixture.h"

namespace qorsim_test {
namespace {

class QorsimFault : public SimTest {
protected:
	void SetUp() override
	{
		SimTest::SetUp();
		host_ = qorsim_host_open(nullptr);
		ASSERT_NE(host_, nullptr);
	}
	void TearDown() override
	{
		qorsim_host_close(host_);
		SimTest::TearDown();
	}
	void inject(qorsim_host_fault f) { ASSERT_EQ(qorsim_host_inject_fault(host_, &f), 0); }
	Mailbox vport() { return cmd(mailbox_in(kOpQueryNicVport, 0, 16), 272); }

	qorsim_host *host_ = nullptr;
};

TEST_F(QorsimFault, NextCommandsWithTheOpcodeFail)
{
	qorsim_host_fault f{};
	f.match_opcode = true;
	f.opcode = kOpQueryNicVport;
	f.status = 0x05;
	f.syndrome = 0x1234abcd;
	f.count = 2;
	inject(f);

	/* Another opcode is untouched. */
	EXPECT_EQ(cmd(mailbox_in(kOpQueryHcaCap, 0, 16), 16 + 4096).ret, 0);
	for (int i = 0; i < 2; i++) {
		Mailbox m = vport();
		EXPECT_EQ(m.ret, -EIO);
		EXPECT_EQ(m.err, EIO);
		EXPECT_EQ(m.status(), 0x05);
		EXPECT_EQ(m.syndrome(), 0x1234abcdu);
		EXPECT_EQ(m.get(54 * 8, 16), 0u);
	}
	Mailbox ok = vport();
	EXPECT_EQ(ok.ret, 0);
	EXPECT_EQ(ok.get(54 * 8, 16), 1522u);
}

TEST_F(QorsimFault, ChosenErrnoReachesTheCaller)
{
	qorsim_host_fault f{};
	f.match_opcode = true;
	f.opcode = kOpQueryNicVport;
	f.status = 0x03;
	f.syndrome = 0x77;
	f.err = ETIMEDOUT;
	f.count = 1;
	inject(f);
	Mailbox m = vport();
	EXPECT_EQ(m.ret, -ETIMEDOUT);
	EXPECT_EQ(m.err, ETIMEDOUT);
	EXPECT_EQ(m.status(), 0x03);
	EXPECT_EQ(m.syndrome(), 0x77u);
}

TEST_F(QorsimFault, ObjectTypeFaultHitsOnlyThatType)
{
	qorsim_host_fault f{};
	f.match_obj_type = true;
	f.obj_type = kObjVirtioQCounters;
	f.status = 0x0f;
	f.syndrome = 0xabc;
	f.count = 1;
	inject(f);
	/* A plain command with the same value in its op_mod field does not match. */
	EXPECT_EQ(cmd(mailbox_in(kOpQueryHcaCap, kObjVirtioQCounters, 16), 16 + 4096).status(), 0x03);

	std::vector<uint8_t> in = mailbox_in(kOpCreateGeneralObject, kObjVirtioQCounters, 144);
	std::vector<uint8_t> out(16);
	errno = 0;
	EXPECT_EQ(qor5dv_devx_obj_create(ctx_, in.data(), in.size(), out.data(), out.size()), nullptr);
	EXPECT_EQ(errno, EIO);
	EXPECT_EQ(out[0], 0x0f);
	EXPECT_EQ(bits_get(out.data(), out.size(), 32, 32), 0xabcu);

	struct qor5dv_devx_obj *obj = qor5dv_devx_obj_create(ctx_, in.data(), in.size(), out.data(), out.size());
	ASSERT_NE(obj, nullptr);
	EXPECT_EQ(qor5dv_devx_obj_destroy(obj), 0);
}

TEST_F(QorsimFault, OpcodeAndOpModFaultHitsOnlyThatPage)
{
	qorsim_host_fault f{};
	f.match_opcode = true;
	f.opcode = kOpQueryHcaCap;
	f.match_obj_type = true;
	f.obj_type = 0x2c; /* with an opcode named: the op_mod of a plain command */
	f.status = 0x04;
	f.syndrome = 0xabc;
	f.count = 1;
	inject(f);
	EXPECT_EQ(cmd(mailbox_in(kOpQueryHcaCap, 0x0, 16), 16 + 4096).status(), 0x00);
	const auto hit = cmd(mailbox_in(kOpQueryHcaCap, 0x2c, 16), 16 + 4096);
	EXPECT_EQ(hit.status(), 0x04);
	EXPECT_EQ(hit.syndrome(), 0xabcu);
	EXPECT_EQ(cmd(mailbox_in(kOpQueryHcaCap, 0x2c, 16), 16 + 4096).status(), 0x00);
}

TEST_F(QorsimFault, ClearedFaultsAreGone)
{
	qorsim_host_fault f{};
	f.match_opcode = true;
	f.opcode = kOpQueryNicVport;
	f.status = 0x05;
	f.count = 5;
	inject(f);
	ASSERT_EQ(qorsim_host_clear_faults(host_), 0);
	EXPECT_EQ(vport().ret, 0);
}

TEST_F(QorsimFault, MalformedFaultIsRefused)
{
	qorsim_host_fault f{};
	f.match_opcode = true;
	f.opcode = kOpQueryNicVport;
	f.status = 0; /* a fault must fail */
	f.count = 1;
	EXPECT_EQ(qorsim_host_inject_fault(host_, &f), -EINVAL);
	f.status = 3;
	f.count = 0;
	EXPECT_EQ(qorsim_host_inject_fault(host_, &f), -EINVAL);
	EXPECT_EQ(vport().ret, 0);
}

} // namespace
} // namespace qorsim_test
