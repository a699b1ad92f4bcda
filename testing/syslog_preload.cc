// Preloaded into a program a test starts (a daemon): its syslog records go to
// the file named by ZARNIK_TEST_SYSLOG_FILE instead, one "<priority> text"
// line each, so the test reads what the program logged. Never part of a
// deliverable.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

namespace {

void record(int priority, const char *format, va_list ap)
{
	const char *path = getenv("ZARNIK_TEST_SYSLOG_FILE");
	if (!path)
		return;
	char text[4096];
	int n = snprintf(text, sizeof(text), "<%d> ", priority & LOG_PRIMASK);
	if (n < 0)
		return;
	int m = vsnprintf(text + n, sizeof(text) - static_cast<size_t>(n), format, ap);
	if (m < 0)
		return;
	size_t len = strnlen(text, sizeof(text) - 1);
	/* The line ends with one newline, whatever the format brought. */
	while (len > 0 && text[len - 1] == '\n')
		len--;
	text[len++] = '\n';
	int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
	if (fd < 0)
		return;
	/* One write per record: records of several threads never interleave. */
	ssize_t w = write(fd, text, len);
	(void)w;
	close(fd);
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) void openlog(const char *, int, int) {}
__attribute__((visibility("default"))) void closelog(void) {}

__attribute__((visibility("default"))) void vsyslog(int priority, const char *format, va_list ap)
{
	record(priority, format, ap);
}

__attribute__((visibility("default"))) void syslog(int priority, const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	record(priority, format, ap);
	va_end(ap);
}

__attribute__((visibility("default"))) void __syslog_chk(int priority, int, const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	record(priority, format, ap);
	va_end(ap);
}

__attribute__((visibility("default"))) void __vsyslog_chk(int priority, int, const char *format, va_list ap)
{
	record(priority, format, ap);
}

} // extern "C"
