/*
 * A stand-in provider plug-in for the loading tests, built twice under the
 * names of the real plug-ins. Like them it has no link-time dependency on the
 * controller library: zarnik_prov_ops_register is resolved from the process's
 * global scope when the loader opens the plug-in, and the constructor registers
 * the table. Its coredump_create slot answers TEST_PROVIDER_MARK, so a test can
 * tell which plug-in's table is active.
 */
#include <vnet_io_engine/zarnik_providers.h>

static int test_provider_coredump_create(void *handler)
{
	(void)handler;
	return TEST_PROVIDER_MARK;
}

static const struct zarnik_admin_vq_ops test_provider_admin_ops;

static const struct zarnik_vq_ops test_provider_vq_ops = {
	.admin_q_ops = &test_provider_admin_ops,
};

static const struct zarnik_prov_ops test_provider_ops = {
	.info = {.name = TEST_PROVIDER_NAME, .score = 0},
	.q_ops = &test_provider_vq_ops,
	.coredump_create = test_provider_coredump_create,
};

__attribute__((constructor)) static void test_provider_register(void)
{
	zarnik_prov_ops_register(&test_provider_ops);
}
