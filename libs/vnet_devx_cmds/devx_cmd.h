// Running one mailbox: zeroed big-endian inputs, the firmware's status
// folded into the result, and the shared warning line of a failed command.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include <plix/plix_mbox.h>

struct ibv_context;
struct qor5dv_devx_obj;

namespace vnet_devx {

// Mailbox header fields.
constexpr size_t kOpcode = 0;     // 16 bits
constexpr size_t kOpMod = 48;     // 16 bits; obj_type for general-object commands
constexpr size_t kObjId = 64;     // 32 bits
constexpr size_t kOutNumber = 72; // 24-bit object numbers of creation outputs

// General-object commands.
constexpr uint16_t kOpCreateGeneralObject = 0xa00;
constexpr uint16_t kOpModifyGeneralObject = 0xa01;
constexpr uint16_t kOpQueryGeneralObject = 0xa02;
constexpr size_t kGeneralObjBit = 128; // the object follows the 16-byte header

inline void put(void *mbox, size_t bit, unsigned width, uint64_t value)
{
	plix_mbox_set(mbox, bit, width, value);
}

inline uint64_t get(const void *mbox, size_t bit, unsigned width)
{
	return plix_mbox_get(mbox, bit, width);
}

// A zeroed heap mailbox (inputs that may be large, or whose allocation
// failure the caller reports).
struct FreeDeleter {
	void operator()(void *p) const { free(p); }
};
using HeapMbox = std::unique_ptr<uint8_t, FreeDeleter>;

inline HeapMbox heap_mbox(size_t len)
{
	return HeapMbox(static_cast<uint8_t *>(calloc(1, len)));
}

// Each runs one command and returns 0, or a negative errno with errno set to
// the same value (a firmware error status gives -EIO); a failure is logged
// with the shared warning line. errno is kept across the logging.
int general_cmd(struct ibv_context *ctx, const void *in, size_t inlen, void *out, size_t outlen);
struct qor5dv_devx_obj *obj_create(struct ibv_context *ctx, const void *in, size_t inlen, void *out,
				   size_t outlen);
int obj_query(struct qor5dv_devx_obj *obj, const void *in, size_t inlen, void *out, size_t outlen);
int obj_modify(struct qor5dv_devx_obj *obj, const void *in, size_t inlen, void *out, size_t outlen);
int obj_destroy(struct qor5dv_devx_obj *obj);

// Keeps errno across logging calls.
class ErrnoKeeper {
public:
	ErrnoKeeper() : saved_(errno) {}
	~ErrnoKeeper() { errno = saved_; }
	ErrnoKeeper(const ErrnoKeeper &) = delete;
	ErrnoKeeper &operator=(const ErrnoKeeper &) = delete;

private:
	int saved_;
};

} // namespace vnet_devx
