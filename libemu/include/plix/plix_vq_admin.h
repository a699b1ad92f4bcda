/*
 * The admin-queue command layer: a PF's virtio admin virtqueue on the
 * virtqueue command engine. Each command's header and, for the commands the
 * layer knows, its input are read into a fixed 1056-byte layout; a process
 * function handles the command and completes it with a status qualifier,
 * which the layer turns into the status of the protocol version in use
 * (version 1.2: a 2-byte class/command header and a status byte; version
 * 1.3: a 24-byte header and an 8-byte status block) and writes back with the
 * output.
 *
 * No lock (see plix_vq.h). None of these functions is exported by the
 * controller library.
 */
#ifndef PLIX_VQ_ADMIN_H
#define PLIX_VQ_ADMIN_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <zarnik/zarnik_export.h>

#include "plix_vq.h"

ZARNIK_BEGIN_DECLS

enum {
	VIRTIO_ADMIN_GROUP_TYPE_SELF = 0,
	VIRTIO_ADMIN_GROUP_TYPE_SRIOV = 1,
};

/* Version-1.3 opcodes the layer reads input or writes output for. */
enum {
	VIRTIO_ADMIN_CMD_LIST_QUERY = 0,
	VIRTIO_ADMIN_CMD_LIST_USE = 1,
};

/* Admin protocol version number that selects version 1.3. */
#define PLIX_VIRTIO_ADMIN_SPEC_V1_3 19

enum plix_virtio_admin_status {
	PLIX_VIRTIO_ADMIN_STATUS_OK = 0,
	PLIX_VIRTIO_ADMIN_STATUS_ERR = 1,
	PLIX_VIRTIO_ADMIN_STATUS_INVALID_CLASS = 2,
	PLIX_VIRTIO_ADMIN_STATUS_INVALID_COMMAND = 3,
	PLIX_VIRTIO_ADMIN_STATUS_DATA_TRANSFER_ERR = 4,
	PLIX_VIRTIO_ADMIN_STATUS_DEVICE_INTERNAL_ERR = 5,
	PLIX_VIRTIO_ADMIN_STATUS_DNR = 0x80,
	VIRTIO_ADMIN_STATUS_ENXIO = 6,
	VIRTIO_ADMIN_STATUS_EAGAIN = 11,
	VIRTIO_ADMIN_STATUS_ENOMEM = 12,
	VIRTIO_ADMIN_STATUS_EBUSY = 16,
	VIRTIO_ADMIN_STATUS_EINVAL = 22,
	VIRTIO_ADMIN_STATUS_ENOSPC = 28,
};

enum plix_virtio_admin_status_qualifier {
	VIRTIO_ADMIN_STATUS_Q_OK = 0,
	VIRTIO_ADMIN_STATUS_Q_INVALID_COMMAND = 1,
	VIRTIO_ADMIN_STATUS_Q_INVALID_OPCODE = 2,
	VIRTIO_ADMIN_STATUS_Q_INVALID_FIELD = 3,
	VIRTIO_ADMIN_STATUS_Q_INVALID_GROUP = 4,
	VIRTIO_ADMIN_STATUS_Q_INVALID_MEMBER = 5,
	VIRTIO_ADMIN_STATUS_Q_NORESOURCE = 6,
	VIRTIO_ADMIN_STATUS_Q_TRYAGAIN = 7,
};

/* The command layout; multi-byte fields little-endian. */
struct plix_virtio_admin_cmd_hdr_v1_2 {
	uint8_t cmd_class;
	uint8_t command;
};

struct plix_virtio_admin_cmd_hdr_v1_3 {
	uint16_t opcode;
	uint16_t group_type;
	uint8_t reserved1[12];
	uint64_t group_member_id;
};

struct plix_virtio_admin_lr_notify_info {
	uint8_t flags;
	uint8_t bar;
	uint8_t reserved[6];
	uint64_t offset;
};

union plix_virtio_admin_cmd_in {
	uint8_t pending_bytes_data[4];
	uint8_t modify_status_data[4];
	uint8_t save_state_data[24];
	uint8_t get_status_data[4];
	uint8_t restore_state_data[24];
	uint8_t dp_track_start_data[24];
	uint8_t dp_track_stop_data[16];
	struct {
		uint64_t opcodes[64];
	} admin_cmd_list;
	struct {
		uint8_t offset;
		uint8_t reserved[7];
		uint8_t data[504];
	} lr_write_data;
	struct {
		uint8_t offset;
	} lr_read_data;
	uint8_t dev_mode[8];
	uint8_t dev_ctx_size[8];
	uint8_t cap_get[16];
	uint8_t cap_set[512];
	uint8_t create_data[512];
	uint8_t destroy_data[16];
	uint8_t metadata_data[16];
	uint8_t dev_part_get_data[16];
	uint8_t mode_set_data[8];
	uint16_t vdev_id;
	uint8_t raw[512];
};

union plix_virtio_admin_cmd_out {
	uint8_t pending_bytes_res[8];
	uint8_t get_status_res[4];
	struct {
		uint64_t opcodes[64];
	} admin_cmd_list;
	struct plix_virtio_admin_lr_notify_info lr_notify_info[4];
	uint8_t dev_mode[8];
	uint8_t dev_ctx_size[8];
	uint8_t cap_id[512];
	uint8_t dev_parts_cap[16];
	uint8_t metadata_result[16];
	uint8_t lr_read_out[16];
	uint8_t raw[512];
};

struct plix_virtio_admin_cmd_ftr_v1_2 {
	uint8_t status;
};

struct plix_virtio_admin_cmd_ftr_v1_3 {
	uint16_t status;
	uint16_t status_qualifier;
	uint8_t reserved2[4];
};

struct plix_virtio_admin_cmd_layout {
	union {
		struct plix_virtio_admin_cmd_hdr_v1_2 hdr_v1_2;
		struct plix_virtio_admin_cmd_hdr_v1_3 hdr_v1_3;
	} hdr;
	union plix_virtio_admin_cmd_in in;
	union plix_virtio_admin_cmd_out out;
	union {
		struct plix_virtio_admin_cmd_ftr_v1_2 ftr_v1_2;
		struct plix_virtio_admin_cmd_ftr_v1_3 ftr_v1_3;
	} ftr;
};

#define PLIX_VIRTIO_ADMIN_CMD_LAYOUT_LEN 1056

struct plix_vq_admin;

/* One command slot; the handle given out is &common. */
struct plix_vaq_cmd {
	struct plix_vq_admin *q;
	struct plix_vq_cmd common;
	struct plix_virtio_admin_cmd_layout *layout;
};

typedef void (*plix_vq_process_fn_t)(void *admin_priv, struct plix_vq_cmd *cmd);

struct plix_vq_admin_cmd_ops {
	void (*complete_ftr)(struct plix_vq_cmd *cmd, int status, int qualifier, bool dnr);
	size_t (*cmd_in_get_len)(struct plix_vq_cmd *cmd);
	size_t (*cmd_out_get_len)(struct plix_vq_cmd *cmd);
	int (*wb_ftr)(struct plix_vq_cmd *cmd);
	size_t (*read_hdr_total_len)(struct plix_vq_cmd *cmd);
	size_t (*read_cmd_in_offset)(struct plix_vq_cmd *cmd);
	struct plix_vq_cmd_desc *(*wb_get_desc)(struct plix_vq_cmd *cmd);
	int (*get_status)(struct plix_vq_cmd *cmd, int qualifier);
	size_t (*get_hdr_size)(void);
	size_t (*get_ftr_size)(void);
};

struct plix_vq_admin {
	struct plix_vaq_cmd *cmds;
	struct plix_virtio_admin_cmd_layout *cmd_layouts;
	struct plix_vq vq;
	plix_vq_process_fn_t adm_process_fn;
	const struct plix_vq_admin_cmd_ops *cmd_ops;
	struct plix_vq_cmd_ops vq_cmd_ops;
	struct ibv_pd *pd;
	uint16_t spec_version;
};

struct plix_vq_admin_create_attr {
	struct plix_vq_create_attr common;
	plix_vq_process_fn_t adm_process_fn;
	uint16_t adm_spec_version;
};

/* The queue (a plix_vq handle), or null. */
struct plix_vq *plix_vq_admin_create(struct plix_vq_admin_create_attr *attr);
void plix_vq_admin_destroy(struct plix_vq *vq);
void plix_admin_cmd_complete(struct plix_vq_cmd *cmd, int qualifier);
void plix_admin_cmd_complete_no_dnr(struct plix_vq_cmd *cmd, int qualifier);
/* Completes with `status` itself when it is not 0 (a failure never turns
 * into success for want of a qualifier), otherwise with the status the
 * qualifier stands for; `qualifier` is written as given where the version
 * has one, `dnr` as the two functions above. */
void plix_admin_cmd_complete_status(struct plix_vq_cmd *cmd, int status, int qualifier, bool dnr);
size_t plix_vaq_cmd_get_total_len(struct plix_vq_cmd *cmd);
int plix_vaq_cmd_layout_data_read(struct plix_vq_cmd *cmd, size_t total_len, void *buf, uint32_t lkey,
				  plix_vq_cmd_done_cb_t done_fn, size_t layout_offset);
int plix_vaq_cmd_layout_data_write(struct plix_vq_cmd *cmd, size_t total_len, void *buf, uint32_t lkey,
				   plix_vq_cmd_done_cb_t done_fn);
struct plix_virtio_admin_cmd_layout *plix_vaq_cmd_layout_get(struct plix_vq_cmd *cmd);
void **plix_vaq_cmd_priv(struct plix_vq_cmd *cmd);

/* Chooses the version's operations (19: version 1.3) and fills the engine's
 * command operations of an admin queue record (plix_vq_admin_create does
 * this itself). */
void plix_vq_admin_setup(struct plix_vq_admin *q, uint16_t spec_version, plix_vq_process_fn_t fn);

/* The two versions' operations and status maps. */
extern const struct plix_vq_admin_cmd_ops plix_vq_admin_ops_v1_2;
extern const struct plix_vq_admin_cmd_ops plix_vq_admin_ops_v1_3;

ZARNIK_END_DECLS

#endif
