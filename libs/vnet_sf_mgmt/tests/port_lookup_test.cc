/*
 * Looks up port contexts by RDMA device name and expects the lowest matching slot, or null when no
 * slot matches.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <infiniband/verbs.h>

#include "vnet_sf_mgmt/vnet_port_ctx.h"
#include "zarnik/zarnik_types.h"

namespace {

ibv_device named(const char *name)
{
	ibv_device d{};
	// The name is cut to fit the array and stays NUL-terminated.
	snprintf(d.name, sizeof(d.name), "%s", name);
	return d;
}

TEST(IbdevToIbport, SlotsInOrderEmptyOnesSkipped)
{
	ibv_device p1 = named("qor5_1"), bond = named("qor5_bond_0"), dup = named("qor5_1");
	vnet_port_ctx port1{}, bonded{}, no_dev{};
	port1.dev = &p1;
	bonded.dev = &bond;
	zarnik_context ctx{};
	// An empty slot ahead of the matches must not end the search.
	ctx.port_ctx[0] = nullptr;
	ctx.port_ctx[1] = &port1;
	ctx.port_ctx[2] = &bonded;
	EXPECT_EQ(zarnik_ibdev_to_ibport(&ctx, "qor5_1"), &port1);
	EXPECT_EQ(zarnik_ibdev_to_ibport(&ctx, "qor5_bond_0"), &bonded);
	EXPECT_EQ(zarnik_ibdev_to_ibport(&ctx, "qor5_0"), nullptr);

	/* A slot without an RDMA device is skipped; port 0 comes before port 1. */
	vnet_port_ctx port0{};
	port0.dev = &dup;
	ctx.port_ctx[0] = &no_dev;
	EXPECT_EQ(zarnik_ibdev_to_ibport(&ctx, "qor5_1"), &port1);
	// Slots 0 and 1 now both carry "qor5_1", so slot order alone decides the result.
	ctx.port_ctx[0] = &port0;
	EXPECT_EQ(zarnik_ibdev_to_ibport(&ctx, "qor5_1"), &port0);
}

} // namespace
