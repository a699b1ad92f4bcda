/*
 * The firmware object handle of the controller side: one object made by a
 * creation command, directly on a verbs context or through an emulated
 * device's VHCA tunnel. The emulation library makes and destroys them; the
 * firmware wrappers run commands on them.
 */
#ifndef FWIF_DEVX_OBJ_H
#define FWIF_DEVX_OBJ_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct qor5dv_devx_obj;
struct plix_device;
struct plix_event;

/* One firmware object. */
struct qor5_plix_devx_obj {
	struct qor5dv_devx_obj *obj; /* null for an object made through a VHCA tunnel */
	uint32_t obj_id;             /* third 32-bit word of the creation output */
	struct plix_device *sdev;
	/* Turns one firmware event of this object into a plix_event (emulation objects only). */
	int (*consume_event)(struct qor5_plix_devx_obj *obj, struct plix_event *event);
	struct qor5_plix_devx_obj *vtunnel; /* the tunnel a tunnelled object was made through */
	void *dtor_in;                      /* prebuilt destroy command of a tunnelled object */
	size_t inlen;
	void *dtor_out;
	size_t outlen;
};

#ifdef __cplusplus
}
#endif

#endif
