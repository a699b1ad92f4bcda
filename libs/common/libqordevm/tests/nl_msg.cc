/*
 * Turns raw netlink datagrams into fields a test can compare, and builds the replies a test sends
 * back. decode copies a request and splits its payload with parse_attrs, which nested uses again
 * for inner attributes. Builder, ack and done write through libmnl into a zeroed buffer of 16384
 * bytes and hand out just the used part. The libmnl calls used do not check for room, so a message
 * has to fit that size. concat then joins finished messages into one datagram.
 */
#include "nl_msg.h"

#include <linux/genetlink.h>

#include <cstring>

namespace nl_msg {

// A payload too short for the type reads as all ones, here and in u16 and u32, so a missing value
// does not pass for zero.
uint8_t Attr::u8() const
{
	return data.empty() ? 0xff : data[0];
}

uint16_t Attr::u16() const
{
	uint16_t v = 0xffff;
	if (data.size() >= 2)
		memcpy(&v, data.data(), 2);
	return v;
}

uint32_t Attr::u32() const
{
	uint32_t v = 0xffffffff;
	if (data.size() >= 4)
		memcpy(&v, data.data(), 4);
	return v;
}

std::string Attr::str() const
{
	// strnlen stops at the payload's end, so a string without a NUL is not read past it.
	return std::string(reinterpret_cast<const char *>(data.data()),
			   strnlen(reinterpret_cast<const char *>(data.data()), data.size()));
}

std::vector<Attr> Attr::nested() const
{
	return parse_attrs(data.data(), data.size());
}

std::vector<Attr> parse_attrs(const uint8_t *p, size_t len)
{
	std::vector<Attr> out;
	size_t off = 0;
	while (len - off >= 4) {
		uint16_t alen, type;
		memcpy(&alen, p + off, 2);
		memcpy(&type, p + off + 2, 2);
		// A length below 4 would not cover the attribute's own header, and 0 would keep the loop
		// on the spot.
		if (alen < 4 || alen > len - off)
			break;
		out.push_back(Attr{type, std::vector<uint8_t>(p + off + 4, p + off + alen)});
		off += MNL_ALIGN(alen);
		// The last attribute may come without padding: length 6 moves off by 8, past len, and the
		// unsigned len - off would wrap to a huge number.
		if (off > len)
			break;
	}
	return out;
}

// Returns the first match, compared without flag bits; the pointer lives as long as attrs is
// unchanged.
const Attr *Req::find(uint16_t id) const
{
	for (const auto &a : attrs)
		if (a.id() == id)
			return &a;
	return nullptr;
}

Req decode(const std::vector<uint8_t> &dgram)
{
	Req r;
	r.bytes = dgram;
	if (dgram.size() < sizeof(r.hdr))
		return r;
	memcpy(&r.hdr, dgram.data(), sizeof(r.hdr));
	// Takes the smaller of stated and real length, so neither trailing bytes nor an overstated
	// header is parsed.
	const size_t len = r.hdr.nlmsg_len < dgram.size() ? r.hdr.nlmsg_len : dgram.size();
	if (len >= MNL_NLMSG_HDRLEN + 4) {
		r.cmd = dgram[16];
		r.version = dgram[17];
		memcpy(&r.reserved, &dgram[18], 2);
		r.attrs = parse_attrs(dgram.data() + 20, len - 20);
	}
	return r;
}

Builder::Builder(uint16_t type, uint16_t flags, uint32_t seq, uint32_t portid) : buf_(16384, 0)
{
	// nlh_ points into buf_, which therefore must never be resized.
	nlh_ = mnl_nlmsg_put_header(buf_.data());
	nlh_->nlmsg_type = type;
	nlh_->nlmsg_flags = flags;
	nlh_->nlmsg_seq = seq;
	nlh_->nlmsg_pid = portid;
}

// Must come before the attributes, since libmnl appends this header at the current end.
Builder &Builder::genl(uint8_t cmd, uint8_t version)
{
	auto *g = static_cast<struct genlmsghdr *>(mnl_nlmsg_put_extra_header(nlh_, sizeof(struct genlmsghdr)));
	g->cmd = cmd;
	g->version = version;
	return *this;
}

Builder &Builder::u8(uint16_t type, uint8_t v)
{
	mnl_attr_put_u8(nlh_, type, v);
	return *this;
}

Builder &Builder::u16(uint16_t type, uint16_t v)
{
	mnl_attr_put_u16(nlh_, type, v);
	return *this;
}

Builder &Builder::u32(uint16_t type, uint32_t v)
{
	mnl_attr_put_u32(nlh_, type, v);
	return *this;
}

Builder &Builder::strz(uint16_t type, const char *s)
{
	mnl_attr_put_strz(nlh_, type, s);
	return *this;
}

Builder &Builder::data(uint16_t type, const void *p, size_t len)
{
	static const uint8_t nothing = 0;
	// An empty attribute still gets a valid address to copy zero bytes from.
	mnl_attr_put(nlh_, type, len, p ? p : &nothing);
	return *this;
}

Builder &Builder::flag(uint16_t type)
{
	return data(type, nullptr, 0);
}

Builder &Builder::nest(uint16_t type)
{
	nests_.push_back(mnl_attr_nest_start(nlh_, type));
	return *this;
}

Builder &Builder::end()
{
	// Writes the final length into the innermost open nest; there must be one.
	mnl_attr_nest_end(nlh_, nests_.back());
	nests_.pop_back();
	return *this;
}

std::vector<uint8_t> Builder::bytes() const
{
	return std::vector<uint8_t>(buf_.begin(), buf_.begin() + nlh_->nlmsg_len);
}

namespace {

// 1 and 2 are the text and offset attributes. raw follows unchecked, which lets a test send
// malformed ones.
void put_ext(struct nlmsghdr *nlh, const ExtAck &ext)
{
	if (ext.msg)
		mnl_attr_put_strz(nlh, 1, ext.msg);
	if (ext.offs)
		mnl_attr_put_u32(nlh, 2, *ext.offs);
	for (const auto &[type, data] : ext.raw)
		mnl_attr_put(nlh, type, data.size(), data.data());
}

bool has_ext(const ExtAck &ext)
{
	return ext.msg || ext.offs || !ext.raw.empty();
}

} // namespace

std::vector<uint8_t> ack(const Req &req, int err, uint32_t portid, const ExtAck &ext, bool capped)
{
	std::vector<uint8_t> buf(16384, 0);
	struct nlmsghdr *nlh = mnl_nlmsg_put_header(buf.data());
	nlh->nlmsg_type = NLMSG_ERROR;
	nlh->nlmsg_seq = req.hdr.nlmsg_seq;
	nlh->nlmsg_pid = portid;
	// For a 20-byte request the message without extras is 16 + 4 + 16 = 36 bytes capped and 40
	// echoed in full. The request must hold at least a header.
	size_t echo = capped ? sizeof(struct nlmsghdr) : req.bytes.size();
	auto *e = static_cast<struct nlmsgerr *>(mnl_nlmsg_put_extra_header(nlh, sizeof(int) + echo));
	e->error = err;
	memcpy(&e->msg, req.bytes.data(), echo);
	if (capped)
		nlh->nlmsg_flags |= NLM_F_CAPPED;
	if (has_ext(ext)) {
		nlh->nlmsg_flags |= NLM_F_ACK_TLVS;
		put_ext(nlh, ext);
	}
	buf.resize(nlh->nlmsg_len);
	return buf;
}

std::vector<uint8_t> done(uint32_t seq, uint32_t portid, int status, const ExtAck &ext)
{
	std::vector<uint8_t> buf(16384, 0);
	struct nlmsghdr *nlh = mnl_nlmsg_put_header(buf.data());
	nlh->nlmsg_type = NLMSG_DONE;
	nlh->nlmsg_flags = NLM_F_MULTI;
	nlh->nlmsg_seq = seq;
	nlh->nlmsg_pid = portid;
	auto *s = static_cast<int *>(mnl_nlmsg_put_extra_header(nlh, sizeof(int)));
	*s = status;
	if (has_ext(ext)) {
		nlh->nlmsg_flags |= NLM_F_ACK_TLVS;
		put_ext(nlh, ext);
	}
	buf.resize(nlh->nlmsg_len);
	return buf;
}

// Adds no padding: libmnl already rounds each message up to 4 bytes.
std::vector<uint8_t> concat(const std::vector<std::vector<uint8_t>> &msgs)
{
	std::vector<uint8_t> out;
	for (const auto &m : msgs)
		out.insert(out.end(), m.begin(), m.end());
	return out;
}

} // namespace nl_msg
