// The doubles of the context tests: only what a card cannot show. The
// library's allocations are wrapped (WRAP plix_calloc): each one that goes
// through is recorded by size, an armed one fails.
#include <cstdlib>

#include "plix_fixture.h"

std::vector<size_t> &plix_test::alloc_sizes()
{
	static std::vector<size_t> sizes;
	return sizes;
}

extern "C" void *__real_plix_calloc(size_t n, size_t size);

zarnik_test::Stub<void *> zarnik_stub_plix_calloc{nullptr};

extern "C" void *__wrap_plix_calloc(size_t n, size_t size)
{
	if (zarnik_stub_plix_calloc.take())
		return zarnik_stub_plix_calloc.armed();
	plix_test::alloc_sizes().push_back(n * size);
	return __real_plix_calloc(n, size);
}
