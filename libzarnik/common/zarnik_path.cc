#include "zarnik/zarnik_utils.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "zarnik/zarnik_errno.h"
#include "zarnik/zarnik_log.h"

namespace {

/* Working copies of paths and link targets: at most 511 characters, longer ones are cut. */
constexpr size_t kPathBufLen = 512;

void copy_path(char (&buf)[kPathBufLen], const char *path)
{
	const size_t n = strnlen(path, kPathBufLen - 1);
	memcpy(buf, path, n);
	buf[n] = '\0';
}

/* Drops trailing slashes, keeping a lone root slash. */
void strip_trailing_slashes(char *buf)
{
	size_t n = strlen(buf);
	while (n > 1 && buf[n - 1] == '/')
		buf[--n] = '\0';
}

/* The text after the last slash, or all of it when there is none. */
const char *last_component(const char *buf)
{
	const char *slash = strrchr(buf, '/');
	return slash ? slash + 1 : buf;
}

/* Copies `src` into `name`, cut to `name_len` bytes with the NUL. */
void copy_name(char *name, size_t name_len, const char *src)
{
	if (!name_len)
		return;
	const size_t n = strnlen(src, name_len - 1);
	memcpy(name, src, n);
	name[n] = '\0';
}

} // namespace

extern "C" int zarnik_softlink_dir_name_get(const char *dir_path, char *name, size_t name_len)
{
	char target[kPathBufLen];

	if (!dir_path || !name)
		return -EINVAL;
	const ssize_t n = readlink(dir_path, target, sizeof(target) - 1);
	if (n < 0) {
		ZARNIK_LOG_ERR("Failed to readlink");
		return -ZARNIK_ERR_READ_LINK;
	}
	target[n] = '\0';
	strip_trailing_slashes(target);
	copy_name(name, name_len, last_component(target));
	return 0;
}

extern "C" int zarnik_dir_name_get(const char *dir_path, char *name, size_t name_len)
{
	char path[kPathBufLen];

	if (!dir_path || !name)
		return -EINVAL;
	copy_path(path, dir_path);
	strip_trailing_slashes(path);
	copy_name(name, name_len, last_component(path));
	return 0;
}

extern "C" int zarnik_parent_dir_name_get(const char *dir_path, char *name, size_t name_len)
{
	char path[kPathBufLen];

	if (!dir_path || !name)
		return -EINVAL;
	copy_path(path, dir_path);
	strip_trailing_slashes(path);
	/* Cut the last component off, then take the last one of what is left. */
	char *slash = strrchr(path, '/');
	if (slash)
		*slash = '\0';
	if (!slash || !strchr(path, '/')) {
		ZARNIK_LOG_ERR("Unexpected format of path");
		return -ZARNIK_ERR_PATH_FORMAT;
	}
	copy_name(name, name_len, last_component(path));
	return 0;
}
