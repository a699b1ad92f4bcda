// Dispatchers of the admin-queue table. Admin-queue creation is in prov_attr.cc.

#include <cerrno>

#include "prov_active.h"

using zarnik::prov::admin_table;
using zarnik::prov::call;
using zarnik::prov::call_or;

using ops_t = zarnik_admin_vq_ops;

extern "C" {

// The table is looked up anew on each call, from the registered provider through its queue table
// to its admin table. A null at any of the three steps, or an empty slot, makes this do nothing.
void zarnik_prov_admin_queue_destroy(struct zarnik_device *dev)
{
	call(admin_table(), &ops_t::destroy, dev);
}

int zarnik_prov_admin_queue_ready(struct zarnik_device *dev, uint16_t idx)
{
	// The 0 returned without a table or slot looks the same to the caller as a 0 from the
	// provider.
	return call_or(admin_table(), &ops_t::ready, 0, dev, idx);
}

struct plix_dma_q *zarnik_prov_admin_get_dma_q(struct zarnik_admin_vq *admin_vq)
{
	// Null stands for no provider table or an empty slot, so callers have to test the pointer
	// before using it.
	return call_or(admin_table(), &ops_t::get_dma_q, nullptr, admin_vq);
}

struct ibv_cq *zarnik_prov_admin_get_dma_cq(struct zarnik_admin_vq *admin_vq)
{
	return call_or(admin_table(), &ops_t::get_dma_cq, nullptr, admin_vq);
}

void zarnik_prov_get_admin_q(struct zarnik_device *dev, struct zarnik_prov_vq *vq)
{
	call(admin_table(), &ops_t::get_admin_q, dev, vq);
}

struct plix_virtio_admin_cmd_layout *zarnik_prov_admin_cmd_layout_get(struct plix_vq_cmd *cmd)
{
	return call_or(admin_table(), &ops_t::get_cmd_layout, nullptr, cmd);
}

void zarnik_prov_admin_cmd_complete(struct plix_vq_cmd *cmd, int status, int status_qualifier, bool dnr)
{
	call(admin_table(), &ops_t::cmd_complete, cmd, status, status_qualifier, dnr);
}

size_t zarnik_prov_admin_cmd_get_total_len(struct plix_vq_cmd *cmd)
{
	// A length of 0 can mean that no provider answered, not only that the command is empty.
	return call_or(admin_table(), &ops_t::cmd_len_get, 0, cmd);
}

size_t zarnik_prov_admin_cmd_specific_data_len_get(struct plix_vq_cmd *cmd)
{
	return call_or(admin_table(), &ops_t::cmd_data_len_get, 0, cmd);
}

size_t zarnik_prov_admin_cmd_out_len_get(struct plix_vq_cmd *cmd)
{
	return call_or(admin_table(), &ops_t::cmd_out_len_get, 0, cmd);
}

size_t zarnik_prov_admin_cmd_hdr_len_get(struct plix_vq_cmd *cmd)
{
	return call_or(admin_table(), &ops_t::cmd_hdr_len_get, 0, cmd);
}

void **zarnik_prov_admin_cmd_priv(struct plix_vq_cmd *cmd)
{
	return call_or(admin_table(), &ops_t::cmd_priv, nullptr, cmd);
}

// The dispatcher itself never calls done_fn. With no table or an empty slot it returns -EOPNOTSUPP
// at once and no completion follows, so the caller must finish the command on that path. Lengths
// and offset go to the provider unchecked.
int zarnik_prov_admin_cmd_layout_data_read(struct plix_vq_cmd *cmd, size_t total_len, void *lbuf,
					   uint32_t lbuf_mkey, zarnik_prov_cmd_done_fn done_fn, size_t layout_offset)
{
	return call_or(admin_table(), &ops_t::cmd_layout_read, -EOPNOTSUPP, cmd, total_len, lbuf, lbuf_mkey,
		       done_fn, layout_offset);
}

int zarnik_prov_admin_cmd_layout_data_write(struct plix_vq_cmd *cmd, size_t total_len, void *lbuf,
					    uint32_t lbuf_mkey, zarnik_prov_cmd_done_fn done_fn)
{
	return call_or(admin_table(), &ops_t::cmd_layout_write, -EOPNOTSUPP, cmd, total_len, lbuf, lbuf_mkey,
		       done_fn);
}

} // extern "C"
