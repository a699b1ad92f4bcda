// Opening an RDMA device by name, and the capability queries (QUERY_HCA_CAP,
// general device capabilities).
#include <infiniband/verbs.h>

#include <cstring>

#include <qor5/qor5dv.h>
#include <zarnik/zarnik_log.h>

#include "devx_cmd.h"
#include "vnet_devx_cmds/vnet_devx_cmds.h"

using namespace vnet_devx;

namespace {

// Names are compared over at most 64 characters, so two names that differ only past that point
// count as equal.
constexpr size_t kNameCompareLen = 64;

namespace caps = fwif::hca_cap;
namespace gen = fwif::hca_cap::general;

// The raw output of one capability query. cap() takes a field relative to the capability page and
// reads it at its place in the whole output. The bytes start uninitialised, so read them only
// after query_general_caps() has returned 0.
struct CapOut {
	uint8_t bytes[caps::OUT_LEN];
	uint64_t cap(Field f) const { return get(bytes, f.at(caps::PAGE)); }
};

// Fills out with the general capability page; the three capability getters below all go through
// it. Returns 0 or a negative errno, as general_cmd() does.
int query_general_caps(struct ibv_context *ctx, CapOut &out)
{
	uint8_t in[caps::IN_LEN] = {};
	put(in, hdr::OPCODE, op::QUERY_HCA_CAP);
	put(in, hdr::OP_MOD, fwif::cap_page::GENERAL);
	memset(out.bytes, 0, sizeof(out.bytes));
	return general_cmd(ctx, in, sizeof(in), out.bytes, sizeof(out.bytes));
}

} // namespace

// Opens the first listed device whose name matches and hands the context to the caller, or returns
// NULL. A null argument is logged but does not set errno.
extern "C" struct ibv_context *qor_dv_open_device(const char *name, struct qor5dv_context_attr *attr)
{
	if (!name) {
		ZARNIK_LOG_ERR("Failed to open device, name is NULL");
		return nullptr;
	}
	if (!attr) {
		ZARNIK_LOG_ERR("Failed to open device, attr is NULL");
		return nullptr;
	}
	int num = 0;
	struct ibv_device **list = ibv_get_device_list(&num);
	if (!list) {
		ZARNIK_LOG_ERR("Failed to get device list, err(%s)", strerror(errno));
		return nullptr;
	}
	// Kept apart from ctx so that a device that was found but failed to open is not also reported
	// as missing.
	struct ibv_context *ctx = nullptr;
	bool found = false;
	for (int i = 0; i < num && list[i]; i++) {
		const char *dev_name = ibv_get_device_name(list[i]);
		if (!dev_name || strncmp(dev_name, name, kNameCompareLen) != 0)
			continue;
		found = true;
		ctx = qor5dv_open_device(list[i], attr);
		if (!ctx)
			ZARNIK_LOG_ERR("Failed to open device %s", name);
		break;
	}
	if (!found)
		ZARNIK_LOG_ERR("device name %s not found", name);
	// Must come after the open, because list[i] may not be used once the list is freed. The opened
	// context stays valid.
	ibv_free_device_list(list);
	return ctx;
}

extern "C" uint32_t qor_devx_get_max_sf(struct ibv_context *ctx)
{
	if (!ctx) {
		ZARNIK_LOG_ERR("Failed to query max sf, context is NULL");
		return 0;
	}
	CapOut out;
	const int ret = query_general_caps(ctx, out);
	if (ret) {
		const char *name = ctx->device ? ibv_get_device_name(ctx->device) : nullptr;
		ZARNIK_LOG_ERR("Failed to query %s hca cap, err(%d)", name ? name : "(unknown)", ret);
		return 0;
	}
	// A non-zero explicit count wins; otherwise the limit comes from its base-2 logarithm, so a
	// logarithm of 8 gives 256. A logarithm of 0 still gives 1, which leaves a result of 0 to mean
	// failure.
	const uint32_t max_num_sf = uint32_t(out.cap(gen::MAX_NUM_SF));
	if (max_num_sf)
		return max_num_sf;
	return 1u << out.cap(gen::LOG_MAX_SF);
}

extern "C" int qor_devx_query_relaxed_ordering_caps(struct ibv_context *ctx,
						    struct qor_devx_relaxed_ordering_caps *caps)
{
	if (!ctx || !caps)
		return -EINVAL;
	CapOut out;
	const int ret = query_general_caps(ctx, out);
	if (ret)
		return ret;
	caps->relaxed_ordering_write_pci_enabled = out.cap(gen::RELAXED_ORDERING_WRITE_PCI_ENABLED);
	caps->relaxed_ordering_write = out.cap(gen::RELAXED_ORDERING_WRITE);
	caps->relaxed_ordering_read = out.cap(gen::RELAXED_ORDERING_READ);
	return 0;
}

// 0xffff reports a null context or a failed query; the errno code itself is not passed on.
extern "C" uint16_t vnet_devx_get_dev_vhca_id(struct ibv_context *ctx)
{
	if (!ctx)
		return 0xffff;
	CapOut out;
	if (query_general_caps(ctx, out))
		return 0xffff;
	return uint16_t(out.cap(gen::VHCA_ID));
}
