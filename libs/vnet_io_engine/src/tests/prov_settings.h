// Provider settings files in the test's own /opt/dravolin.
#pragma once

#include <string>
#include <vector>

namespace prov_test {

inline const std::string settings_dir = "/opt/dravolin/drvn_zarnik/providers";

// Creates the settings directory and its parents.
void settings_dir_create();
// Writes one settings file with `content`, creating the directory.
void settings_file_write(const std::string &name, const std::string &content);
// The names of the directory's entries in the order the directory yields them.
std::vector<std::string> settings_dir_order();

} // namespace prov_test
