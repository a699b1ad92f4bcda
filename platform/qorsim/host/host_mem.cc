#include "host/host_mem.h"

#include <cerrno>
#include <cstring>

namespace qorsim {

namespace {

constexpr uint64_t kHostPage = 4096;

// Whether the function exists (Card::mu taken for the look-up only).
bool function_exists(Card &card, uint16_t vhca_id)
{
	std::lock_guard<std::mutex> lk(card.mu);
	return card.find_function(vhca_id) != nullptr;
}

int mem_alloc(MsgRequest &r, const HostMemReq &req)
{
	Card &card = r.card;
	/* Card::mu keeps the function from going while its memory grows. */
	std::lock_guard<std::mutex> card_lk(card.mu);
	if (!card.find_function(req.vhca_id))
		return -ENODEV;
	if (!req.len || req.len > kMaxHostMemory)
		return -EINVAL;
	std::unique_lock<std::shared_mutex> lk(card.memory.lock());
	HostMemory &hm = card.memory.host_memory(req.vhca_id);
	const uint64_t len = (req.len + kHostPage - 1) & ~(kHostPage - 1);
	if (len > kMaxHostMemory - hm.total)
		return -ENOMEM;
	const uint64_t addr = hm.next;
	hm.add_region(addr, len);
	hm.total += len;
	hm.next = addr + len + kHostPage; /* an unmapped page between regions */
	append(r.payload, HostMemReply{addr});
	return 0;
}

int mem_free(MsgRequest &r, const HostMemReq &req)
{
	Card &card = r.card;
	std::lock_guard<std::mutex> card_lk(card.mu);
	if (!card.find_function(req.vhca_id))
		return -ENODEV;
	std::unique_lock<std::shared_mutex> lk(card.memory.lock());
	HostMemory *hm = card.memory.find_host_memory(req.vhca_id);
	if (!hm)
		return -EINVAL;
	auto it = hm->regions.find(req.addr);
	if (it == hm->regions.end())
		return -EINVAL;
	hm->total -= it->second->size();
	hm->regions.erase(it);
	return 0;
}

// The region holding [addr, addr + len) of a function's host memory (looked
// up under Memory's lock; the bytes are copied after it is released).
HostRegion find_region(Card &card, const HostMemReq &req, uint64_t &off)
{
	std::shared_lock<std::shared_mutex> lk(card.memory.lock());
	const HostMemory *hm = card.memory.find_host_memory(req.vhca_id);
	return hm ? hm->region_at(req.addr, req.len, off) : nullptr;
}

int mem_read(MsgRequest &r, const HostMemReq &req)
{
	if (!function_exists(r.card, req.vhca_id))
		return -ENODEV;
	if (req.len > kMaxHostIo)
		return -EINVAL;
	uint64_t off = 0;
	HostRegion region = find_region(r.card, req, off);
	if (!region)
		return -EFAULT;
	r.payload.resize(req.len);
	shared_copy(r.payload.data(), region->data() + off, req.len);
	return 0;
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
	uint64_t off = 0;
	HostRegion region = find_region(r.card, req, off);
	if (!region)
		return -EFAULT;
	if (!bytes.empty())
		shared_copy(region->data() + off, bytes.data(), bytes.size());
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
};

} // namespace

std::span<const MsgEntry> host_memory_messages()
{
	return kHostMemMsgs;
}

} // namespace qorsim
