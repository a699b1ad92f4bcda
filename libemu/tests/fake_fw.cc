/*
 * Answers firmware commands from in-memory tables of capability pages and functions. The platform
 * doubles at the end forward to the fake in g_fw, which must be set before they run. A command is
 * logged, then checked against the transport error and the injected faults, and only then decoded
 * and carried out. Allocation failures are kept in a separate global list that the plix_calloc
 * double consults, so they outlast any one fake unless cleared.
 */
#include "fake_fw.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <infiniband/verbs.h>
#include <qor5/qor5dv.h>

namespace plix_test {

FakeFw *g_fw;

// Bit 0 is the top bit of byte 0. Writing 0x0b03 with width 16 at offset 0 puts 0x0b in byte 0 and
// 0x03 in byte 1. Zero bits are cleared too, so a field can be overwritten, and a write past the
// buffer aborts.
void be_put(std::vector<uint8_t> &buf, size_t bit_off, unsigned width, uint64_t value)
{
	for (unsigned i = 0; i < width; i++) {
		const size_t bit = bit_off + i;
		const bool one = (value >> (width - 1 - i)) & 1;
		const uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));

		if (bit / 8 >= buf.size())
			abort();
		if (one)
			buf[bit / 8] |= mask;
		else
			buf[bit / 8] &= static_cast<uint8_t>(~mask);
	}
}

// Takes no buffer length, so the caller must know that the whole field lies inside.
uint64_t be_get(const uint8_t *buf, size_t bit_off, unsigned width)
{
	uint64_t v = 0;

	for (unsigned i = 0; i < width; i++) {
		const size_t bit = bit_off + i;
		v = (v << 1) | ((buf[bit / 8] >> (7 - bit % 8)) & 1);
	}
	return v;
}

FakeFw::FakeFw(int max_pfs)
{
	// set_cap() and clear_cap_page() look pages up with at(), which throws for a page not created
	// here.
	for (uint16_t page : {CAP_GENERAL, CAP_VIRTIO_NET, CAP_HOTPLUG, CAP_GENERAL_2})
		caps[page].assign(4096, 0);
	set_cap(CAP_GENERAL, 217, 1, 1);  // virtio_net_device_emulation_manager
	set_cap(CAP_GENERAL, 244, 1, 1);  // hotplug_manager
	set_cap(CAP_GENERAL, 1024, 64, (1ULL << 20) | (1ULL << 21));
	set_cap(CAP_VIRTIO_NET, 128, 8, static_cast<uint64_t>(max_pfs));
	set_cap(CAP_HOTPLUG, 0, 16, 1u << 1); // virtio-net hot-plug
	set_cap(CAP_GENERAL_2, 146, 1, 1);    // query_vuid
}

void FakeFw::set_cap(uint16_t op_mod, size_t bit_off, unsigned width, uint64_t value)
{
	be_put(caps.at(op_mod), bit_off, width, value);
}

void FakeFw::clear_cap_page(uint16_t op_mod)
{
	caps.at(op_mod).assign(4096, 0);
}

// Faults are tried in the order they were added. A spent one stays in the list with count 0 and no
// longer matches.
void FakeFw::fail(uint16_t opcode, uint8_t status, int count, std::optional<uint16_t> op_mod,
		  uint32_t syndrome)
{
	faults.push_back({opcode, op_mod, status, syndrome, count});
}

// The pointer leads into pfs or a PF's vfs, so plugging, unplugging or set_num_vfs() can
// invalidate it.
FwFunction *FakeFw::find(uint16_t vhca_id)
{
	for (auto &pf : pfs) {
		if (pf.vhca_id == vhca_id)
			return &pf;
		for (auto &vf : pf.vfs)
			if (vf.vhca_id == vhca_id)
				return &vf;
	}
	return nullptr;
}

std::vector<FwCommand> FakeFw::commands(uint16_t opcode) const
{
	std::vector<FwCommand> r;

	for (const auto &c : log)
		if (c.opcode == opcode)
			r.push_back(c);
	return r;
}

// Replaces the whole VF list of a PF that must exist. For a PF with vhca_id 2, the first two VFs
// get ids 2 * 16 + 1 = 33 and 34, and their bdfs follow the PF's own.
void FakeFw::set_num_vfs(uint16_t pf_vhca_id, int n)
{
	FwFunction *pf = find(pf_vhca_id);

	pf->vfs.clear();
	for (int i = 0; i < n; i++) {
		FwFunction vf;
		vf.bdf = static_cast<uint16_t>(pf->bdf + 1 + i);
		vf.vhca_id = static_cast<uint16_t>(pf->vhca_id * 16 + 1 + i);
		vf.vuid = "VF-" + std::to_string(pf->vhca_id) + "-" + std::to_string(i);
		pf->vfs.push_back(vf);
	}
}

namespace {

void set_status(uint8_t *out, size_t outlen, uint8_t status, uint32_t syndrome)
{
	if (outlen < 8)
		return;
	out[0] = status;
	out[4] = static_cast<uint8_t>(syndrome >> 24);
	out[5] = static_cast<uint8_t>(syndrome >> 16);
	out[6] = static_cast<uint8_t>(syndrome >> 8);
	out[7] = static_cast<uint8_t>(syndrome);
}

// Writes a function list into the output, as many entries as fit.
void write_functions(const std::vector<FwFunction> &fns, std::optional<uint16_t> reported,
		     std::vector<uint8_t> &out)
{
	// The override changes only the count, so a test can make it disagree with the entries that
	// follow.
	be_put(out, 112, 16, reported ? *reported : fns.size());
	for (size_t i = 0; i < fns.size(); i++) {
		// Entries of 8 bytes follow a 16-byte header. With a 32-byte output, entry 1 ends at (192
		// + 64) / 8 = 32 and fits; entry 2 would end at 40 and is dropped, while the count still
		// includes it.
		const size_t base = 16 * 8 + i * 64;
		if ((base + 64) / 8 > out.size())
			break;
		be_put(out, base + 0, 16, fns[i].bdf);
		be_put(out, base + 16, 16, fns[i].vhca_id);
		be_put(out, base + 32, 1, fns[i].hotplug);
		be_put(out, base + 33, 1, fns[i].max_vfs_valid);
		be_put(out, base + 34, 1, !fns[i].vfs.empty());
		be_put(out, base + 48, 16, fns[i].max_vfs);
	}
}

} // namespace

int FakeFw::handle(const void *in_v, size_t inlen, void *out_v, size_t outlen)
{
	const uint8_t *in = static_cast<const uint8_t *>(in_v);
	uint8_t *out_p = static_cast<uint8_t *>(out_v);

	if (inlen < 16)
		abort();
	const uint16_t opcode = static_cast<uint16_t>(be_get(in, 0, 16));
	const uint16_t op_mod = static_cast<uint16_t>(be_get(in, 48, 16));
	// Logged before any failure is decided, so commands() also returns the commands that were
	// refused.
	log.push_back({opcode, op_mod, std::vector<uint8_t>(in, in + inlen), outlen});

	memset(out_p, 0, outlen);
	if (transport_error) {
		errno = transport_error;
		return -transport_error;
	}
	// A fault answers before the command is decoded, so a failed plug or unplug leaves pfs
	// unchanged.
	for (auto &f : faults) {
		if (f.count > 0 && f.opcode == opcode && (!f.op_mod || *f.op_mod == op_mod)) {
			f.count--;
			set_status(out_p, outlen, f.status, f.syndrome);
			errno = EIO;
			return -EIO;
		}
	}

	// The answer is built aside and copied out only on success; a rejected command returns just
	// the status and syndrome.
	std::vector<uint8_t> out(outlen, 0);
	auto bad = [&](uint8_t status) {
		set_status(out_p, outlen, status, 0xbad);
		errno = EIO;
		return -EIO;
	};

	switch (opcode) {
	case OP_QUERY_HCA_CAP: {
		auto it = caps.find(op_mod);
		if (it == caps.end() || inlen != 16 || outlen != 16 + 4096)
			return bad(0x3);
		std::copy(it->second.begin(), it->second.end(), out.begin() + 16);
		break;
	}
	case OP_QUERY_EMULATED_FUNCTIONS_INFO:
		if (inlen != 16)
			return bad(0x3);
		if (op_mod == 1) {
			// With hotplug_listed off, a plugged PF is missing from this list, yet find() still
			// reaches it for other commands.
			std::vector<FwFunction> listed;
			for (const auto &pf : pfs)
				if (hotplug_listed || !pf.hotplug)
					listed.push_back(pf);
			write_functions(listed, reported_functions, out);
		} else if (op_mod == 3) {
			FwFunction *pf = find(static_cast<uint16_t>(be_get(in, 112, 16)));
			if (!pf)
				return bad(0x3);
			write_functions(pf->vfs, reported_functions, out);
		} else {
			return bad(0x3);
		}
		break;
	case OP_HOTPLUG_DEVICE: {
		if (inlen != 272 || outlen != 272)
			return bad(0x3);
		FwFunction pf;
		// Ids advance with each plug, but hotplug_bdf does not: a second plug reuses the same bdf
		// unless the test changes it.
		pf.vhca_id = next_vhca_id++;
		pf.bdf = hotplug_bdf;
		pf.hotplug = true;
		pf.max_vfs_valid = true;
		pf.max_vfs = static_cast<uint16_t>(be_get(in, 224, 16));
		pf.vuid = "HOTPLUG-" + std::to_string(pf.vhca_id);
		pfs.push_back(pf);
		be_put(out, 240, 16, pf.vhca_id);
		break;
	}
	case OP_HOTUNPLUG_DEVICE: {
		if (inlen != 272 || outlen != 16)
			return bad(0x3);
		const uint16_t vhca = static_cast<uint16_t>(be_get(in, 240, 16));
		// Only a PF that was hot-plugged matches, so asking to unplug a static one is rejected.
		auto it = std::find_if(pfs.begin(), pfs.end(),
				       [vhca](const FwFunction &f) { return f.vhca_id == vhca && f.hotplug; });
		if (it == pfs.end())
			return bad(0x3);
		pfs.erase(it);
		break;
	}
	case OP_QUERY_VUID: {
		if (inlen != 16 || outlen != 192)
			return bad(0x3);
		FwFunction *f = find(static_cast<uint16_t>(be_get(in, 112, 16)));
		if (!f)
			return bad(0x3);
		be_put(out, 496, 16, vuid_entries ? *vuid_entries : 1);
		// The text starts at byte 64 and holds up to 128 bytes, which fills the 192-byte output.
		// Shorter text stays zero-padded; text of 128 bytes has no terminator.
		for (size_t i = 0; i < f->vuid.size() && i < 128; i++)
			out[64 + i] = static_cast<uint8_t>(f->vuid[i]);
		break;
	}
	default:
		return bad(0x2);
	}
	memcpy(out_p, out.data(), outlen);
	return 0;
}

namespace {

// nth counts down over matching allocations; at 0 the entry is spent.
struct AllocFailure {
	size_t bytes;
	int nth;
};
std::vector<AllocFailure> alloc_failures;

} // namespace

void fail_alloc(size_t bytes, int nth)
{
	alloc_failures.push_back({bytes, nth});
}

void clear_alloc_failures()
{
	alloc_failures.clear();
}

} // namespace plix_test

using plix_test::g_fw;

extern "C" void *plix_calloc(size_t nmemb, size_t size)
{
	// With nth 2, the first allocation of that size lowers it to 1 and succeeds, and the second
	// lowers it to 0 and returns null. Later ones succeed again.
	for (auto &f : plix_test::alloc_failures) {
		if (f.nth > 0 && f.bytes == nmemb * size && --f.nth == 0)
			return nullptr;
	}
	return calloc(nmemb, size);
}

extern "C" bool qor5dv_is_supported(struct ibv_device *device)
{
	(void)device;
	return g_fw->supported;
}

extern "C" struct ibv_context *qor5dv_open_device(struct ibv_device *device, struct qor5dv_context_attr *attr)
{
	(void)device;
	// The flags are recorded even when the open is then made to fail; the opened count covers
	// successes only.
	g_fw->open_flags = attr ? attr->flags : 0;
	if (g_fw->open_fails) {
		errno = ENODEV;
		return nullptr;
	}
	g_fw->opened++;
	return new ibv_context{};
}

extern "C" int ibv_close_device(struct ibv_context *context)
{
	g_fw->closed++;
	delete context;
	return 0;
}

extern "C" int qor5dv_devx_general_cmd(struct ibv_context *context, const void *in, size_t inlen,
				       void *out, size_t outlen)
{
	(void)context;
	return g_fw->handle(in, inlen, out, outlen);
}
