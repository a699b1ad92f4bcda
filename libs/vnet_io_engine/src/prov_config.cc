// Reading the provider settings files and choosing a provider.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

#include <zarnik/zarnik_log.h>

#include "vnet_io_engine/zarnik_providers.h"

namespace {

// Provider names a settings entry may designate.
const char *const cap_list[] = {"oqa", "xka"};

LIST_HEAD(provider_name_head, provider_name);

// Entries of the current selection, the file read last first.
provider_name_head provider_name_list = LIST_HEAD_INITIALIZER(provider_name_list);
// Entries of earlier selections that were not purged; a result handed out
// stays valid until the next purge, so they are freed only then.
provider_name_head provider_name_retired = LIST_HEAD_INITIALIZER(provider_name_retired);

// The score of 100 is the bar a settings file must exceed, so 101 is the lowest score that
// replaces the default. This entry is static and never put on a list, so a purge cannot free it.
provider_name provider_default = {"libprovider-oqa", 100, {nullptr, nullptr}};

void list_free(provider_name_head *head)
{
	while (provider_name *p = LIST_FIRST(head)) {
		LIST_REMOVE(p, entry);
		free(p);
	}
}

// Applies one line of a settings file to its entry.
void config_line_apply(provider_name *p, char *line, const char *path)
{
	char *word = line + strspn(line, " \t");
	if (*word == '#' || *word == '\n')
		return;
	// The line ends at its first blank, so "score=120 high" gives 120, but "score = 120" shrinks
	// to "score" and is ignored.
	word[strcspn(word, "\n\t ")] = '\0';

	if (strcasestr(word, "provider=")) {
		const char *value = strchr(word, '=') + 1;
		size_t len = strlen(value);
		// At most 254 characters fit beside the NUL. A longer value also clears a name set by an
		// earlier line, and the file is dropped unless a later line names a provider again.
		if (len >= sizeof(p->name)) {
			ZARNIK_LOG_ERR("Provider name in config file %s exceeds %zu characters", path,
				       sizeof(p->name) - 1);
			p->name[0] = '\0';
			return;
		}
		memcpy(p->name, value, len + 1);
	} else if (strcasestr(word, "score=")) {
		p->score = static_cast<int32_t>(strtol(strchr(word, '=') + 1, nullptr, 10));
	}
}

void config_file_read(const char *path)
{
	FILE *f = fopen(path, "re");
	if (!f) {
		ZARNIK_LOG_ERR("Failed to read config file %s", path);
		return;
	}
	// Zeroed memory gives the empty name and the score of 0 that stand for missing lines.
	auto *p = static_cast<provider_name *>(calloc(1, sizeof(provider_name)));
	if (!p) {
		ZARNIK_LOG_ERR("Failed to allocate provider memory");
		fclose(f);
		return;
	}

	char *line = nullptr;
	size_t cap = 0;
	while (getline(&line, &cap, f) != -1)
		config_line_apply(p, line, path);

	if (p->name[0] != '\0')
		LIST_INSERT_HEAD(&provider_name_list, p, entry);
	else
		free(p);
	// getline() reuses and grows one buffer for all lines, so it is freed once, after the loop.
	free(line);
	fclose(f);
}

void config_read()
{
	while (provider_name *p = LIST_FIRST(&provider_name_list)) {
		LIST_REMOVE(p, entry);
		LIST_INSERT_HEAD(&provider_name_retired, p, entry);
	}

	// The old entries are already retired here, so a directory that cannot be opened leaves an
	// empty list and the default is chosen.
	DIR *dir = opendir(ZARNIK_PROVIDERS_DIR);
	if (!dir) {
		ZARNIK_LOG_ERR("Failed to open config directory '%s'", ZARNIK_PROVIDERS_DIR);
		return;
	}
	while (struct dirent *de = readdir(dir)) {
		if (de->d_name[0] == '.')
			continue;
		char *path = nullptr;
		if (asprintf(&path, "%s/%s", ZARNIK_PROVIDERS_DIR, de->d_name) < 0) {
			ZARNIK_LOG_ERR("Failed to read config file %s/%s", ZARNIK_PROVIDERS_DIR, de->d_name);
			break;
		}
		struct stat st;
		// stat() follows symbolic links, so a link to a regular file is read too, while
		// subdirectories are skipped.
		if (stat(path, &st) != 0)
			ZARNIK_LOG_ERR("Failed to stat config file '%s'", path);
		else if (S_ISREG(st.st_mode))
			config_file_read(path);
		free(path);
	}
	closedir(dir);
}

// A candidate names, after its first "-", a non-empty part of a known provider name.
bool is_provider_supported(const char *name)
{
	char *copy = strdup(name);
	if (!copy) {
		ZARNIK_LOG_ERR("Failed to duplicate string");
		return false;
	}
	bool supported = false;
	const char *dash = strchr(copy, '-');
	// strstr() finds an empty string in any text, so a name ending at its first dash must be
	// refused here. "libprovider-xka" passes, as does "libprovider-x", but "libprovider-xka2" does
	// not.
	if (dash && dash[1] != '\0') {
		const char *part = dash + 1;
		for (const char *cap : cap_list)
			supported = supported || strstr(cap, part) != nullptr;
	}
	free(copy);
	return supported;
}

} // namespace

extern "C" struct provider_name *zarnik_providers_list_init_and_select(void)
{
	config_read();

	provider_name *choice = &provider_default;
	provider_name *p;
	LIST_FOREACH(p, &provider_name_list, entry) {
		// The comparison is strict, so of two files scoring 120 the first on the list wins, which
		// is the one read last. That order comes from readdir() and is not sorted.
		if (is_provider_supported(p->name) && p->score > choice->score)
			choice = p;
	}
	return choice;
}

extern "C" void zarnik_providers_list_purge(void)
{
	list_free(&provider_name_list);
	list_free(&provider_name_retired);
}

extern "C" enum zarnik_provider zarnik_providers_get_from_config(void)
{
	const provider_name *choice = zarnik_providers_list_init_and_select();
	// The name must be turned into the enum before the purge, which may free the chosen entry. Any
	// choice other than exactly "libprovider-oqa" gives PROV_XKA.
	enum zarnik_provider prov =
		strncmp(choice->name, "libprovider-oqa", sizeof(choice->name)) == 0 ? PROV_OQA : PROV_XKA;
	zarnik_providers_list_purge();
	return prov;
}

extern "C" int zarnik_providers_load_from_config(enum zarnik_provider *prov)
{
	*prov = zarnik_providers_get_from_config();
	return zarnik_providers_load(*prov);
}
