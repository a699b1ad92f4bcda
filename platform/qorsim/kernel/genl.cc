/*
 * Builds and reads netlink messages as byte vectors. A Writer begins with a header of zero length,
 * takes the generic header and attributes in call order, and has its real length filled in by
 * finish(), which must come last. Nested attributes work alike: nest_start() leaves a provisional
 * length for nest_end() to patch. parse_attrs() goes the other way, giving Attr views that point
 * into the caller's buffer, which must outlive them.
 */
#include "kernel/genl.h"

#include <cstring>

namespace qorsim::genl {

namespace {

constexpr uint16_t kNlaTypeMask = 0x3fff;
constexpr uint16_t kNlaFNested = 0x8000;
constexpr uint16_t kErrAttrMsg = 1, kErrAttrOffs = 2;

void put_attr(std::vector<uint8_t> &buf, uint16_t type, const void *data, size_t len)
{
	// The length counts the 4-byte header and the payload but not the padding: 5 bytes of payload
	// give 9 here and take up 12. It has 16 bits, so len may be at most 65531.
	const uint16_t alen = uint16_t(4 + len);
	const size_t at = buf.size();
	buf.resize(at + align4(alen), 0);
	memcpy(&buf[at], &alen, 2);
	memcpy(&buf[at + 2], &type, 2);
	if (len)
		memcpy(&buf[at + 4], data, len);
}

} // namespace

Writer::Writer(uint16_t type, uint16_t flags, uint32_t seq, uint32_t pid) : buf_(kNlHdr, 0)
{
	NlHdr h{0, type, flags, seq, pid};
	memcpy(buf_.data(), &h, sizeof(h));
}

void Writer::genl(uint8_t cmd, uint8_t version)
{
	const uint8_t hdr[kGenlHdr] = {cmd, version, 0, 0};
	buf_.insert(buf_.end(), hdr, hdr + sizeof(hdr));
}

void Writer::put(uint16_t type, const void *data, size_t len)
{
	put_attr(buf_, type, data, len);
}

size_t Writer::nest_start(uint16_t type)
{
	const size_t at = buf_.size();
	put_attr(buf_, uint16_t(type | kNlaFNested), nullptr, 0);
	return at;
}

void Writer::nest_end(size_t at)
{
	// Runs from the nest's own header through its last child, padding included. `at` is an offset,
	// so it survives a reallocation of buf_.
	const uint16_t len = uint16_t(buf_.size() - at);
	memcpy(&buf_[at], &len, 2);
}

std::vector<uint8_t> Writer::finish()
{
	const uint32_t len = uint32_t(buf_.size());
	memcpy(buf_.data(), &len, 4);
	return std::move(buf_);
}

uint16_t Attr::u16() const
{
	uint16_t v;
	memcpy(&v, data, 2);
	return v;
}

uint32_t Attr::u32() const
{
	uint32_t v;
	memcpy(&v, data, 4);
	return v;
}

bool Attr::is_strz() const
{
	// The first NUL must also be the last byte; the length test comes first to keep data[len - 1]
	// in bounds.
	return len >= 1 && data[len - 1] == 0 && memchr(data, 0, len) == data + len - 1;
}

std::string Attr::str() const
{
	return std::string(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), len));
}

bool parse_attrs(const uint8_t *msg, size_t begin, size_t end, std::vector<Attr> &out, size_t &bad)
{
	size_t off = begin;
	while (off < end) {
		uint16_t alen, type;
		if (end - off < 4) {
			bad = off;
			return false;
		}
		memcpy(&alen, msg + off, 2);
		memcpy(&type, msg + off + 2, 2);
		if (alen < 4 || alen > end - off) {
			bad = off;
			return false;
		}
		out.push_back(Attr{uint16_t(type & kNlaTypeMask), msg + off + 4, size_t(alen) - 4, off});
		// Padding may carry off up to 3 bytes past end; the loop test then stops before end - off
		// could wrap.
		off += align4(alen);
	}
	return true;
}

std::vector<uint8_t> ack(const uint8_t *req, size_t reqlen, int err, const ExtAck &ext, uint32_t portid,
			 bool cap_ack, bool ext_ack)
{
	NlHdr rh;
	memcpy(&rh, req, sizeof(rh));
	uint16_t flags = 0;
	// Success is never echoed, whatever cap_ack says.
	const bool echo = err && !cap_ack;
	if (!echo)
		flags |= kFCapped;
	std::vector<uint8_t> tlvs;
	if (ext_ack && !ext.msg.empty())
		put_attr(tlvs, kErrAttrMsg, ext.msg.c_str(), ext.msg.size() + 1);
	if (ext_ack && err && ext.offs)
		put_attr(tlvs, kErrAttrOffs, &*ext.offs, 4);
	if (!tlvs.empty())
		flags |= kFAckTlvs;

	std::vector<uint8_t> m(kNlHdr, 0);
	const int32_t code = err;
	m.insert(m.end(), reinterpret_cast<const uint8_t *>(&code), reinterpret_cast<const uint8_t *>(&code) + 4);
	if (echo) {
		m.insert(m.end(), req, req + reqlen);
		m.resize(align4(m.size()), 0);
	} else {
		m.insert(m.end(), req, req + kNlHdr);
	}
	m.insert(m.end(), tlvs.begin(), tlvs.end());
	NlHdr h{uint32_t(m.size()), kNlmsgError, flags, rh.seq, portid};
	memcpy(m.data(), &h, sizeof(h));
	return m;
}

std::vector<uint8_t> done(uint32_t seq, uint32_t portid)
{
	std::vector<uint8_t> m(kNlHdr + 4, 0);
	NlHdr h{uint32_t(m.size()), kNlmsgDone, kFMulti, seq, portid};
	memcpy(m.data(), &h, sizeof(h));
	return m;
}

} // namespace qorsim::genl
