/*
 * The one-line warnings for a failed firmware general command and a failed
 * object command, shared by every wrapper. Header-only so that plug-ins with
 * their own builds can use it.
 */
#ifndef ZARNIK_DEVX_LOG_H
#define ZARNIK_DEVX_LOG_H

#include <errno.h>
#include <stdint.h>
#include <string.h>

#include "zarnik_log.h"

/* Big-endian mailbox fields at byte offsets. */
static inline uint16_t zarnik_mbox_be16(const void *mbox, size_t byte)
{
	const uint8_t *p = (const uint8_t *)mbox + byte;
	return (uint16_t)((p[0] << 8) | p[1]);
}

static inline uint32_t zarnik_mbox_be32(const void *mbox, size_t byte)
{
	const uint8_t *p = (const uint8_t *)mbox + byte;
	return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

/* Logs "devx general cmd failed, ..." for input `in` and output `out` (status:
 * output byte 0, syndrome: output bytes 4-7; opcode and op_mod: input bytes 0 and 6).
 * errno is read as the command left it. The _SITE form names the code the
 * line is logged for. */
#define ZARNIK_DEVX_GENERAL_CMD_WARN_SITE(file, line, func, in, out, ret)                          \
	ZARNIK_LOG_AT_SITE(LOG_WARNING, "[WARNING]", file, line, func,                            \
			   "devx general cmd failed, opcode(0x%x) op_mod(0x%x) ret(%d) errno(%s) "  \
			   "status(0x%x) syndrome(0x%x)",                                           \
			   zarnik_mbox_be16(in, 0), zarnik_mbox_be16(in, 6), (int)(ret),            \
			   strerror(errno), ((const uint8_t *)(out))[0], zarnik_mbox_be32(out, 4))
#define ZARNIK_DEVX_GENERAL_CMD_WARN(in, out, ret) \
	ZARNIK_DEVX_GENERAL_CMD_WARN_SITE(__FILE_NAME__, __LINE__, __func__, in, out, ret)

/* Logs "devx obj <op> failed, ..." for a failed object command: `op` is the
 * literal "create", "modify" or "query"; obj_type is the input's 16-bit field
 * at bytes 6-7 (op_mod for commands that are not general-object commands) and
 * obj_id its word at bytes 8-11. A creation passes ret 0. */
#define ZARNIK_DEVX_OBJ_CMD_WARN_SITE(file, line, func, op, in, out, ret)                               \
	ZARNIK_LOG_AT_SITE(LOG_WARNING, "[WARNING]", file, line, func,                                 \
			   "devx obj " op " failed, opcode(0x%x) obj_type(0x%x) obj_id(0x%x) ret(%d) "   \
			   "errno(%s) status(0x%x) syndrome(0x%x)",                                      \
			   zarnik_mbox_be16(in, 0), zarnik_mbox_be16(in, 6), zarnik_mbox_be32(in, 8),    \
			   (int)(ret), strerror(errno), ((const uint8_t *)(out))[0], zarnik_mbox_be32(out, 4))
#define ZARNIK_DEVX_OBJ_CMD_WARN(op, in, out, ret) \
	ZARNIK_DEVX_OBJ_CMD_WARN_SITE(__FILE_NAME__, __LINE__, __func__, op, in, out, ret)

/* Logs "devx obj destroy failed, ..." with the destroy's result and errno. */
#define ZARNIK_DEVX_OBJ_DESTROY_WARN_SITE(file, line, func, ret)                                 \
	ZARNIK_LOG_AT_SITE(LOG_WARNING, "[WARNING]", file, line, func,                          \
			   "devx obj destroy failed, ret(%d) errno(%s)", (int)(ret), strerror(errno))
#define ZARNIK_DEVX_OBJ_DESTROY_WARN(ret) \
	ZARNIK_DEVX_OBJ_DESTROY_WARN_SITE(__FILE_NAME__, __LINE__, __func__, ret)

#endif
