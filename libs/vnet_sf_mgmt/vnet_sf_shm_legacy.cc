/*
 * Take-over of the legacy SF recovery files: one small JSON object per SF in
 * a fixed directory, named "<PF number>_<SF number>". A newly created
 * registry moves every sound record into itself and removes the file; files
 * it cannot take over stay, and so does the directory then.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <zarnik/zarnik_log.h>

#include "vnet_sf_mgmt/vnet_sf_shm.h"
#include "vnet_sf_shm_internal.h"

namespace {

constexpr long max_file_size = 32768;
constexpr size_t path_buf_len = 4096;
constexpr size_t name_buf_len = 255;

struct dir_closer {
	void operator()(DIR *dir) const { closedir(dir); }
};
struct json_deleter {
	void operator()(cJSON *json) const { cJSON_Delete(json); }
};
struct free_deleter {
	void operator()(char *p) const { free(p); }
};

/* A number of 1 to 10 decimal digits below 2^32 at `s`; advances `s`. */
bool take_u32(const char *&s, uint32_t *out)
{
	uint64_t value = 0;
	int digits = 0;

	while (*s >= '0' && *s <= '9' && digits <= 10) {
		value = value * 10 + static_cast<unsigned>(*s - '0');
		s++;
		digits++;
	}
	if (digits == 0 || digits > 10 || value > UINT32_MAX)
		return false;
	*out = static_cast<uint32_t>(value);
	return true;
}

/* "%u_%u" making up the whole name, digits only. */
bool parse_file_name(const char *name, uint32_t *pfnum, uint32_t *sfnum)
{
	const char *s = name;

	return take_u32(s, pfnum) && *s++ == '_' && take_u32(s, sfnum) && *s == '\0';
}

/* The record's text, or null (after a warning) when it cannot be read. An
 * empty file gives null without a warning. */
std::unique_ptr<char, free_deleter> read_record(int fd, const char *name)
{
	off_t end = lseek(fd, 0, SEEK_END);
	if (end < 0) {
		ZARNIK_LOG_WARN("Failed to seek to end of file in %s, errno(%s)", name, strerror(errno));
		return nullptr;
	}
	long size = static_cast<long>(end);
	if (size == 0)
		return nullptr;
	if (size > max_file_size) {
		ZARNIK_LOG_WARN("Legacy file %s too large (%ld bytes), skip", name, size);
		return nullptr;
	}
	if (lseek(fd, 0, SEEK_SET) < 0) {
		ZARNIK_LOG_WARN("Failed to seek to start of file in %s, errno(%s)", name, strerror(errno));
		return nullptr;
	}
	std::unique_ptr<char, free_deleter> text(static_cast<char *>(malloc(static_cast<size_t>(size) + 1)));
	if (!text) {
		ZARNIK_LOG_WARN("Failed to allocate memory for JSON in %s, errno(%s)", name, strerror(errno));
		return nullptr;
	}
	size_t got = 0;
	while (got < static_cast<size_t>(size)) {
		ssize_t n = read(fd, text.get() + got, static_cast<size_t>(size) - got);

		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		got += static_cast<size_t>(n);
	}
	if (got != static_cast<size_t>(size)) {
		ZARNIK_LOG_WARN("Failed to read JSON in %s, expected %ld bytes, read %zu bytes", name, size, got);
		return nullptr;
	}
	text.get()[got] = '\0';
	return text;
}

/* Copies a non-empty string member into buf (at most size - 1 characters). */
bool take_string(const cJSON *json, const char *key, char *buf, size_t size)
{
	const cJSON *item = cJSON_GetObjectItemCaseSensitive(json, key);

	if (!cJSON_IsString(item) || !item->valuestring || item->valuestring[0] == '\0')
		return false;
	snprintf(buf, size, "%s", item->valuestring);
	return true;
}

/* Drops the entry made for a record that could not be taken over whole. */
void roll_back(vnet_sf_shm_ctx *ctx, uint32_t pfnum, uint32_t sfnum)
{
	vnet_sf_shm_entry_remove(ctx, pfnum, sfnum);
}

/* Takes one record over; true when its file is to be deleted, `migrated`
 * set when an entry was made from it. */
bool migrate_record(vnet_sf_shm_ctx *ctx, int dir_fd, const char *name, uint32_t pfnum, uint32_t sfnum,
		    bool *migrated)
{
	char path[path_buf_len];
	struct stat st;

	*migrated = false;
	snprintf(path, sizeof(path), "%s/%s", VNET_SF_SHM_LEGACY_DIR, name);
	/* Not blocking on a FIFO, not following a link out of the directory. */
	int fd = openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0) {
		ZARNIK_LOG_WARN("Failed to open legacy recovery file %s: %s", path, strerror(errno));
		return false;
	}
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
		ZARNIK_LOG_WARN("Skip non-regular file: %s", path);
		close(fd);
		return false;
	}
	std::unique_ptr<char, free_deleter> text = read_record(fd, name);
	close(fd);
	if (!text)
		return false;
	std::unique_ptr<cJSON, json_deleter> json(cJSON_Parse(text.get()));
	if (!json) {
		ZARNIK_LOG_WARN("Failed to parse JSON in %s", name);
		return false;
	}

	char sys_path[path_buf_len];
	char sys_name[name_buf_len];
	if (!take_string(json.get(), "sys_path", sys_path, sizeof(sys_path))) {
		ZARNIK_LOG_WARN("Missing sys_path in %s, skip", name);
		return false;
	}
	if (!take_string(json.get(), "sys_name", sys_name, sizeof(sys_name))) {
		ZARNIK_LOG_WARN("Missing sys_name in %s, skip", name);
		return false;
	}
	bool has_oe_vhca_id = false;
	uint16_t oe_vhca_id = 0;
	const cJSON *oe = cJSON_GetObjectItemCaseSensitive(json.get(), "oe_vhca_id");
	if (cJSON_IsNumber(oe)) {
		double value = oe->valuedouble;

		if (value >= 0 && value <= UINT16_MAX && value == static_cast<double>(oe->valueint)) {
			oe_vhca_id = static_cast<uint16_t>(oe->valueint);
			has_oe_vhca_id = true;
		} else {
			ZARNIK_LOG_WARN("oe_vhca_id out of range in %s (%ld), skip field", name,
					static_cast<long>(oe->valueint));
		}
	}

	int ret = vnet_sf_shm_entry_create(ctx, pfnum, sfnum);
	if (ret == -EEXIST) {
		ZARNIK_LOG_DBG("SHM entry PF%u SF%u already exists, skip migration", pfnum, sfnum);
		return true;
	}
	if (ret) {
		ZARNIK_LOG_WARN("Failed to create SHM entry PF%u SF%u for migration: %d", pfnum, sfnum, ret);
		return false;
	}
	ret = vnet_sf_shm_entry_set_ready(ctx, pfnum, sfnum, sys_path, sys_name);
	if (ret) {
		ZARNIK_LOG_WARN("Failed to bind SHM entry PF%u SF%u for migration: %d", pfnum, sfnum, ret);
		roll_back(ctx, pfnum, sfnum);
		return false;
	}
	if (has_oe_vhca_id) {
		ret = vnet_sf_shm_update_oe_vhca_id(ctx, pfnum, sfnum, oe_vhca_id);
		if (ret)
			ZARNIK_LOG_WARN("Failed to set oe_vhca_id for PF%u SF%u during migration: %d", pfnum, sfnum,
					ret);
	}
	/* The SF is recorded, but no process holds it yet. */
	ret = vnet_sf_shm_ref_put(ctx, pfnum, sfnum);
	if (ret) {
		ZARNIK_LOG_WARN("Failed to drop ref for PF%u SF%u during migration: %d, rolling back", pfnum, sfnum,
				ret);
		roll_back(ctx, pfnum, sfnum);
		return false;
	}
	*migrated = true;
	return true;
}

} // namespace

namespace vnet_sf_shm_internal {

void migrate_from_kvstore_files(vnet_sf_shm_ctx *ctx)
{
	std::unique_ptr<DIR, dir_closer> dir(opendir(VNET_SF_SHM_LEGACY_DIR));
	if (!dir) {
		if (errno != ENOENT)
			ZARNIK_LOG_WARN("Failed to open legacy SF recovery directory %s: %s", VNET_SF_SHM_LEGACY_DIR,
					strerror(errno));
		return;
	}
	ZARNIK_LOG_DBG("Found legacy SF recovery files, migrating to SHM (v0 -> v1)");

	int dir_fd = dirfd(dir.get());
	int count = 0;
	while (struct dirent *de = readdir(dir.get())) {
		const char *name = de->d_name;
		uint32_t pfnum;
		uint32_t sfnum;
		bool migrated;

		if (name[0] == '.')
			continue;
		if (!parse_file_name(name, &pfnum, &sfnum)) {
			ZARNIK_LOG_WARN("Skip unrecognized recovery file: %s", name);
			continue;
		}
		if (!migrate_record(ctx, dir_fd, name, pfnum, sfnum, &migrated))
			continue;
		if (migrated)
			count++;
		unlinkat(dir_fd, name, 0);
	}
	dir.reset();

	if (count)
		ZARNIK_LOG_DBG("Migrated %d SF recovery entries to SHM", count);
	ZARNIK_LOG_DBG("Removing legacy SF recovery directory: %s", VNET_SF_SHM_LEGACY_DIR);
	rmdir(VNET_SF_SHM_LEGACY_DIR);
}

} // namespace vnet_sf_shm_internal
