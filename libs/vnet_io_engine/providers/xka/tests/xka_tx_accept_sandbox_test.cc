// Transmit end to end on the accelerator provider: the controller started
// from a providers settings file on "libprovider-xka", the host's virtio-net
// driver on the first static PF with one queue pair (VERSION_1, CSUM,
// GUEST_CSUM, HOST_TSO4, a vector per queue) at DRIVER_OK; the frames it
// sends leave on the wire of the PF's SF byte for byte, and the transmit
// queue's vector fires.
#include <qorsim_host/qorsim_host_net.h>

#include "xka_accept_fixture.h"

namespace {

TEST_F(XkaAccept, HostDriverFramesLeaveOnTheWireByteForByte)
{
	int err = -1;
	ctx_ = zarnik_init(&attr_, no_handler, ZARNIK_MODE_NORM, &err);
	ASSERT_NE(ctx_, nullptr) << err;
	ASSERT_EQ(zarnik_load(ctx_), 0);
	zarnik_device *dev = &ctx_->dev_list[0];
	ASSERT_TRUE(status_bits(dev) & ZARNIK_DEV_OPENED);
	pthread_mutex_lock(&dev->lock);
	const uint16_t vhca = uint16_t(dev->plix.pci->mpci.vhca_id);
	const std::string wire = dev->sf_ctx->rdma_dev_name;
	pthread_mutex_unlock(&dev->lock);

	qorsim_host_net_cfg cfg{};
	cfg.features = 1ull << QORSIM_F_VERSION_1 | 1ull << QORSIM_NET_F_CSUM | 1ull << QORSIM_NET_F_GUEST_CSUM |
		       1ull << QORSIM_NET_F_HOST_TSO4;
	cfg.pairs = 1;
	cfg.queue_size = 256;
	cfg.rx_buf_len = 2048;
	cfg.tx_buf_len = 12 + 2048;
	cfg.reset_wait_ms = 10000;
	qorsim_host_net *net = nullptr;
	ASSERT_EQ(qorsim_host_net_open(host_, vhca, &cfg, &net), 0);
	ASSERT_TRUE(eventually([&] { return (status_bits(dev) & ZARNIK_DEV_STARTED) != 0; }));
	const uint16_t txq = qorsim_host_net_queue(net, 0, true);
	const uint16_t vector = qorsim_host_net_vector(net, txq);
	const uint64_t irq0 = msix(vhca, vector);

	// 1,000 frames of 64 and 1500 bytes, alternating, each kicked.
	std::vector<std::vector<uint8_t>> sent;
	for (uint32_t i = 0; i < 1000; i++) {
		std::vector<uint8_t> f(i % 2 ? 1500 : 64);
		for (size_t b = 0; b < f.size(); b++)
			f[b] = uint8_t(b * 31 + i);
		f[12] = 0x88; // not IP: no offload touches it
		f[13] = 0xb5;
		// A full ring takes the frame once the card gave descriptors back.
		int ret = -EAGAIN;
		EXPECT_TRUE(eventually([&] {
			ret = qorsim_host_net_send(net, 0, nullptr, f.data(), f.size(), true);
			return ret != -EAGAIN;
		}));
		ASSERT_EQ(ret, 0) << "frame " << i;
		sent.push_back(std::move(f));
	}
	std::vector<std::vector<uint8_t>> got;
	std::vector<uint8_t> buf(1 << 20);
	EXPECT_TRUE(eventually(
		[&] {
			uint32_t n = 0;
			size_t used = 0;
			EXPECT_EQ(qorsim_host_wire_read(host_, wire.c_str(), buf.data(), buf.size(), &n, &used, nullptr), 0);
			for (size_t at = 0; at + 4 <= used;) {
				uint32_t len = 0;
				memcpy(&len, &buf[at], 4);
				if (len > used - at - 4)
					break;
				got.emplace_back(buf.begin() + long(at + 4), buf.begin() + long(at + 4 + len));
				at += 4 + len;
			}
			return got.size() >= sent.size();
		},
		std::chrono::seconds(60)));
	ASSERT_EQ(got.size(), sent.size());
	for (size_t i = 0; i < sent.size(); i++)
		EXPECT_EQ(got[i], sent[i]) << "frame " << i;
	EXPECT_GT(msix(vhca, vector), irq0) << "the transmit queue's vector";
	qorsim_host_net_close(net);
}

} // namespace
