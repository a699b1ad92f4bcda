/*
 * A library that must fail the deliverable check: it opens a netlink socket
 * through libmnl and links the simulator's libmnl interposer ahead of it, as
 * libmurlo once did; it registers memory through a verbs call bound to a
 * libqor5 that carries the verbs (IBVERBS_1.8 from libqor5.so), as libmurlo
 * once did too; and it needs a library that no card has.
 */
#include <stddef.h>
#include <stdint.h>

#include <libmnl/libmnl.h>
#include <zarnik/zarnik_export.h>

struct ibv_pd;
struct ibv_mr;
struct ibv_mr *ibv_reg_mr_iova2(struct ibv_pd *pd, void *addr, size_t length, uint64_t iova, unsigned int access);

ZARNIK_EXPORT struct mnl_socket *murlo_test_bad_library_open(int bus);
ZARNIK_EXPORT struct ibv_mr *murlo_test_bad_library_reg(struct ibv_pd *pd, void *addr, size_t length);

struct mnl_socket *murlo_test_bad_library_open(int bus)
{
	return mnl_socket_open(bus);
}

struct ibv_mr *murlo_test_bad_library_reg(struct ibv_pd *pd, void *addr, size_t length)
{
	return ibv_reg_mr_iova2(pd, addr, length, (uintptr_t)addr, 0);
}
