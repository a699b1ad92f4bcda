// The daemon's message tables. Each facet lists the messages it serves in a
// table of its own, in the file that serves them: one row per message with its
// type, the role of session that may send it, its size (exactly its fixed
// part, or at least that with the fixed part's own length fields agreeing
// with the bytes that follow), whether it runs under Card::mu and its
// handler. The server joins the tables at start-up (daemon/server.h) and makes
// every check a row names before its handler runs.
//
// Rows are made with msg_empty(), msg_exact() and msg_at_least(): the size
// comes from the type the handler takes, so a row and its handler cannot
// disagree on what the fixed part is.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "model/card.h"
#include "qorsim/proto.h"

namespace qorsim {

class Accel;

// One request being served: what a handler gets, and its answer.
struct MsgRequest {
	MsgRequest(Card &c, Accel &a, Session &ses, Message &m, int fd, bool v)
		: card(c), accel(a), s(ses), req(m), reply_fd(fd), verbose(v)
	{
	}
	Card &card;
	Accel &accel;
	Session &s;
	Message &req; // its first descriptor (the reply channel) already taken
	int reply_fd;
	bool verbose;
	std::vector<uint8_t> payload; // the reply's payload
	std::vector<int> fds;         // borrowed: sent, not closed
	std::vector<std::shared_ptr<void>> keep; // what owns `fds`: held until the reply is sent
	bool answered = false;        // the handler sent the reply itself
};

// Who may send a message: a session of `role` (kAnyRole: every session), and
// the errno a session of another role gets.
constexpr Session::Role kAnyRole = Session::Role(0xff);
struct MsgSender {
	Session::Role role;
	int wrong_role;
};
constexpr MsgSender kFromAny{kAnyRole, 0};
// Connection set-up: a connection that is no session yet.
constexpr MsgSender kFromNew{Session::Role::None, -EINVAL};
constexpr MsgSender kFromDevice{Session::Role::Device, -ENOTCONN};
// A device session's own object or PD, named: -EINVAL from another session,
// as for an object the session does not have.
constexpr MsgSender kFromDeviceObject{Session::Role::Device, -EINVAL};
constexpr MsgSender kFromHost{Session::Role::Host, -EPERM};

// Whether the handler runs under Card::mu or takes the locks it needs itself.
enum class Lock : uint8_t { Card, Own };

enum class MsgSize : uint8_t {
	Exact,   // exactly `size` bytes
	AtLeast, // `size` bytes of fixed part, then a variable part
};

struct MsgEntry {
	Msg type;
	const char *name;
	MsgSender from;
	MsgSize kind;
	size_t size; // the fixed part's bytes
	// AtLeast: whether the fixed part's length fields agree with the bytes
	// after it (null: the variable part has none, any length is whole).
	bool (*fits)(const Message &m);
	Lock lock;
	int (*handle)(MsgRequest &r); // 0 or -errno
};

// The fixed part of a request: a row of its message checked that it is there.
template <typename T>
T fixed_part(const Message &m)
{
	T out;
	memcpy(&out, m.payload.data(), sizeof(T));
	return out;
}

namespace msg_detail {

template <typename F>
struct FixedOf;
template <typename T>
struct FixedOf<int (*)(MsgRequest &, const T &)> {
	using type = T;
};
template <typename T>
struct FixedOf<int (*)(MsgRequest &, const T &, std::span<const uint8_t>)> {
	using type = T;
};
template <typename T>
struct FixedOf<bool (*)(const T &, size_t)> {
	using type = T;
};

template <auto Fn>
using Fixed = typename FixedOf<decltype(Fn)>::type;

} // namespace msg_detail

// A message without payload.
template <int (*Fn)(MsgRequest &)>
constexpr MsgEntry msg_empty(Msg type, const char *name, MsgSender from, Lock lock)
{
	return {type, name, from, MsgSize::Exact, 0, nullptr, lock, Fn};
}

// A message of one fixed part, exactly: Fn(MsgRequest &, const T &).
template <auto Fn>
constexpr MsgEntry msg_exact(Msg type, const char *name, MsgSender from, Lock lock)
{
	using T = msg_detail::Fixed<Fn>;
	return {type, name, from, MsgSize::Exact, sizeof(T), nullptr, lock,
		[](MsgRequest &r) { return Fn(r, fixed_part<T>(r.req)); }};
}

// A fixed part followed by a variable part: Fn(MsgRequest &, const T &,
// std::span<const uint8_t> rest). Fits(const T &, size_t rest), when given,
// says whether T's length fields agree with the bytes received after it.
template <auto Fn, auto Fits = nullptr>
constexpr MsgEntry msg_at_least(Msg type, const char *name, MsgSender from, Lock lock)
{
	using T = msg_detail::Fixed<Fn>;
	bool (*fits)(const Message &) = nullptr;
	if constexpr (!std::is_null_pointer_v<decltype(Fits)>) {
		static_assert(std::is_same_v<msg_detail::Fixed<Fits>, T>, "Fits takes the handler's fixed part");
		fits = [](const Message &m) { return Fits(fixed_part<T>(m), m.payload.size() - sizeof(T)); };
	}
	return {type, name, from, MsgSize::AtLeast, sizeof(T), fits, lock, [](MsgRequest &r) {
			const std::span<const uint8_t> payload(r.req.payload);
			return Fn(r, fixed_part<T>(r.req), payload.subspan(sizeof(T)));
		}};
}

// Whether a request's payload has the size its row asks for.
inline bool msg_size_ok(const MsgEntry &e, const Message &m)
{
	if (e.kind == MsgSize::Exact)
		return m.payload.size() == e.size;
	return m.payload.size() >= e.size && (!e.fits || e.fits(m));
}

} // namespace qorsim
