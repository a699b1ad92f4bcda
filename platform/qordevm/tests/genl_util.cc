/*
 * Builds raw netlink requests and takes the answers apart for the tests. A Req grows one message
 * in a fixed buffer, attribute by attribute; Sock sends its bytes and passes the datagrams it
 * receives to split(), which cuts them into Msg records and, through attrs_of(), into attributes.
 * ack() reads on until an NLMSG_ERROR comes, and lookup() uses it to ask the controller for a
 * family's id.
 */
#include "genl_util.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "qorsim/proto.h"

namespace qordevm_sim_test {

// nlh_ points into buf_, so the buffer must not be resized; the mnl_attr_put calls check no
// bounds, so a whole request has to fit in its 16384 bytes.
Req::Req(uint8_t cmd, uint16_t flags, uint16_t type) : buf_(16384, 0)
{
	static uint32_t seq = uint32_t(time(nullptr));
	nlh_ = mnl_nlmsg_put_header(buf_.data());
	nlh_->nlmsg_type = type ? type : qorsim::kQordevmFamilyId;
	nlh_->nlmsg_flags = flags;
	nlh_->nlmsg_seq = ++seq;
	auto *g = static_cast<struct genlmsghdr *>(mnl_nlmsg_put_extra_header(nlh_, sizeof(struct genlmsghdr)));
	g->cmd = cmd;
	g->version = type == GENL_ID_CTRL ? 1 : 0;
}

void Req::mark()
{
	// Taken before the attribute is added, the length is its offset: 20 for the first one, after
	// 16 bytes of netlink and 4 of generic header. After dev() it is 28, since "pci" takes 8.
	last_ = nlh_->nlmsg_len;
}

Req &Req::u8(uint16_t t, uint8_t v)
{
	mark();
	mnl_attr_put_u8(nlh_, t, v);
	return *this;
}

Req &Req::u16(uint16_t t, uint16_t v)
{
	mark();
	mnl_attr_put_u16(nlh_, t, v);
	return *this;
}

Req &Req::u32(uint16_t t, uint32_t v)
{
	mark();
	mnl_attr_put_u32(nlh_, t, v);
	return *this;
}

Req &Req::strz(uint16_t t, const char *s)
{
	mark();
	mnl_attr_put_strz(nlh_, t, s);
	return *this;
}

Req &Req::data(uint16_t t, const void *p, size_t len)
{
	static const uint8_t nothing = 0;
	mark();
	// With a null p, len may be at most 1, the size of the byte lent in its place.
	mnl_attr_put(nlh_, t, len, p ? p : &nothing);
	return *this;
}

Req &Req::nest(uint16_t t)
{
	mark();
	nests_.push_back(mnl_attr_nest_start(nlh_, t));
	return *this;
}

Req &Req::end()
{
	mnl_attr_nest_end(nlh_, nests_.back());
	nests_.pop_back();
	return *this;
}

Req &Req::dev(const char *name)
{
	return strz(1, "pci").strz(2, name);
}

std::vector<uint8_t> Req::bytes() const
{
	return std::vector<uint8_t>(buf_.begin(), buf_.begin() + nlh_->nlmsg_len);
}

const std::vector<uint8_t> *Msg::attr(uint16_t type) const
{
	const std::vector<uint8_t> *found = nullptr;
	// There is no break, so a later duplicate replaces an earlier one.
	for (const auto &[t, d] : attrs)
		if (t == type)
			found = &d;
	return found;
}

uint32_t Msg::u32(uint16_t type) const
{
	const auto *d = attr(type);
	// An absent attribute and one that is too short both read as all ones.
	uint32_t v = 0xffffffff;
	if (d && d->size() >= 4)
		memcpy(&v, d->data(), 4);
	return v;
}

uint16_t Msg::u16(uint16_t type) const
{
	const auto *d = attr(type);
	uint16_t v = 0xffff;
	if (d && d->size() >= 2)
		memcpy(&v, d->data(), 2);
	return v;
}

std::string Msg::str(uint16_t type) const
{
	const auto *d = attr(type);
	if (!d)
		return "<absent>";
	return std::string(reinterpret_cast<const char *>(d->data()),
			   strnlen(reinterpret_cast<const char *>(d->data()), d->size()));
}

std::vector<std::pair<uint16_t, std::vector<uint8_t>>> attrs_of(const uint8_t *p, size_t len)
{
	std::vector<std::pair<uint16_t, std::vector<uint8_t>>> out;
	size_t off = 0;
	while (len - off >= 4) {
		uint16_t alen, type;
		memcpy(&alen, p + off, 2);
		memcpy(&type, p + off + 2, 2);
		if (alen < 4 || alen > len - off)
			break;
		// The mask drops the flag bits, so a nest is found by its plain type.
		out.emplace_back(type & NLA_TYPE_MASK, std::vector<uint8_t>(p + off + 4, p + off + alen));
		off += MNL_ALIGN(alen);
		// Padding may pass the end: alen 7 in 7 bytes gives off 8, and len - off would wrap.
		if (off > len)
			break;
	}
	return out;
}

std::vector<Msg> split(const std::vector<uint8_t> &dgram)
{
	std::vector<Msg> out;
	size_t off = 0;
	while (dgram.size() - off >= sizeof(struct nlmsghdr)) {
		Msg m;
		memcpy(&m.hdr, dgram.data() + off, sizeof(m.hdr));
		if (m.hdr.nlmsg_len < sizeof(m.hdr) || m.hdr.nlmsg_len > dgram.size() - off)
			break;
		const uint8_t *p = dgram.data() + off;
		m.bytes.assign(p, p + m.hdr.nlmsg_len);
		const size_t plen = m.hdr.nlmsg_len - sizeof(m.hdr);
		if (m.hdr.nlmsg_type == NLMSG_ERROR || m.hdr.nlmsg_type == NLMSG_DONE) {
			if (plen >= 4)
				memcpy(&m.error, p + 16, 4);
			size_t hlen = 4;
			if (m.hdr.nlmsg_type == NLMSG_ERROR && plen >= 20) {
				struct nlmsghdr echo;
				memcpy(&echo, p + 20, sizeof(echo));
				hlen = 20;
				// hlen counts the 4-byte error code and the 16-byte echoed header; without the
				// capped flag the rest of the request follows too and must be skipped to reach the
				// extended attributes.
				if (!(m.hdr.nlmsg_flags & NLM_F_CAPPED)) {
					m.echoed = true;
					hlen += MNL_ALIGN(echo.nlmsg_len - 16);
				}
			}
			if ((m.hdr.nlmsg_flags & NLM_F_ACK_TLVS) && 16 + hlen <= m.hdr.nlmsg_len) {
				for (const auto &[t, d] : attrs_of(p + 16 + hlen, plen - hlen)) {
					if (t == NLMSGERR_ATTR_MSG)
						m.text = std::string(reinterpret_cast<const char *>(d.data()),
								     strnlen(reinterpret_cast<const char *>(d.data()), d.size()));
					if (t == NLMSGERR_ATTR_OFFS && d.size() == 4) {
						uint32_t v;
						memcpy(&v, d.data(), 4);
						m.offs = v;
					}
				}
			}
		} else if (plen >= 4) {
			// The generic header fills bytes 16 to 19, command first; attributes start at 20.
			m.cmd = p[16];
			m.attrs = attrs_of(p + 20, plen - 4);
		}
		out.push_back(std::move(m));
		off += MNL_ALIGN(m.hdr.nlmsg_len);
	}
	return out;
}

Sock::Sock(bool cap_ack, bool ext_ack, int protocol)
{
	nl_ = mnl_socket_open(protocol);
	if (!nl_)
		return;
	int one = 1;
	if (cap_ack)
		mnl_socket_setsockopt(nl_, NETLINK_CAP_ACK, &one, sizeof(one));
	if (ext_ack)
		mnl_socket_setsockopt(nl_, NETLINK_EXT_ACK, &one, sizeof(one));
	// A failed bind leaves nl_ null as a failed open does, so ok() covers both.
	if (mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0) {
		mnl_socket_close(nl_);
		nl_ = nullptr;
	}
}

Sock::~Sock()
{
	if (nl_)
		mnl_socket_close(nl_);
}

uint32_t Sock::portid() const
{
	return mnl_socket_get_portid(nl_);
}

ssize_t Sock::send(const std::vector<uint8_t> &m)
{
	return mnl_socket_sendto(nl_, m.data(), m.size());
}

std::vector<uint8_t> Sock::recv(size_t bufsiz)
{
	std::vector<uint8_t> buf(bufsiz);
	ssize_t n = mnl_socket_recvfrom(nl_, buf.data(), buf.size());
	if (n < 0)
		return {};
	buf.resize(size_t(n));
	return buf;
}

std::vector<Msg> Sock::call(const Req &req)
{
	if (send(req.bytes()) < 0)
		return {};
	return split(recv());
}

Msg Sock::ack(const Req &req, std::vector<Msg> *data)
{
	if (send(req.bytes()) < 0)
		return Msg{};
	for (int i = 0; i < 64; i++) {
		std::vector<uint8_t> d = recv();
		if (d.empty())
			break;
		for (auto &m : split(d)) {
			if (m.hdr.nlmsg_type == NLMSG_ERROR)
				return m;
			if (data)
				data->push_back(std::move(m));
		}
	}
	Msg none;
	// Codes in an ACK are zero or negative, so a positive 1 stands apart from them.
	none.error = 1; /* no ACK came */
	return none;
}

uint16_t lookup(Sock &s, const char *name)
{
	Req req(CTRL_CMD_GETFAMILY, NLM_F_REQUEST | NLM_F_ACK, GENL_ID_CTRL);
	req.strz(CTRL_ATTR_FAMILY_NAME, name);
	std::vector<Msg> data;
	Msg ack = s.ack(req, &data);
	if (ack.error) {
		errno = -ack.error;
		return 0;
	}
	for (const auto &m : data)
		if (m.attr(CTRL_ATTR_FAMILY_ID))
			return m.u16(CTRL_ATTR_FAMILY_ID);
	errno = EPROTO;
	return 0;
}

} // namespace qordevm_sim_test
