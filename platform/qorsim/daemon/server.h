// The daemon's socket: one session per connection, each served by its own
// thread. Each facet lists the messages it serves in a table (daemon/server.cc:
// type, who may send it, shortest payload, lock, handler); the one list drives
// both the dispatch and the checks made before any handler runs.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "accel/accel.h"
#include "model/card.h"

namespace qorsim {

class Server {
public:
	Server(Card &card, bool verbose) : card_(card), verbose_(verbose), accel_(card) {}
	~Server();
	// Binds and listens on `path` (see proto.h). Returns 0 or -errno.
	int listen_on(const std::string &path);
	// Accepts sessions until `stop_fd` becomes readable, then ends every session.
	void run(int stop_fd);
	bool verbose() const { return verbose_; }
	Accel &accel() { return accel_; }
	struct Request;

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
	bool verbose_;
	Accel accel_;
	int listen_fd_ = -1;
	std::string path_;
	std::list<std::unique_ptr<Conn>> conns_;
};

} // namespace qorsim
