// The live-migration providers this layer offers, loaded and run through the
// provider framework's forwarders.
#include <gtest/gtest.h>

#include <syslog.h>

#include <plix/plix_vq_admin.h>
#include <vnet_io_engine/zarnik_lm_prov.h>
#include <zarnik_lm/zarnik_lm_kernel.h>

#include "zarnik_test/log_lines.h"
#include "zarnik_test/syslog_capture.h"

namespace {

using zarnik_test::priority_of;

// The loaded provider is global, so each test unloads it on the way out. Some tests get there with
// none loaded, after a refused load or their own unload, so unloading must tolerate that.
class LmProv : public testing::Test {
protected:
	void SetUp() override { zarnik_test::syslog_clear(); }
	void TearDown() override { zarnik_lm_prov_unload(); }
	zarnik_context ctx_ = {};
};

struct LoadCase {
	const char *name;
	zarnik_lm_provider provider;
	const char *line;
	// The version the context gets when the caller asks for 0.
	uint16_t spec_version;
	size_t admin_cmd_hdr_len;
	plix_vq_process_fn_t process_fn; /* what the admin queue's attribute gets */
	int state_recover;               /* of a device without an open record */
};

class LmLoad : public LmProv, public testing::WithParamInterface<LoadCase> {};

TEST_P(LmLoad, RegistersTheProviderOfTheConfiguration)
{
	const LoadCase &c = GetParam();
	ASSERT_EQ(zarnik_lm_prov_load(c.provider), 0);
	EXPECT_EQ(priority_of(c.line), LOG_INFO);
	EXPECT_EQ(zarnik_lm_prov_type_get(), c.provider);

	// Zero means no version was asked for, so the provider fills in its own: 19 for kernel, 18 for
	// vdpa.
	const zarnik_lm_prov_init_attr attr = {0};
	ASSERT_EQ(zarnik_lm_prov_init(&ctx_, &attr), 0);
	EXPECT_EQ(ctx_.caps.spec_version, c.spec_version);
	zarnik_lm_prov_uninit(&ctx_);
	// Uninit clears the version, so a stale one can't be mistaken for a negotiated one.
	EXPECT_EQ(ctx_.caps.spec_version, 0);

	/* Its slots, or the defaults of those it leaves empty. */
	zarnik_device dev = {};
	EXPECT_TRUE(zarnik_lm_prov_is_dev_active(&dev));
	EXPECT_EQ(zarnik_lm_prov_admin_cmd_hdr_len_get(), c.admin_cmd_hdr_len);
	plix_vq_admin_create_attr attr_q = {};
	// Success doesn't promise a handler: for vdpa the call returns 0 and the function pointer
	// stays null.
	EXPECT_EQ(zarnik_lm_prov_process_fn_init(&attr_q), 0);
	EXPECT_EQ(attr_q.adm_process_fn, c.process_fn);
	EXPECT_EQ(zarnik_lm_prov_emu_dev_init(&dev, false), 0);
	EXPECT_TRUE(zarnik_lm_prov_is_dev_active(&dev));
	EXPECT_EQ(zarnik_lm_prov_state_recover(&dev), c.state_recover);
	zarnik_lm_prov_emu_dev_uninit(&dev);
}

INSTANTIATE_TEST_SUITE_P(Lm, LmLoad,
			 testing::Values(LoadCase{"Kernel", ZARNIK_LM_PROV_KERNEL, "LM provider is kernel", 19, 24,
						  zarnik_kernel_admin_cmd_dispatcher, 0},
					 LoadCase{"Vdpa", ZARNIK_LM_PROV_VDPA, "LM provider is vdpa", 18, 0, nullptr, -22}),
			 [](const testing::TestParamInfo<LoadCase> &i) { return std::string(i.param.name); });

TEST_F(LmProv, AnUnknownProviderIsRefused)
{
	EXPECT_EQ(zarnik_lm_prov_load(ZARNIK_LM_PROV_UNKNOWN), -22);
	// A number cast to the enum takes the same path as the explicit unknown value, hence two
	// identical log lines.
	EXPECT_EQ(zarnik_lm_prov_load(zarnik_lm_provider(7)), -22);
	EXPECT_EQ(zarnik_test::lines_equal("No valid LM provider is found"), 2);
	// A refused load leaves no provider registered.
	EXPECT_EQ(zarnik_lm_prov_type_get(), ZARNIK_LM_PROV_UNKNOWN);
}

TEST_F(LmProv, AVersionAskedForIsKept)
{
	ASSERT_EQ(zarnik_lm_prov_load(ZARNIK_LM_PROV_VDPA), 0);
	// 19 differs from the 18 vdpa picks by itself, so the result can only come from the request.
	const zarnik_lm_prov_init_attr attr = {19};
	ASSERT_EQ(zarnik_lm_prov_init(&ctx_, &attr), 0);
	EXPECT_EQ(ctx_.caps.spec_version, 19);
}

// Without a registered provider every forwarder answers its default; the
// per-device state is reset all the same.
TEST_F(LmProv, UnloadedForwardersAnswerTheirDefaults)
{
	// Loading first shows that unload really drops the provider, rather than that none was ever
	// there.
	ASSERT_EQ(zarnik_lm_prov_load(ZARNIK_LM_PROV_KERNEL), 0);
	zarnik_lm_prov_unload();
	const zarnik_lm_prov_init_attr attr = {0};
	// Init is the exception among these forwarders: without a provider it fails with -22 instead
	// of reporting success, so a context can't come up without one.
	EXPECT_EQ(zarnik_lm_prov_init(&ctx_, &attr), -22);
	zarnik_device dev = {};
	// Set beforehand so that the reset can be seen; a zeroed device would pass without it.
	dev.lm_ctx.restore_running = true;
	EXPECT_EQ(zarnik_lm_prov_emu_dev_init(&dev, true), 0);
	EXPECT_FALSE(dev.lm_ctx.restore_running);
	EXPECT_EQ(dev.lm_ctx.dev_ctx.freeze_mode, ZARNIK_LM_DEV_CTX_MODE_INVAILD);
	EXPECT_TRUE(zarnik_lm_prov_is_dev_active(&dev));
	// A null attribute is accepted here because no provider is there to fill it in.
	EXPECT_EQ(zarnik_lm_prov_process_fn_init(nullptr), 0);
	EXPECT_EQ(zarnik_lm_prov_admin_init(&dev, true), 0);
	EXPECT_EQ(zarnik_lm_prov_type_get(), ZARNIK_LM_PROV_UNKNOWN);
	EXPECT_EQ(zarnik_lm_prov_ops_register(nullptr), -22);
}

} // namespace
