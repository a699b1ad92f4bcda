#include "host/host_mem.h"

#include <cerrno>
#include <cstring>

namespace qorsim {

namespace {

// Whether the function exists (Card::mu taken for the look-up only).
bool function_exists(Card &card, uint16_t vhca_id)
{
	std::lock_guard<std::mutex> lk(card.mu);
	return card.find_function(vhca_id) != nullptr;
}

int mem_alloc(MsgRequest &r, const HostMemReq &req)
{
	Card &card = r.card;
	if (!function_exists(card, req.vhca_id))
		return -ENODEV;
	uint64_t addr = 0;
	/* The memory is made and zeroed with no lock held; Card::mu is taken
	 * only to see that the function is still there. */
	int ret = card.memory.host_alloc(req.vhca_id, req.len, addr, [&] { return function_exists(card, req.vhca_id); });
	if (ret)
		return ret;
	append(r.payload, HostMemReply{addr});
	return 0;
}

int mem_free(MsgRequest &r, const HostMemReq &req)
{
	if (!function_exists(r.card, req.vhca_id))
		return -ENODEV;
	return r.card.memory.host_free(req.vhca_id, req.addr);
}

int mem_read(MsgRequest &r, const HostMemReq &req)
{
	if (!function_exists(r.card, req.vhca_id))
		return -ENODEV;
	if (req.len > kMaxHostIo)
		return -EINVAL;
	r.payload.resize(req.len);
	int ret = r.card.memory.host_read(req.vhca_id, req.addr, r.payload.data(), req.len);
	if (ret)
		r.payload.clear();
	return ret;
}

// The bytes to write are len of them.
bool mem_write_fits(const HostMemReq &req, size_t rest)
{
	return rest == req.len;
}

int mem_write(MsgRequest &r, const HostMemReq &req, std::span<const uint8_t> bytes)
{
	if (!function_exists(r.card, req.vhca_id))
		return -ENODEV;
	if (req.len > kMaxHostIo)
		return -EINVAL;
	return r.card.memory.host_write(req.vhca_id, req.addr, bytes.data(), bytes.size());
}

// The function's memory and host page, for the host to map.
int mem_map(MsgRequest &r, const HostFnReq &req)
{
	if (!function_exists(r.card, req.vhca_id))
		return -ENODEV;
	int err = 0;
	std::shared_ptr<HostMemory> hm = r.card.memory.host_space(req.vhca_id, err);
	if (!hm)
		return err;
	append(r.payload, HostMemMapReply{kHostMemBase, hm->span->len, hm->page->len});
	r.fds.push_back(hm->span->fd);
	r.fds.push_back(hm->page->fd);
	r.keep.push_back(hm);
	return 0;
}

// The regions of the function's memory, with the generation they are of.
int mem_regions(MsgRequest &r, const HostFnReq &req)
{
	if (!function_exists(r.card, req.vhca_id))
		return -ENODEV;
	uint64_t gen = 0;
	std::vector<HostMemRegion> regions;
	r.card.memory.host_regions(req.vhca_id, gen, regions);
	append(r.payload, gen);
	for (const HostMemRegion &reg : regions)
		append(r.payload, reg);
	return 0;
}

bool dma_writes(const HostDmaReq &req)
{
	return req.op == kDmaLocalWrite || req.op == kDmaRemoteWrite;
}

// A write carries its len bytes; a read nothing.
bool dma_fits(const HostDmaReq &req, size_t rest)
{
	return rest == (dma_writes(req) ? req.len : 0);
}

int dma(MsgRequest &r, const HostDmaReq &req, std::span<const uint8_t> bytes)
{
	if (req.op > kDmaRemoteWrite || req.len > kMaxHostIo)
		return -EINVAL;
	static const DmaOp ops[] = {DmaOp::LocalRead, DmaOp::LocalWrite, DmaOp::RemoteRead, DmaOp::RemoteWrite};
	const DmaOp op = ops[req.op];
	Memory &memory = r.card.memory;
	if (dma_writes(req))
		return memory.dma_write(req.vhca_id, req.mkey, req.addr, bytes.data(), bytes.size(), op, req.pdn);
	r.payload.assign(size_t(req.len), 0);
	int ret = memory.dma_read(req.vhca_id, req.mkey, req.addr, r.payload.data(), size_t(req.len), op, req.pdn);
	if (ret)
		r.payload.clear();
	return ret;
}

/* Host memory is copied with no card lock held. */
constexpr MsgEntry kHostMemMsgs[] = {
	msg_exact<mem_alloc>(Msg::HostMemAlloc, "HostMemAlloc", kFromHost, Lock::Own),
	msg_exact<mem_free>(Msg::HostMemFree, "HostMemFree", kFromHost, Lock::Own),
	msg_exact<mem_read>(Msg::HostMemRead, "HostMemRead", kFromHost, Lock::Own),
	msg_at_least<mem_write, mem_write_fits>(Msg::HostMemWrite, "HostMemWrite", kFromHost, Lock::Own),
	msg_at_least<dma, dma_fits>(Msg::HostDma, "HostDma", kFromHost, Lock::Own),
	msg_exact<mem_map>(Msg::HostMemMap, "HostMemMap", kFromHost, Lock::Own),
	msg_exact<mem_regions>(Msg::HostMemRegions, "HostMemRegions", kFromHost, Lock::Own),
};

} // namespace

std::span<const MsgEntry> host_memory_messages()
{
	return kHostMemMsgs;
}

} // namespace qorsim
