/*
 * The kernel live-migration provider's command path: every virtio admin
 * command a PF's admin queue takes goes to zarnik_kernel_admin_cmd_dispatcher,
 * which queues it on the PF's admin-command work queue, on worker VF index
 * modulo the worker count, so that one VF's commands run one after another
 * in arrival order; there zarnik_kernel_admin_cmd_handle looks the opcode up
 * in the handler table of the command's group and completes the command
 * exactly once with the status its handler's qualifier stands for.
 *
 * The handler tables and the admin state's set-up belong to the admin-queue
 * layer above this one, which registers them here when it is loaded.
 */
#ifndef ZARNIK_LM_KERNEL_H
#define ZARNIK_LM_KERNEL_H

#include <stdbool.h>
#include <stdint.h>

#include <libwq/wq.h>
#include <zarnik/zarnik_export.h>
#include <zarnik/zarnik_types.h>

ZARNIK_BEGIN_DECLS

struct plix_vq_cmd;

/* Opcodes of the handler tables (0 to 17). */
#define ZARNIK_LM_ADMIN_OPCODES 18

/* A handler: the PF and the command in, a status qualifier out. */
typedef uint16_t (*zarnik_lm_admin_cmd_handler)(struct zarnik_device *pf, struct plix_vq_cmd *cmd);

/* What the admin-queue layer registers: its two opcode tables (a null entry
 * is an opcode the group does not serve) and its admin state's set-up. */
struct zarnik_lm_admin_tables {
	const zarnik_lm_admin_cmd_handler *sriov; /* ZARNIK_LM_ADMIN_OPCODES entries */
	const zarnik_lm_admin_cmd_handler *self;  /* ZARNIK_LM_ADMIN_OPCODES entries */
	int (*init)(struct zarnik_device *dev, bool has_admin_vq);
	void (*uninit)(struct zarnik_device *dev, bool has_admin_vq);
};

/* The last registration wins; null unregisters. */
ZARNIK_EXPORT void zarnik_lm_admin_tables_register(const struct zarnik_lm_admin_tables *tables);

/* One command on its way to a worker; allocated per command by the
 * dispatcher, freed by the work function. */
struct zarnik_admin_vq_cb_work {
	struct wq_work wq_work;
	struct plix_vq_cmd *cmd;
	struct zarnik_admin_vq *admin_vq;
	void *handler; /* left empty */
};

/* The admin queue's process function: `ctx` is the PF's zarnik_admin_vq. A
 * command of a PF that is not OPENED, or that cannot be queued, is dropped
 * without a completion. */
ZARNIK_EXPORT void zarnik_kernel_admin_cmd_dispatcher(void *ctx, struct plix_vq_cmd *cmd);
/* Runs one queued command and frees its work item. */
ZARNIK_EXPORT void zarnik_kernel_admin_cmd_handle(struct wq_work *work);

ZARNIK_END_DECLS

#endif
