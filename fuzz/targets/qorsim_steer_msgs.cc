// The simulator's direct-rule steering and wire messages: the input is a run
// of requests, each a type byte (one of the steering, wire and census messages), a
// little-endian 16-bit length and that many payload bytes, dispatched through
// the daemon's joined message tables (size and role checks, then the
// handler) for one device session holding a TIR (steering) and one host
// session (wire). Every steering request names its parent or object by the
// handle at payload offset 0; a value below 256 there stands for the handle
// made by that input's request of that index (modulo their number), and a
// rule request whose TIR field is odd names the session's TIR. What the
// session made is released after each input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "accel/accel.h"
#include "daemon/server.h"
#include "firmware/fw.h"
#include "model/card.h"

namespace {

qorsim::Card *card;
qorsim::Accel *accel;
const qorsim::MsgIndex *messages;
qorsim::Session *session, *host;
uint64_t tir_handle;

const qorsim::Msg kMsgs[] = {
	qorsim::Msg::DrDomainCreate,  qorsim::Msg::DrDomainDestroy, qorsim::Msg::DrTableCreate,
	qorsim::Msg::DrTableDestroy,  qorsim::Msg::DrMatcherCreate, qorsim::Msg::DrMatcherDestroy,
	qorsim::Msg::DrRuleCreate,    qorsim::Msg::DrRuleDestroy,   qorsim::Msg::HostWireInject,
	qorsim::Msg::HostRqArrivals,  qorsim::Msg::HostSteerObjects,
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	using namespace qorsim;
	Config cfg;
	std::string err;
	if (!parse_config(R"({"devices": [{"name": "qor5_0", "pci": "0000:03:00.0"}]})", cfg, err))
		abort();
	card = new Card(std::move(cfg));
	firmware_init();
	session = new Session;
	session->role = Session::Role::Device;
	session->id = 1;
	session->device = card->find_device("qor5_0");
	host = new Session;
	host->role = Session::Role::Host;
	host->id = 2;
	accel = new Accel(*card);
	messages = new MsgIndex(facet_messages());
	std::lock_guard<std::mutex> lk(card->mu);
	/* A transport domain and an RQ for the TIR to name. */
	card->add_plain_object(*session, kOpAllocTransportDomain, 0x10, std::make_unique<ObjectState>());
	card->add_plain_object(*session, kOpCreateRq, 0x20, std::make_unique<ObjectState>());
	std::vector<uint8_t> in(272), out(16);
	bits_set(in.data(), in.size(), 0, 16, kOpCreateTir);
	bits_set(in.data(), in.size(), 488, 24, 0x20);  /* inline RQ */
	bits_set(in.data(), in.size(), 552, 24, 0x10);  /* transport domain */
	CmdCtx ctx{*card, *session, in.data(), in.size(), out.data(), out.size()};
	if (run_command(ctx).err || !ctx.created)
		abort();
	tir_handle = ctx.created->handle;
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::vector<uint64_t> made;
	for (size_t off = 0; size - off >= 3;) {
		const qorsim::Msg type = kMsgs[data[off] % (sizeof(kMsgs) / sizeof(kMsgs[0]))];
		size_t len = size_t(data[off + 1]) | size_t(data[off + 2]) << 8;
		off += 3;
		if (len > size - off)
			len = size - off;
		/* A copy of exactly the payload, so any read beyond it is caught. */
		qorsim::Message m;
		m.hdr.type = uint16_t(type);
		m.payload.assign(data + off, data + off + len);
		std::vector<uint8_t> &payload = m.payload;
		off += len;
		const bool wire = type == qorsim::Msg::HostSteerObjects || type == qorsim::Msg::HostWireInject || type == qorsim::Msg::HostRqArrivals;
		uint64_t h = 0;
		if (!wire && payload.size() >= 8 && !made.empty()) {
			memcpy(&h, payload.data(), 8);
			if (h < 256)
				memcpy(payload.data(), &made[h % made.size()], 8);
		}
		if (type == qorsim::Msg::DrRuleCreate && payload.size() >= sizeof(qorsim::DrRuleReq) && (payload[8] & 1))
			memcpy(payload.data() + 8, &tir_handle, sizeof(tir_handle));
		qorsim::MsgRequest r(*card, *accel, wire ? *host : *session, m, -1, false);
		const int ret = qorsim::dispatch(*messages, r);
		const std::vector<uint8_t> &reply = r.payload;
		if (ret > 0 || (ret == 0 && reply.empty() && type != qorsim::Msg::DrDomainDestroy &&
				type != qorsim::Msg::DrTableDestroy && type != qorsim::Msg::DrMatcherDestroy &&
				type != qorsim::Msg::DrRuleDestroy))
			abort();
		if (ret == 0 && !wire && reply.size() == sizeof(qorsim::DrReply)) {
			qorsim::DrReply dr;
			memcpy(&dr, reply.data(), sizeof(dr));
			made.push_back(dr.handle);
		}
	}
	std::lock_guard<std::mutex> lk(card->mu);
	card->steering.release_session(session->id);
	if (card->steering.objects(session->id) != 0)
		abort();
	return 0;
}
