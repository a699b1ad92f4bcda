// Receive queues on the simulated card (zarnik_test/card_rqs.h).
#include "zarnik_test/card_rqs.h"

#include <qor5/qor5dv.h>

#include "vnet_devx_cmds/vnet_devx_cmds.h"

namespace zarnik_test {

uint32_t card_pdn(ibv_pd *pd)
{
	qor5dv_pd pdv{};
	qor5dv_obj o{};
	o.pd.in = pd;
	o.pd.out = &pdv;
	// Callers test for 0, so a failed lookup must not return whatever pdv holds.
	return qor5dv_init_obj(&o, QOR5DV_OBJ_PD) ? 0 : pdv.pdn;
}

qor5dv_devx_obj *card_rq_create(ibv_context *ctx, uint32_t pdn, uint32_t *rqn)
{
	qor_devx_create_rq_attr a{};
	a.cqn = 0x42;
	a.flush_in_error_en = 1;
	a.wq_attr.wq_type = 1;
	a.wq_attr.pd = pdn;
	a.wq_attr.dbr_addr = 0x10000;
	// Base-2 logarithms: a stride of 1 << 6 = 64 bytes and 1 << 8 = 256 entries.
	a.wq_attr.log_wq_stride = 6;
	a.wq_attr.log_wq_sz = 8;
	a.wq_attr.log_wq_pg_sz = 12;
	return qor_devx_create_rq(ctx, &a, rqn);
}

std::vector<uint32_t> card_rqs_create(ibv_context *ctx, ibv_pd *pd, size_t n, std::vector<qor5dv_devx_obj *> &objs)
{
	std::vector<uint32_t> out;
	uint32_t pdn = card_pdn(pd);
	if (!pdn)
		return out;
	for (size_t i = 0; i < n; i++) {
		uint32_t rqn = 0;
		qor5dv_devx_obj *rq = card_rq_create(ctx, pdn, &rqn);
		// RQs made before the refusal stay in objs and still need destroying. With n = 4 and the
		// third refused, two numbers return and objs has grown by two.
		if (!rq)
			break;
		objs.push_back(rq);
		out.push_back(rqn);
	}
	return out;
}

} // namespace zarnik_test
