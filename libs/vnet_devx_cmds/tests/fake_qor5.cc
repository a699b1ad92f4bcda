/*
 * Serves the libqor5 and device-list calls from one scripted State shared by the whole process.
 * The devx entry points pack their input into a Captured and pass it to run(), which records it
 * and fills a zeroed output from the armed failure or the scripted fields. Device listing and
 * opening bypass run() and read the device script directly. The state has no lock, so scripting
 * and commands must not overlap between threads, and a test calls reset() first so that it does
 * not inherit earlier scripts.
 */
#include "fake_qor5.h"

#include <infiniband/verbs.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include <qor5/qor5dv.h>

namespace fake {

namespace {

// ctx_devices and contexts are keyed by name and outlive reset(), so a context pointer that a test
// keeps stays valid.
struct State {
	std::vector<Captured> calls;
	std::map<Call, std::vector<Field>> answers;
	bool fail = false;
	int fail_skip = 0;
	uint8_t fail_status = 0;
	uint32_t fail_syndrome = 0;
	int fail_ret = 0;
	uint32_t next_handle = 1;
	std::vector<std::string> devices;
	std::vector<std::unique_ptr<ibv_device>> device_objs;
	bool list_fails = false;
	bool open_fails = false;
	int opened = -1;
	int lists_freed = 0;
	std::map<std::string, std::unique_ptr<ibv_device>> ctx_devices;
	std::map<std::string, std::unique_ptr<ibv_context>> contexts;
};

State &st()
{
	static State s;
	return s;
}

// Runs one captured command: the scripted failure or the scripted answer.
int run(Captured c, void *out, size_t outlen)
{
	State &s = st();
	c.outlen = outlen;
	// Copied out before c is moved into the list, because the answer lookup below still needs it.
	const Call call = c.call;
	s.calls.push_back(std::move(c));
	std::vector<uint8_t> o(outlen, 0);
	int ret = 0;
	// Skipped commands of whatever kind count down and still get their answers: with a skip of 2,
	// the third command fails.
	if (s.fail && s.fail_skip > 0) {
		s.fail_skip--;
	} else if (s.fail) {
		s.fail = false;
		// Status is byte 0 and the syndrome bytes 4 to 7, so a shorter output, such as that of a
		// destroy, carries only the return value.
		if (outlen >= 8) {
			be_put(o, 0, 8, s.fail_status);
			be_put(o, 32, 32, s.fail_syndrome);
		}
		ret = s.fail_ret;
	}
	// A non-zero status withholds the answers even when the call itself returns 0. Fields that do
	// not fit wholly are skipped: one at bit 64 of width 32 needs 12 bytes.
	if (!ret && (o.empty() || o[0] == 0)) {
		for (const Field &f : s.answers[call])
			if (f.bit + f.width <= outlen * 8)
				be_put(o, f.bit, f.width, f.value);
	}
	if (outlen)
		memcpy(out, o.data(), outlen);
	if (ret)
		errno = -ret;
	return ret;
}

std::vector<uint8_t> bytes(const void *in, size_t inlen)
{
	const uint8_t *p = static_cast<const uint8_t *>(in);
	return std::vector<uint8_t>(p, p + inlen);
}

} // namespace

void be_put(std::vector<uint8_t> &buf, size_t bit_off, unsigned width, uint64_t value)
{
	// Works from the lowest bit up: for offset 32 and width 32, bit 0 of the value lands in bit
	// 63, the last bit of byte 7. Zero bits are cleared as well, so a field can be overwritten,
	// and at() throws past the end.
	for (unsigned i = 0; i < width; i++) {
		const size_t bit = bit_off + width - 1 - i; // the value's bit i
		const uint8_t mask = uint8_t(0x80u >> (bit % 8));
		if ((value >> i) & 1)
			buf.at(bit / 8) |= mask;
		else
			buf.at(bit / 8) &= uint8_t(~mask);
	}
}

// Does no bounds check: the caller guarantees that the buffer covers bit_off + width bits.
uint64_t be_get(const uint8_t *buf, size_t bit_off, unsigned width)
{
	uint64_t v = 0;
	for (unsigned i = 0; i < width; i++) {
		const size_t bit = bit_off + i;
		v = (v << 1) | ((buf[bit / 8] >> (7 - bit % 8)) & 1u);
	}
	return v;
}

void reset()
{
	State &s = st();
	s.calls.clear();
	s.answers.clear();
	// Enough to disarm a failure, since fail_next() sets the other failure fields anew.
	s.fail = false;
	s.next_handle = 1;
	s.devices.clear();
	s.device_objs.clear();
	s.list_fails = false;
	s.open_fails = false;
	s.opened = -1;
	s.lists_freed = 0;
}

const std::vector<Captured> &calls()
{
	return st().calls;
}

void answer(Call call, std::vector<Field> fields)
{
	st().answers[call] = std::move(fields);
}

void fail_next(uint8_t status, uint32_t syndrome, int ret, int skip)
{
	State &s = st();
	s.fail = true;
	s.fail_skip = skip;
	s.fail_status = status;
	s.fail_syndrome = syndrome;
	s.fail_ret = ret;
}

struct ibv_context *context(const std::string &name)
{
	State &s = st();
	auto &dev = s.ctx_devices[name];
	if (!dev) {
		dev = std::make_unique<ibv_device>();
		memset(dev.get(), 0, sizeof(ibv_device));
		// The zeroed last byte stays untouched and ends a name that was cut.
		strncpy(dev->name, name.c_str(), sizeof(dev->name) - 1);
	}
	auto &ctx = s.contexts[name];
	if (!ctx) {
		ctx = std::make_unique<ibv_context>();
		memset(ctx.get(), 0, sizeof(ibv_context));
		ctx->device = dev.get();
	}
	return ctx.get();
}

void set_devices(std::vector<std::string> names, bool list_fails)
{
	State &s = st();
	s.devices = std::move(names);
	s.list_fails = list_fails;
	// Kept parallel to the names: index i means the same device in both. Replacing the objects
	// invalidates pointers from earlier lists.
	s.device_objs.clear();
	for (size_t i = 0; i < s.devices.size(); i++) {
		auto d = std::make_unique<ibv_device>();
		memset(d.get(), 0, sizeof(ibv_device));
		s.device_objs.push_back(std::move(d));
	}
}

int opened_device()
{
	return st().opened;
}

void set_open_fails(bool fails)
{
	st().open_fails = fails;
}

int device_lists_freed()
{
	return st().lists_freed;
}

} // namespace fake

using fake::Call;
using fake::Captured;

extern "C" {

int qor5dv_devx_general_cmd(struct ibv_context *context, const void *in, size_t inlen, void *out, size_t outlen)
{
	Captured c{Call::General, fake::bytes(in, inlen)};
	c.ctx = context;
	return fake::run(std::move(c), out, outlen);
}

struct qor5dv_devx_obj *qor5dv_devx_obj_create(struct ibv_context *context, const void *in, size_t inlen, void *out,
					       size_t outlen)
{
	Captured c{Call::Create, fake::bytes(in, inlen)};
	c.ctx = context;
	// Only the return value decides: a bad status with return 0 still yields an object.
	if (fake::run(std::move(c), out, outlen))
		return nullptr;
	auto *obj = static_cast<qor5dv_devx_obj *>(calloc(1, sizeof(qor5dv_devx_obj)));
	obj->context = context;
	obj->handle = fake::st().next_handle++;
	// The id is read back from bytes 8 to 11 of the answered output, so a scripted field at bit 64
	// of width 32 sets it.
	if (outlen >= 12)
		obj->object_id = uint32_t(fake::be_get(static_cast<const uint8_t *>(out), 64, 32));
	return obj;
}

int qor5dv_devx_obj_query(struct qor5dv_devx_obj *obj, const void *in, size_t inlen, void *out, size_t outlen)
{
	Captured c{Call::Query, fake::bytes(in, inlen)};
	c.obj = obj;
	return fake::run(std::move(c), out, outlen);
}

int qor5dv_devx_obj_modify(struct qor5dv_devx_obj *obj, const void *in, size_t inlen, void *out, size_t outlen)
{
	Captured c{Call::Modify, fake::bytes(in, inlen)};
	c.obj = obj;
	return fake::run(std::move(c), out, outlen);
}

int qor5dv_devx_obj_destroy(struct qor5dv_devx_obj *obj)
{
	Captured c{Call::Destroy, {}};
	c.obj = obj;
	// Copied because the object is freed below; afterwards the recorded obj pointer serves only
	// for comparison.
	c.ctx = obj->context;
	c.handle = obj->handle;
	c.object_id = obj->object_id;
	const int ret = fake::run(std::move(c), nullptr, 0);
	/* Frees the handle whatever the result, as libqor5 does. */
	free(obj);
	return ret;
}

struct ibv_device **ibv_get_device_list(int *num)
{
	fake::State &s = fake::st();
	if (s.list_fails) {
		errno = ENOSYS;
		return nullptr;
	}
	// The extra zeroed entry ends the list. The caller frees the array, while the devices stay
	// owned by the State.
	auto **list = static_cast<ibv_device **>(calloc(s.devices.size() + 1, sizeof(ibv_device *)));
	for (size_t i = 0; i < s.devices.size(); i++)
		list[i] = s.device_objs[i].get();
	if (num)
		*num = int(s.devices.size());
	return list;
}

void ibv_free_device_list(struct ibv_device **list)
{
	fake::st().lists_freed++;
	free(list);
}

const char *ibv_get_device_name(struct ibv_device *device)
{
	fake::State &s = fake::st();
	for (size_t i = 0; i < s.device_objs.size(); i++)
		if (s.device_objs[i].get() == device)
			return s.devices[i].c_str();
	// Devices made by context() are not in the list and carry their own name.
	return device->name;
}

struct ibv_context *qor5dv_open_device(struct ibv_device *device, struct qor5dv_context_attr *)
{
	fake::State &s = fake::st();
	if (s.open_fails) {
		errno = EIO;
		return nullptr;
	}
	for (size_t i = 0; i < s.device_objs.size(); i++)
		if (s.device_objs[i].get() == device) {
			s.opened = int(i);
			// The context's device is the one context() keeps for that name, not the list entry
			// passed in.
			return fake::context(s.devices[i]);
		}
	errno = ENODEV;
	return nullptr;
}

} // extern "C"
