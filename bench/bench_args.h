// Command lines of the benchmarks: "--name N" options with unsigned values.
#pragma once

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace bench {

struct UnsignedOpt {
	const char *name;
	unsigned *out;
};

// Reads argv's options into their values (decimal, hex or octal); false on
// an unknown option or one without a value.
inline bool parse_unsigned_opts(int argc, char **argv, std::initializer_list<UnsignedOpt> opts)
{
	for (int i = 1; i < argc; i++) {
		const UnsignedOpt *hit = nullptr;
		for (const UnsignedOpt &o : opts)
			if (!strcmp(argv[i], o.name))
				hit = &o;
		if (!hit || i + 1 >= argc)
			return false;
		*hit->out = unsigned(strtoul(argv[++i], nullptr, 0));
	}
	return true;
}

} // namespace bench
