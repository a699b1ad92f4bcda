// The messages of captured log lines, without their "[LEVEL] file:line:function: " prefix.
#pragma once

#include <string>
#include <vector>

#include "zarnik_test/syslog_capture.h"

namespace config_test {

struct LogLine {
	int priority;
	std::string function;
	std::string message;
};

inline std::vector<LogLine> log_lines()
{
	std::vector<LogLine> out;
	for (const auto &r : zarnik_test::syslog_records()) {
		std::string t = r.text;
		if (!t.empty() && t.back() == '\n')
			t.pop_back();
		/* "[LEVEL] file:line:function: message" */
		size_t sep = t.find(": ");
		// Searching backwards from just before the first ": " finds the colon ahead of the
		// function: in "[ERR] a.cc:12:f: bad" sep is 15 and fn is 13, giving "f" and "bad". A
		// later ": " stays inside the message.
		size_t fn = t.rfind(':', sep == std::string::npos ? 0 : sep - 1);
		// Text without this shape is kept whole, with an empty function name.
		if (sep == std::string::npos || fn == std::string::npos) {
			out.push_back({r.priority, "", t});
			continue;
		}
		out.push_back({r.priority, t.substr(fn + 1, sep - fn - 1), t.substr(sep + 2)});
	}
	return out;
}

inline std::vector<std::string> messages_at(int priority)
{
	std::vector<std::string> out;
	for (const auto &l : log_lines())
		if (l.priority == priority)
			out.push_back(l.message);
	return out;
}

} // namespace config_test
