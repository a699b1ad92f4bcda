// The fixed layouts of the client's shared records (the SF provider reads the
// same records under its own names).
#include <cstddef>

#include "libqordevm/qordevm.h"

// This record is 12 bytes: 32-bit numbers at 0 and 4, roce at 8, then the validity flags in byte 9
// and padding. The flags are bit-fields, which offsetof does not accept, so no line here can pin
// them.
static_assert(offsetof(struct qordevm_port_fn_ext_cap, max_uc_macs) == 0);
static_assert(offsetof(struct qordevm_port_fn_ext_cap, max_io_eqs) == 4);
static_assert(offsetof(struct qordevm_port_fn_ext_cap, roce) == 8);
static_assert(sizeof(struct qordevm_port_fn_ext_cap) == 12);

static_assert(offsetof(struct qordevm_port, ndev_ifindex) == 0);
static_assert(offsetof(struct qordevm_port, port_index) == 4);
static_assert(offsetof(struct qordevm_port, pfnum) == 8);
static_assert(offsetof(struct qordevm_port, sfnum) == 12);
static_assert(offsetof(struct qordevm_port, mac_addr) == 16);
static_assert(offsetof(struct qordevm_port, state) == 22);
static_assert(offsetof(struct qordevm_port, opstate) == 23);
// The six address bytes end at 21 and the two state bytes fill 22 and 23, so the 4-aligned record
// starts at 24 without a gap, and 24 + 12 gives 36.
static_assert(offsetof(struct qordevm_port, ext_cap) == 24);
static_assert(sizeof(struct qordevm_port) == 36);

static_assert(offsetof(struct qordevm_port_list, port) == 0);
// The links are 8-byte pointers, so the 36-byte port is followed by 4 bytes of padding.
static_assert(offsetof(struct qordevm_port_list, entry) == 40);

static_assert(offsetof(struct qordevm_param, cmode) == 0);
static_assert(offsetof(struct qordevm_param, nla_type) == 1);
// The union's 32-bit member needs 4-byte alignment, leaving bytes 2 and 3 unused.
static_assert(offsetof(struct qordevm_param, u) == 4);
static_assert(sizeof(struct qordevm_param) == 8);

static_assert(offsetof(struct netlink_socket, buf) == 0);
static_assert(offsetof(struct netlink_socket, nl) == 8);
static_assert(offsetof(struct netlink_socket, family) == 16);
static_assert(offsetof(struct netlink_socket, seq) == 20);
static_assert(offsetof(struct netlink_socket, version) == 24);

static_assert(offsetof(struct qordevm, nls) == 0);
static_assert(offsetof(struct qordevm, bus) == 32);
static_assert(offsetof(struct qordevm, dev) == 40);
