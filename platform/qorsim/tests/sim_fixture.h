// Shared set-up of the daemon tests: a daemon of the test's own and an opened
// emulation-manager context, with a mailbox helper.
#pragma once

#include <gtest/gtest.h>
#include <infiniband/verbs.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "qor5/qor5dv.h"
#include "qorsim/bits.h"
#include "zarnik_test/qorsim_daemon.h"

namespace qorsim_test {

using qorsim::bits_get;
using qorsim::bits_set;

// Keeps what one command sent, what came back, the call's return value and its errno, so that a
// test can check each on its own. Offsets are in bits from the start of the output: the status is
// byte 0 and the syndrome is bits 32-63.
struct Mailbox {
	std::vector<uint8_t> in, out;
	int ret = 0;
	int err = 0;
	// An empty output also reads as 0, so a status of 0 means something only together with ret.
	uint8_t status() const { return out.empty() ? 0 : out[0]; }
	uint32_t syndrome() const { return uint32_t(bits_get(out.data(), out.size(), 32, 32)); }
	uint64_t get(uint32_t off, uint32_t width) const { return bits_get(out.data(), out.size(), off, width); }
};

// The header takes the opcode in bits 0-15 and the modifier in bits 48-63, so len, in bytes, has
// to be at least 8. Whatever the caller doesn't set stays zero.
inline std::vector<uint8_t> mailbox_in(uint16_t opcode, uint16_t op_mod, size_t len)
{
	std::vector<uint8_t> in(len, 0);
	bits_set(in.data(), in.size(), 0, 16, opcode);
	bits_set(in.data(), in.size(), 48, 16, op_mod);
	return in;
}

inline Mailbox run_cmd(struct ibv_context *ctx, std::vector<uint8_t> in, size_t outlen)
{
	Mailbox m;
	m.in = std::move(in);
	// Filled with 0xee rather than zero, so that bytes the command never wrote can't pass for a
	// zero status or syndrome.
	m.out.assign(outlen, 0xee);
	// Cleared first and read straight after the call, so that m.err can't hold an error of an
	// earlier call.
	errno = 0;
	m.ret = qor5dv_devx_general_cmd(ctx, m.in.data(), m.in.size(), m.out.data(), m.out.size());
	m.err = errno;
	return m;
}

// Opens `name` of the device list with firmware access.
inline struct ibv_context *open_devx(const char *name, uint32_t flags = QOR5DV_CONTEXT_FLAGS_DEVX)
{
	// Null stands both for a list that can't be read and for a name that isn't in it. The caller
	// closes the context it gets.
	int num = 0;
	struct ibv_device **list = ibv_get_device_list(&num);
	if (!list)
		return nullptr;
	struct ibv_context *ctx = nullptr;
	for (int i = 0; i < num; i++) {
		if (!strcmp(ibv_get_device_name(list[i]), name)) {
			struct qor5dv_context_attr attr = {flags, 0};
			ctx = qor5dv_open_device(list[i], &attr);
		}
	}
	// libibverbs lets an opened context outlive the list it was opened from.
	ibv_free_device_list(list);
	return ctx;
}

class SimTest : public testing::Test {
protected:
	explicit SimTest(std::string config = zarnik_test::qorsim_config()) : sim_(std::move(config)) {}

	void SetUp() override
	{
		ASSERT_TRUE(sim_.start()) << sim_.error();
		// Opened only after the daemon has started. If an assertion here fails, ctx_ stays null
		// and TearDown skips the close.
		ctx_ = open_devx("qor5_0");
		ASSERT_NE(ctx_, nullptr) << strerror(errno);
	}

	void TearDown() override
	{
		// The context is closed while the daemon still runs; stopping the daemon comes last.
		if (ctx_) {
			EXPECT_EQ(ibv_close_device(ctx_), 0);
		}
		EXPECT_EQ(sim_.stop(), 0);
	}

	Mailbox cmd(std::vector<uint8_t> in, size_t outlen) { return run_cmd(ctx_, std::move(in), outlen); }

	zarnik_test::QorsimDaemon sim_;
	struct ibv_context *ctx_ = nullptr;
};

} // namespace qorsim_test

namespace qorsim_test {

constexpr uint16_t kOpQueryHcaCap = 0x100;
constexpr uint16_t kOpQueryNicVport = 0x754;
constexpr uint16_t kOpQueryEmulatedFunctions = 0xb03;
constexpr uint16_t kOpHotplug = 0xb20;
constexpr uint16_t kOpHotunplug = 0xb21;
constexpr uint16_t kOpQueryVuid = 0xb22;
constexpr uint16_t kOpCreateGeneralObject = 0xa00;
constexpr uint16_t kOpQueryGeneralObject = 0xa02;
constexpr uint16_t kObjVirtioQCounters = 0x1c;

// A HOTPLUG_DEVICE input for a virtio-net PF that the sample card accepts.
inline std::vector<uint8_t> hotplug_in(uint16_t total_vf = 4)
{
	std::vector<uint8_t> in = mailbox_in(kOpHotplug, 0, 272);
	// Offsets and widths are in bits: total_vf at 224, 16 wide, fills bytes 28-29 of the 272.
	auto set = [&](uint32_t off, uint32_t w, uint64_t v) { bits_set(in.data(), in.size(), off, w, v); };
	set(215, 1, 1);          /* initial registers valid */
	set(216, 8, 1);          /* virtio-net */
	set(224, 16, total_vf);
	set(256, 16, 0x1041);
	set(272, 16, 0x1af4);
	set(296, 24, 0x020000);
	set(336, 16, 0x1af4);
	set(368, 16, 9);         /* MSI-X vectors */
	set(640, 64, 1ull << 32);
	set(720, 16, 256);       /* queue size */
	set(768, 32, 0x00a1b2c3);
	set(800, 16, 0xd4e5);
	set(832, 16, 4);         /* queue pairs */
	set(848, 16, 1500);
	return in;
}

inline std::vector<uint8_t> hotunplug_in(uint16_t vhca_id)
{
	std::vector<uint8_t> in = mailbox_in(kOpHotunplug, 0, 272);
	bits_set(in.data(), in.size(), 240, 16, vhca_id);
	return in;
}

inline std::vector<uint8_t> query_functions_in(uint16_t op_mod, uint16_t pf_vhca_id = 0)
{
	std::vector<uint8_t> in = mailbox_in(kOpQueryEmulatedFunctions, op_mod, 16);
	// Bits 112-127 are the last two bytes of the 16-byte input.
	bits_set(in.data(), in.size(), 112, 16, pf_vhca_id);
	return in;
}

inline std::vector<uint8_t> query_vuid_in(uint16_t vhca_id)
{
	std::vector<uint8_t> in = mailbox_in(kOpQueryVuid, 0, 16);
	bits_set(in.data(), in.size(), 112, 16, vhca_id);
	return in;
}

inline std::string vuid_of(const Mailbox &m, size_t entry = 0)
{
	// Entries start at byte 64 and are 128 bytes apart, so entry 1 starts at byte 192 and needs an
	// output of at least 320 bytes. strnlen stops at the slot's end when an entry fills it without
	// a terminator.
	const char *p = reinterpret_cast<const char *>(m.out.data() + 64 + entry * 128);
	return std::string(p, strnlen(p, 128));
}

} // namespace qorsim_test
