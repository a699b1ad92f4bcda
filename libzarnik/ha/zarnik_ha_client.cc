// The HA client: the daemon protocol (queries, saves, deletes), the retrieval
// at start with the import of the old emulation-manager context, and the
// release of what was retrieved.

#include "zarnik_ha/zarnik_ha_client.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <cjson/cJSON.h>
#include <infiniband/verbs.h>
#include <libipc/ipc_client.h>
#include <libipc/ipc_msg.h>
#include <plix/plix_context.h>
#include <plix/plix_virtio_dev.h>
#include <vnet_io_engine/zarnik_ha_prov.h>
#include <vnet_io_engine/zarnik_prov.h>
#include <vnet_io_engine/zarnik_vq.h>
#include <vnet_sf_mgmt/vnet_sf_context.h>
#include <zarnik/zarnik_device.h>
#include <zarnik/zarnik_log.h>
#include <zarnik/zarnik_mutex_guard.h>

#include "zarnik_ha_internal.h"

zarnik::ha::timing zarnik::ha::timing_in_force = {
	.reply_timeout_ms = 10000, .pass_timeout_ms = 5000, .state_poll_interval_us = 1000};

namespace zarnik::ha {

void dev_info_free(struct zarnik_ha_dev_info *info)
{
	if (!info)
		return;
	fd_close(static_cast<int>(info->sf_cmd_fd));
	zarnik_ha_dev_info_queues_free(info);
	free(info);
}

void fd_close(int fd)
{
	if (fd >= 0)
		close(fd);
}

} // namespace zarnik::ha

using zarnik::ha::dev_info_free;
using zarnik::ha::fd_close;

namespace {

constexpr int kSendFailed = -EIO;

/* A descriptor slot of a received message that no record took: -1. */
constexpr int kNoFd = -1;

/* Whether the server at the other end may be used: connected, and running as
 * root or as this process's user. Under the send lock. */
bool peer_usable(int sock)
{
	struct ucred cred = {};
	socklen_t len = sizeof(cred);
	if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) || len != sizeof(cred) || cred.pid <= 0)
		return false; /* not connected */
	if (!zarnik_emu_ha_peer_trusted(cred.uid, geteuid())) {
		ZARNIK_LOG_ERR("HA server pid %d of uid %u is not trusted", cred.pid, cred.uid);
		return false;
	}
	return true;
}

/* Sends under the held send lock: 0 or -5 ("Failed to send msg"). */
int send_held(struct ipc_client_ctx *client, const struct ipc_msg *msg)
{
	if (!peer_usable(client->sock) || ipc_msg_send(client->sock, msg) < 0) {
		ZARNIK_LOG_ERR("Failed to send msg");
		return kSendFailed;
	}
	return 0;
}

/* {"action", "request_id", "type"} plus "vuid" when given; null on failure
 * ("Failed to create req object"). */
cJSON *request_create(enum zarnik_ha_action action, const char *request_id, enum zarnik_ha_type type,
		      const char *vuid)
{
	cJSON *req = cJSON_CreateObject();
	if (!req || zarnik_ha_json_header_pack(req, action, request_id, type) ||
	    (vuid && !cJSON_AddStringToObject(req, "vuid", vuid))) {
		ZARNIK_LOG_ERR("Failed to create req object");
		cJSON_Delete(req);
		return nullptr;
	}
	return req;
}

/* Sends the request with `fd` attached when it is not -1: 0, -12 or -5. The
 * request is freed. */
int request_send(struct ipc_client_ctx *client, cJSON *req, int fd)
{
	if (!client) {
		cJSON_Delete(req);
		ZARNIK_LOG_ERR("Failed to send msg");
		return kSendFailed;
	}
	struct ipc_msg msg;
	ipc_msg_reset(&msg);
	int err = zarnik_ha_msg_payload_set(&msg, req);
	cJSON_Delete(req);
	if (err) {
		ZARNIK_LOG_ERR("Failed to create send_str");
		return -ENOMEM;
	}
	if (fd >= 0) {
		msg.fds[0] = fd;
		msg.nr_fds = 1;
	}
	{
		zarnik::mutex_guard guard(&client->lock); /* the client's send lock */
		err = send_held(client, &msg);
	}
	free(msg.iov.iov_base);
	return err;
}

/* Waits, under the held send lock, for the next reply message to begin:
 * 0, -110 when it does not within the timing record's time. */
int reply_wait(int sock)
{
	const int limit = zarnik::ha::timing_in_force.reply_timeout_ms;
	struct timespec start;
	clock_gettime(CLOCK_MONOTONIC, &start);
	for (;;) {
		struct timespec now;
		clock_gettime(CLOCK_MONOTONIC, &now);
		const long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
		if (spent >= limit)
			return -ETIMEDOUT;
		struct pollfd p = {sock, POLLIN, 0};
		int n = poll(&p, 1, static_cast<int>(limit - spent));
		if (n > 0)
			return 0; /* input, or the end of the stream that the receive reports */
		if (n == 0)
			return -ETIMEDOUT;
		if (errno != EINTR)
			return kSendFailed;
	}
}

/* The descriptors of one received message, each handed out at most once;
 * the rest are closed when the message has been read. */
class msg_fds {
public:
	explicit msg_fds(struct ipc_msg *msg) : msg_(msg) {}
	~msg_fds()
	{
		const int n = msg_->nr_fds < IPC_MSG_MAX_FDS ? msg_->nr_fds : IPC_MSG_MAX_FDS;
		for (int i = 0; i < n; i++) {
			fd_close(msg_->fds[i]);
			msg_->fds[i] = kNoFd;
		}
	}
	msg_fds(const msg_fds &) = delete;
	msg_fds &operator=(const msg_fds &) = delete;

	int count() const { return msg_->nr_fds < IPC_MSG_MAX_FDS ? msg_->nr_fds : IPC_MSG_MAX_FDS; }
	/* The descriptor of slot `i`, now the caller's; -1 beyond those received. */
	int take(size_t i)
	{
		if (i >= static_cast<size_t>(count()))
			return kNoFd;
		const int fd = msg_->fds[i];
		msg_->fds[i] = kNoFd;
		return fd;
	}

private:
	struct ipc_msg *msg_;
};

/* Sets *slot to `fd`, closing what it held. */
void fd_replace(int *slot, int fd)
{
	if (*slot != fd)
		fd_close(*slot);
	*slot = fd;
}

/* The provider record, allocated when none exists; null when it cannot be. */
struct zarnik_ha_dev_provider_info *provider_record(struct zarnik_ha_info *hi)
{
	if (!hi->dev_provider_info) {
		hi->dev_provider_info =
			static_cast<struct zarnik_ha_dev_provider_info *>(calloc(1, sizeof(*hi->dev_provider_info)));
		if (!hi->dev_provider_info) {
			ZARNIK_LOG_ERR("Failed to alloc provider info");
			return nullptr;
		}
		hi->dev_provider_info->xka_res_shm_fd = kNoFd;
	}
	return hi->dev_provider_info;
}

/* Reads the devices of one reply message, element i with the descriptor of
 * slot start + i. The first element that cannot be read ends the message;
 * its descriptor and those after it are closed with the message. */
void devices_read(struct zarnik_ha_info *hi, const cJSON *payload, msg_fds &fds, size_t start)
{
	const cJSON *devices = cJSON_GetObjectItemCaseSensitive(payload, "devices");
	if (!cJSON_IsArray(devices))
		return;
	size_t i = 0;
	const cJSON *dev;
	cJSON_ArrayForEach(dev, devices)
	{
		auto *info = static_cast<struct zarnik_ha_dev_info *>(calloc(1, sizeof(struct zarnik_ha_dev_info)));
		if (!info) {
			ZARNIK_LOG_ERR("Failed to alloc dev info");
			return;
		}
		int err = zarnik_ha_json_device_unpack(dev, info);
		if (err) {
			ZARNIK_LOG_ERR("Failed to unpack device %zu of the reply, err(%d)", i, err);
			free(info);
			return;
		}
		info->sf_cmd_fd = static_cast<uint32_t>(fds.take(start + i));
		struct zarnik_ha_dev_info *old = nullptr;
		{
			zarnik::mutex_guard guard(&hi->dev_info_lock);
			HASH_FIND_STR(hi->dev_info, info->vuid, old);
			if (old)
				HASH_DEL(hi->dev_info, old);
			HASH_ADD_STR(hi->dev_info, vuid, info);
		}
		dev_info_free(old); /* a VUID sent twice: the later record stands */
		i++;
	}
}

bool true_member(const cJSON *obj, const char *name)
{
	return cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(obj, name));
}

/* The first message of an "all_info" reply: the manager descriptor, the
 * provider information and the devices after them. The daemon says whether
 * slot 0 is the manager's ("emu_mgr_fd_valid"); without that member, slot 0
 * is taken for it whenever a descriptor came. */
void all_info_first_read(struct zarnik_ha_info *hi, const cJSON *payload, msg_fds &fds)
{
	const cJSON *mgr_valid = cJSON_GetObjectItemCaseSensitive(payload, "emu_mgr_fd_valid");
	const bool has_mgr = cJSON_IsBool(mgr_valid) ? cJSON_IsTrue(mgr_valid) : fds.count() > 0;
	size_t next = 0;
	fd_replace(&hi->emu_mgr_fd, has_mgr ? fds.take(next++) : kNoFd);
	struct zarnik_ha_dev_provider_info *prov = provider_record(hi);
	if (!prov) {
		ZARNIK_LOG_ERR("Failed to query provider info, err(%d)", -ENOMEM);
		return;
	}
	const bool shm_valid = true_member(payload, "xka_res_shm_fd_valid");
	fd_replace(&prov->xka_res_shm_fd, shm_valid ? fds.take(next++) : kNoFd);
	devices_read(hi, payload, fds, next);
}

/* One message of a reply; `all_info_seen` tells an "all_info" message
 * whether it is the first. */
void reply_read(struct zarnik_ha_info *hi, struct ipc_msg *msg, bool *all_info_seen)
{
	msg_fds fds(msg);
	cJSON *payload = zarnik_ha_msg_parse(msg);
	if (!payload)
		return;
	const char *action = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(payload, "action"));
	const char *type = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(payload, "type"));
	const char *status = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(payload, "status"));
	if (!action || !type) {
		/* skipped */
	} else if (strcmp(action, "query") != 0) {
		ZARNIK_LOG_ERR("Unsupported action %s", action);
	} else if (!status || strcmp(status, "successful") != 0) {
		ZARNIK_LOG_ERR("Query response failed");
	} else {
		switch (zarnik_ha_type_get(type)) {
		case ZARNIK_HA_TYPE_EMU_MGR_FD:
			fd_replace(&hi->emu_mgr_fd, fds.take(0));
			break;
		case ZARNIK_HA_TYPE_PROVIDER_INFO:
			if (struct zarnik_ha_dev_provider_info *prov = provider_record(hi))
				fd_replace(&prov->xka_res_shm_fd,
					   true_member(payload, "xka_res_shm_fd_valid") ? fds.take(0) : kNoFd);
			break;
		case ZARNIK_HA_TYPE_ALL_INFO:
			if (!*all_info_seen) {
				*all_info_seen = true;
				all_info_first_read(hi, payload, fds);
			} else {
				devices_read(hi, payload, fds, 0);
			}
			break;
		case ZARNIK_HA_TYPE_VQ_INFO:
			devices_read(hi, payload, fds, 0);
			break;
		default:
			break;
		}
	}
	cJSON_Delete(payload);
}

/* The command descriptor of a verbs context; 0 without one. */
int cmd_fd_of(const struct ibv_context *c)
{
	return c ? c->cmd_fd : 0;
}

void sq_fill(struct zarnik_ha_sq_info *sq, const struct zarnik_vq_devx_object_info &o)
{
	sq->sq_db_obj_id = o.event_handler[0].object_id;
	sq->sq_db_handle = o.event_handler[0].handle;
	sq->eu_pos = o.event_handler[0].eu_pos;
	sq->sq_db_cq_obj_id = o.cq[0].object_id;
	sq->sq_db_cq_handle = o.cq[0].handle;
	sq->sq_db_cq_map_obj_id = o.cq[0].db_cq_map_object_id;
	sq->sq_db_cq_map_handle = o.cq[0].db_cq_map_handle;
}

void rq_fill(struct zarnik_ha_rq_info *rq, const struct zarnik_vq_devx_object_info &o)
{
	rq->rq_db_obj_id = o.event_handler[0].object_id;
	rq->rq_db_handle = o.event_handler[0].handle;
	rq->rq_db_eu_pos = o.event_handler[0].eu_pos;
	rq->rq_db_cq_obj_id = o.cq[0].object_id;
	rq->rq_db_cq_handle = o.cq[0].handle;
	rq->rq_db_cq_map_obj_id = o.cq[0].db_cq_map_object_id;
	rq->rq_db_cq_map_handle = o.cq[0].db_cq_map_handle;
	rq->nw_rq_handler_obj_id = o.event_handler[1].object_id;
	rq->nw_rq_handler_handle = o.event_handler[1].handle;
	rq->nw_rq_eu_pos = o.event_handler[1].eu_pos;
	rq->nw_rq_obj_id = o.cq[1].object_id;
	rq->nw_rq_handle = o.cq[1].handle;
}

void ctrl_fill(struct zarnik_ha_ctrl_vq_info *c, const struct zarnik_vq_devx_object_info &o)
{
	c->ctrl_handler_obj_id = o.event_handler[0].object_id;
	c->ctrl_handler_handle = o.event_handler[0].handle;
	c->ctrl_db_eu_pos = o.event_handler[0].eu_pos;
	c->ctrl_db_cq_obj_id = o.cq[0].object_id;
	c->ctrl_db_cq_handle = o.cq[0].handle;
	c->ctrl_db_cq_map_obj_id = o.cq[0].db_cq_map_object_id;
	c->ctrl_db_cq_map_handle = o.cq[0].db_cq_map_handle;
	c->ctrl_nw_handler_obj_id = o.event_handler[1].object_id;
	c->ctrl_nw_handler_handle = o.event_handler[1].handle;
	c->ctrl_nw_eu_pos = o.event_handler[1].eu_pos;
}

bool negotiated(const struct zarnik_device *dev, unsigned bit)
{
	const struct plix_virtio_net_device_attr *a = dev->plix.dev_attr;
	const uint64_t m = 1ULL << bit;
	return a && (a->vattr.device_feature & m) && (a->vattr.driver_feature & m);
}

/* Fills a control or admin queue record from the provider queue `q`. */
bool ctrl_record(struct zarnik_prov_vq *q, struct zarnik_ha_ctrl_vq_info *rec)
{
	struct zarnik_vq_devx_object_info o = {};
	if (!q || zarnik_prov_vq_devx_info_get(q, &o))
		return false;
	ctrl_fill(rec, o);
	return true;
}

/* The device's record as the daemon keeps it; false when its queue arrays
 * cannot be allocated (logged). */
bool dev_record(struct zarnik_device *dev, struct zarnik_ha_dev_info *info)
{
	const uint16_t n = dev->eth_vqs ? dev->num_eth_queues : 0;
	info->sq_count = n / 2;
	info->rq_count = (n + 1) / 2;
	info->sq = static_cast<struct zarnik_ha_sq_info *>(calloc(info->sq_count ? info->sq_count : 1, sizeof(*info->sq)));
	if (!info->sq) {
		ZARNIK_LOG_ERR("Failed to allocate memory for SQ");
		return false;
	}
	info->rq = static_cast<struct zarnik_ha_rq_info *>(calloc(info->rq_count ? info->rq_count : 1, sizeof(*info->rq)));
	if (!info->rq) {
		ZARNIK_LOG_ERR("Failed to allocate memory for RQ");
		return false;
	}
	snprintf(info->vuid, sizeof(info->vuid), "%s", dev->vuid ? dev->vuid : "");
	snprintf(info->dev_type, sizeof(info->dev_type), "%s", vnet_dev_type_name(dev->type));
	if (dev->type == VNET_DEV_TYPE_VF) {
		info->pf_id = dev->sriov.parent_dev ? dev->sriov.parent_dev->id : 0;
		info->vf_id = dev->id;
	} else {
		info->pf_id = dev->id;
	}
	/* Queue idx goes to record idx / 2, so that the lookup by index finds
	 * it; a missing queue leaves its record zeroed. */
	for (uint16_t i = 0; i < n; i++) {
		struct zarnik_prov_vq *q = dev->eth_vqs[i].q;
		struct zarnik_vq_devx_object_info o = {};
		if (!q || zarnik_prov_vq_devx_info_get(q, &o))
			continue;
		if (i % 2)
			sq_fill(&info->sq[i / 2], o);
		else
			rq_fill(&info->rq[i / 2], o);
	}
	if (negotiated(dev, ZARNIK_VIRTIO_NET_F_CTRL_VQ))
		info->ctrl_vq_valid = ctrl_record(dev->ctrl_vq.q, &info->control_vq);
	if (negotiated(dev, ZARNIK_VIRTIO_F_ADMIN_VQ))
		info->admin_vq_valid = ctrl_record(dev->admin_vq.prov_vq, &info->admin_vq);
	return true;
}

struct ipc_client_ctx *client_of(const struct zarnik_device *dev)
{
	return dev && dev->ctx ? dev->ctx->ha_ctx.ipc_ctx : nullptr;
}

/* A delete with a new request id: 0, -5 or -12. */
int delete_with_new_id(struct ipc_client_ctx *client, enum zarnik_ha_type type, const char *vuid)
{
	char id[ZARNIK_HA_REQUEST_ID_LEN];
	generate_unique_request_id(id);
	return zarnik_emu_ha_delete_send(client, type, id, vuid);
}

} // namespace

extern "C" {

bool zarnik_emu_ha_peer_trusted(uid_t peer, uid_t self)
{
	return peer == 0 || peer == self;
}

int zarnik_emu_ha_action_query_send(struct ipc_client_ctx *client, const char *request_id,
				    struct zarnik_ha_info *ha_info, enum zarnik_ha_type type, const char *vuid)
{
	cJSON *req = request_create(ZARNIK_HA_ACTION_QUERY, request_id, type, vuid);
	if (!req)
		return -ENOMEM;
	struct ipc_msg msg;
	ipc_msg_reset(&msg);
	int err = zarnik_ha_msg_payload_set(&msg, req);
	cJSON_Delete(req);
	if (err) {
		ZARNIK_LOG_ERR("Failed to create send_str");
		return -ENOMEM;
	}
	if (!client) {
		free(msg.iov.iov_base);
		ZARNIK_LOG_ERR("Failed to send msg");
		return kSendFailed;
	}
	/* Replies and other requests never interleave on the socket: the lock
	 * is held up to the reply's last message. */
	zarnik::mutex_guard guard(&client->lock); /* the client's send lock */
	err = send_held(client, &msg);
	free(msg.iov.iov_base);
	if (err)
		return err;
	bool all_info_seen = false;
	for (;;) {
		ipc_msg_reset(&msg);
		err = reply_wait(client->sock);
		if (err == -ETIMEDOUT) {
			ZARNIK_LOG_ERR("No reply message from HA within %d ms", zarnik::ha::timing_in_force.reply_timeout_ms);
			return err;
		}
		if (err || ipc_msg_recv(client->sock, &msg) <= 0) {
			ZARNIK_LOG_ERR("Failed to recv msg");
			return kSendFailed;
		}
		const bool last = msg.hdr.metadata == 1;
		reply_read(ha_info, &msg, &all_info_seen);
		free(msg.iov.iov_base);
		if (last)
			return 0;
	}
}

int zarnik_emu_ha_delete_send(struct ipc_client_ctx *client, enum zarnik_ha_type type, const char *request_id,
			      const char *vuid)
{
	cJSON *req = request_create(ZARNIK_HA_ACTION_DELETE, request_id, type, vuid);
	if (!req)
		return -ENOMEM;
	return request_send(client, req, kNoFd);
}

int zarnik_emu_ha_info_retrieve(struct zarnik_emu_ha_ctx *ha_ctx)
{
	struct zarnik_ha_info *hi = &ha_ctx->ha_info;
	char id[ZARNIK_HA_REQUEST_ID_LEN];
	generate_unique_request_id(id);
	int err = zarnik_emu_ha_action_query_send(ha_ctx->ipc_ctx, id, hi, ZARNIK_HA_TYPE_ALL_INFO, nullptr);
	if (err) {
		ZARNIK_LOG_ERR("Failed to query VQ Info, err(%d)", err);
		return err;
	}
	generate_unique_request_id(id);
	const int del = zarnik_emu_ha_delete_send(ha_ctx->ipc_ctx, ZARNIK_HA_TYPE_ALL_INFO, id, nullptr);
	if (del)
		ZARNIK_LOG_ERR("Failed to send clear all msg to HA, err(%d)", del);
	if (hi->emu_mgr_fd == kNoFd)
		return 0;
	struct ibv_context *c = ibv_import_device(hi->emu_mgr_fd);
	if (!c) {
		err = errno ? errno : ENODEV;
		ZARNIK_LOG_ERR("Failed to import RDMA context, err(%s)", strerror(err));
		return -err;
	}
	/* The imported context owns the descriptor from now on. */
	hi->emu_mgr_ctx = c;
	return del;
}

void zarnik_emu_ha_info_cleanup(struct zarnik_emu_ha_ctx *ha_ctx)
{
	struct zarnik_ha_info *hi = &ha_ctx->ha_info;
	zarnik::mutex_guard guard(&hi->dev_info_lock);
	if (hi->dev_provider_info) {
		fd_close(hi->dev_provider_info->xka_res_shm_fd);
		free(hi->dev_provider_info);
		hi->dev_provider_info = nullptr;
	}
	struct zarnik_ha_dev_info *info, *tmp;
	HASH_ITER(hh, hi->dev_info, info, tmp)
	{
		HASH_DEL(hi->dev_info, info);
		dev_info_free(info);
	}
	if (hi->emu_mgr_ctx) {
		zarnik::ha::takeover_quiesce();
		ibv_close_device(hi->emu_mgr_ctx); /* closes the manager descriptor too */
		hi->emu_mgr_ctx = nullptr;
	} else {
		fd_close(hi->emu_mgr_fd);
	}
	hi->emu_mgr_fd = kNoFd;
}

int zarnik_emu_ha_init(struct zarnik_emu_ha_ctx *ha_ctx)
{
	struct zarnik_ha_info *hi = &ha_ctx->ha_info;
	errno = 0;
	ha_ctx->ipc_ctx = ipc_client_init(ZARNIK_HA_IPC_PATH);
	if (!ha_ctx->ipc_ctx) {
		const int err = errno ? errno : ENOMEM;
		ZARNIK_LOG_ERR("Failed to initialize IPC client, err(%s)", strerror(err));
		return -err;
	}
	pthread_mutex_init(&hi->dev_info_lock, nullptr);
	pthread_mutex_init(&hi->cleanup_lock, nullptr);
	hi->emu_mgr_ctx = nullptr;
	hi->dev_info = nullptr;
	hi->dev_provider_info = nullptr;
	hi->emu_mgr_fd = kNoFd;

	int err = zarnik_emu_ha_info_retrieve(ha_ctx);
	if (err) {
		ZARNIK_LOG_ERR("Failed to retrieve all info from HA, err(%d)", err);
		/* Nothing retrieved stays open: context, records, descriptors. */
		zarnik_emu_ha_uninit(ha_ctx);
		return err;
	}
	return 0;
}

void zarnik_emu_ha_uninit(struct zarnik_emu_ha_ctx *ha_ctx)
{
	zarnik_emu_ha_info_cleanup(ha_ctx);
	pthread_mutex_destroy(&ha_ctx->ha_info.cleanup_lock);
	pthread_mutex_destroy(&ha_ctx->ha_info.dev_info_lock);
	ipc_client_uninit(ha_ctx->ipc_ctx);
	ha_ctx->ipc_ctx = nullptr;
}

int zarnik_emu_ha_mgr_info_save(struct zarnik_context *ctx, struct plix_context *sctx)
{
	const int fd = sctx ? cmd_fd_of(sctx->context) : 0;
	if (fd <= 0)
		return -1;
	char id[ZARNIK_HA_REQUEST_ID_LEN];
	generate_unique_request_id(id);
	cJSON *req = request_create(ZARNIK_HA_ACTION_SAVE, id, ZARNIK_HA_TYPE_EMU_MGR_FD, nullptr);
	int err = req ? request_send(ctx->ha_ctx.ipc_ctx, req, fd) : -ENOMEM;
	if (err)
		ZARNIK_LOG_ERR("Failed to send mgr fd, ret(%d)", err);
	return err;
}

void zarnik_emu_ha_mgr_info_del(struct zarnik_emu_ha_ctx *ha_ctx)
{
	if (int err = delete_with_new_id(ha_ctx->ipc_ctx, ZARNIK_HA_TYPE_EMU_MGR_FD, nullptr))
		ZARNIK_LOG_ERR("Failed to send clear msg to HA, err(%d)", err);
}

int zarnik_emu_ha_dev_provider_info_save(struct zarnik_context *ctx)
{
	if (zarnik_ha_prov_io_provider() != PROV_XKA)
		return 0;
	struct zarnik_prov_devx_object_info pi = {.xka_res_shm_fd = kNoFd};
	int err = zarnik_prov_devx_info_get(ctx->prov_ctx.handler, &pi);
	if (err) {
		ZARNIK_LOG_ERR("Failed to get devx info, ret(%d)", err);
		return err;
	}
	char id[ZARNIK_HA_REQUEST_ID_LEN];
	generate_unique_request_id(id);
	cJSON *req = request_create(ZARNIK_HA_ACTION_SAVE, id, ZARNIK_HA_TYPE_PROVIDER_INFO, nullptr);
	if (req && !cJSON_AddBoolToObject(req, "xka_res_shm_fd_valid", pi.xka_res_shm_fd >= 0)) {
		ZARNIK_LOG_ERR("Failed to create req object");
		cJSON_Delete(req);
		req = nullptr;
	}
	err = req ? request_send(ctx->ha_ctx.ipc_ctx, req, pi.xka_res_shm_fd) : -ENOMEM;
	if (err)
		ZARNIK_LOG_ERR("Failed to send provider info, ret(%d)", err);
	return err;
}

void zarnik_emu_ha_dev_provider_info_del(struct zarnik_emu_ha_ctx *ha_ctx)
{
	if (int err = delete_with_new_id(ha_ctx->ipc_ctx, ZARNIK_HA_TYPE_PROVIDER_INFO, nullptr))
		ZARNIK_LOG_ERR("Failed to send clear provider info msg to HA, err(%d)", err);
}

int zarnik_emu_ha_vq_info_save(struct zarnik_device *dev)
{
	const int fd = dev->sf_ctx ? cmd_fd_of(dev->sf_ctx->dev) : 0;
	if (fd <= 0)
		return 0;
	struct zarnik_ha_dev_info info = {};
	if (!dev_record(dev, &info)) {
		zarnik_ha_dev_info_queues_free(&info);
		return -ENOMEM;
	}
	char id[ZARNIK_HA_REQUEST_ID_LEN];
	generate_unique_request_id(id);
	int err = -ENOMEM;
	cJSON *req = request_create(ZARNIK_HA_ACTION_SAVE, id, ZARNIK_HA_TYPE_VQ_INFO, nullptr);
	cJSON *devices = req ? cJSON_AddArrayToObject(req, "devices") : nullptr;
	if (req && !devices)
		ZARNIK_LOG_ERR("Failed to create devices array");
	else if (devices && zarnik_ha_json_device_pack(devices, &info))
		ZARNIK_LOG_ERR("Failed to pack devices");
	else if (devices)
		err = request_send(client_of(dev), req, fd), req = nullptr;
	cJSON_Delete(req);
	zarnik_ha_dev_info_queues_free(&info);
	if (err)
		ZARNIK_LOG_ERR("Failed to send VQ info to HA, err(%d)", err);
	return 0;
}

void zarnik_emu_ha_vq_info_del(struct zarnik_device *dev)
{
	if (int err = delete_with_new_id(client_of(dev), ZARNIK_HA_TYPE_VQ_INFO, dev->vuid))
		ZARNIK_LOG_ERR("Failed to send clear msg to HA, err(%d)", err);
}

const struct zarnik_ha_prov_ops zarnik_emu_ha_ops = {
	.init = zarnik_emu_ha_init,
	.uninit = zarnik_emu_ha_uninit,
	.mgr_info_save = zarnik_emu_ha_mgr_info_save,
	.mgr_info_del = zarnik_emu_ha_mgr_info_del,
	.dev_provider_info_save = zarnik_emu_ha_dev_provider_info_save,
	.dev_provider_info_del = zarnik_emu_ha_dev_provider_info_del,
	.vq_info_save = zarnik_emu_ha_vq_info_save,
	.vq_info_del = zarnik_emu_ha_vq_info_del,
	.info_retrieve = zarnik_emu_ha_info_retrieve,
	.info_cleanup = zarnik_emu_ha_info_cleanup,
	.legacy_info_cleanup = zarnik_emu_ha_legacy_info_cleanup,
	.global_res_cleanup = zarnik_emu_ha_global_res_cleanup,
};

/* Offered to the I/O engine's HA provider when the library is loaded. */
__attribute__((constructor)) void zarnik_emu_ha_offer()
{
	zarnik_ha_prov_ops_offer(&zarnik_emu_ha_ops);
}

} // extern "C"
