/*
 * Record files. A rewrite never touches the record itself: the new text goes
 * to a temporary beside it, which is synced and renamed over the record, so
 * a kill leaves either text and never an empty or cut one. Readers take an
 * empty file (a record just created) for an empty object, and owners treat
 * a record that does not parse as corrupt.
 */
#include "kvstore/zarnik_sysfs.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <zarnik/zarnik_log.h>

namespace {

constexpr const char *kDirs[] = {
	"/opt/dravolin/drvn_zarnik/recovery",
	"/opt/dravolin/drvn_zarnik/debugfs",
	"/opt/dravolin/drvn_zarnik/debugfs/ha",
};
static_assert(SYSFS_TYPE_REC_DEV == 0 && SYSFS_TYPE_DEBUGFS == 1 && SYSFS_TYPE_REC_HA == 2);

constexpr size_t kPathLen = 512; /* paths of at most 511 characters */

/* What a freshly created record holds: an empty object and a NUL. */
constexpr char kEmptyRecord[4] = {'{', '\n', '}', '\0'};
constexpr const char *kEmptyObjectText = "{\n}";

const char *type_dir(int type)
{
	if (type < SYSFS_TYPE_REC_DEV || type > SYSFS_TYPE_REC_HA)
		return nullptr;
	return kDirs[type];
}

/* A record name is one path component: names come from VUIDs and, through
 * the HA daemon, from received messages, so nothing may lead elsewhere. */
bool name_ok(const char *name)
{
	if (!name || name[0] == '\0')
		return false;
	if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
		return false;
	if (strchr(name, '/'))
		return false;
	return strnlen(name, NAME_MAX + 1) <= NAME_MAX;
}

int record_path(int type, const char *name, char (&path)[kPathLen])
{
	const char *dir = type_dir(type);
	if (!dir) {
		ZARNIK_LOG_ERR("Invalid sysfs type %d", type);
		return -EINVAL;
	}
	if (!name_ok(name)) {
		ZARNIK_LOG_ERR("Invalid record file name '%.255s' for sysfs type %d", name ? name : "(null)",
			       type);
		return -EINVAL;
	}
	snprintf(path, kPathLen, "%s/%s", dir, name);
	return 0;
}

/* errno after a stdio call that may fail without setting it. */
int last_errno()
{
	return errno ? errno : EIO;
}

/* Opens `path` in `mode` into `sysfs` with its lock initialised: 0, or -errno
 * after "Failed to <what> file" with nothing left open. */
int open_locked(struct zarnik_sysfs *sysfs, const char *path, const char *mode, const char *what)
{
	char *own_path = strdup(path);
	if (!own_path) {
		ZARNIK_LOG_ERR("Failed to allocate memory");
		return -ENOMEM;
	}
	int ret = pthread_mutex_init(&sysfs->lock, nullptr);
	if (ret) {
		ZARNIK_LOG_ERR("pthread_mutex_init failed: %s", strerror(ret));
		free(own_path);
		return -ret;
	}
	FILE *fp = fopen(path, mode);
	if (!fp) {
		int err = errno;
		ZARNIK_LOG_ERR("Failed to %s file: errno(%s)", what, strerror(err));
		pthread_mutex_destroy(&sysfs->lock);
		free(own_path);
		return -err;
	}
	sysfs->fp = fp;
	sysfs->path = own_path;
	return 0;
}

/* The temporary a rewrite of the record at `path` goes through: the record's
 * name behind a "." (the purge skips it) with kTmpSuffix after it. */
constexpr const char *kTmpSuffix = ".tmp";

int tmp_path_of(const char *path, char (&tmp)[kPathLen])
{
	const char *slash = strrchr(path, '/');
	if (!slash)
		return -EINVAL;
	int n = snprintf(tmp, kPathLen, "%.*s/.%s%s", static_cast<int>(slash - path), path, slash + 1, kTmpSuffix);
	return n > 0 && static_cast<size_t>(n) < kPathLen ? 0 : -ENAMETOOLONG;
}

/* Writes `len` bytes to a new file at `tmp`, flushed and synced: 0 or -errno. */
int tmp_write(const char *tmp, const void *buffer, size_t len)
{
	FILE *out = fopen(tmp, "we");
	if (!out)
		return -errno;
	errno = 0;
	int err = 0;
	if (len && fwrite(buffer, 1, len, out) != len)
		err = last_errno();
	/* Buffered data reaches the file only here: a failed flush is a failed write. */
	if (fflush(out) != 0 && !err)
		err = last_errno();
	if (!err && fsync(fileno(out)) != 0)
		err = errno;
	if (fclose(out) != 0 && !err)
		err = last_errno();
	return -err;
}

/* Syncs the directory holding `path`, so that a rename in it is durable. */
void dir_sync(const char *path)
{
	const char *slash = strrchr(path, '/');
	if (!slash)
		return;
	std::string dir(path, static_cast<size_t>(slash - path));
	int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dfd < 0)
		return;
	(void)fsync(dfd);
	close(dfd);
}

} // namespace

extern "C" {

int zarnik_sysfs_file_create(struct zarnik_sysfs *sysfs, enum sysfs_type type, const char *file_name)
{
	char path[kPathLen];
	if (!sysfs)
		return -EINVAL;
	int ret = record_path(type, file_name, path);
	if (ret)
		return ret;
	if (sysfs->fp) {
		ZARNIK_LOG_ERR("Record file %s is already open", path);
		return -EBUSY;
	}

	if (mkdir(type_dir(type), 0755) != 0 && errno != EEXIST) {
		int err = errno;
		ZARNIK_LOG_ERR("Failed to create folder: errno(%s)", strerror(err));
		return -err;
	}
	ret = open_locked(sysfs, path, "w+e", "create");
	if (ret)
		return ret;
	errno = 0;
	if (fwrite(kEmptyRecord, 1, sizeof(kEmptyRecord), sysfs->fp) != sizeof(kEmptyRecord) ||
	    fflush(sysfs->fp) != 0) {
		int err = last_errno();
		ZARNIK_LOG_ERR("Failed to write file: errno(%s)", strerror(err));
		zarnik_sysfs_file_close(sysfs);
		return -err;
	}
	return 0;
}

int zarnik_sysfs_file_open(struct zarnik_sysfs *sysfs, enum sysfs_type type, const char *file_name)
{
	char path[kPathLen];
	if (!sysfs)
		return -EINVAL;
	int ret = record_path(type, file_name, path);
	if (ret)
		return ret;
	if (sysfs->fp) {
		ZARNIK_LOG_ERR("Record file %s is already open", path);
		return -EBUSY;
	}

	/* Owners use this as the test for a missing record: no log line. */
	if (access(path, F_OK) != 0)
		return -errno;
	return open_locked(sysfs, path, "r+e", "open");
}

void zarnik_sysfs_file_close(struct zarnik_sysfs *sysfs)
{
	if (!sysfs || !sysfs->fp)
		return;
	fclose(sysfs->fp);
	sysfs->fp = nullptr;
	free(sysfs->path);
	sysfs->path = nullptr;
	pthread_mutex_destroy(&sysfs->lock);
}

bool zarnik_sysfs_file_exist(enum sysfs_type type, const char *file_name)
{
	char path[kPathLen];
	if (record_path(type, file_name, path))
		return false;
	return access(path, F_OK) == 0;
}

int64_t zarnik_sysfs_file_size_get(struct zarnik_sysfs *sysfs)
{
	if (!sysfs || !sysfs->fp)
		return -EINVAL;
	if (fseeko(sysfs->fp, 0, SEEK_END) != 0)
		return -last_errno();
	off_t size = ftello(sysfs->fp);
	int err = size < 0 ? last_errno() : 0;
	rewind(sysfs->fp);
	return err ? -err : static_cast<int64_t>(size);
}

int zarnik_sysfs_file_read(struct zarnik_sysfs *sysfs, void *buffer, size_t lSize)
{
	if (!sysfs || !sysfs->fp || (!buffer && lSize))
		return -EINVAL;
	errno = 0;
	if (lSize && fread(buffer, 1, lSize, sysfs->fp) != lSize) {
		int err = last_errno();
		ZARNIK_LOG_ERR("Failed to read file: errno(%s)", strerror(err));
		return -err;
	}
	return 0;
}

int zarnik_sysfs_file_write(struct zarnik_sysfs *sysfs, const void *buffer, size_t lSize)
{
	if (!sysfs || !sysfs->fp || !sysfs->path || (!buffer && lSize))
		return -EINVAL;
	FILE *fp = sysfs->fp;
	int fd = fileno(fp);
	char tmp[kPathLen];
	int err = -tmp_path_of(sysfs->path, tmp);
	if (!err)
		err = -tmp_write(tmp, buffer, lSize);
	if (!err && rename(tmp, sysfs->path) != 0)
		err = errno;
	if (err) {
		ZARNIK_LOG_ERR("Failed to write file fp(%p) fd(%d): errno(%s)", static_cast<void *>(fp), fd,
			       strerror(err));
		unlink(tmp);
		return -err;
	}
	dir_sync(sysfs->path);
	/* The old file is gone from the directory: go on with the new one,
	 * under the same stream. The stream itself stays, so that a reader
	 * checking `fp` without the lock never sees it change. */
	const int now = open(sysfs->path, O_RDWR | O_CLOEXEC);
	if (now < 0) {
		err = errno;
		ZARNIK_LOG_ERR("Failed to reopen file %s: errno(%s)", sysfs->path, strerror(err));
		return -err;
	}
	fflush(fp);
	if (dup3(now, fd, O_CLOEXEC) < 0) {
		err = errno;
		close(now);
		ZARNIK_LOG_ERR("Failed to reopen file %s: errno(%s)", sysfs->path, strerror(err));
		return -err;
	}
	close(now);
	rewind(fp);
	return 0;
}

int zarnik_sysfs_file_read_text(struct zarnik_sysfs *sysfs, char **text)
{
	if (!sysfs || !sysfs->fp || !text)
		return -EINVAL;
	int64_t size = zarnik_sysfs_file_size_get(sysfs);
	if (size < 0) {
		ZARNIK_LOG_ERR("Failed to get file size: errno(%s)", strerror(static_cast<int>(-size)));
		return static_cast<int>(size);
	}
	if (static_cast<uint64_t>(size) >= SIZE_MAX) {
		ZARNIK_LOG_ERR("Failed to allocate memory");
		return -ENOMEM;
	}
	char *buf = static_cast<char *>(malloc(static_cast<size_t>(size) + 1));
	if (!buf) {
		ZARNIK_LOG_ERR("Failed to allocate memory");
		return -ENOMEM;
	}
	if (size > 0) {
		int ret = zarnik_sysfs_file_read(sysfs, buf, static_cast<size_t>(size));
		if (ret) {
			ZARNIK_LOG_ERR("Failed to read file");
			free(buf);
			return ret;
		}
	}
	buf[size] = '\0';
	*text = buf;
	return 0;
}

int zarnik_sysfs_file_write_text(struct zarnik_sysfs *sysfs, const char *text)
{
	int ret = text ? zarnik_sysfs_file_write(sysfs, text, strlen(text)) : -EINVAL;
	if (ret)
		ZARNIK_LOG_ERR("Failed to write file");
	return ret;
}

int zarnik_sysfs_file_read_json(struct zarnik_sysfs *sysfs, struct cJSON **json)
{
	if (!json)
		return -EINVAL;
	char *text = nullptr;
	int ret = zarnik_sysfs_file_read_text(sysfs, &text);
	if (ret) {
		ZARNIK_LOG_ERR("Failed to read text: err(%d)", ret);
		return ret;
	}
	/* An empty record (or one cut short by a crash during a rewrite). */
	const char *src = text[0] != '\0' ? text : kEmptyObjectText;
	cJSON *parsed = cJSON_Parse(src);
	free(text);
	/* A record holds one object; anything else is as corrupt as bad text. */
	if (!parsed || !cJSON_IsObject(parsed)) {
		cJSON_Delete(parsed);
		ZARNIK_LOG_ERR("Wrong format of JSON file");
		return -ENOEXEC;
	}
	*json = parsed;
	return 0;
}

int zarnik_sysfs_file_write_json(struct zarnik_sysfs *sysfs, const struct cJSON *json)
{
	if (!sysfs || !sysfs->fp)
		return -EINVAL;
	char *text = json ? cJSON_Print(json) : nullptr;
	if (!text) {
		ZARNIK_LOG_ERR("Failed to serialize JSON");
		return -ENOMEM;
	}
	int ret = zarnik_sysfs_file_write(sysfs, text, strlen(text));
	cJSON_free(text);
	if (ret)
		ZARNIK_LOG_ERR("Failed to write file: err(%d)", ret);
	return ret;
}

int zarnik_sysfs_file_rename(enum sysfs_type type, const char *file_name, const char *file_name_new)
{
	char from[kPathLen], to[kPathLen];
	int ret = record_path(type, file_name, from);
	if (!ret)
		ret = record_path(type, file_name_new, to);
	if (ret)
		return ret;
	if (rename(from, to) != 0) {
		ZARNIK_LOG_ERR("Failed to rename file %s to %s: errno(%s)", from, to, strerror(errno));
		return -1;
	}
	sync();
	return 0;
}

int zarnik_sysfs_file_del(enum sysfs_type type, const char *file_name)
{
	char path[kPathLen];
	if (!file_name) {
		ZARNIK_LOG_ERR("file_name is NULL for sysfs type %d", type);
		return -EINVAL;
	}
	int ret = record_path(type, file_name, path);
	if (ret)
		return ret;
	/* unlink, not remove: a record never names a directory to take away. */
	if (unlink(path) != 0) {
		if (errno == ENOENT)
			return 0;
		ZARNIK_LOG_ERR("Failed to delete file %s: errno(%s)", path, strerror(errno));
		return -1;
	}
	sync();
	return 0;
}

void zarnik_sysfs_files_purge(enum sysfs_type type)
{
	const char *dir = type_dir(type);
	if (!dir) {
		ZARNIK_LOG_ERR("Invalid sysfs type %d", type);
		return;
	}
	DIR *d = opendir(dir);
	if (!d) {
		if (errno != ENOENT)
			ZARNIK_LOG_ERR("Failed to open folder %s: errno(%s)", dir, strerror(errno));
		return;
	}
	int dfd = dirfd(d);
	while (const struct dirent *e = readdir(d)) {
		if (e->d_name[0] == '.')
			continue;
		struct stat st;
		if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
			continue;
		/* Never a directory, even one that could not be examined. */
		if (unlinkat(dfd, e->d_name, 0) != 0 && errno != ENOENT)
			ZARNIK_LOG_ERR("Failed to remove file %s/%s: errno(%s)", dir, e->d_name, strerror(errno));
	}
	closedir(d);
}

void zarnik_sysfs_tmp_files_remove(enum sysfs_type type)
{
	const char *dir = type_dir(type);
	if (!dir)
		return;
	DIR *d = opendir(dir);
	if (!d)
		return;
	int dfd = dirfd(d);
	const size_t suffix_len = strlen(kTmpSuffix);
	while (const struct dirent *e = readdir(d)) {
		size_t len = strlen(e->d_name);
		if (e->d_name[0] != '.' || len <= suffix_len + 1 ||
		    strcmp(e->d_name + len - suffix_len, kTmpSuffix) != 0)
			continue;
		struct stat st;
		if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
			continue;
		if (unlinkat(dfd, e->d_name, 0) != 0 && errno != ENOENT)
			ZARNIK_LOG_ERR("Failed to remove file %s/%s: errno(%s)", dir, e->d_name, strerror(errno));
	}
	closedir(d);
}

} // extern "C"
