// The live-migration providers this layer defines, offered to the provider
// framework when the library is loaded: the kernel provider (virtio admin
// opcodes, admin command-set version 19) and the vdpa provider (its class
// and command set, version 18). The vdpa provider so far only sets the
// context's admin command-set version.
#include <plix/plix_vq_admin.h>
#include <vnet_io_engine/zarnik_lm_prov.h>
#include <zarnik/zarnik_log.h>
#include <zarnik_lm/zarnik_lm_kernel.h>

#include "kernel_internal.h"

namespace {

constexpr uint16_t kernel_spec_version = 19;
constexpr uint16_t vdpa_spec_version = 18;

// The version asked for, or the provider's own when the caller asks for 0.
void spec_version_set(zarnik_context *ctx, const zarnik_lm_prov_init_attr *attr, uint16_t own)
{
	ctx->caps.spec_version = attr && attr->spec_ver ? attr->spec_ver : own;
}

int kernel_init(zarnik_context *ctx, const zarnik_lm_prov_init_attr *attr)
{
	spec_version_set(ctx, attr, kernel_spec_version);
	return 0;
}

int vdpa_init(zarnik_context *ctx, const zarnik_lm_prov_init_attr *attr)
{
	spec_version_set(ctx, attr, vdpa_spec_version);
	return 0;
}

void lm_uninit(zarnik_context *ctx)
{
	ctx->caps.spec_version = 0;
}

// A provider's information, start, end and type; the slots left empty
// answer the framework's defaults. Built by a constant expression, so it
// is complete before the load-time offer below runs.
constexpr zarnik_lm_prov_ops lm_table(const char *name, int (*init)(zarnik_context *, const zarnik_lm_prov_init_attr *),
				      enum zarnik_lm_provider (*type)())
{
	zarnik_lm_prov_ops ops{};
	ops.info = {name, 0};
	ops.init = init;
	ops.uninit = lm_uninit;
	ops.prov_type_get = type;
	return ops;
}

constexpr size_t kernel_admin_cmd_hdr_len = sizeof(plix_virtio_admin_cmd_hdr_v1_3);
static_assert(kernel_admin_cmd_hdr_len == 24);

int kernel_admin_init(zarnik_device *dev, bool has_admin_vq)
{
	const zarnik_lm_admin_tables *t = zarnik::lm::admin_tables();
	return t && t->init ? t->init(dev, has_admin_vq) : 0;
}

void kernel_admin_uninit(zarnik_device *dev, bool has_admin_vq)
{
	const zarnik_lm_admin_tables *t = zarnik::lm::admin_tables();
	if (t && t->uninit)
		t->uninit(dev, has_admin_vq);
}

constexpr zarnik_lm_prov_ops kernel_table()
{
	zarnik_lm_prov_ops ops = lm_table("kernel", kernel_init, [] { return ZARNIK_LM_PROV_KERNEL; });
	ops.lm_emu_dev_init = zarnik::lm::kernel_emu_dev_init;
	ops.lm_emu_dev_uninit = zarnik::lm::kernel_emu_dev_uninit;
	ops.state_recover = zarnik::lm::kernel_state_recover;
	ops.is_dev_active = zarnik::lm::kernel_is_dev_active;
	ops.admin_init = kernel_admin_init;
	ops.admin_uninit = kernel_admin_uninit;
	ops.admin_cmd_hdr_len_get = [] { return kernel_admin_cmd_hdr_len; };
	ops.admin_process_fn_init = [](plix_vq_admin_create_attr *attr) {
		attr->adm_process_fn = zarnik_kernel_admin_cmd_dispatcher;
		return 0;
	};
	return ops;
}

constexpr zarnik_lm_prov_ops kernel_ops = kernel_table();
constexpr zarnik_lm_prov_ops vdpa_ops = lm_table("vdpa", vdpa_init, [] { return ZARNIK_LM_PROV_VDPA; });

} // namespace

// Offers both providers when the library is loaded. Nothing references it:
// whatever links this layer carries it (--undefined).
extern "C" __attribute__((constructor)) void zarnik_lm_provs_offer()
{
	if (zarnik_lm_prov_ops_offer(&kernel_ops) || zarnik_lm_prov_ops_offer(&vdpa_ops))
		ZARNIK_LOG_ERR("Failed to offer the live-migration providers");
}
