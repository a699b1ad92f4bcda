// Records the verbs and direct-verbs objects a test executable makes and
// destroys, on their way to the simulator (the verbs interposer
// libqorsim_verbs.so, the stand-in libqor5): the executable's definitions of
// the creation and destroy calls (link the zarnik_test_verbs_recorder object
// library) win over the libraries', record what was asked and forward to
// them, so the card answers. Tests check the
// attributes a library asked for, that nothing was made, and that nothing
// is left behind.
//
// Posts, polls and arming are operation slots of the context, not symbols:
// tests see them through the card (the rings, the completions, the data
// that moved).
#pragma once

#include <infiniband/verbs.h>

#include <cstddef>
#include <cstdint>
#include <vector>

struct qor5dv_obj;

namespace zarnik_test {

enum class VerbsCall {
	CreateCq,   // ibv_create_cq
	CreateCqDv, // qor5dv_create_cq
	DestroyCq,
	CreateQp,
	DestroyQp,
	RegMr, // ibv_reg_mr, ibv_reg_mr_iova2
	DeregMr,
	UmemReg,
	UmemDereg,
	AllocUar,
	FreeUar,
};

struct VerbsRecord {
	VerbsCall call;
	const void *obj;  // what was made (null: refused) or destroyed
	int ret;          // a destroy's result
	int cqe;          // CQs: entries asked for
	uint32_t cqe_size; // direct-verbs CQs: entry size asked for (0: no size given)
	uint64_t wc_flags; // direct-verbs CQs: the completion fields asked for
	uint32_t cq_flags; // direct-verbs CQs: creation flags (IBV_CREATE_CQ_ATTR_*), when given
	ibv_comp_channel *channel; // CQs
	ibv_qp_init_attr qp_init;  // QPs: as asked (before the library answers the sizes made)
	uintptr_t addr;   // registrations, user memory: the memory
	size_t length;
	unsigned access;  // registrations: access flags; doorbell pages: the type asked for
	uint32_t page_id; // doorbell pages made
};

// The records since the last clear.
std::vector<VerbsRecord> verbs_records();
void verbs_clear();
std::vector<VerbsRecord> verbs_find(VerbsCall call);

// Objects made and not destroyed since the executable started (a destroy
// counts when it worked: a refused one leaves the object and its handle).
struct VerbsLive {
	int cqs = 0, qps = 0, mrs = 0, umems = 0, uars = 0;
	bool operator==(const VerbsLive &) const = default;
};
VerbsLive verbs_live();

// Answers a card can give that the simulator does not produce, set on their
// way back (null: none). `ret` is what the call returns.
using InitObjEdit = void (*)(qor5dv_obj *obj, uint64_t obj_type, int *ret);
void verbs_edit_init_obj(InitObjEdit edit);
using QueryPortEdit = void (*)(ibv_port_attr *attr, int *ret);
void verbs_edit_query_port(QueryPortEdit edit);

} // namespace zarnik_test
