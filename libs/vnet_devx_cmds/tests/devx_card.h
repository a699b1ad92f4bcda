// Fixture of the wrappers' tests: a simulated card of each test's own, the
// manager device opened with firmware access, and an object of the card
// (a transport domain) whose handle the commands "through a handle" go
// through. Every mailbox is recorded on its way (zarnik_test/fw_recorder.h);
// commands the card refuses are recorded all the same.
#pragma once

#include <gtest/gtest.h>

#include <infiniband/verbs.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <qor5/qor5dv.h>

#include "qorsim/bits.h"
#include "vnet_devx_cmds/vnet_devx_cmds.h"
#include "zarnik_test/fw_recorder.h"
#include "zarnik_test/sim_card.h"
#include "zarnik_test/syslog_capture.h"

namespace devx_test {

using zarnik_test::FwCall;
using zarnik_test::FwRecord;

// A big-endian field of an expected mailbox (the simulator's accessors).
struct Field {
	size_t bit;
	unsigned width;
	uint64_t value;
};

inline void put(std::vector<uint8_t> &buf, const Field &f)
{
	ASSERT_TRUE(qorsim::bits_set(buf.data(), buf.size(), uint32_t(f.bit), f.width, f.value))
		<< "field at " << f.bit << " outside " << buf.size() << " bytes";
}

// The running test's card: its manager context and the handle object.
struct Card {
	zarnik_test::SimCard sim;
	ibv_context *ctx = nullptr;
	qor5dv_devx_obj *obj = nullptr;
	uint32_t obj_id = 0;

	qor5dv_devx_obj *device = nullptr;
	uint32_t device_id = 0;
	std::vector<ibv_context *> others; // other devices' contexts (open())

	explicit Card(std::string config) : sim(std::move(config)) {}
	~Card()
	{
		if (device)
			qor5dv_devx_obj_destroy(device);
		if (obj)
			qor5dv_devx_obj_destroy(obj);
		for (ibv_context *o : others)
			if (o)
				ibv_close_device(o);
		if (ctx)
			ibv_close_device(ctx);
	}
	// Another device of the card, opened with firmware access until the test ends.
	ibv_context *open(const char *name)
	{
		others.push_back(sim.open_devx(name));
		return others.back();
	}
};

inline std::unique_ptr<Card> &card()
{
	static std::unique_ptr<Card> c;
	return c;
}
// The manager's context and the handle object of the running test.
inline ibv_context *ctx()
{
	return card()->ctx;
}
inline qor5dv_devx_obj *obj()
{
	return card()->obj;
}

// The device emulation object (type 0x15) of the card's first static PF, made
// once per test: what doorbell mappings name. Its id, 0 on failure.
inline uint32_t device_object()
{
	Card &c = *card();
	if (c.device)
		return c.device_id;
	std::vector<uint8_t> in(144), out(16);
	qorsim::bits_set(in.data(), in.size(), 0, 16, 0xa00);
	qorsim::bits_set(in.data(), in.size(), 48, 16, 0x15);
	qorsim::bits_set(in.data(), in.size(), 128 + 80, 16, 16); /* the sample card's first PF */
	qorsim::bits_set(in.data(), in.size(), 128 + 96, 1, 1);   /* enabled */
	qorsim::bits_set(in.data(), in.size(), 128 + 97, 1, 1);   /* resources on the manager */
	qorsim::bits_set(in.data(), in.size(), 128 + 104, 1, 1);  /* its EQs in software */
	qorsim::bits_set(in.data(), in.size(), 128 + 105, 1, 1);  /* doorbells mapped to CQs */
	c.device = qor5dv_devx_obj_create(c.ctx, in.data(), in.size(), out.data(), out.size());
	if (c.device)
		c.device_id = uint32_t(qorsim::bits_get(out.data(), out.size(), 64, 32));
	return c.device_id;
}

class DevxCardTest : public testing::Test {
protected:
	explicit DevxCardTest(std::string config = zarnik_test::qorsim_config()) : config_(std::move(config)) {}

	void SetUp() override
	{
		card() = std::make_unique<Card>(config_);
		Card &c = *card();
		ASSERT_TRUE(c.sim.start()) << c.sim.error();
		c.ctx = c.sim.open_devx();
		ASSERT_NE(c.ctx, nullptr) << strerror(errno);
		uint8_t in[16] = {}, out[16] = {};
		qorsim::bits_set(in, sizeof(in), 0, 16, 0x816); /* ALLOC_TRANSPORT_DOMAIN */
		c.obj = qor5dv_devx_obj_create(c.ctx, in, sizeof(in), out, sizeof(out));
		ASSERT_NE(c.obj, nullptr) << strerror(errno);
		c.obj_id = uint32_t(qorsim::bits_get(out, sizeof(out), 64, 32));
		zarnik_test::fw_clear();
		zarnik_test::syslog_clear();
	}
	void TearDown() override
	{
		zarnik_test::fw_edit_answers(nullptr);
		card().reset();
	}
	zarnik_test::SimCard &sim() { return card()->sim; }

	std::string config_;
};

} // namespace devx_test
