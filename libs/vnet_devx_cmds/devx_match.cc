// Flow-match parameter builders: the outer layer-2-to-4 header fields of a
// steering rule's mask and value.
#include <cstdlib>
#include <cstring>

#include <qor5/qor5dv.h>
#include <zarnik/zarnik_log.h>

#include <fwif/objects.h>

#include "devx_cmd.h"
#include "vnet_devx_cmds/vnet_devx_cmds.h"

using namespace vnet_devx;

namespace {

namespace fm = fwif::flow_match;

constexpr size_t kMatchBufLen = fm::BUF_LEN;
// One allocation holds the parameter header with the match buffer directly behind it, so a single
// free() releases both.
constexpr size_t kMatchParamLen = sizeof(qor5dv_flow_match_parameters) + kMatchBufLen;
static_assert(kMatchParamLen == 520);

constexpr uint8_t kIpProtoTcp = 6, kIpProtoUdp = 17;

void *buf(qor5dv_flow_match_parameters *p)
{
	return p->match_buf;
}

// match_sz counts the buffer alone, without the header. Each function that writes fields calls
// this first, because a newly allocated pair still has size 0 from calloc().
void sized(qor5dv_flow_match_parameters *mask, qor5dv_flow_match_parameters *value)
{
	mask->match_sz = kMatchBufLen;
	value->match_sz = kMatchBufLen;
}

// Sets a field of both: mask `m`, value `v`.
void field(qor5dv_flow_match_parameters *mask, qor5dv_flow_match_parameters *value, Field f, uint64_t m,
	   uint64_t v)
{
	// A bit takes part in the match only where the mask is 1, so mask and value are always written
	// together and at the same offset.
	put(buf(mask), f, m);
	put(buf(value), f, v);
}

bool buffers_ok(const qor5dv_flow_match_parameters *mask, const qor5dv_flow_match_parameters *value)
{
	if (!mask) {
		ZARNIK_LOG_ERR("match's mask buf is NULL");
		return false;
	}
	if (!value) {
		ZARNIK_LOG_ERR("match's value buf is NULL");
		return false;
	}
	return true;
}

} // namespace

// Allocates a zeroed mask and value, which as they stand restrict nothing. *mask and *value are
// written only when both allocations succeed, and the caller releases them with
// qor_devx_match_lyr_2_4_delete(). A null argument gives -1, a failed allocation a negative errno.
extern "C" int qor_devx_match_lyr_2_4_new(struct qor5dv_flow_match_parameters **mask,
					  struct qor5dv_flow_match_parameters **value)
{
	if (!mask) {
		ZARNIK_LOG_ERR("pointer to mask is NULL");
		return -1;
	}
	if (!value) {
		ZARNIK_LOG_ERR("pointer to value is NULL");
		return -1;
	}
	auto *m = static_cast<qor5dv_flow_match_parameters *>(calloc(1, kMatchParamLen));
	if (!m) {
		// Saved first because the logging may change errno before it is returned.
		const int err = errno;
		ZARNIK_LOG_ERR("Failed to allocate  match's mask buf of size[%lu], err(%s)", (unsigned long)kMatchParamLen,
			       strerror(err));
		return -err;
	}
	auto *v = static_cast<qor5dv_flow_match_parameters *>(calloc(1, kMatchParamLen));
	if (!v) {
		const int err = errno;
		ZARNIK_LOG_ERR("Failed to allocate match's value buf of size[%lu], err(%s)",
			       (unsigned long)kMatchParamLen, strerror(err));
		// The mask has not been handed out yet, so it would leak if it were not freed here.
		free(m);
		return -err;
	}
	*mask = m;
	*value = v;
	return 0;
}

// Sets the IP version and protocol, where 0 means any. With vlan_tag set and promisc clear it also
// demands VLAN id 0; in the other cases the VLAN field is left as it was.
extern "C" int qor_devx_match_lyr_2_4_init(uint8_t ip_version, uint8_t ip_protocol,
					   struct qor5dv_flow_match_parameters *mask,
					   struct qor5dv_flow_match_parameters *value, bool vlan_tag, bool promisc)
{
	if (!buffers_ok(mask, value))
		return -EINVAL;
	sized(mask, value);
	// Version 4 gives mask 0xf and value 4, an exact match. Version 0 gives mask 0, so the field
	// is ignored; the protocol below works the same way with mask 0xff.
	field(mask, value, fm::IP_VERSION, ip_version ? 0xf : 0, ip_version);
	field(mask, value, fm::IP_PROTOCOL, ip_protocol ? 0xff : 0, ip_protocol);
	/* Untagged or priority-tagged frames only. */
	if (vlan_tag && !promisc)
		field(mask, value, fm::FIRST_VID, 0xfff, 0);
	return 0;
}

// Matches IPv4 TCP or UDP. It overwrites the version and protocol that
// qor_devx_match_lyr_2_4_init() may have set, and leaves the other fields of the pair alone.
extern "C" int qor_devx_match_port_init(struct qor5dv_flow_match_parameters *mask,
					struct qor5dv_flow_match_parameters *value, uint16_t src_port,
					uint16_t dst_port, bool is_tcp)
{
	if (!buffers_ok(mask, value))
		return -EINVAL;
	sized(mask, value);
	field(mask, value, fm::IP_VERSION, 0xf, 4);
	field(mask, value, fm::IP_PROTOCOL, 0xff, is_tcp ? kIpProtoTcp : kIpProtoUdp);
	// Port 0 stands for any port: the field is not touched, so in a fresh pair its mask stays 0.
	// TCP and UDP ports are separate fields, so the choice must agree with the protocol set above.
	if (src_port)
		field(mask, value, is_tcp ? fm::TCP_SPORT : fm::UDP_SPORT, 0xffff, src_port);
	if (dst_port)
		field(mask, value, is_tcp ? fm::TCP_DPORT : fm::UDP_DPORT, 0xffff, dst_port);
	return 0;
}

// Both addresses are six bytes in wire order. A mask of ff:ff:ff:ff:ff:ff matches one address;
// 01:00:00:00:00:00 in both mask and value matches every group address. A null argument makes the
// call do nothing, without a log line.
extern "C" void qor_devx_match_set_mac_dst(const uint8_t *mask_mac, const uint8_t *value_mac,
					   struct qor5dv_flow_match_parameters *mask,
					   struct qor5dv_flow_match_parameters *value)
{
	if (!mask_mac || !value_mac || !mask || !value)
		return;
	sized(mask, value);
	/* dmac_47_16 and dmac_15_0 are six consecutive bytes. */
	static_assert(fm::DMAC_15_0.bit == fm::DMAC_47_16.end() && fm::DMAC_47_16.bit % 8 == 0);
	// The bytes are already in wire order, so they are copied as they are instead of going through
	// put(), which takes a number. The assertion above is what lets one copy fill both fields.
	memcpy(static_cast<uint8_t *>(buf(mask)) + fm::DMAC_47_16.bit / 8, mask_mac, 6);
	memcpy(static_cast<uint8_t *>(buf(value)) + fm::DMAC_47_16.bit / 8, value_mac, 6);
}

// Matches one VLAN id exactly, replacing the id 0 that qor_devx_match_lyr_2_4_init() may have
// written, so call it after that. Only the low 12 bits count: 0x1064 is matched as 0x064, which is
// VLAN 100.
extern "C" void qor_devx_match_set_vlan_dst(struct qor5dv_flow_match_parameters *mask,
					    struct qor5dv_flow_match_parameters *value, uint16_t vlan_id)
{
	if (!mask || !value)
		return;
	sized(mask, value);
	field(mask, value, fm::FIRST_VID, 0xfff, vlan_id & 0xfff);
}

// Either pointer may be null, since free() ignores null.
extern "C" void qor_devx_match_lyr_2_4_delete(struct qor5dv_flow_match_parameters *mask,
					      struct qor5dv_flow_match_parameters *value)
{
	free(mask);
	free(value);
}
