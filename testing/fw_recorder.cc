/*
 * Stands between a test executable and the verbs libraries: each wrapper calls the real function,
 * then notes what happened. Command calls are first recorded and then passed to the installed
 * answer edit, so the record keeps the card's own answer while the caller sees the edited one.
 * Open, close and list-free calls only update counters. One mutex guards the records, the counters
 * and the installed edit, and it is not held while a real function or an edit runs.
 */
#include "zarnik_test/fw_recorder.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

#include <infiniband/verbs.h>
#include <qor5/qor5dv.h>

#include "qorsim/bits.h"

namespace zarnik_test {

namespace {

std::mutex mu;
FwOpens opens;
FwAnswerEdit answer_edit;

template <typename F> F next(const char *name)
{
	// RTLD_NEXT searches only the objects after this one, which skips the wrapper of the same
	// name; an ordinary lookup could find the wrapper again and recurse without end. Each wrapper
	// keeps the result in a static, so the search happens once, at its first call.
	void *sym = dlsym(RTLD_NEXT, name);
	if (!sym)
		abort();
	return reinterpret_cast<F>(sym);
}

void record(FwCall call, const void *through, const void *in, size_t inlen, const void *out, size_t outlen, int ret,
	    uint32_t obj_id = 0)
{
	FwRecord r;
	r.call = call;
	r.through = through;
	r.obj_id = obj_id;
	// A null or empty mailbox leaves the vector empty, as for destroy calls, which pass neither
	// input nor output.
	if (in && inlen)
		r.in.assign(static_cast<const uint8_t *>(in), static_cast<const uint8_t *>(in) + inlen);
	r.outlen = outlen;
	r.ret = ret;
	if (out && outlen)
		r.out.assign(static_cast<const uint8_t *>(out), static_cast<const uint8_t *>(out) + outlen);
	std::lock_guard<std::mutex> lk(mu);
	fw_records().push_back(std::move(r));
}

// Lets the test's answer edit change what the caller sees of the last record.
void edit_answer(void *out, size_t outlen, int *ret)
{
	FwAnswerEdit edit;
	FwRecord sent;
	{
		// The edit and the record are copied under the lock and the edit is called after it is
		// released, so an edit may itself use fw_find or fw_edit_answers without deadlocking on
		// mu. The record is copied only when an edit is installed.
		std::lock_guard<std::mutex> lk(mu);
		edit = answer_edit;
		if (edit)
			sent = fw_records().back();
	}
	// Without an output buffer the edit is skipped altogether, so it cannot change the return
	// value either.
	if (edit && out)
		edit(sent, out, outlen, ret);
}

} // namespace

uint16_t FwRecord::opcode() const
{
	// Offsets count bits from the start of the mailbox, so this is bytes 0 and 1: 0x12 0x34 reads
	// as 0x1234. The tunnel id is bytes 4 and 5, op_mod bytes 6 and 7. A destroy record has no
	// input and reads 0 for all three; tell it by call and obj_id.
	return uint16_t(field(0, 16));
}

uint16_t FwRecord::op_mod() const
{
	return uint16_t(field(48, 16));
}

uint16_t FwRecord::tunnel_id() const
{
	return uint16_t(field(32, 16));
}

uint64_t FwRecord::field(size_t bit_off, unsigned width) const
{
	return qorsim::bits_get(in.data(), in.size(), uint32_t(bit_off), width);
}

uint64_t FwRecord::out_field(size_t bit_off, unsigned width) const
{
	return qorsim::bits_get(out.data(), out.size(), uint32_t(bit_off), width);
}

// Takes no lock, because the functions here call it with mu already held and std::mutex is not
// recursive. A test using the reference directly must do so while no other thread is sending
// commands.
std::vector<FwRecord> &fw_records()
{
	static std::vector<FwRecord> records;
	return records;
}

// An installed answer edit survives this; fw_edit_answers(nullptr) removes it.
void fw_clear()
{
	std::lock_guard<std::mutex> lk(mu);
	fw_records().clear();
	opens = {};
}

std::vector<FwRecord> fw_find(uint16_t opcode, int op_mod)
{
	std::lock_guard<std::mutex> lk(mu);
	std::vector<FwRecord> out;
	// A negative op_mod matches every value. The matches are copies, so they stay valid after
	// fw_clear.
	for (const FwRecord &r : fw_records())
		if (r.opcode() == opcode && (op_mod < 0 || r.op_mod() == op_mod))
			out.push_back(r);
	return out;
}

void fw_edit_answers(FwAnswerEdit edit)
{
	std::lock_guard<std::mutex> lk(mu);
	answer_edit = edit;
}

FwOpens fw_opens()
{
	std::lock_guard<std::mutex> lk(mu);
	return opens;
}

} // namespace zarnik_test

using zarnik_test::FwCall;

extern "C" {

struct ibv_context *qor5dv_open_device(struct ibv_device *device, struct qor5dv_context_attr *attr)
{
	using fn_t = struct ibv_context *(*)(struct ibv_device *, struct qor5dv_context_attr *);
	static fn_t real = zarnik_test::next<fn_t>("qor5dv_open_device");
	struct ibv_context *ctx = real(device, attr);
	const char *name = ctx ? ibv_get_device_name(device) : nullptr;
	std::lock_guard<std::mutex> lk(zarnik_test::mu);
	// The flags are stored for failed opens too, with 0 for a null attr, while the count and the
	// device name change only on success.
	zarnik_test::opens.flags = attr ? attr->flags : 0;
	if (ctx) {
		zarnik_test::opens.opened++;
		zarnik_test::opens.last_opened = name ? name : "";
	}
	return ctx;
}

void ibv_free_device_list(struct ibv_device **list)
{
	using fn_t = void (*)(struct ibv_device **);
	static fn_t real = zarnik_test::next<fn_t>("ibv_free_device_list");
	real(list);
	std::lock_guard<std::mutex> lk(zarnik_test::mu);
	zarnik_test::opens.lists_freed++;
}

int ibv_close_device(struct ibv_context *context)
{
	using fn_t = int (*)(struct ibv_context *);
	static fn_t real = zarnik_test::next<fn_t>("ibv_close_device");
	int ret = real(context);
	std::lock_guard<std::mutex> lk(zarnik_test::mu);
	zarnik_test::opens.closed++;
	return ret;
}

int qor5dv_devx_general_cmd(struct ibv_context *context, const void *in, size_t inlen, void *out, size_t outlen)
{
	using fn_t = int (*)(struct ibv_context *, const void *, size_t, void *, size_t);
	static fn_t real = zarnik_test::next<fn_t>("qor5dv_devx_general_cmd");
	int ret = real(context, in, inlen, out, outlen);
	zarnik_test::record(FwCall::General, context, in, inlen, out, outlen, ret);
	zarnik_test::edit_answer(out, outlen, &ret);
	return ret;
}

struct qor5dv_devx_obj *qor5dv_devx_obj_create(struct ibv_context *context, const void *in, size_t inlen, void *out,
					       size_t outlen)
{
	using fn_t = struct qor5dv_devx_obj *(*)(struct ibv_context *, const void *, size_t, void *, size_t);
	static fn_t real = zarnik_test::next<fn_t>("qor5dv_devx_obj_create");
	struct qor5dv_devx_obj *obj = real(context, in, inlen, out, outlen);
	// A creation returns a pointer, so the record gets 0 for a handle and -1 for null. A refused
	// creation is recorded but not offered to the edit.
	int ret = obj ? 0 : -1;
	zarnik_test::record(FwCall::ObjCreate, context, in, inlen, out, outlen, ret);
	if (obj)
		zarnik_test::edit_answer(out, outlen, &ret); /* the handle is made: the result stays */
	return obj;
}

int qor5dv_devx_obj_query(struct qor5dv_devx_obj *obj, const void *in, size_t inlen, void *out, size_t outlen)
{
	using fn_t = int (*)(struct qor5dv_devx_obj *, const void *, size_t, void *, size_t);
	static fn_t real = zarnik_test::next<fn_t>("qor5dv_devx_obj_query");
	int ret = real(obj, in, inlen, out, outlen);
	zarnik_test::record(FwCall::ObjQuery, obj, in, inlen, out, outlen, ret);
	zarnik_test::edit_answer(out, outlen, &ret);
	return ret;
}

int qor5dv_devx_obj_modify(struct qor5dv_devx_obj *obj, const void *in, size_t inlen, void *out, size_t outlen)
{
	using fn_t = int (*)(struct qor5dv_devx_obj *, const void *, size_t, void *, size_t);
	static fn_t real = zarnik_test::next<fn_t>("qor5dv_devx_obj_modify");
	int ret = real(obj, in, inlen, out, outlen);
	zarnik_test::record(FwCall::ObjModify, obj, in, inlen, out, outlen, ret);
	zarnik_test::edit_answer(out, outlen, &ret);
	return ret;
}

int qor5dv_devx_qp_modify(struct ibv_qp *qp, const void *in, size_t inlen, void *out, size_t outlen)
{
	using fn_t = int (*)(struct ibv_qp *, const void *, size_t, void *, size_t);
	static fn_t real = zarnik_test::next<fn_t>("qor5dv_devx_qp_modify");
	int ret = real(qp, in, inlen, out, outlen);
	zarnik_test::record(FwCall::QpModify, qp, in, inlen, out, outlen, ret);
	zarnik_test::edit_answer(out, outlen, &ret);
	return ret;
}

int qor5dv_devx_obj_destroy(struct qor5dv_devx_obj *obj)
{
	using fn_t = int (*)(struct qor5dv_devx_obj *);
	static fn_t real = zarnik_test::next<fn_t>("qor5dv_devx_obj_destroy");
	// The id must be read before the real call, which may free the handle. Afterwards only the
	// pointer's value is recorded, for comparison with earlier records, and it must not be
	// dereferenced.
	const uint32_t obj_id = obj ? obj->object_id : 0;
	int ret = real(obj);
	zarnik_test::record(FwCall::ObjDestroy, obj, nullptr, 0, nullptr, 0, ret, obj_id);
	return ret;
}

} // extern "C"
