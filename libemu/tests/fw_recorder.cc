/*
 * Forwards five direct-verbs firmware calls to the library's own definitions and keeps a copy of
 * what went in and came out. Each wrapper looks up the real function once, calls it with unchanged
 * arguments and appends a record to one process-wide list. Tests clear that list, run library
 * code, then pick records by opcode and read big-endian fields from the copied input. The list has
 * no lock, so calls must not overlap between threads.
 */
#include "fw_recorder.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

#include <qor5/qor5dv.h>

namespace plix_test {

namespace {

// RTLD_NEXT starts the search after the calling object, so it skips the wrapper of the same name;
// a plain lookup would find that wrapper and recurse.
template <typename F> F next(const char *name)
{
	void *sym = dlsym(RTLD_NEXT, name);
	if (!sym)
		abort();
	return reinterpret_cast<F>(sym);
}

// Runs after the real call, so `out` already holds the answer. The bytes are copied because
// callers may reuse or free their buffers before a test looks.
void record(FwCall call, const void *in, size_t inlen, const void *out, size_t outlen, int ret)
{
	FwRecord r;
	r.call = call;
	if (in && inlen)
		r.in.assign(static_cast<const uint8_t *>(in), static_cast<const uint8_t *>(in) + inlen);
	r.outlen = outlen;
	r.ret = ret;
	if (out && outlen)
		r.out.assign(static_cast<const uint8_t *>(out), static_cast<const uint8_t *>(out) + outlen);
	fw_records().push_back(std::move(r));
}

} // namespace

uint64_t be_field(const uint8_t *buf, size_t len, size_t bit_off, unsigned width)
{
	uint64_t v = 0;
	for (unsigned i = 0; i < width; i++) {
		const size_t bit = bit_off + i;
		if (bit / 8 >= len)
			abort();
		// Bit 0 is the top bit of byte 0. Bytes 0x12 0x34 with bit_off 4 and width 8 give 0x23.
		v = (v << 1) | ((buf[bit / 8] >> (7 - bit % 8)) & 1u);
	}
	return v;
}

uint16_t FwRecord::opcode() const
{
	// A record without input, such as a destroy, yields 0 here instead of running into the abort
	// in be_field.
	return in.size() >= 2 ? uint16_t(field(0, 16)) : 0;
}

uint16_t FwRecord::op_mod() const
{
	return in.size() >= 8 ? uint16_t(field(48, 16)) : 0;
}

uint16_t FwRecord::tunnel_id() const
{
	return in.size() >= 6 ? uint16_t(field(32, 16)) : 0;
}

uint64_t FwRecord::field(size_t bit_off, unsigned width) const
{
	return be_field(in.data(), in.size(), bit_off, width);
}

std::vector<FwRecord> &fw_records()
{
	static std::vector<FwRecord> records;
	return records;
}

void fw_clear()
{
	fw_records().clear();
}

std::vector<FwRecord> fw_find(uint16_t opcode, int obj_type)
{
	// Returns copies, which stay valid after fw_clear.
	std::vector<FwRecord> out;
	for (const FwRecord &r : fw_records())
		if (r.opcode() == opcode && (obj_type < 0 || r.op_mod() == obj_type))
			out.push_back(r);
	return out;
}

} // namespace plix_test

using plix_test::FwCall;

extern "C" {

int qor5dv_devx_general_cmd(struct ibv_context *context, const void *in, size_t inlen, void *out, size_t outlen)
{
	using fn_t = int (*)(struct ibv_context *, const void *, size_t, void *, size_t);
	static fn_t real = plix_test::next<fn_t>("qor5dv_devx_general_cmd");
	int ret = real(context, in, inlen, out, outlen);
	plix_test::record(FwCall::General, in, inlen, out, outlen, ret);
	return ret;
}

struct qor5dv_devx_obj *qor5dv_devx_obj_create(struct ibv_context *context, const void *in, size_t inlen, void *out,
					       size_t outlen)
{
	using fn_t = struct qor5dv_devx_obj *(*)(struct ibv_context *, const void *, size_t, void *, size_t);
	static fn_t real = plix_test::next<fn_t>("qor5dv_devx_obj_create");
	struct qor5dv_devx_obj *obj = real(context, in, inlen, out, outlen);
	plix_test::record(FwCall::ObjCreate, in, inlen, out, outlen, obj ? 0 : -1);
	return obj;
}

int qor5dv_devx_obj_query(struct qor5dv_devx_obj *obj, const void *in, size_t inlen, void *out, size_t outlen)
{
	using fn_t = int (*)(struct qor5dv_devx_obj *, const void *, size_t, void *, size_t);
	static fn_t real = plix_test::next<fn_t>("qor5dv_devx_obj_query");
	int ret = real(obj, in, inlen, out, outlen);
	plix_test::record(FwCall::ObjQuery, in, inlen, out, outlen, ret);
	return ret;
}

int qor5dv_devx_obj_modify(struct qor5dv_devx_obj *obj, const void *in, size_t inlen, void *out, size_t outlen)
{
	using fn_t = int (*)(struct qor5dv_devx_obj *, const void *, size_t, void *, size_t);
	static fn_t real = plix_test::next<fn_t>("qor5dv_devx_obj_modify");
	int ret = real(obj, in, inlen, out, outlen);
	plix_test::record(FwCall::ObjModify, in, inlen, out, outlen, ret);
	return ret;
}

int qor5dv_devx_obj_destroy(struct qor5dv_devx_obj *obj)
{
	using fn_t = int (*)(struct qor5dv_devx_obj *);
	static fn_t real = plix_test::next<fn_t>("qor5dv_devx_obj_destroy");
	int ret = real(obj);
	// There is no mailbox to copy, so fw_find cannot find a destroy by its opcode; tests look at
	// `call`.
	plix_test::record(FwCall::ObjDestroy, nullptr, 0, nullptr, 0, ret);
	return ret;
}

} // extern "C"
