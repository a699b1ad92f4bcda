// Looking up captured syslog lines by their message part.
#pragma once

#include <string>

#include <zarnik_test/syslog_capture.h>

namespace vnet_event_test {

// Lines whose message (after the "[LEVEL] file:line:function: " prefix) is
// exactly `msg`.
inline int lines_equal(const std::string &msg)
{
	int n = 0;
	const std::string tail = ": " + msg + "\n";
	for (const auto &r : zarnik_test::syslog_records())
		if (r.text.size() >= tail.size() && r.text.compare(r.text.size() - tail.size(), tail.size(), tail) == 0)
			n++;
	return n;
}

inline int lines_containing(const std::string &needle)
{
	int n = 0;
	for (const auto &r : zarnik_test::syslog_records())
		if (r.text.find(needle) != std::string::npos)
			n++;
	return n;
}

// The priority of the first line whose message is exactly `msg`, or -1.
inline int priority_of(const std::string &msg)
{
	const std::string tail = ": " + msg + "\n";
	for (const auto &r : zarnik_test::syslog_records())
		if (r.text.size() >= tail.size() && r.text.compare(r.text.size() - tail.size(), tail.size(), tail) == 0)
			return r.priority;
	return -1;
}

} // namespace vnet_event_test
