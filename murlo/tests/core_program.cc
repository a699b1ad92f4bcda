// A program that carries controller-core code: the deliverable check must
// refuse it as a program that may link nothing of the core.
#include <cstdio>

#include <zarnik_core/zarnik_core.h>

int main()
{
	printf("%d\n", int(zarnik_device_critical_bar_change_detected(nullptr)));
	return 0;
}
