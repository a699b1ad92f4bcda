// The provider's admin queue on a simulated card: a PF whose driver
// negotiated the admin queue posts commands on its ring; the command engine
// the provider creates fetches them, hands each to the process function the
// live-migration table gives (a table of the test's) and completes it
// through the provider's admin slots.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include <plix/plix_dma_q.h>
#include <plix/plix_vq_admin.h>
#include <vnet_io_engine/zarnik_lm_prov.h>

#include "oqa_card.h"
#include "zarnik_oqa.h"
#include "zarnik_test/syslog_capture.h"

namespace oqa_test {
namespace {

constexpr uint16_t kAdminIdx = 2; // one queue pair, no control queue
constexpr uint16_t kRing = 64;
constexpr size_t kGuard = 256;
constexpr uint8_t kGuardByte = 0xa5;

// How the test's live-migration dispatcher completes each command.
struct Answer {
	int status = 0, qualifier = 0;
	bool dnr = true;
};
Answer g_answer;
std::atomic<int> g_processed{0};
void *g_admin_priv = nullptr;
int g_init_result = 0;
int g_uninits = 0;

void process(void *admin_priv, plix_vq_cmd *cmd)
{
	g_admin_priv = admin_priv;
	g_processed++;
	zarnik_prov_admin_cmd_complete(cmd, g_answer.status, g_answer.qualifier, g_answer.dnr);
}

int process_fn_init(plix_vq_admin_create_attr *attr)
{
	if (g_init_result)
		return g_init_result;
	attr->adm_process_fn = process;
	return 0;
}

void process_fn_uninit(plix_vq_admin_create_attr *)
{
	g_uninits++;
}

const zarnik_lm_prov_ops kLm = [] {
	zarnik_lm_prov_ops o = {};
	o.info = {"test", 19};
	o.admin_process_fn_init = process_fn_init;
	o.admin_process_fn_uninit = process_fn_uninit;
	return o;
}();

class OqaAdmin : public OqaCard {
protected:
	void SetUp() override
	{
		OqaCard::SetUp();
		if (HasFatalFailure())
			return;
		g_answer = {};
		g_processed = 0;
		g_admin_priv = nullptr;
		g_init_result = 0;
		g_uninits = 0;
		ASSERT_EQ(zarnik_lm_prov_ops_register(&kLm), 0);
		ctx_.caps.spec_version = PLIX_VIRTIO_ADMIN_SPEC_V1_3;
		negotiate(bit(kAdminVq) | bit(kVersion1), bit(kAdminVq) | bit(kVersion1), 1);
		guarded_ring();
	}

	void TearDown() override
	{
		zarnik_prov_admin_queue_destroy(&dev_);
		zarnik_lm_prov_ops_unregister();
		OqaCard::TearDown();
	}

	// The admin queue's split ring of kRing entries, each area between
	// guard bytes, all in one host buffer.
	void guarded_ring()
	{
		const size_t desc = 16 * kRing, avail = 6 + 2 * kRing, used = 6 + 8 * kRing;
		area_len_ = kGuard + desc + kGuard + avail + kGuard + used + kGuard;
		area_ = host_buf(area_len_);
		ASSERT_NE(area_, 0u);
		std::vector<uint8_t> fill(area_len_, kGuardByte);
		desc_ = area_ + kGuard;
		avail_ = desc_ + desc + kGuard;
		used_ = avail_ + avail + kGuard;
		memset(&fill[desc_ - area_], 0, desc);
		memset(&fill[avail_ - area_], 0, avail);
		memset(&fill[used_ - area_], 0, used);
		ASSERT_TRUE(sim_.host_write(area_, fill.data(), fill.size()));
		expected_ = fill;
		ring_ = {};
		ring_.host = host();
		ring_.vhca_id = vhca();
		ring_.size = kRing;
		ring_.desc = desc_;
		ring_.avail = avail_;
		ring_.used = used_;
		zarnik_prov_vq_attr &rec = records_[kAdminIdx];
		rec.vattr.size = kRing;
		rec.vattr.desc = desc_;
		rec.vattr.driver = avail_;
		rec.vattr.device = used_;
		rec.vattr.msix_vector = 1;
		rec.vattr.enable = 1;
	}

	// Whether every guard byte is as it was.
	bool guards_intact()
	{
		std::vector<uint8_t> now(area_len_);
		if (!sim_.host_read(area_, now.data(), now.size()))
			return false;
		const std::pair<uint64_t, uint64_t> guards[] = {{area_, desc_},
								  {desc_ + 16 * kRing, avail_},
								  {avail_ + 6 + 2 * kRing, used_},
								  {used_ + 6 + 8 * kRing, area_ + area_len_}};
		for (auto [from, to] : guards)
			for (uint64_t a = from; a < to; a++)
				if (now[a - area_] != kGuardByte) {
					ADD_FAILURE() << "guard byte at offset " << (a - area_) << " is " << int(now[a - area_]);
					return false;
				}
		return true;
	}

	void create()
	{
		ASSERT_EQ(zarnik_prov_admin_queue_create(&dev_, kAdminIdx), 0) << dump();
		dma_ = zarnik_prov_admin_get_dma_q(&dev_.admin_vq);
		ASSERT_NE(dma_, nullptr);
	}

	// A version-1.3 command without data or result; the status block's
	// address is kept.
	void post_v1_3()
	{
		qorsim_host_admin_cmd c = {};
		qorsim_host_vbuf bufs[4];
		size_t n = 0;
		ASSERT_EQ(qorsim_host_admin_cmd_build(host(), vhca(), 3, 1, 1, nullptr, 0, 0, &c, bufs, &n), 0);
		ASSERT_EQ(qorsim_host_split_vq_add(&ring_, bufs, n, nullptr), 0);
		cmds_.push_back(c);
	}

	// A version-1.2 command: the 2-byte class and command, and the status
	// byte.
	void post_v1_2()
	{
		const uint64_t at = host_buf(64);
		ASSERT_NE(at, 0u);
		const uint8_t hdr[2] = {0x40, 0}; /* no input, no output */
		const uint8_t junk = 0xee;
		ASSERT_TRUE(sim_.host_write(at, hdr, 2));
		ASSERT_TRUE(sim_.host_write(at + 32, &junk, 1));
		qorsim_host_vbuf bufs[2] = {{at, 2, false}, {at + 32, 1, true}};
		ASSERT_EQ(qorsim_host_split_vq_add(&ring_, bufs, 2, nullptr), 0);
		status_bytes_.push_back(at + 32);
	}

	void kick() { ASSERT_EQ(qorsim_host_kick(host(), vhca(), kAdminIdx), 0); }

	// Progresses the engine until `n` more chains are used (about two
	// seconds at most).
	bool serve(size_t n)
	{
		size_t got = 0;
		for (int i = 0; i < 20000 && got < n; i++) {
			plix_dma_q_progress(dma_);
			uint32_t id = 0, len = 0;
			while (qorsim_host_split_vq_get_used(&ring_, &id, &len) == 0)
				got++;
			if (got < n)
				usleep(100);
		}
		return got == n;
	}

	std::pair<uint16_t, uint16_t> status_of(size_t i)
	{
		uint16_t s = 0xffff, q = 0xffff;
		EXPECT_EQ(qorsim_host_admin_cmd_status(host(), vhca(), &cmds_.at(i), &s, &q), 0);
		return {s, q};
	}

	uint8_t status_byte(size_t i)
	{
		uint8_t b = 0xff;
		EXPECT_TRUE(sim_.host_read(status_bytes_.at(i), &b, 1));
		return b;
	}

	static std::string dump() { return zarnik_test::syslog_text(); }

	uint64_t area_ = 0, desc_ = 0, avail_ = 0, used_ = 0;
	size_t area_len_ = 0;
	std::vector<uint8_t> expected_;
	qorsim_host_split_vq ring_ = {};
	plix_dma_q *dma_ = nullptr;
	std::vector<qorsim_host_admin_cmd> cmds_;
	std::vector<uint64_t> status_bytes_;
};

// A 64-entry guest ring served for 1,000 commands (the ring's indexes wrap
// many times): every command completes OK, and nothing outside the guest's
// three ring areas is ever written.
TEST_F(OqaAdmin, SmallRingIsNeverReadOrWrittenPastItsEnd)
{
	create();
	ASSERT_EQ(dev_.admin_vq.cmd_wq != nullptr, true);
	constexpr int kCommands = 1000, kBatch = 16;
	int done = 0;
	while (done < kCommands) {
		const int n = std::min(kBatch, kCommands - done);
		cmds_.clear();
		for (int i = 0; i < n; i++)
			post_v1_3();
		kick();
		ASSERT_TRUE(serve(n)) << "after " << done << " commands\n" << dump();
		for (int i = 0; i < n; i++)
			EXPECT_EQ(status_of(i), std::make_pair(uint16_t(0), uint16_t(0)));
		for (auto &c : cmds_)
			qorsim_host_admin_cmd_free(host(), vhca(), &c);
		done += n;
	}
	EXPECT_EQ(g_processed.load(), kCommands);
	EXPECT_EQ(g_admin_priv, &dev_.admin_vq);
	EXPECT_TRUE(guards_intact());
}

struct CompleteCase {
	const char *name;
	uint16_t version;
	Answer answer;
	uint16_t status, qualifier; // version 1.3's status block
	uint8_t byte;               // version 1.2's status byte
};

class OqaAdminComplete : public OqaAdmin, public testing::WithParamInterface<CompleteCase> {};

// What the dispatcher completes with is what the driver reads: a failure
// never reads as success.
TEST_P(OqaAdminComplete, DriverReadsTheStatus)
{
	const CompleteCase &c = GetParam();
	ctx_.caps.spec_version = c.version;
	g_answer = c.answer;
	create();
	if (c.version == PLIX_VIRTIO_ADMIN_SPEC_V1_3)
		post_v1_3();
	else
		post_v1_2();
	kick();
	ASSERT_TRUE(serve(1)) << dump();
	if (c.version == PLIX_VIRTIO_ADMIN_SPEC_V1_3)
		EXPECT_EQ(status_of(0), std::make_pair(c.status, c.qualifier));
	else
		EXPECT_EQ(status_byte(0), c.byte);
	for (auto &cmd : cmds_)
		qorsim_host_admin_cmd_free(host(), vhca(), &cmd);
}

INSTANTIATE_TEST_SUITE_P(
	Oqa, OqaAdminComplete,
	testing::Values(CompleteCase{"V13Ok", 19, {0, 0, true}, 0, 0, 0},
			CompleteCase{"V13StatusWithoutQualifier", 19, {5, 0, true}, 5, 0, 0},
			CompleteCase{"V13QualifierOnly", 19, {0, 3, true}, 22, 3, 0},
			CompleteCase{"V13Both", 19, {22, 6, false}, 22, 6, 0},
			CompleteCase{"V12Ok", 18, {0, 0, true}, 0, 0, 0},
			CompleteCase{"V12FailureDnr", 18, {5, 0, true}, 0, 0, 0x85},
			CompleteCase{"V12FailureNoDnr", 18, {5, 0, false}, 0, 0, 0x05},
			CompleteCase{"V12QualifierOnlyDnr", 18, {0, 7, true}, 0, 0, 0x81}),
	[](const testing::TestParamInfo<CompleteCase> &i) { return std::string(i.param.name); });

// Without a live-migration provider every command still completes, with an
// error, and nothing stays in the ring.
TEST_F(OqaAdmin, NoProcessFunctionEachCommandFails)
{
	zarnik_lm_prov_ops_unregister();
	create();
	for (int i = 0; i < 4; i++)
		post_v1_3();
	kick();
	ASSERT_TRUE(serve(4)) << dump();
	for (int i = 0; i < 4; i++)
		EXPECT_NE(status_of(i).first, 0u);
	EXPECT_EQ(g_processed.load(), 0);
	for (auto &c : cmds_)
		qorsim_host_admin_cmd_free(host(), vhca(), &c);
}

TEST_F(OqaAdmin, NotEnabledIsRefused)
{
	records_[kAdminIdx].vattr.enable = 0;
	EXPECT_EQ(zarnik_prov_admin_queue_create(&dev_, kAdminIdx), -22);
	EXPECT_TRUE(zarnik_test::syslog_contains("Admin VQ isn't enabled"));
	EXPECT_EQ(dev_.admin_vq.cmd_wq, nullptr);
	EXPECT_EQ(dev_.admin_vq.q, nullptr);
}

TEST_F(OqaAdmin, ProcessFunctionFailureUndone)
{
	g_init_result = -5;
	EXPECT_EQ(zarnik_prov_admin_queue_create(&dev_, kAdminIdx), -22);
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to init lm process func, ret(-5)"));
	EXPECT_EQ(dev_.admin_vq.cmd_wq, nullptr);
	EXPECT_EQ(dev_.admin_vq.q, nullptr);
}

TEST_F(OqaAdmin, EngineFailureUndone)
{
	/* A ring of no entries: the engine cannot be made. */
	records_[kAdminIdx].vattr.size = 0;
	EXPECT_EQ(zarnik_prov_admin_queue_create(&dev_, kAdminIdx), -22);
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to create admin VQ"));
	EXPECT_EQ(g_uninits, 1);
	EXPECT_EQ(dev_.admin_vq.cmd_wq, nullptr);
	EXPECT_EQ(dev_.admin_vq.q, nullptr);
}

// A device started while recovering resumes its admin queue where the
// guest's used ring says.
TEST_F(OqaAdmin, RecoveringDeviceResumesAtTheGuestsUsedIndex)
{
	/* The recovering flag the record layer set when a valid record was found. */
	dev_.rec_sysfs.pre_exist = true;
	const uint16_t used = 5;
	ASSERT_TRUE(sim_.host_write(used_ + 2, &used, 2));
	ASSERT_TRUE(sim_.host_write(avail_ + 2, &used, 2));
	ring_.avail_idx = used;
	ring_.last_used = used;
	ring_.next_desc = 10;
	create();
	zarnik_prov_vq q = {};
	zarnik_prov_get_admin_q(&dev_, &q);
	ASSERT_NE(q.oqa_q.virtq, nullptr);
	zarnik_prov_vq_attr now = {};
	ASSERT_EQ(zarnik_prov_vq_query(&q, &now), 0);
	EXPECT_EQ(now.hw_available_index, used);
	EXPECT_EQ(now.hw_used_index, used);
	/* The next command is served. */
	post_v1_3();
	kick();
	ASSERT_TRUE(serve(1)) << dump();
	EXPECT_EQ(status_of(0), std::make_pair(uint16_t(0), uint16_t(0)));
	for (auto &c : cmds_)
		qorsim_host_admin_cmd_free(host(), vhca(), &c);
}

} // namespace
} // namespace oqa_test
