/*
 * What the HA state daemon keeps and answers: the emulation manager's
 * command descriptor, the provider's shared-memory descriptor and, per saved
 * device, its SF command descriptor with its queue-object records. Held in
 * memory only; each saved device is also copied to the HA directory for
 * inspection.
 */
#include "tessard_ha.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <cjson/cJSON.h>

#include <kvstore/zarnik_sysfs.h>
#include <libipc/ipc_msg.h>
#include <zarnik/zarnik_log.h>

namespace {

struct zarnik_ha_ctx {
	/* Saved devices in the order saved; a VUID saved twice is there twice
	 * and a lookup finds the one added last. */
	std::vector<struct zarnik_ha_dev_info *> devices;
	int emu_mgr_cmd_fd = -1;
	struct zarnik_ha_dev_provider_info *dev_provider_info = nullptr;
};

zarnik_ha_ctx ha_ctx;

/*
 * The descriptors of one received message. The handler takes the ones it
 * stores; every other one is closed when the message is done, so nothing a
 * peer sends stays open unaccounted for.
 */
class msg_fds {
public:
	explicit msg_fds(struct ipc_msg *msg) : msg_(msg)
	{
		n_ = msg->nr_fds < 0 ? 0 : (msg->nr_fds > IPC_MSG_MAX_FDS ? IPC_MSG_MAX_FDS : msg->nr_fds);
	}
	~msg_fds()
	{
		for (int i = 0; i < n_; i++)
			if (!kept_[i] && msg_->fds[i] >= 0)
				close(msg_->fds[i]);
	}
	msg_fds(const msg_fds &) = delete;
	msg_fds &operator=(const msg_fds &) = delete;

	int count() const { return n_; }
	/* The descriptor in `slot`, now the caller's; -1 when there is none. */
	int take(int slot)
	{
		if (slot < 0 || slot >= n_ || kept_[slot])
			return -1;
		kept_[slot] = true;
		return msg_->fds[slot];
	}

private:
	struct ipc_msg *msg_;
	int n_;
	bool kept_[IPC_MSG_MAX_FDS] = {};
};

/* Descriptors kept free beyond the stored ones: a message's worth of
 * received ones, and the daemon's own (its sockets, syslog, HA copies). */
constexpr rlim_t kFdReserve = IPC_MSG_MAX_FDS + 64;

/* Descriptors the stored state holds. */
size_t fds_held()
{
	return ha_ctx.devices.size() + (ha_ctx.emu_mgr_cmd_fd >= 0 ? 1 : 0) +
	       (ha_ctx.dev_provider_info && ha_ctx.dev_provider_info->xka_res_shm_fd >= 0 ? 1 : 0);
}

/* Whether one more descriptor may be stored: the reserve stays free under the
 * process's limit, so that a new connection and its messages can always be
 * taken (a restarting controller must be able to retrieve what is held). */
bool fd_room()
{
	struct rlimit rl;
	if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
		return true;
	return rl.rlim_cur > kFdReserve && fds_held() < rl.rlim_cur - kFdReserve;
}

void close_fd(int fd)
{
	if (fd >= 0)
		close(fd);
}

void dev_info_free(struct zarnik_ha_dev_info *info)
{
	if (!info)
		return;
	zarnik_ha_dev_info_queues_free(info);
	free(info);
}

const char *str_member(const cJSON *obj, const char *name)
{
	const cJSON *item = cJSON_GetObjectItemCaseSensitive(obj, name);
	return cJSON_IsString(item) ? item->valuestring : nullptr;
}

/* The last device saved under `vuid`, as an index, or -1. */
int dev_find(const char *vuid)
{
	for (size_t i = ha_ctx.devices.size(); i-- > 0;)
		if (strcmp(ha_ctx.devices[i]->vuid, vuid) == 0)
			return static_cast<int>(i);
	return -1;
}

} // namespace

extern "C" {

bool zarnik_ha_vuid_valid(const char *vuid)
{
	if (!vuid || vuid[0] == '\0' || vuid[0] == '.')
		return false;
	if (strchr(vuid, '/'))
		return false;
	return strnlen(vuid, ZARNIK_HA_VUID_LEN) < ZARNIK_HA_VUID_LEN;
}

static int zarnik_ha_vq_info_debugfs_save(const char *vuid, const cJSON *dev)
{
	if (zarnik_sysfs_file_exist(SYSFS_TYPE_REC_HA, vuid)) {
		ZARNIK_LOG_WARN("Debugfs file for dev %s already exists", vuid);
		return -EEXIST;
	}
	struct zarnik_sysfs file = {};
	int ret = zarnik_sysfs_file_create(&file, SYSFS_TYPE_REC_HA, vuid);
	if (ret) {
		ZARNIK_LOG_ERR("Failed to create debugfs file for dev %s, ret(%d)", vuid, ret);
		return ret;
	}
	ret = zarnik_sysfs_file_write_json(&file, dev);
	if (ret)
		ZARNIK_LOG_ERR("Failed to write file %s: err(%d)", vuid, ret);
	zarnik_sysfs_file_close(&file);
	return ret;
}

/* Removes the HA copy of a device (its VUID is one file name). The caller
 * flushes once for every copy it removes: the copies are kept only for
 * inspection, and a flush per device would hold the IPC thread. */
static void zarnik_ha_vq_info_debugfs_clear(const char *vuid)
{
	const std::string path = std::string(TESSARD_HA_DIR) + "/" + vuid;
	if (unlink(path.c_str()) != 0 && errno != ENOENT)
		ZARNIK_LOG_WARN("Failed to del file %s: ret(%d)", vuid, -errno);
}

void zarnik_ha_vq_info_debugfs_purge(void)
{
	zarnik_sysfs_files_purge(SYSFS_TYPE_REC_HA);
}

/* Reads one element into a new record; false ends the save. */
static bool zarnik_ha_vq_info_dev_read(const cJSON *dev, int slot, msg_fds &fds)
{
	auto *info = static_cast<struct zarnik_ha_dev_info *>(calloc(1, sizeof(struct zarnik_ha_dev_info)));
	if (!info) {
		ZARNIK_LOG_ERR("Failed to alloc dev info");
		return false;
	}
	const char *vuid = str_member(dev, "vuid");
	/* The VUID names the HA copy: nothing outside the HA directory. */
	if (!vuid || strnlen(vuid, ZARNIK_HA_VUID_LEN) >= ZARNIK_HA_VUID_LEN || !zarnik_ha_vuid_valid(vuid)) {
		ZARNIK_LOG_ERR("Missing or invalid VUID");
		free(info);
		return false;
	}
	if (slot >= fds.count()) {
		ZARNIK_LOG_ERR("No descriptor for device %s in slot %d", vuid, slot);
		free(info);
		return false;
	}
	if (!fd_room()) {
		ZARNIK_LOG_ERR("Save of device %s refused: %zu descriptors held, no room for more", vuid, fds_held());
		free(info);
		return false;
	}
	snprintf(info->vuid, sizeof(info->vuid), "%s", vuid);
	const char *dev_type = str_member(dev, "dev_type");
	if (dev_type)
		snprintf(info->dev_type, sizeof(info->dev_type), "%.*s", ZARNIK_HA_DEV_TYPE_LEN - 1, dev_type);
	if (!dev_type || zarnik_ha_json_u16_get(dev, "pf_id", &info->pf_id) ||
	    zarnik_ha_json_u16_get(dev, "vf_id", &info->vf_id) ||
	    zarnik_ha_json_u32_get(dev, "sq_count", &info->sq_count)) {
		ZARNIK_LOG_ERR("Missing or invalid VUID");
		free(info);
		return false;
	}
	bool ok = false;
	uint32_t rq_count = 0;
	if (info->sq_count > ZARNIK_HA_MAX_QUEUES) {
		ZARNIK_LOG_ERR("Failed to unpack sqs for device pf %d, vf %d", info->pf_id, info->vf_id);
		goto out;
	}
	info->sq = static_cast<struct zarnik_ha_sq_info *>(
		calloc(info->sq_count ? info->sq_count : 1, sizeof(struct zarnik_ha_sq_info)));
	if (!info->sq) {
		ZARNIK_LOG_ERR("Failed to alloc memory for SQ");
		goto out;
	}
	if (zarnik_ha_json_sqs_unpack(dev, info->sq, info->sq_count)) {
		ZARNIK_LOG_ERR("Failed to unpack sqs for device pf %d, vf %d", info->pf_id, info->vf_id);
		goto out;
	}
	if (zarnik_ha_json_u32_get(dev, "rq_count", &rq_count) || rq_count > ZARNIK_HA_MAX_QUEUES) {
		ZARNIK_LOG_ERR("Failed to unpack rqs for device pf %d, vf %d", info->pf_id, info->vf_id);
		goto out;
	}
	info->rq_count = rq_count;
	info->rq = static_cast<struct zarnik_ha_rq_info *>(
		calloc(info->rq_count ? info->rq_count : 1, sizeof(struct zarnik_ha_rq_info)));
	if (!info->rq) {
		ZARNIK_LOG_ERR("Failed to alloc memory for RQ");
		goto out;
	}
	if (zarnik_ha_json_rqs_unpack(dev, info->rq, info->rq_count)) {
		ZARNIK_LOG_ERR("Failed to unpack rqs for device pf %d, vf %d", info->pf_id, info->vf_id);
		goto out;
	}
	{
		int ret = zarnik_ha_json_ctrl_q_unpack(dev, "control_vq", &info->control_vq);
		int ret2 = zarnik_ha_json_ctrl_q_unpack(dev, "admin_vq", &info->admin_vq);
		if ((ret && ret != -ENOENT) || (ret2 && ret2 != -ENOENT)) {
			ZARNIK_LOG_ERR("Failed to unpack control queues for device pf %d, vf %d", info->pf_id,
				       info->vf_id);
			goto out;
		}
		info->ctrl_vq_valid = ret == 0;
		info->admin_vq_valid = ret2 == 0;
	}
	ok = true;
out:
	if (!ok) {
		dev_info_free(info);
		return false;
	}
	info->sf_cmd_fd = static_cast<uint32_t>(fds.take(slot));
	ha_ctx.devices.push_back(info);

	int ret = zarnik_ha_vq_info_debugfs_save(info->vuid, dev);
	if (ret)
		ZARNIK_LOG_WARN("Failed to save into file for device %s, ret(%d)", info->vuid, ret);
	return true;
}

static void zarnik_ha_vq_info_save(const cJSON *req, msg_fds &fds, int fd_start)
{
	const cJSON *devices = cJSON_GetObjectItemCaseSensitive(req, "devices");
	if (!cJSON_IsArray(devices)) {
		ZARNIK_LOG_ERR("Failed to find device info");
		return;
	}
	int i = 0;
	for (const cJSON *dev = devices->child; dev; dev = dev->next, i++) {
		if (!cJSON_IsObject(dev)) {
			ZARNIK_LOG_ERR("Failed to get device item from array");
			return;
		}
		/* The descriptors of this element and of those after it are closed
		 * with the message. */
		if (!zarnik_ha_vq_info_dev_read(dev, fd_start + i, fds))
			return;
	}
}

static void zarnik_ha_emu_mgr_info_save(msg_fds &fds)
{
	if (ha_ctx.emu_mgr_cmd_fd >= 0) {
		ZARNIK_LOG_ERR("Got save with out delete: emu_mgr_cmd_fd %d", ha_ctx.emu_mgr_cmd_fd);
		return;
	}
	if (fds.count() < 1) {
		ZARNIK_LOG_ERR("emu_mgr_cmd_fd missing in message");
		return;
	}
	ha_ctx.emu_mgr_cmd_fd = fds.take(0);
}

static void zarnik_ha_dev_provider_info_save(const cJSON *req, msg_fds &fds)
{
	if (ha_ctx.dev_provider_info) {
		ZARNIK_LOG_ERR("Got save without delete: dev_provider_info");
		return;
	}
	auto *info = static_cast<struct zarnik_ha_dev_provider_info *>(calloc(1, sizeof(*ha_ctx.dev_provider_info)));
	if (!info) {
		ZARNIK_LOG_ERR("Failed to alloc dev_provider_info");
		return;
	}
	info->xka_res_shm_fd = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(req, "xka_res_shm_fd_valid")) ? fds.take(0) : -1;
	ha_ctx.dev_provider_info = info;
}

static void zarnik_ha_all_info_save(const cJSON *req, msg_fds &fds)
{
	zarnik_ha_emu_mgr_info_save(fds);
	zarnik_ha_vq_info_save(req, fds, 1);
}

static void zarnik_ha_emu_mgr_info_delete(void)
{
	close_fd(ha_ctx.emu_mgr_cmd_fd);
	ha_ctx.emu_mgr_cmd_fd = -1;
}

static void zarnik_ha_dev_provider_info_delete(void)
{
	if (!ha_ctx.dev_provider_info)
		return;
	close_fd(ha_ctx.dev_provider_info->xka_res_shm_fd);
	free(ha_ctx.dev_provider_info);
	ha_ctx.dev_provider_info = nullptr;
}

static void dev_drop(size_t i)
{
	struct zarnik_ha_dev_info *info = ha_ctx.devices[i];
	zarnik_ha_vq_info_debugfs_clear(info->vuid);
	close_fd(static_cast<int>(info->sf_cmd_fd));
	dev_info_free(info);
	ha_ctx.devices.erase(ha_ctx.devices.begin() + static_cast<std::ptrdiff_t>(i));
}

static void zarnik_ha_all_info_delete(void)
{
	if (!ha_ctx.devices.empty()) {
		while (!ha_ctx.devices.empty())
			dev_drop(ha_ctx.devices.size() - 1);
		sync();
	}
	zarnik_ha_emu_mgr_info_delete();
	zarnik_ha_dev_provider_info_delete();
}

static void zarnik_ha_vq_info_delete(const cJSON *req)
{
	const char *vuid = str_member(req, "vuid");
	if (!vuid) {
		ZARNIK_LOG_ERR("Invalid delete device command");
		return;
	}
	if (!zarnik_ha_vuid_valid(vuid)) {
		ZARNIK_LOG_ERR("Invalid VUID %.127s in delete", vuid);
		return;
	}
	int i = dev_find(vuid);
	if (i < 0) {
		ZARNIK_LOG_ERR("Device with vuid: %s not found", vuid);
		return;
	}
	dev_drop(static_cast<size_t>(i));
	sync();
}

/* --- Replies ------------------------------------------------------------- */

/* How a reply message went. */
enum class sent {
	ok,
	not_built, /* no payload could be made: nothing went out, the stream is whole */
	failed,    /* the send was refused; the stream may still be whole */
	broken,    /* the peer stopped reading, or part of the message went: the stream is lost */
};

/* Sends one reply message. Its descriptors go only with its payload; without
 * a reply object it is a header alone. */
static sent reply_send(int fd, const cJSON *reply, const std::vector<int> &fds, uint32_t metadata)
{
	struct ipc_msg msg;
	ipc_msg_reset(&msg);
	msg.hdr.metadata = metadata;
	if (reply) {
		if (zarnik_ha_msg_payload_set(&msg, reply)) {
			ZARNIK_LOG_ERR("Failed to create send_str");
			return sent::not_built;
		}
		size_t n = fds.size() < IPC_MSG_MAX_FDS ? fds.size() : IPC_MSG_MAX_FDS;
		for (size_t i = 0; i < n; i++)
			msg.fds[i] = fds[i];
		msg.nr_fds = static_cast<int>(n);
	}
	int ret = ipc_msg_send(fd, &msg);
	const int err = errno;
	free(msg.iov.iov_base);
	if (ret >= 0)
		return sent::ok;
	ZARNIK_LOG_ERR("Failed to send reply");
	if (ret == -EMSGSIZE || (ret == -1 && (err == EAGAIN || err == EWOULDBLOCK)))
		return sent::broken;
	return sent::failed;
}

/* The peer cannot be given the end of its reply: shut the connection down,
 * so that it stops waiting and the server drops it. */
static void peer_drop(int fd)
{
	ZARNIK_LOG_ERR("Reply cannot reach the peer on fd %d, closing the connection", fd);
	shutdown(fd, SHUT_RDWR);
}

/* {"action": "query", "request_id", "type", "status"}. */
static cJSON *reply_create(const char *request_id, enum zarnik_ha_type type, bool ok)
{
	cJSON *reply = cJSON_CreateObject();
	if (!reply || zarnik_ha_json_header_pack(reply, ZARNIK_HA_ACTION_QUERY, request_id, type) ||
	    !cJSON_AddStringToObject(reply, "status", ok ? "successful" : "failed")) {
		ZARNIK_LOG_ERR("Failed to create req object");
		cJSON_Delete(reply);
		return nullptr;
	}
	return reply;
}

/* The last message of a reply that could not be given whole: status
 * "failed", no descriptors, metadata 1 (a header alone when not even that
 * can be built). */
static void reply_fail(int fd, const char *request_id, enum zarnik_ha_type type)
{
	cJSON *reply = reply_create(request_id, type, false);
	if (reply && type != ZARNIK_HA_TYPE_EMU_MGR_FD) {
		if (type == ZARNIK_HA_TYPE_ALL_INFO)
			cJSON_AddBoolToObject(reply, "xka_res_shm_fd_valid", false);
		cJSON_AddArrayToObject(reply, "devices");
	}
	sent how = reply_send(fd, reply, {}, 1);
	cJSON_Delete(reply);
	if (how == sent::not_built)
		how = reply_send(fd, nullptr, {}, 1);
	if (how != sent::ok)
		peer_drop(fd);
}

/* Ends a reply after a message of it did not go out. */
static void reply_abort(int fd, const char *request_id, enum zarnik_ha_type type, sent how)
{
	if (how == sent::broken)
		peer_drop(fd);
	else
		reply_fail(fd, request_id, type);
}

static void zarnik_ha_emu_mgr_info_query(int fd, const cJSON *req)
{
	const char *request_id = str_member(req, "request_id");
	if (!request_id) {
		ZARNIK_LOG_ERR("request_id missing in the request");
		return;
	}
	cJSON *reply = reply_create(request_id, ZARNIK_HA_TYPE_EMU_MGR_FD, true);
	if (!reply) {
		reply_fail(fd, request_id, ZARNIK_HA_TYPE_EMU_MGR_FD);
		return;
	}
	std::vector<int> fds;
	if (ha_ctx.emu_mgr_cmd_fd >= 0)
		fds.push_back(ha_ctx.emu_mgr_cmd_fd);
	sent how = reply_send(fd, reply, fds, 1);
	cJSON_Delete(reply);
	if (how != sent::ok)
		reply_abort(fd, request_id, ZARNIK_HA_TYPE_EMU_MGR_FD, how);
}

/* A message of an "all_info" reply with an empty "devices" array. The first
 * one says whether its descriptor 0 is the manager's ("emu_mgr_fd_valid"). */
static cJSON *all_info_reply_create(const char *request_id, bool shm_valid, cJSON **devices, bool first)
{
	cJSON *reply = reply_create(request_id, ZARNIK_HA_TYPE_ALL_INFO, true);
	if (!reply)
		return nullptr;
	if ((first && !cJSON_AddBoolToObject(reply, "emu_mgr_fd_valid", ha_ctx.emu_mgr_cmd_fd >= 0)) ||
	    !cJSON_AddBoolToObject(reply, "xka_res_shm_fd_valid", shm_valid) ||
	    !(*devices = cJSON_AddArrayToObject(reply, "devices"))) {
		ZARNIK_LOG_ERR("Failed to create devices array");
		cJSON_Delete(reply);
		return nullptr;
	}
	return reply;
}

/* The length of the object's unformatted text; 0 when it cannot be printed. */
static size_t printed_len(const cJSON *obj)
{
	char *text = cJSON_PrintUnformatted(obj);
	if (!text)
		return 0;
	size_t len = strlen(text);
	cJSON_free(text);
	return len;
}

/*
 * The saved devices in as many messages as they need. A message is sent
 * before the device that would take its payload past the IPC limit, and
 * after the device that takes its last descriptor slot; the peer takes the
 * devices of every message from its own slot 0 on (after the manager and
 * shared-memory descriptors of the first). A message that cannot be built
 * or sent ends the reply with the failure message, so the peer never takes
 * a part for the whole.
 */
static void zarnik_ha_all_info_query(int fd, const cJSON *req)
{
	const char *request_id = str_member(req, "request_id");
	if (!request_id) {
		ZARNIK_LOG_ERR("Invalid or missing request ID");
		return;
	}
	const bool shm_valid = ha_ctx.dev_provider_info && ha_ctx.dev_provider_info->xka_res_shm_fd != -1;
	std::vector<int> fds;
	if (ha_ctx.emu_mgr_cmd_fd >= 0)
		fds.push_back(ha_ctx.emu_mgr_cmd_fd);
	if (shm_valid)
		fds.push_back(ha_ctx.dev_provider_info->xka_res_shm_fd);

	cJSON *devices = nullptr;
	cJSON *reply = all_info_reply_create(request_id, shm_valid, &devices, true);
	/* Every message has the same members around its devices: its payload
	 * is their text with an empty array, each device's text, a comma
	 * between two devices and the NUL. */
	const size_t empty_size = reply ? printed_len(reply) + 1 : 0;
	size_t size = empty_size;
	size_t count = 0; /* devices in the message */
	sent how = reply && empty_size > 1 ? sent::ok : sent::not_built;

	/* Sends the message as a middle one and starts the next. */
	auto next_message = [&]() {
		how = reply_send(fd, reply, fds, 0);
		cJSON_Delete(reply);
		reply = nullptr;
		fds.clear();
		size = empty_size;
		count = 0;
		if (how == sent::ok && !(reply = all_info_reply_create(request_id, shm_valid, &devices, false)))
			how = sent::not_built;
		return how == sent::ok;
	};

	for (size_t i = 0; how == sent::ok && i < ha_ctx.devices.size(); i++) {
		const struct zarnik_ha_dev_info *info = ha_ctx.devices[i];
		if (zarnik_ha_json_device_pack(devices, info)) {
			ZARNIK_LOG_ERR("Failed to pack devices");
			how = sent::not_built;
			break;
		}
		cJSON *dev = cJSON_GetArrayItem(devices, static_cast<int>(count));
		const size_t len = printed_len(dev);
		if (!len) {
			ZARNIK_LOG_ERR("Failed to pack devices");
			how = sent::not_built;
			break;
		}
		if (size + len + (count ? 1 : 0) > IPC_MSG_MAX_PAYLOAD) {
			if (!count) {
				ZARNIK_LOG_ERR("Device %s does not fit in a reply message", info->vuid);
				how = sent::not_built;
				break;
			}
			/* The message is full without this device, which opens the next one. */
			cJSON_DetachItemViaPointer(devices, dev);
			if (!next_message()) {
				cJSON_Delete(dev);
				break;
			}
			cJSON_AddItemToArray(devices, dev);
		}
		size += len + (count ? 1 : 0);
		count++;
		fds.push_back(static_cast<int>(info->sf_cmd_fd));
		/* The last descriptor slot is taken: this message is full. */
		if (fds.size() == IPC_MSG_MAX_FDS && !next_message())
			break;
	}
	if (how == sent::ok)
		how = reply_send(fd, reply, fds, 1);
	cJSON_Delete(reply);
	if (how != sent::ok)
		reply_abort(fd, request_id, ZARNIK_HA_TYPE_ALL_INFO, how);
}

static void zarnik_ha_vq_info_query(int fd, const cJSON *req)
{
	const char *vuid = str_member(req, "vuid");
	if (!vuid) {
		ZARNIK_LOG_ERR("Invalid or missing VUID in query");
		return;
	}
	const char *request_id = str_member(req, "request_id");
	if (!request_id) {
		ZARNIK_LOG_ERR("Invalid or missing request ID");
		return;
	}
	cJSON *reply = reply_create(request_id, ZARNIK_HA_TYPE_VQ_INFO, true);
	cJSON *devices = reply ? cJSON_AddArrayToObject(reply, "devices") : nullptr;
	if (!devices) {
		if (reply)
			ZARNIK_LOG_ERR("Failed to create devices array");
		cJSON_Delete(reply);
		reply_fail(fd, request_id, ZARNIK_HA_TYPE_VQ_INFO);
		return;
	}
	std::vector<int> fds;
	int i = dev_find(vuid);
	if (i >= 0) {
		const struct zarnik_ha_dev_info *dev = ha_ctx.devices[static_cast<size_t>(i)];
		if (zarnik_ha_json_device_pack(devices, dev)) {
			ZARNIK_LOG_ERR("Failed to pack devices");
			cJSON_Delete(reply);
			reply_fail(fd, request_id, ZARNIK_HA_TYPE_VQ_INFO);
			return;
		}
		fds.push_back(static_cast<int>(dev->sf_cmd_fd));
	}
	sent how = reply_send(fd, reply, fds, 1);
	cJSON_Delete(reply);
	if (how != sent::ok)
		reply_abort(fd, request_id, ZARNIK_HA_TYPE_VQ_INFO, how);
}

/* --- Dispatch ------------------------------------------------------------ */

void zarnik_ha_ipc_msg_handler(int fd, struct ipc_msg *msg)
{
	if (!msg)
		return;
	msg_fds fds(msg);
	cJSON *req = zarnik_ha_msg_parse(msg);
	if (!req)
		return;
	const char *action = str_member(req, "action");
	const char *type = str_member(req, "type");
	int a = zarnik_ha_action_get(action);
	int t = zarnik_ha_type_get(type);
	if (!action) {
		/* ignored */
	} else if (a < 0) {
		ZARNIK_LOG_ERR("Unsupported action %s", action);
	} else if (!type) {
		/* ignored */
	} else if (a == ZARNIK_HA_ACTION_SAVE) {
		switch (t) {
		case ZARNIK_HA_TYPE_EMU_MGR_FD: zarnik_ha_emu_mgr_info_save(fds); break;
		case ZARNIK_HA_TYPE_PROVIDER_INFO: zarnik_ha_dev_provider_info_save(req, fds); break;
		case ZARNIK_HA_TYPE_ALL_INFO: zarnik_ha_all_info_save(req, fds); break;
		case ZARNIK_HA_TYPE_VQ_INFO: zarnik_ha_vq_info_save(req, fds, 0); break;
		default: break;
		}
	} else if (a == ZARNIK_HA_ACTION_DELETE) {
		switch (t) {
		case ZARNIK_HA_TYPE_EMU_MGR_FD: zarnik_ha_emu_mgr_info_delete(); break;
		case ZARNIK_HA_TYPE_PROVIDER_INFO: zarnik_ha_dev_provider_info_delete(); break;
		case ZARNIK_HA_TYPE_ALL_INFO: zarnik_ha_all_info_delete(); break;
		case ZARNIK_HA_TYPE_VQ_INFO: zarnik_ha_vq_info_delete(req); break;
		default: break;
		}
	} else {
		switch (t) {
		case ZARNIK_HA_TYPE_EMU_MGR_FD: zarnik_ha_emu_mgr_info_query(fd, req); break;
		case ZARNIK_HA_TYPE_ALL_INFO: zarnik_ha_all_info_query(fd, req); break;
		case ZARNIK_HA_TYPE_VQ_INFO: zarnik_ha_vq_info_query(fd, req); break;
		default: break;
		}
	}
	cJSON_Delete(req);
}

void zarnik_ha_ctx_reset(void)
{
	for (struct zarnik_ha_dev_info *info : ha_ctx.devices) {
		close_fd(static_cast<int>(info->sf_cmd_fd));
		dev_info_free(info);
	}
	ha_ctx.devices.clear();
	zarnik_ha_emu_mgr_info_delete();
	zarnik_ha_dev_provider_info_delete();
}

} // extern "C"
