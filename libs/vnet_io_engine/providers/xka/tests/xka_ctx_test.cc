// The accelerator provider chosen by a providers settings file and started
// by the controller on a qorsimd of the test's own: the execution units from
// a core range and from a partition file, a device memory dump through the
// device program, and nothing of the accelerator left after the destroy.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include <vnet_io_engine/zarnik_lm_prov.h>
#include <vnet_io_engine/zarnik_prov.h>
#include <vnet_io_engine/zarnik_providers.h>
#include <vnet_sf_mgmt/vnet_sf_prov.h>

#include "qorsim_host/qorsim_host.h"
#include "zarnik_core/zarnik_ctx.h"
#include "zarnik_test/qorsim_daemon.h"
#include "zarnik_test/sandbox.h"
#include "zarnik_xka/zarnik_xka_prov.h"
#include "zembra/zembra.h"

namespace {

// Drives the controller through its whole life twice on one simulated card and checks device
// memory and leftovers each time. SetUp lays out what is found through the environment and the
// file system, and fills attr_, to which the test adds its choice of execution units before each
// run of start_dump_destroy. accel_census looks at the card from outside, over the daemon's
// socket, so its counts don't rest on the controller's own bookkeeping.
void noop_handler(zarnik_device *) {}

// What the card holds of the accelerator and of memory keys, summed over
// its devices.
std::map<uint32_t, uint32_t> accel_census(const std::string &socket)
{
	std::map<uint32_t, uint32_t> got;
	qorsim_host *host = qorsim_host_open(socket.c_str());
	// A card that can't be opened yields a made-up row, so the emptiness check after the destroy
	// fails instead of passing for lack of data.
	if (!host)
		return {{0, 1}};
	std::vector<qorsim_host_census_row> rows(512);
	size_t n = 0;
	// The loop stops at the 512 rows allocated even if n is larger. Kinds with no live object get
	// no entry, so an empty map means nothing is left.
	if (qorsim_host_census(host, rows.data(), rows.size(), &n) == 0)
		for (size_t i = 0; i < std::min(n, rows.size()); i++)
			if (rows[i].live && rows[i].kind >= QORSIM_CENSUS_ACCEL_PROCESSES &&
			    rows[i].kind <= QORSIM_CENSUS_ACCEL_QPS)
				got[rows[i].kind] += rows[i].live;
	qorsim_host_close(host);
	return got;
}

class XkaCtx : public testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(zarnik_test::mount_sys_tmpfs(), 0);
		setenv("QORSIM_DEVICE_PROGRAMS", ZEMBRA_DEVICE_PROGRAMS_DIR, 1);
		sim_ = std::make_unique<zarnik_test::QorsimDaemon>();
		sim_->set_sysfs("/sys");
		ASSERT_TRUE(sim_->start()) << sim_->error();
		setenv("QORSIM_SOCKET", sim_->socket().c_str(), 1);
		// Parents come first because mkdir makes one level at a time.
		for (const char *dir : {"/opt/dravolin", "/opt/dravolin/drvn_zarnik", ZARNIK_PROVIDERS_DIR})
			ASSERT_TRUE(mkdir(dir, 0755) == 0 || errno == EEXIST) << dir;
		// The temporary stream closes at the end of the statement, so the file is complete before
		// the controller starts.
		std::ofstream(std::string(ZARNIK_PROVIDERS_DIR) + "/xka.conf") << "provider=libprovider-xka\nscore=200\n";
		attr_.sf_provider = VNET_SF_PROV_QORDEVM;
		attr_.lm_provider = ZARNIK_LM_PROV_KERNEL;
		snprintf(attr_.ib_dev_name, sizeof(attr_.ib_dev_name), "qor5_0");
		snprintf(attr_.sf_recovery_shm_name, sizeof(attr_.sf_recovery_shm_name), "/zarnik_test_xka_sf");
	}

	// Starts the controller, dumps device memory through the provider and
	// destroys it again.
	void start_dump_destroy()
	{
		// Starting from -1 shows that a 0 was really written by the init.
		int err = -1;
		zarnik_context *ctx = zarnik_init(&attr_, noop_handler, ZARNIK_MODE_NORM, &err);
		ASSERT_NE(ctx, nullptr) << err;
		ASSERT_EQ(err, 0);
		EXPECT_EQ(accel_census(sim_->socket()).at(QORSIM_CENSUS_ACCEL_PROCESSES), 1u);
		// RTLD_NOLOAD gives a handle only if the library is already in the process, so the test
		// can't load it itself. The handle holds a reference, which dlclose drops before the
		// unload.
		void *dl = dlopen("libprovider-xka.so", RTLD_NOW | RTLD_NOLOAD);
		ASSERT_NE(dl, nullptr) << "the controller loaded the accelerator provider";
		auto process_get =
			reinterpret_cast<zembra_process *(*)(zarnik_xka_ctx *)>(dlsym(dl, "zarnik_xka_process_get"));
		ASSERT_NE(process_get, nullptr);
		zembra_process *p = process_get(static_cast<zarnik_xka_ctx *>(ctx->prov_ctx.handler));
		ASSERT_NE(p, nullptr);
		std::vector<uint32_t> src(300);
		// The words run from 0x7a000000 to 0x7a00012b, all different, so a shifted or missing word
		// shows.
		std::iota(src.begin(), src.end(), 0x7a000000u);
		uint64_t daddr = 0;
		ASSERT_EQ(zembra_copy_from_host(p, src.data(), src.size() * 4, &daddr), 0);
		std::vector<uint32_t> out(src.size());
		// The dump's length is in words, 300 here, while the copy above took 1200 bytes.
		EXPECT_EQ(zarnik_prov_dev_mem_dump(ctx->prov_ctx.handler, ctx->emu_mgr.ibv_pd, daddr, int(out.size()),
						   out.data()),
			  0);
		EXPECT_EQ(out, src);
		EXPECT_EQ(zembra_buf_dev_free(p, daddr), 0);
		dlclose(dl);
		zarnik_unload(ctx);
		zarnik_destroy(ctx);
		EXPECT_TRUE(accel_census(sim_->socket()).empty()) << "no accelerator object left";
	}

	std::unique_ptr<zarnik_test::QorsimDaemon> sim_;
	zarnik_init_attr attr_ = {};
};

TEST_F(XkaCtx, StartsOnUnitsOfACoreRangeThenOfAPartitionFile)
{
	attr_.zarnik_xka_core_start = 0;
	attr_.zarnik_xka_core_end = 1;
	// A fatal assertion only leaves the helper, so the macro is needed to end the test too.
	ASSERT_NO_FATAL_FAILURE(start_dump_destroy());

	const std::string path = "/opt/dravolin/drvn_zarnik/xka_partition";
	{
		std::ofstream f(path);
		f << "app virtio-net\n";
		// Lists units 100 to 139. The enclosing block closes the file before the controller is
		// started on it.
		for (int i = 0; i < 40; i++)
			f << "eu " << 100 + i << "\n";
	}
	// The core range 0 to 1 from the first run is still set in attr_ beside this path.
	snprintf(attr_.xka_partition_config_file_path, sizeof(attr_.xka_partition_config_file_path), "%s",
		 path.c_str());
	ASSERT_NO_FATAL_FAILURE(start_dump_destroy());
}

} // namespace
