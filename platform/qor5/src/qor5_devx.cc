// Firmware commands, objects and event channels of the simulated adapter,
// carried over the context's session socket to qorsimd.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qor5/qor5dv.h"
#include "qor5_internal.h"

using qorsim::Message;
using qorsim::Msg;

namespace {

struct Channel {
	// Must stay the first member: callers get a pointer to it, and the functions below cast that
	// pointer back to the whole Channel.
	struct qor5dv_devx_event_channel pub; // first
	qor5::Context *ctx;
	uint64_t id;
	int flags; // QOR5DV_DEVX_CREATE_EVENT_CHANNEL_FLAGS_*
};

// Lets a function set errno and return in one statement. Zero passes through and leaves errno as
// it was.
int set_err(int ret)
{
	if (ret)
		errno = -ret;
	return ret;
}

// Builds a request as a fixed header followed directly by the raw mailbox bytes. The header
// carries the size of the answer the caller has room for.
std::vector<uint8_t> cmd_payload(uint64_t handle, const void *in, size_t inlen, size_t outlen)
{
	std::vector<uint8_t> p;
	qorsim::append(p, qorsim::CmdReq{handle, uint32_t(outlen), 0});
	const uint8_t *b = static_cast<const uint8_t *>(in);
	p.insert(p.end(), b, b + inlen);
	return p;
}

// Sends one mailbox; copies the answer of a command that reached the firmware.
int mailbox_call(qor5::Context *c, Msg type, uint64_t handle, const void *in, size_t inlen, void *out,
		 size_t outlen, size_t out_skip = 0, uint64_t *new_handle = nullptr)
{
	// A null buffer is accepted only with length zero. The output length must fit the 32-bit field
	// of the request header.
	if ((!in && inlen) || (!out && outlen) || outlen > UINT32_MAX)
		return -EINVAL;
	if (outlen)
		memset(out, 0, outlen);
	std::vector<uint8_t> p = cmd_payload(handle, in, inlen, outlen);
	Message reply;
	int ret = qor5::context_call(c, type, p.data(), p.size(), reply);
	/* A command the firmware answered, failed or not, carries its output. */
	if (reply.payload.size() == out_skip + outlen) {
		// The first out_skip bytes of the reply belong to the transport and the mailbox output
		// follows them. The total must match exactly: a general command with outlen 16 needs a
		// 16-byte payload.
		if (outlen)
			memcpy(out, reply.payload.data() + out_skip, outlen);
		if (new_handle && out_skip >= sizeof(uint64_t))
			memcpy(new_handle, reply.payload.data(), sizeof(uint64_t));
	} else if (ret == 0) {
		// A wrong size is a protocol error only if the call claimed success; otherwise the call's
		// own error is kept.
		return -EPROTO;
	}
	return ret;
}

} // namespace

extern "C" {

bool qor5dv_is_supported(struct ibv_device *device)
{
	return qor5::find_device(device) != nullptr;
}

struct ibv_context *qor5dv_open_device(struct ibv_device *device, struct qor5dv_context_attr *attr)
{
	qor5::Device *dev = qor5::find_device(device);
	if (!dev) {
		errno = EOPNOTSUPP;
		return nullptr;
	}
	// Without attributes the flags are 0, so the context is opened without firmware command
	// access.
	const uint32_t flags = attr ? attr->flags : 0;
	if (flags & ~uint32_t(QOR5DV_CONTEXT_FLAGS_DEVX)) {
		errno = EINVAL;
		return nullptr;
	}
	qor5::Context *c = nullptr;
	int ret = qor5::open_context(dev, flags, &c);
	if (ret) {
		errno = -ret;
		return nullptr;
	}
	return &c->ctx;
}

int qor5dv_devx_general_cmd(struct ibv_context *context, const void *in, size_t inlen, void *out,
			    size_t outlen)
{
	if (!context)
		return set_err(-EINVAL);
	qor5::Context *c = qor5::find_context(context);
	if (!c)
		return set_err(-EOPNOTSUPP);
	return set_err(mailbox_call(c, Msg::GeneralCmd, 0, in, inlen, out, outlen));
}

struct qor5dv_devx_obj *qor5dv_devx_obj_create(struct ibv_context *context, const void *in, size_t inlen,
					       void *out, size_t outlen)
{
	qor5::Context *c = qor5::find_context(context);
	if (!c) {
		errno = context ? EOPNOTSUPP : EINVAL;
		return nullptr;
	}
	uint64_t handle = 0;
	int ret = mailbox_call(c, Msg::ObjCreate, 0, in, inlen, out, outlen, sizeof(qorsim::ObjReply), &handle);
	// The public handle has only 32 bits, so a larger value cannot be kept. Zero is refused
	// because the subscribe call uses handle 0 for the device's own events.
	if (ret == 0 && (!handle || handle > UINT32_MAX))
		ret = -EPROTO;
	if (ret) {
		errno = -ret;
		return nullptr;
	}
	/* malloc'ed: a handle that the caller built is freed the same way. */
	auto *obj = static_cast<qor5dv_devx_obj *>(calloc(1, sizeof(qor5dv_devx_obj)));
	if (!obj) {
		/* The object stays until the context goes. */
		errno = ENOMEM;
		return nullptr;
	}
	obj->context = context;
	obj->handle = uint32_t(handle);
	// The id is the big-endian word in output bytes 8-11: 00 00 01 2c gives 300. With a shorter
	// output it stays 0 from calloc().
	if (outlen >= 12) {
		const uint8_t *o = static_cast<const uint8_t *>(out) + 8;
		obj->object_id = uint32_t(o[0]) << 24 | uint32_t(o[1]) << 16 | uint32_t(o[2]) << 8 | o[3];
	}
	return obj;
}

int qor5dv_devx_obj_query(struct qor5dv_devx_obj *obj, const void *in, size_t inlen, void *out, size_t outlen)
{
	// A null object and one whose context is not known here both end as -EINVAL, before anything
	// is sent.
	qor5::Context *c = obj ? qor5::find_context(obj->context) : nullptr;
	if (!c)
		return set_err(-EINVAL);
	return set_err(mailbox_call(c, Msg::ObjQuery, obj->handle, in, inlen, out, outlen));
}

int qor5dv_devx_obj_modify(struct qor5dv_devx_obj *obj, const void *in, size_t inlen, void *out, size_t outlen)
{
	qor5::Context *c = obj ? qor5::find_context(obj->context) : nullptr;
	if (!c)
		return set_err(-EINVAL);
	return set_err(mailbox_call(c, Msg::ObjModify, obj->handle, in, inlen, out, outlen));
}

int qor5dv_devx_obj_destroy(struct qor5dv_devx_obj *obj)
{
	if (!obj)
		return set_err(-EINVAL);
	qor5::Context *c = qor5::find_context(obj->context);
	int ret = -EINVAL;
	if (c) {
		qorsim::CmdReq req{obj->handle, 0, 0};
		Message reply;
		ret = qor5::context_call(c, Msg::ObjDestroy, &req, sizeof(req), reply);
		if (ret == -ECONNRESET)
			ret = 0; /* the device is gone, and the object with it */
	}
	// The handle is freed on each path that gets here, including an unknown context, so the caller
	// must not retry with it. errno is set afterwards so that free() cannot overwrite it.
	free(obj);
	return set_err(ret);
}

struct qor5dv_devx_event_channel *qor5dv_devx_create_event_channel(struct ibv_context *context, int flags)
{
	qor5::Context *c = qor5::find_context(context);
	if (!c) {
		errno = context ? EOPNOTSUPP : EINVAL;
		return nullptr;
	}
	if (flags & ~QOR5DV_DEVX_CREATE_EVENT_CHANNEL_FLAGS_OMIT_EV_DATA) {
		errno = EINVAL;
		return nullptr;
	}
	uint64_t id = 0;
	int fd = -1;
	// The id names the channel in later requests, while the descriptor is where its events are
	// read.
	if (int ret = qor5::open_event_channel(c, &id, &fd)) {
		errno = -ret;
		return nullptr;
	}
	auto *ch = new Channel{};
	ch->pub.fd = fd;
	ch->ctx = c;
	ch->id = id;
	ch->flags = flags;
	return &ch->pub;
}

void qor5dv_devx_destroy_event_channel(struct qor5dv_devx_event_channel *channel)
{
	if (!channel)
		return;
	Channel *ch = reinterpret_cast<Channel *>(channel);
	// The result of the remote call is ignored: the descriptor and the local object are released
	// whether or not the device still answers.
	qorsim::ChannelReply cr{ch->id};
	Message reply;
	(void)qor5::context_call(ch->ctx, Msg::EventChannelDestroy, &cr, sizeof(cr), reply);
	close(ch->pub.fd);
	delete ch;
}

int qor5dv_devx_subscribe_devx_event(struct qor5dv_devx_event_channel *channel, struct qor5dv_devx_obj *obj,
				     uint16_t events_sz, const uint16_t events_num[], uint64_t cookie)
{
	if (!channel || !events_num || events_sz < sizeof(uint16_t))
		return set_err(-EINVAL);
	Channel *ch = reinterpret_cast<Channel *>(channel);
	// events_sz counts bytes, not events: 6 gives three event numbers, and an odd last byte is
	// dropped, so 5 gives two.
	qorsim::SubscribeReq req{ch->id, obj ? obj->handle : 0, cookie, uint32_t(events_sz / sizeof(uint16_t)), 0};
	std::vector<uint8_t> p;
	qorsim::append(p, req);
	const uint8_t *b = reinterpret_cast<const uint8_t *>(events_num);
	p.insert(p.end(), b, b + req.num_events * sizeof(uint16_t));
	Message reply;
	return set_err(qor5::context_call(ch->ctx, Msg::EventSubscribe, p.data(), p.size(), reply));
}

// Receives into a local buffer first, then splits the record into cookie and data. The returned
// length covers the 8-byte cookie plus the data actually copied.
ssize_t qor5dv_devx_get_event(struct qor5dv_devx_event_channel *channel,
			      struct qor5dv_devx_async_event_hdr *event_data, size_t event_resp_len)
{
	if (!channel || !event_data || event_resp_len < sizeof(uint64_t)) {
		errno = EINVAL;
		return -1;
	}
	std::vector<uint8_t> buf(sizeof(qorsim::EventRecord) + 4096);
	ssize_t n;
	do {
		n = recv(channel->fd, buf.data(), buf.size(), 0);
	} while (n < 0 && errno == EINTR);
	if (n < 0)
		return -1;
	// Zero bytes mean end of file, which is how a vanished device shows up on the descriptor.
	if (n == 0) {
		errno = ENODEV;
		return -1;
	}
	qorsim::EventRecord rec;
	if (size_t(n) < sizeof(rec)) {
		errno = EPROTO;
		return -1;
	}
	memcpy(&rec, buf.data(), sizeof(rec));
	// Takes the smaller of the bytes received and the length the record states, so the copy never
	// reads past what arrived.
	const size_t data_len = std::min<size_t>(size_t(n) - sizeof(rec), rec.len);
	const bool omit = reinterpret_cast<Channel *>(channel)->flags & QOR5DV_DEVX_CREATE_EVENT_CHANNEL_FLAGS_OMIT_EV_DATA;
	// Data that does not fit is cut off without an error. With event_resp_len 24, 16 bytes remain
	// after the cookie, so an event with 40 data bytes yields 16 and the call returns 24. The rest
	// is lost, since the record has already left the socket.
	const size_t copy = omit ? 0 : std::min(data_len, event_resp_len - sizeof(uint64_t));
	event_data->cookie = rec.cookie;
	memcpy(event_data->out_data, buf.data() + sizeof(rec), copy);
	return ssize_t(sizeof(uint64_t) + copy);
}

} // extern "C"
