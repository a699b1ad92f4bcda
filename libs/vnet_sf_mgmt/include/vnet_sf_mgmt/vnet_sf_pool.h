/*
 * The SF pool of an uplink port, and the requests through which the core and
 * applications get SFs and give them back.
 *
 * The pool holds SFs ready for use, by SF number: those a previous run left
 * (found again at start through the recovery registry), those created ahead
 * in the background from 3000 upward on a static-PF port, and those given
 * back by their users. At the end it is either destroyed (SFs deleted) or
 * only forgotten, so that the next start finds the SFs again.
 *
 * A create request is served from the pool at once (in the caller's thread)
 * or goes down the creation pipeline; either way its callback runs exactly
 * once. Giving an SF back closes its verbs side and puts it in the pool.
 */
#ifndef VNET_SF_MGMT_VNET_SF_POOL_H
#define VNET_SF_MGMT_VNET_SF_POOL_H

#include <stdbool.h>
#include <stdint.h>

#include <zarnik/zarnik_export.h>

#include "vnet_sf_context.h"

ZARNIK_BEGIN_DECLS

/* Pool. */
ZARNIK_EXPORT struct vnet_sf_context *vnet_sf_pool_get(struct vnet_port_ctx *port_ctx, uint32_t sf_num);
ZARNIK_EXPORT void vnet_sf_pool_put(struct vnet_port_ctx *port_ctx, struct vnet_sf_context *sf_ctx);
ZARNIK_EXPORT void vnet_sf_pool_save(struct vnet_port_ctx *port_ctx, struct vnet_sf_context *sf_ctx);
ZARNIK_EXPORT bool vnet_is_sf_sched_in_pool(struct vnet_port_ctx *port_ctx, uint32_t sf_num);
ZARNIK_EXPORT bool vnet_sf_pool_is_creating(struct vnet_port_ctx **port_ctxs, int num_ports);
ZARNIK_EXPORT int vnet_sf_load(struct vnet_port_ctx **port_ctxs, int num_ports, uint32_t sf_pool_percent);
ZARNIK_EXPORT int vnet_sf_pool_create(struct vnet_port_ctx *port_ctx, uint16_t size);
ZARNIK_EXPORT int vnet_sf_restore(struct vnet_port_ctx **port_ctxs, int num_ports);
ZARNIK_EXPORT int vnet_sf_pool_restore(struct vnet_port_ctx *port_ctx);
ZARNIK_EXPORT void vnet_sf_unload(struct vnet_port_ctx **port_ctxs, int num_ports, bool force_destroy);
ZARNIK_EXPORT void vnet_sf_pool_destroy(struct vnet_port_ctx *port_ctx);
ZARNIK_EXPORT void vnet_sf_pool_cleanup(struct vnet_port_ctx *port_ctx);

/* Requests. The requester sets req_handle, port_ctx, sf_create_cmpl_cb,
 * prio and is_vf after the allocation. vnet_sf_create_req: 0 when the
 * request was completed at once or queued (its callback then runs exactly
 * once), otherwise the callback never runs. */
ZARNIK_EXPORT struct sf_req *vnet_sf_create_req_alloc(const struct vnet_sf_attr *sf_attr);
ZARNIK_EXPORT void vnet_sf_create_req_free(struct sf_req *req);
ZARNIK_EXPORT int vnet_sf_create_req(struct sf_req *req);
ZARNIK_EXPORT struct sf_req *vnet_sf_destroy_req_alloc(struct vnet_sf_context *sf_ctx);
ZARNIK_EXPORT void vnet_sf_destroy_req_free(struct sf_req *req);
/* Closes the SF's verbs side, puts it into the pool of req->port_ctx and
 * calls sf_destroy_cmpl_cb, in the caller's thread. */
ZARNIK_EXPORT int vnet_sf_destroy_req(struct sf_req *req);
ZARNIK_EXPORT void vnet_sf_release(struct vnet_sf_context *sf_ctx);

/* Synchronous requests of the application API. */
ZARNIK_EXPORT int vnet_sf_create_one_sf(struct vnet_port_ctx *port_ctx, uint32_t pf_num, uint32_t sf_num,
					struct vnet_sf_context **sf_ctx_out);
ZARNIK_EXPORT int vnet_sf_destroy_one_sf(struct vnet_sf_context *sf_ctx);

/* The VHCA id of the emulated function that uses the SF (the other end). */
ZARNIK_EXPORT int vnet_sf_oe_vhca_id_set(struct vnet_port_ctx *port_ctx, struct vnet_sf_context *sf_ctx,
					 uint16_t oe_vhca_id);
ZARNIK_EXPORT int vnet_sf_oe_vhca_id_clear(struct vnet_sf_context *sf_ctx);
ZARNIK_EXPORT int vnet_sf_lookup_by_oe_vhca_id(struct vnet_port_ctx *port_ctx, uint16_t oe_vhca_id,
					       struct vnet_sf_context **sf_ctx_out);

ZARNIK_END_DECLS

#endif
