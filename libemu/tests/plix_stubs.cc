// The doubles of the context tests: only what a card cannot show.
#include <cstdlib>

#include "plix_fixture.h"

std::vector<size_t> &plix_test::alloc_sizes()
{
	static std::vector<size_t> sizes;
	return sizes;
}

ZARNIK_DEFINE_STUB_OR(plix_calloc, void *, (size_t n, size_t size),
		      (plix_test::alloc_sizes().push_back(n * size), calloc(n, size)))
