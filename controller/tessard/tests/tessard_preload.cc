// Preloaded into the tessard a test starts, beside the syslog library: what
// the test cannot see or provoke from outside, asked for through the
// environment. Never part of a deliverable.
//
//   TESSARD_TEST_SYNC_LOG    a file that gets one line per sync() call;
//   TESSARD_TEST_CRASH_HANG  set: backtrace_symbols() never returns, as when
//                            a crash came inside the allocator it uses.
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace {

template <typename Fn>
Fn next(const char *name)
{
	return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) void sync(void)
{
	static auto real = next<void (*)(void)>("sync");
	if (const char *path = getenv("TESSARD_TEST_SYNC_LOG")) {
		int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
		if (fd >= 0) {
			ssize_t w = write(fd, "sync\n", 5);
			(void)w;
			close(fd);
		}
	}
	if (real)
		real();
}

__attribute__((visibility("default"))) char **backtrace_symbols(void *const *buffer, int size)
{
	static auto real = next<char **(*)(void *const *, int)>("backtrace_symbols");
	if (getenv("TESSARD_TEST_CRASH_HANG"))
		for (;;)
			pause();
	return real ? real(buffer, size) : nullptr;
}

} // extern "C"
