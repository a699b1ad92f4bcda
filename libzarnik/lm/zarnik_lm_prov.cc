// The live-migration providers this layer defines, offered to the provider
// framework when the library is loaded: the kernel provider (virtio admin
// opcodes, admin command-set version 19) and the vdpa provider (its class
// and command set, version 18). So far each sets the context's admin
// command-set version.
#include <vnet_io_engine/zarnik_lm_prov.h>
#include <zarnik/zarnik_log.h>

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

// A provider's table: so far only its information, start, end and type;
// the slots left empty answer the framework's defaults. Built by a constant
// expression, so it is complete before the load-time offer below runs.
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

constexpr zarnik_lm_prov_ops kernel_ops = lm_table("kernel", kernel_init, [] { return ZARNIK_LM_PROV_KERNEL; });
constexpr zarnik_lm_prov_ops vdpa_ops = lm_table("vdpa", vdpa_init, [] { return ZARNIK_LM_PROV_VDPA; });

} // namespace

// Offers both providers when the library is loaded. Nothing references it:
// whatever links this layer carries it (--undefined).
extern "C" __attribute__((constructor)) void zarnik_lm_provs_offer()
{
	if (zarnik_lm_prov_ops_offer(&kernel_ops) || zarnik_lm_prov_ops_offer(&vdpa_ops))
		ZARNIK_LOG_ERR("Failed to offer the live-migration providers");
}
