#include "vnet_sf_mgmt/vnet_sf_sysfs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <zarnik/zarnik_log.h>

#include "vnet_sf_sysfs_internal.h"

namespace {

constexpr size_t path_buf_len = 4096;
/* "4294967295", surrounding white space and a NUL fit with room to spare. */
constexpr size_t number_buf_len = 64;

/* Copies at most VNET_SF_NAME_BUF_LEN - 1 characters of `src` and a NUL. */
void name_copy(char *name, const char *src, size_t len)
{
	if (len > VNET_SF_NAME_BUF_LEN - 1)
		len = VNET_SF_NAME_BUF_LEN - 1;
	memcpy(name, src, len);
	name[len] = '\0';
}

bool is_space(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

/* Reads the whole small file `fd` into buf: 0, -EFBIG when it does not fit,
 * or the negated errno of a failed read. */
int read_small(int fd, char *buf, size_t size)
{
	size_t used = 0;

	for (;;) {
		ssize_t n = read(fd, buf + used, size - 1 - used);

		if (n < 0) {
			if (errno == EINTR)
				continue;
			return errno ? -errno : -EIO;
		}
		if (n == 0)
			break;
		used += static_cast<size_t>(n);
		if (used == size - 1) {
			char extra;

			n = read(fd, &extra, 1);
			if (n < 0)
				return errno ? -errno : -EIO;
			if (n > 0)
				return -EFBIG;
			break;
		}
	}
	buf[used] = '\0';
	return 0;
}

} // namespace

namespace vnet_sf_sysfs {

bool parse_u32(const char *s, size_t len, uint32_t *out)
{
	uint64_t value = 0;

	if (len == 0 || len > 10)
		return false;
	for (size_t i = 0; i < len; i++) {
		if (s[i] < '0' || s[i] > '9')
			return false;
		value = value * 10 + static_cast<unsigned>(s[i] - '0');
	}
	if (value > UINT32_MAX)
		return false;
	*out = static_cast<uint32_t>(value);
	return true;
}

} // namespace vnet_sf_sysfs

int vnet_sf_sysfs_sfnum_get(const char *sf_sys_path, uint32_t *sfnum)
{
	char path[path_buf_len];
	char buf[number_buf_len];

	if (!sf_sys_path || !sfnum)
		return -EINVAL;
	int len = snprintf(path, sizeof(path), "%s/sfnum", sf_sys_path);
	if (len < 0 || static_cast<size_t>(len) >= sizeof(path)) {
		ZARNIK_LOG_ERR("sfnum path too long for %s", sf_sys_path);
		return -ENAMETOOLONG;
	}

	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		int err = errno;

		if (err == ENOENT)
			return -ENOENT;
		ZARNIK_LOG_ERR("Failed to open file %s, errno(%s)", path, strerror(err));
		return -err;
	}
	const int read_ret = read_small(fd, buf, sizeof(buf));
	close(fd);
	/* The file is there and could not be read: not a verdict on its content. */
	if (read_ret && read_ret != -EFBIG) {
		ZARNIK_LOG_ERR("Failed to read sfnum from %s", path);
		return read_ret;
	}
	const bool read_ok = read_ret == 0;

	/* One decimal number, optionally surrounded by white space. */
	const char *start = buf;
	while (read_ok && is_space(*start))
		start++;
	const char *end = start;
	while (read_ok && *end >= '0' && *end <= '9')
		end++;
	const char *rest = end;
	while (read_ok && is_space(*rest))
		rest++;
	uint32_t value;
	if (!read_ok || *rest != '\0' ||
	    !vnet_sf_sysfs::parse_u32(start, static_cast<size_t>(end - start), &value)) {
		ZARNIK_LOG_ERR("Failed to read sfnum from %s", path);
		return -EINVAL;
	}
	*sfnum = value;
	return 0;
}

void vnet_sf_dir_name_get(const char *dir_path, char *name)
{
	const char *slash = strrchr(dir_path, '/');
	const char *last = slash ? slash + 1 : dir_path;

	name_copy(name, last, strlen(last));
}

int vnet_sf_parent_dir_name_get(const char *dir_path, char *name)
{
	const char *end = strrchr(dir_path, '/');
	const char *start = nullptr;

	/* The parent runs up to the last "/"; its name follows the "/" before. */
	if (end) {
		for (const char *p = end; p > dir_path;) {
			if (*--p == '/') {
				start = p + 1;
				break;
			}
		}
	}
	if (!start) {
		ZARNIK_LOG_ERR("Unexpected format of path");
		return -EINVAL;
	}
	name_copy(name, start, static_cast<size_t>(end - start));
	return 0;
}

int vnet_sf_softlink_dir_name_get(const char *dir_path, char *name)
{
	char target[VNET_SF_NAME_BUF_LEN];
	ssize_t n = readlink(dir_path, target, sizeof(target) - 1);

	if (n < 0) {
		ZARNIK_LOG_ERR("Failed to readlink");
		return -EINVAL;
	}
	target[n] = '\0';
	vnet_sf_dir_name_get(target, name);
	return 0;
}

int vnet_sf_auxdev_id_get(const char *sfname, uint32_t *sf_auxdev_id)
{
	const char *dot = sfname ? strrchr(sfname, '.') : nullptr;
	uint32_t id;

	if (!dot || !vnet_sf_sysfs::parse_u32(dot + 1, strlen(dot + 1), &id))
		return -1;
	*sf_auxdev_id = id;
	return 0;
}
