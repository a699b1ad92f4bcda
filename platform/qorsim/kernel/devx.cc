// A device session's firmware access as the card's driver gives it to user
// space: general commands, firmware objects, PDs and event channels.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "firmware/fw.h"
#include "kernel/kernel.h"

namespace qorsim {

namespace {

// Runs firmware commands for a device session and manages its event channels. Query, modify and
// destroy messages first resolve a handle to an object the session owns; apart from destroy, which
// builds its own input, commands then go through run_mailbox, which checks them and calls
// run_command. Output mailboxes become the reply payload. Channels live in the session's map, and
// a subscription needs a channel created earlier.
constexpr size_t kMaxMailbox = 1024 * 1024;
constexpr size_t kMaxSubscribeEvents = 256;

// Runs the input mailbox `in` that follows a CmdReq. `want`: the kind of
// command the message may carry (Plain: any).
int run_mailbox(MsgRequest &r, const CmdReq &cr, std::span<const uint8_t> in, Object *target, CmdKind want,
		std::vector<uint8_t> &out, Object **created)
{
	if (!(r.s.flags & kContextFlagsDevx))
		return -EOPNOTSUPP;
	if (cr.outlen > kMaxMailbox || in.size() > kMaxMailbox)
		return -EINVAL;
	// The opcode is the mailbox's first two bytes, big-endian: 0x01 0x02 reads as 0x0102. Checking
	// its kind stops, say, a destroy command from arriving in a query message.
	if (want != CmdKind::Plain) {
		if (in.size() < 2 || cmd_kind(uint16_t(in[0] << 8 | in[1])) != want)
			return -EINVAL;
	}
	// The reply mailbox has exactly the length the caller asked for, and bytes the command does
	// not write read as zero.
	out.assign(cr.outlen, 0);
	CmdCtx ctx{r.card, r.s, in.data(), in.size(), out.data(), out.size()};
	ctx.target = target;
	CmdResult res = run_command(ctx);
	if (r.verbose)
		fprintf(stderr, "qorsimd: session %u: opcode 0x%x op_mod 0x%x -> status 0x%x syndrome 0x%x\n", r.s.id,
			unsigned(bits_get(in.data(), in.size(), kInOpcode)),
			unsigned(bits_get(in.data(), in.size(), kInOpMod)), out.empty() ? 0u : out[0],
			unsigned(bits_get(out.data(), out.size(), kOutSyndrome)));
	if (created)
		*created = res.err ? nullptr : ctx.created;
	return -res.err;
}

Object *own_object(MsgRequest &r, uint64_t handle)
{
	Object *o = r.card.find_object(handle);
	// Another session's object looks the same as a missing one, so callers answer -EINVAL for
	// both.
	return o && o->owner == &r.s ? o : nullptr;
}

int session_query(MsgRequest &r)
{
	append(r.payload, session_info(r.s));
	r.fds.push_back(r.s.async_client_fd);
	return 0;
}

int general_cmd(MsgRequest &r, const CmdReq &cr, std::span<const uint8_t> in)
{
	return run_mailbox(r, cr, in, nullptr, CmdKind::Plain, r.payload, nullptr);
}

int obj_create(MsgRequest &r, const CmdReq &cr, std::span<const uint8_t> in)
{
	std::vector<uint8_t> out;
	Object *created = nullptr;
	int ret = run_mailbox(r, cr, in, nullptr, CmdKind::Create, out, &created);
	// The handle goes before the mailbox but is known only after the run, hence the separate
	// `out`. It is 0 when nothing was created.
	append(r.payload, ObjReply{created ? created->handle : 0});
	r.payload.insert(r.payload.end(), out.begin(), out.end());
	return ret;
}

int obj_command(MsgRequest &r, const CmdReq &cr, std::span<const uint8_t> in, CmdKind kind)
{
	Object *target = own_object(r, cr.handle);
	if (!target)
		return -EINVAL;
	return run_mailbox(r, cr, in, target, kind, r.payload, nullptr);
}

int obj_query(MsgRequest &r, const CmdReq &cr, std::span<const uint8_t> in)
{
	return obj_command(r, cr, in, CmdKind::Query);
}

int obj_modify(MsgRequest &r, const CmdReq &cr, std::span<const uint8_t> in)
{
	return obj_command(r, cr, in, CmdKind::Modify);
}

int obj_destroy(MsgRequest &r, const CmdReq &cr)
{
	Object *obj = own_object(r, cr.handle);
	if (!obj)
		return -EINVAL;
	/* The destroy command the driver sends for the object: a plain object's
	 * own (built at its creation), else DESTROY_GENERAL_OBJECT. */
	uint8_t in[16] = {}, out[16] = {};
	bits_set(in, sizeof(in), kInOpcode, kOpDestroyGeneralObject);
	bits_set(in, sizeof(in), kInObjType, obj->obj_type);
	bits_set(in, sizeof(in), kInObjId, obj->id);
	// A copy, so that the input stays valid even if the command frees the object that holds
	// destroy_in.
	const std::vector<uint8_t> dtor = obj->destroy_in;
	const uint8_t *din = dtor.empty() ? in : dtor.data();
	const size_t dinlen = dtor.empty() ? sizeof(in) : dtor.size();
	CmdCtx ctx{r.card, r.s, din, dinlen, out, sizeof(out)};
	ctx.target = obj;
	const int ret = -run_command(ctx).err;
	r.payload.assign(out, out + sizeof(out));
	return ret;
}

int msg_alloc_pd(MsgRequest &r)
{
	append(r.payload, PdReply{alloc_pd(r.card, r.s), 0});
	return 0;
}

int msg_dealloc_pd(MsgRequest &r, const PdReply &pd)
{
	return dealloc_pd(r.s, pd.pdn);
}

// Sends its own reply instead of leaving the descriptor in r.fds, because it must learn whether
// the send failed in order to undo the channel.
int event_channel_create(MsgRequest &r)
{
	int sv[2];
	if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
		return -errno;
	// One counter serves all sessions, so ids are unique across them; it has no lock of its own
	// and relies on the Lock::Card in this message's table entry. Starting at 1 leaves 0 free to
	// mean no channel, as in CreateCqReq.
	static uint64_t next_channel = 1;
	EventChannel ch;
	ch.id = next_channel++;
	ch.fd = sv[0];
	r.s.channels[ch.id] = ch;
	append(r.payload, ChannelReply{ch.id});
	/* The channel exists only if the process got its end. */
	int rc = send_msg(r.reply_fd, Msg::Reply, r.req.hdr.seq, 0, r.payload.data(), r.payload.size(), &sv[1], 1);
	// SCM_RIGHTS gives the receiver its own duplicate, so this copy is closed whether or not the
	// send worked.
	close(sv[1]);
	if (rc) {
		close(sv[0]);
		r.s.channels.erase(ch.id);
	}
	// Set even after a failed send: the one attempt to reply was made here, and the handler still
	// returns 0.
	r.answered = true;
	return 0;
}

int event_channel_destroy(MsgRequest &r, const ChannelReply &c)
{
	auto it = r.s.channels.find(c.channel);
	if (it == r.s.channels.end())
		return -EINVAL;
	// The descriptor is closed first, as erasing the entry discards its number. The channel's
	// subscriptions go with the entry.
	close(it->second.fd);
	r.s.channels.erase(it);
	return 0;
}

// The event numbers that follow are num_events of them.
bool subscribe_fits(const SubscribeReq &sr, size_t rest)
{
	// Widening before the multiplication keeps a huge count from wrapping. Three events need
	// exactly 6 trailing bytes.
	return rest == uint64_t(sr.num_events) * sizeof(uint16_t);
}

int event_subscribe(MsgRequest &r, const SubscribeReq &sr, std::span<const uint8_t> events)
{
	// A zero handle names no object and skips the ownership check; any other must belong to this
	// session.
	if (sr.num_events == 0 || sr.num_events > kMaxSubscribeEvents || !r.s.channels.count(sr.channel) ||
	    (sr.handle && !own_object(r, sr.handle)))
		return -EINVAL;
	EventChannel::Sub sub{sr.handle, std::vector<uint16_t>(sr.num_events), sr.cookie};
	// Copies the whole tail, which fits only because subscribe_fits tied its length to num_events.
	// The numbers keep the byte order they arrived in.
	memcpy(sub.events.data(), events.data(), events.size());
	// Subscribing again adds another entry; nothing is merged or replaced.
	r.s.channels[sr.channel].subs.push_back(std::move(sub));
	return 0;
}

constexpr MsgEntry kDeviceMsgs[] = {
	msg_empty<session_query>(Msg::SessionQuery, "SessionQuery", kFromDevice, Lock::Card),
	msg_at_least<general_cmd>(Msg::GeneralCmd, "GeneralCmd", kFromDevice, Lock::Card),
	msg_at_least<obj_create>(Msg::ObjCreate, "ObjCreate", kFromDevice, Lock::Card),
	msg_at_least<obj_query>(Msg::ObjQuery, "ObjQuery", kFromDevice, Lock::Card),
	msg_at_least<obj_modify>(Msg::ObjModify, "ObjModify", kFromDevice, Lock::Card),
	msg_exact<obj_destroy>(Msg::ObjDestroy, "ObjDestroy", kFromDeviceObject, Lock::Card),
	msg_empty<msg_alloc_pd>(Msg::AllocPd, "AllocPd", kFromDevice, Lock::Card),
	msg_exact<msg_dealloc_pd>(Msg::DeallocPd, "DeallocPd", kFromDeviceObject, Lock::Card),
	msg_empty<event_channel_create>(Msg::EventChannelCreate, "EventChannelCreate", kFromDevice, Lock::Card),
	msg_exact<event_channel_destroy>(Msg::EventChannelDestroy, "EventChannelDestroy", kFromDeviceObject,
					 Lock::Card),
	msg_at_least<event_subscribe, subscribe_fits>(Msg::EventSubscribe, "EventSubscribe", kFromDeviceObject,
						      Lock::Card),
};

} // namespace

std::span<const MsgEntry> device_messages()
{
	return kDeviceMsgs;
}

} // namespace qorsim
