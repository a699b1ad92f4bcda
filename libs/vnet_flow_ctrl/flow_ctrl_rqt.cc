// The device RQ table, built from the device's RQ numbers and rewritten in
// place on every queue change.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <zarnik/zarnik_log.h>

#include "vnet_flow_ctrl/vnet_flow_ctrl_objects.h"

namespace {

// Size of the table for `n` queues: a power of two, at least 128.
uint32_t rqt_size(uint32_t n)
{
	// Doubling from the minimum keeps the size a power of two: with a minimum of 128, 100 queues
	// give 128 and 200 give 256. Both callers pass n through count_ok first, which bounds the
	// loop.
	uint32_t size = VNET_FLOW_CTRL_RQT_MIN_SIZE;
	while (size < n)
		size <<= 1;
	return size;
}

// The RQ numbers sit in an array at the end of the structure, so one zeroed block holds the header
// and `size` entries. The caller frees it; a null result leaves the reason in errno.
qor_devx_rqt_attr *rqt_attr_new(uint32_t size)
{
	return static_cast<qor_devx_rqt_attr *>(calloc(1, sizeof(qor_devx_rqt_attr) + size * sizeof(uint32_t)));
}

bool count_ok(uint32_t n)
{
	if (n > VNET_FLOW_CTRL_MAX_QUEUES) {
		ZARNIK_LOG_ERR("RQ list size (%u) exceeds maximum (%u)", n, VNET_FLOW_CTRL_MAX_QUEUES);
		return false;
	}
	return true;
}

} // namespace

extern "C" {

int vnet_flow_ctrl_rqt_init(struct vnet_flow_ctrl_ctx *ctx)
{
	if (!ctx)
		return -EINVAL;
	// pthread_mutex_init returns a positive error number, which is passed on unchanged, so callers
	// must test for nonzero and not for a negative value.
	int err = pthread_mutex_init(&ctx->rqt_ctx.lock, nullptr);
	if (err) {
		ZARNIK_LOG_ERR("Failed to initialize RQT mutex, err(%d)", err);
		return err;
	}
	ctx->rqt_ctx.rqt = {};
	ctx->rqt_ctx.rqt_id = 0;
	memset(ctx->rqt_ctx.rq_list, 0, sizeof(ctx->rqt_ctx.rq_list));
	ctx->rqt_ctx.num_queues = 0;
	return 0;
}

// Builds the whole table from the list, count and type stored in the context, so callers store
// those first and undo them if this fails. An existing table is modified in place and keeps its
// object and id; otherwise one is created.
int vnet_flow_ctrl_rqt_update(struct vnet_flow_ctrl_ctx *ctx)
{
	if (!ctx) {
		ZARNIK_LOG_ERR("Flow context is NULL");
		return -EINVAL;
	}
	if (!ctx->device_ctx) {
		ZARNIK_LOG_ERR("Flow context device_ctx is NULL");
		return -EINVAL;
	}
	const uint32_t n = ctx->rqt_ctx.num_queues;
	if (n == 0) {
		ZARNIK_LOG_ERR("No queues configured in RQT context");
		return -EINVAL;
	}
	/* More than 128 queues would spill over the 256-entry lists. */
	if (!count_ok(n))
		return -EINVAL;
	const uint32_t size = rqt_size(n);
	static_assert(VNET_FLOW_CTRL_RQT_MIN_SIZE <= VNET_FLOW_CTRL_RQ_LIST_LEN);
	qor_devx_rqt_attr *attr = rqt_attr_new(size);
	if (!attr) {
		const int err = errno;
		ZARNIK_LOG_ERR("Failed to allocate RQT attribute memory, err(%s)", strerror(err));
		return -err;
	}
	// Past the n configured queues the table repeats itself, reading entries this loop has already
	// written. With n = 3 and size 128, entry 3 copies entry 0, entry 6 copies entry 3, and entry
	// 127 ends up with the RQ of entry 1.
	for (uint32_t i = 0; i < size; i++) {
		const uint32_t rqn = i < n ? ctx->rqt_ctx.rq_list[i] : attr->rq_list[i - n];
		// Zero marks an unused entry in the stored lists, so it can't be a queue. The check runs
		// before any device call, so a refused list leaves the card's table alone.
		if (rqn == 0) {
			ZARNIK_LOG_ERR("Invalid RQ number 0 at index %d", int(i));
			free(attr);
			return -EINVAL;
		}
		attr->rq_list[i] = rqn;
	}
	attr->rq_type = ctx->rqt_ctx.rq_type;
	attr->max_size = size;
	attr->actual_size = size;
	int ret = 0;
	if (ctx->rqt_ctx.rqt.obj) {
		if (qor_devx_rqt_modify(ctx->rqt_ctx.rqt.obj, ctx->rqt_ctx.rqt.id, attr)) {
			ZARNIK_LOG_ERR("Failed to modify sf RQTable with attribute: rq_type[%d], max_size[%u], "
				       "actual_size[%u]",
				       attr->rq_type, size, size);
			ret = -1;
		}
	} else {
		uint32_t id = 0;
		qor5dv_devx_obj *obj = qor_devx_rqt_create(ctx->device_ctx, attr, &id);
		if (!obj) {
			ZARNIK_LOG_ERR("Failed to create sf RQTable with attribute: rq_type[%d], max_size[%u], "
				       "actual_size[%u]",
				       attr->rq_type, size, size);
			ret = -1;
		} else {
			// The object and id are recorded only on success; a later update finds obj set and
			// modifies instead of creating a second table.
			ctx->rqt_ctx.rqt.obj = obj;
			ctx->rqt_ctx.rqt.id = id;
			ctx->rqt_ctx.rqt_id = id;
		}
	}
	/* The rules index what the card holds. */
	if (ret == 0) {
		// Copied only after the device accepted the table. After a failure the steering side keeps
		// describing the table written before.
		memcpy(ctx->steer.rq_list, attr->rq_list, size * sizeof(uint32_t));
		/* Entries past the table read 0: no rule can name them. */
		memset(ctx->steer.rq_list + size, 0, (VNET_FLOW_CTRL_RQ_LIST_LEN - size) * sizeof(uint32_t));
	}
	free(attr);
	return ret;
}

// Replaces the stored list and count, then writes the table from them. The caller's array must not
// be the context's own list, because that one is cleared before the copy.
int vnet_flow_ctrl_set_rq_list(struct vnet_flow_ctrl_ctx *ctx, const uint32_t *rq_list, uint16_t count)
{
	if (!ctx || !rq_list || count == 0) {
		ZARNIK_LOG_ERR("Invalid parameters for set_rq_list");
		return -EINVAL;
	}
	if (!count_ok(count))
		return -EINVAL;
	/* A rejected list leaves the stored one as it was. */
	uint32_t saved[VNET_FLOW_CTRL_RQ_LIST_LEN];
	memcpy(saved, ctx->rqt_ctx.rq_list, sizeof(saved));
	const uint16_t saved_n = ctx->rqt_ctx.num_queues;
	/* Nothing of a longer list stays past the new one: a later queue count
	 * above it finds zeros, which the RQT update refuses. */
	memset(ctx->rqt_ctx.rq_list, 0, sizeof(ctx->rqt_ctx.rq_list));
	memcpy(ctx->rqt_ctx.rq_list, rq_list, count * sizeof(uint32_t));
	ctx->rqt_ctx.num_queues = count;
	int err = vnet_flow_ctrl_rqt_update(ctx);
	if (err) {
		ZARNIK_LOG_ERR("Failed to update RQT after setting RQ list, err(%d)", err);
		memcpy(ctx->rqt_ctx.rq_list, saved, sizeof(saved));
		ctx->rqt_ctx.num_queues = saved_n;
		return err;
	}
	ZARNIK_LOG_DBG("Set RQ list with %u queues and updated RQT", count);
	return 0;
}

// The type has to be stored before the list is set, since the table update inside that call reads
// it from the context.
int vnet_flow_ctrl_notify_queue_change(struct vnet_flow_ctrl_ctx *ctx, const uint32_t *rq_list, uint16_t count,
				       uint8_t rq_type)
{
	if (!ctx) {
		ZARNIK_LOG_ERR("Invalid parameters for set_rq_list");
		return -EINVAL;
	}
	/* A refused list leaves the RQT as it was, its type included. */
	const uint8_t saved_type = ctx->rqt_ctx.rq_type;
	ctx->rqt_ctx.rq_type = rq_type;
	int err = vnet_flow_ctrl_set_rq_list(ctx, rq_list, count);
	if (err)
		ctx->rqt_ctx.rq_type = saved_type;
	return err;
}

// Changes only the queue count and keeps the stored list. Going from 8 queues to 4 uses the first
// four entries, and going back to 8 finds the other four still there. A count of 0 that differs
// from the current one is refused by the table update.
int vnet_flow_ctrl_mq_update(struct vnet_flow_ctrl_ctx *ctx, uint16_t mq)
{
	if (!ctx) {
		ZARNIK_LOG_ERR("Flow context is NULL");
		return -EINVAL;
	}
	if (mq == ctx->rqt_ctx.num_queues) {
		ZARNIK_LOG_DBG("MQ update: no change, mq=%u, num_queues=%u", mq, ctx->rqt_ctx.num_queues);
		return 0;
	}
	if (!count_ok(mq))
		return -EINVAL;
	ZARNIK_LOG_DBG("MQ update: mq=%u, num_queues=%u", mq, ctx->rqt_ctx.num_queues);
	const uint16_t saved_n = ctx->rqt_ctx.num_queues;
	ctx->rqt_ctx.num_queues = mq;
	int err = vnet_flow_ctrl_rqt_update(ctx);
	if (err)
		ctx->rqt_ctx.num_queues = saved_n;
	return err;
}

// Points every entry of an existing table at one RQ. The stored list, count and type are not
// touched, so the next successful vnet_flow_ctrl_rqt_update writes the regular spread back. A
// num_qp of 0 still yields a table of the minimum size.
int vnet_flow_ctrl_rqt_update_same_rqn(struct vnet_flow_ctrl_ctx *ctx, uint8_t num_qp, uint32_t rqn)
{
	if (!ctx || !ctx->rqt_ctx.rqt.obj) {
		ZARNIK_LOG_ERR("Flow context is NULL");
		return -EINVAL;
	}
	if (!count_ok(num_qp))
		return -EINVAL;
	const uint32_t size = rqt_size(num_qp);
	qor_devx_rqt_attr *attr = rqt_attr_new(size);
	if (!attr) {
		const int err = errno;
		ZARNIK_LOG_ERR("Failed to allocate RQT attribute memory, err(%s)", strerror(err));
		return -err;
	}
	for (uint32_t i = 0; i < size; i++)
		attr->rq_list[i] = rqn;
	attr->rq_type = 0;
	attr->max_size = size;
	attr->actual_size = size;
	int err = qor_devx_rqt_modify(ctx->rqt_ctx.rqt.obj, ctx->rqt_ctx.rqt.id, attr);
	if (err)
		ZARNIK_LOG_ERR("Failed to modify sf RQTable with attribute: rq_type[%d], max_size[%u], actual_size[%u]",
			       0, size, size);
	free(attr);
	return err;
}

// Negative results are errors, so -ENODEV tells a table that does not exist yet from a real id.
int vnet_flow_ctrl_get_rqt_id(struct vnet_flow_ctrl_ctx *ctx)
{
	if (!ctx) {
		ZARNIK_LOG_ERR("Invalid flow context");
		return -EINVAL;
	}
	if (!ctx->rqt_ctx.rqt.obj) {
		ZARNIK_LOG_DBG("RQT not created yet");
		return -ENODEV;
	}
	return int(ctx->rqt_ctx.rqt.id);
}

int vnet_flow_ctrl_rqt_destroy(struct vnet_flow_ctrl_ctx *ctx)
{
	if (!ctx)
		return -EINVAL;
	if (!ctx->rqt_ctx.rqt.obj)
		return 0;
	// The handle is cleared only after the device let the object go, so a failed call can be
	// repeated. The stored list and count survive, and a later update can create the table again
	// from them.
	int err = qor_devx_obj_destroy(ctx->rqt_ctx.rqt.obj);
	if (err) {
		ZARNIK_LOG_ERR("cannot destroy sf steer RXQ table[%p], id[%u], err(%d)", (void *)ctx->rqt_ctx.rqt.obj,
			       ctx->rqt_ctx.rqt.id, err);
		return err;
	}
	ctx->rqt_ctx.rqt = {};
	ctx->rqt_ctx.rqt_id = 0;
	return 0;
}

int vnet_flow_ctrl_rqt_cleanup(struct vnet_flow_ctrl_ctx *ctx)
{
	if (!ctx)
		return 0;
	// The queue list is wiped only once the table is gone; on failure the context still describes
	// the table on the device.
	int err = vnet_flow_ctrl_rqt_destroy(ctx);
	if (err) {
		ZARNIK_LOG_ERR("Failed to destroy RQT object, err(%d)", err);
		return err;
	}
	ctx->rqt_ctx.num_queues = 0;
	memset(ctx->rqt_ctx.rq_list, 0, sizeof(ctx->rqt_ctx.rq_list));
	ZARNIK_LOG_DBG("RQT context cleaned up");
	return 0;
}

// Needs a list and count already stored in the context. The table update also refuses a null
// context, so the drop queue step runs only with a valid one.
int vnet_flow_ctrl_rq_init(struct vnet_flow_ctrl_ctx *ctx, uint32_t cqn)
{
	int err = vnet_flow_ctrl_rqt_update(ctx);
	if (err) {
		ZARNIK_LOG_ERR("Failed to create steer RQ Table, err(%d)", err);
		return err;
	}
	err = vnet_flow_ctrl_drop_create(ctx, cqn);
	if (err) {
		ZARNIK_LOG_ERR("Failed to create drop queue resources, err(%d)", err);
		// Undoes the first step, so a failed init leaves no table behind.
		vnet_flow_ctrl_rqt_destroy(ctx);
		return err;
	}
	return 0;
}

int vnet_flow_ctrl_rq_cleanup(struct vnet_flow_ctrl_ctx *ctx)
{
	if (!ctx)
		return -EINVAL;
	// Reverse order of vnet_flow_ctrl_rq_init. The stored queue list is kept, unlike in
	// vnet_flow_ctrl_rqt_cleanup.
	vnet_flow_ctrl_drop_destroy(ctx);
	return vnet_flow_ctrl_rqt_destroy(ctx);
}

} // extern "C"
