/*
 * Records the arguments of the live-migration admin calls and answers them with a value the test
 * picks. Each extern "C" function passes its own name to rec(), which finds or makes the entry in
 * calls(), and then stores its arguments there. The answer comes from result(), zero by default.
 * Both outlive a single test, so reset() has to run between tests that check counts or answers.
 */
#include "lm_doubles.h"

#include <zarnik_lm/zarnik_lm_admin.h>

namespace lm_double {

std::map<std::string, Call> &calls()
{
	static std::map<std::string, Call> c;
	return c;
}

int &result()
{
	static int r = 0;
	return r;
}

void reset()
{
	calls().clear();
	result() = 0;
}

} // namespace lm_double

namespace {

// Counts up and keeps the latest device; arguments of an earlier call under the same name are
// overwritten. Map entries do not move, so the reference stays good until reset().
lm_double::Call &rec(const char *name, zarnik_device *dev)
{
	lm_double::Call &c = lm_double::calls()[name];
	c.count++;
	c.dev = dev;
	return c;
}

// Narrowed to the 16-bit status; the two device capability functions return the int as it is.
uint16_t answer()
{
	return uint16_t(lm_double::result());
}

} // namespace

extern "C" {

uint16_t zarnik_lm_dev_mode_get(zarnik_device *pf, uint16_t vf_idx, void *out)
{
	auto &c = rec(__func__, pf);
	c.vf_idx = vf_idx;
	c.out = out;
	return answer();
}

uint16_t zarnik_lm_dev_mode_set(zarnik_device *pf, uint16_t vf_idx, const void *in)
{
	auto &c = rec(__func__, pf);
	c.vf_idx = vf_idx;
	c.in = in;
	return answer();
}

uint16_t zarnik_lm_dev_cap_id_list_query(zarnik_device *pf, void *out)
{
	rec(__func__, pf).out = out;
	return answer();
}

int zarnik_lm_dev_device_cap_get(zarnik_device *pf, plix_vq_cmd *cmd)
{
	rec(__func__, pf).cmd = cmd;
	return lm_double::result();
}

int zarnik_lm_dev_device_cap_set(zarnik_device *pf, plix_vq_cmd *cmd)
{
	rec(__func__, pf).cmd = cmd;
	return lm_double::result();
}

uint16_t zarnik_lm_dev_res_obj_create(zarnik_device *pf, plix_vq_cmd *cmd)
{
	rec(__func__, pf).cmd = cmd;
	return answer();
}

uint16_t zarnik_lm_dev_res_obj_destroy(zarnik_device *pf, plix_vq_cmd *cmd)
{
	rec(__func__, pf).cmd = cmd;
	return answer();
}

uint16_t zarnik_lm_dev_parts_metadata_get(zarnik_device *pf, uint16_t vf_idx, const void *in, void *out)
{
	auto &c = rec(__func__, pf);
	c.vf_idx = vf_idx;
	c.in = in;
	c.out = out;
	return answer();
}

uint16_t zarnik_lm_dev_parts_get(zarnik_device *pf, plix_vq_cmd *cmd, uint16_t vf_idx, const void *in, size_t out_len)
{
	auto &c = rec(__func__, pf);
	c.cmd = cmd;
	c.vf_idx = vf_idx;
	c.in = in;
	c.len_a = out_len;
	return answer();
}

uint16_t zarnik_lm_dev_parts_set(zarnik_device *pf, plix_vq_cmd *cmd, uint16_t vf_idx, size_t data_len,
				 size_t hdr_len)
{
	auto &c = rec(__func__, pf);
	c.cmd = cmd;
	c.vf_idx = vf_idx;
	c.len_a = data_len;
	c.len_b = hdr_len;
	return answer();
}

} // extern "C"
