/*
 * Replaces the C library's syslog functions with ones that keep records in memory, and lets tests
 * read them back. The logging entry points all format through record into g_records, while
 * openlog, closelog and setlogmask only update g_open and g_mask. g_lock guards all of that state,
 * and the readers return values rather than references, so a result stays valid while other
 * threads log.
 */
#include "zarnik_test/syslog_capture.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <syslog.h>

namespace {

std::mutex g_lock;
std::vector<zarnik_test::SyslogRecord> g_records;
zarnik_test::SyslogOpen g_open{"", 0, 0, false};
// Kept only to be reported: record stores messages whatever the mask is.
int g_mask = 0xff;

void record(int priority, const char *fmt, va_list ap)
{
	char buf[4096];
	// Text beyond 4095 characters is cut.
	vsnprintf(buf, sizeof(buf), fmt, ap);
	std::lock_guard<std::mutex> guard(g_lock);
	// Drops the facility: LOG_DAEMON | LOG_ERR is 27, and 27 & 7 gives 3.
	g_records.push_back({priority & LOG_PRIMASK, buf});
}

} // namespace

namespace zarnik_test {

std::vector<SyslogRecord> syslog_records()
{
	std::lock_guard<std::mutex> guard(g_lock);
	return g_records;
}

void syslog_clear()
{
	std::lock_guard<std::mutex> guard(g_lock);
	g_records.clear();
}

bool syslog_contains(const std::string &needle)
{
	std::lock_guard<std::mutex> guard(g_lock);
	for (const auto &r : g_records)
		if (r.text.find(needle) != std::string::npos)
			return true;
	return false;
}

std::string syslog_text()
{
	std::lock_guard<std::mutex> guard(g_lock);
	std::string text;
	for (const auto &r : g_records)
		text += r.text + "\n";
	return text;
}

SyslogOpen syslog_open_state()
{
	std::lock_guard<std::mutex> guard(g_lock);
	return g_open;
}

int syslog_mask()
{
	std::lock_guard<std::mutex> guard(g_lock);
	return g_mask;
}

} // namespace zarnik_test

/* Default visibility, so that an executable that exports its symbols also
 * captures the records of the shared libraries it loads (libmurlo.so). */
#pragma GCC visibility push(default)

extern "C" {

void openlog(const char *ident, int option, int facility)
{
	std::lock_guard<std::mutex> guard(g_lock);
	g_open = {ident ? ident : "", option, facility, true};
}

void closelog(void)
{
	std::lock_guard<std::mutex> guard(g_lock);
	g_open.open = false;
}

int setlogmask(int mask)
{
	std::lock_guard<std::mutex> guard(g_lock);
	int old = g_mask;
	// As in the C library, a mask of 0 only queries the current one.
	if (mask != 0)
		g_mask = mask;
	return old;
}

void vsyslog(int priority, const char *fmt, va_list ap)
{
	record(priority, fmt, ap);
}

void syslog(int priority, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	record(priority, fmt, ap);
	va_end(ap);
}

// Code built with _FORTIFY_SOURCE calls this variant instead of syslog, so its messages must be
// captured here too.
void __syslog_chk(int priority, int, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	record(priority, fmt, ap);
	va_end(ap);
}

void __vsyslog_chk(int priority, int, const char *fmt, va_list ap)
{
	record(priority, fmt, ap);
}

} // extern "C"

#pragma GCC visibility pop
