/*
 * Numbers of the adapter kernel driver's generic-netlink family "qordevm":
 * commands, attributes and values as the port-function client sends and
 * reads them. Integers travel in host byte order.
 */
#ifndef LIBQORDEVM_QORDEVM_FAMILY_H
#define LIBQORDEVM_QORDEVM_FAMILY_H

#define QORDEVM_GENL_NAME "qordevm"

enum qordevm_command {
	QORDEVM_CMD_UNSPEC = 0,
	QORDEVM_CMD_DEV_GET = 1,
	QORDEVM_CMD_DEV_NEW = 3,
	QORDEVM_CMD_PORT_GET = 5,
	QORDEVM_CMD_PORT_SET = 6,
	QORDEVM_CMD_PORT_NEW = 7,
	QORDEVM_CMD_PORT_DEL = 8,
	QORDEVM_CMD_PARAM_GET = 38,
	QORDEVM_CMD_PARAM_SET = 39,
	QORDEVM_CMD_PARAM_NEW = 40,
	QORDEVM_CMD_PARAM_DEL = 41,
	QORDEVM_CMD_EXT_START = 160,
	QORDEVM_CMD_EXT_CAP_SET = 161,
	QORDEVM_CMD_MAX = QORDEVM_CMD_EXT_CAP_SET,
};

enum qordevm_attr {
	QORDEVM_ATTR_DEV_BUS_NAME = 1,          /* NUL-terminated string */
	QORDEVM_ATTR_DEV_NAME = 2,              /* NUL-terminated string */
	QORDEVM_ATTR_PORT_INDEX = 3,            /* u32 */
	QORDEVM_ATTR_PORT_TYPE = 4,             /* u16 */
	QORDEVM_ATTR_PORT_NETDEV_IFINDEX = 6,   /* u32 */
	QORDEVM_ATTR_PORT_NETDEV_NAME = 7,      /* NUL-terminated string */
	QORDEVM_ATTR_PORT_IBDEV_NAME = 8,       /* NUL-terminated string */
	QORDEVM_ATTR_PORT_FLAVOUR = 77,         /* u16 */
	QORDEVM_ATTR_PORT_NUMBER = 78,          /* u32 */
	QORDEVM_ATTR_PARAM = 80,                /* nested */
	QORDEVM_ATTR_PARAM_NAME = 81,           /* string */
	QORDEVM_ATTR_PARAM_GENERIC = 82,        /* flag */
	QORDEVM_ATTR_PARAM_TYPE = 83,           /* u8 */
	QORDEVM_ATTR_PARAM_VALUES_LIST = 84,    /* nested */
	QORDEVM_ATTR_PARAM_VALUE = 85,          /* nested */
	QORDEVM_ATTR_PARAM_VALUE_DATA = 86,     /* by the parameter's type */
	QORDEVM_ATTR_PARAM_VALUE_CMODE = 87,    /* u8 */
	QORDEVM_ATTR_PORT_PCI_PF_NUMBER = 127,  /* u16 */
	QORDEVM_ATTR_PORT_FUNCTION = 145,       /* nested, enum qordevm_port_fn_attr */
	QORDEVM_ATTR_PORT_EXTERNAL = 149,       /* u8 */
	QORDEVM_ATTR_PORT_CONTROLLER_NUMBER = 150, /* u32 */
	QORDEVM_ATTR_PORT_PCI_SF_NUMBER = 164,  /* u32 */
	QORDEVM_ATTR_EXT_START = 8192,
	QORDEVM_ATTR_EXT_PORT_FN_CAP = 8193,
	QORDEVM_ATTR_MAX = QORDEVM_ATTR_EXT_PORT_FN_CAP,
};

/* Attributes nested in QORDEVM_ATTR_PORT_FUNCTION. */
enum qordevm_port_fn_attr {
	QORDEVM_PORT_FUNCTION_ATTR_HW_ADDR = 1, /* 6-byte MAC address */
	QORDEVM_PORT_FN_ATTR_STATE = 2,         /* u8, enum qordevm_port_fn_state */
	QORDEVM_PORT_FN_ATTR_OPSTATE = 3,       /* u8, enum qordevm_port_fn_opstate */
	QORDEVM_PORT_FN_ATTR_CAPS = 4,          /* 32-bit bit-field: value, then selector */
	QORDEVM_PORT_FN_ATTR_QORDEVM = 5,
	QORDEVM_PORT_FN_ATTR_MAX_IO_EQS = 6,    /* u32 */
	QORDEVM_PORT_FN_ATTR_EXT_TRUST_STATE = 161,
	QORDEVM_PORT_FN_ATTR_EXT_UC_LIST = 162, /* u32: most unicast MACs */
	QORDEVM_PORT_FN_ATTR_MAX = QORDEVM_PORT_FN_ATTR_EXT_UC_LIST,
};

/* Bits of the CAPS bit-field. */
enum qordevm_port_fn_attr_cap {
	QORDEVM_PORT_FN_ATTR_CAP_ROCE_BIT = 0,
	QORDEVM_PORT_FN_ATTR_CAP_MIGRATABLE_BIT = 1,
	QORDEVM_PORT_FN_ATTR_CAP_IPSEC_CRYPTO_BIT = 2,
	QORDEVM_PORT_FN_ATTR_CAP_IPSEC_PACKET_BIT = 3,
};

enum qordevm_port_flavour {
	QORDEVM_PORT_FLAVOUR_PHYSICAL = 0,
	QORDEVM_PORT_FLAVOUR_CPU = 1,
	QORDEVM_PORT_FLAVOUR_DSA = 2,
	QORDEVM_PORT_FLAVOUR_PCI_PF = 3,
	QORDEVM_PORT_FLAVOUR_PCI_VF = 4,
	QORDEVM_PORT_FLAVOUR_VIRTUAL = 5,
	QORDEVM_PORT_FLAVOUR_UNUSED = 6,
	QORDEVM_PORT_FLAVOUR_PCI_SF = 7,
};

/* Port-function admin state. */
enum qordevm_port_fn_state {
	QORDEVM_PORT_FN_STATE_INACTIVE = 0,
	QORDEVM_PORT_FN_STATE_ACTIVE = 1,
};

enum qordevm_port_fn_opstate {
	QORDEVM_PORT_FN_OPSTATE_DETACHED = 0,
	QORDEVM_PORT_FN_OPSTATE_ATTACHED = 1,
};

/* Value types of a driver parameter (netlink attribute types). */
enum qordevm_param_type {
	QORDEVM_PARAM_TYPE_U8 = 1,
	QORDEVM_PARAM_TYPE_U16 = 2,
	QORDEVM_PARAM_TYPE_U32 = 3,
	QORDEVM_PARAM_TYPE_STRING = 5,
	QORDEVM_PARAM_TYPE_BOOL = 6,
};

#endif
