// A program of the tests, built with zarnik_program(): it prints the
// build information (from the controller library or its own build).
#include <cstdio>

#include <zarnik/zarnik_buildinfo.h>

int main()
{
	zarnik_print_buildinfo(stdout);
	return std::fflush(stdout) == 0 ? 0 : 1;
}
