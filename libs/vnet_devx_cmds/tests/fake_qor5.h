// Test doubles of the libqor5 calls the wrappers make (defined in this
// executable, so they take the place of the library's): every command is
// captured with its input; answers and failures are scripted per test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct ibv_context;
struct qor5dv_devx_obj;

namespace fake {

enum class Call { General, Create, Query, Modify, Destroy };

struct Captured {
	Call call;
	std::vector<uint8_t> in;
	size_t outlen = 0;
	struct qor5dv_devx_obj *obj = nullptr; // the handle a query, modify or destroy went through
	struct ibv_context *ctx = nullptr;     // general commands and creations
	uint32_t handle = 0, object_id = 0;    // of the destroyed handle
};

// Big-endian bit fields written and read one bit at a time: independent of
// the library's accessor.
void be_put(std::vector<uint8_t> &buf, size_t bit_off, unsigned width, uint64_t value);
uint64_t be_get(const uint8_t *buf, size_t bit_off, unsigned width);

struct Field {
	size_t bit;
	unsigned width;
	uint64_t value;
};

// Clears captures and scripts: every command succeeds with a zero output
// (creations get handles numbered from 1).
void reset();
const std::vector<Captured> &calls();

// Fields written into the output of every successful command of this call kind.
void answer(Call call, std::vector<Field> fields);
// A coming command fails (the next one, or the one after `skip` others): the
// call returns `ret` (errno -ret), the output carries status and syndrome.
void fail_next(uint8_t status, uint32_t syndrome, int ret = -5, int skip = 0);

// A context the fakes accept, on a device named `name`.
struct ibv_context *context(const std::string &name = "qor5_test");

// Device list: names in order; `list_fails` makes ibv_get_device_list return null.
void set_devices(std::vector<std::string> names, bool list_fails = false);
// Index of the device qor5dv_open_device() opened last, -1 for none.
int opened_device();
// Open calls fail (errno EIO) while set.
void set_open_fails(bool fails);
int device_lists_freed();

} // namespace fake
