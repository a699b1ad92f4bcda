/*
 * The host side of the simulated adapter: what the server the card sits in
 * does to the emulated PCI functions, as its PCI core and virtio drivers
 * would (power a hot-plug slot on or off, enumerate late, write NumVFs), and
 * the firmware faults a test wants the card to produce.
 *
 * Every int function returns 0 or a negative errno value.
 */
#ifndef QORSIM_HOST_H
#define QORSIM_HOST_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct qorsim_host;

enum qorsim_host_fn_kind {
	QORSIM_HOST_STATIC_PF = 1,
	QORSIM_HOST_HOTPLUG_PF = 2,
	QORSIM_HOST_VF = 3,
};

/* PCI hot-plug state of a function as the host sees its slot. */
enum qorsim_host_power {
	QORSIM_HOST_HOTPLUG = 1,          /* announced, not yet powered on */
	QORSIM_HOST_HOTUNPLUG_PREPARE = 2,
	QORSIM_HOST_POWER_OFF = 3,
	QORSIM_HOST_POWER_ON = 4,
};

struct qorsim_host_function {
	uint16_t vhca_id;
	uint16_t parent_vhca_id; /* 0xffff for a PF */
	uint16_t bdf;            /* 0 until enumerated: bus << 8 | device << 3 | function */
	uint16_t index;          /* PF: position in the list; VF: index within its PF */
	uint8_t kind;            /* enum qorsim_host_fn_kind */
	uint8_t power;           /* enum qorsim_host_power */
	uint16_t num_vfs;
	uint16_t max_vfs;
	char vuid[128];          /* empty when the card has none */
};

/* The next `count` firmware commands that match fail with `status` and
 * `syndrome`; the caller of the command sees -err (0: EIO). */
struct qorsim_host_fault {
	bool match_opcode;
	uint16_t opcode;
	bool match_obj_type;
	uint16_t obj_type;
	uint8_t status;   /* non-zero */
	uint32_t syndrome;
	int err;
	uint32_t count;   /* at least 1 */
};

/* Connects to the daemon at `socket_path` (null: $QORSIM_SOCKET, else "@qorsim";
 * '@' names an abstract socket). Null with errno set on failure. */
struct qorsim_host *qorsim_host_open(const char *socket_path);
void qorsim_host_close(struct qorsim_host *host);

/* Every function, each PF followed by its VFs. Writes at most `max` entries
 * and stores the total number in `*count`. */
int qorsim_host_list_functions(struct qorsim_host *host, struct qorsim_host_function *out, size_t max,
			       size_t *count);
/* Powers a hot-plugged PF's slot on (it is enumerated and gets its slot's bus
 * address unless it has one) or off (its VFs go). -EINVAL for a static PF. */
int qorsim_host_pf_power(struct qorsim_host *host, uint16_t vhca_id, bool on);
/* Writes the PF's NumVFs: -ERANGE above its TotalVFs, -EBUSY from one
 * non-zero count to another, -ENODEV when it is not a powered-on PF. */
int qorsim_host_set_num_vfs(struct qorsim_host *host, uint16_t pf_vhca_id, uint16_t num_vfs);
/* Gives a PF its bus address (late enumeration). */
int qorsim_host_set_bdf(struct qorsim_host *host, uint16_t vhca_id, uint16_t bdf);
int qorsim_host_inject_fault(struct qorsim_host *host, const struct qorsim_host_fault *fault);
int qorsim_host_clear_faults(struct qorsim_host *host);

#ifdef __cplusplus
}
#endif

#endif
