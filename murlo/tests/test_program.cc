// A program of the tests, built with zarnik_program(): it prints the
// controller library's build information.
#include <cstdio>

#include <zarnik/zarnik_utils.h>

int main()
{
	zarnik_print_buildinfo(stdout);
	return std::fflush(stdout) == 0 ? 0 : 1;
}
