/*
 * The port-function client of the "qordevm" family: one handle per managed
 * device (a PCI function on bus "pci", or an SF's auxiliary device on bus
 * "auxiliary") and one operation per request. Every request carries the
 * handle's bus and device names as its first two attributes.
 *
 * Results are 0 or the negated errno of the failure (the kernel's error, which
 * is also logged with its extended-ACK text, or a local one) unless said
 * otherwise. No request is retried here. A handle has one buffer and one
 * sequence number: it must not be used by two threads at once.
 */
#ifndef LIBQORDEVM_QORDEVM_H
#define LIBQORDEVM_QORDEVM_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/queue.h>

#include <zarnik/zarnik_export.h>

#include "netlink_socket.h"
#include "qordevm_family.h"

ZARNIK_BEGIN_DECLS

struct qordevm {
	struct netlink_socket nls;
	char *bus; /* owned copy: "pci" or "auxiliary" */
	char *dev; /* owned copy: a PCI address or an SF's auxiliary device name */
};

/* Port-function capabilities. A flag says that the field beside it holds a
 * value the driver reported (or, given to qordevm_port_fn_cap_set, that the
 * field is to be sent). */
struct qordevm_port_fn_ext_cap {
	uint32_t max_uc_macs;
	uint32_t max_io_eqs;
	uint8_t roce;
	uint8_t max_uc_macs_valid : 1;
	uint8_t roce_valid : 1;
	uint8_t max_io_eqs_valid : 1;
};

/* An SF port as the family reports it. */
struct qordevm_port {
	uint32_t ndev_ifindex; /* the representor netdev's ifindex */
	uint32_t port_index;   /* key of every later request on the port */
	uint32_t pfnum;
	uint32_t sfnum;
	uint8_t mac_addr[6];   /* last address set through this client */
	uint8_t state;         /* enum qordevm_port_fn_state */
	uint8_t opstate;       /* enum qordevm_port_fn_opstate */
	struct qordevm_port_fn_ext_cap ext_cap;
};

/* One element of a dumped port list; allocated by the dump, freed by its taker. */
struct qordevm_port_list {
	struct qordevm_port port;
	TAILQ_ENTRY(qordevm_port_list) entry;
};
TAILQ_HEAD(qordevm_port_list_head, qordevm_port_list);

/* A driver parameter: configuration mode and value type as the driver reports them. */
struct qordevm_param {
	uint8_t cmode;
	uint8_t nla_type; /* enum qordevm_param_type */
	union {
		uint8_t val_u8;
		uint16_t val_u16;
		uint32_t val_u32;
		bool val_bool;
	} u;
};

/* Opens a handle on `bus`/`dev` after looking the family `sock_name` up.
 * Null on failure (errno set). */
ZARNIK_EXPORT struct qordevm *qordevm_open(const char *sock_name, const char *bus, const char *dev);
/* Closes the socket and frees the names and the handle. */
ZARNIK_EXPORT void qordevm_close(struct qordevm *dl);

/* Adds an SF port (flavour PCI_SF) with the given PF and SF numbers. Returns
 * the new port, or null with errno holding the kernel's error. */
ZARNIK_EXPORT struct qordevm_port *qordevm_sf_port_add(struct qordevm *dl, uint32_t pfnum, uint32_t sfnum);
/* Appends every SF port of the device to `head` (a dump over as many replies
 * as the kernel sends). -22 when `head` is not empty. A reply without the
 * port's names, index, PF number or flavour ends the dump early with success. */
ZARNIK_EXPORT int qordevm_sf_port_list_dump(struct qordevm *dl, struct qordevm_port_list_head *head);
/* Deletes the element's port (the kernel's answer is ignored), unlinks the
 * element from `head` and frees it. */
ZARNIK_EXPORT void qordevm_sf_port_list_item_del(struct qordevm *dl, struct qordevm_port_list_head *head,
						 struct qordevm_port_list *item);
/* Deletes the port; a refusal is logged. Frees `port` in every case. */
ZARNIK_EXPORT void qordevm_sf_port_del(struct qordevm *dl, struct qordevm_port *port);

/* Sets the port function's 6-byte hardware address; kept in `mac_addr` on success. */
ZARNIK_EXPORT int qordevm_port_fn_macaddr_set(struct qordevm *dl, struct qordevm_port *port, const uint8_t *addr);
/* Sets the port function's admin state; kept in `state` on success. */
ZARNIK_EXPORT int qordevm_port_fn_state_set(struct qordevm *dl, struct qordevm_port *port, uint8_t state);
/* Reads the port again and returns its state and operational state (either
 * output may be null). A reply without the port fails with -EPROTO. */
ZARNIK_EXPORT int qordevm_port_fn_state_get(struct qordevm *dl, struct qordevm_port *port, uint8_t *state,
					    uint8_t *opstate);
/* Copies the port's representor netdev name into `ifname` (IFNAMSIZ bytes,
 * truncated and always terminated). -ENODEV when the port has none. */
ZARNIK_EXPORT int qordevm_port_netdev_get(struct qordevm *dl, struct qordevm_port *port, char *ifname);
/* Poll the operational state until it reads attached (detached), up to 4000
 * polls 1 ms apart: 0, a failing poll's error at once, or +22 (a positive
 * value) when the state never came. */
ZARNIK_EXPORT int qordevm_port_fn_opstate_wait_attached(struct qordevm *dl, struct qordevm_port *port);
ZARNIK_EXPORT int qordevm_port_fn_opstate_wait_detached(struct qordevm *dl, struct qordevm_port *port);
/* Sends the capabilities whose flags are set in `cap` (RoCE, I/O EQ count);
 * with neither flag an empty port-function nest still goes. On success the
 * values sent are kept in the port. */
ZARNIK_EXPORT int qordevm_port_fn_cap_set(struct qordevm *dl, struct qordevm_port *port,
					  const struct qordevm_port_fn_ext_cap *cap);

/* Reads a driver-specific parameter; a generic one leaves `param` untouched. */
ZARNIK_EXPORT int qordevm_dev_driver_param_get(struct qordevm *dl, const char *name, struct qordevm_param *param);
/* Writes a parameter in the given mode with the given type and value. */
ZARNIK_EXPORT int qordevm_dev_driver_param_set(struct qordevm *dl, const char *name,
					       const struct qordevm_param *param);

ZARNIK_END_DECLS

#endif
