/*
 * Prepares provider settings files for the tests and lists their directory, throwing when a
 * directory or file cannot be made.
 */
#include "prov_settings.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <stdexcept>
#include <sys/stat.h>

namespace prov_test {

void settings_dir_create()
{
	// mkdir makes one level at a time, so the parent comes first and /opt/dravolin must already
	// exist.
	for (const char *dir : {"/opt/dravolin/drvn_zarnik", "/opt/dravolin/drvn_zarnik/providers"})
		if (mkdir(dir, 0755) != 0 && errno != EEXIST)
			throw std::runtime_error(std::string("mkdir ") + dir);
}

void settings_file_write(const std::string &name, const std::string &content)
{
	settings_dir_create();
	std::string path = settings_dir + "/" + name;
	FILE *f = fopen(path.c_str(), "w");
	if (!f)
		throw std::runtime_error("open " + path);
	fwrite(content.data(), 1, content.size(), f);
	fclose(f);
}

// The names are unsorted and include the dot entries; the result is empty if the directory cannot
// be opened.
std::vector<std::string> settings_dir_order()
{
	std::vector<std::string> names;
	DIR *dir = opendir(settings_dir.c_str());
	if (!dir)
		return names;
	while (struct dirent *de = readdir(dir))
		names.emplace_back(de->d_name);
	closedir(dir);
	return names;
}

} // namespace prov_test
