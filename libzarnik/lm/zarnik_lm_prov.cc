// The live-migration providers this layer defines, offered to the provider
// framework when the library is loaded: the kernel provider (virtio admin
// opcodes, admin specification version 19) and the vdpa provider (its class
// and command set, version 18). So far each sets the context's admin
// specification version.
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

const zarnik_lm_prov_ops kernel_ops = {
	.info = {"kernel", 0},
	.init = kernel_init,
	.uninit = lm_uninit,
	.lm_emu_dev_init = nullptr,
	.lm_emu_dev_uninit = nullptr,
	.state_recover = nullptr,
	.is_dev_active = nullptr,
	.admin_init = nullptr,
	.admin_uninit = nullptr,
	.admin_cmd_hdr_len_get = nullptr,
	.admin_process_fn_init = nullptr,
	.admin_process_fn_uninit = nullptr,
	.prov_type_get = [] { return ZARNIK_LM_PROV_KERNEL; },
};

const zarnik_lm_prov_ops vdpa_ops = {
	.info = {"vdpa", 0},
	.init = vdpa_init,
	.uninit = lm_uninit,
	.lm_emu_dev_init = nullptr,
	.lm_emu_dev_uninit = nullptr,
	.state_recover = nullptr,
	.is_dev_active = nullptr,
	.admin_init = nullptr,
	.admin_uninit = nullptr,
	.admin_cmd_hdr_len_get = nullptr,
	.admin_process_fn_init = nullptr,
	.admin_process_fn_uninit = nullptr,
	.prov_type_get = [] { return ZARNIK_LM_PROV_VDPA; },
};

} // namespace

// Offers both providers when the library is loaded. Nothing references it:
// whatever links this layer carries it (--undefined).
extern "C" __attribute__((constructor)) void zarnik_lm_provs_offer()
{
	if (zarnik_lm_prov_ops_offer(&kernel_ops) || zarnik_lm_prov_ops_offer(&vdpa_ops))
		ZARNIK_LOG_ERR("Failed to offer the live-migration providers");
}
