// CPU time of chosen threads of a process, from /proc: what the benchmarks
// of the simulated adapter charge to the daemon's engine threads or to the
// controller's own threads.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace bench {

// Seconds on a CPU so far of the threads of `pid` that `take(tid, name)`
// accepts (the scheduler's run time, in nanoseconds in
// /proc/<pid>/task/<tid>/schedstat). Threads gone are not counted.
template <class Take> double threads_cpu(pid_t pid, Take take)
{
	const std::string dir = "/proc/" + std::to_string(pid) + "/task";
	DIR *d = opendir(dir.c_str());
	if (!d)
		return 0;
	double ns = 0;
	while (dirent *e = readdir(d)) {
		if (e->d_name[0] == '.')
			continue;
		const std::string task = dir + "/" + e->d_name;
		std::ifstream comm(task + "/comm");
		std::string name;
		std::getline(comm, name);
		if (!take(pid_t(atoi(e->d_name)), name))
			continue;
		std::ifstream stat(task + "/schedstat");
		double run = 0;
		if (stat >> run)
			ns += run;
	}
	closedir(d);
	return ns / 1e9;
}

} // namespace bench
