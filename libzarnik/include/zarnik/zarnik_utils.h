/* Small utilities shared by every subsystem. */
#ifndef ZARNIK_UTILS_H
#define ZARNIK_UTILS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/time.h>

#include "zarnik_buildinfo.h"
#include "zarnik_export.h"
#include "zarnik_types.h"

ZARNIK_BEGIN_DECLS

struct ibv_context;
struct ibv_device;

/* Names of the virtio device status bits, bit 0 first. */
ZARNIK_EXPORT extern const char *const status_names[8];

/* Formatters: clear `str` (`len` bytes) and write at most `len` bytes with the NUL. */
ZARNIK_EXPORT char *zranik_int_mac_get(uint64_t mac, char *str, uint16_t len);
ZARNIK_EXPORT char *zarnik_array_mac_str_get(const uint8_t mac[6], char *str, uint16_t len);
/* Names of the set status bits, each followed by "|", or "PRE_RST". The text is
 * the calling thread's own and stays valid until its next call. */
ZARNIK_EXPORT const char *zarnik_dev_status_str_get(uint16_t status);

/* Epoll sets whose events carry a struct zarnik_epoll_data. */
ZARNIK_EXPORT int zarnik_epoll_init(int *epfd);
ZARNIK_EXPORT int zarnik_epoll_add(int epfd, int fd, struct zarnik_epoll_data *data);
ZARNIK_EXPORT int zarnik_epoll_del(int epfd, int fd);
ZARNIK_EXPORT int zarnik_epoll_wait(int epfd, int timeout_ms);
ZARNIK_EXPORT int zarnik_epoll_close(int epfd);

/* Network and RDMA devices. zarnik_get_mtu stores the vport MTU less 22 through
 * QUERY_NIC_VPORT_CONTEXT: 0, -EINVAL (MTU of 22 or less, or no `mtu`) or the
 * command's result. */
ZARNIK_EXPORT int zarnik_get_mtu(struct ibv_context *ctx, uint16_t *mtu);
ZARNIK_EXPORT int zarnik_set_mtu(const char *dev, uint16_t mtu);

ZARNIK_EXPORT struct ibv_device *zarnik_get_ib_dev(const char *ib_name,
						   const struct zarnik_ib_devs *ib_devs);

/* Path names. Each works on a copy of at most 511 characters of the path (or
 * link target) and writes the last component into `name`, at most `name_len`
 * bytes with the NUL (the text is cut to fit); trailing slashes do not count.
 * A null path or `name` gives -EINVAL. */
ZARNIK_EXPORT int zarnik_softlink_dir_name_get(const char *dir_path, char *name, size_t name_len);
ZARNIK_EXPORT int zarnik_dir_name_get(const char *dir_path, char *name, size_t name_len);
ZARNIK_EXPORT int zarnik_parent_dir_name_get(const char *dir_path, char *name, size_t name_len);

/* Clocks. */
ZARNIK_EXPORT uint64_t zarnik_timestamp_get(void);
ZARNIK_EXPORT uint64_t util_get_ms_tick_count(void);
ZARNIK_EXPORT double time_lapse(struct timeval start, struct timeval end);

ZARNIK_END_DECLS

#endif
