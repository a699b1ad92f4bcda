// The kernel live-migration provider's handlers: capabilities, the resource
// objects a PF keeps for its VFs, a VF's device parts read and written, and
// its device mode (ACTIVE or STOP); the device lifecycle hooks of the
// provider table.
//
// An object is on its PF's res_objs list under res_objs_lock and counts the
// commands that found it: a destroy on another worker unlinks it at once,
// and whoever drops the last use frees it. A VF's obj, its curr and prev
// buffers and its mode change under the VF's lm_lock.
#include <zarnik_lm/zarnik_lm_admin.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include <kvstore/zarnik_rec.h>
#include <plix/plix_virtio_dev.h>
#include <plix/plix_vq_admin.h>
#include <vnet_event/vnet_event.h>
#include <vnet_io_engine/zarnik_prov.h>
#include <zarnik/zarnik_device.h>
#include <zarnik/zarnik_log.h>
#include <zarnik/zarnik_mutex_guard.h>
#include <zarnik_core/zarnik_core.h>
#include <zarnik_lm/zarnik_dev_parts.h>
#include <zarnik_lm/zarnik_lm_common.h>
#include <zarnik_lm/zarnik_rec_dev.h>

#include "kernel_internal.h"

namespace {

constexpr uint16_t Q_OK = VIRTIO_ADMIN_STATUS_Q_OK;
constexpr uint16_t Q_INVALID_FIELD = VIRTIO_ADMIN_STATUS_Q_INVALID_FIELD;
constexpr uint16_t Q_INVALID_MEMBER = VIRTIO_ADMIN_STATUS_Q_INVALID_MEMBER;
constexpr uint16_t Q_NORESOURCE = VIRTIO_ADMIN_STATUS_Q_NORESOURCE;
constexpr uint16_t Q_TRYAGAIN = VIRTIO_ADMIN_STATUS_Q_TRYAGAIN;

constexpr uint8_t PARTS_TYPE_GET = 0;
constexpr uint8_t PARTS_TYPE_SET = 1;
constexpr uint16_t RES_OBJ_TYPE_DEV_PARTS = 0;
constexpr uint8_t METADATA_TYPE_SIZE = 0;
constexpr uint8_t PARTS_GET_ALL = 1;
constexpr uint8_t MODE_FLAG_STOP = 1;
constexpr unsigned F_GUEST_ANNOUNCE = 21;

// The 8-byte header that names a resource object in a command.
struct [[gnu::packed]] obj_hdr {
	uint16_t type;
	uint16_t reserved;
	uint32_t id;
};
static_assert(sizeof(obj_hdr) == 8);

obj_hdr obj_hdr_of(const void *p)
{
	obj_hdr h;
	memcpy(&h, p, sizeof(h));
	return h;
}

// An object with the count of the commands using it; `obj` is first, so
// the list's entries lead back to their holder.
struct Held {
	zarnik_lm_dev_res_obj obj;
	uint32_t users;  /* under the PF's res_objs_lock */
	bool unlinked;   /* under the PF's res_objs_lock */
};
static_assert(offsetof(Held, obj) == 0);

Held *held_of(zarnik_lm_dev_res_obj *obj)
{
	return reinterpret_cast<Held *>(obj);
}

zarnik_lm_dev_res_obj *obj_alloc()
{
	auto *h = new (std::nothrow) Held{};
	return h ? &h->obj : nullptr;
}

void obj_free(zarnik_lm_dev_res_obj *obj)
{
	free(obj->curr.buf);
	free(obj->prev.buf);
	delete held_of(obj);
}

// The PF's object of `type` and `id` with a use taken, or null; under the
// list lock.
zarnik_lm_dev_res_obj *obj_find_locked(zarnik_device *pf, uint16_t type, uint32_t id)
{
	zarnik_lm_dev_res_obj *o;
	TAILQ_FOREACH(o, &pf->lm_ctx.res_objs, entry)
	if (o->res_obj_type == type && o->res_obj_id == id) {
		held_of(o)->users++;
		return o;
	}
	return nullptr;
}

// Drops a use; the last use of an unlinked object frees it.
void obj_put(zarnik_device *pf, zarnik_lm_dev_res_obj *obj)
{
	bool gone;
	{
		zarnik::mutex_guard g(&pf->lm_ctx.res_objs_lock);
		Held *h = held_of(obj);
		h->users--;
		gone = h->unlinked && h->users == 0;
	}
	if (gone)
		obj_free(obj);
}

// Takes the object off the list: true when this call did. The caller holds
// a use, whose drop frees it once no other command uses it.
bool obj_unlink(zarnik_device *pf, zarnik_lm_dev_res_obj *obj)
{
	zarnik::mutex_guard g(&pf->lm_ctx.res_objs_lock);
	Held *h = held_of(obj);
	if (h->unlinked)
		return false;
	TAILQ_REMOVE(&pf->lm_ctx.res_objs, obj, entry);
	h->unlinked = true;
	return true;
}

// A found object and the VF it belongs to, each given back when done.
class Found {
public:
	explicit Found(zarnik_device *pf) : pf_(pf) {}
	Found(const Found &) = delete;
	Found &operator=(const Found &) = delete;
	~Found()
	{
		if (vf_)
			_zarnik_vf_put(vf_, "zarnik_lm_found");
		if (obj_)
			obj_put(pf_, obj_);
	}
	// Looks the object up (a use taken): false when there is none.
	bool lookup(const obj_hdr &h)
	{
		zarnik::mutex_guard g(&pf_->lm_ctx.res_objs_lock);
		obj_ = obj_find_locked(pf_, h.type, h.id);
		return obj_ != nullptr;
	}
	// The object named by `h` for VF `vf_idx`, and the VF borrowed unless
	// it is already: 0, 3 or 5.
	uint16_t find(const obj_hdr &h, uint16_t vf_idx)
	{
		if (!lookup(h)) {
			ZARNIK_DEV_LOG_ERR(pf_, "Failed to find resource obj id(%d), type(%#x)", int(h.id),
					   unsigned(h.type));
			return Q_INVALID_FIELD;
		}
		if (obj_->vf_id != int(vf_idx)) {
			ZARNIK_DEV_LOG_ERR(pf_, "Wrong vf_idx(%d) for resource object vf_id(%d)", int(vf_idx),
					   obj_->vf_id);
			return Q_INVALID_FIELD;
		}
		if (!vf_ && !vf_get(vf_idx)) {
			ZARNIK_DEV_LOG_ERR(pf_, "Invalid VF %d", int(vf_idx));
			return Q_INVALID_MEMBER;
		}
		return Q_OK;
	}
	// Borrows the VF alone (before the object is looked up).
	zarnik_device *vf_get(uint16_t vf_idx)
	{
		vf_ = zarnik_vf_get(pf_, vf_idx, "zarnik_lm_found");
		return vf_;
	}
	zarnik_lm_dev_res_obj *obj() const { return obj_; }
	zarnik_device *vf() const { return vf_; }

private:
	zarnik_device *pf_;
	zarnik_lm_dev_res_obj *obj_ = nullptr;
	zarnik_device *vf_ = nullptr;
};

plix_virtio_admin_cmd_layout *layout_of(plix_vq_cmd *cmd)
{
	return cmd ? zarnik_prov_admin_cmd_layout_get(cmd) : nullptr;
}

// The capability id, the first le16 of a capability command's input.
uint16_t cap_id_of(const uint8_t *in)
{
	uint16_t id;
	memcpy(&id, in, sizeof(id));
	return id;
}

// The debug line of an object created or destroyed.
void obj_line(const zarnik_device *pf, const char *what, const zarnik_lm_dev_res_obj *o)
{
	ZARNIK_DEV_LOG_DBG(pf,
			   "LM VF dev %s resource obj: res_obj_id(%d) res_obj_type(%#x) dev_parts_type(%#x) vf_id(%d)",
			   what, int(o->res_obj_id), unsigned(o->res_obj_type), unsigned(o->dev_parts_type), o->vf_id);
}

bool driver_ok(const zarnik_device *dev)
{
	const plix_virtio_net_device_attr *a = dev->plix.dev_attr;
	return a && (a->vattr.status & PLIX_VIRTIO_DEVICE_S_DRIVER_OK);
}

bool announce_negotiated(const zarnik_device *dev)
{
	const plix_virtio_net_device_attr *a = dev->plix.dev_attr;
	const uint64_t bit = 1ULL << F_GUEST_ANNOUNCE;
	return a && (a->vattr.device_feature & bit) && (a->vattr.driver_feature & bit);
}

// The mode is read without lm_lock by the queue paths (a start and a
// driver's queue reset may run under it), so it is stored atomically.
virtio_admin_dev_mode mode_of(const zarnik_device *dev)
{
	return __atomic_load_n(&dev->lm_ctx.dev_mode, __ATOMIC_ACQUIRE);
}

void mode_store(zarnik_device *dev, virtio_admin_dev_mode m)
{
	__atomic_store_n(&dev->lm_ctx.dev_mode, m, __ATOMIC_RELEASE);
}

void mode_save(zarnik_device *dev, virtio_admin_dev_mode m)
{
	mode_store(dev, m);
	int err = zarnik_device_mode_save(dev, uint8_t(m));
	if (err)
		ZARNIK_DEV_LOG_ERR(dev, "Failed to save dev mode(%d), err(%d)", int(m), err);
}

void event_publish(const zarnik_device *vf, vnet_event_type type, vnet_lm_state state)
{
	vnet_event ev;
	zarnik_event_fill_common(&ev, vf);
	ev.type = type;
	ev.lm_state = state;
	(void)vnet_event_publish(&ev);
}

// A queue count of at least one queue with a descriptor area.
bool has_configured_queue(const zarnik_device *vf)
{
	const plix_virtio_net_device_attr *a = vf->plix.dev_attr;
	return a && a->q_attrs && a->queues && zarnik_dev_parts_vq_count(vf) > 0;
}

// The parts a migration carries have no ring indexes, and the data path a
// restore rebuilt keeps the indexes it was created with: before the queues
// are readied each enabled queue takes its indexes from the guest's rings.
int queue_indexes_from_guest(zarnik_device *vf)
{
	zarnik_prov_vq_attr *recs = vf->plix.vq_attr;
	const plix_virtio_caps *caps = vf->ctx ? vf->ctx->caps.plix_net_caps : nullptr;
	if (!recs || !vf->eth_vqs || !caps)
		return 0;
	const int slots = std::min<int>(caps->max_emulated_virtqs, ZARNIK_MAX_VQ_ATTRS);
	virtio_lm_hw_idx idx[ZARNIK_LM_HW_IDX_BATCH_MAX];
	int n = 0;
	for (int i = 0; i < slots && n < ZARNIK_LM_HW_IDX_BATCH_MAX; i++) {
		if (!vf->eth_vqs[i].q || !recs[i].vattr.enable)
			continue;
		int err = zarnik_prov_vq_hw_idx_get(vf, vf->plix.dma_q, zarnik_prov_cross_mkey_get(vf), i);
		if (err) {
			ZARNIK_DEV_LOG_ERR(vf, "Failed to get hw index for vq(%d), err(%d)", i, err);
			return err;
		}
		idx[n++] = {uint16_t(i), recs[i].hw_available_index, recs[i].hw_used_index};
	}
	return zarnik_lm_vq_hw_idx_modify(vf, idx, UINT16_MAX, n);
}

// The VF's parts read and applied again, so that its data path is rebuilt
// from the running state: 0 or 6.
uint16_t running_parts_reapply(zarnik_device *vf)
{
	const uint32_t size = __zarnik_dev_parts_sz_get(vf);
	void *buf = calloc(1, size);
	uint16_t q = Q_OK;
	if (!buf) {
		ZARNIK_DEV_LOG_ERR(vf, "Failed to alloc dev context buffer");
		q = Q_NORESOURCE;
	} else if (__zarnik_lm_dev_ctx_read(vf, buf, size)) {
		ZARNIK_DEV_LOG_ERR(vf, "failed to read dev ctx buffer");
		q = Q_NORESOURCE;
	} else if (__zarnik_lm_dev_ctx_write(vf, buf, size)) {
		ZARNIK_DEV_LOG_ERR(vf, "failed to resume dev ctx buffer");
		q = Q_NORESOURCE;
	} else {
		ZARNIK_DEV_LOG_DBG(vf, "Resume VF dev, ctx_size(%#lx)", (unsigned long)size);
	}
	free(buf);
	if (q)
		ZARNIK_DEV_LOG_ERR(vf, "failed to resume dev ctx");
	return q;
}

uint16_t mode_failed(zarnik_device *vf, unsigned cur, unsigned want, uint16_t q)
{
	ZARNIK_DEV_LOG_ERR(vf, "cur_mode %#x to new_mode %x failed", cur, want);
	return q;
}

// The VF record `vf_id` of the PF while its VFs are loaded, or null.
zarnik_device *vf_record(zarnik_device *pf, int vf_id)
{
	zarnik::mutex_guard g(&pf->sriov.lock);
	if (!pf->sriov.vf_dev || vf_id < 0 || vf_id >= int(pf->sriov.num_of_vfs))
		return nullptr;
	return &pf->sriov.vf_dev[vf_id];
}

uint64_t res_obj_key(const zarnik_lm_dev_res_obj *o)
{
	return uint64_t(o->res_obj_id) << 32 | uint64_t(o->res_obj_type) << 16 | o->dev_parts_type;
}

} // namespace

extern "C" {

uint16_t zarnik_lm_dev_data_path_modify(struct zarnik_device *vf, enum modify_net_vq_op op)
{
	if (!driver_ok(vf))
		return Q_OK;
	int err = 0;
	if (op == VQ_SUSPEND) {
		err = zarnik_device_suspend_all_vqs(vf);
	} else if (op == VQ_READY) {
		err = queue_indexes_from_guest(vf);
		if (!err)
			err = zarnik_vqs_modify(vf, VQ_READY);
	}
	if (err) {
		ZARNIK_DEV_LOG_ERR(vf, "dev(%s): failed to modify vqs to %#x, err(%d)", vf->vuid ? vf->vuid : "",
				   unsigned(op), err);
		return Q_NORESOURCE;
	}
	if (op == VQ_READY && announce_negotiated(vf)) {
		zarnik_device_modify_fields f = {};
		f.announce = true;
		err = zarnik_device_modify(vf, &f, ZARNIK_MODIFY_ANNOUNCE);
		if (err) {
			ZARNIK_DEV_LOG_ERR(vf, "Failed to set announce bit(%d)", err);
			return Q_NORESOURCE;
		}
	}
	err = zarnik_prov_dev_config_msix_send(vf->plix.dev_attr->vattr.msix_config, vf->emu_dev_ctx.handler);
	if (err) {
		ZARNIK_DEV_LOG_ERR(vf, "Failed to send config intr err(%d)", err);
		return Q_NORESOURCE;
	}
	return Q_OK;
}

uint16_t zarnik_lm_dev_cap_id_list_query(struct zarnik_device *pf, void *out)
{
	if (!pf->cap_id_device) {
		ZARNIK_DEV_LOG_ERR(pf, "Admin commands are not initialised");
		return Q_NORESOURCE;
	}
	memcpy(out, pf->cap_id_device, sizeof(uint64_t));
	return Q_OK;
}

int zarnik_lm_dev_device_cap_get(struct zarnik_device *pf, struct plix_vq_cmd *cmd)
{
	plix_virtio_admin_cmd_layout *l = layout_of(cmd);
	if (!l)
		return Q_NORESOURCE;
	if (cap_id_of(l->in.cap_get) != 0)
		return Q_INVALID_FIELD;
	l->out.dev_parts_cap[0] = pf->get_parts_res_obj_limit_device;
	l->out.dev_parts_cap[1] = pf->set_parts_res_obj_limit_device;
	return Q_OK;
}

int zarnik_lm_dev_device_cap_set(struct zarnik_device *pf, struct plix_vq_cmd *cmd)
{
	plix_virtio_admin_cmd_layout *l = layout_of(cmd);
	if (!l)
		return Q_NORESOURCE;
	const uint8_t get_limit = l->in.cap_set[8], set_limit = l->in.cap_set[9];
	if (cap_id_of(l->in.cap_set) != 0 || get_limit > pf->get_parts_res_obj_limit_device ||
	    set_limit > pf->set_parts_res_obj_limit_device)
		return Q_INVALID_FIELD;
	pf->get_parts_res_obj_limit_driver = get_limit;
	pf->set_parts_res_obj_limit_driver = set_limit;
	return Q_OK;
}

uint16_t zarnik_lm_dev_res_obj_create(struct zarnik_device *pf, struct plix_vq_cmd *cmd)
{
	plix_virtio_admin_cmd_layout *l = layout_of(cmd);
	if (!l)
		return Q_NORESOURCE;
	const obj_hdr h = obj_hdr_of(l->in.create_data);
	const uint8_t parts_type = l->in.create_data[16];
	const uint32_t limit = std::min(pf->get_parts_res_obj_limit_device, pf->set_parts_res_obj_limit_device);
	if (h.type != RES_OBJ_TYPE_DEV_PARTS || h.id > limit ||
	    (parts_type != PARTS_TYPE_GET && parts_type != PARTS_TYPE_SET))
		return Q_INVALID_FIELD;
	auto existed = [&] {
		ZARNIK_DEV_LOG_ERR(pf, "Resource object(id %d, type %#x) existed", int(h.id), unsigned(h.type));
		return Q_INVALID_FIELD;
	};
	auto present = [&] {
		zarnik_lm_dev_res_obj *o;
		TAILQ_FOREACH(o, &pf->lm_ctx.res_objs, entry)
		if (o->res_obj_type == h.type && o->res_obj_id == h.id)
			return true;
		return false;
	};
	{
		zarnik::mutex_guard g(&pf->lm_ctx.res_objs_lock);
		if (present())
			return existed();
	}
	/* A member beyond the VF numbers names no VF (it must not wrap onto one). */
	const uint64_t member = l->hdr.hdr_v1_3.group_member_id;
	const uint16_t vf_idx = uint16_t(member - 1);
	Found found(pf);
	zarnik_device *vf = member && member - 1 <= UINT16_MAX ? found.vf_get(vf_idx) : nullptr;
	if (!vf) {
		ZARNIK_DEV_LOG_ERR(pf, "Invalid VF %d", int(uint32_t(member) - 1u));
		return Q_INVALID_MEMBER;
	}
	zarnik_lm_dev_res_obj *obj = obj_alloc();
	if (!obj)
		return Q_NORESOURCE;
	obj->res_obj_id = h.id;
	obj->res_obj_type = h.type;
	obj->dev_parts_type = parts_type;
	obj->vf_id = vf_idx;
	{
		/* Checked again and inserted in one hold: two creates of one id
		 * racing on two workers make one object. */
		zarnik::mutex_guard g(&pf->lm_ctx.res_objs_lock);
		if (present()) {
			obj_free(obj);
			return existed();
		}
		TAILQ_INSERT_TAIL(&pf->lm_ctx.res_objs, obj, entry);
	}
	{
		zarnik::mutex_guard g(&vf->lm_lock);
		vf->lm_ctx.obj = obj;
	}
	obj_line(pf, "create", obj);
	if (zarnik_rec_num_handle(&vf->rec_sysfs, REC_KEY_RES_OBJ, res_obj_key(obj), true))
		ZARNIK_DEV_LOG_ERR(pf, "Failed to save res_obj for VF %d", int(vf_idx));
	return Q_OK;
}

uint16_t zarnik_lm_dev_res_obj_destroy(struct zarnik_device *pf, struct plix_vq_cmd *cmd)
{
	plix_virtio_admin_cmd_layout *l = layout_of(cmd);
	if (!l)
		return Q_NORESOURCE;
	const obj_hdr h = obj_hdr_of(l->in.destroy_data);
	if (h.type != RES_OBJ_TYPE_DEV_PARTS)
		return Q_INVALID_FIELD;
	Found found(pf);
	if (!found.lookup(h))
		return Q_INVALID_FIELD;
	zarnik_lm_dev_res_obj *obj = found.obj();
	zarnik_device *vf = found.vf_get(uint16_t(obj->vf_id));
	if (!vf) {
		ZARNIK_DEV_LOG_ERR(pf, "Invalid VF %d", obj->vf_id);
		return Q_INVALID_MEMBER;
	}
	/* A destroy of the same object on another worker got there first. */
	if (!obj_unlink(pf, obj))
		return Q_INVALID_FIELD;
	bool current;
	{
		zarnik::mutex_guard g(&vf->lm_lock);
		vf->lm_ctx.restore_running = false;
		current = vf->lm_ctx.obj == obj;
		if (current)
			vf->lm_ctx.obj = nullptr;
	}
	obj_line(pf, "destroy", obj);
	/* The record names the VF's current object; an older one leaves it. */
	if (current && zarnik_rec_member_del(&vf->rec_sysfs, REC_KEY_RES_OBJ))
		ZARNIK_DEV_LOG_ERR(pf, "Failed to delete res_obj for VF %d", obj->vf_id);
	return Q_OK;
}

uint16_t zarnik_lm_dev_parts_metadata_get(struct zarnik_device *pf, uint16_t vf_idx, const void *in, void *out)
{
	const auto *data = static_cast<const uint8_t *>(in);
	if (data[8] != METADATA_TYPE_SIZE) {
		ZARNIK_DEV_LOG_ERR(pf, "Wrong metadata type (%d)", int(data[8]));
		return Q_INVALID_FIELD;
	}
	Found found(pf);
	if (uint16_t q = found.find(obj_hdr_of(data), vf_idx))
		return q;
	zarnik_device *vf = found.vf();
	uint32_t size;
	{
		zarnik::mutex_guard g(&vf->lm_lock);
		size = __zarnik_dev_parts_sz_get(vf);
		found.obj()->metadata_sz = size;
	}
	const uint32_t result[2] = {size, 0};
	memcpy(out, result, sizeof(result));
	ZARNIK_DEV_LOG_DBG(pf, "LM VF dev metadata get size: size(%d)", int(size));
	return Q_OK;
}

uint16_t zarnik_lm_dev_parts_get(struct zarnik_device *pf, struct plix_vq_cmd *cmd, uint16_t vf_idx, const void *in,
				 size_t out_len)
{
	const auto *data = static_cast<const uint8_t *>(in);
	if (data[8] != PARTS_GET_ALL) {
		ZARNIK_DEV_LOG_ERR(pf, "Wrong dev part get data type(%#x)", unsigned(data[8]));
		return Q_INVALID_FIELD;
	}
	Found found(pf);
	if (uint16_t q = found.find(obj_hdr_of(data), vf_idx))
		return q;
	zarnik_device *vf = found.vf();
	zarnik_lm_dev_res_obj *obj = found.obj();
	zarnik::mutex_guard g(&vf->lm_lock);
	if (vf->lm_ctx.obj != obj) {
		ZARNIK_DEV_LOG_ERR(pf, "Wrong obj for vf");
		return Q_INVALID_MEMBER;
	}
	vf->lm_ctx.dev_ctx.reading = true;
	const uint32_t size = __zarnik_dev_parts_sz_get(vf);
	void *buf = calloc(1, size);
	if (!buf) {
		ZARNIK_DEV_LOG_ERR(pf, "Failed to alloc dev context buffer");
		return Q_NORESOURCE;
	}
	if (__zarnik_lm_dev_ctx_read(vf, buf, size)) {
		free(buf);
		return Q_NORESOURCE;
	}
	free(obj->curr.buf);
	obj->curr = {buf, size};
	if (out_len < size) {
		ZARNIK_DEV_LOG_ERR(pf, "Buffer on destination too small, %ld", long(out_len));
		return Q_TRYAGAIN;
	}
	uint16_t q = zarnik_lm_wb_buf_dma(vf, cmd, buf, size, out_len);
	if (q) {
		ZARNIK_DEV_LOG_ERR(pf, "Failed to write back dev context %d", int(q));
		return q;
	}
	ZARNIK_DEV_LOG_DBG(pf, "LM VF dev ctx read: out_len(%#lx) ctx_sz(%#lx) ret(%d)", (unsigned long)out_len,
			   (unsigned long)size, 0);
	return Q_OK;
}

uint16_t zarnik_lm_dev_parts_set(struct zarnik_device *pf, struct plix_vq_cmd *cmd, uint16_t vf_idx,
				 size_t data_len, size_t offset)
{
	Found found(pf);
	zarnik_device *vf = found.vf_get(vf_idx);
	if (!vf) {
		ZARNIK_DEV_LOG_ERR(pf, "Invalid VF %d", int(vf_idx));
		return Q_INVALID_MEMBER;
	}
	uint16_t q;
	{
		zarnik::mutex_guard g(&vf->lm_lock);
		q = [&]() -> uint16_t {
			const virtio_admin_dev_mode mode = mode_of(vf);
			if (mode != VIRTIO_ADMIN_DEV_MODE_STOP) {
				ZARNIK_DEV_LOG_ERR(pf, "Failed to write device context, current mode %#x", unsigned(mode));
				return Q_TRYAGAIN;
			}
			/* The host's length is checked before anything is allocated. */
			if (data_len < sizeof(obj_hdr) || data_len > sizeof(obj_hdr) + zarnik_dev_parts_max_size()) {
				ZARNIK_DEV_LOG_ERR(pf, "Device parts data of %zu bytes refused", data_len);
				return Q_INVALID_FIELD;
			}
			void *data = zarnik_lm_dst_rbuf_setup(vf, cmd, data_len, offset);
			if (!data)
				return Q_NORESOURCE;
			const obj_hdr h = obj_hdr_of(data);
			uint16_t r = found.find(h, vf_idx);
			zarnik_lm_dev_res_obj *obj = found.obj();
			if (!r && vf->lm_ctx.obj != obj) {
				ZARNIK_DEV_LOG_ERR(pf, "Wrong obj for vf");
				r = Q_INVALID_MEMBER;
			}
			if (r) {
				free(data);
				return r;
			}
			const size_t len = data_len - sizeof(obj_hdr);
			if (!obj->curr.buf || obj->curr.buf_sz < len) {
				void *buf = calloc(1, std::max<size_t>(len, 1));
				if (!buf) {
					ZARNIK_DEV_LOG_ERR(pf, "Failed to alloc dev context buffer");
					free(data);
					return Q_NORESOURCE;
				}
				free(obj->curr.buf);
				obj->curr.buf = buf;
			}
			memcpy(obj->curr.buf, static_cast<uint8_t *>(data) + sizeof(obj_hdr), len);
			obj->curr.buf_sz = uint32_t(len);
			free(data);
			r = __zarnik_lm_dev_ctx_write(vf, obj->curr.buf, len);
			if (r) {
				free(obj->curr.buf);
				obj->curr = {};
				ZARNIK_DEV_LOG_ERR(pf, "Failed to stop device, err(%d)", int(r));
				return r;
			}
			free(obj->prev.buf);
			obj->prev = obj->curr;
			obj->curr = {};
			vf->lm_ctx.dev_ctx.written = true;
			return Q_OK;
		}();
	}
	ZARNIK_DEV_LOG_DBG(pf, "LM VF dev ctx write: data_len(%#lx) ret(%d)", (unsigned long)data_len, int(q));
	return q;
}

uint16_t zarnik_lm_dev_mode_set(struct zarnik_device *pf, uint16_t vf_idx, const void *in)
{
	const uint8_t flags = *static_cast<const uint8_t *>(in);
	Found found(pf);
	zarnik_device *vf = found.vf_get(vf_idx);
	if (!vf) {
		ZARNIK_DEV_LOG_ERR(pf, "Invalid VF index(%d)", int(vf_idx));
		return Q_INVALID_MEMBER;
	}
	zarnik::mutex_guard g(&vf->lm_lock);
	const virtio_admin_dev_mode cur = mode_of(vf);
	if (flags == MODE_FLAG_STOP) {
		if (cur != VIRTIO_ADMIN_DEV_MODE_STOP) {
			if (uint16_t q = zarnik_lm_dev_data_path_modify(vf, VQ_SUSPEND)) {
				ZARNIK_DEV_LOG_ERR(vf, "Failed to modify datapath to VQ_SUSPEND (%#x)", unsigned(q));
				return mode_failed(vf, cur, VIRTIO_ADMIN_DEV_MODE_STOP, q);
			}
			vf->lm_ctx.restore_running = true;
			mode_save(vf, VIRTIO_ADMIN_DEV_MODE_STOP);
			event_publish(vf, VNET_EVENT_VF_SUSPENDED, VNET_LM_STATE_SUSPENDED);
		}
	} else {
		if (!vf->lm_ctx.dev_ctx.written && has_configured_queue(vf)) {
			if (uint16_t q = running_parts_reapply(vf))
				return mode_failed(vf, cur, VIRTIO_ADMIN_DEV_MODE_ACTIVE, q);
		}
		if (cur == VIRTIO_ADMIN_DEV_MODE_STOP) {
			if (uint16_t q = zarnik_lm_dev_data_path_modify(vf, VQ_READY)) {
				ZARNIK_DEV_LOG_ERR(vf, "Failed to modify datapath to VQ_READY (%#x)", unsigned(q));
				return mode_failed(vf, cur, VIRTIO_ADMIN_DEV_MODE_ACTIVE, q);
			}
			vf->lm_ctx.dev_ctx.written = false;
			vf->lm_ctx.restore_running = false;
			mode_save(vf, VIRTIO_ADMIN_DEV_MODE_ACTIVE);
			event_publish(vf, VNET_EVENT_VF_RESUMED, VNET_LM_STATE_RUNNING);
		}
	}
	ZARNIK_DEV_LOG_DBG(vf, "LM VF set mode: flags(%#x), current(%#x), new(%#x) ret(%#x)", unsigned(flags),
			   unsigned(cur), unsigned(mode_of(vf)), 0u);
	return Q_OK;
}

uint16_t zarnik_lm_dev_mode_get(struct zarnik_device *pf, uint16_t vf_idx, void *out)
{
	Found found(pf);
	zarnik_device *vf = found.vf_get(vf_idx);
	if (!vf) {
		ZARNIK_DEV_LOG_ERR(pf, "Invalid VF index(%d)", int(vf_idx));
		return Q_INVALID_MEMBER;
	}
	zarnik::mutex_guard g(&vf->lm_lock);
	*static_cast<uint8_t *>(out) = uint8_t(mode_of(vf));
	return Q_OK;
}

} // extern "C"

namespace zarnik::lm {

int kernel_emu_dev_init(zarnik_device *dev, bool recovering)
{
	if (!recovering)
		mode_save(dev, VIRTIO_ADMIN_DEV_MODE_ACTIVE);
	pthread_mutex_init(&dev->lm_ctx.res_objs_lock, nullptr);
	TAILQ_INIT(&dev->lm_ctx.res_objs);
	zarnik_device *pf = dev->sriov.parent_dev;
	if (!recovering || dev->type != VNET_DEV_TYPE_VF || !pf)
		return 0;
	/* Without an open record a load answers 0 and leaves the value. */
	if (!dev->rec_sysfs.fp)
		return 0;
	uint64_t key = 0;
	int err = zarnik_rec_num_load(&dev->rec_sysfs, REC_KEY_RES_OBJ, &key);
	if (err) {
		if (err != -ENOENT)
			ZARNIK_DEV_LOG_WARN(dev, "Failed to load res_obj, err(%d)", err);
		return 0;
	}
	zarnik_lm_dev_res_obj *obj = obj_alloc();
	if (!obj) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to alloc resource obj for recovery");
		return -ENOMEM;
	}
	obj->dev_parts_type = uint8_t(key);
	obj->res_obj_type = uint16_t(key >> 16);
	obj->res_obj_id = uint32_t(key >> 32);
	obj->vf_id = dev->id;
	{
		zarnik::mutex_guard g(&pf->lm_ctx.res_objs_lock);
		TAILQ_INSERT_TAIL(&pf->lm_ctx.res_objs, obj, entry);
	}
	{
		zarnik::mutex_guard g(&dev->lm_lock);
		dev->lm_ctx.obj = obj;
	}
	ZARNIK_DEV_LOG_INFO(dev,
			    "LM VF dev recovered resource obj: res_obj_id(%d) res_obj_type(%#x) dev_parts_type(%#x) "
			    "vf_id(%d)",
			    int(obj->res_obj_id), unsigned(obj->res_obj_type), unsigned(obj->dev_parts_type), obj->vf_id);
	return 0;
}

// The PF's admin queue and its workers are gone by now (the admin state
// ends first), so no command uses an object any more.
void kernel_emu_dev_uninit(zarnik_device *dev)
{
	zarnik_lm_dev_res_obj_list gone;
	TAILQ_INIT(&gone);
	{
		zarnik::mutex_guard g(&dev->lm_ctx.res_objs_lock);
		TAILQ_CONCAT(&gone, &dev->lm_ctx.res_objs, entry);
	}
	/* The VFs that point at them point at nothing from now on. */
	while (zarnik_lm_dev_res_obj *o = TAILQ_FIRST(&gone)) {
		TAILQ_REMOVE(&gone, o, entry);
		if (zarnik_device *vf = vf_record(dev, o->vf_id)) {
			zarnik::mutex_guard g(&vf->lm_lock);
			if (vf->lm_ctx.obj == o)
				vf->lm_ctx.obj = nullptr;
		}
		obj_free(o);
	}
	pthread_mutex_destroy(&dev->lm_ctx.res_objs_lock);
}

int kernel_state_recover(zarnik_device *dev)
{
	uint8_t mode = uint8_t(mode_of(dev));
	if (zarnik_rec_num_load(&dev->rec_sysfs, REC_KEY_DEV_MODE, &mode))
		return -1063;
	mode_store(dev, mode == VIRTIO_ADMIN_DEV_MODE_STOP ? VIRTIO_ADMIN_DEV_MODE_STOP : VIRTIO_ADMIN_DEV_MODE_ACTIVE);
	return 0;
}

bool kernel_is_dev_active(zarnik_device *dev)
{
	return mode_of(dev) == VIRTIO_ADMIN_DEV_MODE_ACTIVE;
}

} // namespace zarnik::lm
