// General firmware commands on the emulation manager.
#include <cerrno>

#include <qor5/qor5dv.h>

#include "plix/plix_log.h"
#include "plix_internal.h"

namespace plix {

int devx_cmd(ibv_context *ctx, const void *in, size_t inlen, void *out, size_t outlen)
{
	int ret = qor5dv_devx_general_cmd(ctx, in, inlen, out, outlen);
	const uint8_t status = outlen ? static_cast<const uint8_t *>(out)[0] : 0;

	if (ret == 0 && status == 0)
		return 0;
	if (ret == 0) {
		/* A firmware error that the transport did not report. */
		errno = EIO;
		ret = -EIO;
	} else if (ret > 0) {
		ret = -ret;
	}
	PLIX_LOG_DEVX_CMD_FAILED(in, out, ret);
	return ret;
}

} // namespace plix
