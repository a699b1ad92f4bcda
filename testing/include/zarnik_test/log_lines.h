// The captured syslog records (zarnik_test/syslog_capture.h) as log lines:
// priority, function and message, the "[LEVEL] file:line:function: " prefix
// taken apart, for the tests that look lines up by their message.
#pragma once

#include <string>
#include <vector>

#include "zarnik_test/syslog_capture.h"

namespace zarnik_test {

struct LogLine {
	int priority;
	std::string function;
	std::string message;
};

// Every captured line, oldest first; a record without the prefix is all
// message.
inline std::vector<LogLine> log_lines()
{
	std::vector<LogLine> out;
	for (const auto &r : syslog_records()) {
		std::string t = r.text;
		if (!t.empty() && t.back() == '\n')
			t.pop_back();
		/* "[LEVEL] file:line:function: message" */
		size_t sep = t.find(": ");
		size_t fn = sep == std::string::npos || sep == 0 ? std::string::npos : t.rfind(':', sep - 1);
		if (sep == std::string::npos || fn == std::string::npos) {
			out.push_back({r.priority, "", t});
			continue;
		}
		out.push_back({r.priority, t.substr(fn + 1, sep - fn - 1), t.substr(sep + 2)});
	}
	return out;
}

// The messages logged at `priority`, oldest first.
inline std::vector<std::string> messages_at(int priority)
{
	std::vector<std::string> out;
	for (const auto &l : log_lines())
		if (l.priority == priority)
			out.push_back(l.message);
	return out;
}

// Lines whose message is exactly `msg`.
inline int lines_equal(const std::string &msg)
{
	int n = 0;
	for (const auto &l : log_lines())
		n += l.message == msg;
	return n;
}

// Lines whose text (prefix included) contains `needle`.
inline int lines_containing(const std::string &needle)
{
	int n = 0;
	for (const auto &r : syslog_records())
		n += r.text.find(needle) != std::string::npos;
	return n;
}

// The priority of the first line whose message is exactly `msg`, or -1.
inline int priority_of(const std::string &msg)
{
	for (const auto &l : log_lines())
		if (l.message == msg)
			return l.priority;
	return -1;
}

} // namespace zarnik_test
