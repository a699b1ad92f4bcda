// The controller on the accelerator provider end to end, on a qorsimd of the
// test's own, as the service runs it and as a host and an operator drive it:
// - the start builds 128 loopback DMA queues in RTS and 64 auxiliary
//   handlers on the AUX units, as the card's own tables show them;
// - the host's driver takes a static PF to DRIVER_OK with a configuration
//   vector and no queue: MSI-X messages on that vector only (the vector's
//   creation raises it once, the start's link-up once more);
// - the operator's client takes the link down: one more, on that vector only;
// - a DMA queue the card puts in error serves again after one scan period;
// - unload and destroy leave the card's tables as the start found them.
#include "xka_accept_fixture.h"

namespace {

TEST_F(XkaAccept, StartDriverOkLinkDownQueueRecoveryAndDestroy)
{
	const auto census_before = census(host_);
	ASSERT_TRUE(accel_table(host_).empty());

	/* The controller started as the service starts it, on the accelerator. */
	int err = -1;
	ctx_ = zarnik_init(&attr_, no_handler, ZARNIK_MODE_NORM, &err);
	ASSERT_NE(ctx_, nullptr) << err;
	ASSERT_EQ(err, 0);
	ASSERT_EQ(zarnik_load(ctx_), 0);
	ondrevia_sim::service_ctx svc{ctx_};
	ASSERT_TRUE(port_.start(&svc));

	/* The card's tables: 128 QPs in RTS, each connected to itself by
	 * force-loopback; 32 "rq_aux_%d" and 32 "sq_aux_%d" handlers started on
	 * the AUX units. */
	const std::set<uint32_t> aux_units = {16, 17, 18, 19, 20};
	std::set<uint32_t> qpns;
	std::set<std::string> aux_names;
	for (const auto &r : accel_table(host_)) {
		if (r.kind == QORSIM_HOST_ACCEL_QP) {
			SCOPED_TRACE(r.id);
			EXPECT_EQ(r.value, 3u) << "RTS";
			EXPECT_EQ(r.remote, r.id);
			EXPECT_TRUE(r.flag) << "force-loopback";
			qpns.insert(r.id);
		} else if (strncmp(r.name, "rq_aux_", 7) == 0 || strncmp(r.name, "sq_aux_", 7) == 0) {
			SCOPED_TRACE(r.name);
			EXPECT_EQ(aux_units.count(r.value), 1u) << "unit " << r.value;
			EXPECT_TRUE(r.flag) << "started";
			aux_names.insert(r.name);
		}
	}
	EXPECT_EQ(qpns.size(), 128u);
	std::set<std::string> want_names;
	for (int i = 0; i < 32; i++)
		for (const char *dir : {"rq", "sq"})
			want_names.insert(std::string(dir) + "_aux_" + std::to_string(i));
	EXPECT_EQ(aux_names, want_names);

	/* The host's driver on PF 0: features, a configuration vector, no queue,
	 * DRIVER_OK. Messages on the configuration vector only: one as the
	 * start makes the vector, one as it raises the link. */
	zarnik_device *dev = &ctx_->dev_list[0];
	const uint16_t vhca = uint16_t(dev->plix.pci->mpci.vhca_id);
	ASSERT_TRUE(status_bits(dev) & ZARNIK_DEV_OPENED);
	EXPECT_TRUE(messages().empty());
	ASSERT_NO_FATAL_FAILURE(status(dev, vhca, 1, VNET_DRIVER_STATE_ACKNOWLEDGE));
	ASSERT_NO_FATAL_FAILURE(status(dev, vhca, 3, VNET_DRIVER_STATE_DRIVER));
	qorsim_host_regs r{};
	ASSERT_EQ(qorsim_host_read_regs(host_, vhca, &r, nullptr, 0, nullptr), 0);
	ASSERT_EQ(qorsim_host_write_reg(host_, vhca, QORSIM_HOST_REG_DRIVER_FEATURE, 0, r.device_feature), 0);
	ASSERT_NO_FATAL_FAILURE(status(dev, vhca, 11, VNET_DRIVER_STATE_FEATURES_OK));
	ASSERT_EQ(qorsim_host_write_reg(host_, vhca, QORSIM_HOST_REG_MSIX_CONFIG, 0, 0), 0);
	ASSERT_NO_FATAL_FAILURE(status(dev, vhca, 15, VNET_DRIVER_STATE_DRIVER_OK));
	EXPECT_TRUE(eventually([&] { return (status_bits(dev) & ZARNIK_DEV_STARTED) != 0; }));
	ASSERT_EQ(qorsim_host_read_regs(host_, vhca, &r, nullptr, 0, nullptr), 0);
	EXPECT_EQ(r.device_status, 15u);
	using Messages = std::map<std::pair<uint16_t, uint16_t>, uint64_t>;
	EXPECT_TRUE(eventually([&] { return msix(vhca, 0) >= 2; }));
	EXPECT_EQ(messages(), (Messages{{{vhca, 0}, 2}}));

	/* The operator takes the link down: one more message, on that vector. */
	std::string out;
	EXPECT_EQ(client({"modify", "-p", "0", "device", "--link", "0"}, &out), 0) << out;
	ASSERT_EQ(qorsim_host_read_regs(host_, vhca, &r, nullptr, 0, nullptr), 0);
	EXPECT_EQ(r.net_status & 1, 0) << "link down";
	EXPECT_TRUE(eventually([&] { return msix(vhca, 0) >= 3; }));
	EXPECT_EQ(messages(), (Messages{{{vhca, 0}, 3}}));

	/* Transmit pool queue 5 goes to ERR on the card; the device reports it
	 * in the queue's health record (a running queue's DMA sees the error
	 * completion; no queue runs here). After one scan period it is back in
	 * RTS and carries an RDMA write again. */
	auto image_get = reinterpret_cast<int (*)(void *, int, zarnik_xka_dma_q_dev_access *, uint64_t *)>(
		dlsym(dl_, "zarnik_xka_dma_q_image_get"));
	auto states_get = reinterpret_cast<zarnik_xka_dma_q_state *(*)(void *)>(dlsym(dl_, "zarnik_xka_dma_q_states_get"));
	ASSERT_TRUE(image_get && states_get);
	auto img = std::make_unique<zarnik_xka_dma_q_dev_access>();
	uint64_t daddr = 0;
	ASSERT_EQ(image_get(ctx_->prov_ctx.handler, 1, img.get(), &daddr), 0);
	const zarnik_dma_q &q = img->qps[5];
	ASSERT_EQ(qorsim_host_accel_qp_error(host_, q.qp_num), 0);
	EXPECT_EQ(qp_state(q.qp_num), 6u) << "ERR";
	uint8_t *in_error = &states_get(ctx_->prov_ctx.handler)[64 + 5].qp_in_error;
	__atomic_store_n(in_error, uint8_t(1), __ATOMIC_RELEASE);
	EXPECT_TRUE(eventually([&] { return __atomic_load_n(in_error, __ATOMIC_ACQUIRE) == 0; }));
	EXPECT_EQ(qp_state(q.qp_num), 3u) << "RTS";
	char line[64];
	snprintf(line, sizeof(line), "QP 0x%x recovered successfully", q.qp_num);
	EXPECT_TRUE(zarnik_test::syslog_contains(line));
	EXPECT_TRUE(write_lands(q, ctx_->emu_mgr.ibv_pd, 3));

	/* Unload and destroy: the card's tables as before the start. */
	port_.stop();
	zarnik_unload(ctx_);
	zarnik_destroy(ctx_);
	ctx_ = nullptr;
	EXPECT_EQ(census(host_), census_before);
	EXPECT_TRUE(accel_table(host_).empty());
}

} // namespace
