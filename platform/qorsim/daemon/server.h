// The daemon's socket: one session per connection, each served by its own
// thread. Every request goes through the facets' message tables
// (daemon/msg_table.h), joined here once at start-up.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "accel/accel.h"
#include "daemon/msg_table.h"
#include "model/card.h"

namespace qorsim {

// Every facet's messages by type. A message type listed twice is a fatal
// configuration error: building the index prints both rows and ends the
// process with status 1, so the daemon stops at start-up.
class MsgIndex {
public:
	explicit MsgIndex(std::span<const std::span<const MsgEntry>> tables);
	const MsgEntry *find(uint16_t type) const { return by_type_[type]; }

private:
	std::vector<const MsgEntry *> by_type_;
};

// The tables of every facet the daemon serves.
std::vector<std::span<const MsgEntry>> facet_messages();

// Serves one request. Before any handler runs: an unknown type gets
// -EOPNOTSUPP, a session of a role the row does not take the row's errno, a
// payload of a size the row does not take -EINVAL. Otherwise the handler's
// result (0 or -errno), run under Card::mu when its row says so.
int dispatch(const MsgIndex &messages, MsgRequest &r);

class Server {
public:
	Server(Card &card, const MsgIndex &messages, bool verbose)
		: card_(card), messages_(messages), verbose_(verbose), accel_(card)
	{
	}
	~Server();
	// Binds and listens on `path` (see proto.h). Returns 0 or -errno.
	int listen_on(const std::string &path);
	// Accepts sessions until `stop_fd` becomes readable, then ends every session.
	void run(int stop_fd);

private:
	struct Conn {
		Session session;
		std::thread thread;
		std::atomic<bool> done{false};
	};
	void serve(Conn &c);
	void handle(Session &s, Message &req, int reply_fd);
	void end_session(Session &s);
	void reap(bool all);

	Card &card_;
	const MsgIndex &messages_;
	bool verbose_;
	Accel accel_;
	int listen_fd_ = -1;
	std::string path_;
	std::list<std::unique_ptr<Conn>> conns_;
	// Sessions ended since the last reap: thousands may stay open, and the
	// accept loop looks through them only when one ended.
	std::atomic<uint32_t> ended_{0};
};

} // namespace qorsim
