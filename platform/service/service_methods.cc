// "modify" and "log_level" on the device port. A request holds its device
// only through the core's reference gates and VF borrowing, released on
// every path by one owner object: a device that closes meanwhile answers
// with its error, never with a freed record.
#include <cerrno>
#include <cstring>
#include <functional>

#include <plix/plix_context.h>
#include <plix/plix_virtio_ctrl.h>
#include <plix/plix_virtio_dev.h>
#include <vnet_io_engine/zarnik_vq.h>
#include <zarnik_client/client.h>
#include <zarnik/zarnik_device.h>
#include <zarnik/zarnik_errno.h>
#include <zarnik/zarnik_log.h>
#include <zarnik/zarnik_types.h>
#include <zarnik_core/zarnik_ctx.h>
#include <zarnik_lm/zarnik_rec_dev.h>

#include "service_methods.h"

namespace ondrevia_sim {
namespace {

// The holder name of every reference a request takes.
constexpr const char *kOwner = "ondrevia_sim_request";

// PF records of the context: one per possible PF, alive until zarnik_destroy.
int pf_records(const zarnik_context *ctx)
{
	if (!ctx->dev_list || !ctx->emu_mgr.sctx)
		return 0;
	return std::max(ctx->emu_mgr.sctx->virtio_net_pfs.max_pfs, 0);
}

uint16_t loaded_vfs(zarnik_device *pf)
{
	pthread_mutex_lock(&pf->sriov.lock);
	const uint16_t n = pf->sriov.num_of_vfs;
	pthread_mutex_unlock(&pf->sriov.lock);
	return n;
}

// One device held for one request: a PF by its dev_ref, a VF by
// zarnik_vf_get under its PF's dev_ref. Everything taken is given back when
// the object goes.
class held_device {
public:
	held_device() = default;
	held_device(const held_device &) = delete;
	held_device &operator=(const held_device &) = delete;
	~held_device() { release(); }

	zarnik_device *dev() const { return vf_ ? vf_ : pf_; }

	// "pf" (and "vf"): 0, -22 for a PF number beyond the records (before
	// any lookup), -19 when the device is not open.
	int take(zarnik_context *ctx, int pf, const std::optional<int> &vf, std::string *why)
	{
		if (pf >= pf_records(ctx)) {
			*why = "PF " + std::to_string(pf) + " is beyond the controller's " +
			       std::to_string(pf_records(ctx)) + " PF records";
			return -EINVAL;
		}
		zarnik_device *rec = &ctx->dev_list[pf];
		if (!zarnik_is_dev_open_and_dev_get(rec, kOwner)) {
			*why = "PF " + std::to_string(pf) + " is not open";
			return -ENODEV;
		}
		pf_ = rec;
		if (!vf)
			return 0;
		vf_ = zarnik_vf_get(pf_, uint16_t(*vf), kOwner);
		if (!vf_) {
			release();
			*why = "VF " + std::to_string(*vf) + " of PF " + std::to_string(pf) + " is not open";
			return -ENODEV;
		}
		return 0;
	}

	// "vuid": the hash names the record; a PF record is held through its
	// gate, a VF record (which its PF may free at any time) only once the
	// borrowing of one of the PFs' VFs gives the same record back.
	int take(zarnik_context *ctx, const std::string &vuid, std::string *why)
	{
		*why = "no open device has VUID " + vuid;
		zarnik_device *found = zarnik_dev_hash_find(ctx, vuid.c_str());
		if (!found)
			return -ENODEV;
		const int n = pf_records(ctx);
		const std::less<const zarnik_device *> before;
		if (!before(found, ctx->dev_list) && before(found, ctx->dev_list + n)) {
			if (!zarnik_is_dev_open_and_dev_get(found, kOwner))
				return -ENODEV;
			pf_ = found;
			if (same_vuid(pf_, vuid))
				return 0;
			release();
			return -ENODEV;
		}
		for (int i = 0; i < n; i++) {
			zarnik_device *pf = &ctx->dev_list[i];
			if (!zarnik_is_dev_open_and_dev_get(pf, kOwner))
				continue;
			const uint16_t vfs = loaded_vfs(pf);
			for (uint16_t v = 0; v < vfs; v++) {
				zarnik_device *vf = zarnik_vf_get(pf, v, kOwner);
				if (!vf)
					continue;
				if (vf == found && same_vuid(vf, vuid)) {
					pf_ = pf;
					vf_ = vf;
					return 0;
				}
				_zarnik_vf_put(vf, kOwner);
			}
			zarnik_refcount_dec(&pf->dev_ref, kOwner);
		}
		return -ENODEV;
	}

private:
	static bool same_vuid(const zarnik_device *dev, const std::string &vuid)
	{
		return dev->vuid && vuid == dev->vuid;
	}

	void release()
	{
		if (vf_)
			_zarnik_vf_put(vf_, kOwner);
		if (pf_)
			zarnik_refcount_dec(&pf_->dev_ref, kOwner);
		vf_ = pf_ = nullptr;
	}

	zarnik_device *pf_ = nullptr;
	zarnik_device *vf_ = nullptr;
};

// The MSI-X and queue group writes all three counts: what the request does
// not give comes from the device's registers. A new queue-pair count keeps
// the queues beyond the data pairs (the control queue) as they are.
int complete_queue_layout(zarnik_device *dev, device_request *req, std::string *why)
{
	constexpr uint64_t group = ZARNIK_MODIFY_MSIX_NUM | ZARNIK_MODIFY_Q_NUM | ZARNIK_MODIFY_Q_PAIRS;
	if (!(req->mask & group))
		return 0;
	zarnik_device_modify_fields &f = req->fields;
	pthread_mutex_lock(&dev->modify_lock);
	/* The device's progress refreshes the image under its controller's
	 * image lock. */
	pthread_mutex_t *image = dev->plix.ctrl ? &dev->plix.ctrl->common.image_lock : nullptr;
	if (image)
		pthread_mutex_lock(image);
	const plix_virtio_net_device_attr *a = dev->plix.dev_attr;
	int err = 0;
	if (!a) {
		*why = "the device has no registers";
		err = -ENODEV;
	} else {
		if (!(req->mask & ZARNIK_MODIFY_MSIX_NUM))
			f.num_msix = a->vattr.num_msix;
		if (req->mask & ZARNIK_MODIFY_Q_PAIRS) {
			const unsigned pairs_now = 2u * a->max_queue_pairs;
			const unsigned extra = a->vattr.num_queues > pairs_now ? a->vattr.num_queues - pairs_now : 1u;
			const unsigned queues = 2u * f.max_queue_pairs + extra;
			if (queues > 0xffff) {
				*why = "\"max_queue_pairs\" gives more queues than the register holds";
				err = -EINVAL;
			}
			f.num_queues = uint16_t(queues);
		} else {
			f.num_queues = a->vattr.num_queues;
			f.max_queue_pairs = a->max_queue_pairs;
		}
	}
	if (image)
		pthread_mutex_unlock(image);
	pthread_mutex_unlock(&dev->modify_lock);
	return err;
}

// A setting of a device that is neither started nor starting nor stopping,
// kept for its next start: written under the device lock, which every status
// change takes, so the start (which marks the device STARTING under that lock
// before it reads its settings) sees it. -16 while a start or stop is under
// way.
template <typename F> int keep_for_next_start(zarnik_device *dev, F set, std::string *why)
{
	constexpr uint32_t busy = ZARNIK_DEV_STARTED | ZARNIK_DEV_STARTING | ZARNIK_DEV_STOPPING;
	pthread_mutex_lock(&dev->lock);
	const bool idle = !(dev->status & busy);
	const int err = idle ? set() : -EBUSY;
	pthread_mutex_unlock(&dev->lock);
	if (!idle)
		*why = "the device is starting or stopping";
	return err;
}

// A device's drop counters, or its accelerated RFS: on a started device
// through the entry point (under a queue reference), the device's setting
// changed once that succeeds; on a stopped one only the setting, which its
// next start applies. A setting that changed goes into the device's
// recovery record too, so that a restarted controller brings it back; a
// failed save is logged by the record layer and changes nothing here.
int switch_drop_counter(zarnik_device *dev, bool enable, std::string *why)
{
	int err;
	if (zarnik_is_dev_start_and_vq_get(dev, kOwner)) {
		pthread_mutex_lock(&dev->drop_cnt_lock);
		err = zarnik_vqs_drop_cnt_config(dev, enable);
		if (!err)
			dev->drop_cnt_enabled = enable;
		pthread_mutex_unlock(&dev->drop_cnt_lock);
		zarnik_refcount_dec(&dev->vq_ref, kOwner);
	} else {
		err = keep_for_next_start(
			dev,
			[&] {
				pthread_mutex_lock(&dev->drop_cnt_lock);
				dev->drop_cnt_enabled = enable;
				pthread_mutex_unlock(&dev->drop_cnt_lock);
				return 0;
			},
			why);
	}
	if (!err)
		(void)zarnik_device_drop_cnt_save(dev, enable);
	return err;
}

int switch_aarfs(zarnik_device *dev, bool enable, std::string *why)
{
	int err;
	if (zarnik_is_dev_start_and_vq_get(dev, kOwner)) {
		err = zarnik_device_aarfs_config(dev, enable);
		if (!err)
			dev->aarfs_enabled = enable;
		zarnik_refcount_dec(&dev->vq_ref, kOwner);
	} else if (dev->type == VNET_DEV_TYPE_VF) {
		*why = "aarfs is only supported on PF";
		return -EOPNOTSUPP;
	} else {
		err = keep_for_next_start(
			dev,
			[&] {
				dev->aarfs_enabled = enable;
				return 0;
			},
			why);
	}
	if (!err)
		(void)zarnik_device_aarfs_save(dev, enable);
	return err;
}

// subcmd 0: one register write, then the receive DMA-queue count, then the
// two switches; the first failure ends the request with its result.
int modify_device(zarnik_context *ctx, const cJSON *params, std::string *why)
{
	device_request req;
	int err = parse_device_request(params, &req, why);
	if (err)
		return err;
	held_device held;
	if (req.pf)
		err = held.take(ctx, *req.pf, req.vf, why);
	else if (req.vuid)
		err = held.take(ctx, *req.vuid, why);
	if (err)
		return err;
	zarnik_device *dev = held.dev();
	if (req.mask) {
		if ((err = complete_queue_layout(dev, &req, why)))
			return err;
		if ((err = zarnik_device_modify(dev, &req.fields, req.mask)))
			return err;
	}
	if (req.rx_dma_q_num && (err = zarnik_rx_dma_q_count_update(ctx, *req.rx_dma_q_num)))
		return err;
	if (req.aarfs && (err = switch_aarfs(dev, *req.aarfs, why)))
		return err;
	if (req.drop_counter && (err = switch_drop_counter(dev, *req.drop_counter, why)))
		return err;
	return 0;
}

// subcmd 2, "global dc": the drop-counter poller's switch and period, under
// its lock; the poller takes them at its next wake. The result shows the
// settings in force; they are recorded for the next start.
int modify_global_dc(zarnik_context *ctx, const cJSON *params, cJSON *result, std::string *why)
{
	dc_request req;
	const int err = parse_dc_request(params, &req, why);
	if (err)
		return err;
	zarnik_drop_cnt_poller_ctx &poller = ctx->drop_cnt_poller_ctx;
	pthread_mutex_lock(&poller.lock);
	if (req.enabled)
		poller.enabled = *req.enabled;
	if (req.poll_freq_sec)
		poller.poll_freq_sec = *req.poll_freq_sec;
	const bool enabled = poller.enabled;
	const uint32_t freq = poller.poll_freq_sec;
	pthread_mutex_unlock(&poller.lock);
	cJSON_AddStringToObject(result, "mode", enabled ? "async" : "sync");
	cJSON_AddNumberToObject(result, "poll_freq", freq);
	/* Kept in the "global_config" record: the next start restores it. */
	const int saved = zarnik_dc_mode_save(enabled, freq);
	if (saved)
		*why = "the mode is in force but could not be recorded";
	return saved;
}

// {"errno": err}, with a message when it failed.
cJSON *reply(cJSON *result, int err, const std::string &why)
{
	cJSON_AddNumberToObject(result, "errno", err);
	if (err)
		cJSON_AddStringToObject(result, "message", why.empty() ? zarnik_err_str_get(err) : why.c_str());
	return result;
}

} // namespace

cJSON *modify_method(jrpc_context *context, cJSON *params, cJSON *)
{
	auto *svc = static_cast<service_ctx *>(context->data);
	cJSON *result = cJSON_CreateObject();
	if (!result)
		return nullptr;
	std::string why;
	const cJSON *subcmd = cJSON_IsObject(params) ? cJSON_GetObjectItemCaseSensitive(params, "subcmd") : nullptr;
	if (!cJSON_IsNumber(subcmd))
		return reply(result, -EINVAL, "\"subcmd\" is required");
	const double which = subcmd->valuedouble;
	if (which == double(MODIFY_SUBCMD_DEVICE))
		return reply(result, modify_device(svc->ctx, params, &why), why);
	if (which == double(MODIFY_SUBCMD_GLOBAL))
		return reply(result, modify_global_dc(svc->ctx, params, result, &why), why);
	if (which == double(MODIFY_SUBCMD_QUEUE))
		return reply(result, -EOPNOTSUPP, "modify queue is not served by this stand-in");
	return reply(result, -EINVAL, "unknown \"subcmd\"");
}

cJSON *log_level_method(jrpc_context *, cJSON *params, cJSON *)
{
	cJSON *result = cJSON_CreateObject();
	if (!result)
		return nullptr;
	std::string why;
	const int prio = parse_log_level(params, &why);
	if (prio < 0)
		return reply(result, prio, why);
	zarnik_set_log_level(prio);
	cJSON_AddStringToObject(result, "level", cJSON_GetObjectItemCaseSensitive(params, "level")->valuestring);
	return reply(result, 0, why);
}

int register_device_methods(jrpc_server *server, service_ctx *svc)
{
	if (jrpc_register_procedure(server, modify_method, "modify", svc) ||
	    jrpc_register_procedure(server, log_level_method, "log_level", svc))
		return -1;
	return 0;
}

} // namespace ondrevia_sim
