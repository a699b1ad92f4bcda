// A provider table whose admin-queue slots are a test's own, for the tests
// of what this layer asks of a PF's admin queue (its commands' layouts,
// completions and host-memory transfers).
#pragma once

#include <vnet_io_engine/zarnik_prov.h>

namespace lm_test {

struct AdminProvider {
	zarnik_vq_ops vq = {};
	zarnik_prov_ops prov = {};
	// `base` gives the provider's other slots.
	explicit AdminProvider(const zarnik_admin_vq_ops *admin, zarnik_prov_ops base = {}) : prov(base)
	{
		vq.admin_q_ops = admin;
		prov.info.name = "test";
		prov.q_ops = &vq;
	}
};

} // namespace lm_test
