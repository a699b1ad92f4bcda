// The control-queue tunnel on a simulated card of each test's own: a provider
// table of the test's builds the tunnel as a hardware-queue provider does (a
// verbs DMA queue whose firmware-side QP a descriptor-tunnel queue takes
// over); the host's driver places control commands on a split ring and kicks
// it; the control-queue event set serves the tunnel; the acknowledgement
// lands in the driver's buffer and the command on the used ring. Receive
// steering is wrapped by doubles that record what they were asked; the
// core's DMA-queue flush is the real one, wrapped to count its calls and to
// act on the queue while a command waits for it.

#include <gtest/gtest.h>

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <infiniband/verbs.h>

#include "tunnel_fixture.h"
#include "vnet_flow_ctrl/vnet_flow_ctrl.h"

namespace {

// What steering was asked.
struct steering {
	std::vector<std::string> calls;
	std::vector<uint32_t> rx_modes;
	uintptr_t next_flow = 0x1000;
};

steering st;
uint64_t flushes;
std::function<void()> flush_hook;
bool flush_gives_up; // the next flush returns at once, as one that timed out

// While armed, the receive-mode double holds the command it serves until the
// test opens the latch.
struct latch {
	std::mutex m;
	std::condition_variable cv;
	bool armed = false, entered = false, open = false;
};
latch rx_latch;

void latch_wait()
{
	std::unique_lock<std::mutex> l(rx_latch.m);
	if (!rx_latch.armed)
		return;
	rx_latch.entered = true;
	rx_latch.cv.notify_all();
	rx_latch.cv.wait(l, [] { return rx_latch.open; });
}

} // namespace

extern "C" {

int __wrap_vnet_flow_ctrl_set_rx_mode(struct vnet_flow_ctrl_ctx *, uint32_t rx_mode)
{
	latch_wait();
	st.calls.push_back("rx_mode");
	st.rx_modes.push_back(rx_mode);
	return 0;
}

int __wrap_vnet_flow_ctrl_add_mac(struct vnet_flow_ctrl_ctx *, const uint8_t *, struct vnet_rss_flow_list **out)
{
	st.calls.push_back("add_mac");
	*out = reinterpret_cast<vnet_rss_flow_list *>(st.next_flow += 0x10);
	return 0;
}

int __wrap_vnet_flow_ctrl_remove_mac(struct vnet_flow_ctrl_ctx *, struct vnet_rss_flow_list *)
{
	st.calls.push_back("remove_mac");
	return 0;
}

int __wrap_vnet_flow_ctrl_dst_port_flow_destroy(struct vnet_flow_ctrl_ctx *)
{
	return 0;
}

int __wrap_vnet_flow_ctrl_vlan_flow_add(struct vnet_flow_ctrl_ctx *, const uint8_t *, uint16_t, struct vnet_fs_dev_flow **)
{
	return -EOPNOTSUPP;
}

int __wrap_vnet_flow_ctrl_vlan_flow_del(struct vnet_flow_ctrl_ctx *, struct vnet_fs_dev_flow *)
{
	return -EOPNOTSUPP;
}

int __wrap_vnet_flow_ctrl_set_rss_config(struct vnet_flow_ctrl_ctx *, const struct vnet_rss_config *)
{
	return -EOPNOTSUPP;
}

// The core's flush: counted, and running the test's hook once (then
// cleared) before it waits: what happens on the queue while a command waits
// for its transfers.
int __real_zarnik_dma_q_flush(struct plix_dma_q *q);
int __wrap_zarnik_dma_q_flush(struct plix_dma_q *q)
{
	flushes++;
	if (flush_hook) {
		std::function<void()> hook = std::move(flush_hook);
		flush_hook = nullptr;
		hook();
	}
	if (flush_gives_up) {
		flush_gives_up = false;
		return -ETIMEDOUT;
	}
	return __real_zarnik_dma_q_flush(q);
}

} // extern "C"

namespace {

using namespace ctrl_vq_test;

// The tunnel with the steering doubles cleared.
class Tunnel : public ctrl_vq_test::Tunnel {
protected:
	void SetUp() override
	{
		st = {};
		flushes = 0;
		flush_hook = nullptr;
		flush_gives_up = false;
		rx_latch.armed = rx_latch.entered = rx_latch.open = false;
		ctrl_vq_test::Tunnel::SetUp();
	}
};

// The guest sets its MAC table, then two queue pairs, through the tunnelled
// control queue: steering gets the three addresses and the new pair count,
// the records are saved, and both commands come back acknowledged OK on the
// used ring, in order, with an interrupt each.
TEST_F(Tunnel, MacTableThenVqPairs)
{
	mac_table_then_vq_pairs();
	EXPECT_EQ(st.calls, (std::vector<std::string>{"add_mac", "add_mac", "add_mac"}));
}

// A refused command is answered ERR, and the queue goes on.
TEST_F(Tunnel, RefusedCommandAnsweredErr)
{
	dev_.ctrl_vq_regs.max_queue_pairs = 2;
	enable();
	post({{4, 0, 9, 0}}, 1, buf_);
	kick();
	ASSERT_TRUE(serve_until_used(1)) << dump();
	EXPECT_EQ(ack(0), VIRTIO_NET_ERR);
	EXPECT_EQ(used_[0].second, 1u);
}

// A request whose header cannot be read, and one without a writable byte,
// are never answered: they stay outstanding; the next command still is.
TEST_F(Tunnel, UnanswerableRequestsGetNoResponse)
{
	enable();
	post({{0}}, 1, buf_);             /* a one-byte header */
	post({{0, 0, 1}}, 0, buf_ + 1024); /* promisc on, nowhere to acknowledge */
	uint16_t h = post({{0, 1, 1}}, 1, buf_ + 2048);
	kick();
	ASSERT_TRUE(serve_until_used(1)) << dump();
	serve_some();
	ASSERT_EQ(used_.size(), 1u);
	EXPECT_EQ(used_[0].first, h);
	EXPECT_TRUE(zarnik_test::syslog_contains("iov_to_buf didn't get correct ctrl header"));
	EXPECT_TRUE(zarnik_test::syslog_contains("Buf size miss match"));
	/* The command without room was executed all the same. */
	EXPECT_EQ(st.rx_modes, (std::vector<uint32_t>{0x1, 0x3}));
	EXPECT_EQ(ack(0), 0xee);
	EXPECT_EQ(ack(1), VIRTIO_NET_OK);
}

// A request that arrives while a command waits for its own transfers is
// handled after it, so that each gets its own bytes and one response, in
// order. Without that the second would run inside the first's read and
// overwrite the buffers the first is using.
TEST_F(Tunnel, NestedRequestHandledAfter)
{
	enable();
	uint16_t h1 = post({{0, 0, 1}}, 1, buf_);
	kick();
	uint16_t h2 = 0;
	bool taken_inside = true;
	flush_hook = [&] {
		h2 = post({{0, 0, 0}}, 1, buf_ + 4096);
		kick(); /* the card forwards it to the tunnel's queue before the kick returns */
		const size_t applied = st.rx_modes.size();
		for (int i = 0; i < 100; i++)
			plix_dma_q_progress(dev_.ctrl_vq.ctrl.dma);
		/* The queue's receive pass is the first command's: progress
		 * inside it delivers nothing. */
		taken_inside = st.rx_modes.size() != applied || (dev_.ctrl_vq.pending && dev_.ctrl_vq.pending->n);
	};
	ASSERT_TRUE(serve_until_used(2)) << dump();
	EXPECT_FALSE(taken_inside);
	ASSERT_EQ(used_.size(), 2u);
	EXPECT_EQ(used_[0].first, h1);
	EXPECT_EQ(used_[1].first, h2);
	EXPECT_EQ(ack(0), VIRTIO_NET_OK);
	EXPECT_EQ(ack(1), VIRTIO_NET_OK);
	EXPECT_EQ(st.rx_modes, (std::vector<uint32_t>{0x1, 0x0})) << "promisc on, then off";
	EXPECT_EQ(dev_.rx_mode, 0u);
	EXPECT_FALSE(dev_.ctrl_vq.busy);
}

// What the test does when the provider is asked to destroy the tunnel.
std::function<void()> destroy_hook;

void tunnel_destroy_hooked(zarnik_device *dev)
{
	if (destroy_hook)
		destroy_hook();
	tunnel_destroy(dev);
}

// The driver resets the control queue while a command is being served (its
// steering call held): the reset, from another thread as the device-event
// path makes it, waits for the command, so the tunnel goes only after the
// command's acknowledgement reached the driver and its response went out.
TEST_F(Tunnel, ResetWaitsForTheCommandInFlight)
{
	enable();
	uint8_t ack_at_destroy = 0xff;
	destroy_hook = [&] { ack_at_destroy = ack(0); };
	q_.tunnel_destroy = tunnel_destroy_hooked;
	rx_latch.armed = true;
	post({{0, 0, 1}}, 1, buf_);
	kick();
	std::thread events([&] { serve_until_used(1); });
	{
		std::unique_lock<std::mutex> l(rx_latch.m);
		rx_latch.cv.wait(l, [] { return rx_latch.entered; });
	}
	std::thread reset([&] { zarnik_ctrl_vq_reset(&dev_); });
	/* Time for the reset to reach the queue before the command goes on. */
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	{
		std::lock_guard<std::mutex> l(rx_latch.m);
		rx_latch.open = true;
	}
	rx_latch.cv.notify_all();
	reset.join();
	events.join();
	destroy_hook = nullptr;
	EXPECT_EQ(side_.destroys, 1);
	EXPECT_EQ(ack_at_destroy, VIRTIO_NET_OK) << "the tunnel went before the command was answered";
	ASSERT_EQ(used_.size(), 1u) << dump();
	EXPECT_EQ(st.rx_modes, std::vector<uint32_t>{0x1});
	EXPECT_EQ(dev_.ctrl_vq.q, nullptr);
}

// ---- Popping by hand ----

TEST_F(Tunnel, PopLayout)
{
	enable();
	uint8_t bytes[3] = {7, 8, 9};
	ASSERT_TRUE(sim_.host_write(buf_, bytes, 3));
	zarnik_desc_tunnel_request r = request(
		5, {{buf_, 2, ZARNIK_VQ_DESC_F_NEXT, 1}, {buf_ + 2, 1, ZARNIK_VQ_DESC_F_NEXT, 2}, {buf_ + 64, 1, 2, 0}});
	zarnik_vq_elem *e = zarnik_ctrl_vq_pop(&dev_, &dev_.ctrl_vq.ctrl.sw, &r);
	ASSERT_NE(e, nullptr) << dump();
	EXPECT_EQ(e->index, 5u);
	EXPECT_EQ(e->ndescs, 1u);
	EXPECT_EQ(e->out_num, 2u);
	EXPECT_EQ(e->in_num, 1u);
	EXPECT_EQ(e->in_lbuf[0].iov_base, side_.rdma_buf.data() + 3);
	EXPECT_EQ(e->in_addr[0], buf_ + 64);
	EXPECT_EQ(e->out_addr[1], buf_ + 2);
	EXPECT_EQ(side_.rdma_buf[0], 7);
	EXPECT_EQ(side_.rdma_buf[2], 9);
	free(e);

	r = request(6, {});
	e = zarnik_ctrl_vq_pop(&dev_, &dev_.ctrl_vq.ctrl.sw, &r);
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(e->in_num + e->out_num, 0u);
	free(e);
}

struct refusal {
	const char *name;
	std::vector<zarnik_vq_desc_split> descs;
	uint16_t num_desc; // 0: the number of descs
	const char *log;
	uint64_t reads; // guest reads made before the refusal
};

std::ostream &operator<<(std::ostream &os, const refusal &r)
{
	return os << r.name;
}

class PopRefused : public Tunnel, public testing::WithParamInterface<refusal> {};

TEST_P(PopRefused, NoElement)
{
	enable();
	const refusal &c = GetParam();
	std::vector<zarnik_vq_desc_split> descs = c.descs;
	for (auto &d : descs)
		d.addr += buf_;
	zarnik_desc_tunnel_request r = request(1, descs);
	if (c.num_desc)
		r.num_desc = c.num_desc;
	flushes = 0;
	EXPECT_EQ(zarnik_ctrl_vq_pop(&dev_, &dev_.ctrl_vq.ctrl.sw, &r), nullptr);
	EXPECT_TRUE(zarnik_test::syslog_contains(c.log)) << c.log << "\n" << dump();
	EXPECT_EQ(flushes, c.reads);
}

INSTANTIATE_TEST_SUITE_P(
	Table, PopRefused,
	testing::Values(refusal{"writable_then_readable", {{0, 1, 2, 0}, {64, 1, 0, 0}}, 0,
				"Incorrect order of descriptors", 0},
			refusal{"one_byte_over_the_buffer", {{0, 100, 0, 0}, {4096, 51101, 0, 0}}, 0,
				"rdma buf overflow", 1},
			refusal{"writable_over_the_buffer", {{0, 51200, 0, 0}, {0, 1, 2, 0}}, 0, "rdma buf overflow",
				1},
			refusal{"more_than_six_descriptors", {{0, 1, 0, 0}}, 7, "Too many descriptors(7), max(6)", 0},
			refusal{"all_ones_count", {}, 0xffff, "Too many descriptors(65535)", 0},
			refusal{"unreachable_guest_address", {{uint64_t(1) << 62, 8, 0, 0}}, 0,
				"dma descriptor error", 1}),
	[](const testing::TestParamInfo<refusal> &i) { return std::string(i.param.name); });

// A flush that gives up leaves the guest read, or the acknowledgement's
// write, in flight: its completion, when the engine reports it later, frees
// the transfer's completion block. Nothing is lost however often it happens
// (the sanitizer's leak check sees the same at exit).
TEST_F(Tunnel, FlushGivingUpLosesNoMemory)
{
	enable();
	zarnik_desc_tunnel_request r = request(1, {{buf_, 8, 0, 0}});
	uint64_t ack_addr = buf_ + 64;
	zarnik_iovec ack_buf = {side_.rdma_buf.data(), 1};
	zarnik_vq_elem elem = {};
	elem.in_num = 1;
	elem.in_addr = &ack_addr;
	elem.in_lbuf = &ack_buf;
	auto round = [&] {
		flush_gives_up = true;
		EXPECT_EQ(zarnik_ctrl_vq_pop(&dev_, &dev_.ctrl_vq.ctrl.sw, &r), nullptr);
		flush_gives_up = true;
		EXPECT_NE(zarnik_ctrl_vq_push(&dev_, &elem, &r), 0);
		/* The engine reports both transfers. */
		EXPECT_EQ(__real_zarnik_dma_q_flush(side_.dq), 0);
		zarnik_test::syslog_clear();
	};
	round();
	EXPECT_FALSE(HasFailure()) << dump();
	constexpr int kRounds = 200;
	const size_t before = mallinfo2().uordblks;
	for (int i = 0; i < kRounds; i++)
		round();
	const size_t after = mallinfo2().uordblks;
	EXPECT_LT(after > before ? after - before : 0, size_t(kRounds) * 16);
}

// The response repeats the request's count only on packed rings; its length
// is the one acknowledgement byte.
TEST_F(Tunnel, ResponseFields)
{
	enable();
	zarnik_vq_elem elem = {};
	zarnik_desc_tunnel_request r = request(0x1234, {});
	r.num_desc = 3;
	ASSERT_EQ(zarnik_ctrl_vq_push(&dev_, &elem, &r), 0) << dump();
	zarnik_desc_tunnel_response resp;
	memcpy(&resp, side_.resp, sizeof(resp));
	EXPECT_EQ(resp.avail_index, 0x1234);
	EXPECT_EQ(resp.num_desc, 0);
	EXPECT_EQ(resp.len, 1u);
	dev_.ctrl_vq_regs.driver_feature |= 1ULL << ZARNIK_VIRTIO_F_RING_PACKED;
	ASSERT_EQ(zarnik_ctrl_vq_push(&dev_, &elem, &r), 0);
	memcpy(&resp, side_.resp, sizeof(resp));
	EXPECT_EQ(resp.num_desc, 3);
	const uint8_t wire[8] = {0x34, 0x12, 3, 0, 1, 0, 0, 0};
	EXPECT_EQ(memcmp(side_.resp, wire, 8), 0);
}

// With logging started every written range is marked dirty after the
// writes completed.
TEST_F(Tunnel, DirtyMarkingAfterWrites)
{
	enable();
	/* The device's migration log lives in its device data. */
	plix_virtio_net_device net = {};
	void *dd = sim_.dev()->dd_data;
	if (!dd)
		sim_.dev()->dd_data = &net;
	dev_.status |= ZARNIK_DEV_LOGGING_STARTED;
	post({{3, 0}}, 1, buf_);
	kick();
	bool used = serve_until_used(1);
	sim_.dev()->dd_data = dd;
	ASSERT_TRUE(used) << dump();
	EXPECT_EQ(zarnik_stub_zarnik_ctrl_vq_mark_dirty.calls(), 1u);
	EXPECT_EQ(zarnik_test::weak_doubles_last.dirty_addr, ack_at_[0]);
	EXPECT_EQ(zarnik_test::weak_doubles_last.dirty_len, 1u);
}

// A device that is not started leaves its tunnel event pending until it is.
TEST_F(Tunnel, NotStartedLeavesTheEventPending)
{
	enable();
	dev_.status = 0;
	/* An announce command other than the acknowledgement: answered OK
	 * without reaching the device's attributes. */
	post({{3, 1}}, 1, buf_);
	kick();
	serve_some();
	EXPECT_TRUE(used_.empty());
	dev_.status = ZARNIK_DEV_STARTED;
	ASSERT_TRUE(serve_until_used(1)) << dump();
	EXPECT_EQ(ack(0), VIRTIO_NET_OK);
}

// Reset suspends and destroys; a queue that cannot be suspended stays.
TEST_F(Tunnel, ResetAndDestroy)
{
	enable();
	zarnik_ctrl_vq_reset(&dev_);
	EXPECT_EQ(dev_.ctrl_vq.q, nullptr);
	EXPECT_EQ(side_.destroys, 1);
	EXPECT_EQ(dev_.ctrl_vq.channel, nullptr);
	zarnik_ctrl_vq_destroy(&dev_);
	EXPECT_EQ(side_.destroys, 1);
}

TEST_F(Tunnel, CreateFailureUndone)
{
	q_.tunnel_create = [](zarnik_device *, zarnik_prov_vq_init_attr *) { return -12; };
	EXPECT_EQ(zarnik_ctrl_vq_create(&dev_, kCtrlIdx), -12);
	EXPECT_EQ(dev_.ctrl_vq.channel, nullptr);
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to create ctrl vq tunnel, err(-12)"));
	/* The event set is not a valid descriptor: the tunnel is undone too. */
	q_.tunnel_create = tunnel_create;
	int epfd = ctx_.ctrl_vq_ev_ctx.epfd;
	ctx_.ctrl_vq_ev_ctx.epfd = -1;
	EXPECT_NE(zarnik_ctrl_vq_create(&dev_, kCtrlIdx), 0);
	ctx_.ctrl_vq_ev_ctx.epfd = epfd;
	EXPECT_EQ(side_.destroys, 1);
	EXPECT_EQ(dev_.ctrl_vq.q, nullptr);
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to create ctrl vq epoll"));
}

} // namespace
