/* One uplink port of the adapter: its RDMA device and the SFs created on it. */
#ifndef VNET_SF_MGMT_VNET_PORT_CTX_H
#define VNET_SF_MGMT_VNET_PORT_CTX_H

#include <stdint.h>

#include <zarnik/zarnik_export.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ibv_device;
struct ibv_context;

struct vnet_port_info {
	uint16_t mtu;   /* 0 when unknown */
	uint32_t speed; /* Mb/s, 0 when unknown */
};

#define VNET_PCI_ADDR_STR_LEN 13 /* "0000:03:00.0" and the NUL */

/* Members keep their declared order; the SF layer adds the rest after `idx`. */
struct vnet_port_ctx {
	struct ibv_device *dev;
	struct ibv_context *ib_ctx;
	char pci_addr_str[VNET_PCI_ADDR_STR_LEN];
	uint8_t pci_function;
	struct vnet_port_info port_info;
	uint16_t max_sf;
	uint8_t idx;
};

struct zarnik_context;

/* The context's uplink port (port 0, port 1, bonded, in this order; empty
 * slots skipped) whose RDMA device is named `ib_dev_name`, or null. */
ZARNIK_EXPORT struct vnet_port_ctx *zarnik_ibdev_to_ibport(struct zarnik_context *ctx,
							   const char *ib_dev_name);

#ifdef __cplusplus
}
#endif

#endif
