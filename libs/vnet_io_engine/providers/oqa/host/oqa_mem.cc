// The buffers the provider allocates and registers.
#include <cstdlib>
#include <cstring>

#include <infiniband/verbs.h>

#include "oqa_internal.h"

extern "C" {

void *zarnik_oqa_page_alloc(size_t len)
{
	constexpr size_t page = 4096;
	// Rounds up to whole pages because aligned_alloc expects a multiple of the alignment: 108
	// gives 4096, 4097 gives 8192, and 0 still gets one page below.
	const size_t rounded = (len + page - 1) & ~(page - 1);
	void *p = aligned_alloc(page, rounded ? rounded : page);
	if (p)
		memset(p, 0, rounded ? rounded : page);
	return p;
}

struct ibv_mr *zarnik_oqa_mr_reg(struct ibv_pd *pd, void *addr, size_t len, int access)
{
	return pd ? ibv_reg_mr(pd, addr, len, access) : nullptr;
}

} // extern "C"
