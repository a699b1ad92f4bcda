// The one command runner of the controller side: runs a general command or
// an object command through libqor5, folds the transport's result and the
// answer's status byte into the caller's result as the caller's policy says,
// and logs a failure with the shared warning line (errno kept across it).
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <qor5/qor5dv.h>
#include <zarnik/devx_log.h>

namespace fwif {

// What a non-zero status byte in the answer means.
enum class StatusRule : uint8_t {
	Eio,    // a transport success with a non-zero status fails with -EIO (errno EIO)
	Result, // a non-zero status byte is the result itself (positive)
	Ignore, // only the transport's result counts
};

struct Policy {
	StatusRule status = StatusRule::Eio;
	bool negate = true;            // a positive transport result becomes its negative
	bool errno_from_result = true; // a negative result is also stored in errno; else errno
	                               // stays as the transport left it (EIO for a status)
	bool warn = true;              // log a failure with the shared warning line
};

// The firmware command wrappers: 0 or a negative errno, errno the same.
constexpr Policy kWrapper{};
// The emulation library: 0 or a negative errno; errno as the call left it.
constexpr Policy kEmulation{StatusRule::Eio, true, false, true};
// The same without the warning line (tunnelled commands, which log their own).
constexpr Policy kEmulationQuiet{StatusRule::Eio, true, false, false};
// Commands whose outcome is the status byte (hotplug): the status, else the
// transport's negative errno.
constexpr Policy kStatusByte{StatusRule::Result, true, false, true};
// The transport's result unchanged; the status byte is not looked at.
constexpr Policy kTransport{StatusRule::Ignore, false, false, true};

inline uint8_t status_of(const void *out, size_t outlen)
{
	return out && outlen ? static_cast<const uint8_t *>(out)[0] : 0;
}

// The syndrome word of an answer, 0 when the answer is too short to hold it.
inline uint32_t syndrome_of(const void *out, size_t outlen)
{
	return out && outlen >= 8 ? zarnik_mbox_be32(out, 4) : 0;
}

// Folds the transport's result `ret` and the answer's status byte into the
// command's result (0 on success) and sets errno as `p` says.
inline int fold(int ret, const void *out, size_t outlen, const Policy &p)
{
	const uint8_t status = status_of(out, outlen);

	switch (p.status) {
	case StatusRule::Result:
		if (status)
			return status;
		break;
	case StatusRule::Eio:
		if (ret == 0 && status) {
			errno = EIO;
			return -EIO;
		}
		break;
	case StatusRule::Ignore:
		break;
	}
	if (ret > 0 && p.negate)
		ret = -ret;
	if (ret < 0 && p.errno_from_result)
		errno = -ret;
	return ret;
}

// The code a warning line is logged for: the runner's caller, so that the
// line names the command's own function as a line logged in place would.
struct Site {
	const char *file;
	int line;
	const char *func;

	static Site here(const char *file = __builtin_FILE(), int line = __builtin_LINE(),
			 const char *func = __builtin_FUNCTION())
	{
		const char *slash = strrchr(file, '/');
		return Site{slash ? slash + 1 : file, line, func};
	}
};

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

namespace detail {

// The bytes the warning lines read, copied from mailboxes that may be
// shorter (the missing bytes read 0).
struct WarnView {
	uint8_t in[12]; // opcode, op_mod or obj_type, obj_id
	uint8_t out[8]; // status, syndrome
};

inline void copy_prefix(uint8_t *dst, size_t dst_len, const void *src, size_t src_len)
{
	memset(dst, 0, dst_len);
	if (src)
		memcpy(dst, src, src_len < dst_len ? src_len : dst_len);
}

inline WarnView view(const void *in, size_t inlen, const void *out, size_t outlen)
{
	WarnView v;
	copy_prefix(v.in, sizeof(v.in), in, inlen);
	copy_prefix(v.out, sizeof(v.out), out, outlen);
	return v;
}

} // namespace detail

// The shared warning lines, for failures that a caller detects itself.
inline void warn_general(const void *in, size_t inlen, const void *out, size_t outlen, int ret,
			 const Site &site = Site::here())
{
	ErrnoKeeper keep;
	const detail::WarnView v = detail::view(in, inlen, out, outlen);
	ZARNIK_DEVX_GENERAL_CMD_WARN_SITE(site.file, site.line, site.func, v.in, v.out, ret);
}

enum class ObjOp : uint8_t { Create, Query, Modify };

inline void warn_obj(ObjOp op, const void *in, size_t inlen, const void *out, size_t outlen, int ret,
		     const Site &site = Site::here())
{
	ErrnoKeeper keep;
	const detail::WarnView v = detail::view(in, inlen, out, outlen);
	switch (op) {
	case ObjOp::Create:
		ZARNIK_DEVX_OBJ_CMD_WARN_SITE(site.file, site.line, site.func, "create", v.in, v.out, ret);
		break;
	case ObjOp::Query:
		ZARNIK_DEVX_OBJ_CMD_WARN_SITE(site.file, site.line, site.func, "query", v.in, v.out, ret);
		break;
	case ObjOp::Modify:
		ZARNIK_DEVX_OBJ_CMD_WARN_SITE(site.file, site.line, site.func, "modify", v.in, v.out, ret);
		break;
	}
}

inline void warn_destroy(int ret, const Site &site = Site::here())
{
	ErrnoKeeper keep;
	ZARNIK_DEVX_OBJ_DESTROY_WARN_SITE(site.file, site.line, site.func, ret);
}

// Ends a general command whose transport returned `ret`: the folded result.
// The warning line carries the folded result, or the transport's own when the
// status byte is the result (the line shows the status separately).
inline int finish_general(int ret, const void *in, size_t inlen, const void *out, size_t outlen,
			  const Policy &p, const Site &site = Site::here())
{
	const int transport = ret;
	const int result = fold(ret, out, outlen, p);
	if (result && p.warn)
		warn_general(in, inlen, out, outlen, p.status == StatusRule::Result ? transport : result, site);
	return result;
}

// Ends an object query or modify whose transport returned `ret`.
inline int finish_obj(ObjOp op, int ret, const void *in, size_t inlen, const void *out, size_t outlen,
		      const Policy &p, const Site &site = Site::here())
{
	const int result = fold(ret, out, outlen, p);
	if (result && p.warn)
		warn_obj(op, in, inlen, out, outlen, result, site);
	return result;
}

// Runs one general command on `ctx`.
inline int general_cmd(struct ibv_context *ctx, const void *in, size_t inlen, void *out, size_t outlen,
		       const Policy &p, const Site &site = Site::here())
{
	return finish_general(qor5dv_devx_general_cmd(ctx, in, inlen, out, outlen), in, inlen, out, outlen, p, site);
}

inline int obj_query(struct qor5dv_devx_obj *obj, const void *in, size_t inlen, void *out, size_t outlen,
		     const Policy &p, const Site &site = Site::here())
{
	return finish_obj(ObjOp::Query, qor5dv_devx_obj_query(obj, in, inlen, out, outlen), in, inlen, out, outlen,
			  p, site);
}

inline int obj_modify(struct qor5dv_devx_obj *obj, const void *in, size_t inlen, void *out, size_t outlen,
		     const Policy &p, const Site &site = Site::here())
{
	return finish_obj(ObjOp::Modify, qor5dv_devx_obj_modify(obj, in, inlen, out, outlen), in, inlen, out, outlen,
			  p, site);
}

// Destroys `obj` (the handle is freed in every case); the destroy's result,
// negated and stored in errno as `p` says.
inline int obj_destroy(struct qor5dv_devx_obj *obj, const Policy &p, const Site &site = Site::here())
{
	const int result = fold(qor5dv_devx_obj_destroy(obj), nullptr, 0, p);
	if (result && p.warn)
		warn_destroy(result, site);
	return result;
}

// How a creation is judged.
struct CreatePolicy {
	bool status_fails = false; // an object whose answer carries a non-zero status is destroyed (EIO)
	bool errno_eio_if_unset = true; // a failure that left errno 0 reports EIO
};

// Creates an object on `ctx`; null on failure, logged with the shared line
// (result 0) and errno kept.
inline struct qor5dv_devx_obj *obj_create(struct ibv_context *ctx, const void *in, size_t inlen, void *out,
					  size_t outlen, const CreatePolicy &p, const Site &site = Site::here())
{
	struct qor5dv_devx_obj *obj = qor5dv_devx_obj_create(ctx, in, inlen, out, outlen);
	if (obj && p.status_fails && status_of(out, outlen)) {
		/* A refusal the transport did not report: the object is not usable. */
		qor5dv_devx_obj_destroy(obj);
		obj = nullptr;
		errno = EIO;
	}
	if (!obj) {
		if (p.errno_eio_if_unset && !errno)
			errno = EIO;
		warn_obj(ObjOp::Create, in, inlen, out, outlen, 0, site);
	}
	return obj;
}

} // namespace fwif
