/*
 * The HA client: hands the descriptors and queue-object records a successor
 * needs to the HA state daemon `tessard`, and at start retrieves what a
 * previous instance left there, imports the old emulation-manager context
 * and answers the accelerator provider's lookups of the execution units the
 * old queues ran on.
 *
 * The client offers its table (zarnik_emu_ha_ops) to the I/O engine's HA
 * provider when the library is loaded; zarnik_ha_prov_load installs it for
 * the accelerator provider without the transmit scheduler.
 *
 * Every message goes out under the IPC client's send lock, and only to a
 * server running as root or as the controller's own user. A query holds that
 * lock from its request to the last message of the reply; each reply message
 * must begin within the timing record's reply time (-110 otherwise).
 */
#ifndef ZARNIK_HA_CLIENT_H
#define ZARNIK_HA_CLIENT_H

#include <stdint.h>
#include <sys/types.h>

#include <zarnik/zarnik_export.h>
#include <zarnik/zarnik_types.h>
#include <zarnik_ha/zarnik_ha_codec.h>

ZARNIK_BEGIN_DECLS

struct ipc_client_ctx;
struct zarnik_ha_prov_ops;

/* The client's table, in slot order. */
extern const struct zarnik_ha_prov_ops zarnik_emu_ha_ops;

ZARNIK_EXPORT int zarnik_emu_ha_init(struct zarnik_emu_ha_ctx *ha_ctx);
ZARNIK_EXPORT void zarnik_emu_ha_uninit(struct zarnik_emu_ha_ctx *ha_ctx);
ZARNIK_EXPORT int zarnik_emu_ha_mgr_info_save(struct zarnik_context *ctx, struct plix_context *sctx);
ZARNIK_EXPORT void zarnik_emu_ha_mgr_info_del(struct zarnik_emu_ha_ctx *ha_ctx);
ZARNIK_EXPORT int zarnik_emu_ha_dev_provider_info_save(struct zarnik_context *ctx);
ZARNIK_EXPORT void zarnik_emu_ha_dev_provider_info_del(struct zarnik_emu_ha_ctx *ha_ctx);
ZARNIK_EXPORT int zarnik_emu_ha_vq_info_save(struct zarnik_device *dev);
ZARNIK_EXPORT void zarnik_emu_ha_vq_info_del(struct zarnik_device *dev);
ZARNIK_EXPORT int zarnik_emu_ha_info_retrieve(struct zarnik_emu_ha_ctx *ha_ctx);
ZARNIK_EXPORT void zarnik_emu_ha_info_cleanup(struct zarnik_emu_ha_ctx *ha_ctx);

/*
 * Sends {"action": "query", "request_id", "type"} (and "vuid" when given)
 * and reads the reply into `ha_info` up to its message with metadata 1.
 * 0, -5 (send or receive failed, or the server is not trusted), -12 (the
 * request could not be built) or -110 (a reply message did not begin in
 * time). Descriptors that no record takes are closed.
 */
ZARNIK_EXPORT int zarnik_emu_ha_action_query_send(struct ipc_client_ctx *client, const char *request_id,
						  struct zarnik_ha_info *ha_info, enum zarnik_ha_type type,
						  const char *vuid);
/* Sends {"action": "delete", "request_id", "type"} (and "vuid"): 0, -5 or -12. */
ZARNIK_EXPORT int zarnik_emu_ha_delete_send(struct ipc_client_ctx *client, enum zarnik_ha_type type,
					    const char *request_id, const char *vuid);

/*
 * The execution-unit positions queue `idx` of device `vuid` used before the
 * restart: the doorbell handler's and, for a receive queue, the network
 * handler's; 0xffff each when nothing was retrieved for it.
 */
ZARNIK_EXPORT void zarnik_emu_ha_eu_pos_get(struct zarnik_ha_info *ha_info, const char *vuid, uint16_t idx,
					    uint16_t *db_eu_pos, uint16_t *nw_eu_pos);

/*
 * Tears down the objects the previous instance left for the device: every
 * queue's handlers stopped and its doorbell maps, CQs and handlers destroyed
 * through the imported context, on the ETH-VQ work queue in two passes of
 * at most the timing record's pass time each; then the record goes.
 */
ZARNIK_EXPORT void zarnik_emu_ha_legacy_info_cleanup(struct zarnik_device *dev);
/* Once no retrieved record is left, closes the imported context and hands
 * the old resource descriptor back to the I/O provider. */
ZARNIK_EXPORT void zarnik_emu_ha_global_res_cleanup(struct zarnik_device *dev);

/* Whether a server of user `peer` may be given descriptors by a controller
 * running as `self`: root or the same user. */
ZARNIK_EXPORT bool zarnik_emu_ha_peer_trusted(uid_t peer, uid_t self);

ZARNIK_END_DECLS

#ifdef __cplusplus
namespace zarnik::ha {

/* The client's waits; tests shorten them. */
struct timing {
	int reply_timeout_ms;       /* for each reply message to begin */
	int pass_timeout_ms;        /* for each teardown pass, and each handler's stop */
	int state_poll_interval_us; /* between reads of a stopping handler's state */
};
extern timing timing_in_force;

} // namespace zarnik::ha
#endif

#endif
