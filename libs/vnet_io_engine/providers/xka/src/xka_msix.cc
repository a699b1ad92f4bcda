// Doorbell CQs, the MSI-X vector table of an emulated device and the
// auxiliary handlers.
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include <vnet_devx_cmds/vnet_devx_cross.h>
#include <zarnik/zarnik_log.h>

#include "xka_emu_dev.h"
#include "xka_msix.h"
#include "xka_register.h"

namespace {

// Connects guest interrupt vectors and doorbells with accelerator handlers. A vector's entry is
// built in stages under the table lock: an emulated-device EQ with its alias in the SF, then, for
// users other than send queues, a CQ on that alias. Later users share the entry by reference
// count. The last release destroys the objects outside the lock while the entry is marked as
// releasing, and a create for that vector waits until the mark clears. An auxiliary handler joins
// an EU, an event handler and a doorbell CQ, and is run only after its device context has been
// written.
constexpr uint16_t kNoVector = 0xffff;
constexpr uint32_t kDbrBytes = 8;
constexpr uint32_t kSchedDbCqLogDepth = 12;

// Returns the log2 of the CQE count. With neither flag set it is 2, so 4 CQEs. With either flag
// set, the scheduler's CQ gets 12 (4096 CQEs) and other doorbell CQs get 0 (a single CQE).
uint32_t db_cq_log_depth(const zarnik_xka_cq_attr &a, int type)
{
	if (!a.always_armed && !a.overrun_ignore)
		return kXkaDbCqLogDepth;
	return type == ZARNIK_XKA_DB_CQ_TX_SCHED ? kSchedDbCqLogDepth : 0;
}

bool is_sq(zarnik_xka_vq_type t)
{
	return t == ZARNIK_XKA_VQ_SQ || t == ZARNIK_XKA_VQ_PACKED_SQ;
}

// Used for log text only; a null user stands for the device configuration, and kinds not listed
// fall under "admin".
const char *type_name(const zarnik_xka_msix_user *user)
{
	if (!user)
		return "dev";
	switch (user->type) {
	case ZARNIK_XKA_VQ_RQ:
	case ZARNIK_XKA_VQ_PACKED_RQ:
		return "rq";
	case ZARNIK_XKA_VQ_SQ:
	case ZARNIK_XKA_VQ_PACKED_SQ:
		return "sq";
	case ZARNIK_XKA_VQ_CTRL:
	case ZARNIK_XKA_VQ_PACKED_CTRL:
		return "ctrl";
	default:
		return "admin";
	}
}

// Records the vector where its user keeps it: in the queue's own field, or in the device record
// when there is no queue.
void set_vector(const zarnik_xka_msix_user *user, zarnik_xka_emu_dev_ctx *dev, uint16_t vector)
{
	if (user)
		*user->msix_vector = vector;
	else
		dev->msix_config_vector = vector;
}

// The alias goes before the EQ it refers to. The entry is left unchanged, so callers clear or
// discard it themselves.
void eq_objects_destroy(const zarnik_xka_msix &e)
{
	if (e.alias_eq_obj)
		qor_devx_destroy_emulated_dev_eq(e.alias_eq_obj);
	if (e.obj)
		qor_devx_destroy_emulated_dev_eq(e.obj);
}

// The CQ is destroyed before the ring and doorbell record it uses. Each part is tested, so this
// also cleans up a CQ that was only partly built, and the reset makes a repeat harmless.
void alias_cq_destroy(zembra_process *process, zarnik_xka_cq &cq)
{
	if (cq.cq)
		zembra_cq_destroy(cq.cq);
	if (cq.cq_ring_daddr)
		zarnik_xka_mm_cq_ring_free(process, cq.cq_ring_daddr);
	if (cq.dbr_daddr)
		zarnik_xka_mm_free(process, cq.dbr_daddr);
	cq = {};
}

// The emulated-device EQ of the vector and its alias in the SF, guarded by
// a key drawn from the kernel's random source: the same key goes to the
// access command and to the alias.
int eq_create(const zarnik_msix_init_attr *attr, uint16_t emu_mgr_vhca_id, zarnik_xka_msix &e)
{
	uint32_t eqn = 0;
	e.obj = qor_devx_create_emulated_dev_eq(attr->emu_mgr_ibv_ctx, attr->emu_dev_obj_id, attr->emu_dev_obj_type,
						attr->msix_vector, &eqn);
	if (!e.obj) {
		// Falls back to -EIO when errno is 0, so a missing object is never reported as success.
		const int err = errno ? -errno : -EIO;
		ZARNIK_LOG_ERR("Failed to create devx eq, errno(%d)", -err);
		return err;
	}
	uint32_t key[8];
	int err = 0;
	// A short read counts as a failure too, so a partly filled key is not used.
	if (getrandom(key, sizeof(key), 0) != ssize_t(sizeof(key)))
		err = errno ? -errno : -EIO;
	if (!err) {
		// Access is granted before the alias is created, because the alias presents this key for
		// the same object id.
		zarnik_allow_other_vhca_access_attr allow{};
		allow.type = QOR_DEVX_OBJ_EMULATED_DEV_EQ;
		allow.obj_id = eqn;
		memcpy(allow.access_key_be, key, sizeof(key));
		err = qor_devx_allow_other_vhca_access(attr->emu_mgr_ibv_ctx, &allow);
		if (err)
			ZARNIK_LOG_ERR("Failed to allow access to object, err(%d)", err);
	}
	if (!err) {
		zarnik_alias_attr alias{};
		alias.type = QOR_DEVX_OBJ_EMULATED_DEV_EQ;
		alias.orig_vhca_id = emu_mgr_vhca_id;
		alias.orig_obj_id = eqn;
		memcpy(alias.access_key_be, key, sizeof(key));
		uint32_t alias_id = 0;
		// On success e.eqn takes the alias's id, not the original eqn: the alias CQ is bound to it
		// in the SF, and a nonzero value tells zarnik_xka_msix_create that the EQ exists.
		e.alias_eq_obj = qor_devx_create_alias_obj(attr->sf_ib_ctx, &alias, &alias_id);
		if (!e.alias_eq_obj)
			err = errno ? -errno : -EIO;
		else
			e.eqn = alias_id;
	}
	// Wipes the key on success and failure alike. A plain memset could be optimised away, since
	// the key is not read again.
	explicit_bzero(key, sizeof(key));
	if (err) {
		ZARNIK_LOG_ERR("Failed to create devx alias eq, errno(%d)", -err);
		// Creating the alias is the last step that can fail, so only the EQ itself has to be
		// undone here.
		qor_devx_destroy_emulated_dev_eq(e.obj);
		e.obj = nullptr;
		return err;
	}
	return 0;
}


// The vector's CQ in the SF whose element is the alias EQ: a device handler
// raises the guest interrupt by completing on it.
int alias_cq_create(zembra_process *process, const zarnik_msix_init_attr *attr, zarnik_xka_emu_dev_ctx *dev,
		    zarnik_xka_msix &e)
{
	zarnik_xka_cq &cq = e.alias_cq;
	int err = 0;
	// Log depth 0 gives a ring of one 64-byte CQE, matching log_cq_depth below.
	cq.cq_ring_daddr = zarnik_xka_mm_cq_ring_alloc(process, 0);
	if (!cq.cq_ring_daddr)
		err = errno ? -errno : -ENOMEM;
	else
		err = zarnik_xka_mm_zalloc(process, kDbrBytes, &cq.dbr_daddr);
	if (err) {
		ZARNIK_LOG_ERR("Failed to alloc cq memory, err(%d)", err);
		alias_cq_destroy(process, cq);
		return err;
	}
	uint32_t uar_id = 0;
	// An error here is carried along and skips the CQ creation, so all failures from this point
	// share one cleanup.
	err = zembra_uar_get_id(dev->zembra_ext_uar, &uar_id);
	zembra_cq_attr a{};
	a.log_cq_depth = 0;
	a.elem_type = ZEMBRA_CQ_ELEMENT_TYPE_XKA_MSIX_EMULATED_CQ;
	a.thread_or_eqn = e.eqn;
	a.uar_id = uar_id;
	a.cq_ring_daddr = cq.cq_ring_daddr;
	a.dbr_daddr = cq.dbr_daddr;
	if (!err)
		err = zembra_cq_create(process, attr->sf_ib_ctx, &a, &cq.cq);
	if (!err)
		err = zembra_cq_get_cq_num(cq.cq, &cq.cq_num);
	if (err) {
		ZARNIK_LOG_ERR("Failed to create alias_cq msix(%#x), err(%d)", attr->msix_vector, err);
		alias_cq_destroy(process, cq);
		return err;
	}
	// Set only once the CQ is complete: a nonzero cqn is what lets later users share it and makes
	// the final release destroy it.
	e.cqn = cq.cq_num;
	return 0;
}

// Each step runs only while err is 0, and any failure after the EU is acquired ends in one call of
// the destroy routine, which copes with a partly built handler. The memory at aux_ctx and
// aux_err_attr stays the caller's.
int aux_handler_create(zarnik_xka_ctx *x, zarnik_xka_aux_handler *h, ibv_context *emu_mgr_ibv_ctx, uint64_t aux_ctx,
		       uint64_t aux_err_attr, const char *name, zembra_func_t entry, uint32_t type, const char *dir)
{
	*h = {};
	int err = zarnik_xka_res_acquire_eu_from_group(x->res_ctx, ZARNIK_XKA_RES_FEATURE_AUX, &h->eu_id);
	if (err) {
		ZARNIK_LOG_ERR("Failed to acquire AUX EU, err(%d)", err);
		return err;
	}
	// A separate flag is needed because eu_id is 0 by default and cannot show whether an EU is
	// held.
	h->eu_taken = true;
	zembra_event_handler_attr ha{};
	ha.host_stub_func = entry;
	ha.thread_local_storage_daddr = aux_err_attr;
	ha.affinity = {ZEMBRA_AFFINITY_STRICT, h->eu_id};
	ha.name = name;
	err = zembra_event_handler_create(x->zembra_process, &ha, &h->db_handler);
	if (err) {
		ZARNIK_LOG_ERR("Failed to create second handler, err(%d)", err);
		// Keeps the cleanup from destroying a handler that was not created.
		h->db_handler = nullptr;
	}
	if (!err) {
		// Both flags are set (ignore overrun, always armed), so db_cq_log_depth picks 0, a single
		// CQE.
		const zarnik_xka_cq_attr ca = {1, 1};
		err = zarnik_xka_db_cq_create(x, emu_mgr_ibv_ctx, h->db_handler, &ca, &h->db_cq, ZARNIK_XKA_DB_CQ);
		if (err)
			ZARNIK_LOG_ERR("Failed to create db_cq, err(%d)", err);
	}
	if (!err) {
		// The context needs the CQ's number, so it is filled after the CQ is made, and it must
		// reach the device before the handler is run with its address.
		zarnik_xka_aux_handler_ctx c{};
		c.cqn = h->db_cq.cq_num;
		c.eu_num = h->eu_id;
		err = zembra_host2dev_memcpy(x->zembra_process, &c, sizeof(c), aux_ctx);
		const zarnik_xka_error_handler_attr ea = {aux_ctx, type, 0};
		if (!err)
			err = zembra_host2dev_memcpy(x->zembra_process, &ea, sizeof(ea), aux_err_attr);
		if (err)
			ZARNIK_LOG_ERR("Failed to copy data to heap memory, err(%d)", err);
	}
	if (!err) {
		err = zembra_event_handler_run(h->db_handler, aux_ctx);
		if (err)
			ZARNIK_LOG_ERR("Failed to run %s aux event handler, err(%d)", dir, err);
	}
	if (err) {
		// Serves both directions, as the Rx and Tx handler types are the same struct.
		zarnik_xka_rx_aux_handler_destroy(x, h);
		return err;
	}
	h->aux_ctx = aux_ctx;
	return 0;
}

} // namespace

// For the scheduler type, cq is input as well as output: its ring address is read before the
// record is cleared. A failure leaves *cq empty, so the caller must keep its own copy of that
// address to free the ring.
int zarnik_xka_db_cq_create(zarnik_xka_ctx *xka_ctx, ibv_context *emu_mgr_ibv_ctx, zembra_event_handler *handler,
			    const zarnik_xka_cq_attr *cq_attr, zarnik_xka_cq *cq, int db_cq_type)
{
	zembra_process *p = xka_ctx->zembra_process;
	// The scheduler brings its own ring in `cq`; every other doorbell CQ
	// shares the provider's.
	const uint64_t ring = db_cq_type == ZARNIK_XKA_DB_CQ_TX_SCHED ? cq->cq_ring_daddr : xka_ctx->db_cq_ring_daddr;
	*cq = {};
	int err = zarnik_xka_mm_zalloc(p, kDbrBytes, &cq->dbr_daddr);
	if (err) {
		ZARNIK_LOG_ERR("Failed to alloc db cq memory, err(%d)", err);
		cq->dbr_daddr = 0;
		return err;
	}
	uint32_t thread = 0, uar_id = 0;
	err = zembra_event_handler_get_thread(handler, &thread);
	if (!err)
		err = zembra_uar_get_id(xka_ctx->zembra_uar, &uar_id);
	zembra_cq_attr a{};
	a.log_cq_depth = db_cq_log_depth(*cq_attr, db_cq_type);
	a.elem_type = ZEMBRA_CQ_ELEMENT_TYPE_XKA_THREAD;
	a.thread_or_eqn = thread;
	a.uar_id = uar_id;
	a.always_armed = cq_attr->always_armed;
	a.overrun_ignore = cq_attr->overrun_ignore;
	a.cq_ring_daddr = ring;
	a.dbr_daddr = cq->dbr_daddr;
	if (!err)
		err = zembra_cq_create(p, emu_mgr_ibv_ctx, &a, &cq->cq);
	if (!err)
		err = zembra_cq_get_cq_num(cq->cq, &cq->cq_num);
	if (err) {
		ZARNIK_LOG_ERR("Failed to create cq, err(%d)", err);
		// The CQ can exist here when only the query for its number failed.
		if (cq->cq)
			zembra_cq_destroy(cq->cq);
		zarnik_xka_mm_free(p, cq->dbr_daddr);
		*cq = {};
		return err;
	}
	cq->cq_ring_daddr = ring;
	cq->log_cq_depth = a.log_cq_depth;
	return 0;
}

// The CQ goes before its doorbell record. The ring is not freed, because it belongs to the
// provider or the scheduler.
void zarnik_xka_db_cq_destroy(zarnik_xka_ctx *xka_ctx, zarnik_xka_cq *cq)
{
	if (cq->cq)
		zembra_cq_destroy(cq->cq);
	if (cq->dbr_daddr)
		zarnik_xka_mm_free(xka_ctx->zembra_process, cq->dbr_daddr);
	*cq = {};
}

int zarnik_xka_msix_create(const zarnik_xka_msix_user *user, zembra_process *process,
			   const zarnik_msix_init_attr *attr, zarnik_xka_emu_dev_ctx *emu_dev_ctx, uint16_t num_msix)
{
	const uint16_t vector = attr->msix_vector;
	// Having no vector counts as success and takes no reference; zarnik_xka_msix_destroy ignores
	// the same value, so the calls stay paired.
	if (vector == kNoVector) {
		set_vector(user, emu_dev_ctx, kNoVector);
		return 0;
	}
	zarnik_xka_msix_table &t = emu_dev_ctx->msix_table;
	if (vector >= num_msix || vector >= t.msix.size()) {
		ZARNIK_LOG_ERR("Msix vector (%d) is out of range, max(%d)", int(vector), int(num_msix));
		return -EINVAL;
	}
	// Held until the entry is complete, so two queues taking the same new vector cannot both build
	// its objects.
	std::unique_lock<std::mutex> lk(t.msix_lock);
	// A release of this vector still destroying its objects: the card takes
	// a new EQ for the vector only once the old one is gone.
	t.released.wait(lk, [&] { return !t.msix[vector].releasing; });
	zarnik_xka_msix &e = t.msix[vector];
	const int idx = user ? user->idx : -1;
	// A send queue needs only the EQ; other users also need the alias CQ. If a send queue took the
	// vector first, a receive queue finds eqn set and cqn 0, falls through and adds just the CQ.
	if (e.eqn && (e.cqn || (user && is_sq(user->type)))) {
		ZARNIK_LOG_DBG("idx %d, %s, msix %#x, (reuse) eqn %#0x, cqn %#0x", idx, type_name(user), vector, e.eqn,
			       e.cqn);
		e.msix_refcount++;
		set_vector(user, emu_dev_ctx, vector);
		return 0;
	}
	// Remembers whether this call made the EQ: a later failure may undo only that, since an EQ
	// found here serves other references.
	const bool created_eq = !e.eqn;
	if (created_eq) {
		const int err = eq_create(attr, emu_dev_ctx->xka_ctx->emu_mgr_vhca_id, e);
		if (err) {
			e = {};
			return err;
		}
		if (user && is_sq(user->type)) {
			// Its network SQ's CQ is bound to the EQ directly.
			e.msix_refcount++;
			set_vector(user, emu_dev_ctx, vector);
			return 0;
		}
	}
	const int err = alias_cq_create(process, attr, emu_dev_ctx, e);
	if (err) {
		ZARNIK_LOG_ERR("Failed to alloc cq memory, err(%d)", err);
		if (created_eq) {
			eq_objects_destroy(e);
			e = {};
		}
		return err;
	}
	// Counted and recorded only after everything succeeded, so a failed call leaves the count and
	// the user's vector field as they were.
	e.msix_refcount++;
	set_vector(user, emu_dev_ctx, vector);
	return 0;
}

void zarnik_xka_msix_destroy(uint16_t vector, zarnik_xka_emu_dev_ctx *emu_dev_ctx)
{
	if (vector == kNoVector)
		return;
	zarnik_xka_msix_table &t = emu_dev_ctx->msix_table;
	zarnik_xka_msix gone;
	{
		std::lock_guard<std::mutex> lk(t.msix_lock);
		if (vector >= t.msix.size())
			return;
		zarnik_xka_msix &e = t.msix[vector];
		// Stops an unmatched release from wrapping the unsigned count below zero.
		if (e.msix_refcount == 0) {
			ZARNIK_LOG_WARN("msix %#x destroy with drained refcount, skipping", vector);
			return;
		}
		if (--e.msix_refcount)
			return;
		// The objects move to a local copy and the entry is emptied, so the slow destruction can
		// run without the lock. The releasing mark holds back new users of this vector meanwhile.
		gone = e;
		e = {};
		e.releasing = true;
	}
	// The alias CQ is bound to the alias EQ, so it goes first.
	if (gone.cqn)
		alias_cq_destroy(emu_dev_ctx->xka_ctx->zembra_process, gone.alias_cq);
	eq_objects_destroy(gone);
	{
		// The mark is cleared under the lock so that a waiter cannot miss the change between its
		// test and its sleep.
		std::lock_guard<std::mutex> lk(t.msix_lock);
		t.msix[vector].releasing = false;
	}
	// Waiters for different vectors share this condition variable, so waking only one could pick a
	// thread whose vector is still being released.
	t.released.notify_all();
}

int zarnik_xka_rx_aux_handler_create(zarnik_xka_ctx *xka_ctx, zarnik_xka_rx_aux_handler *handler,
				     ibv_context *emu_mgr_ibv_ctx, uint64_t aux_ctx, uint64_t aux_err_attr,
				     const char *name)
{
	return aux_handler_create(xka_ctx, handler, emu_mgr_ibv_ctx, aux_ctx, aux_err_attr, name,
				  zarnik_xka_rq_db_aux_handler, ZARNIK_RQ_AUX_HANDLER, "Rx");
}

int zarnik_xka_tx_aux_handler_create(zarnik_xka_ctx *xka_ctx, zarnik_xka_tx_aux_handler *handler,
				     ibv_context *emu_mgr_ibv_ctx, uint64_t aux_ctx, uint64_t aux_err_attr,
				     const char *name)
{
	return aux_handler_create(xka_ctx, handler, emu_mgr_ibv_ctx, aux_ctx, aux_err_attr, name,
				  zarnik_xka_sq_db_aux_handler, ZARNIK_SQ_AUX_HANDLER, "Tx");
}

// The CQ is removed before the handler it wakes, and the EU is given back last because the handler
// is strictly bound to it. The reset makes a second call do nothing.
void zarnik_xka_rx_aux_handler_destroy(zarnik_xka_ctx *xka_ctx, zarnik_xka_rx_aux_handler *handler)
{
	zarnik_xka_db_cq_destroy(xka_ctx, &handler->db_cq);
	if (handler->db_handler)
		zembra_event_handler_destroy(handler->db_handler);
	if (handler->eu_taken)
		zarnik_xka_res_release_eu(xka_ctx->res_ctx, handler->eu_id);
	*handler = {};
}

void zarnik_xka_tx_aux_handler_destroy(zarnik_xka_ctx *xka_ctx, zarnik_xka_tx_aux_handler *handler)
{
	zarnik_xka_rx_aux_handler_destroy(xka_ctx, handler);
}

extern "C" {

// A null field means the vector is for the device configuration, and idx and type are then
// ignored. Otherwise the vector is written through field on success.
int zarnik_xka_msix_take(void *emu_dev_ctx, const zarnik_prov_emu_dev_init_attr *attr, int idx, int type,
			 uint16_t vector, uint16_t *field)
{
	auto *dev = static_cast<zarnik_xka_emu_dev_ctx *>(emu_dev_ctx);
	const zarnik_msix_init_attr ma = {attr->emu_mgr_ibv_ctx, attr->emu_dev_obj_id, attr->emu_dev_obj_type,
					  attr->sf_ibv_ctx,      attr->sf_vhca_id,     vector};
	const zarnik_xka_msix_user user = {idx, zarnik_xka_vq_type(type), field};
	return zarnik_xka_msix_create(field ? &user : nullptr, dev->xka_ctx->zembra_process, &ma, dev, attr->num_msix);
}

void zarnik_xka_msix_release(void *emu_dev_ctx, uint16_t vector)
{
	zarnik_xka_msix_destroy(vector, static_cast<zarnik_xka_emu_dev_ctx *>(emu_dev_ctx));
}

// Copies the entry under the lock, giving a consistent snapshot. During a final release it shows a
// zero count with releasing set.
int zarnik_xka_msix_entry_get(void *emu_dev_ctx, uint16_t vector, zarnik_xka_msix_view *out)
{
	zarnik_xka_msix_table &t = static_cast<zarnik_xka_emu_dev_ctx *>(emu_dev_ctx)->msix_table;
	std::lock_guard<std::mutex> lk(t.msix_lock);
	if (vector >= t.msix.size())
		return -EINVAL;
	const zarnik_xka_msix &e = t.msix[vector];
	*out = {e.msix_refcount, e.cqn, e.eqn, e.obj != nullptr, e.alias_eq_obj != nullptr, e.releasing};
	return 0;
}
}
