// The SF provider table: registration, loading by the "sf_provider" value,
// dispatch with the defaults; and the SF context's getters and the port's
// auxiliary-device set.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "vnet_sf_mgmt/vnet_port_ctx.h"
#include "vnet_sf_mgmt/vnet_sf_context.h"
#include "vnet_sf_mgmt/vnet_sf_prov.h"
#include "zarnik_test/syslog_capture.h"

namespace {

using zarnik_test::syslog_clear;
using zarnik_test::syslog_contains;

// Made-up addresses that serve as recognisable handles. They are passed through the dispatch and
// compared, and must not be dereferenced.
vnet_sf_prov *const PROV = reinterpret_cast<vnet_sf_prov *>(0x1000);
vnet_sf_prov_port *const PORT = reinterpret_cast<vnet_sf_prov_port *>(0x2000);

/* What the recording table's slots saw. */
struct Seen {
	// Counts the calls of all recording slots together, so an unchanged count proves that none of
	// them ran.
	int calls = 0;
	const void *a = nullptr, *b = nullptr;
	// Shared between slots: port_add stores its two numbers here and port_fn_state_set reuses `n1`
	// for the state, so check them before the next call.
	uint32_t n1 = 0, n2 = 0;
	std::string text;
} seen;

// Fills four slots and leaves the others null for the default path. The lambdas capture nothing,
// as they must to convert to plain function pointers, so what they see goes to the global `seen`.
vnet_sf_prov_ops recording_ops()
{
	vnet_sf_prov_ops t{};
	t.info = "recording";
	t.open = [](const char *bus, const char *dev) {
		seen.calls++;
		seen.text = std::string(bus) + "/" + dev;
		return PROV;
	};
	t.port_add = [](vnet_sf_prov *p, uint32_t pf, uint32_t sf) {
		seen.calls++;
		seen.a = p;
		seen.n1 = pf;
		seen.n2 = sf;
		return PORT;
	};
	t.port_fn_state_set = [](vnet_sf_prov *p, vnet_sf_prov_port *port, uint8_t state) {
		seen.calls++;
		seen.a = p;
		seen.b = port;
		seen.n1 = state;
		// 7 here and 3 in `bind` are values no default returns, so a test can tell that the slot's
		// own result came back unchanged.
		return 7;
	};
	t.bind = [](const char *name) {
		seen.calls++;
		seen.text = name;
		return 3;
	};
	return t;
}

class SfProvTest : public testing::Test {
protected:
	void SetUp() override
	{
		// The registered table is shared by the whole process; dropping it first keeps a table
		// left by other code out of the test.
		vnet_sf_prov_ops_unregister();
		seen = Seen{};
		syslog_clear();
	}
	void TearDown() override { vnet_sf_prov_ops_unregister(); }
};

TEST_F(SfProvTest, WithoutProviderEverySlotTakesItsDefault)
{
	qordevm_port_list_head head;
	TAILQ_INIT(&head);
	vnet_sf_prov_param param{};
	vnet_sf_prov_port_fn_ext_cap cap{};
	// The 9s are markers: the default of the state getter must leave its outputs untouched, which
	// is checked at the end.
	uint8_t state = 9, opstate = 9, mac[6] = {};
	char name[16] = {};

	// The default depends on the return type: null for slots that return a pointer, -EOPNOTSUPP
	// for those that return an int, and no action for those that return nothing.
	EXPECT_EQ(vnet_sf_prov_open("pci", "0000:03:00.0"), nullptr);
	vnet_sf_prov_close(PROV);
	EXPECT_EQ(vnet_sf_prov_port_add(PROV, 0, 1000), nullptr);
	vnet_sf_prov_port_del(PROV, PORT);
	const int results[] = {
		vnet_sf_prov_port_fn_macaddr_set(PROV, PORT, mac),
		vnet_sf_prov_port_fn_state_set(PROV, PORT, 1),
		vnet_sf_prov_port_fn_state_get(PROV, PORT, &state, &opstate),
		vnet_sf_prov_port_netdev_get(PROV, PORT, name),
		vnet_sf_prov_port_fn_opstate_wait_attached(PROV, PORT),
		vnet_sf_prov_port_fn_opstate_wait_detached(PROV, PORT),
		vnet_sf_prov_port_fn_cap_set(PROV, PORT, &cap),
		vnet_sf_prov_dev_driver_param_get(PROV, "x", &param),
		vnet_sf_prov_dev_driver_param_set(PROV, "x", &param),
		vnet_sf_prov_apply_config(PROV, "qor5_core.sf.2"),
		vnet_sf_prov_port_list_dump(PROV, &head),
		vnet_sf_prov_bind("qor5_core.sf.2"),
	};
	for (int r : results)
		EXPECT_EQ(r, -EOPNOTSUPP);
	// The null item is fine here because the default does nothing with its arguments.
	vnet_sf_prov_port_list_item_del(PROV, &head, nullptr);
	vnet_sf_prov_unbind("qor5_core.sf.2");
	EXPECT_EQ(state, 9);
	EXPECT_EQ(opstate, 9);
}

TEST_F(SfProvTest, DispatchReachesTheRegisteredSlotsAndDefaultsTheEmptyOnes)
{
	// Static, so the address handed to the registration stays valid however long the table remains
	// registered.
	static const vnet_sf_prov_ops table = recording_ops();
	// A null table is refused; going back to no provider is done with vnet_sf_prov_ops_unregister.
	EXPECT_EQ(vnet_sf_prov_ops_register(nullptr), -EINVAL);
	ASSERT_EQ(vnet_sf_prov_ops_register(&table), 0);

	EXPECT_EQ(vnet_sf_prov_open("auxiliary", "qor5_core.sf.4"), PROV);
	EXPECT_EQ(seen.text, "auxiliary/qor5_core.sf.4");
	EXPECT_EQ(vnet_sf_prov_port_add(PROV, 1, 3001), PORT);
	EXPECT_EQ(seen.n1, 1u);
	EXPECT_EQ(seen.n2, 3001u);
	EXPECT_EQ(vnet_sf_prov_port_fn_state_set(PROV, PORT, 1), 7);
	EXPECT_EQ(seen.b, PORT);
	EXPECT_EQ(vnet_sf_prov_bind("qor5_core.sf.9"), 3);
	EXPECT_EQ(seen.text, "qor5_core.sf.9");
	// One call each for open, port_add, port_fn_state_set and bind.
	EXPECT_EQ(seen.calls, 4);

	/* Slots the table leaves empty. */
	EXPECT_EQ(vnet_sf_prov_port_netdev_get(PROV, PORT, nullptr), -EOPNOTSUPP);
	vnet_sf_prov_close(PROV);
	vnet_sf_prov_unbind("qor5_core.sf.9");
	// Close and unbind are empty in a table that is registered, so each falls back by itself and
	// the count stays at 4.
	EXPECT_EQ(seen.calls, 4);

	/* The last registration wins; unregistering leaves none. */
	ASSERT_EQ(vnet_sf_prov_ops_register(&zarnik_sf_qordevm_ops), 0);
	// One call is enough after two registrations: the recording table does not come back, or bind
	// would return 3.
	vnet_sf_prov_ops_unregister();
	EXPECT_EQ(vnet_sf_prov_bind("qor5_core.sf.9"), -EOPNOTSUPP);
}

TEST_F(SfProvTest, LoadBySetting)
{
	// Refused with a message, and nothing is registered: the bind below still gets the default.
	EXPECT_EQ(vnet_sf_prov_load(VNET_SF_PROV_DEVLINK), -EINVAL);
	EXPECT_TRUE(syslog_contains("SF provider devlink needs upgrade"));
	EXPECT_EQ(vnet_sf_prov_bind("qor5_core.sf.2"), -EOPNOTSUPP);

	// A value forced in by a cast is not an error, yet open still returns the default null
	// afterwards.
	EXPECT_EQ(vnet_sf_prov_load(static_cast<vnet_sf_provider>(7)), 0);
	EXPECT_EQ(vnet_sf_prov_open("pci", "0000:03:00.0"), nullptr);

	// After this load a bad name gives -EINVAL below instead of -EOPNOTSUPP, which shows that the
	// provider's own bind has replaced the default.
	EXPECT_EQ(vnet_sf_prov_load(VNET_SF_PROV_QORDEVM), 0);
	EXPECT_TRUE(syslog_contains("SF provider qordevm is loaded"));
	EXPECT_STREQ(zarnik_sf_qordevm_ops.info, "qordevm");
	/* A name that is no SF device never reaches the driver files. */
	EXPECT_EQ(vnet_sf_prov_bind("../../devices/x"), -EINVAL);
}

TEST(SfContext, Getters)
{
	// The number getters have no way to report an error, so a null context reads as 0. The address
	// getter returns a status and gives -EINVAL instead.
	EXPECT_EQ(vnet_sf_get_td_num(nullptr), 0u);
	EXPECT_EQ(vnet_sf_get_tis_num(nullptr), 0u);
	uint8_t mac[6] = {};
	vnet_sf_context sf{};
	sf.td_num = 0x11;
	sf.tis_num = 0x22;
	EXPECT_EQ(vnet_sf_get_td_num(&sf), 0x11u);
	EXPECT_EQ(vnet_sf_get_tis_num(&sf), 0x22u);
	EXPECT_EQ(vnet_sf_get_mac_address(&sf, mac), -EINVAL); /* no port */
	EXPECT_EQ(vnet_sf_get_mac_address(nullptr, mac), -EINVAL);
	// The address is kept in the port, not in the context, so it can be read only once `sf.port`
	// is set.
	vnet_sf_prov_port port{};
	const uint8_t want[6] = {0x02, 1, 2, 3, 4, 5};
	memcpy(port.mac_addr, want, 6);
	port.ndev_ifindex = 104;
	sf.port = &port;
	// The context is complete by now, so the null output alone causes this error.
	EXPECT_EQ(vnet_sf_get_mac_address(&sf, nullptr), -EINVAL);
	ASSERT_EQ(vnet_sf_get_mac_address(&sf, mac), 0);
	EXPECT_EQ(memcmp(mac, want, 6), 0);
	EXPECT_EQ(vnet_sf_prov_port_netdev_ifindex_get(&port), 104u);
}

// The flag belongs to the process and the test does not reset it. The first check needs that
// nothing has prepared a shutdown before, and tests that run later in the same process see it set.
// A second call changes nothing.
TEST(SfContext, ShutdownFlagIsSetOnceForGood)
{
	EXPECT_FALSE(vnet_sf_is_shutdown());
	vnet_sf_prepare_shutdown();
	EXPECT_TRUE(vnet_sf_is_shutdown());
	vnet_sf_prepare_shutdown();
	EXPECT_TRUE(vnet_sf_is_shutdown());
}

TEST(SfContext, AuxdevSet)
{
	// The zeroed port has a null table pointer, which is the empty set; the lookup below works on
	// it before anything was added.
	vnet_port_ctx port{};
	// The set's lock has to be initialised before the first set call, since zeroing the port does
	// not do it.
	ASSERT_EQ(pthread_mutex_init(&port.auxdev_ht_lock, nullptr), 0);
	EXPECT_FALSE(vnet_sf_auxdev_hash_has(&port, 4));
	ASSERT_EQ(vnet_sf_auxdev_hash_add(&port, 4), 0);
	ASSERT_EQ(vnet_sf_auxdev_hash_add(&port, 12), 0);
	EXPECT_TRUE(vnet_sf_auxdev_hash_has(&port, 4));
	EXPECT_TRUE(vnet_sf_auxdev_hash_has(&port, 12));
	vnet_sf_auxdev_hash_del(&port, 4);
	vnet_sf_auxdev_hash_del(&port, 99); /* absent: nothing */
	// Removing 4 must leave 12 in place, and the absent 99 must disturb neither.
	EXPECT_FALSE(vnet_sf_auxdev_hash_has(&port, 4));
	EXPECT_TRUE(vnet_sf_auxdev_hash_has(&port, 12));
	vnet_sf_auxdev_hash_del(&port, 12);
	// Removing the last entry brings the table pointer back to null, the same state as before the
	// first add, so no table is left to free.
	EXPECT_EQ(port.sf_auxdev_hash_tb, nullptr);
	pthread_mutex_destroy(&port.auxdev_ht_lock);
}

} // namespace
