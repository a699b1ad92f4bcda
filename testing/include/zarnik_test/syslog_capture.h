// Syslog records captured in a test executable that links zarnik_syslog_capture.
#pragma once

#include <string>
#include <vector>

namespace zarnik_test {

struct SyslogRecord {
	int priority;
	std::string text;
};

// Every record logged since the last clear, oldest first.
std::vector<SyslogRecord> syslog_records();
void syslog_clear();
// Whether some record's text contains `needle`.
bool syslog_contains(const std::string &needle);
// Every record's text, one a line: what a failed expectation prints.
std::string syslog_text();
// The last openlog() call and the last mask given to setlogmask().
struct SyslogOpen {
	std::string ident;
	int option;
	int facility;
	bool open;
};
SyslogOpen syslog_open_state();
int syslog_mask();

} // namespace zarnik_test
