// Firmware commands. Until a context is connected to the simulated adapter no
// command can reach a firmware, and every call fails with ENODEV.
#include "qor5/qor5dv.h"

#include <cerrno>
#include <cstring>

extern "C" int qor5dv_devx_general_cmd(struct ibv_context *context, const void *in,
				       size_t inlen, void *out, size_t outlen)
{
	(void)context;
	(void)in;
	(void)inlen;
	if (out && outlen)
		memset(out, 0, outlen);
	errno = ENODEV;
	return -ENODEV;
}

extern "C" bool qor5dv_is_supported(struct ibv_device *device)
{
	(void)device;
	return false;
}

extern "C" struct ibv_context *qor5dv_open_device(struct ibv_device *device,
						  struct qor5dv_context_attr *attr)
{
	(void)device;
	(void)attr;
	errno = EOPNOTSUPP;
	return nullptr;
}
