/*
 * The HA messages between the controller and the HA state daemon `tessard`:
 * the header values, the device record with its queue-object records, and
 * the pack and unpack functions that both sides share.
 *
 * A payload is one JSON object printed without white space and followed by
 * one NUL, which the IPC header's size counts. Received payloads carry no
 * terminator of their own: zarnik_ha_msg_parse() reads exactly `size` bytes.
 */
#ifndef ZARNIK_HA_CODEC_H
#define ZARNIK_HA_CODEC_H

#include <stdbool.h>
#include <stdint.h>
#include <uthash.h>

#include <zarnik/zarnik_export.h>

ZARNIK_BEGIN_DECLS

struct cJSON;
struct ipc_msg;

/* The socket the daemon serves. */
#define ZARNIK_HA_IPC_PATH "/opt/dravolin/drvn_zarnik/controller_ha_ipc"

enum zarnik_ha_action {
	ZARNIK_HA_ACTION_QUERY = 0,
	ZARNIK_HA_ACTION_SAVE = 1,
	ZARNIK_HA_ACTION_DELETE = 2,
	ZARNIK_HA_ACTION_MAX = 3,
};

enum zarnik_ha_type {
	ZARNIK_HA_TYPE_ALL_INFO = 0,
	ZARNIK_HA_TYPE_VQ_INFO = 1,
	ZARNIK_HA_TYPE_EMU_MGR_FD = 2,
	ZARNIK_HA_TYPE_PROVIDER_INFO = 3,
	ZARNIK_HA_TYPE_MAX = 4,
};

/* "query", "save", "delete" and "all_info", "vq_info", "emu_mgr_fd",
 * "provider_info", indexed by value. */
extern const char *const action_name[ZARNIK_HA_ACTION_MAX];
extern const char *const type_name[ZARNIK_HA_TYPE_MAX];

/* The value of a name, or -1. */
int zarnik_ha_action_get(const char *name);
int zarnik_ha_type_get(const char *name);

#define ZARNIK_HA_VUID_LEN 128     /* at most 127 characters */
#define ZARNIK_HA_DEV_TYPE_LEN 16  /* at most 15 characters */
#define ZARNIK_HA_REQUEST_ID_LEN 37 /* a UUID's 36 characters and a NUL */
/* Queue records a device may carry of each kind. */
#define ZARNIK_HA_MAX_QUEUES 256
/* No execution-unit position. */
#define ZARNIK_HA_NO_EU_POS 0xffff

/* A send queue's objects: doorbell event handler, doorbell CQ and its map. */
struct zarnik_ha_sq_info {
	uint32_t sq_db_obj_id;
	uint32_t sq_db_handle;
	uint32_t sq_db_cq_obj_id;
	uint32_t sq_db_cq_handle;
	uint32_t sq_db_cq_map_obj_id;
	uint32_t sq_db_cq_map_handle;
	uint16_t eu_pos;
};

/* A receive queue's objects, with its network-RQ handler and network RQ. */
struct zarnik_ha_rq_info {
	uint32_t rq_db_obj_id;
	uint32_t rq_db_handle;
	uint32_t rq_db_cq_obj_id;
	uint32_t rq_db_cq_handle;
	uint32_t rq_db_cq_map_obj_id;
	uint32_t rq_db_cq_map_handle;
	uint32_t nw_rq_handler_obj_id;
	uint32_t nw_rq_handler_handle;
	uint32_t nw_rq_obj_id;
	uint32_t nw_rq_handle;
	uint16_t rq_db_eu_pos;
	uint16_t nw_rq_eu_pos;
};

/* A control or admin queue's objects. */
struct zarnik_ha_ctrl_vq_info {
	uint32_t ctrl_handler_obj_id;
	uint32_t ctrl_handler_handle;
	uint32_t ctrl_db_cq_obj_id;
	uint32_t ctrl_db_cq_handle;
	uint32_t ctrl_db_cq_map_obj_id;
	uint32_t ctrl_db_cq_map_handle;
	uint32_t ctrl_nw_handler_obj_id;
	uint32_t ctrl_nw_handler_handle;
	uint16_t ctrl_db_eu_pos;
	uint16_t ctrl_nw_eu_pos;
};

/* One device as the HA messages carry it. */
struct zarnik_ha_dev_info {
	char vuid[ZARNIK_HA_VUID_LEN];
	char dev_type[ZARNIK_HA_DEV_TYPE_LEN];
	uint16_t pf_id;
	uint16_t vf_id;
	uint32_t sf_cmd_fd; /* passed with the message */
	uint32_t sq_count;
	struct zarnik_ha_sq_info *sq;
	uint32_t rq_count;
	struct zarnik_ha_rq_info *rq;
	bool ctrl_vq_valid;
	struct zarnik_ha_ctrl_vq_info control_vq;
	bool admin_vq_valid;
	struct zarnik_ha_ctrl_vq_info admin_vq;
	UT_hash_handle hh; /* keyed by `vuid` */
};

/* The accelerator provider's shared objects. */
struct zarnik_ha_dev_provider_info {
	int xka_res_shm_fd; /* -1 when not valid */
};

/* Writes the text of a new random UUID (36 characters and a NUL). */
void generate_unique_request_id(char request_id[ZARNIK_HA_REQUEST_ID_LEN]);

/* Adds "action", "request_id" and "type": 0, -22 or -12. */
int zarnik_ha_json_header_pack(struct cJSON *obj, enum zarnik_ha_action action, const char *request_id,
			       enum zarnik_ha_type type);
/* Appends one device object to the array: 0 or the error of the part that
 * failed (the array is left as it was). */
int zarnik_ha_json_device_pack(struct cJSON *devices, const struct zarnik_ha_dev_info *dev_info);
int zarnik_ha_json_sqs_pack(struct cJSON *device, const struct zarnik_ha_sq_info *sq, uint32_t count);
int zarnik_ha_json_rqs_pack(struct cJSON *device, const struct zarnik_ha_rq_info *rq, uint32_t count);
int zarnik_ha_json_ctrl_q_pack(struct cJSON *device, const char *name,
			       const struct zarnik_ha_ctrl_vq_info *info);

/* Fill `count` records from "sqs" / "rqs": 0, -2 (no array) or -22 (size
 * mismatch or a malformed element). */
int zarnik_ha_json_sqs_unpack(const struct cJSON *device, struct zarnik_ha_sq_info *sq, uint32_t count);
int zarnik_ha_json_rqs_unpack(const struct cJSON *device, struct zarnik_ha_rq_info *rq, uint32_t count);
/* Fills a queue record from the object `name`: 0, -2 (absent) or -22. */
int zarnik_ha_json_ctrl_q_unpack(const struct cJSON *device, const char *name,
				 struct zarnik_ha_ctrl_vq_info *info);

/* A u32 or u16 member (an id, a handle, a count, a position): a JSON number
 * that is a whole value within the type's range. 0, -2 (absent) or -22. */
int zarnik_ha_json_u32_get(const struct cJSON *obj, const char *name, uint32_t *out);
int zarnik_ha_json_u16_get(const struct cJSON *obj, const char *name, uint16_t *out);

/*
 * Reads a whole device object into a zeroed `info`, allocating its SQ and RQ
 * records (at most ZARNIK_HA_MAX_QUEUES each; free them with
 * zarnik_ha_dev_info_queues_free). `sf_cmd_fd` is left for the caller.
 * 0, -2 (no "sqs" or "rqs"), -22 (malformed) or -12.
 */
int zarnik_ha_json_device_unpack(const struct cJSON *device, struct zarnik_ha_dev_info *info);
void zarnik_ha_dev_info_queues_free(struct zarnik_ha_dev_info *info);

/* Sets the message's payload to the object's text and one NUL (`size`
 * counts both); the caller frees iov_base. 0 or -12. */
int zarnik_ha_msg_payload_set(struct ipc_msg *msg, const struct cJSON *obj);
/* The received payload parsed, reading no byte past `size`; NULL when it is
 * not one JSON object (a trailing NUL is allowed). */
struct cJSON *zarnik_ha_msg_parse(const struct ipc_msg *msg);

ZARNIK_END_DECLS

#endif
