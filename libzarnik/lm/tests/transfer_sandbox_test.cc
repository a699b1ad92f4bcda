// A VF's buffers to and from the host memory an admin command names. The
// buffers are registered on a simulated card's protection domain; the admin
// queue's transfer itself is the test's own table, since what matters here
// (a completion with an error, one that never comes, one that comes late)
// is what a card does not do on request.
#include <gtest/gtest.h>

#include <infiniband/verbs.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include <plix/plix_vq.h>
#include <vnet_io_engine/zarnik_prov.h>
#include <vnet_io_engine/zarnik_providers.h>
#include <zarnik_lm/zarnik_lm_common.h>

#include "admin_provider.h"
#include "zarnik_test/emu_card.h"
#include "zarnik_test/log_lines.h"

namespace {

using Bytes = std::vector<uint8_t>;

enum class Answer { Complete, Fail, Lose };

// One transfer the queue was asked for.
struct Started {
	plix_vq_cmd *cmd;
	size_t len;
	void *lbuf;
	zarnik_prov_cmd_done_fn done;
	bool write;
};

// The admin queue's transfers: what was asked, the host memory, and how the
// next transfer completes.
struct Queue {
	ibv_pd *pd = nullptr;
	Answer answer = Answer::Complete;
	std::vector<Started> started;
	Bytes host = Bytes(4096, 0xEE);
	// Delivers a lost transfer's completion, as a late one: a write's
	// bytes land in the host memory only now.
	void deliver(const Started &s)
	{
		if (s.write)
			memcpy(host.data(), s.lbuf, s.len);
		s.done(s.cmd, 0);
	}
	std::function<void()> before_start;
};
Queue q;

int start(plix_vq_cmd *cmd, size_t len, void *lbuf, zarnik_prov_cmd_done_fn done, bool write, size_t offset)
{
	if (q.before_start)
		q.before_start();
	q.started.push_back({cmd, len, lbuf, done, write});
	if (q.answer == Answer::Lose)
		return 0;
	if (q.answer == Answer::Complete) {
		if (write)
			memcpy(q.host.data(), lbuf, len);
		else
			memcpy(lbuf, q.host.data() + offset, len);
	}
	done(cmd, q.answer == Answer::Fail ? 1 : 0);
	return 0;
}

zarnik_admin_vq_ops admin_table()
{
	zarnik_admin_vq_ops ops{};
	ops.cmd_priv = [](plix_vq_cmd *cmd) { return &cmd->priv; };
	ops.cmd_layout_write = [](plix_vq_cmd *cmd, size_t len, void *lbuf, uint32_t, zarnik_prov_cmd_done_fn done) {
		return start(cmd, len, lbuf, done, true, 0);
	};
	ops.cmd_layout_read = [](plix_vq_cmd *cmd, size_t len, void *lbuf, uint32_t, zarnik_prov_cmd_done_fn done,
				 size_t offset) { return start(cmd, len, lbuf, done, false, offset); };
	return ops;
}
const zarnik_admin_vq_ops admin_ops = admin_table();

zarnik_prov_ops pd_slot()
{
	zarnik_prov_ops ops{};
	ops.ibv_pd_get = [](const zarnik_device *) { return q.pd; };
	return ops;
}
const lm_test::AdminProvider provider(&admin_ops, pd_slot());

class Transfer : public zarnik_test::EmuCardTest {
protected:
	void SetUp() override
	{
		EmuCardTest::SetUp();
		q = Queue{};
		q.pd = ibv_alloc_pd(sctx_->context);
		ASSERT_NE(q.pd, nullptr);
		zarnik_prov_ops_register(&provider.prov);
		saved_ = zarnik_lm_timing_get();
		zarnik_lm_timing_set({1, 200}); /* a lost completion is given up quickly */
		pf_.type = VNET_DEV_TYPE_STATIC_PF;
		vf_.type = VNET_DEV_TYPE_VF;
		vf_.sriov.parent_dev = &pf_;
		for (size_t i = 0; i < data_.size(); i++)
			data_[i] = uint8_t(i + 1);
	}
	void TearDown() override
	{
		zarnik_lm_timing_set(saved_);
		zarnik_prov_ops_unregister();
		ibv_dealloc_pd(q.pd);
	}

	zarnik_device pf_ = {}, vf_ = {};
	plix_vq_cmd cmd_ = {}, next_cmd_ = {};
	Bytes data_ = Bytes(40);
	zarnik_lm_timing saved_ = {};
};

TEST_F(Transfer, OnlyTheDataIsWrittenIntoALargerHostBuffer)
{
	EXPECT_EQ(zarnik_lm_wb_buf_dma(&vf_, &cmd_, data_.data(), data_.size(), 100), 0);
	ASSERT_EQ(q.started.size(), 1u);
	EXPECT_EQ(q.started[0].len, data_.size());
	EXPECT_EQ(Bytes(q.host.begin(), q.host.begin() + 40), data_);
	EXPECT_EQ(q.host[40], 0xEE); /* the rest of the host's buffer is as it was */
	EXPECT_EQ(vf_.lm_ctx.lm_comp.status, 0);
	EXPECT_TRUE(vf_.lm_ctx.lm_comp.rw_done);
}

TEST_F(Transfer, AHostBufferOneByteShortGetsSevenAndNothing)
{
	EXPECT_EQ(zarnik_lm_wb_buf_dma(&vf_, &cmd_, data_.data(), data_.size(), data_.size() - 1), 7);
	EXPECT_TRUE(q.started.empty());
	EXPECT_EQ(q.host[0], 0xEE);
	EXPECT_EQ(zarnik_test::lines_containing("Buffer on destination too small, 39"), 1);
}

TEST_F(Transfer, ACompletionWithAnErrorGetsSeven)
{
	q.answer = Answer::Fail;
	EXPECT_EQ(zarnik_lm_wb_buf_dma(&vf_, &cmd_, data_.data(), data_.size(), data_.size()), 7);
	EXPECT_EQ(zarnik_test::lines_containing("Write buffer Failed(1)"), 1);
	EXPECT_EQ(zarnik_lm_dst_rbuf_setup(&vf_, &cmd_, 16, 24), nullptr);
	EXPECT_EQ(zarnik_test::lines_containing("Read buffer status(1)"), 1);
}

// A completion that never comes is given up with 7; when it comes after
// all, it lands in the buffer still kept for it, and it ends no wait of the
// VF's next transfer.
TEST_F(Transfer, ALateCompletionLandsInItsOwnBufferAndEndsNoOtherWait)
{
	q.answer = Answer::Lose;
	EXPECT_EQ(zarnik_lm_wb_buf_dma(&vf_, &cmd_, data_.data(), data_.size(), data_.size()), 7);
	EXPECT_EQ(zarnik_test::lines_containing("Failed to complete RDMA r/w timeout"), 1);
	EXPECT_EQ(zarnik_test::lines_containing("Failed to complete write ret(-110)"), 1);
	ASSERT_EQ(q.started.size(), 1u);
	const Started lost = q.started[0];

	/* The next transfer's start sees the late completion arrive. */
	q.before_start = [&] {
		q.before_start = nullptr;
		q.deliver(lost);
	};
	Bytes other(8, 0x55);
	EXPECT_EQ(zarnik_lm_wb_buf_dma(&vf_, &next_cmd_, other.data(), other.size(), other.size()), 7);
	EXPECT_EQ(Bytes(q.host.begin(), q.host.begin() + 40), data_); /* the late write had its data */
	EXPECT_EQ(zarnik_test::lines_containing("Failed to complete write ret(-110)"), 2);

	/* The second, lost as well, completes late too: nothing is left. */
	ASSERT_EQ(q.started.size(), 2u);
	q.deliver(q.started[1]);
	EXPECT_EQ(Bytes(q.host.begin(), q.host.begin() + 8), other);
}

TEST_F(Transfer, HostDataIsReadFromTheOffsetOn)
{
	for (size_t i = 0; i < 64; i++)
		q.host[i] = uint8_t(i);
	void *got = zarnik_lm_dst_rbuf_setup(&vf_, &cmd_, 16, 24);
	ASSERT_NE(got, nullptr);
	Bytes want(16);
	for (size_t i = 0; i < 16; i++)
		want[i] = uint8_t(24 + i);
	EXPECT_EQ(Bytes(static_cast<uint8_t *>(got), static_cast<uint8_t *>(got) + 16), want);
	free(got);

	q.answer = Answer::Lose;
	EXPECT_EQ(zarnik_lm_dst_rbuf_setup(&vf_, &cmd_, 16, 24), nullptr);
	EXPECT_EQ(zarnik_test::lines_containing("Failed to complete read ret(-110)"), 1);
	EXPECT_EQ(zarnik_test::lines_containing("Failed to read state buffer from host memory"), 1);
	q.deliver(q.started.back());
}

} // namespace
