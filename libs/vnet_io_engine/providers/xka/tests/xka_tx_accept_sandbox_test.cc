// Transmit end to end on the accelerator provider: the controller started
// from a providers settings file on "libprovider-xka", the host's virtio-net
// driver on the first static PF with one queue pair (VERSION_1, CSUM,
// GUEST_CSUM, HOST_TSO4, a vector per queue) at DRIVER_OK; the frames it
// sends leave on the wire of the PF's SF byte for byte, and the transmit
// queue's vector fires.
#include "xka_accept_fixture.h"

namespace {

TEST_F(XkaAccept, HostDriverFramesLeaveOnTheWireByteForByte)
{
	qorsim_host_net *net = nullptr;
	uint16_t vhca = 0;
	std::string wire;
	uint64_t mac = 0;
	ASSERT_NO_FATAL_FAILURE(open_first_pf(&net, &vhca, &wire, &mac));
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
	EXPECT_TRUE(eventually(
		[&] {
			wire_frames(wire, got);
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
