// Direct-rule steering through libqor5 against the daemon: domains, tables,
// matchers and rules with their checks, rules forwarding to TIRs of the
// device, frames on a device's wire landing on RQs, and the session's end.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <infiniband/verbs.h>
#include <qor5/qor5dv.h>

#include "qorsim/proto/steer.h"
#include "qorsim_host/qorsim_host.h"
#include "sim_fixture.h"
#include "vnet_devx_cmds/vnet_devx_cmds.h"
#include "zarnik_test/card_rqs.h"

namespace qorsim_test {
namespace {

// A TIR of the context's device sending to one RQ of its own.
struct DirectTir {
	// These stay null until their step succeeds, so a test need only check action to know that the
	// whole chain was built.
	qor5dv_devx_obj *td = nullptr, *rq = nullptr, *tir = nullptr;
	qor5dv_dr_action *action = nullptr;
	uint32_t rqn = 0;
	ibv_pd *pd = nullptr;

	// The order follows the numbers each step needs: the RQ takes the protection domain's number,
	// the TIR takes the RQ's and the transport domain's, and the action wraps the TIR. The first
	// failure ends the constructor and leaves the later members null.
	explicit DirectTir(ibv_context *ctx)
	{
		pd = ibv_alloc_pd(ctx);
		uint32_t tdn = 0;
		td = qor_devx_td_create(ctx, &tdn);
		const uint32_t pdn = pd ? zarnik_test::card_pdn(pd) : 0;
		if (!td || !pdn)
			return;
		rq = zarnik_test::card_rq_create(ctx, pdn, &rqn);
		if (!rq)
			return;
		vnet_tir_devx_attr t{};
		t.inline_rqn = rqn;
		t.transport_domain = tdn;
		uint32_t tirn = 0;
		tir = qor_devx_cmd_create_tir(ctx, &t, &tirn);
		if (tir)
			action = qor5dv_dr_action_create_dest_devx_tir(tir);
	}
	// Goes from user to used: the action before its TIR, the TIR before the RQ and transport
	// domain it names, the protection domain last. Null members are skipped, which makes a
	// half-built object destroyable.
	~DirectTir()
	{
		if (action)
			qor5dv_dr_action_destroy(action);
		for (qor5dv_devx_obj *o : {tir, rq, td})
			if (o)
				qor_devx_obj_destroy(o);
		if (pd)
			ibv_dealloc_pd(pd);
	}
};

// Builds a 60-byte frame with a zero source MAC and EtherType 0x88b5, so there is no IP header and
// the destination MAC is the field that tells these frames apart.
std::vector<uint8_t> frame_to(const uint8_t mac[6])
{
	std::vector<uint8_t> f(mac, mac + 6);
	f.resize(60, 0);
	f[12] = 0x88;
	f[13] = 0xb5;
	return f;
}

constexpr uint8_t kMac[6] = {0x02, 0, 0, 0, 0, 0x11};

// Adds a host-side connection to the daemon, which shows the card's own object counts and puts
// frames on the wire, and a mask and value that select kMac.
class SteerMsgs : public SimTest {
protected:
	void SetUp() override
	{
		SimTest::SetUp();
		// A failed ASSERT in the base SetUp returns only from that function, so the failure has to
		// be looked up here before going on.
		if (HasFatalFailure())
			return;
		host_ = qorsim_host_open(nullptr);
		ASSERT_NE(host_, nullptr);
		mask_ = param();
		value_ = param();
		/* Destination MAC: bits 64-111 of the match layout. */
		memset(bytes(mask_) + 8, 0xff, 6);
		// Same offset as in the mask: bit 64 is byte 8. The other mask bytes stay zero, so the
		// remaining fields don't matter to a match.
		memcpy(bytes(value_) + 8, kMac, 6);
	}
	void TearDown() override
	{
		free(mask_);
		free(value_);
		// Closed before the base class stops the daemon it is connected to.
		if (host_)
			qorsim_host_close(host_);
		SimTest::TearDown();
	}
	// The match buffer follows the header in the same allocation, hence the added len, and
	// match_sz tells the library how long it is. The caller frees the result.
	static qor5dv_flow_match_parameters *param(size_t len = 512)
	{
		auto *p = static_cast<qor5dv_flow_match_parameters *>(calloc(1, sizeof(qor5dv_flow_match_parameters) + len));
		p->match_sz = len;
		return p;
	}
	static uint8_t *bytes(qor5dv_flow_match_parameters *p) { return reinterpret_cast<uint8_t *>(p->match_buf); }
	// The steering objects the card holds for a device: domains, tables,
	// matchers, rules, TIRs, RQ tables.
	std::vector<uint32_t> census(const char *dev)
	{
		qorsim_host_steer_objects o{};
		EXPECT_EQ(qorsim_host_steer_objects_get(host_, dev, &o), 0);
		return {o.domains, o.tables, o.matchers, o.rules, o.tirs, o.rqts};
	}
	// Returns 0 with the RQ's number in rqn when a rule took the frame, -ENOENT when none did and
	// -ENODEV for an unknown device.
	int land(const char *dev, const uint8_t mac[6], uint32_t *rqn)
	{
		const std::vector<uint8_t> f = frame_to(mac);
		return qorsim_host_wire_inject(host_, dev, f.data(), f.size(), rqn);
	}

	qorsim_host *host_ = nullptr;
	qor5dv_flow_match_parameters *mask_ = nullptr, *value_ = nullptr;
};

TEST_F(SteerMsgs, RuleToADirectTirTakesMatchingFrames)
{
	DirectTir t(ctx_);
	ASSERT_NE(t.action, nullptr) << strerror(errno);
	qor5dv_dr_domain *dom = qor5dv_dr_domain_create(ctx_, QOR5DV_DR_DOMAIN_TYPE_NIC_RX);
	ASSERT_NE(dom, nullptr) << strerror(errno);
	// Only table level 0 is accepted here; errno is checked right away, before another call can
	// change it.
	EXPECT_EQ(qor5dv_dr_table_create(dom, 1), nullptr);
	EXPECT_EQ(errno, EOPNOTSUPP);
	qor5dv_dr_table *tbl = qor5dv_dr_table_create(dom, 0);
	ASSERT_NE(tbl, nullptr);
	// The arguments after the table are priority 3 and criteria 2. Criteria 1 with the same mask
	// is accepted just below, so the criteria alone cause the refusal.
	EXPECT_EQ(qor5dv_dr_matcher_create(tbl, 3, 2, mask_), nullptr);
	EXPECT_EQ(errno, EOPNOTSUPP);
	qor5dv_dr_matcher *m = qor5dv_dr_matcher_create(tbl, 3, 1, mask_);
	ASSERT_NE(m, nullptr);
	// A second action is refused even when it is the same TIR again.
	qor5dv_dr_action *two[2] = {t.action, t.action};
	EXPECT_EQ(qor5dv_dr_rule_create(m, value_, 2, two), nullptr);
	qor5dv_dr_rule *r = qor5dv_dr_rule_create(m, value_, 1, &t.action);
	ASSERT_NE(r, nullptr) << strerror(errno);
	// One of each object down to the TIR, and no RQ table, since the TIR names its RQ directly.
	// The second device must not show any of them.
	EXPECT_EQ(census("qor5_0"), (std::vector<uint32_t>{1, 1, 1, 1, 1, 0}));
	EXPECT_EQ(census("qor5_1"), (std::vector<uint32_t>{0, 0, 0, 0, 0, 0}));
	qorsim_host_steer_objects none{};
	EXPECT_EQ(qorsim_host_steer_objects_get(host_, "qor5_9", &none), -ENODEV);

	uint32_t rqn = 0;
	ASSERT_EQ(land("qor5_0", kMac, &rqn), 0);
	EXPECT_EQ(rqn, t.rqn);
	uint64_t n = 0;
	ASSERT_EQ(qorsim_host_rq_arrivals(host_, t.rqn, &n), 0);
	EXPECT_EQ(n, 1u);
	// Differs from kMac in the last byte only, 0x12 against 0x11, so a match on fewer than six
	// bytes would show up.
	const uint8_t other[6] = {0x02, 0, 0, 0, 0, 0x12};
	EXPECT_EQ(land("qor5_0", other, &rqn), -ENOENT);
	EXPECT_EQ(land("qor5_1", kMac, &rqn), -ENOENT);

	/* Parents stay while they have children; a failed destroy keeps the object. */
	EXPECT_EQ(qor5dv_dr_matcher_destroy(m), -EBUSY);
	EXPECT_EQ(qor5dv_dr_table_destroy(tbl), -EBUSY);
	EXPECT_EQ(qor5dv_dr_domain_destroy(dom), -EBUSY);
	// With a count of 1 the fault hits the first rule destroy and not the second. The frame
	// landing between the two shows that the rule outlived the failed destroy and that its handle
	// is still good.
	qorsim_host_fault f{};
	f.match_opcode = true;
	f.opcode = qorsim::kFaultDrRuleDestroy;
	f.status = 1;
	f.count = 1;
	ASSERT_EQ(qorsim_host_inject_fault(host_, &f), 0);
	EXPECT_EQ(qor5dv_dr_rule_destroy(r), -EIO);
	EXPECT_EQ(land("qor5_0", kMac, &rqn), 0);
	EXPECT_EQ(qor5dv_dr_rule_destroy(r), 0);
	EXPECT_EQ(land("qor5_0", kMac, &rqn), -ENOENT);
	EXPECT_EQ(qor5dv_dr_matcher_destroy(m), 0);
	EXPECT_EQ(qor5dv_dr_table_destroy(tbl), 0);
	EXPECT_EQ(qor5dv_dr_domain_destroy(dom), 0);
	// The TIR is still counted because t is destroyed only when the test body returns, which is
	// before TearDown closes ctx_.
	EXPECT_EQ(census("qor5_0"), (std::vector<uint32_t>{0, 0, 0, 0, 1, 0}));
}

TEST_F(SteerMsgs, RefusedRequests)
{
	/* A TIR of another device. */
	ibv_context *ctx1 = open_devx("qor5_1");
	ASSERT_NE(ctx1, nullptr);
	{
		// The inner block makes t1 go away before its context ctx1 is closed.
		DirectTir t1(ctx1);
		ASSERT_NE(t1.action, nullptr);
		qor5dv_dr_domain *dom = qor5dv_dr_domain_create(ctx_, QOR5DV_DR_DOMAIN_TYPE_NIC_RX);
		qor5dv_dr_table *tbl = qor5dv_dr_table_create(dom, 0);
		qor5dv_dr_matcher *m = qor5dv_dr_matcher_create(tbl, 0, 1, mask_);
		ASSERT_NE(m, nullptr);
		// The matcher is on qor5_0 and the action's TIR on qor5_1; the same call with a TIR of the
		// matcher's device succeeds in the test above.
		EXPECT_EQ(qor5dv_dr_rule_create(m, value_, 1, &t1.action), nullptr);
		EXPECT_EQ(errno, EINVAL);
		/* A mask longer than the match layout. */
		qor5dv_flow_match_parameters *big = param(520);
		EXPECT_EQ(qor5dv_dr_matcher_create(tbl, 0, 1, big), nullptr);
		EXPECT_EQ(errno, EINVAL);
		free(big);
		EXPECT_EQ(qor5dv_dr_domain_create(ctx_, qor5dv_dr_domain_type(7)), nullptr);
		EXPECT_EQ(errno, EOPNOTSUPP);
		EXPECT_EQ(qor5dv_dr_matcher_destroy(m), 0);
		EXPECT_EQ(qor5dv_dr_table_destroy(tbl), 0);
		EXPECT_EQ(qor5dv_dr_domain_destroy(dom), 0);
	}
	EXPECT_EQ(ibv_close_device(ctx1), 0);

	/* The wire: unknown device, runt and oversized frames. */
	uint32_t rqn = 0;
	EXPECT_EQ(land("qor5_9", kMac, &rqn), -ENODEV);
	// One byte short of an Ethernet header, which is 6 + 6 + 2 = 14 bytes.
	const uint8_t runt[13] = {};
	EXPECT_EQ(qorsim_host_wire_inject(host_, "qor5_0", runt, sizeof(runt), &rqn), -EINVAL);
	std::vector<uint8_t> jumbo(qorsim::kWireFrameMax + 1);
	EXPECT_EQ(qorsim_host_wire_inject(host_, "qor5_0", jumbo.data(), jumbo.size(), &rqn), -EINVAL);
	EXPECT_EQ(qorsim_host_wire_inject(host_, "qor5_0", nullptr, 60, &rqn), -EINVAL);

	/* Creation faults reach the caller. */
	qorsim_host_fault f{};
	f.match_opcode = true;
	f.opcode = qorsim::kFaultDrDomainCreate;
	f.status = 1;
	// The error set here is the errno the caller sees. The rule-destroy fault of the first test
	// leaves err at 0 and comes back as EIO.
	f.err = ENOSPC;
	f.count = 1;
	ASSERT_EQ(qorsim_host_inject_fault(host_, &f), 0);
	EXPECT_EQ(qor5dv_dr_domain_create(ctx_, QOR5DV_DR_DOMAIN_TYPE_NIC_RX), nullptr);
	EXPECT_EQ(errno, ENOSPC);
}

TEST_F(SteerMsgs, SessionEndDropsItsRules)
{
	// A second context on the same device is a session of its own, so it can end while the
	// fixture's ctx_ stays open.
	ibv_context *ctx2 = open_devx("qor5_0");
	ASSERT_NE(ctx2, nullptr);
	DirectTir *t = new DirectTir(ctx2);
	ASSERT_NE(t->action, nullptr);
	qor5dv_dr_domain *dom = qor5dv_dr_domain_create(ctx2, QOR5DV_DR_DOMAIN_TYPE_NIC_RX);
	qor5dv_dr_table *tbl = qor5dv_dr_table_create(dom, 0);
	qor5dv_dr_matcher *m = qor5dv_dr_matcher_create(tbl, 0, 1, mask_);
	qor5dv_dr_rule *r = qor5dv_dr_rule_create(m, value_, 1, &t->action);
	ASSERT_NE(r, nullptr);
	uint32_t rqn = 0;
	ASSERT_EQ(land("qor5_0", kMac, &rqn), 0);
	/* The process lets go of the device without destroying anything. */
	qor5dv_devx_obj *objs[] = {t->tir, t->rq, t->td};
	ibv_pd *pd = t->pd;
	qor5dv_dr_action_destroy(t->action);
	t->action = nullptr;
	// Emptied so that the destructor has nothing to destroy; otherwise it would remove the objects
	// itself and leave nothing for the session's end to drop.
	t->tir = t->rq = t->td = nullptr;
	t->pd = nullptr;
	delete t;
	EXPECT_EQ(ibv_close_device(ctx2), 0);
	// The card may drop the session's rules a little after the close returns, so this polls for up
	// to about a second (100 times 10 ms) until the frame no longer lands.
	for (int i = 0; i < 100 && land("qor5_0", kMac, &rqn) == 0; i++)
		usleep(10000);
	EXPECT_EQ(land("qor5_0", kMac, &rqn), -ENOENT);
	EXPECT_EQ(census("qor5_0"), (std::vector<uint32_t>{0, 0, 0, 0, 0, 0}));
	/* What is left of the handles here. */
	EXPECT_EQ(ibv_dealloc_pd(pd), 0);
	for (qor5dv_devx_obj *o : objs)
		free(o);
	free(r);
	free(dom);
	free(tbl);
	free(m);
}

} // namespace
} // namespace qorsim_test
