// Sessions: a context's command descriptor is its session; passed to another
// process and imported there it reaches the same objects, which live until
// the last copy of the descriptor is closed.
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "qorsim_host/qorsim_host.h"
#include "sim_fixture.h"

namespace qorsim_test {
namespace {

constexpr uint8_t kBadParam = 0x03;
constexpr uint32_t kSynObjNotFound = 0xa00002;
constexpr uint32_t kSynObjOwner = 0xa00006;

std::vector<uint8_t> counters_create_in()
{
	return mailbox_in(kOpCreateGeneralObject, kObjVirtioQCounters, 144);
}

std::vector<uint8_t> counters_query_in(uint32_t id)
{
	std::vector<uint8_t> in = mailbox_in(kOpQueryGeneralObject, kObjVirtioQCounters, 16);
	bits_set(in.data(), in.size(), 64, 32, id);
	return in;
}

int send_fd(int sock, int fd)
{
	char byte = 'F';
	struct iovec iov = {&byte, 1};
	union {
		char buf[CMSG_SPACE(sizeof(int))];
		struct cmsghdr align;
	} ctl = {};
	struct msghdr mh = {};
	mh.msg_iov = &iov;
	mh.msg_iovlen = 1;
	mh.msg_control = ctl.buf;
	mh.msg_controllen = sizeof(ctl.buf);
	struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
	c->cmsg_level = SOL_SOCKET;
	c->cmsg_type = SCM_RIGHTS;
	c->cmsg_len = CMSG_LEN(sizeof(int));
	memcpy(CMSG_DATA(c), &fd, sizeof(int));
	return sendmsg(sock, &mh, 0) == 1 ? 0 : -1;
}

int recv_fd(int sock)
{
	char byte;
	struct iovec iov = {&byte, 1};
	union {
		char buf[CMSG_SPACE(sizeof(int))];
		struct cmsghdr align;
	} ctl = {};
	struct msghdr mh = {};
	mh.msg_iov = &iov;
	mh.msg_iovlen = 1;
	mh.msg_control = ctl.buf;
	mh.msg_controllen = sizeof(ctl.buf);
	if (recvmsg(sock, &mh, 0) != 1)
		return -1;
	struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
	if (!c || c->cmsg_type != SCM_RIGHTS)
		return -1;
	int fd;
	memcpy(&fd, CMSG_DATA(c), sizeof(int));
	return fd;
}

char read_byte(int fd)
{
	char b = 0;
	return read(fd, &b, 1) == 1 ? b : 0;
}

// The child's side: import the passed descriptor, reach the parent's object
// before and after the parent closed its context. Exit status 0 on success.
[[noreturn]] void child(int sock, int inherited_cmd_fd, int inherited_async_fd, uint32_t obj_id)
{
	/* Only the descriptor passed below may keep the session alive. */
	close(inherited_cmd_fd);
	close(inherited_async_fd);
	int fd = recv_fd(sock);
	struct ibv_context *ctx = fd >= 0 ? ibv_import_device(fd) : nullptr;
	if (!ctx || strcmp(ibv_get_device_name(ctx->device), "qor5_0") != 0)
		_exit(10);
	if (run_cmd(ctx, counters_query_in(obj_id), 144).ret != 0)
		_exit(11);
	if (write(sock, "A", 1) != 1 || read_byte(sock) != 'B')
		_exit(12);
	/* The parent has closed its context; the object lives on. */
	if (run_cmd(ctx, counters_query_in(obj_id), 144).ret != 0)
		_exit(13);
	if (ibv_close_device(ctx) != 0)
		_exit(14);
	_exit(0);
}

class QorsimSession : public SimTest {};
using QorsimSessionLarge = SimTest;

TEST_F(QorsimSession, ImportedDescriptorReachesTheSameObjectsAndKeepsThem)
{
	Mailbox created = cmd(counters_create_in(), 16);
	ASSERT_EQ(created.ret, 0);
	const uint32_t obj_id = uint32_t(created.get(64, 32));

	int sp[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		close(sp[0]);
		child(sp[1], ctx_->cmd_fd, ctx_->async_fd, obj_id);
	}
	close(sp[1]);
	ASSERT_EQ(send_fd(sp[0], ctx_->cmd_fd), 0);
	EXPECT_EQ(read_byte(sp[0]), 'A');
	ASSERT_EQ(ibv_close_device(ctx_), 0);
	ctx_ = nullptr;
	ASSERT_EQ(write(sp[0], "B", 1), 1);
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	close(sp[0]);
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0);

	/* Every copy is closed now: the session and its object go. Another
	 * session sees no such object (rather than someone else's). */
	ctx_ = open_devx("qor5_0");
	ASSERT_NE(ctx_, nullptr);
	Mailbox m;
	for (int i = 0; i < 500; i++) {
		m = cmd(counters_query_in(obj_id), 144);
		if (m.syndrome() != kSynObjOwner)
			break;
		usleep(10000);
	}
	EXPECT_EQ(m.ret, -EIO);
	EXPECT_EQ(m.status(), kBadParam);
	EXPECT_EQ(m.syndrome(), kSynObjNotFound);
}

TEST_F(QorsimSession, AnotherSessionCannotReachTheObjects)
{
	Mailbox created = cmd(counters_create_in(), 16);
	ASSERT_EQ(created.ret, 0);
	struct ibv_context *other = open_devx("qor5_0");
	ASSERT_NE(other, nullptr);
	Mailbox m = run_cmd(other, counters_query_in(uint32_t(created.get(64, 32))), 144);
	EXPECT_EQ(m.ret, -EIO);
	EXPECT_EQ(m.syndrome(), kSynObjOwner);
	EXPECT_EQ(ibv_close_device(other), 0);
}

TEST_F(QorsimSession, ObjectHandles)
{
	std::vector<uint8_t> in = counters_create_in(), out(16);
	struct qor5dv_devx_obj *a = qor5dv_devx_obj_create(ctx_, in.data(), in.size(), out.data(), out.size());
	ASSERT_NE(a, nullptr);
	const uint32_t id_a = uint32_t(bits_get(out.data(), out.size(), 64, 32));
	struct qor5dv_devx_obj *b = qor5dv_devx_obj_create(ctx_, in.data(), in.size(), out.data(), out.size());
	ASSERT_NE(b, nullptr);
	const uint32_t id_b = uint32_t(bits_get(out.data(), out.size(), 64, 32));
	EXPECT_NE(id_a, id_b);

	std::vector<uint8_t> q = counters_query_in(id_a), qout(144, 0xee);
	EXPECT_EQ(qor5dv_devx_obj_query(a, q.data(), q.size(), qout.data(), qout.size()), 0);
	EXPECT_EQ(qout[0], 0);
	EXPECT_EQ(bits_get(qout.data(), qout.size(), 128 + 128, 64), 0u);
	/* The command must name the handle's own object. */
	errno = 0;
	EXPECT_EQ(qor5dv_devx_obj_query(b, q.data(), q.size(), qout.data(), qout.size()), -EIO);
	EXPECT_EQ(errno, EIO);
	EXPECT_EQ(bits_get(qout.data(), qout.size(), 32, 32), 0xa00004u);
	/* Only the matching kind of command goes through a handle. */
	std::vector<uint8_t> cap = mailbox_in(kOpQueryHcaCap, 0, 16), capout(16 + 4096);
	EXPECT_EQ(qor5dv_devx_obj_query(a, cap.data(), cap.size(), capout.data(), capout.size()), -EINVAL);
	EXPECT_EQ(qor5dv_devx_obj_create(ctx_, cap.data(), cap.size(), capout.data(), capout.size()), nullptr);
	EXPECT_EQ(errno, EINVAL);

	/* Modify clears the counters; it needs a select bit. */
	std::vector<uint8_t> mod = mailbox_in(0xa01, kObjVirtioQCounters, 144), mout(16);
	bits_set(mod.data(), mod.size(), 64, 32, id_a);
	EXPECT_EQ(qor5dv_devx_obj_modify(a, mod.data(), mod.size(), mout.data(), mout.size()), -EIO);
	bits_set(mod.data(), mod.size(), 128, 64, 1);
	EXPECT_EQ(qor5dv_devx_obj_modify(a, mod.data(), mod.size(), mout.data(), mout.size()), 0);

	EXPECT_EQ(qor5dv_devx_obj_destroy(a), 0);
	Mailbox gone = cmd(counters_query_in(id_a), 144);
	EXPECT_EQ(gone.syndrome(), kSynObjNotFound);
	EXPECT_EQ(cmd(counters_query_in(id_b), 144).ret, 0);
	EXPECT_EQ(qor5dv_devx_obj_destroy(b), 0);
}

TEST_F(QorsimSession, ProtectionDomains)
{
	struct ibv_pd *pd1 = ibv_alloc_pd(ctx_);
	struct ibv_pd *pd2 = ibv_alloc_pd(ctx_);
	ASSERT_NE(pd1, nullptr);
	ASSERT_NE(pd2, nullptr);
	EXPECT_EQ(pd1->context, ctx_);
	EXPECT_NE(pd1->handle, pd2->handle);
	EXPECT_EQ(ibv_dealloc_pd(pd1), 0);
	EXPECT_EQ(ibv_dealloc_pd(pd2), 0);
	EXPECT_EQ(ibv_fork_init(), 0);
}

TEST_F(QorsimSession, EventChannelDescriptorIsTheDaemons)
{
	struct qor5dv_devx_event_channel *ch = qor5dv_devx_create_event_channel(ctx_, 0);
	ASSERT_NE(ch, nullptr);
	ASSERT_GE(ch->fd, 0);
	const uint16_t events[] = {1, 2};
	EXPECT_EQ(qor5dv_devx_subscribe_devx_event(ch, nullptr, sizeof(events), events, 0x55), 0);
	EXPECT_EQ(qor5dv_devx_subscribe_devx_event(ch, nullptr, 1, events, 0x55), -EINVAL);
	struct pollfd pfd = {ch->fd, POLLIN, 0};
	EXPECT_EQ(poll(&pfd, 1, 0), 0); /* nothing pending */

	/* When the card goes, the descriptor reads end of file. */
	EXPECT_EQ(sim_.stop(), 0);
	EXPECT_EQ(poll(&pfd, 1, 5000), 1);
	uint8_t buf[64];
	errno = 0;
	EXPECT_EQ(qor5dv_devx_get_event(ch, reinterpret_cast<qor5dv_devx_async_event_hdr *>(buf), sizeof(buf)), -1);
	EXPECT_EQ(errno, ENODEV);
	qor5dv_devx_destroy_event_channel(ch);
	/* Commands on the context fail without reaching a firmware. */
	Mailbox m = cmd(mailbox_in(kOpQueryHcaCap, 0, 16), 16 + 4096);
	EXPECT_LT(m.ret, 0);
	EXPECT_NE(m.ret, -EIO);
	EXPECT_EQ(ibv_close_device(ctx_), 0);
	ctx_ = nullptr;
	ASSERT_TRUE(sim_.start()) << sim_.error(); /* for TearDown */
}

TEST_F(QorsimSession, WithoutADaemonItsDevicesDoNotExist)
{
	int num = 0;
	struct ibv_device **list = ibv_get_device_list(&num);
	ASSERT_NE(list, nullptr);
	struct ibv_device *dev = nullptr;
	for (int i = 0; i < num; i++)
		if (qor5dv_is_supported(list[i]))
			dev = list[i];
	ASSERT_NE(dev, nullptr);
	EXPECT_EQ(ibv_close_device(ctx_), 0);
	ctx_ = nullptr;
	EXPECT_EQ(sim_.stop(), 0);

	struct qor5dv_context_attr attr = {QOR5DV_CONTEXT_FLAGS_DEVX, 0};
	errno = 0;
	EXPECT_EQ(qor5dv_open_device(dev, &attr), nullptr);
	EXPECT_EQ(errno, ENODEV);
	ibv_free_device_list(list);

	list = ibv_get_device_list(&num);
	ASSERT_NE(list, nullptr);
	for (int i = 0; i < num; i++)
		EXPECT_FALSE(qor5dv_is_supported(list[i])) << ibv_get_device_name(list[i]);
	ibv_free_device_list(list);
	ASSERT_TRUE(sim_.start()) << sim_.error();
}

TEST_F(QorsimSession, ConcurrentCommandsOnOneContext)
{
	std::vector<std::thread> threads;
	std::atomic<int> failures{0};
	for (int t = 0; t < 4; t++) {
		threads.emplace_back([&, t] {
			for (int i = 0; i < 50; i++) {
				/* Each thread asks something whose answer tells it apart. */
				Mailbox m = t % 2 ? cmd(mailbox_in(kOpQueryNicVport, 0, 16), 272)
						  : cmd(query_vuid_in(t == 0 ? 16 : 17), 192);
				bool ok = m.ret == 0 &&
					  (t % 2 ? m.get(54 * 8, 16) == 1522 : vuid_of(m) == (t == 0 ? "QS00A1PF0" : "QS00A1PF1"));
				if (!ok)
					failures++;
			}
		});
	}
	for (auto &th : threads)
		th.join();
	EXPECT_EQ(failures.load(), 0);
}

} // namespace
} // namespace qorsim_test

namespace qorsim_test {
namespace {

TEST_F(QorsimSessionLarge, MailboxesLargerThanOneRecordTravelWhole)
{
	/* Both directions above the inline limit go through a sealed memfd. */
	std::vector<uint8_t> in = query_functions_in(1);
	in.resize(70000, 0);
	Mailbox m = cmd(in, 100000);
	ASSERT_EQ(m.ret, 0);
	EXPECT_EQ(m.get(112, 16), 2u);
	EXPECT_EQ(m.get(128 + 16, 16), 16u);
	for (size_t i = 32; i < m.out.size(); i++)
		ASSERT_EQ(m.out[i], 0) << "byte " << i;
	/* Beyond what a command may carry: refused before the firmware. */
	Mailbox big = cmd(mailbox_in(kOpQueryHcaCap, 0, 16), 2 * 1024 * 1024);
	EXPECT_EQ(big.ret, -EINVAL);
}

} // namespace
} // namespace qorsim_test

namespace qorsim_test {
namespace {

// The census line of `kind` on device "qor5_0": {live, reaped}.
std::pair<uint32_t, uint32_t> census_of(qorsim_host *host, uint32_t kind)
{
	qorsim_host_census_row rows[64];
	size_t n = 0;
	if (qorsim_host_census(host, rows, 64, &n))
		return {UINT32_MAX, UINT32_MAX};
	for (size_t i = 0; i < n && i < 64; i++)
		if (!strcmp(rows[i].device, "qor5_0") && rows[i].kind == kind)
			return {rows[i].live, rows[i].reaped};
	return {0, 0};
}

TEST_F(QorsimSession, CensusCountsWhatSessionsHoldAndWhatTheirCloseReaped)
{
	qorsim_host *host = qorsim_host_open(sim_.socket().c_str());
	ASSERT_NE(host, nullptr);
	Mailbox created = cmd(counters_create_in(), 16);
	ASSERT_EQ(created.ret, 0);
	EXPECT_EQ(census_of(host, QORSIM_CENSUS_SESSIONS), std::make_pair(1u, 0u));
	EXPECT_EQ(census_of(host, kObjVirtioQCounters), std::make_pair(1u, 0u));

	/* A session that gives back what it took leaves nothing to reap. */
	ibv_context *clean = open_devx("qor5_0");
	ASSERT_NE(clean, nullptr);
	ibv_pd *clean_pd = ibv_alloc_pd(clean);
	ASSERT_NE(clean_pd, nullptr);
	EXPECT_EQ(census_of(host, QORSIM_CENSUS_PDS), std::make_pair(1u, 0u));
	EXPECT_EQ(census_of(host, QORSIM_CENSUS_SESSIONS), std::make_pair(2u, 0u));
	ASSERT_EQ(ibv_dealloc_pd(clean_pd), 0);
	EXPECT_EQ(census_of(host, QORSIM_CENSUS_PDS), std::make_pair(0u, 0u));
	ASSERT_EQ(ibv_close_device(clean), 0);

	/* Closing with the object still held: the card reaps it. */
	ASSERT_EQ(ibv_close_device(ctx_), 0);
	ctx_ = nullptr;
	std::pair<uint32_t, uint32_t> sessions;
	for (int i = 0; i < 500; i++) {
		sessions = census_of(host, QORSIM_CENSUS_SESSIONS);
		if (sessions.first == 0)
			break;
		usleep(10000);
	}
	EXPECT_EQ(sessions, std::make_pair(0u, 1u)) << "only the session that held something counts as reaped";
	EXPECT_EQ(census_of(host, QORSIM_CENSUS_PDS), std::make_pair(0u, 0u));
	EXPECT_EQ(census_of(host, kObjVirtioQCounters), std::make_pair(0u, 1u));
	qorsim_host_close(host);
}

} // namespace
} // namespace qorsim_test
