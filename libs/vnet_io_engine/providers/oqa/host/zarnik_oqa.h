/*
 * The hardware-queue provider "zarnik-oqa": its operation tables, registered
 * with the controller when the plug-in is loaded, and the capability and
 * feature slots they fill. Queue slots are empty so far: the framework's
 * defaults apply to them.
 */
#ifndef ZARNIK_OQA_H
#define ZARNIK_OQA_H

#include <stdint.h>

#include <vnet_io_engine/zarnik_prov.h>
#include <zarnik/zarnik_export.h>

ZARNIK_BEGIN_DECLS

extern const struct zarnik_prov_ops zarnik_oqa_prov_ops;
extern const struct zarnik_vq_ops zarnik_oqa_vq_ops;
extern const struct zarnik_admin_vq_ops zarnik_oqa_admin_vq_ops;

/* Sets `mrg_rxbuf`; the other flags stay as the caller set them. 0. */
int zarnik_oqa_caps_query(void *sctx, struct zarnik_prov_caps *caps);

/* The virtio features this provider offers, given what the emulation
 * context's virtio-net capabilities offer and the provider's flags. */
uint64_t zarnik_oqa_feature_cap_get(struct zarnik_caps *caps, struct zarnik_prov_caps *prov_caps);

ZARNIK_END_DECLS

#endif
