// Traffic end to end through the hardware-queue provider, on a qorsimd of
// the test's own: the controller started as the service starts it loads the
// static PFs with `oqa`; the host's virtio-net driver negotiates and sets
// DRIVER_OK; the controller's start makes hardware virtio queue objects on
// the driver's rings and steers the PF's MAC over them; frames cross each
// way byte for byte, spread by RSS; a control command changes the MAC table
// and the classification follows it. A driver reset in the middle of the
// traffic leaves no queue object; a stop and start of the data path in the
// middle of it sends every frame once, in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core_sandbox.h"
#include "qorsim_host/qorsim_host_net.h"
#include "steer_frames.h"
#include "zarnik_core/zarnik_core.h"
#include "zarnik_core/zarnik_ctx.h"
#include "zarnik_core/zarnik_dev.h"
#include "vnet_sf_mgmt/vnet_sf_context.h"
#include "zarnik_core_internal.h"
#include "zarnik/zarnik_mutex_guard.h"
#include "zarnik_test/sim_card.h"
#include "zarnik_test/syslog_capture.h"

namespace {

using core_test::eventually;
using steer_test::Mac;

constexpr uint64_t bit(int n)
{
	return 1ULL << n;
}

void no_handler(zarnik_device *) {}

constexpr size_t kFrames = 10000;
constexpr uint16_t kPairs = 4;

class OqaTraffic : public testing::Test {
protected:
	void SetUp() override
	{
		sim_ = core_test::card_start(zarnik_test::qorsim_config());
		ASSERT_FALSE(HasFailure());
		core_test::attr_defaults(&attr_, "/zarnik_test_traffic_sf");
		attr_.recovery = false;
		attr_.sf_pool_force_destroy = true;
		zarnik_test::syslog_clear();
		host_ = qorsim_host_open(sim_->socket().c_str());
		ASSERT_NE(host_, nullptr);
		int err = -1;
		ctx_ = zarnik_init(&attr_, no_handler, ZARNIK_MODE_NORM, &err);
		ASSERT_EQ(err, 0);
		ASSERT_NE(ctx_, nullptr);
		ASSERT_EQ(zarnik_load(ctx_), 0);
		device_taken();
	}
	void TearDown() override
	{
		if (HasFailure())
			for (const auto &r : zarnik_test::syslog_records())
				fprintf(stderr, "log: %s\n", r.text.c_str());
		qorsim_host_net_close(net_);
		if (ctx_) {
			zarnik_unload(ctx_);
			zarnik_destroy(ctx_);
		}
		if (host_)
			qorsim_host_close(host_);
	}

	// The controller's threads write the device record under its lock: the
	// test reads it there too.
	template <typename F> auto locked(F read) const
	{
		zarnik::mutex_guard guard(&dev_->lock);
		return read(*dev_);
	}

	// The loaded controller's first PF: its function and the RDMA device of
	// its SF, whose port's wire carries the PF's frames.
	void device_taken()
	{
		dev_ = &ctx_->dev_list[0];
		ASSERT_TRUE(status() & ZARNIK_DEV_OPENED);
		locked([&](const zarnik_device &d) {
			vhca_ = uint16_t(d.plix.pci->mpci.vhca_id);
			wire_ = d.sf_ctx->rdma_dev_name;
			return 0;
		});
	}

	const char *wire() const { return wire_.c_str(); }

	uint32_t status() const
	{
		return locked([](const zarnik_device &d) { return d.status; });
	}

	// Neither started nor on the way there or back.
	bool stopped() const
	{
		return !(status() & (ZARNIK_DEV_STARTING | ZARNIK_DEV_STARTED | ZARNIK_DEV_STOPPING));
	}

	qorsim_host_regs regs()
	{
		qorsim_host_regs r = {};
		EXPECT_EQ(qorsim_host_read_regs(host_, vhca_, &r, nullptr, 0, nullptr), 0);
		return r;
	}

	Mac dev_mac()
	{
		return locked([](const zarnik_device &d) {
			Mac m{};
			memcpy(m.data(), d.mac.addr, 6);
			return m;
		});
	}

	// The driver up with what the device offers of `wanted`; the
	// controller's start done.
	void driver_up(uint64_t wanted)
	{
		qorsim_host_net_cfg cfg{};
		cfg.features = wanted;
		cfg.pairs = kPairs;
		cfg.queue_size = 256;
		cfg.rx_buf_len = 1024; /* frames longer than this take merged buffers */
		cfg.tx_buf_len = 12 + 2048;
		cfg.reset_wait_ms = 10000;
		ASSERT_EQ(qorsim_host_net_open(host_, vhca_, &cfg, &net_), 0);
		ASSERT_TRUE(eventually([&] { return (status() & ZARNIK_DEV_STARTED) != 0; }));
	}

	// Flow `i` of UDP frames to `dst`, `len` bytes, its number in the payload.
	static std::vector<uint8_t> frame(const Mac &dst, uint32_t i, size_t len = 128)
	{
		auto f = steer_test::frame(dst, steer_test::v4(17, {10, 0, uint8_t(i >> 8), uint8_t(i)}, {10, 1, 0, 1},
							       uint16_t(1024 + 7 * i), 4789));
		f.resize(std::max(f.size(), len), 0);
		memcpy(&f[f.size() - 4], &i, 4);
		return f;
	}

	// Frames taken by a rule and handed to a queue, of one burst.
	std::pair<uint32_t, uint32_t> burst(const std::vector<std::vector<uint8_t>> &frames)
	{
		std::vector<const void *> ptrs;
		std::vector<size_t> lens;
		for (const auto &f : frames) {
			ptrs.push_back(f.data());
			lens.push_back(f.size());
		}
		uint32_t matched = 0, queued = 0;
		EXPECT_EQ(qorsim_host_wire_burst(host_, wire(), ptrs.data(), lens.data(),
						 frames.size(), &matched, &queued),
			  0);
		return {matched, queued};
	}

	// Every frame received on each pair until `n` arrived or nothing more came.
	std::vector<std::vector<std::vector<uint8_t>>> receive(size_t n)
	{
		std::vector<std::vector<std::vector<uint8_t>>> by_pair(kPairs);
		size_t got = 0;
		std::vector<uint8_t> buf(9216);
		eventually(
			[&] {
				for (uint16_t p = 0; p < qorsim_host_net_pairs(net_); p++) {
					size_t len = 0;
					qorsim_net_hdr h{};
					int ret;
					while ((ret = qorsim_host_net_recv(net_, p, buf.data(), buf.size(), &len, &h)) == 0) {
						by_pair[p].emplace_back(buf.begin(), buf.begin() + long(len));
						got++;
					}
					EXPECT_EQ(ret, -EAGAIN);
				}
				return got >= n;
			},
			std::chrono::seconds(20));
		return by_pair;
	}

	// Every frame the wire kept.
	std::vector<std::vector<uint8_t>> wire_frames()
	{
		std::vector<std::vector<uint8_t>> out;
		std::vector<uint8_t> buf(1 << 20);
		for (;;) {
			uint32_t n = 0;
			size_t used = 0;
			EXPECT_EQ(qorsim_host_wire_read(host_, wire(), buf.data(), buf.size(), &n,
							&used, nullptr),
				  0);
			for (size_t at = 0; at + 4 <= used;) {
				uint32_t len = 0;
				memcpy(&len, &buf[at], 4);
				out.emplace_back(buf.begin() + long(at + 4), buf.begin() + long(at + 4 + len));
				at += 4 + len;
			}
			if (!n)
				return out;
		}
	}

	// Live objects of general-object type `type` on the card.
	uint32_t live_objects(uint32_t type)
	{
		qorsim_host_census_row rows[128];
		size_t n = 0;
		EXPECT_EQ(qorsim_host_census(host_, rows, 128, &n), 0);
		uint32_t live = 0;
		for (size_t i = 0; i < n && i < 128; i++)
			if (rows[i].kind == type)
				live += rows[i].live;
		return live;
	}

	static constexpr uint32_t kObjVirtioNetQ = 0xd, kObjVirtioQCounters = 0x1c;

	std::unique_ptr<zarnik_test::QorsimDaemon> sim_;
	qorsim_host *host_ = nullptr;
	zarnik_init_attr attr_ = {};
	zarnik_context *ctx_ = nullptr;
	zarnik_device *dev_ = nullptr;
	uint16_t vhca_ = 0;
	std::string wire_;
	qorsim_host_net *net_ = nullptr;
};

TEST_F(OqaTraffic, FramesEachWayByteForByteSpreadByRssAndTheMacTableFollowed)
{
	const uint64_t offered = regs().device_feature;
	uint64_t wanted = bit(QORSIM_F_VERSION_1) | bit(QORSIM_NET_F_CSUM) | bit(QORSIM_NET_F_CTRL_VQ) |
			  bit(QORSIM_NET_F_MQ) | bit(QORSIM_NET_F_MAC) | bit(QORSIM_NET_F_STATUS) |
			  bit(QORSIM_NET_F_CTRL_RX);
	if (offered & bit(QORSIM_NET_F_MRG_RXBUF))
		wanted |= bit(QORSIM_NET_F_MRG_RXBUF);
	const uint64_t must = bit(QORSIM_F_VERSION_1) | bit(QORSIM_NET_F_CSUM) | bit(QORSIM_NET_F_CTRL_VQ) |
			      bit(QORSIM_NET_F_MQ);
	ASSERT_EQ(offered & must, must);
	driver_up(wanted);
	ASSERT_FALSE(HasFatalFailure());
	EXPECT_EQ(qorsim_host_net_features(net_), wanted & offered);
	EXPECT_EQ(regs().device_status, 15u) << "DRIVER_OK set and kept";
	ASSERT_EQ(qorsim_host_net_pairs(net_), kPairs);

	/* The driver tells the device how many pairs it uses. */
	uint8_t ack = 0xff;
	const uint16_t pairs = kPairs;
	ASSERT_EQ(qorsim_host_net_ctrl(net_, 4, 0, &pairs, sizeof(pairs), 5000, &ack), 0);
	EXPECT_EQ(ack, 0);

	/* Received: 10,000 frames to the PF's MAC, some taking merged buffers. */
	const Mac mac = dev_mac();
	std::vector<std::vector<uint8_t>> in;
	for (uint32_t i = 0; i < kFrames; i++)
		in.push_back(frame(mac, i, i % 10 == 0 ? 1500 : 128));
	std::vector<std::vector<std::vector<uint8_t>>> by_pair(kPairs);
	for (size_t at = 0; at < in.size(); at += 512) {
		const std::vector<std::vector<uint8_t>> chunk(in.begin() + long(at),
							      in.begin() + long(std::min(in.size(), at + 512)));
		const auto [matched, queued] = burst(chunk);
		ASSERT_EQ(matched, chunk.size());
		ASSERT_EQ(queued, chunk.size());
		const auto got = receive(chunk.size());
		for (uint16_t p = 0; p < kPairs; p++)
			by_pair[p].insert(by_pair[p].end(), got[p].begin(), got[p].end());
	}
	std::map<uint32_t, std::vector<uint8_t>> arrived;
	for (uint16_t p = 0; p < kPairs; p++) {
		EXPECT_GT(by_pair[p].size(), kFrames / kPairs / 2) << "pair " << p << " takes its share";
		for (const auto &f : by_pair[p]) {
			uint32_t i = 0;
			ASSERT_GE(f.size(), 64u);
			memcpy(&i, &f[f.size() - 4], 4);
			ASSERT_LT(i, kFrames);
			arrived[i] = f;
		}
	}
	ASSERT_EQ(arrived.size(), kFrames);
	for (uint32_t i = 0; i < kFrames; i++)
		ASSERT_EQ(arrived[i], in[i]) << "frame " << i;

	/* Sent: 10,000 frames over the pairs leave on the wire byte for byte. */
	std::vector<std::vector<uint8_t>> out;
	const Mac peer = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
	for (uint32_t i = 0; i < kFrames; i++)
		out.push_back(frame(peer, i, i % 10 == 0 ? 1514 : 64 + i % 64));
	std::vector<std::vector<uint8_t>> left;
	for (uint32_t i = 0; i < kFrames; i++) {
		const uint16_t p = uint16_t(i % kPairs);
		int ret;
		ASSERT_TRUE(eventually([&] {
			ret = qorsim_host_net_send(net_, p, nullptr, out[i].data(), out[i].size(), true);
			return ret != -EAGAIN;
		})) << i;
		ASSERT_EQ(ret, 0);
		if (i % 1024 == 1023) {
			auto more = wire_frames();
			left.insert(left.end(), more.begin(), more.end());
		}
	}
	ASSERT_TRUE(eventually([&] {
		auto more = wire_frames();
		left.insert(left.end(), more.begin(), more.end());
		return left.size() >= kFrames;
	}));
	std::map<uint32_t, std::vector<uint8_t>> sent;
	for (const auto &f : left) {
		uint32_t i = 0;
		ASSERT_GE(f.size(), 60u);
		memcpy(&i, &f[f.size() - 4], 4);
		ASSERT_LT(i, kFrames);
		EXPECT_TRUE(sent.emplace(i, f).second) << "frame " << i << " sent twice";
	}
	ASSERT_EQ(sent.size(), kFrames);
	for (uint32_t i = 0; i < kFrames; i++)
		ASSERT_EQ(sent[i], out[i]) << "frame " << i;

	/* The MAC table: a second unicast address and a multicast group. */
	const Mac extra = {0x02, 0x33, 0x44, 0x55, 0x66, 0x77};
	const Mac group = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x42};
	auto lands = [&](const Mac &dst) {
		const auto [matched, queued] = burst({frame(dst, 1)});
		receive(queued);
		return queued == 1;
	};
	EXPECT_TRUE(lands(mac));
	EXPECT_FALSE(lands(extra));
	EXPECT_FALSE(lands(group));
	std::vector<uint8_t> table;
	auto put_table = [&](const Mac &m) {
		const uint32_t one = 1;
		table.insert(table.end(), reinterpret_cast<const uint8_t *>(&one), reinterpret_cast<const uint8_t *>(&one) + 4);
		table.insert(table.end(), m.begin(), m.end());
	};
	put_table(extra);
	put_table(group);
	ack = 0xff;
	ASSERT_EQ(qorsim_host_net_ctrl(net_, 1, 0, table.data(), table.size(), 5000, &ack), 0);
	EXPECT_EQ(ack, 0);
	EXPECT_TRUE(eventually([&] { return lands(extra); }));
	EXPECT_TRUE(lands(group));
	EXPECT_TRUE(lands(mac));
	EXPECT_FALSE(lands({0x02, 9, 9, 9, 9, 9}));
}

// The driver resets the device while frames flow both ways: the device
// stops, every queue object and its counters are gone from the card, the
// steering takes no more frames, and the driver can bring it up again.
TEST_F(OqaTraffic, DriverResetMidTrafficLeavesNoQueueObject)
{
	const uint64_t wanted = bit(QORSIM_F_VERSION_1) | bit(QORSIM_NET_F_CSUM) | bit(QORSIM_NET_F_CTRL_VQ) |
				bit(QORSIM_NET_F_MQ) | bit(QORSIM_NET_F_MAC) | bit(QORSIM_NET_F_MRG_RXBUF);
	/* The queue counters objects the open keeps for each device. */
	const uint32_t counters = live_objects(kObjVirtioQCounters);
	EXPECT_EQ(live_objects(kObjVirtioNetQ), 0u);
	driver_up(wanted);
	ASSERT_FALSE(HasFatalFailure());
	EXPECT_EQ(live_objects(kObjVirtioNetQ), 2u * kPairs + 1) << "the data queues and the control queue";
	const Mac mac = dev_mac();

	/* Frames each way on another thread while the driver resets. */
	std::atomic<bool> stop{false};
	std::atomic<uint64_t> moved{0};
	std::thread traffic([&] {
		const Mac peer = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
		for (uint32_t i = 0; !stop; i++) {
			const auto in = frame(mac, i);
			const void *p = in.data();
			const size_t len = in.size();
			uint32_t matched = 0, queued = 0;
			(void)qorsim_host_wire_burst(host_, wire(), &p, &len, 1, &matched, &queued);
			const auto out = frame(peer, i);
			if (qorsim_host_net_send(net_, uint16_t(i % kPairs), nullptr, out.data(), out.size(), true) == 0)
				moved++;
		}
	});
	EXPECT_TRUE(eventually([&] { return moved > 200; }));
	ASSERT_EQ(qorsim_host_reset_device(host_, vhca_), 0);
	EXPECT_TRUE(eventually([&] { return stopped(); }));
	stop = true;
	traffic.join();
	EXPECT_TRUE(eventually([&] { return !regs().reset; })) << "the reset completed";
	EXPECT_EQ(live_objects(kObjVirtioNetQ), 0u) << "no queue object left";
	EXPECT_EQ(live_objects(kObjVirtioQCounters), counters);
	EXPECT_EQ(locked([](const zarnik_device &d) { return d.num_eth_queues; }), 0u);
	const auto [matched, queued] = burst({frame(mac, 1)});
	EXPECT_EQ(queued, 0u) << matched;

	/* Up again: the frames flow. */
	qorsim_host_net_close(net_);
	net_ = nullptr;
	driver_up(wanted);
	ASSERT_FALSE(HasFatalFailure());
	EXPECT_EQ(burst({frame(mac, 2)}).second, 1u);
	size_t got = 0;
	for (const auto &p : receive(1))
		got += p.size();
	EXPECT_EQ(got, 1u);
}

// The controller stops the device's data path and starts it again (as its
// health recovery does) while the driver keeps sending on every pair: the
// queue objects go away with frames posted and not yet taken, and the new
// start takes each transmit queue up at the first descriptor the device had
// not completed, so every frame leaves on the wire exactly once, each
// queue's frames in the order they were posted.
TEST_F(OqaTraffic, DataPathRestartedMidTrafficResumesEachTransmitQueue)
{
	const uint64_t wanted = bit(QORSIM_F_VERSION_1) | bit(QORSIM_NET_F_CSUM) | bit(QORSIM_NET_F_CTRL_VQ) |
				bit(QORSIM_NET_F_MQ) | bit(QORSIM_NET_F_MAC);
	driver_up(wanted);
	ASSERT_FALSE(HasFatalFailure());

	/* One driver thread per pair posts its share of the frames, waiting
	 * (bounded) while its ring is full. */
	constexpr uint32_t kSent = 20000;
	const Mac peer = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
	std::atomic<uint32_t> posted{0};
	std::atomic<int> send_error{0};
	std::vector<std::thread> senders;
	for (uint16_t p = 0; p < kPairs; p++)
		senders.emplace_back([&, p] {
			const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
			const uint16_t q = qorsim_host_net_queue(net_, p, true);
			for (uint32_t i = p; i < kSent; i += kPairs) {
				const auto f = frame(peer, i, 64 + i % 64);
				int ret;
				while ((ret = qorsim_host_net_send(net_, p, nullptr, f.data(), f.size(), false)) == -EAGAIN &&
				       std::chrono::steady_clock::now() < end)
					std::this_thread::sleep_for(std::chrono::microseconds(100));
				if (ret) {
					send_error = ret;
					return;
				}
				posted++;
				/* While the data path is down no queue object takes the
				 * notification: the frame waits in the ring. */
				ret = qorsim_host_net_kick(net_, q);
				if (ret && ret != -ENOENT) {
					send_error = ret;
					return;
				}
			}
		});
	/* Bounds as long as the senders' own: under a thread checker on a busy
	 * machine the 20,000 frames take far longer than the usual wait. */
	constexpr auto kLong = std::chrono::seconds(60);
	EXPECT_TRUE(eventually([&] { return posted > kSent / 4 || send_error; }, kLong));
	const uint32_t before = posted;
	EXPECT_EQ(zarnik_device_stop(dev_), 0);
	EXPECT_EQ(live_objects(kObjVirtioNetQ), 0u);
	/* The driver fills its rings meanwhile. */
	EXPECT_TRUE(eventually([&] { return posted >= before + 256 || send_error; }, kLong));
	EXPECT_EQ(zarnik_device_start(dev_), 0);
	EXPECT_TRUE(status() & ZARNIK_DEV_STARTED);
	for (auto &t : senders)
		t.join();
	ASSERT_EQ(send_error, 0);
	ASSERT_EQ(posted, kSent);

	std::vector<std::vector<uint8_t>> left;
	EXPECT_TRUE(eventually([&] {
		auto more = wire_frames();
		left.insert(left.end(), more.begin(), more.end());
		return left.size() >= kSent;
	}, kLong));
	std::array<std::vector<uint32_t>, kPairs> order;
	for (const auto &f : left) {
		uint32_t i = 0;
		ASSERT_GE(f.size(), 60u);
		memcpy(&i, &f[f.size() - 4], 4);
		ASSERT_LT(i, kSent);
		ASSERT_EQ(f, frame(peer, i, 64 + i % 64)) << "frame " << i;
		order[i % kPairs].push_back(i);
	}
	for (uint16_t p = 0; p < kPairs; p++) {
		std::vector<uint32_t> want;
		for (uint32_t i = p; i < kSent; i += kPairs)
			want.push_back(i);
		EXPECT_EQ(order[p], want) << "pair " << p << ": each frame once, in order";
	}
}

} // namespace
