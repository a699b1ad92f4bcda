/*
 * Builds an emulated device on a simulated card for the provider's tests and takes it down again.
 * Set-up starts the card first, because the context, SF and device records are then filled with
 * pointers into it. Tests next choose features and attach guest rings, which write the same
 * records the provider reads.
 */
#include "oqa_card.h"

#include <plix/plix_virtio_queue.h>
#include <vnet_io_engine/zarnik_providers.h>

#include "zarnik_oqa.h"
#include "zarnik_test/fw_recorder.h"
#include "zarnik_test/syslog_capture.h"

namespace oqa_test {

void OqaCard::SetUp()
{
	ASSERT_TRUE(sim_.start()) << sim_.error();
	zarnik_prov_ops_register(&zarnik_oqa_prov_ops);
	ASSERT_EQ(plix_virtio_net_init_device(sim_.dev()), 0);
	// Set only once the library's set-up has succeeded, so TearDown does not undo what was never
	// done when an assertion above returned early.
	lib_records_ = true;

	plix_context *sctx = sim_.sctx();
	ctx_.emu_mgr.sctx = sctx;
	ctx_.emu_mgr.ibv_ctx = sctx->context;
	ctx_.emu_mgr.ibv_pd = sim_.pd();
	ctx_.caps.plix_net_caps = &sctx->virtio_net_caps;
	ctx_.caps.dma_q_mode = PLIX_DMA_Q_MODE_VERBS;
	ctx_.admin_cmd_workers = 2;

	/* The SF: here the manager's own context and protection domain. */
	sf_.dev = sctx->context;
	sf_.pd = sim_.pd();
	sf_.vhca_id = vhca();
	sf_key_.mkey = sim_.host_key();
	sf_key_.pd = sim_.pd();

	dev_.ctx = &ctx_;
	dev_.type = VNET_DEV_TYPE_STATIC_PF;
	dev_.status = ZARNIK_DEV_OPENED | ZARNIK_DEV_STARTED;
	dev_.sf_ctx = &sf_;
	dev_.plix.dev = sim_.dev();
	dev_.plix.pci = sim_.dev()->pci;
	dev_.plix.dev_attr = &dev_attr_;
	dev_.plix.vq_attr = records_.data();
	dev_.plix.sf_x_mkey = &sf_key_;
	dev_.plix.emu_dev_xmkey = &sf_key_;
	zarnik_test::syslog_clear();
	zarnik_test::fw_clear();
}

void OqaCard::TearDown()
{
	zarnik_test::fw_edit_answers(nullptr);
	zarnik_oqa_host_channel_uninit(&dev_);
	// Only slots that ring() initialised have a host; the others are skipped.
	for (auto &r : rings_)
		if (r.host)
			qorsim_host_split_vq_free(&r);
	if (lib_records_)
		plix_virtio_net_teardown_device(sim_.dev());
}

void OqaCard::negotiate(uint64_t device, uint64_t driver, uint16_t max_queue_pairs)
{
	dev_attr_.vattr.device_feature = device;
	dev_attr_.vattr.driver_feature = driver;
	dev_attr_.max_queue_pairs = max_queue_pairs;
}

qorsim_host_split_vq &OqaCard::ring(uint16_t idx, uint16_t size, uint16_t vector, bool enable)
{
	// at() throws on an index past the table, before the unchecked access to records_ below, which
	// has the same length.
	qorsim_host_split_vq &r = rings_.at(idx);
	// A second call for the same index keeps the existing ring and rewrites just the record, so a
	// test can change the vector or the enable flag without losing ring state.
	if (!r.host) {
		EXPECT_EQ(qorsim_host_split_vq_init(host(), vhca(), size, &r), 0);
	}
	zarnik_prov_vq_attr &rec = records_[idx];
	rec.vattr.size = size;
	rec.vattr.desc = r.desc;
	rec.vattr.driver = r.avail;
	rec.vattr.device = r.used;
	rec.vattr.msix_vector = vector;
	rec.vattr.enable = enable;
	return r;
}

} // namespace oqa_test
