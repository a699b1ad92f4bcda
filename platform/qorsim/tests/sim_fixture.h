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

struct Mailbox {
	std::vector<uint8_t> in, out;
	int ret = 0;
	int err = 0;
	uint8_t status() const { return out.empty() ? 0 : out[0]; }
	uint32_t syndrome() const { return uint32_t(bits_get(out.data(), out.size(), 32, 32)); }
	uint64_t get(uint32_t off, uint32_t width) const { return bits_get(out.data(), out.size(), off, width); }
};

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
	m.out.assign(outlen, 0xee);
	errno = 0;
	m.ret = qor5dv_devx_general_cmd(ctx, m.in.data(), m.in.size(), m.out.data(), m.out.size());
	m.err = errno;
	return m;
}

// Opens `name` of the device list with firmware access.
inline struct ibv_context *open_devx(const char *name, uint32_t flags = QOR5DV_CONTEXT_FLAGS_DEVX)
{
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
	ibv_free_device_list(list);
	return ctx;
}

class SimTest : public testing::Test {
protected:
	explicit SimTest(std::string config = zarnik_test::qorsim_config()) : sim_(std::move(config)) {}

	void SetUp() override
	{
		ASSERT_TRUE(sim_.start()) << sim_.error();
		ctx_ = open_devx("qor5_0");
		ASSERT_NE(ctx_, nullptr) << strerror(errno);
	}

	void TearDown() override
	{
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
