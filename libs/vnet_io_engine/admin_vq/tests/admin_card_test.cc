// The admin queue and the legacy register commands on a simulated card of
// each test's own: the VFs' registers are the card's, written by the host
// and through the commands; the PF's admin queue is made on the card, its
// completion channel served as the admin-queue event thread does.
#include <gtest/gtest.h>

#include <poll.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fwif/emulation.h>
#include <fwif/opcodes.h>
#include <infiniband/verbs.h>
#include <plix/plix_device.h>
#include <zarnik/zarnik_device.h>
#include <zarnik/zarnik_utils.h>
#include <zarnik_core/zarnik_core.h>

#include "admin_card.h"
#include "admin_vq/zarnik_admin.h"
#include "zarnik_test/fw_recorder.h"
#include "zarnik_test/rec_files.h"
#include "zarnik_test/syslog_capture.h"

namespace admin_test {
namespace {

constexpr uint8_t ACK = 1, DRIVER = 2;

enum : uint16_t { CFG_WRITE = 2, CFG_READ = 3, DEV_CFG_WRITE = 4, DEV_CFG_READ = 5 };

// A command as the admin-queue layer hands it over, without a queue: its
// layout and, when given, a driver-readable buffer of `data_len` bytes of
// command data.
struct Cmd {
	plix_vaq_cmd c = {};
	plix_virtio_admin_cmd_layout l = {};
	plix_vq_cmd_desc d = {};

	Cmd(uint16_t opcode, uint64_t member, uint8_t offset, uint32_t value = 0, int data_len = -1)
	{
		c.layout = &l;
		TAILQ_INIT(&c.common.descs);
		l.hdr.hdr_v1_3.opcode = opcode;
		l.hdr.hdr_v1_3.group_type = VIRTIO_ADMIN_GROUP_TYPE_SRIOV;
		l.hdr.hdr_v1_3.group_member_id = member;
		l.in.lr_write_data.offset = offset;
		for (int i = 0; i < 4; i++)
			l.in.lr_write_data.data[i] = uint8_t(value >> (8 * i));
		if (data_len >= 0) {
			d.desc.len = uint32_t(24 + data_len);
			TAILQ_INSERT_TAIL(&c.common.descs, &d, entry);
		}
	}
	plix_vq_cmd *cmd() { return &c.common; }
	std::vector<uint8_t> out(size_t n) const { return {l.out.lr_read_out, l.out.lr_read_out + n}; }
};

class Legacy : public AdminCard {
protected:
	void SetUp() override
	{
		AdminCard::SetUp();
		/* The VFs' copies exist while the PF has an admin queue. */
		static int prov_vq;
		pf_.admin_vq.prov_vq = reinterpret_cast<zarnik_prov_vq *>(&prov_vq);
		for (zarnik_device &vf : vfs_)
			ASSERT_EQ(zarnik_admin_init(&vf, false), 0);
		pf_.admin_vq = {};
		/* Each VF keeps a recovery record. */
		ASSERT_TRUE(zarnik_test::rec_dir_make());
		static const char *const vuids[] = {"vf-0", "vf-1", "vf-2", "vf-3"};
		for (size_t i = 0; i < vfs_.size() && i < 4; i++)
			ASSERT_EQ(zarnik_test::rec_open(&vfs_[i], vuids[i]), 0);
	}
	void TearDown() override
	{
		for (zarnik_device &vf : vfs_)
			zarnik_sysfs_file_close(&vf.rec_sysfs);
		AdminCard::TearDown();
	}

	uint16_t read(int vf, uint16_t opcode, uint8_t off, std::vector<uint8_t> *out, size_t n)
	{
		Cmd c(opcode, uint64_t(vf) + 1, off);
		memset(c.l.out.raw, 0xEE, sizeof(c.l.out.raw));
		const uint16_t q = admin_cmd_sriov_handlers[opcode](&pf_, c.cmd());
		*out = c.out(n);
		return q;
	}
	uint16_t write(int vf, uint8_t off, uint32_t value, uint16_t opcode = CFG_WRITE)
	{
		Cmd c(opcode, uint64_t(vf) + 1, off, value);
		return admin_cmd_sriov_handlers[opcode](&pf_, c.cmd());
	}
	bool transitional(int vf) { return vf_ctrl(vf)->common.sdev->transitional_device; }
	// What the PF's lines start with after the log's own prefix.
	std::string pf_prefix() const
	{
		return std::string(vnet_dev_type_name(pf_.type)) + "[" + std::to_string(pf_.id) + "], ";
	}
};

TEST_F(Legacy, ReadGivesTheVfsRegisterAndMarksItTransitional)
{
	vf_host_write(1, QORSIM_HOST_REG_DRIVER_FEATURE, 0x1122334455667788ULL);
	EXPECT_FALSE(transitional(1));
	std::vector<uint8_t> out;
	EXPECT_EQ(read(1, CFG_READ, 4, &out, 5), VIRTIO_ADMIN_STATUS_Q_OK);
	EXPECT_EQ(out, (std::vector<uint8_t>{0x88, 0x77, 0x66, 0x55, 0xEE}));
	EXPECT_TRUE(transitional(1));
	EXPECT_FALSE(transitional(0));
	EXPECT_EQ(read(1, CFG_READ, 0, &out, 4), 0);
	/* Saved once, in the record of that VF alone. */
	EXPECT_EQ(zarnik_test::rec_num<uint8_t>("vf-1", REC_KEY_TRANSITIONAL), 1);
	EXPECT_EQ(zarnik_test::rec_num<uint8_t>("vf-0", REC_KEY_TRANSITIONAL), std::nullopt);
	/* The borrow is given back each time. */
	EXPECT_EQ(vfs_[1].dev_ref.refcount, 0);
	EXPECT_EQ(pf_.sriov.ref.refcount, 0);
}

// A save that fails (the records' file system is full) leaves the mark set
// and is only warned about; the read is answered.
TEST_F(Legacy, FailedTransitionalSaveIsWarned)
{
	zarnik_test::rec_dir_fill();
	std::vector<uint8_t> out;
	EXPECT_EQ(read(0, CFG_READ, 0, &out, 4), VIRTIO_ADMIN_STATUS_Q_OK);
	EXPECT_TRUE(transitional(0));
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to save transitional, err(-1013)"));
	EXPECT_EQ(zarnik_test::rec_num<uint8_t>("vf-0", REC_KEY_TRANSITIONAL), std::nullopt);
}

TEST_F(Legacy, ConfigOffsetsFollowMsix)
{
	const qorsim_host_regs r = vf_regs(0);
	const uint8_t mac0 = uint8_t(r.mac >> 40);
	std::vector<uint8_t> out;
	for (bool msix : {false, true}) {
		vf_host_write(0, QORSIM_HOST_REG_MSIX_CONFIG, msix ? 1 : 0xFFFF);
		EXPECT_EQ(read(0, DEV_CFG_READ, 0, &out, 2), 0) << msix;
		EXPECT_EQ(out, (std::vector<uint8_t>{mac0, 0xEE})) << msix;
		EXPECT_EQ(read(0, CFG_READ, 20, &out, 3), 0) << msix;
		const std::vector<uint8_t> want = msix ? std::vector<uint8_t>{1, 0, 0xEE} : std::vector<uint8_t>{mac0, 0xEE, 0xEE};
		EXPECT_EQ(out, want) << msix;
	}
}

TEST_F(Legacy, StatusZeroRequestsTheResetThenSettlesTheController)
{
	EXPECT_EQ(write(0, 18, ACK | DRIVER), 0);
	EXPECT_EQ(vf_regs(0).device_status, ACK | DRIVER);
	EXPECT_EQ(vf_ctrl(0)->common.bar_curr->status, ACK | DRIVER);

	zarnik_test::syslog_clear();
	zarnik_test::fw_clear();
	EXPECT_EQ(write(0, 18, 0), 0);
	/* The reset request went first, then the status. */
	const std::vector<zarnik_test::FwRecord> mods = zarnik_test::fw_find(fwif::op::MODIFY_GENERAL_OBJECT);
	ASSERT_EQ(mods.size(), 2u);
	const size_t obj = fwif::hdr::LEN * 8;
	const auto &d = fwif::dev_emu::modify_field_select;
	EXPECT_EQ(mods[0].field(obj + d.bit, d.width), PLIX_VIRTIO_MOD_RESET);
	EXPECT_EQ(mods[0].field(obj + fwif::dev_emu::reset.bit, 1), 1u);
	EXPECT_EQ(mods[1].field(obj + d.bit, d.width), PLIX_VIRTIO_MOD_ALL_DEV_FIELD);
	EXPECT_EQ(mods[1].field(obj + fwif::dev_emu::device_status.bit, 8), 0u);
	const qorsim_host_regs r = vf_regs(0);
	EXPECT_EQ(r.device_status, 0);
	/* A transitional device's reset stands until DRIVER_OK acknowledges it. */
	EXPECT_TRUE(r.reset);
	EXPECT_TRUE(vf_ctrl(0)->common.ignore_reset);
	/* The controller ran until nothing was left: the status change, then a
	 * pass that found it settled. */
	EXPECT_TRUE(zarnik_test::syslog_contains("status 0x3 -> 0x0"));
	EXPECT_TRUE(zarnik_test::syslog_contains("retry 0x1"));
	EXPECT_FALSE(zarnik_test::syslog_contains("retry 0x2"));
	EXPECT_FALSE(zarnik_device_critical_bar_change_detected(&vfs_[0]));

	/* No vector: the reset request is withdrawn with the controller's wait. */
	EXPECT_EQ(write(0, 20, 0xFFFF), 0);
	EXPECT_FALSE(vf_regs(0).reset);
	EXPECT_FALSE(vf_ctrl(0)->common.ignore_reset);
	EXPECT_EQ(vf_regs(0).msix_config, 0xFFFF);
}

TEST_F(Legacy, QueueAddressWriteSetsTheRings)
{
	vf_host_write(0, QORSIM_HOST_REG_QUEUE_SIZE, 256, 1);
	EXPECT_EQ(write(0, 14, 1), 0);
	EXPECT_EQ(write(0, 8, 0x1234), 0);
	std::vector<qorsim_host_queue> q;
	vf_regs(0, &q);
	ASSERT_GT(q.size(), 1u);
	EXPECT_EQ(q[1].desc, 0x1234000u);
	EXPECT_EQ(q[1].driver, 0x1235000u);
	EXPECT_EQ(q[1].device, 0x1236000u);
	EXPECT_EQ(q[1].enable, 1);
	std::vector<uint8_t> out;
	EXPECT_EQ(read(0, CFG_READ, 8, &out, 4), 0);
	EXPECT_EQ(out, (std::vector<uint8_t>{0x34, 0x12, 0, 0}));
	EXPECT_EQ(read(0, CFG_READ, 12, &out, 2), 0);
	EXPECT_EQ(out, (std::vector<uint8_t>{0x00, 0x01}));
}

TEST_F(Legacy, QueueSelectBeyondTheQueuesReachesNoQueue)
{
	vf_host_write(0, QORSIM_HOST_REG_QUEUE_SIZE, 256, 0);
	EXPECT_EQ(write(0, 14, 0xFFFF), 0);
	std::vector<uint8_t> out;
	EXPECT_EQ(read(0, CFG_READ, 14, &out, 2), 0);
	EXPECT_EQ(out, (std::vector<uint8_t>{0xFF, 0xFF}));
	EXPECT_EQ(read(0, CFG_READ, 12, &out, 2), 0);
	EXPECT_EQ(out, (std::vector<uint8_t>{0, 0}));
	EXPECT_EQ(write(0, 8, 0x1234), 0);
	EXPECT_EQ(write(0, 22, 3), 0);
	std::vector<qorsim_host_queue> q;
	vf_regs(0, &q);
	for (const qorsim_host_queue &e : q) {
		EXPECT_EQ(e.desc, 0u);
		EXPECT_EQ(e.msix_vector, 0xFFFF);
	}
}

TEST_F(Legacy, DeviceConfigWritesChangeNothing)
{
	vf_host_write(0, QORSIM_HOST_REG_MSIX_CONFIG, 0xFFFF);
	const qorsim_host_regs before = vf_regs(0);
	/* With MSI-X off, configuration offset 0 is block offset 20. */
	EXPECT_EQ(write(0, 0, 5, DEV_CFG_WRITE), 0);
	EXPECT_EQ(write(0, 0, 5, DEV_CFG_WRITE), 0);
	EXPECT_EQ(vf_regs(0).msix_config, before.msix_config);
	EXPECT_EQ(vf_regs(0).mac, before.mac);
	EXPECT_TRUE(transitional(0));
}

TEST_F(Legacy, MembersThatNameNoOpenedVfAreNoResource)
{
	for (uint64_t member : {uint64_t(kVfs) + 1, uint64_t(0), uint64_t(0x10001)}) {
		zarnik_test::syslog_clear();
		Cmd c(CFG_READ, member, 0);
		EXPECT_EQ(zarnik_admin_lr_read(&pf_, c.cmd()), VIRTIO_ADMIN_STATUS_Q_NORESOURCE) << member;
		Cmd w(CFG_WRITE, member, 4, 1);
		EXPECT_EQ(zarnik_admin_lr_write(&pf_, w.cmd()), VIRTIO_ADMIN_STATUS_Q_NORESOURCE) << member;
		/* The VF index a member names; one that names none as received. */
		const uint64_t shown = member && member <= 0x10000 ? member - 1 : member;
		EXPECT_TRUE(zarnik_test::syslog_contains(pf_prefix() + "Failed to get VF(" + std::to_string(shown) + ")"))
			<< member;
		EXPECT_TRUE(zarnik_test::syslog_contains(pf_prefix() + "Failed to read legacy BAR, err(-1065)"));
		EXPECT_TRUE(zarnik_test::syslog_contains(pf_prefix() + "Failed to write legacy BAR, err(-1065)"));
	}
	/* 0x10001 would have wrapped onto VF 0. */
	EXPECT_FALSE(transitional(0));
	vfs_[1].status = 0; /* closed */
	Cmd c(CFG_READ, 2, 0);
	EXPECT_EQ(zarnik_admin_lr_read(&pf_, c.cmd()), VIRTIO_ADMIN_STATUS_Q_NORESOURCE);
	vfs_[1].status = ZARNIK_DEV_OPENED;
}

TEST_F(Legacy, CardFailuresAreNoResourceAndGiveTheVfBack)
{
	struct {
		uint16_t opcode;
		bool write;
		const char *line;
	} cases[] = {
		{fwif::op::QUERY_GENERAL_OBJECT, false, "Failed to read legacy BAR, err(-5)"},
		{fwif::op::QUERY_GENERAL_OBJECT, true, "Failed to write legacy BAR, err(-5)"},
		{fwif::op::MODIFY_GENERAL_OBJECT, true, "Failed to modify device"},
	};
	for (const auto &c : cases) {
		zarnik_test::syslog_clear();
		qorsim_host_fault f = {};
		f.match_opcode = true;
		f.opcode = c.opcode;
		f.status = 3;
		f.count = 1;
		f.err = EIO;
		ASSERT_EQ(qorsim_host_inject_fault(host(), &f), 0);
		Cmd cmd(c.write ? CFG_WRITE : CFG_READ, 1, 4, 7);
		EXPECT_EQ(admin_cmd_sriov_handlers[cmd.l.hdr.hdr_v1_3.opcode](&pf_, cmd.cmd()),
			  VIRTIO_ADMIN_STATUS_Q_NORESOURCE);
		EXPECT_TRUE(zarnik_test::syslog_contains(c.line)) << c.line;
		if (strstr(c.line, "legacy BAR")) {
			EXPECT_TRUE(zarnik_test::syslog_contains(pf_prefix() + c.line)) << "the PF's prefix";
		}
		EXPECT_EQ(vfs_[0].dev_ref.refcount, 0);
		EXPECT_EQ(pf_.sriov.ref.refcount, 0);
		ASSERT_EQ(qorsim_host_clear_faults(host()), 0);
	}
}

TEST_F(Legacy, WriteDataShorterThanItsRegisterIsRefused)
{
	Cmd c(CFG_WRITE, 1, 4, 0xDEADBEEF, 8 + 3);
	EXPECT_EQ(zarnik_admin_lr_write(&pf_, c.cmd()), VIRTIO_ADMIN_STATUS_Q_INVALID_FIELD);
	EXPECT_NE(vf_regs(0).driver_feature, 0xDEADBEEFu);
	Cmd ok(CFG_WRITE, 1, 4, 0xDEADBEEF, 8 + 4);
	EXPECT_EQ(zarnik_admin_lr_write(&pf_, ok.cmd()), VIRTIO_ADMIN_STATUS_Q_OK);
	EXPECT_EQ(vf_regs(0).driver_feature, 0xDEADBEEFu);
}

// After a function-level reset whose reopening failed, every progress call
// answers -19 and the registers keep showing the function's enable change
// for ever: the write still ends.
TEST_F(Legacy, ProgressPassesEndWhenTheFunctionIsGone)
{
	plix_virtio_ctrl &c = vf_ctrl(0)->common;
	const bool prev_enabled = c.bar_prev->enabled;
	c.pending_flr = true;
	c.bar_prev->enabled = true;
	c.bar_curr->enabled = false;
	EXPECT_TRUE(zarnik_device_critical_bar_change_detected(&vfs_[0]));
	zarnik_test::syslog_clear();
	EXPECT_EQ(write(0, 18, ACK), 0);
	EXPECT_TRUE(zarnik_test::syslog_contains("retry 0x0"));
	EXPECT_FALSE(zarnik_test::syslog_contains("retry 0x1"));
	c.pending_flr = false;
	c.bar_curr->enabled = true;
	c.bar_prev->enabled = prev_enabled;
}

// ---- The admin queue ----

class AdminQueueTest : public AdminCard {
protected:
	static constexpr int kIdx = 2;
	// Whether the admin-queue event set watches `fd` (the kernel lists the
	// watched descriptors in the set's fdinfo).
	bool fd_registered(int fd)
	{
		std::ifstream in("/proc/self/fdinfo/" + std::to_string(ctx_.admin_vq_ev_ctx.epfd));
		std::string word;
		while (in >> word)
			if (word == "tfd:" && in >> word && word == std::to_string(fd))
				return true;
		return false;
	}
	// Whether everything a teardown clears is zero (the device and the
	// events thread's registration record are kept).
	bool cleared() const
	{
		const zarnik_admin_vq zero = {};
		const size_t from = offsetof(zarnik_admin_vq, q);
		return memcmp(reinterpret_cast<const char *>(&pf_.admin_vq) + from,
			      reinterpret_cast<const char *>(&zero) + from, sizeof(zero) - from) == 0;
	}
};

TEST_F(AdminQueueTest, CreateOnceDestroyClearsAllButTheEventRecord)
{
	ASSERT_EQ(zarnik_admin_vq_create(&pf_, kIdx), 0);
	EXPECT_NE(pf_.admin_vq.q, nullptr);
	EXPECT_NE(pf_.admin_vq.prov_vq, nullptr);
	EXPECT_EQ(pf_.admin_vq.dev, &pf_);
	ASSERT_NE(pf_.admin_vq.channel, nullptr);
	EXPECT_TRUE(fd_registered(pf_.admin_vq.channel->fd));
	EXPECT_EQ(pf_records_[kIdx].vattr.idx, kIdx);
	EXPECT_EQ(pf_records_[kIdx].vattr.dma_mkey, host_key_.mkey);
	EXPECT_EQ(pf_records_[kIdx].vattr.state, PLIX_VIRTQ_STATE_INIT);
	EXPECT_TRUE(zarnik_test::syslog_contains("static PF[0], Admin VQ index is 2"));

	EXPECT_EQ(zarnik_admin_vq_create(&pf_, kIdx), 0);
	EXPECT_TRUE(zarnik_test::syslog_contains("Admin VQ is already created"));
	EXPECT_EQ(provider_log().creates, 1);

	const int fd = pf_.admin_vq.channel->fd;
	const zarnik_epoll_data record = pf_.admin_vq.cb_data;
	/* Stopped, as a stop leaves the device before its queues go. */
	pthread_mutex_lock(&pf_.lock);
	pf_.status = ZARNIK_DEV_OPENED;
	pthread_mutex_unlock(&pf_.lock);
	zarnik_admin_vq_destroy(&pf_);
	EXPECT_EQ(provider_log().destroys, 1);
	EXPECT_TRUE(cleared());
	EXPECT_FALSE(fd_registered(fd));
	/* The events thread may still run the record for an event it took
	 * before the channel left the set: the record and the device it reads
	 * are as they were, and the stopped device keeps the event pending. */
	EXPECT_EQ(pf_.admin_vq.cb_data.cb, record.cb);
	EXPECT_EQ(pf_.admin_vq.cb_data.ctx, record.ctx);
	EXPECT_EQ(pf_.admin_vq.dev, &pf_);
	ASSERT_NE(record.cb, nullptr);
	pf_.admin_vq.cb_data.cb(pf_.admin_vq.cb_data.ctx);
	EXPECT_EQ(__atomic_load_n(&pf_.vq_ref.refcount, __ATOMIC_ACQUIRE), 0);
	zarnik_admin_vq_destroy(&pf_);
	EXPECT_EQ(provider_log().destroys, 1);

	/* A queue made again registers the same record. */
	ASSERT_EQ(zarnik_admin_vq_create(&pf_, kIdx), 0);
	EXPECT_EQ(pf_.admin_vq.cb_data.cb, record.cb);
	EXPECT_EQ(pf_.admin_vq.cb_data.ctx, record.ctx);
	EXPECT_TRUE(fd_registered(pf_.admin_vq.channel->fd));
}

struct UnwindCase {
	const char *name;
	void (*arrange)(ProviderLog &, zarnik_context &);
	int result;
	int destroys;
	const char *line;
};

std::ostream &operator<<(std::ostream &os, const UnwindCase &c)
{
	return os << c.name;
}

class CreateUnwinds : public AdminQueueTest, public testing::WithParamInterface<UnwindCase> {};

TEST_P(CreateUnwinds, LeavesNothingBehind)
{
	const UnwindCase &c = GetParam();
	const int epfd = ctx_.admin_vq_ev_ctx.epfd;
	c.arrange(provider_log(), ctx_);
	EXPECT_EQ(zarnik_admin_vq_create(&pf_, kIdx), c.result);
	ctx_.admin_vq_ev_ctx.epfd = epfd;
	EXPECT_TRUE(zarnik_test::syslog_contains(c.line)) << c.line;
	EXPECT_EQ(provider_log().destroys, c.destroys);
	EXPECT_TRUE(cleared());
	/* A later create starts afresh. */
	provider_log() = {};
	EXPECT_EQ(zarnik_admin_vq_create(&pf_, kIdx), 0);
	EXPECT_EQ(provider_log().creates, 1);
}

INSTANTIATE_TEST_SUITE_P(
	Steps, CreateUnwinds,
	testing::Values(
		UnwindCase{"NoVerbsContext", [](ProviderLog &l, zarnik_context &) { l.no_ibv_ctx = true; }, -ENODEV, 0,
			   "Failed to create admin VQ completion channel, errno(No such device)"},
		UnwindCase{"ProviderFails", [](ProviderLog &l, zarnik_context &) { l.create_result = -5; }, -5, 0,
			   "Failed to create plix admin VQ, err(-5)"},
		UnwindCase{"EventSetRefuses", [](ProviderLog &, zarnik_context &x) { x.admin_vq_ev_ctx.epfd = 1000; }, -EBADF,
			   1, "Failed to create admin VQ epoll, err(-9)"},
		UnwindCase{"NoCqToNotify", [](ProviderLog &l, zarnik_context &) { l.no_cq = true; }, -EINVAL, 1,
			   "Failed to notify CQ for admin VQ, err(-22)"}),
	[](const testing::TestParamInfo<UnwindCase> &i) { return std::string(i.param.name); });

// The acceptance path: the host's driver sends a legacy register read for VF
// 1 through the PF's admin queue; the admin-queue event thread takes the
// completion event, progresses the queue, the command reaches the handler
// through the opcode table, and the VF's register value comes back with
// status OK.
class AdminQueueOnCard : public AdminQueueTest {
protected:
	void SetUp() override
	{
		AdminQueueTest::SetUp();
		provider_log().real_queue = true;
		ASSERT_EQ(qorsim_host_split_vq_init(host(), pf_vhca(), 16, &ring_), 0);
		zarnik_prov_vq_attr &r = pf_records_[kIdx];
		r.vattr.size = 16;
		r.vattr.desc = ring_.desc;
		r.vattr.driver = ring_.avail;
		r.vattr.device = ring_.used;
		r.vattr.msix_vector = 3;
		ASSERT_EQ(zarnik_admin_vq_create(&pf_, kIdx), 0);
		for (zarnik_device &vf : vfs_)
			ASSERT_EQ(zarnik_admin_init(&vf, false), 0);
	}
	void TearDown() override
	{
		qorsim_host_split_vq_free(&ring_);
		AdminQueueTest::TearDown();
	}

	// Sends one command and runs the event thread's loop until the device
	// has used it (bounded in passes).
	bool send(uint16_t opcode, uint64_t member, const std::vector<uint8_t> &data, uint32_t result_len,
		  qorsim_host_admin_cmd *cmd)
	{
		qorsim_host_vbuf bufs[4];
		size_t n = 0;
		if (qorsim_host_admin_cmd_build(host(), pf_vhca(), opcode, VIRTIO_ADMIN_GROUP_TYPE_SRIOV, member,
						data.data(), uint32_t(data.size()), result_len, cmd, bufs, &n))
			return false;
		uint16_t head = 0;
		if (qorsim_host_split_vq_add(&ring_, bufs, n, &head) || qorsim_host_kick(host(), pf_vhca(), kIdx))
			return false;
		uint32_t id = 0, len = 0;
		for (int i = 0; i < 200; i++) {
			zarnik_epoll_wait(ctx_.admin_vq_ev_ctx.epfd, 50);
			if (qorsim_host_split_vq_get_used(&ring_, &id, &len) == 0)
				return id == head;
		}
		return false;
	}

	bool channel_readable()
	{
		pollfd p = {pf_.admin_vq.channel->fd, POLLIN, 0};
		return poll(&p, 1, 0) == 1;
	}

	qorsim_host_split_vq ring_ = {};
};

TEST_F(AdminQueueOnCard, LegacyReadThroughTheAdminQueue)
{
	vf_host_write(1, QORSIM_HOST_REG_DRIVER_FEATURE, 0x00000000CAFEF00DULL);
	qorsim_host_admin_cmd cmd = {};
	ASSERT_TRUE(send(CFG_READ, 2, {4, 0, 0, 0, 0, 0, 0, 0}, 4, &cmd)) << "the command was not used";
	uint16_t status = 0xFFFF, qualifier = 0xFFFF;
	ASSERT_EQ(qorsim_host_admin_cmd_status(host(), pf_vhca(), &cmd, &status, &qualifier), 0);
	EXPECT_EQ(status, 0);
	EXPECT_EQ(qualifier, 0);
	uint8_t result[4] = {};
	ASSERT_EQ(qorsim_host_mem_read(host(), pf_vhca(), cmd.result, result, 4), 0);
	EXPECT_EQ(result[0], 0x0D);
	EXPECT_EQ(result[1], 0xF0);
	EXPECT_EQ(result[2], 0xFE);
	EXPECT_EQ(result[3], 0xCA);
	EXPECT_TRUE(vf_ctrl(1)->common.sdev->transitional_device);
	qorsim_host_admin_cmd_free(host(), pf_vhca(), &cmd);

	/* Each event is taken and acknowledged: once the completions are
	 * reaped the channel reads empty, so the event thread does not spin. */
	for (int i = 0; i < 16 && channel_readable(); i++)
		zarnik_epoll_wait(ctx_.admin_vq_ev_ctx.epfd, 0);
	EXPECT_FALSE(channel_readable());
	/* It was asked for again: the next command is served too. */
	qorsim_host_admin_cmd next = {};
	ASSERT_TRUE(send(VIRTIO_ADMIN_CMD_LIST_QUERY, 0, {}, 512, &next));
	ASSERT_EQ(qorsim_host_admin_cmd_status(host(), pf_vhca(), &next, &status, &qualifier), 0);
	EXPECT_EQ(status, 0);
	uint64_t mask = 0;
	ASSERT_EQ(qorsim_host_mem_read(host(), pf_vhca(), next.result, &mask, 8), 0);
	EXPECT_EQ(mask, 0x3E7FFULL);
	qorsim_host_admin_cmd_free(host(), pf_vhca(), &next);
	EXPECT_EQ(provider_log().completed, 2);
}

TEST_F(AdminQueueOnCard, NotStartedDeviceLeavesTheEventPending)
{
	pf_.status = ZARNIK_DEV_OPENED;
	qorsim_host_admin_cmd cmd = {};
	EXPECT_FALSE(send(CFG_READ, 1, {0, 0, 0, 0, 0, 0, 0, 0}, 4, &cmd));
	EXPECT_EQ(provider_log().completed, 0);
	EXPECT_TRUE(channel_readable());
	pf_.status = ZARNIK_DEV_OPENED | ZARNIK_DEV_STARTED;
	uint32_t id = 0, len = 0;
	bool used = false;
	for (int i = 0; i < 200 && !used; i++) {
		zarnik_epoll_wait(ctx_.admin_vq_ev_ctx.epfd, 50);
		used = qorsim_host_split_vq_get_used(&ring_, &id, &len) == 0;
	}
	EXPECT_TRUE(used);
	EXPECT_EQ(provider_log().completed, 1);
	EXPECT_EQ(pf_.vq_ref.refcount, 0);
	qorsim_host_admin_cmd_free(host(), pf_vhca(), &cmd);
}

} // namespace
} // namespace admin_test
