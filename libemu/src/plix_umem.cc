// User memory: page-aligned blocks registered with the firmware.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <qor5/qor5dv.h>

#include "plix/plix_log.h"
#include "plix/plix_umem.h"

namespace {

constexpr size_t UMEM_ALIGN = 4096;
constexpr uint32_t UMEM_ACCESS_LOCAL_WRITE = 1;

} // namespace

extern "C" {

int plix_umem_init(struct ibv_context *ctx, struct plix_umem *umem)
{
	if (!umem)
		return -EINVAL;
	if (umem->size == 0)
		return 0;
	if (umem->size < 0)
		return -EINVAL;
	void *buf = nullptr;
	int ret = posix_memalign(&buf, UMEM_ALIGN, static_cast<size_t>(umem->size));
	if (ret)
		return -ret;
	/* The adapter reads doorbell records and rings from here: start from zero. */
	memset(buf, 0, static_cast<size_t>(umem->size));
	umem->devx_umem = qor5dv_devx_umem_reg(ctx, buf, static_cast<size_t>(umem->size), UMEM_ACCESS_LOCAL_WRITE);
	if (!umem->devx_umem) {
		const int err = errno;
		PLIX_LOG_ERR("devx umem reg failed, errno(%s)", strerror(err));
		free(buf);
		umem->devx_umem = nullptr;
		return -err;
	}
	umem->buf = buf;
	return 0;
}

void plix_umem_reset(struct plix_umem *umem)
{
	if (!umem || umem->size == 0)
		return;
	bool released = true;
	if (umem->devx_umem) {
		int ret = qor5dv_devx_umem_dereg(umem->devx_umem);
		if (ret) {
			PLIX_LOG_WARN("devx umem dereg failed, ret(%d) errno(%s)", ret, strerror(errno));
			/* Still registered: the adapter may write there, so the memory stays. */
			released = false;
		}
	}
	if (released)
		free(umem->buf);
	umem->buf = nullptr;
	umem->size = 0;
	umem->devx_umem = nullptr;
}

} // extern "C"
