// A program that carries controller-core code: the deliverable check must
// refuse it as a program that may link nothing of the core.
#include <cstdio>

#include <zarnik/zarnik_types.h>

int main()
{
	char buf[16];
	printf("%p\n", static_cast<void *>(zarnik_get_bdf(nullptr, buf, sizeof(buf))));
	return 0;
}
