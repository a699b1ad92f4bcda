// Reply runs of the generic-netlink layer: data messages go to the caller's
// callback, ACKs and errors to the error handler, dump ends to the done
// handler; extended-ACK texts are logged.
#include "libqordevm/netlink_socket.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>

#include <zarnik/zarnik_log.h>

#include "qordevm_internal.h"

qordevm_nl::timing qordevm_nl::timing_in_force = {
	.opstate_poll_ns = 1000 * 1000,
	/* Longest wait for the rest of an answer that a callback or a refused
	 * datagram stopped reading: the kernel queues a request's replies
	 * before its send returns and makes the next part of a dump as the
	 * previous one is read. */
	.drain_wait_us = 1000 * 1000,
};

namespace {

/* The state of one run, handed to every callback in place of the caller's data. */
struct run_ctx {
	mnl_cb_t data_cb;
	void *data;
	bool answered; /* the request's ACK, error or dump end was handled */
};

struct extack {
	const char *msg = nullptr;
	bool has_offs = false;
	uint32_t offs = 0;
};

int extack_attr_cb(const struct nlattr *attr, void *data)
{
	auto *tb = static_cast<const struct nlattr **>(data);
	const uint16_t type = mnl_attr_get_type(attr);

	if (type > NLMSG_ERR_ATTR_MAX) {
		ZARNIK_LOG_ERR("Invalid extack attribute");
		return MNL_CB_ERROR;
	}
	int bad = 0;
	if (type == NLMSG_ERR_ATTR_MSG)
		bad = mnl_attr_validate(attr, MNL_TYPE_NUL_STRING);
	else if (type == NLMSG_ERR_ATTR_OFFS)
		bad = mnl_attr_validate(attr, MNL_TYPE_U32);
	if (bad < 0) {
		ZARNIK_LOG_ERR("extack attribute %d failed validation", type);
		return MNL_CB_ERROR;
	}
	tb[type] = attr;
	return MNL_CB_OK;
}

/* The extended-ACK attributes that follow `hlen` payload bytes; a refused
 * attribute makes them all ignored. */
extack extack_parse(const struct nlmsghdr *nlh, size_t hlen)
{
	extack ext;
	const struct nlattr *tb[NLMSG_ERR_ATTR_MAX + 1] = {};

	qordevm_nl::errno_keeper keep;
	if (mnl_attr_parse(nlh, unsigned(hlen), extack_attr_cb, tb) != MNL_CB_OK)
		return ext;
	if (tb[NLMSG_ERR_ATTR_MSG])
		ext.msg = mnl_attr_get_str(tb[NLMSG_ERR_ATTR_MSG]);
	if (tb[NLMSG_ERR_ATTR_OFFS]) {
		ext.has_offs = true;
		ext.offs = mnl_attr_get_u32(tb[NLMSG_ERR_ATTR_OFFS]);
	}
	return ext;
}

void extack_log_text(const char *kind, const char *msg)
{
	qordevm_nl::errno_keeper keep;
	const size_t len = strlen(msg);
	ZARNIK_LOG_WARN("%s: %s%s", kind, msg, msg[len - 1] == '.' ? "" : ".");
}

int code_to_errno(int code)
{
	if (code == INT_MIN)
		return INT_MAX;
	return code < 0 ? -code : code;
}

int noop_cb(const struct nlmsghdr *, void *)
{
	return MNL_CB_OK;
}

int error_cb(const struct nlmsghdr *nlh, void *data)
{
	static_cast<run_ctx *>(data)->answered = true;
	if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(struct nlmsgerr))) {
		errno = EBADMSG;
		return MNL_CB_ERROR;
	}
	const auto *err = static_cast<const struct nlmsgerr *>(mnl_nlmsg_get_payload(nlh));
	const int code = code_to_errno(err->error);

	if (nlh->nlmsg_flags & NLM_F_ACK_TLVS) {
		size_t hlen = sizeof(*err);
		bool sane = true;
		if (!(nlh->nlmsg_flags & NLM_F_CAPPED)) {
			/* The request is echoed in full before the attributes. */
			if (err->msg.nlmsg_len < MNL_NLMSG_HDRLEN)
				sane = false;
			else
				hlen += err->msg.nlmsg_len - MNL_NLMSG_HDRLEN;
		}
		if (sane && hlen <= mnl_nlmsg_get_payload_len(nlh)) {
			extack ext = extack_parse(nlh, hlen);
			if (ext.has_offs && ext.offs > nlh->nlmsg_len) {
				qordevm_nl::errno_keeper keep;
				ZARNIK_LOG_ERR("Invalid offset for NLMSG_ERR_ATTR_OFFS");
			}
			if (ext.msg && *ext.msg)
				extack_log_text(code ? "Error" : "Warning", ext.msg);
		}
	}
	if (code) {
		errno = code;
		return MNL_CB_ERROR;
	}
	return MNL_CB_STOP;
}

int done_cb(const struct nlmsghdr *nlh, void *data)
{
	static_cast<run_ctx *>(data)->answered = true;
	int status;
	if (mnl_nlmsg_get_payload_len(nlh) < sizeof(status)) {
		errno = EBADMSG;
		return MNL_CB_ERROR;
	}
	memcpy(&status, mnl_nlmsg_get_payload(nlh), sizeof(status));
	if (status >= 0)
		return MNL_CB_STOP;
	const int code = code_to_errno(status);
	extack ext = extack_parse(nlh, sizeof(status));
	if (ext.msg && *ext.msg)
		extack_log_text("Error", ext.msg);
	errno = code;
	return MNL_CB_ERROR;
}

/* Control messages by type (below NLMSG_MIN_TYPE); the others are passed over. */
const mnl_cb_t mnlu_cb_list[NLMSG_MIN_TYPE] = {
	nullptr,
	noop_cb,  /* NLMSG_NOOP */
	error_cb, /* NLMSG_ERROR */
	done_cb,  /* NLMSG_DONE */
	noop_cb,  /* NLMSG_OVERRUN */
};
static_assert(NLMSG_NOOP == 1 && NLMSG_ERROR == 2 && NLMSG_DONE == 3 && NLMSG_OVERRUN == 4);

int data_trampoline(const struct nlmsghdr *nlh, void *data)
{
	auto *ctx = static_cast<run_ctx *>(data);
	return ctx->data_cb ? ctx->data_cb(nlh, ctx->data) : MNL_CB_OK;
}

/* Whether every message of the datagram lies within it: each length covers at
 * least a header and no more than the bytes left. libmnl's own check compares
 * the length as a signed int, so a length of 2^31 or more would pass it and
 * send the walk far past the buffer, or (once aligned to zero) nowhere. */
bool datagram_ok(const void *buf, size_t len)
{
	const auto *p = static_cast<const unsigned char *>(buf);
	size_t left = len;
	if (left < sizeof(struct nlmsghdr))
		return false;
	while (left >= sizeof(struct nlmsghdr)) {
		uint32_t msg_len;
		memcpy(&msg_len, p + offsetof(struct nlmsghdr, nlmsg_len), sizeof(msg_len));
		if (msg_len < sizeof(struct nlmsghdr) || size_t(msg_len) > left)
			return false;
		const size_t step = NLMSG_ALIGN(size_t(msg_len));
		if (step >= left)
			return true;
		p += step;
		left -= step;
	}
	/* Fewer bytes than a header are left over: libmnl stops there too. */
	return true;
}

/* Whether the datagram holds the end of the answer to request `seq`. Only a
 * datagram that passed datagram_ok() is walked. */
bool holds_answer_end(const void *buf, size_t len, uint32_t seq)
{
	if (len > INT_MAX || !datagram_ok(buf, len))
		return false;
	int left = int(len);
	for (auto *nlh = static_cast<const struct nlmsghdr *>(buf); mnl_nlmsg_ok(nlh, left);
	     nlh = mnl_nlmsg_next(nlh, &left)) {
		if ((nlh->nlmsg_type == NLMSG_ERROR || nlh->nlmsg_type == NLMSG_DONE) && nlh->nlmsg_seq == seq)
			return true;
	}
	return false;
}

/* Most datagrams read while draining one answer. */
constexpr int drain_max_datagrams = 1 << 16;

/* Reads and drops the rest of the answer to request `seq`. */
void drain_answer(struct mnl_socket *mnl_sock, uint32_t seq, void *buffer, size_t buffer_size)
{
	qordevm_nl::errno_keeper keep;
	const int fd = mnl_socket_get_fd(mnl_sock);
	struct timeval old_tv = {};
	socklen_t old_len = sizeof(old_tv);
	const bool have_old = getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &old_tv, &old_len) == 0;
	const long wait_us = qordevm_nl::timing_in_force.drain_wait_us;
	struct timeval tv = {wait_us / 1000000, wait_us % 1000000};
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
	for (int i = 0; i < drain_max_datagrams; i++) {
		ssize_t len = mnl_socket_recvfrom(mnl_sock, buffer, buffer_size);
		if (len <= 0 || holds_answer_end(buffer, size_t(len), seq))
			break;
	}
	if (have_old)
		setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &old_tv, sizeof(old_tv));
}

} // namespace

extern "C" {

int netlink_socket_recv_run(struct mnl_socket *mnl_sock, uint32_t seq, void *buffer, size_t buffer_size,
			    mnl_cb_t cb, void *data)
{
	run_ctx ctx{cb, data, false};
	const unsigned int portid = mnl_socket_get_portid(mnl_sock);
	ssize_t len = mnl_socket_recvfrom(mnl_sock, buffer, buffer_size);
	int ret = len <= 0 ? int(len) : MNL_CB_OK;
	bool stopped = len < 0; /* by a callback, a refused datagram or a failed receive */

	while (len > 0) {
		if (size_t(len) > INT_MAX || !datagram_ok(buffer, size_t(len))) {
			{
				qordevm_nl::errno_keeper keep;
				ZARNIK_LOG_ERR("Malformed netlink reply of %zd bytes refused", len);
			}
			errno = EBADMSG;
			ret = MNL_CB_ERROR;
			stopped = true;
			break;
		}
		/* libmnl takes the table without const; it only reads it. */
		ret = mnl_cb_run2(buffer, size_t(len), seq, portid, data_trampoline, &ctx,
				  const_cast<mnl_cb_t *>(mnlu_cb_list), NLMSG_MIN_TYPE);
		if (ret <= MNL_CB_STOP) {
			stopped = true;
			break;
		}
		len = mnl_socket_recvfrom(mnl_sock, buffer, buffer_size);
		ret = len <= 0 ? int(len) : MNL_CB_OK;
		/* Interrupted or out of buffer space: the rest of the answer may
		 * still be queued, and the next request of the same second would
		 * take it for its own. */
		stopped = len < 0;
	}
	if (stopped && !ctx.answered && (len < 0 || !holds_answer_end(buffer, size_t(len), seq)))
		drain_answer(mnl_sock, seq, buffer, buffer_size);
	return ret;
}

int netlink_socket_sndrcv(struct netlink_socket *nl_sock, const struct nlmsghdr *nlmsg_hdr, mnl_cb_t data_cb,
			  void *data)
{
	/* The buffer that holds the request receives the replies: keep what the run needs. */
	const uint32_t seq = nlmsg_hdr->nlmsg_seq;

	if (mnl_socket_sendto(nl_sock->nl, nlmsg_hdr, nlmsg_hdr->nlmsg_len) < 0) {
		const int err = errno;
		ZARNIK_LOG_ERR("Failed to send data: %s", strerror(err));
		errno = err;
		return -err;
	}
	errno = 0;
	int ret = netlink_socket_recv_run(nl_sock->nl, seq, nl_sock->buf, qordevm_nl::buf_size(), data_cb, data);
	if (ret < 0) {
		/* A failure always reaches the caller as one, even when nothing set errno. */
		const int err = errno ? errno : EPROTO;
		ZARNIK_LOG_DBG("kernel answers: %s", strerror(err));
		errno = err;
		return -err;
	}
	return 0;
}

} // extern "C"
