/*
 * A library that must fail the deliverable check: it opens a netlink socket
 * through libmnl and links the simulator's libmnl interposer ahead of it, as
 * libmurlo once did.
 */
#include <libmnl/libmnl.h>
#include <zarnik/zarnik_export.h>

ZARNIK_EXPORT struct mnl_socket *murlo_test_bad_library_open(int bus);

struct mnl_socket *murlo_test_bad_library_open(int bus)
{
	return mnl_socket_open(bus);
}
