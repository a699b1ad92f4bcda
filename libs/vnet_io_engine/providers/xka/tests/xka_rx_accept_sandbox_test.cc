// Both ways end to end on the accelerator provider: the controller started
// from a providers settings file on "libprovider-xka", the host's virtio-net
// driver on the first static PF with one queue pair at DRIVER_OK. Frames to
// the device's MAC on the wire of the PF's SF reach the driver byte for
// byte while the driver's frames leave on that wire; each queue's vector
// fires.
#include "xka_accept_fixture.h"

namespace {

// A frame of `len` bytes to `mac` that is not IP (no offload touches it).
std::vector<uint8_t> frame_to(uint64_t mac, size_t len, uint32_t seed)
{
	std::vector<uint8_t> f(len);
	for (size_t b = 0; b < len; b++)
		f[b] = uint8_t(b * 7 + seed);
	for (int i = 0; i < 6; i++)
		f[size_t(i)] = uint8_t(mac >> (8 * (5 - i)));
	f[6] = 0x02; // a locally administered source
	f[12] = 0x88;
	f[13] = 0xb5;
	return f;
}

TEST_F(XkaAccept, FramesTravelBothWaysBetweenTheWireAndTheHostDriver)
{
	qorsim_host_net *net = nullptr;
	uint16_t vhca = 0;
	std::string wire;
	uint64_t mac = 0;
	ASSERT_NO_FATAL_FAILURE(open_first_pf(&net, &vhca, &wire, &mac));
	const uint16_t rxq = qorsim_host_net_queue(net, 0, false), txq = qorsim_host_net_queue(net, 0, true);
	const uint16_t rx_vector = qorsim_host_net_vector(net, rxq), tx_vector = qorsim_host_net_vector(net, txq);
	const uint64_t rx_irq0 = msix(vhca, rx_vector), tx_irq0 = msix(vhca, tx_vector);

	// 1,000 frames each way, 64 and 1500 bytes alternating, in rounds of
	// 32: the wire's frames, then the driver's.
	constexpr uint32_t kFrames = 1000, kRound = 32;
	std::vector<std::vector<uint8_t>> in, out, got_in, got_out;
	std::vector<uint8_t> buf(2048);
	// The device posts the driver's buffers after DRIVER_OK: until then a
	// frame finds none and is dropped. Probes (60 bytes, left out below)
	// until one arrives.
	const std::vector<uint8_t> probe = frame_to(mac, 60, 0xee);
	ASSERT_TRUE(eventually(
		[&] {
			uint32_t rqn = 0;
			EXPECT_EQ(qorsim_host_wire_inject(host_, wire.c_str(), probe.data(), probe.size(), &rqn), 0);
			size_t len = 0;
			qorsim_net_hdr hdr{};
			return qorsim_host_net_recv(net, 0, buf.data(), buf.size(), &len, &hdr) == 0;
		},
		std::chrono::seconds(60)));
	for (uint32_t at = 0; at < kFrames; at += kRound) {
		const uint32_t n = std::min(kRound, kFrames - at);
		for (uint32_t i = at; i < at + n; i++) {
			in.push_back(frame_to(mac, i % 2 ? 1500 : 64, i));
			uint32_t rqn = 0;
			ASSERT_EQ(qorsim_host_wire_inject(host_, wire.c_str(), in.back().data(), in.back().size(), &rqn), 0)
				<< "frame " << i << " is steered";
			std::vector<uint8_t> f = frame_to(0x020000000001ull, i % 2 ? 64 : 1500, i + 1);
			int ret = -EAGAIN;
			EXPECT_TRUE(eventually([&] {
				ret = qorsim_host_net_send(net, 0, nullptr, f.data(), f.size(), true);
				return ret != -EAGAIN;
			}));
			ASSERT_EQ(ret, 0) << "frame " << i;
			out.push_back(std::move(f));
		}
		ASSERT_TRUE(eventually(
			[&] {
				size_t len = 0;
				qorsim_net_hdr hdr{};
				while (qorsim_host_net_recv(net, 0, buf.data(), buf.size(), &len, &hdr) == 0)
					if (len != probe.size())
						got_in.emplace_back(buf.begin(), buf.begin() + long(len));
				return got_in.size() >= in.size();
			},
			std::chrono::seconds(60)))
			<< got_in.size() << " of " << in.size() << " frames received";
	}
	EXPECT_TRUE(eventually(
		[&] {
			wire_frames(wire, got_out);
			return got_out.size() >= out.size();
		},
		std::chrono::seconds(60)));
	ASSERT_EQ(got_in.size(), in.size());
	for (size_t i = 0; i < in.size(); i++)
		EXPECT_EQ(got_in[i], in[i]) << "received frame " << i;
	ASSERT_EQ(got_out.size(), out.size());
	for (size_t i = 0; i < out.size(); i++)
		EXPECT_EQ(got_out[i], out[i]) << "sent frame " << i;
	EXPECT_GT(msix(vhca, rx_vector), rx_irq0) << "the receive queue's vector";
	EXPECT_GT(msix(vhca, tx_vector), tx_irq0) << "the transmit queue's vector";
	qorsim_host_net_close(net);
}

} // namespace
